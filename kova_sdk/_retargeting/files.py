"""Reading the files a retargeting configuration names: regular files only, of a bounded size."""
import errno
import os
import stat

# A configuration is a few kilobytes and a hand description some tens.
MAX_CONFIG_BYTES = 1 << 20
MAX_URDF_BYTES = 8 << 20


def read_regular_file(path, limit):
    """The bytes of the file at path. A FIFO, socket or device is refused without being opened for
    reading (it could block until a writer came, or never end), and a file of more than limit bytes
    from its size, before anything is read."""
    path = os.fspath(path)
    before = os.stat(path)
    if stat.S_ISDIR(before.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(before.st_mode):
        raise ValueError(f"{path} is not a regular file")
    # Non-blocking, in case the name now leads elsewhere; the descriptor is looked at again.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError(f"{path} is not a regular file")
        if st.st_size > limit:
            raise ValueError(f"{path}: file of {st.st_size} bytes exceeds the limit of {limit} bytes")
        os.set_blocking(fd, True)
        chunks, size = [], 0
        while True:
            chunk = os.read(fd, min(1 << 16, limit + 1 - size))
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > limit:
                raise ValueError(f"{path}: file exceeds the limit of {limit} bytes")
            chunks.append(chunk)
    finally:
        os.close(fd)


# A configuration holds some hundreds of values. A file without aliases cannot exceed either bound
# within MAX_CONFIG_BYTES (a scalar's text is never longer than its source); with aliases, a few
# kilobytes can stand for billions of values ("billion laughs"), or one long text for gigabytes of
# them, which every later walk over the configuration, and every message quoting a value, would
# go through.
MAX_CONFIG_NODES = 1 << 20
MAX_CONFIG_CHARS = MAX_CONFIG_BYTES


def load_yaml(data, path):
    """The document of a YAML configuration (safe tags only), refused if its aliases expand it to
    more than MAX_CONFIG_NODES values or MAX_CONFIG_CHARS characters of scalar text, counted on the
    parsed nodes before any is constructed."""
    import yaml

    loader = yaml.SafeLoader(data)
    try:
        node = loader.get_single_node()
        if node is None:
            return None
        _count_expanded(node, path)
        return loader.construct_document(node)
    finally:
        loader.dispose()


def _count_expanded(root, path):
    # Each distinct node is sized once (values, characters): an alias adds its target's size, not a
    # walk through it.
    import yaml

    sizes, open_nodes = {}, set()
    stack = [(root, False)]
    while stack:
        node, children_done = stack.pop()
        key = id(node)
        if key in sizes:
            continue
        if isinstance(node, yaml.ScalarNode):
            sizes[key] = (1, len(node.value))
            continue
        children = [c for pair in node.value for c in pair] if isinstance(node, yaml.MappingNode) else node.value
        if children_done:
            open_nodes.discard(key)
            values = 1 + sum(sizes[id(c)][0] for c in children)
            chars = sum(sizes[id(c)][1] for c in children)
            if values > MAX_CONFIG_NODES:
                raise ValueError(f"{path}: its aliases expand the configuration beyond {MAX_CONFIG_NODES} values")
            if chars > MAX_CONFIG_CHARS:
                raise ValueError(f"{path}: its aliases expand the configuration beyond {MAX_CONFIG_CHARS} characters")
            sizes[key] = (values, chars)
            continue
        if key in open_nodes:
            raise ValueError(f"{path}: an alias refers to a collection that contains it")
        open_nodes.add(key)
        stack.append((node, True))
        stack.extend((c, False) for c in children if id(c) not in sizes)


QUOTE_CHARS = 80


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
