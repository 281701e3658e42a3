// A private HOME for the whole test process, so the user's files the code under test reads and
// writes are the test's own. Made once; removed at exit by the process that made it (a forked
// child exits through the same hooks and must leave it to its parent).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kova::testing {

inline const std::filesystem::path& process_home() {
    static const std::filesystem::path home = [] {
        static std::string made = (std::filesystem::temp_directory_path() / "kova-test-home-XXXXXX").string();
        static pid_t owner = 0;
        if (::mkdtemp(made.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + made);
        ::setenv("HOME", made.c_str(), 1);
        owner = ::getpid();
        std::atexit([] {
            if (::getpid() != owner) return;
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return std::filesystem::path(made);
    }();
    return home;
}

}  // namespace kova::testing
