// Paths a test needs in the checkout or the build tree. The build gives them relative to the test
// binary's directory (kova_test_paths in the top CMakeLists), and they are resolved against it
// here: the compile commands then hold no path of the clone, so a clone at another path finds the
// test objects in ccache. An absolute path is returned as it is.
#pragma once

#include <filesystem>
#include <string>

namespace kova::testing {

inline std::string from_binary(const char* path) {
    static const std::filesystem::path dir = std::filesystem::canonical("/proc/self/exe").parent_path();
    return (dir / path).lexically_normal().string();
}

// One shell word, whatever the text holds (the clone's path may hold spaces or quotes).
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace kova::testing
