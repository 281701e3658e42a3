// What the "upgrade" tests on the simulated device share: the image file, the feedback recorder,
// short time-outs and the run itself.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "kova/sdk/execute/builder.hpp"

namespace kova::sdk::upgrade_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A firmware file of `n` random bytes, removed at the end of the test.
struct Image {
    // The seed fixes both the bytes and the file name, so equal seeds and sizes give equal images.
    // Two images alive at once in one process need different seeds, or they share one file and the
    // first destroyed removes it.
    explicit Image(std::size_t n, unsigned seed = 7) {
        path = fs::temp_directory_path() / ("kova_fw_" + std::to_string(::getpid()) + "_" + std::to_string(seed) + ".bin");
        std::mt19937 rng(seed);
        bytes.resize(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a run reads it; `n` of 0 leaves an empty file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(n));
    }
    ~Image() { fs::remove(path); }
    // Lower-case hex, as the simulated device reports what it received.
    std::string sha256() const {
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(bytes.data(), bytes.size(), d);
        std::string out;
        // Two digits keep leading zeros: byte 10 becomes "0A" here and "0a" after the next loop.
        for (unsigned char c : d) out += client::format("{:02X}", unsigned(c));
        for (auto& c : out) c = static_cast<char>(std::tolower(c));
        return out;
    }
    TypedValueMap params() const { return {{"file_path", typed_str(path.string())}}; }
    fs::path path;
    std::vector<std::uint8_t> bytes;
};

struct Report {
    std::uint8_t state, percent;
    std::string message;
};

// The feedback of one run, in order.
struct Recorder {
    std::mutex mu;
    std::vector<Report> reports;
    // The callback holds a bare `this`, so the recorder must outlive the run that uses it.
    FeedbackCallback callback() {
        return std::make_shared<std::function<void(ExecuteFeedback)>>([this](ExecuteFeedback f) {
            EXPECT_EQ(f.operation, "upgrade");
            // Reports can arrive on the run's thread while the test thread polls `has()`.
            std::lock_guard l(mu);
            reports.push_back({f.fields.at("state").data.at(0), f.fields.at("percent").data.at(0),
                               *feedback_get_string(f.fields, "message")});
        });
    }
    // Widened to int so that gtest prints numbers, not characters.
    std::vector<int> percents() {
        std::lock_guard l(mu);
        std::vector<int> out;
        for (auto& r : reports) out.push_back(r.percent);
        return out;
    }
    // Takes `mu` itself, so a caller already holding it would deadlock.
    bool has(int state, int percent, std::string_view message) {
        std::lock_guard l(mu);
        return std::ranges::any_of(reports, [&](const Report& r) {
            return r.state == state && r.percent == percent && r.message == message;
        });
    }
};

// Time-outs short enough for tests that wait them out.
inline UpgradeTiming fast() {
    // Fields not set here, such as `processing_timeout`, keep their defaults.
    UpgradeTiming t;
    // The chunk tests expect "400ms" in the log and delay a reply by 0.6 s to exceed it once.
    t.chunk_timeout = 400ms;
    t.erase_confirm = 1000ms;
    t.erase_timeout = 3000ms;
    t.poll_interval = 50ms;
    t.poll_timeout = 500ms;
    t.reboot_settle = 100ms;
    t.reboot_timeout = 3000ms;
    t.reconnect_interval = 100ms;
    return t;
}

// Blocks until the run ends, with a token nobody can cancel; cancellation tests call
// `run_execute_operation` themselves.
inline ExecuteResult run_upgrade(const Device& d, TypedValueMap params, FeedbackCallback cb = nullptr,
                                 UpgradeTiming t = fast()) {
    return rt::wait(rt::as_pollable(
        run_execute_operation(d, "upgrade", std::move(params), rt::CancellationToken{}, std::move(cb), {}, t)));
}

inline constexpr std::string_view kConnectionTimeout =
    "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP configuration "
    "3) Firewall settings";

}  // namespace kova::sdk::upgrade_test
