#include "temp_file.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarsel::detail {

std::expected<TempUrdfFile, std::string> TempUrdfFile::create() {
    // Not std::filesystem::temp_directory_path(): it throws when TMPDIR names no directory.
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    std::string name = dir + ".tmpXXXXXX.urdf";
    const int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) return std::unexpected(os_text(errno));
    return TempUrdfFile(std::move(name), fd);
}

TempUrdfFile::TempUrdfFile(TempUrdfFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
    o.fd_ = -1;
    o.path_.clear();
}

TempUrdfFile::~TempUrdfFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> TempUrdfFile::write_all(std::string_view text) {
    if (fd_ < 0) return std::unexpected(os_text(EBADF));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            return std::unexpected(os_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return std::unexpected(os_text(errno));
    return {};
}

std::string TempUrdfFile::os_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tarsel::detail
