// Records from many threads through the tee sink while the level changes (run under
// ThreadSanitizer by scripts/test.d/sdk-tsan.sh): every line arrives whole in both sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "kova/sdk/log.hpp"

namespace kova::sdk {
namespace {

// Returns the number of lines in the text, whatever their shape, and adds the malformed ones to
// bad. It never resets bad, so one counter can run across both sinks.
std::size_t whole_lines(const std::string& text, std::size_t& bad) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) {
        ++n;
        if (!l.starts_with("[") || l.find(" kova_sdk] worker ") == std::string::npos || !l.ends_with(" end")) ++bad;
    }
    return n;
}

TEST(LogStress, ThreadsAndLevelChanges) {
    char file_path[] = "/tmp/kova-log-stress-XXXXXX";
    const int file = mkstemp(file_path);
    char err_path[] = "/tmp/kova-log-stderr-XXXXXX";
    const int err = mkstemp(err_path);
    const int saved = dup(STDERR_FILENO);
    // Standard error has to point at the temporary file before any record is written, so that this
    // half of the tee can be read back and counted.
    dup2(err, STDERR_FILENO);

    auto logger = std::make_unique<Logger>();
    // Of each worker's three records only the Info one passes: "noisy=error" refuses the Warn, and
    // "debug" refuses the Trace even while the maximum is at Trace.
    logger->filter = LogFilter::parse("debug,noisy=error");
    logger->sink = std::make_unique<LogTeeWriter>(file);
    ASSERT_TRUE(install_logger(std::move(logger)));

    constexpr int kThreads = 8, kRecords = 300;
    std::atomic<bool> stop{false};
    std::thread levels([&] {
        while (!stop) {
            // Both levels let Info through, so the switching never changes how many lines are
            // expected.
            set_max_log_level(LogLevel::Trace);
            set_max_log_level(LogLevel::Info);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            for (int k = 0; k < kRecords; ++k) {
                log(LogLevel::Info, "kova_sdk::stress", "worker {} record {} end", t, k);
                log(LogLevel::Warn, "noisy::x", "refused {}", k);
                log(LogLevel::Trace, "kova_sdk::stress", "refused {}", k);
            }
        });
    }
    // Workers are joined before stop is set, which keeps the level changing until the last record.
    for (auto& w : workers) w.join();
    stop = true;
    levels.join();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(err);

    auto slurp = [](const char* p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::size_t bad = 0;
    // 8 threads times 300 admitted records gives 2400 lines per sink; a refused record that
    // slipped through would raise the count.
    EXPECT_EQ(whole_lines(slurp(file_path), bad), std::size_t{kThreads * kRecords});
    EXPECT_EQ(whole_lines(slurp(err_path), bad), std::size_t{kThreads * kRecords});
    EXPECT_EQ(bad, 0u);
    unlink(file_path);
    unlink(err_path);
}

}  // namespace
}  // namespace kova::sdk
