#include "kova/algorithms/tactile_state.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "kova/algorithms/contact_baseline.hpp"
#include "kova/client/log.hpp"
#include "kova/rt/process.hpp"

namespace kova::algorithms {
namespace {

using client::LogLevel;
constexpr std::string_view kTargetShared = "kova_sdk::devices::kova_glove::handlers::shared";

std::string hex4(std::uint16_t v) {
    static const char* d = "0123456789abcdef";
    std::string s = "0x";
    for (int sh = 12; sh >= 0; sh -= 4) s += d[(v >> sh) & 15];
    return s;
}

template <class Lengths>
std::string list_text(const Lengths& l) {
    std::string s = "[";
    for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + std::to_string(l[i]);
    return s + "]";
}

}  // namespace

TactileLengthState tactile_length_state(std::size_t len) noexcept {
    if (len == kTactileCells) return TactileLengthState::Ok;
    if (len == kLegacyTactileCells) return TactileLengthState::Legacy;
    return TactileLengthState::Corrupt;
}

bool TactileLengthStates::note(std::string_view sn, std::string_view topic, TactileLengthState state) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(std::string(sn), std::string(topic));
    auto it = states_.find(key);
    if (it == states_.end()) {
        states_.emplace(std::move(key), state);
        return true;
    }
    const bool changed = it->second != state;
    it->second = state;
    return changed;
}

std::size_t TactileLengthStates::size() const {
    std::lock_guard lock(mu_);
    return states_.size();
}

TactileLengthStates& tactile_length_states() {
    // Never destroyed: handler tasks may outlive exit. A forked child feeds a store of its own (the
    // parent's copy holds the parent's devices, and maybe a lock a parent thread held at the fork).
    static auto* s = new rt::PerProcess<TactileLengthStates>();
    return s->get([] { return new TactileLengthStates; });
}

bool tactile_length_check(TactileLengthStates& states, std::string_view topic, std::uint16_t schema_id,
                          std::size_t actual_len, std::string_view sn) {
    const TactileLengthState st = tactile_length_state(actual_len);
    const bool changed = states.note(sn, topic, st);
    if (st == TactileLengthState::Ok) return true;
    if (changed) {
        if (st == TactileLengthState::Legacy) {
            client::log(LogLevel::Error, kTargetShared,
                        "tactile_len_mismatch: legacy 768 firmware/recording detected; expected {} (24x31). sn={} "
                        "topic={} schema_id={} actual={} \u2014 rejecting (not derived/rendered/recorded as new contract)",
                        kTactileCells, sn, topic, hex4(schema_id), actual_len);
        } else {
            client::log(LogLevel::Error, kTargetShared,
                        "tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic={} schema_id={} "
                        "actual={} expected={} \u2014 rejecting",
                        sn, topic, hex4(schema_id), actual_len, kTactileCells);
        }
    }
    return false;
}

void LatestContactScores::store(std::string_view sn, Value v, HeldClock::time_point at) {
    Value old;
    {
        std::unique_lock lock(mu_);
        auto& slot = map_[std::string(sn)];
        old = std::exchange(slot.value, std::move(v));
        slot.stored = at;
    }
    // the previous value is released outside the lock
}

void LatestContactScores::remove(std::string_view sn) {
    Value old;
    std::unique_lock lock(mu_);
    if (auto it = map_.find(sn); it != map_.end()) {
        old = std::move(it->second.value);
        map_.erase(it);
    }
}

LatestContactScores::Value LatestContactScores::get(std::string_view sn) const { return get_held(sn).value; }

LatestContactScores::Held LatestContactScores::get_held(std::string_view sn) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(sn);
    return it == map_.end() ? Held{} : it->second;
}

LatestContactScores& latest_contact_scores() {
    // Never destroyed: handler tasks may outlive exit. A forked child feeds a store of its own (the
    // parent's copy holds the parent's devices, and maybe a lock a parent thread held at the fork).
    static auto* s = new rt::PerProcess<LatestContactScores>();
    return s->get([] { return new LatestContactScores; });
}

namespace {

// The rule of select over the frames [first, last) (oldest first, not empty).
template <class It>
It pick(It first, It last, std::uint64_t ts) {
    const auto newest = std::prev(last);
    if (ts == 0) return newest;
    for (auto f = last; f != first;) {
        --f;
        const std::uint64_t t = f->frame->header.timestamp_us;
        if (t != 0 && t <= ts) return f;
    }
    return newest;
}


}  // namespace

void TactileZonesCache::store(std::string_view sn, Frame f, TimePoint arrived) {
    std::unique_lock lock(mu_);
    auto it = map_.find(sn);
    if (it == map_.end()) it = map_.emplace(std::string(sn), Device{}).first;
    Device& d = it->second;
    // A gap over which the stream lost frames (its numbers skip) is an outage, not the way it
    // arrives: however often it comes, it never widens the bound. Nor does a pause in which the
    // stream made none (its numbers go on where they stopped): a link that held frames back hands
    // them over back to back, so a gap counts only once the frame after it came so.
    if (d.frames.empty()) d.resumed = arrived;
    if (!d.frames.empty()) {
        const Cached& last = d.frames.back();
        const std::uint64_t interval = micros_between(last.arrived, arrived);
        if (interval > within_us(d)) d.resumed = arrived;
        if (d.pending && interval <= kBackToBackUs && d.pending->us > kNegligibleGapUs) d.gaps.push_back(*d.pending);
        d.pending.reset();
        if (auto gap = per_number_interval(interval, last.frame->header.seq, f->header.seq)) d.pending = Gap{arrived, *gap};
    }
    while (!d.gaps.empty() && (d.gaps.size() > kArrivalGaps || d.gaps.front().arrived < arrived - kArrivalMemory)) d.gaps.pop_front();
    {
        std::uint64_t longest = 0, second = 0;
        for (const Gap& g : d.gaps) {
            if (g.us > longest) second = std::exchange(longest, g.us);
            else if (g.us > second) second = g.us;
        }
        d.repeated_gap_us = second;
    }
    d.frames.push_back({std::move(f), arrived});
    while (d.frames.size() > kCapacity) d.frames.pop_front();
}

void TactileZonesCache::remove(std::string_view sn) {
    std::unique_lock lock(mu_);
    if (auto it = map_.find(sn); it != map_.end()) map_.erase(it);
}


TactileZonesCache::Frame TactileZonesCache::select(std::string_view sn, std::uint64_t ts) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(sn);
    if (it == map_.end() || it->second.frames.empty()) return nullptr;
    return pick(it->second.frames.begin(), it->second.frames.end(), ts)->frame;
}

std::size_t TactileZonesCache::frames(std::string_view sn) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(sn);
    return it == map_.end() ? 0 : it->second.frames.size();
}

std::uint64_t TactileZonesCache::within_us(const Device& d) {
    const std::deque<Cached>& q = d.frames;
    // The newest intervals, by the timestamps; by the arrivals when the timestamps show none.
    // Per sample number: an outage tells nothing of the rate.
    auto newest_intervals = [&](auto&& time_of) {
        std::array<std::uint64_t, kPeriodIntervals> intervals{};
        std::size_t n = 0;
        std::optional<std::uint64_t> later;
        std::uint32_t later_seq = 0;
        for (auto f = q.rbegin(); f != q.rend() && n < intervals.size(); ++f) {
            const std::optional<std::uint64_t> t = time_of(*f);
            if (!t) continue;
            const std::uint32_t seq = f->frame->header.seq;
            if (later && *later > *t)
                if (auto interval = per_number_interval(*later - *t, seq, later_seq)) intervals[n++] = *interval;
            later = t;
            later_seq = seq;
        }
        return std::pair{intervals, n};
    };
    auto [intervals, n] = newest_intervals([](const Cached& c) -> std::optional<std::uint64_t> {
        const std::uint64_t t = c.frame->header.timestamp_us;
        return t == 0 ? std::nullopt : std::optional(t);
    });
    if (n == 0) {
        std::tie(intervals, n) = newest_intervals([](const Cached& c) -> std::optional<std::uint64_t> {
            return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(c.arrived.time_since_epoch()).count());
        });
    }
    if (n == 0) return kFirstFrameWithinUs;
    const auto mid = intervals.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
    std::nth_element(intervals.begin(), mid, intervals.begin() + static_cast<std::ptrdiff_t>(n));
    const std::uint64_t by_period = kCurrentPeriods * std::max(*mid, kMinPeriodUs);
    const std::uint64_t by_arrivals = std::min(kArrivalGapFactor * d.repeated_gap_us, kArrivalBoundCapUs);
    return std::max(by_period, by_arrivals);
}

std::uint64_t TactileZonesCache::current_within_us(std::string_view sn) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(sn);
    return it == map_.end() ? kFirstFrameWithinUs : within_us(it->second);
}

std::optional<TactileZonesCache::Choice> TactileZonesCache::choose(std::string_view sn, std::uint64_t ts, TimePoint now) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(sn);
    if (it == map_.end() || it->second.frames.empty()) return std::nullopt;
    const auto& q = it->second.frames;
    const std::uint64_t within = within_us(it->second);
    // Frames are stored as they arrive: those that arrived within the bound are the newest ones.
    auto fresh = q.end();
    const HeldBound bound{.arrival_within_us = within};
    while (fresh != q.begin()) {
        const Cached& c = *std::prev(fresh);
        if (!held_is_current({c.frame->header.timestamp_us, c.arrived}, ts, now, bound)) break;
        --fresh;
    }
    const auto chosen = fresh == q.end() ? std::prev(q.end()) : pick(fresh, q.end(), ts);
    return Choice{chosen->frame, within, micros_between(chosen->arrived, now), micros_between(it->second.resumed, now)};
}

TactileZonesCache& tactile_zones_cache() {
    // Never destroyed: handler tasks may outlive exit. A forked child feeds a store of its own (the
    // parent's copy holds the parent's devices, and maybe a lock a parent thread held at the fork).
    static auto* c = new rt::PerProcess<TactileZonesCache>();
    return c->get([] { return new TactileZonesCache; });
}

ZonesVerdict accept_tactile_zones(TactileZonesCache& cache, TactileLengthStates& states, std::string_view sn,
                                  TactileZonesCache::Frame frame, TactileZonesCache::TimePoint arrived) {
    const auto& z = *frame;
    const std::array<std::size_t, 6> len{z.palm.size(), z.thumb.size(), z.index.size(),
                                         z.middle.size(), z.ring.size(), z.pinky.size()};
    constexpr std::string_view topic = "tactile_zones";
    if (len == kExpectedZoneLengths) {
        states.note(sn, topic, TactileLengthState::Ok);
        cache.store(sn, std::move(frame), arrived);
        return ZonesVerdict::Stored;
    }
    const bool legacy = len == kLegacyZoneLengths;
    if (states.note(sn, topic, legacy ? TactileLengthState::Legacy : TactileLengthState::Corrupt)) {
        if (legacy) {
            client::log(LogLevel::Error, kTargetShared,
                        "tactile_len_mismatch: legacy 768 TactileZones {}, expected {} (24x31). sn={} "
                        "topic=tactile_zones schema_id={} \u2014 rejecting (not cached/derived)",
                        list_text(len), list_text(kExpectedZoneLengths), sn, hex4(0x0102));
        } else {
            client::log(LogLevel::Error, kTargetShared,
                        "tactile_len_mismatch: corrupt/unsupported TactileZones {}, expected {} (24x31). sn={} "
                        "topic=tactile_zones \u2014 rejecting",
                        list_text(len), list_text(kExpectedZoneLengths), sn);
        }
    }
    cache.remove(sn);
    return legacy ? ZonesVerdict::Legacy : ZonesVerdict::Corrupt;
}

}  // namespace kova::algorithms
