"""Reading the files a retargeting configuration names: regular files only, of a bounded size."""
import errno
import functools
import os
import stat
import sys

# A configuration is a few kilobytes and a hand description some tens.
MAX_CONFIG_BYTES = 1 << 20
MAX_URDF_BYTES = 8 << 20


def read_regular_file(path, limit):
    """The bytes of the file at path. A FIFO, socket or device is refused without being opened for
    reading (it could block until a writer came, or never end), and a file of more than limit bytes
    from its size, before anything is read."""
    path = os.fspath(path)
    try:
        return _read_regular_file(path, limit)
    except OSError as e:
        raise cut_error(e) from None


def _read_regular_file(path, limit):
    before = os.stat(path)
    if stat.S_ISDIR(before.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(before.st_mode):
        raise ValueError(f"{shown_path(path)} is not a regular file")
    # Non-blocking, in case the name now leads elsewhere; the descriptor is looked at again.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError(f"{shown_path(path)} is not a regular file")
        if st.st_size > limit:
            raise ValueError(f"{shown_path(path)}: file of {st.st_size} bytes exceeds the limit of {limit} bytes")
        os.set_blocking(fd, True)
        chunks, size = [], 0
        while True:
            chunk = os.read(fd, min(1 << 16, limit + 1 - size))
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > limit:
                raise ValueError(f"{shown_path(path)}: file exceeds the limit of {limit} bytes")
            chunks.append(chunk)
    finally:
        os.close(fd)


# A configuration holds some tens of values. Reading one costs the pure-Python parser about a
# kilobyte and some tens of microseconds per value, so a file of MAX_CONFIG_BYTES of short values
# (half a million) would take hundreds of megabytes and tens of seconds before any setting is
# looked at; with aliases, a few kilobytes can stand for billions of values ("billion laughs"), or
# one long text for gigabytes of them, which every later walk over the configuration, and every
# message quoting a value, would go through. The document is therefore counted as it is read, its
# aliases expanded, and refused as soon as it passes a bound.
MAX_CONFIG_VALUES = 10_000
MAX_CONFIG_CHARS = MAX_CONFIG_BYTES
MAX_CONFIG_DEPTH = 64
# No setting holds a number that takes more characters to write: a double's longest exact decimal
# expansion has about 1,100. Converting a longer base-60 integer ("1:1:1...") costs the square of
# its length (a megabyte: a minute), so the text is refused before it is converted.
MAX_NUMBER_CHARS = 4300
_NUMBER_TAGS = ("tag:yaml.org,2002:int", "tag:yaml.org,2002:float")


def load_yaml(data, path):
    """The document of a YAML configuration (safe tags only), refused once it holds more than
    MAX_CONFIG_VALUES values, or its aliases expand it to more than that or to more than
    MAX_CONFIG_CHARS characters of scalar text, or it nests deeper than MAX_CONFIG_DEPTH, or a
    number is written in more than MAX_NUMBER_CHARS characters: counted while the document is read,
    before the rest of it is."""
    import yaml

    loader = _bounded_loader()(data, shown_path(path))
    try:
        try:
            node = loader.get_single_node()
            if node is None:
                return None
            try:
                return loader.construct_document(node)
            except (ValueError, TypeError, OverflowError) as e:
                # A tag's constructor quoting its whole text (!!float).
                raise cut_error(e) from None
        except yaml.MarkedYAMLError as e:
            # Its texts quote what it found (a tag, an anchor) whole.
            parts = (e.context, e.problem, e.note)
            if all(p is None or len(p) <= CUT_CHARS for p in parts):
                raise
            context, problem, note = (None if p is None else shortened(p) for p in parts)
            raise type(e)(context, e.context_mark, problem, e.problem_mark, note) from None
    finally:
        loader.dispose()


@functools.lru_cache(maxsize=None)
def _bounded_loader():
    import yaml

    class BoundedLoader(yaml.SafeLoader):
        # Each node composed adds its value (and a scalar its characters) to the running totals as
        # it is read; an alias adds its anchor's totals, not a walk through it. The totals are thus
        # what the document expands to so far.
        def __init__(self, stream, shown):
            super().__init__(stream)
            # Marks name the reader's stream: "<file>" for bytes, in every syntax error.
            self.name = self.shown = shown
            self.values = self.expanded = self.chars = self.depth = 0
            self.sizes = {}

        def compose_node(self, parent, index):
            if self.check_event(yaml.AliasEvent):
                target = self.anchors.get(self.peek_event().anchor)
                if target is not None:
                    size = self.sizes.get(id(target))
                    if size is None:
                        raise ValueError(f"{self.shown}: an alias refers to a collection that contains it")
                    self.count(0, *size)
                return super().compose_node(parent, index)
            if self.depth >= MAX_CONFIG_DEPTH:
                raise ValueError(f"{self.shown}: the configuration nests deeper than {MAX_CONFIG_DEPTH} levels")
            expanded, chars = self.expanded, self.chars
            self.count(1, 1, 0)
            self.depth += 1
            node = super().compose_node(parent, index)
            self.depth -= 1
            if isinstance(node, yaml.ScalarNode):
                self.count(0, 0, len(node.value))
                if node.tag in _NUMBER_TAGS and len(node.value) > MAX_NUMBER_CHARS:
                    raise ValueError(
                        f"{self.shown}: a number written in more than {MAX_NUMBER_CHARS} characters")
            self.sizes[id(node)] = (self.expanded - expanded, self.chars - chars)
            return node

        def count(self, values, expanded, chars):
            self.values += values
            self.expanded += expanded
            self.chars += chars
            if self.values > MAX_CONFIG_VALUES:
                raise ValueError(f"{self.shown}: the configuration holds more than {MAX_CONFIG_VALUES} values")
            if self.expanded > MAX_CONFIG_VALUES:
                raise ValueError(
                    f"{self.shown}: its aliases expand the configuration beyond {MAX_CONFIG_VALUES} values")
            if self.chars > MAX_CONFIG_CHARS:
                raise ValueError(
                    f"{self.shown}: its aliases expand the configuration beyond {MAX_CONFIG_CHARS} characters")

    return BoundedLoader


# Refusals quote a value, a path or another library's text by a prefix at most: a value that
# aliases expanded, a path of a megabyte or a text read whole must not become a message as long.
QUOTE_CHARS = 80
PATH_CHARS = 255
CUT_CHARS = 2 * QUOTE_CHARS


def shortened(text, limit=CUT_CHARS):
    """text, or its first `limit` characters followed by "..."."""
    return text if len(text) <= limit else text[:limit] + "..."


def shown_path(path):
    """A path as a refusal shows it: whole, unless it is longer than PATH_CHARS, its undecodable
    bytes replaced (a surrogate escape would show as its code in the message's quotes)."""
    text = os.fspath(path)
    if isinstance(text, str):
        text = os.fsencode(text)
    return shortened(text.decode(sys.getfilesystemencoding(), "replace"), PATH_CHARS)


def cut_error(e):
    """e, or an exception of its type whose text is cut short: an OSError's file names to what
    shown_path shows, another exception's whole text to CUT_CHARS."""
    if isinstance(e, OSError) and e.errno is not None:
        names = [n if n is None or isinstance(n, int) else shown_path(n) for n in (e.filename, e.filename2)]
        if names == [e.filename, e.filename2]:
            return e
        return type(e)(e.errno, e.strerror, *names[:1 if names[1] is None else 2])
    text = str(e)
    if len(text) <= CUT_CHARS:
        return e
    try:
        return type(e)(shortened(text))
    except Exception:
        return ValueError(shortened(text)) if isinstance(e, ValueError) else RuntimeError(shortened(text))




def quoted(value, limit=QUOTE_CHARS):
    """repr(value) for a refusal message, cut after `limit` characters (then ending in "..."). Lists,
    tuples, dicts, sets and texts are written only as far as the cut, so a value that aliases expand
    to gigabytes costs no more than its prefix; a huge integer is described by its size."""
    out, size = [], 0
    for piece in _repr_pieces(value, limit):
        out.append(piece)
        size += len(piece)
        if size > limit:
            return "".join(out)[:limit] + "..."
    return "".join(out)


def _repr_pieces(value, limit):
    kind = type(value)
    if kind in (str, bytes, bytearray):
        if len(value) <= limit:
            yield repr(value)
        else:
            # repr picks its quotes by those the whole text holds: the prefix gets them past the cut.
            held = "".join(q for q in "'\"" if (q if kind is str else q.encode()) in value)
            yield repr(value[: limit + 1] + (held if kind is str else held.encode()))
    elif kind is int and value.bit_length() > 4 * limit:
        yield f"<an integer of {value.bit_length()} bits>"
    elif kind in (list, tuple):
        yield "[" if kind is list else "("
        for i, item in enumerate(value):
            if i:
                yield ", "
            yield from _repr_pieces(item, limit)
        yield "]" if kind is list else ("," if len(value) == 1 else "") + ")"
    elif kind is dict:
        yield "{"
        for i, (k, v) in enumerate(value.items()):
            if i:
                yield ", "
            yield from _repr_pieces(k, limit)
            yield ": "
            yield from _repr_pieces(v, limit)
        yield "}"
    elif kind in (set, frozenset) and value:
        yield "{" if kind is set else "frozenset({"
        for i, item in enumerate(value):
            if i:
                yield ", "
            yield from _repr_pieces(item, limit)
        yield "}" if kind is set else "})"
    else:
        yield repr(value)
