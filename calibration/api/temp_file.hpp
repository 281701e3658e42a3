// A file of the library's own, created with O_EXCL (never an existing name, a FIFO or a link) and
// removed when this goes out of scope, unless it was moved into place.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarsel::detail {

class TempFile {
public:
    // ".tmpXXXXXX.urdf" in the system's temporary directory (TMPDIR when set, else /tmp), mode 0600.
    // A missing or unusable directory is an error value with the OS text, never an exception.
    static std::expected<TempFile, std::string> create();
    // A hidden new file beside `target` (".<its name>.<random>.tmp" in its directory), with the
    // mode a new file gets there (0666 less the umask).
    static std::expected<TempFile, std::string> create_beside(const std::string& target);
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();
    // Writes the whole text and closes the descriptor.
    std::expected<void, std::string> write_all(std::string_view text);
    // Renames the written file to `target`, replacing what is there (a directory excepted): the
    // name leads to the whole text or to what it led to before, never to part of it. The file is
    // kept from then on.
    std::expected<void, std::string> move_to(const std::string& target);
    const std::string& path() const { return path_; }

    static std::string os_text(int err);

private:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
};

}  // namespace tarsel::detail
