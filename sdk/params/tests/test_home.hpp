// A fresh HOME for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kova::sdk::testing {

// HOME belongs to the whole process, so a derived fixture that overrides TearDown must still call
// this one to put it back.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/kova-sdk-home-XXXXXX";
        home_ = mkdtemp(tmpl);
        if (const char* old = getenv("HOME")) old_home_ = old;
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        std::error_code ec;
        // Removal needs to list and unlink inside home_, which a test may have made unwritable;
        // errors go to ec instead of throwing.
        std::filesystem::permissions(home_, std::filesystem::perms::all, ec);
        std::filesystem::remove_all(home_, ec);
    }
    // A file that cannot be opened reads as empty text.
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Replaces existing content; the temporary stream closes within the statement, so readers see
    // the text on return.
    static void spit(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::filesystem::path home_;
    std::string old_home_;
};

}  // namespace kova::sdk::testing
