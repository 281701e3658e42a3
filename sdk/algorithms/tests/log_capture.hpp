// Collects the log lines written through the client log hook during a test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kova/client/log.hpp"

namespace kova_test {

struct LogLine {
    kova::client::LogLevel level;
    std::string target;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        {
            std::lock_guard lock(mutex());  // threads of an earlier capture's devices may still log
            lines().clear();
        }
        kova::client::set_log_sink(&sink, kova::client::LogLevel::Trace);
    }
    ~LogCapture() { kova::client::set_log_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> take() {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }
    std::size_t count(std::string_view needle) {
        std::lock_guard lock(mutex());
        return std::count_if(lines().begin(), lines().end(), [&](const LogLine& l) { return l.text.find(needle) != std::string::npos; });
    }

    // How many times a rate-limited line tells something went: one per line holding `first`, and
    // N per line holding `summary` followed by the number N ("... N more times ...").
    std::size_t told(std::string_view first, std::string_view summary) {
        std::lock_guard lock(mutex());
        std::size_t n = 0;
        for (const LogLine& l : lines()) {
            if (l.text.find(first) != std::string::npos) ++n;
            if (const auto at = l.text.find(summary); at != std::string::npos) n += std::stoul(l.text.substr(at + summary.size()));
        }
        return n;
    }

private:
    // Never destroyed: background threads of the code under test may log while the process exits.
    static std::vector<LogLine>& lines() {
        static auto* v = new std::vector<LogLine>;
        return *v;
    }
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static void sink(kova::client::LogLevel level, std::string_view target, std::string_view text) {
        std::lock_guard lock(mutex());
        lines().push_back({level, std::string(target), std::string(text)});
    }
};

}  // namespace kova_test
