// A scratch directory for one test, removed afterwards; and a logger that keeps every line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/sdk/log.hpp"
#include "kova/testing/scratch_dir.hpp"

namespace kova::sdk::testing {

namespace fs = std::filesystem;

// Base fixture that gives each test its own directory. scratch_ owns the directory and dir_ is
// just its path, so dir_ is of use between SetUp() and TearDown(). A derived fixture that
// overrides either one has to call the version here as well.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace();
        dir_ = scratch_->path;
    }
    void TearDown() override { scratch_.reset(); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void spit(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // The error_code overload keeps a directory that can't be opened from throwing: the result is
    // then an empty list. Iteration order is unspecified, so the names are sorted to make
    // comparisons stable.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::optional<kova::testing::ScratchDir> scratch_;
    fs::path dir_;
};

// Installed once per test binary at debug level; tests look for their lines.
class LogLines final : public LogWriter {
public:
    // The static initialiser runs once, on the first call. The logger's sink takes ownership of
    // the writer, and the raw pointer kept here stays valid as long as that logger keeps its sink.
    // Lines pile up across tests, so a test may need to compare with an earlier count.
    static LogLines& install() {
        static LogLines* self = [] {
            auto* w = new LogLines;
            auto logger = std::make_unique<Logger>();
            logger->filter = LogFilter::parse("debug");
            logger->sink.reset(w);
            install_logger(std::move(logger));
            return w;
        }();
        return *self;
    }
    // Lines can arrive from a worker thread while a test is counting, hence the lock here and in
    // both readers.
    void write(std::string_view line) override {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
    }
    std::size_t count(std::string_view part) {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    std::vector<std::string> with(std::string_view part) {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (auto& l : lines_)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace kova::sdk::testing
