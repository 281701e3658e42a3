// Frame sources for tests: a feed that the test fills (frames, errors, end) and that is silent
// while empty, plus a log sink that keeps what the engine logs.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/client/log.hpp"
#include "kova/recording/engine.hpp"

namespace kova::recording::testing {

struct Feed {
    rt::mpsc::Sender<FrameResult> tx;
    NextFrameFn fn;

    void frame(std::string json) const { (void)tx.try_send(FrameResult(FrameBytes(json.begin(), json.end()))); }
    void error(std::string text) const { (void)tx.try_send(std::unexpected(RecordingError::encode(std::move(text)))); }
    void end() const { (void)tx.try_send(FrameResult(std::nullopt)); }
};

inline rt::Task<FrameResult> feed_read(std::shared_ptr<rt::mpsc::Receiver<FrameResult>> rx) {
    auto v = co_await rx->recv();
    if (!v) co_return FrameResult(std::nullopt);
    co_return std::move(*v);
}

inline Feed make_feed() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<FrameResult>();
    auto shared = std::make_shared<rt::mpsc::Receiver<FrameResult>>(std::move(rx));
    return Feed{std::move(tx), [shared]() { return feed_read(shared); }};
}

class LogCapture {
public:
    LogCapture() {
        std::lock_guard l(mu());
        lines().clear();
        client::set_log_sink(&LogCapture::sink, client::LogLevel::Debug);
    }
    ~LogCapture() { client::set_log_sink(nullptr); }
    static std::vector<std::string> snapshot() {
        std::lock_guard l(mu());
        return lines();
    }
    static bool contains(std::string_view needle) {
        for (const auto& s : snapshot())
            if (s.find(needle) != std::string::npos) return true;
        return false;
    }
    static std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& s : snapshot())
            if (s.find(needle) != std::string::npos) ++n;
        return n;
    }
    // Waits up to `limit` for a line containing `needle`.
    static bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (contains(needle)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(client::LogLevel, std::string_view target, std::string_view text) {
        std::lock_guard l(mu());
        lines().push_back(std::string(target) + ": " + std::string(text));
    }
};

}  // namespace kova::recording::testing
