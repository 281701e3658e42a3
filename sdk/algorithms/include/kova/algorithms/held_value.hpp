// Ages of values held from an earlier frame. An output that combines such a value (a hand state,
// a pressure frame, contact scores, a forward-kinematics snapshot) with the frame at hand judges
// its age twice: by the device's stamps and by the host's monotonic arrival times. A device clock
// that steps back or forward, stands still or reads 0 can make stamps call an old value current;
// arrivals cannot, and a held-up link can make arrivals look late where stamps know better. The
// stricter verdict wins.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kova::algorithms {

using HeldClock = std::chrono::steady_clock;

// When the held value was made (device stamp) and when it reached the host.
struct HeldTimes {
    std::uint64_t stamp_us = 0;
    HeldClock::time_point arrived{};
};

struct HeldBound {
    // Frame stamp minus held stamp (0 when the held value is the newer); kNoStampBound: stamps do
    // not judge this place (they only choose among values that arrived within the bound).
    std::uint64_t stamp_within_us = kNoStampBound;
    // Now minus the held value's arrival.
    std::uint64_t arrival_within_us = 0;
    // A stamp of 0 on either side says nothing: stale where stamps judge.
    bool unstamped_is_stale = true;

    static constexpr std::uint64_t kNoStampBound = std::numeric_limits<std::uint64_t>::max();
};

enum class HeldVerdict : std::uint8_t { Current, StaleByStamps, StaleByArrival };

// Microseconds from `from` to `now`, 0 when `now` is not later.
std::uint64_t micros_between(HeldClock::time_point from, HeldClock::time_point now) noexcept;

HeldVerdict judge_held(const HeldTimes& held, std::uint64_t frame_stamp_us, HeldClock::time_point now,
                       const HeldBound& bound) noexcept;
inline bool held_is_current(const HeldTimes& held, std::uint64_t frame_stamp_us, HeldClock::time_point now,
                            const HeldBound& bound) noexcept {
    return judge_held(held, frame_stamp_us, now, bound) == HeldVerdict::Current;
}

// An interval between two samples numbered prev and next as the stream's rate shows it: over n
// numbers, 1/n of it (the frames lost in an outage take their numbers with them); whole where the
// numbers say nothing (a stream that does not number: they stay); none where the numbering went
// back (restarted). A bound learned from a stream's rate is learned from these, so that an
// outage, however often it comes, never widens it.
constexpr std::optional<std::uint64_t> per_number_interval(std::uint64_t interval_us, std::uint32_t prev,
                                                           std::uint32_t next) noexcept {
    const std::uint32_t advance = next - prev;
    if (advance == 0) return interval_us;
    if (advance >= 0x8000'0000u) return std::nullopt;
    return interval_us / advance;
}

// Every place that combines a value held from an earlier frame with the frame at hand. Each judges
// by judge_held (tests drive every row; a row without a driver fails them).
struct HeldValueUse {
    std::string_view output;  // the output that combines it
    std::string_view held;    // what is held, and where
    std::string_view bound;   // its bound by stamps / by arrival
};
inline constexpr std::array kHeldValueUses{
    HeldValueUse{"tactile_residual", "LatestJointAngles hand state (hand_joint_angles)", "150 ms / 150 ms"},
    HeldValueUse{"tactile_binary", "LatestContactScores scores (tactile_residual)", "none / 150 ms"},
    HeldValueUse{"tactile_point_cloud", "TactileZonesCache zones frame (tactile_zones_cache)",
                 "chooses / the stream's gap-free rate"},
    HeldValueUse{"hand_skeleton", "FkSnapshotShare snapshot (hand_joint_angles)", "none / 1 s"},
    HeldValueUse{"tip_poses", "FkSnapshotShare snapshot (hand_joint_angles)", "none / 1 s"},
    HeldValueUse{"imu_data", "ImuComplementaryFilter time reference (the last sample)",
                 "numbers and stamps, arrivals where numbers stay"},
    // Each output from its own imu_data/palm sample and the parameters: the orientation it turns
    // is the filter's, judged in the imu_data row.
    HeldValueUse{"tf", "the palm orientation (imu_data/palm)", "as imu_data"},
};

}  // namespace kova::algorithms
