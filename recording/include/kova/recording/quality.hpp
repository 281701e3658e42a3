// Measuring state of one recording, owned by its encoder task alone: per-channel quality, the
// synchronisation window, the channel-status tracker and the alert rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kova/recording/types.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/watch.hpp"

namespace kova::recording {

// Samples of one channel lost before the encoder saw them: refused by the full frame buffer,
// skipped by a lagging subscription, lost by the hub's forwarder before it, or left unread by the
// recording's end. Only samples that reached the channel before the stop was asked count: what
// arrives after it is neither written nor counted. Shared by the channel's source, its recorder
// task, the hub, the encoder and the stop.
class ChannelLoss {
public:
    static constexpr std::uint64_t kNoMark = UINT64_MAX;

    ChannelLoss() = default;
    // `paused`: the recording's paused flag (samples left unread while paused are not lost: they
    // would have been discarded).
    explicit ChannelLoss(std::shared_ptr<const std::atomic<bool>> paused) : paused_(std::move(paused)) {}

    void add(std::uint64_t n) noexcept { lost_.fetch_add(n, std::memory_order_relaxed); }
    // What was lost so far; after the stop, what the hub's forwarder lost only up to the stop.
    std::uint64_t count() const noexcept;
    // The counter the hub's forwarder adds its losses to, alive as long as `loss`.
    static std::shared_ptr<std::atomic<std::uint64_t>> upstream_counter(const std::shared_ptr<ChannelLoss>& loss) {
        return std::shared_ptr<std::atomic<std::uint64_t>>(loss, &loss->upstream_);
    }

    // A source whose samples are numbered in the order they reach the channel: `send_position`
    // reads, from any thread, the number the next one will have.
    void watch(std::function<std::uint64_t()> send_position);
    // The stop was asked (any thread; the first call counts): the number the next sample would
    // have becomes the mark, and the hub's losses stop counting.
    void stop();
    // Samples numbered from the mark on reached the channel after the stop. kNoMark until then.
    std::uint64_t mark() const noexcept { return mark_.load(std::memory_order_acquire); }
    // The watched source closes: `unread(mark)` gives how many it leaves unread that reached the
    // channel before the mark (all of them for kNoMark); they count as lost unless the recording
    // was paused. A stop from now on takes no mark.
    void close_source(const std::function<std::uint64_t(std::uint64_t mark)>& unread);

private:
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::uint64_t> upstream_{0};
    std::atomic<std::uint64_t> mark_{kNoMark};
    std::atomic<bool> stopped_{false};
    std::shared_ptr<const std::atomic<bool>> paused_;
    std::mutex mu_;  // orders the watch, the stop and the close
    std::function<std::uint64_t()> send_position_;
    // Set by the stop before `stopped_`.
    std::uint64_t upstream_at_stop_ = 0;
    bool paused_at_stop_ = false;
};

using LossCounter = std::shared_ptr<ChannelLoss>;

struct ChannelQuality {
    std::optional<std::uint64_t> warmup_end;
    std::deque<std::uint64_t> timestamps;
    std::uint64_t expected_interval_us = 0;
    std::uint64_t window_ns = 5'000'000'000;
    std::uint64_t gaps = 0;
    std::uint64_t frames = 0;

    void on_frame(std::uint64_t t);
    double jitter_us() const;
    double actual_hz() const;
};

struct ChannelState {
    std::optional<std::uint64_t> went_offline;
    std::optional<std::uint64_t> last_downtime_ms;
    bool offline = false;
    bool seen = false;
};

class ChannelStatusTracker {
public:
    static constexpr double kTimeoutMultiplier = 48.0;
    static constexpr std::uint64_t kMinTimeoutMs = 300;
    static constexpr std::uint64_t kMaxTimeoutMs = 5000;

    void add_channel(std::uint16_t id) { states_[id] = {}; }
    // True when the channel's state changed (first frame, or back online).
    bool on_frame(std::uint16_t id, std::uint64_t t);
    // Marks timed-out channels offline at `now`; true when any changed.
    bool check_timeouts(std::uint64_t now, const std::unordered_map<std::uint16_t, ChannelQuality>& quality);
    static std::uint64_t timeout_ms(double rate_hz);
    const ChannelState* state(std::uint16_t id) const;

private:
    std::map<std::uint16_t, ChannelState> states_;
};

struct SyncResult {
    std::size_t present = 0;  // channels with a frame in the window
    std::uint64_t offset_ns = 0;
};

class SyncWindow {
public:
    static constexpr std::uint64_t kTimeoutNs = 200'000'000;

    SyncWindow() = default;
    SyncWindow(std::unordered_map<std::uint16_t, std::uint16_t> slots, std::size_t n)
        : slots_(std::move(slots)), n_(n), entries_(n) {}

    void on_frame(std::uint16_t channel_id, std::uint64_t t);
    std::optional<SyncResult> evaluate();
    void record(const SyncResult& r);
    std::optional<std::uint64_t> oldest() const;
    // Closes a window whose oldest entry is more than the timeout older than `now`.
    void check_timeout(std::uint64_t now);

    std::uint64_t last_offset_ns = 0;
    std::uint64_t max_offset_ns = 0;
    unsigned __int128 total_offset_ns = 0;
    std::uint64_t evaluations = 0;
    std::uint64_t in_sync = 0;

private:
    std::unordered_map<std::uint16_t, std::uint16_t> slots_;
    std::size_t n_ = 0;
    // The open window: each slot's latest time; sized once, so frames allocate nothing.
    std::vector<std::optional<std::uint64_t>> entries_;
    std::size_t filled_ = 0;
};

struct AlertRule {
    std::string metric;
    double threshold = 0.0;
    std::uint64_t sustain_ns = 1'000'000'000;
    std::uint64_t cooldown_ns = 30'000'000'000;
    std::optional<std::uint64_t> breach_since;
    std::optional<std::uint64_t> last_fired;
};

std::string alert_message(std::string_view metric, double value, double threshold);

class AlertEvaluator {
public:
    AlertEvaluator(std::vector<AlertRule> rules, rt::broadcast::Sender<RecordingAlert> tx)
        : rules_(std::move(rules)), tx_(std::move(tx)) {}
    static std::vector<AlertRule> default_rules();
    void evaluate(const QualityMetrics& m, std::uint64_t now);
    // Sends an alert that no rule made (not counted as a quality alert).
    void send(RecordingAlert a);
    std::uint32_t alert_count() const noexcept { return count_; }

private:
    std::vector<AlertRule> rules_;
    rt::broadcast::Sender<RecordingAlert> tx_;
    std::uint32_t count_ = 0;
};

// Per-channel tables given by start.
struct ChannelTables {
    std::vector<std::uint16_t> order;                       // channel ids in registration order
    std::unordered_map<std::uint16_t, std::uint32_t> rate;  // expected rate, Hz
    std::unordered_map<std::uint16_t, std::string> topic;   // without the leading "/"
    std::unordered_map<std::uint16_t, LossCounter> lost;
};

class QualityState {
public:
    QualityState(ChannelTables tables, rt::watch::Sender<QualityMetrics> metrics,
                 rt::broadcast::Sender<RecordingAlert> alerts, Clocks clocks);

    void on_frame(std::uint16_t id, std::uint64_t t);  // quality_on_frame
    bool on_health(std::uint16_t id, std::uint64_t t) { return tracker_.on_frame(id, t); }
    void on_sync(std::uint16_t id, std::uint64_t t) { sync_.on_frame(id, t); }
    void check_sync_timeout() { sync_.check_timeout(clocks_.wall_ns()); }
    void check_sync_timeout(std::uint64_t now) { sync_.check_timeout(now); }
    // The 100 ms tick; true when the status is due (the caller publishes it): with the metrics,
    // and at least once a second even when a channel coming back online published metrics between.
    bool tick();
    void publish_metrics();
    void alert(RecordingAlert a) { alerts_.send(std::move(a)); }
    ChannelHealth channel_health(std::uint16_t id, const ChannelQuality& q, std::uint64_t now) const;
    QualitySummary summary(double duration_s) const;

    const SyncWindow& sync() const noexcept { return sync_; }
    const ChannelStatusTracker& tracker() const noexcept { return tracker_; }
    const std::unordered_map<std::uint16_t, ChannelQuality>& channels() const noexcept { return quality_; }

private:
    std::uint64_t lost(std::uint16_t id) const;
    double drop_rate(std::uint16_t id, const ChannelQuality& q) const;

    ChannelTables tables_;
    std::unordered_map<std::uint16_t, ChannelQuality> quality_;
    ChannelStatusTracker tracker_;
    SyncWindow sync_;
    AlertEvaluator alerts_;
    rt::watch::Sender<QualityMetrics> metrics_;
    Clocks clocks_;
    rt::Instant last_publish_;
    rt::Instant last_status_;
};

}  // namespace kova::recording
