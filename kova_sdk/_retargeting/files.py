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
