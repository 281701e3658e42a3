/*
 * Finds the home directory, words system errors, reads regular files under a size limit and moves
 * files without overwriting. read_regular_file builds on open_regular_for_read, which checks the
 * file type by name before opening and by descriptor afterwards. Failures come back as errno
 * values or as the two constants above that range, and the text functions turn both into words.
 */
#include "kova/sdk/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kova::sdk {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    // sysconf gives -1 when the system states no size, hence the fixed fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing account entry also returns 0, but with `found` null, so both are tested. The
    // strings in `pw` point into `buf`, so the path is built while the buffer is alive.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::filesystem::path home_dir_or_dot() { return home_dir().value_or(std::filesystem::path(".")); }

std::string os_error_text(int err) {
    if (err == kNotRegularFile) return "not a regular file";
    char buf[256];
    // This is the GNU form, which may return a static string and leave `buf` untouched; only the
    // returned pointer is valid to read.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::expected<int, int> open_regular_for_read(const std::filesystem::path& p) {
    struct stat before;
    if (::stat(p.c_str(), &before) != 0) return std::unexpected(errno);
    if (S_ISDIR(before.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(before.st_mode)) return std::unexpected(kNotRegularFile);
    // Non-blocking and no controlling terminal, in case the name is swapped for something else
    // between the look and the open; the descriptor is then checked again.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno);
    struct stat now;
    int err = 0;
    // The error is saved in `err` because the close below may change errno.
    if (::fstat(fd, &now) != 0) err = errno;
    else if (!S_ISREG(now.st_mode)) err = S_ISDIR(now.st_mode) ? EISDIR : kNotRegularFile;
    if (err != 0) {
        ::close(fd);
        return std::unexpected(err);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string read_error_text(const FileReadError& e) {
    if (e.err == kFileTooLarge) {
        // A size of 0 means the file outgrew the limit during the read, so no size can be named.
        if (e.size > e.limit) return "file of " + std::to_string(e.size) + " bytes exceeds the limit of " + std::to_string(e.limit) + " bytes";
        return "file exceeds the limit of " + std::to_string(e.limit) + " bytes";
    }
    if (e.err == EILSEQ) return "stream did not contain valid UTF-8";
    return os_error_text(e.err);
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& p, std::uint64_t limit) {
    const auto opened = open_regular_for_read(p);
    if (!opened) return std::unexpected(FileReadError{opened.error(), 0, limit});
    const int fd = *opened;
    // Closes the descriptor on every way out, including an exception from growing the string.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat sb;
    if (::fstat(fd, &sb) != 0) return std::unexpected(FileReadError{errno, 0, limit});
    const auto size = static_cast<std::uint64_t>(sb.st_size);
    if (size > limit) return std::unexpected(FileReadError{kFileTooLarge, size, limit});
    std::string b;
    b.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    for (;;) {
        // The buffer is full, which doesn't prove the end of the file. With a limit of 16, a
        // 10-byte file grows the buffer to 16 and the next read returns 0; a 16-byte file is
        // probed for one more byte instead.
        if (got == b.size()) {
            // The file may have grown since fstat; never past the limit.
            if (b.size() >= limit) {
                char probe;
                ssize_t r;
                do r = ::read(fd, &probe, 1);
                while (r < 0 && errno == EINTR);
                if (r > 0) return std::unexpected(FileReadError{kFileTooLarge, 0, limit});
                break;
            }
            b.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, b.size() + 65536)));
        }
        const ssize_t r = ::read(fd, b.data() + got, b.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FileReadError{errno, 0, limit});
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Cuts off the unused tail left by growing the buffer, or by a file that shrank after fstat.
    b.resize(got);
    return b;
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Other errors, EEXIST among them, are final. Only a missing flag or system call leads to the
    // link route, which on Linux can't move directories.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace kova::sdk
