// A temporary ".tmpXXXXXX.urdf" file in the system's temporary directory (TMPDIR when set, else
// /tmp), created with O_EXCL and removed when this goes out of scope.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarsel::detail {

class TempUrdfFile {
public:
    // A missing or unusable directory is an error value with the OS text, never an exception.
    static std::expected<TempUrdfFile, std::string> create();
    TempUrdfFile(TempUrdfFile&& o) noexcept;
    TempUrdfFile& operator=(TempUrdfFile&&) = delete;
    ~TempUrdfFile();
    // Writes the whole text and closes the descriptor.
    std::expected<void, std::string> write_all(std::string_view text);
    const std::string& path() const { return path_; }

    static std::string os_text(int err);

private:
    TempUrdfFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
};

}  // namespace tarsel::detail
