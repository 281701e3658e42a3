/*
 * Tracks whether known channels are online. Frames mark a channel as seen or bring it back, while
 * check_timeouts marks it offline once its newest quality timestamp is too old for its rate. Both
 * return true when a state changed.
 */
#include <algorithm>
#include <cmath>

#include "kova/recording/quality.hpp"

namespace kova::recording {

bool ChannelStatusTracker::on_frame(std::uint16_t id, std::uint64_t t) {
    auto it = states_.find(id);
    if (it == states_.end()) return false;
    ChannelState& s = it->second;
    if (!s.seen) {
        s.seen = true;
        return true;
    }
    if (s.offline && s.went_offline && t > *s.went_offline) {
        // Downtime runs from when the timeout was noticed, not from the last frame: offline at
        // 5,000,000,000 ns and back at 7,500,000,000 ns gives 2500 ms.
        s.last_downtime_ms = (t - *s.went_offline) / 1'000'000;
        s.offline = false;
        s.went_offline.reset();
        return true;
    }
    return false;
}

std::uint64_t ChannelStatusTracker::timeout_ms(double rate) {
    if (!(rate > 0)) return kMaxTimeoutMs;
    double ms = std::ceil(1000.0 / rate * kTimeoutMultiplier);
    // Casting infinity or a too large double to an integer is undefined, so tiny rates leave
    // before the cast.
    if (!(ms < static_cast<double>(kMaxTimeoutMs))) return kMaxTimeoutMs;
    return std::clamp(static_cast<std::uint64_t>(ms), kMinTimeoutMs, kMaxTimeoutMs);
}

bool ChannelStatusTracker::check_timeouts(std::uint64_t now,
                                          const std::unordered_map<std::uint16_t, ChannelQuality>& quality) {
    bool changed = false;
    for (auto& [id, s] : states_) {
        if (!s.seen || s.offline) continue;
        auto q = quality.find(id);
        if (q == quality.end() || q->second.timestamps.empty()) continue;
        const std::uint64_t last = q->second.timestamps.back();
        double rate = q->second.expected_interval_us ? 1e6 / static_cast<double>(q->second.expected_interval_us) : 0.0;
        // Without an expected interval the measured rate decides; if that is not positive either,
        // timeout_ms gives the maximum.
        if (!(rate > 0)) rate = q->second.actual_hz();
        const std::uint64_t age_ms = (now > last ? now - last : 0) / 1'000'000;
        if (age_ms > timeout_ms(rate)) {
            s.offline = true;
            s.went_offline = now;
            changed = true;
        }
    }
    return changed;
}

const ChannelState* ChannelStatusTracker::state(std::uint16_t id) const {
    auto it = states_.find(id);
    return it == states_.end() ? nullptr : &it->second;
}

}  // namespace kova::recording
