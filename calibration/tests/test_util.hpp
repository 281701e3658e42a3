// Helpers shared by the calibration tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/log.hpp"

namespace tarsel_test {

// Log lines at info and above as "<target> | <message>".
class RecordingSink : public tarsel::LogSink {
public:
    // The target plays no part in the choice. The level is tested only here; write records
    // whatever it is handed.
    bool enabled(tarsel::LogLevel level, std::string_view) override { return level >= tarsel::LogLevel::Info; }
    void write(tarsel::LogLevel, std::string_view target, std::string_view message) override {
        // Log lines may come from several threads, so the append is done under the lock.
        std::lock_guard lock(mu);
        lines.push_back(std::string(target) + " | " + std::string(message));
    }
    std::mutex mu;
    // Guarded by mu; hold it when reading while other threads may still log.
    std::vector<std::string> lines;
};

// Installs a RecordingSink for its lifetime.
struct ScopedRecordingSink : RecordingSink {
    ScopedRecordingSink() { tarsel::set_log_sink(this); }
    // Sets null and not the sink that was there before, so scopes of this type must not be nested.
    ~ScopedRecordingSink() override { tarsel::set_log_sink(nullptr); }
};

// A private directory removed at scope end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarsel-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why the template is a
        // writable string.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports failure without throwing, as a destructor must not throw.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string write(const std::string& name, std::string_view text) const {
        const auto p = path_ / name;
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the scope, restoring the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copied before setenv, which may invalidate the pointer from getenv. had_ tells a
        // variable that was unset from one that was empty.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Replaces the first match only: "X" to "-" in "aXbX" gives "a-bX". Without a match the text comes
// back unchanged.
inline std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    const auto p = text.find(from);
    if (p != std::string::npos) text.replace(p, from.size(), to);
    return text;
}

}  // namespace tarsel_test
