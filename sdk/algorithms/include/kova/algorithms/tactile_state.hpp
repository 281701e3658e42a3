// Process-wide state of the tactile pipeline, each behind its own lock and keyed by device serial
// number: the last length state per tactile stream, the latest contact scores and the recent valid
// tactile zone frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kova/algorithms/held_value.hpp"
#include "kova/core/schemas.hpp"

namespace kova::algorithms {

enum class TactileLengthState : std::uint8_t { Ok = 0, Legacy = 1, Corrupt = 2 };

// From the length of a tactile cell vector: 744 ok, 768 legacy, anything else corrupt.
TactileLengthState tactile_length_state(std::size_t len) noexcept;

// The last length state of each (serial number, topic). Kept per topic so that a glove whose tactile
// frames are current but whose zones are legacy does not flip one shared state on every frame.
class TactileLengthStates {
public:
    // Stores the state; true when the key had no entry or another state.
    bool note(std::string_view sn, std::string_view topic, TactileLengthState state);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, TactileLengthState, std::less<>> states_;
};

TactileLengthStates& tactile_length_states();

// Accepts a tactile vector of 744 values; otherwise logs the legacy or corrupt line once per change
// of state and refuses.
bool tactile_length_check(TactileLengthStates& states, std::string_view topic, std::uint16_t schema_id,
                          std::size_t actual_len, std::string_view sn);

// The contact scores of each device's newest processed tactile frame.
class LatestContactScores {
public:
    using Value = std::shared_ptr<const core::schemas::TactileResidual>;
    struct Held {
        Value value;
        HeldClock::time_point stored{};  // host monotonic clock
    };
    // Scores stored longer than this before they are used are not decided on (kHeldValueUses).
    static constexpr std::uint64_t kHeldWithinUs = 150'000;
    void store(std::string_view sn, Value v, HeldClock::time_point at = HeldClock::now());
    void remove(std::string_view sn);
    Value get(std::string_view sn) const;
    Held get_held(std::string_view sn) const;

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, Held, std::less<>> map_;
};

LatestContactScores& latest_contact_scores();

inline constexpr std::array<std::size_t, 6> kExpectedZoneLengths{308, 50, 45, 60, 54, 55};
inline constexpr std::array<std::size_t, 6> kLegacyZoneLengths{308, 60, 54, 60, 54, 55};

// The recent valid TactileZones frames of each device, oldest first, at most 64 each, each with
// the time it reached the host (monotonic clock).
class TactileZonesCache {
public:
    static constexpr std::size_t kCapacity = 64;
    using Frame = std::shared_ptr<const core::schemas::TactileZones>;
    using TimePoint = std::chrono::steady_clock::time_point;

    void store(std::string_view sn, Frame f, TimePoint arrived = std::chrono::steady_clock::now());
    void remove(std::string_view sn);
    // Timestamp 0: the newest frame. Otherwise the newest frame whose timestamp is not 0 and not later
    // than the given one, or the newest frame when none qualifies. None without frames.
    Frame select(std::string_view sn, std::uint64_t timestamp_us) const;
    std::size_t frames(std::string_view sn) const;
    // How far a device's zones frame may lie behind the time it is chosen for and still count as
    // current: kCurrentPeriods periods of its stream, each taken as at least kMinPeriodUs (the
    // glove's 100 Hz). The period is the median of the newest kPeriodIntervals intervals between
    // consecutive cached frames (the lower one of an even count), so that a stop of the stream, or
    // two, cannot lengthen it: by their timestamps, or by their arrivals where the timestamps show
    // no interval (stamped 0, or a device clock that does not move); intervals count per sample
    // number (per_number_interval), here and for the gaps between arrivals below, so that
    // outages, however often they come, never widen it. Until a second frame shows the
    // period, a frame is current for kFirstFrameWithinUs: a stream of 1 Hz or faster is not blanked
    // at its start.
    // A link that batches frames (N back to back every N periods) leaves gaps between its arrivals
    // longer than the period, again and again: the bound is at least kArrivalGapFactor times the
    // second longest gap between the arrivals of the last kArrivalMemory (at most kArrivalGaps of
    // them), that part capped at kArrivalBoundCapUs. Only a gap after which the next frame came
    // within kBackToBackUs counts (frames held back come back to back; after a pause of the
    // device they come at its rate). One stop of the stream does not lengthen it, nor do pauses,
    // however often, and the pressures of a stream that stopped are still dropped within a
    // bounded time.
    static constexpr std::uint64_t kCurrentPeriods = 5;
    static constexpr std::uint64_t kMinPeriodUs = 10'000;
    static constexpr std::size_t kPeriodIntervals = 5;
    static constexpr std::uint64_t kFirstFrameWithinUs = 1'500'000;
    static constexpr std::uint64_t kArrivalGapFactor = 2;
    static constexpr std::chrono::seconds kArrivalMemory{2};
    static constexpr std::size_t kArrivalGaps = 256;
    static constexpr std::uint64_t kArrivalBoundCapUs = 1'000'000;
    static constexpr std::uint64_t kBackToBackUs = 2'000;
    // A gap no longer than this cannot raise the bound above its floor (kCurrentPeriods periods of
    // kMinPeriodUs) and is not kept: a link handing over hundreds of frames back to back would
    // otherwise push the gaps between its batches out of the last kArrivalGaps.
    static constexpr std::uint64_t kNegligibleGapUs = kCurrentPeriods * kMinPeriodUs / kArrivalGapFactor;
    std::uint64_t current_within_us(std::string_view sn) const;

    // The frame for a skeleton stamped timestamp_us, judged at `now`. Only frames that arrived
    // within the bound are chosen from, by the rule of select: timestamps cannot show a frame old
    // (stamped 0, a device clock stepped back or forward), its arrival can. When none arrived
    // within it (the stream stopped), the newest frame, with how long ago it arrived. None
    // without frames.
    struct Choice {
        Frame frame;
        std::uint64_t within_us = 0;       // current_within_us
        std::uint64_t arrived_ago_us = 0;  // of the chosen frame
        // Since the first frame after the stream's latest stop (a gap between arrivals longer than
        // the bound) arrived.
        std::uint64_t resumed_ago_us = 0;
    };
    std::optional<Choice> choose(std::string_view sn, std::uint64_t timestamp_us, TimePoint now) const;

private:
    struct Cached {
        Frame frame;
        TimePoint arrived;
    };
    struct Gap {
        TimePoint arrived;  // of the frame that ended it
        std::uint64_t us;
    };
    struct Device {
        std::deque<Cached> frames;
        std::deque<Gap> gaps;             // between the arrivals of the last kArrivalMemory, oldest first
        std::uint64_t repeated_gap_us = 0;  // the second longest of them
        std::optional<Gap> pending;         // the gap before the newest frame, until the next shows it held back
        TimePoint resumed{};                // arrival of the first frame after the latest stop
    };
    static std::uint64_t within_us(const Device& d);
    mutable std::shared_mutex mu_;
    std::map<std::string, Device, std::less<>> map_;
};

TactileZonesCache& tactile_zones_cache();

enum class ZonesVerdict : std::uint8_t { Stored, Legacy, Corrupt };

// One frame of the tactile_zones stream: valid frames are cached; a legacy or otherwise wrong layout
// logs its line once per change of state and empties the device's cache.
ZonesVerdict accept_tactile_zones(TactileZonesCache& cache, TactileLengthStates& states, std::string_view sn,
                                  TactileZonesCache::Frame frame,
                                  TactileZonesCache::TimePoint arrived = std::chrono::steady_clock::now());

}  // namespace kova::algorithms
