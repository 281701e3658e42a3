/*
 * Tracks how many frames of each channel arrived, came late or were lost, and turns this into live
 * metrics, alerts and a closing summary. QualityState::on_frame feeds a sliding window of
 * timestamps per channel, and tick publishes from it once a second or as soon as the tracker
 * reports a change. Losses arrive separately, through ChannelLoss counters held in the channel
 * tables. ChannelLoss::stop fixes the point up to which losses count, and close_source settles
 * what was still unread.
 */
#include "kova/recording/quality.hpp"

#include <cmath>

#include "log.hpp"

namespace kova::recording {

namespace {
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

// After the stop, the upstream part is the value frozen by stop(), so later upstream losses leave
// the count alone. The acquire load pairs with the release store in stop(), which makes
// upstream_at_stop_ visible here without the lock.
std::uint64_t ChannelLoss::count() const noexcept {
    const std::uint64_t upstream =
        stopped_.load(std::memory_order_acquire) ? upstream_at_stop_ : upstream_.load(std::memory_order_relaxed);
    return lost_.load(std::memory_order_relaxed) + upstream;
}

void ChannelLoss::watch(std::function<std::uint64_t()> send_position) {
    std::lock_guard l(mu_);
    send_position_ = std::move(send_position);
}

void ChannelLoss::stop() {
    std::lock_guard l(mu_);
    // A repeated stop must not move the mark or refresh the frozen values.
    if (stopped_.load(std::memory_order_relaxed)) return;
    // Remembered because the source may close later, when the flag may have changed.
    paused_at_stop_ = paused_ && paused_->load(std::memory_order_acquire);
    upstream_at_stop_ = upstream_.load(std::memory_order_relaxed);
    if (send_position_) mark_.store(send_position_(), std::memory_order_release);
    stopped_.store(true, std::memory_order_release);
}

// Unread samples count as lost unless the channel was paused: at the stop if there was one,
// otherwise now. Clearing send_position_ under the lock keeps a later stop() from calling the
// reader of a closed source.
void ChannelLoss::close_source(const std::function<std::uint64_t(std::uint64_t mark)>& unread) {
    std::lock_guard l(mu_);
    send_position_ = nullptr;
    const bool stopped = stopped_.load(std::memory_order_relaxed);
    if (stopped ? paused_at_stop_ : paused_ && paused_->load(std::memory_order_acquire)) return;
    add(unread(mark_.load(std::memory_order_relaxed)));
}

void ChannelQuality::on_frame(std::uint64_t t) {
    if (!warmup_end) warmup_end = t + 1'000'000'000;
    ++frames;
    while (!timestamps.empty() && sub0(t, timestamps.front()) > window_ns) timestamps.pop_front();
    if (!timestamps.empty() && expected_interval_us != 0) {
        std::uint64_t gap_us = sub0(t, timestamps.back()) / 1000;
        // With 10000 us expected, a gap of 15000 us passes and 15001 us counts, as one gap however
        // many frames are missing. A timestamp running backwards yields 0 through sub0. Nothing
        // counts in the second after the channel's first frame.
        if (gap_us > (expected_interval_us * 3) / 2 && t > *warmup_end) ++gaps;
    }
    timestamps.push_back(t);
}

// Standard deviation of the intervals in the window: frames at 0, 10 and 30 ms give 10000 and
// 20000 us, a mean of 15000 and a result of 5000.
double ChannelQuality::jitter_us() const {
    if (timestamps.size() < 2) return 0.0;
    const double n = static_cast<double>(timestamps.size() - 1);
    double sum = 0.0;
    for (std::size_t i = 1; i < timestamps.size(); ++i) sum += sub0(timestamps[i], timestamps[i - 1]) / 1000.0;
    const double mean = sum / n;
    double sq = 0.0;
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        double d = sub0(timestamps[i], timestamps[i - 1]) / 1000.0 - mean;
        sq += d * d;
    }
    return std::sqrt(sq / n);
}

double ChannelQuality::actual_hz() const {
    if (timestamps.size() < 2) return 0.0;
    if (warmup_end && timestamps.back() < *warmup_end) return 0.0;
    double span = static_cast<double>(timestamps.back() - timestamps.front()) / 1e9;
    // Counts intervals, not frames: 101 timestamps spanning one second give 100 Hz.
    return span > 0 ? static_cast<double>(timestamps.size() - 1) / span : 0.0;
}

QualityState::QualityState(ChannelTables tables, rt::watch::Sender<QualityMetrics> metrics,
                           rt::broadcast::Sender<RecordingAlert> alerts, Clocks clocks)
    : tables_(std::move(tables)),
      alerts_(AlertEvaluator::default_rules(), std::move(alerts)),
      metrics_(std::move(metrics)),
      clocks_(std::move(clocks)),
      last_publish_(clocks_.mono()),
      last_status_(last_publish_) {
    std::unordered_map<std::uint16_t, std::uint16_t> slots;
    for (std::size_t i = 0; i < tables_.order.size(); ++i) {
        // Maps each id to its position in the order: {7, 3} gives 7 -> 0 and 3 -> 1.
        slots[tables_.order[i]] = static_cast<std::uint16_t>(i);
        tracker_.add_channel(tables_.order[i]);
    }
    sync_ = SyncWindow(std::move(slots), tables_.order.size());
}

void QualityState::on_frame(std::uint16_t id, std::uint64_t t) {
    auto it = quality_.find(id);
    // Entries are created by the first frame, so quality_ lacks channels that have delivered
    // nothing.
    if (it == quality_.end()) {
        ChannelQuality q;
        auto r = tables_.rate.find(id);
        if (r != tables_.rate.end() && r->second != 0) q.expected_interval_us = 1'000'000 / r->second;
        it = quality_.emplace(id, std::move(q)).first;
    }
    it->second.on_frame(t);
}

std::uint64_t QualityState::lost(std::uint16_t id) const {
    auto it = tables_.lost.find(id);
    return it != tables_.lost.end() && it->second ? it->second->count() : 0;
}

// Frames lost before the encoder count as dropped beside the late ones, out of all the channel's
// frames, so a lossy recording never reports a clean channel.
double QualityState::drop_rate(std::uint16_t id, const ChannelQuality& q) const {
    const std::uint64_t l = lost(id);
    const std::uint64_t total = q.frames + l;
    // With 90 frames, 3 gaps and 10 lost, the rate is 13 / 100 = 0.13.
    return total == 0 ? 0.0 : static_cast<double>(q.gaps + l) / static_cast<double>(total);
}

// Returns true when the caller's status is due. A change found by the tracker forces both metrics
// and status out at once, without waiting for the second to pass.
bool QualityState::tick() {
    const std::uint64_t now = clocks_.wall_ns();
    const bool changed = tracker_.check_timeouts(now, quality_);
    const rt::Instant mono = clocks_.mono();
    const bool metrics_due = changed || mono - last_publish_ >= std::chrono::seconds(1);
    if (metrics_due) publish_metrics();
    // The metrics a returning channel publishes between ticks restart their second; the status
    // keeps its own, or it could go out up to two seconds apart.
    if (metrics_due || mono - last_status_ >= std::chrono::seconds(1)) {
        last_status_ = mono;
        return true;
    }
    return false;
}

ChannelHealth QualityState::channel_health(std::uint16_t id, const ChannelQuality& q, std::uint64_t now) const {
    ChannelHealth h;
    auto t = tables_.topic.find(id);
    if (t != tables_.topic.end()) h.channel_name = t->second;
    h.channel_id = id;
    h.actual_hz = q.actual_hz();
    h.drop_rate = drop_rate(id, q);
    // A frame stamped ahead of the wall clock gets age 0 instead of a wrapped huge value.
    if (!q.timestamps.empty()) h.last_frame_age_ms = sub0(now, q.timestamps.back()) / 1'000'000;
    h.jitter_us = q.jitter_us();
    if (const ChannelState* s = tracker_.state(id)) {
        h.is_online = !s->offline;
        h.last_downtime_ms = s->last_downtime_ms;
    }
    return h;
}

void QualityState::publish_metrics() {
    if (quality_.empty()) {
        last_publish_ = clocks_.mono();
        return;
    }
    QualityMetrics m;
    double drop_sum = 0.0;
    double jitter = 0.0;
    for (const auto& [id, q] : quality_) {
        drop_sum += drop_rate(id, q);
        double j = q.jitter_us();
        if (!std::isnan(j) && j > jitter) jitter = j;
    }
    // Each channel weighs the same whatever its frame count, while the jitter reported is that of
    // the worst channel.
    m.frame_drop_rate = drop_sum / static_cast<double>(quality_.size());
    m.frame_jitter_us = jitter;
    const std::uint64_t now = clocks_.wall_ns();
    m.timestamp_ns = now;
    m.sync_rate = sync_.evaluations ? static_cast<double>(sync_.in_sync) / static_cast<double>(sync_.evaluations) : 1.0;
    m.sync_offset_ms = static_cast<double>(sync_.last_offset_ns) / 1e6;
    m.channels.reserve(quality_.size());
    for (const auto& [id, q] : quality_) m.channels.push_back(channel_health(id, q, now));
    // Has to come before the send, which moves the metrics away.
    alerts_.evaluate(m, now);
    (void)metrics_.send(std::move(m));  // dropped when nobody listens
    last_publish_ = clocks_.mono();
}

QualitySummary QualityState::summary(double duration_s) const {
    QualitySummary s;
    double rate_sum = 0.0;
    for (const auto& [id, q] : quality_) {
        s.total_frames += q.frames;
        s.dropped_frames += q.gaps;
        rate_sum += drop_rate(id, q);
    }
    // Walks the whole loss table, not quality_, so losses of a channel that never delivered a
    // frame are included.
    for (const auto& [id, counter] : tables_.lost) s.dropped_frames += counter ? counter->count() : 0;
    s.frame_drop_rate = quality_.empty() ? 0.0 : rate_sum / static_cast<double>(quality_.size());
    if (sync_.evaluations) {
        s.avg_sync_offset_ms = static_cast<double>(sync_.total_offset_ns) / static_cast<double>(sync_.evaluations) / 1e6;
        s.sync_rate = static_cast<double>(sync_.in_sync) / static_cast<double>(sync_.evaluations);
    } else {
        // With no sync evaluation, a recording that received frames counts as fully in sync and
        // one without any as 0.
        s.sync_rate = quality_.empty() ? 0.0 : 1.0;
    }
    s.max_sync_offset_ms = static_cast<double>(sync_.max_offset_ns) / 1e6;
    s.spc_alert_count = alerts_.alert_count();
    s.duration_s = duration_s;
    return s;
}

}  // namespace kova::recording
