// Small operating-system helpers shared by the SDK's file-keeping parts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kova::sdk {

// HOME when set and not empty, else the account's home directory, else none.
std::optional<std::filesystem::path> home_dir();
// home_dir(), or "." when there is none.
std::filesystem::path home_dir_or_dot();

// A system error as users read it: "No such file or directory (os error 2)"; kNotRegularFile reads
// "not a regular file".
std::string os_error_text(int err);

// The error of open_regular_for_read for a FIFO, socket or device node; above every errno value.
inline constexpr int kNotRegularFile = 0x10000;

// A read-only descriptor (close-on-exec) of `p` when it is a regular file, after symlinks. A FIFO, a
// socket or a device node is refused before it is opened, so a file the SDK reads by itself can
// neither block the reader nor be disturbed by it; a directory gives EISDIR. The error is the system
// error number or kNotRegularFile.
std::expected<int, int> open_regular_for_read(const std::filesystem::path& p);

// Why read_regular_file failed: a system error number, kNotRegularFile or kFileTooLarge (then
// `size` is the size seen before reading, 0 when the file grew past `limit` while being read).
// Readers that decode may add their own numbers (EILSEQ for text that is not UTF-8).
inline constexpr int kFileTooLarge = 0x10001;
struct FileReadError {
    int err = 0;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
};
// "file of 17 bytes exceeds the limit of 16 bytes", "stream did not contain valid UTF-8", or
// os_error_text(err).
std::string read_error_text(const FileReadError& e);

// The whole of the regular file `p`, opened as open_regular_for_read does. Every reader of a file a
// user names or keeps in the home directory passes a limit suited to the file's kind: a file over it
// is refused from its size before anything is allocated, and one that grows past it while being read
// is refused too.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& p, std::uint64_t limit);

// Moves `from` to `to` unless `to` exists; 0, or the system error number (EEXIST when it does).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kova::sdk
