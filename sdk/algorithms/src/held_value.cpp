/*
 * Decides whether a value kept from earlier still fits the current frame, first by the time since
 * it arrived, then by the gap between the two stamps.
 */
#include "kova/algorithms/held_value.hpp"

namespace kova::algorithms {

std::uint64_t micros_between(HeldClock::time_point from, HeldClock::time_point now) noexcept {
    const auto d = now - from;
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

HeldVerdict judge_held(const HeldTimes& held, std::uint64_t frame_stamp_us, HeldClock::time_point now,
                       const HeldBound& bound) noexcept {
    if (micros_between(held.arrived, now) > bound.arrival_within_us) return HeldVerdict::StaleByArrival;
    if (bound.stamp_within_us == HeldBound::kNoStampBound) return HeldVerdict::Current;
    if (held.stamp_us == 0 || frame_stamp_us == 0) return bound.unstamped_is_stale ? HeldVerdict::StaleByStamps : HeldVerdict::Current;
    // A value stamped after the frame has age 0, where unsigned subtraction would wrap: held 1500
    // and frame 1000 give 0.
    const std::uint64_t age = frame_stamp_us > held.stamp_us ? frame_stamp_us - held.stamp_us : 0;
    return age > bound.stamp_within_us ? HeldVerdict::StaleByStamps : HeldVerdict::Current;
}

}  // namespace kova::algorithms
