#include "kova/sdk/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kova::sdk {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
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
    if (::fstat(fd, &now) != 0) err = errno;
    else if (!S_ISREG(now.st_mode)) err = S_ISDIR(now.st_mode) ? EISDIR : kNotRegularFile;
    if (err != 0) {
        ::close(fd);
        return std::unexpected(err);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace kova::sdk
