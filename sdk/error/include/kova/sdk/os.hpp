// Small operating-system helpers shared by the SDK's file-keeping parts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kova::sdk {

// HOME when set and not empty, else the account's home directory, else none.
std::optional<std::filesystem::path> home_dir();
// home_dir(), or "." when there is none.
std::filesystem::path home_dir_or_dot();

// A system error as users read it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Moves `from` to `to` unless `to` exists; 0, or the system error number (EEXIST when it does).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kova::sdk
