/*
 * Owns a temporary file from creation until it is deleted or renamed into place. A file is created
 * open, write_all fills and closes it, and move_to may then give it its final name; that order is
 * enforced through fd_ and path_. The destructor deletes whatever still has a path, and failures
 * come back as operating system error text.
 */
#include "temp_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarsel::detail {

std::expected<TempFile, std::string> TempFile::create() {
    // Not std::filesystem::temp_directory_path(): it throws when TMPDIR names no directory.
    const char* env = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp, so dir is never empty when back() is
    // called.
    std::string dir = env && *env ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    std::string name = dir + ".tmpXXXXXX.urdf";
    // The 5 is the length of ".urdf", which mkstemps leaves alone while it replaces the X
    // characters in name.
    const int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) return std::unexpected(os_text(errno));
    return TempFile(std::move(name), fd);
}

// Using the target's own directory keeps the later rename within one directory. "out/hand.urdf"
// gives "out/.hand.urdf.", then 16 hex digits and ".tmp".
std::expected<TempFile, std::string> TempFile::create_beside(const std::string& target) {
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t seed = std::uint64_t(::getpid()) << 32 ^
                         std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0;; ++attempt) {
        // Unsigned arithmetic wraps, so each retry gets a fresh tag, and the shared counter
        // separates threads that read the same clock value.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull + counter.fetch_add(1);
        char tag[17];
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(seed));
        std::string path = dir + "." + name + "." + tag + ".tmp";
        // O_EXCL makes the call fail rather than open an existing file. The umask still narrows
        // the 0666 mode.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile(std::move(path), fd);
        // Only a name collision is retried, for at most 101 attempts in total.
        if (errno != EEXIST || attempt >= 100) return std::unexpected(os_text(errno));
    }
}

// The source must end up with no descriptor and no path, or its destructor would close and delete
// the file now owned here.
TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
    o.fd_ = -1;
    o.path_.clear();
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> TempFile::write_all(std::string_view text) {
    if (fd_ < 0) return std::unexpected(os_text(EBADF));
    std::size_t done = 0;
    while (done < text.size()) {
        // write may accept only part of the data, so the loop continues from done; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            return std::unexpected(os_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // A delayed write error may surface only at close, so its result counts. The descriptor is
    // given up either way and not closed again.
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return std::unexpected(os_text(errno));
    return {};
}

std::expected<void, std::string> TempFile::move_to(const std::string& target) {
    // Refuses while the file is still open, so write_all must have succeeded or at least closed
    // it.
    if (fd_ >= 0 || path_.empty()) return std::unexpected(os_text(EBADF));
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(os_text(errno));
    // With the path cleared the destructor no longer deletes anything. If the rename fails the
    // path stays and the temporary file is still removed.
    path_.clear();
    return {};
}

std::string TempFile::os_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tarsel::detail
