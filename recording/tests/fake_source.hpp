// Frame sources for tests: a feed that the test fills (frames, errors, end) and that is silent
// while empty, a file that fills up like a full disk, plus a log sink that keeps what the engine
// logs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    FrameSource fn;

    void frame(std::string json) const { (void)tx.try_send(FrameResult(FrameBytes(json.begin(), json.end()))); }
    void error(std::string text) const { (void)tx.try_send(std::unexpected(RecordingError::encode(std::move(text)))); }
    void end() const { (void)tx.try_send(FrameResult(std::nullopt)); }
};

inline rt::Task<FrameResult> feed_read(std::shared_ptr<rt::mpsc::Receiver<FrameResult>> rx) {
    auto v = co_await rx->recv();
    if (!v) co_return FrameResult(std::nullopt);
    co_return std::move(*v);
}

// How a feed hands its reads over: all that are queued at once, or one read per call (a factory's
// NextFrameFn).
enum class FeedKind { Batch, OneByOne };

inline std::pair<rt::mpsc::Sender<FrameResult>, NextFrameFn> one_by_one_feed() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<FrameResult>();
    auto shared = std::make_shared<rt::mpsc::Receiver<FrameResult>>(std::move(rx));
    return {std::move(tx), [shared]() { return feed_read(shared); }};
}

inline Feed make_feed(FeedKind kind = FeedKind::Batch) {
    if (kind == FeedKind::OneByOne) {
        auto [tx, fn] = one_by_one_feed();
        return Feed{std::move(tx), FrameSource(std::move(fn))};
    }
    auto [tx, rx] = rt::mpsc::unbounded_channel<FrameResult>();
    return Feed{std::move(tx), queue_source(std::move(rx))};
}

// Frame i as JSON that compresses poorly, so that a small disk fills with every compression.
inline std::string noisy_frame(int i) {
    std::string digits;
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
    for (int k = 0; k < 120; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        digits += static_cast<char>('0' + x % 10);
    }
    return R"({"i":)" + std::to_string(i) + R"(,"d":")" + digits + R"("})";
}

// A file on a disk with `room` bytes left: the write that crosses the limit lands in part, later
// ones fail with ENOSPC. Overwriting bytes already in the file takes no room. The test may give
// room back at any time (space freed while recording).
class FullDisk : public mcap::Output {
public:
    FullDisk(std::unique_ptr<mcap::Output> file, std::shared_ptr<std::atomic<std::int64_t>> room)
        : file_(std::move(file)), room_(std::move(room)) {}

    static StartOptions options(std::shared_ptr<std::atomic<std::int64_t>> room) {
        StartOptions o;
        o.wrap_output = [room](std::unique_ptr<mcap::Output> file) -> std::unique_ptr<mcap::Output> {
            return std::make_unique<FullDisk>(std::move(file), room);
        };
        return o;
    }

    std::expected<std::size_t, int> write(std::span<const std::byte> data) noexcept override {
        std::size_t n = data.size();
        const std::uint64_t growth = pos_ + n > end_ ? pos_ + n - end_ : 0;
        if (growth > 0) {
            const std::int64_t room = room_->load();
            if (room <= 0) return std::unexpected(ENOSPC);
            if (static_cast<std::int64_t>(growth) > room) n -= growth - static_cast<std::uint64_t>(room);
        }
        auto r = file_->write(data.first(n));
        if (!r) return r;
        pos_ += *r;
        if (pos_ > end_) {
            room_->fetch_sub(static_cast<std::int64_t>(pos_ - end_));
            end_ = pos_;
        }
        return r;
    }
    std::expected<std::uint64_t, int> seek(std::int64_t offset, int whence) noexcept override {
        auto r = file_->seek(offset, whence);
        if (r) pos_ = *r;
        return r;
    }
    std::expected<void, int> truncate(std::uint64_t size) noexcept override {
        auto r = file_->truncate(size);
        if (r && size < end_) {
            room_->fetch_add(static_cast<std::int64_t>(end_ - size));
            end_ = size;
        }
        return r;
    }

private:
    std::unique_ptr<mcap::Output> file_;
    std::shared_ptr<std::atomic<std::int64_t>> room_;
    std::uint64_t pos_ = 0;
    std::uint64_t end_ = 0;
};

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
