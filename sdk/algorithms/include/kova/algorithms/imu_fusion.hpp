// Orientation of one glove IMU: gyroscope integration with a small gravity correction of roll
// and pitch. Yaw is never corrected and starts at 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kova/core/schemas.hpp"

namespace kova::algorithms {

using Quatd = std::array<double, 4>;  // x, y, z, w

class ImuComplementaryFilter {
public:
    static constexpr double kDefaultAlpha = 0.98;

    ImuComplementaryFilter() : ImuComplementaryFilter(kDefaultAlpha) {}
    // alpha outside [0, 1] is clamped (with a warning).
    explicit ImuComplementaryFilter(double alpha);

    // A stamp that runs ahead of the samples' arrival by more than this (a device clock step)
    // restarts the time reference; one that runs behind it (a sample held up on its way, then a
    // burst) is no step. Five periods of the 100 Hz stream.
    static constexpr std::int64_t kClockSlackUs = 50'000;
    // Numbered samples, live or recorded, are judged by their sequence numbers: a gap whose stamps
    // advance as far as its sequence numbers do, at the stream's own period per number since the
    // last restart (kMinSeqSpan numbers at least), within kClockSlackUs and 1/32 of the gap, is lost
    // samples, however long; one that runs further ahead is a clock step. Where too few numbers
    // have advanced since the last restart, a gap up to kMaxBlindGapUs is lost samples; that is
    // also the rule for numbers that do not advance when no arrival time is given.
    static constexpr std::uint64_t kMaxBlindGapUs = 1'000'000;
    static constexpr std::uint32_t kMinSeqSpan = 16;
    // A step longer than this (lost samples) turns the estimate by the whole rotation of the
    // sample's rate over the gap rather than by the first-order step, which falls short on a gap.
    static constexpr std::uint64_t kLongStepUs = 15'000;
    // Numbered samples whose stamps stand still (equal, or stuck at 0) while their numbers go on
    // are integrated by their numbers at the period the stamps showed while they moved (this one
    // until they have), at most kMaxBlindGapUs per sample; the first stamp that moves again is
    // integrated so too and becomes the time reference, without a jump. Samples that do not number
    // (their numbers stay) keep the orientation on an equal stamp.
    static constexpr double kNominalPeriodUs = 10'000.0;

    // Each stretch of time is integrated once. A numbered sample behind the newest one taken by
    // its number (a copy, or one overtaken on its way) is late: it gives the orientation as it is
    // and moves nothing. One whose number advances (by kMinSeqSpan at most; further it is late)
    // but whose stamp lies up to kMaxBlindGapUs behind the newest (a stamp set back, or a device
    // clock stepped back) is integrated by its number as where the stamps stand still, without
    // moving the time reference back. Numbers
    // that go back kRestartRun times in a row, one after the other, with stamps that do not say
    // late (standing still, or further back than kMaxBlindGapUs), restarted: the run is taken from
    // its first sample. Samples that do not number keep the orientation on an older stamp, which
    // becomes the reference for the next sample on its clock; a next sample newer than the newest
    // seen before it is counted from that newest.
    static constexpr std::uint32_t kRestartRun = 8;

    // Largest rotation rate taken as a measurement: 5000 deg/s, 2.5 times the gyroscope's full
    // scale of 2000 deg/s. Beyond it a sample is as unusable as a non-finite one.
    static constexpr double kMaxRate = 5000.0 * 3.14159265358979323846 / 180.0;  // rad/s

    // The sample with the orientation after it and orientation_covariance[0] = 0; the other fields
    // are copied as received. A sample whose gyroscope or accelerometer is non-finite, or whose rate
    // exceeds kMaxRate, leaves the estimate as it was and gives the last output again under its own
    // header, or nothing before the first good sample; it counts as a lost sample: the next good one
    // integrates across it, while its stamp still keeps the clock check going. The first sample
    // reads the accelerometer only (its gyroscope is copied, not judged); one whose acceleration
    // lies outside the range the later samples take as gravity (1 to 30 m/s^2, an exact zero aside)
    // is held the same way: the tilt is set by the first plausible one.
    //
    // A stamp that goes back restarts the time reference. A forward gap judged lost samples is
    // integrated with the sample's rate; one judged a clock step restarts the time reference.
    // arrival_us: when the sample reached the host (a monotonic clock, microseconds); it judges
    // only a sample whose number does not advance: a gap whose stamps advance with the arrivals is
    // lost samples, one whose stamps run ahead of them by more than kClockSlackUs a step. Numbered
    // samples give the same output whatever their arrival times, so a host that gets to them late
    // changes nothing.
    std::optional<core::schemas::ImuData> update(const core::schemas::ImuData& sample,
                                                 std::optional<std::uint64_t> arrival_us = std::nullopt);

    const Quatd& orientation() const noexcept { return q_; }
    double alpha() const noexcept { return alpha_; }
    bool initialised() const noexcept { return initialised_; }

    // Unit quaternion, or identity (with a warning) when the length is below 1e-10.
    static Quatd normalise(const Quatd& q);

private:
    // Whether stamp t continues the clock of the samples seen before it; records it either way,
    // and on a step or a reversal moves the time reference to t.
    bool continues_clock(std::uint64_t t, std::uint32_t seq, std::optional<std::uint64_t> arrival_us);

    double alpha_;
    Quatd q_{0.0, 0.0, 0.0, 1.0};
    // Time reference: the stamp and the number the estimate is integrated up to.
    std::uint64_t ref_us_ = 0;
    std::uint32_t ref_seq_ = 0;
    // Clock check, over every sample seen (good or refused): its stamp, and the largest stamp
    // minus arrival since the last step (the least held-up sample).
    std::uint64_t seen_us_ = 0;
    std::optional<std::int64_t> lead_us_;
    std::uint64_t arrived_us_ = 0;
    // The last sequence number, and the stamp and number the stream's period is counted from (the
    // last restart, or the last number that did not advance).
    std::uint32_t seen_seq_ = 0;
    std::uint64_t anchor_us_ = 0;
    std::uint32_t anchor_seq_ = 0;
    // The stream's period per number, from its stamps while they moved (the glove's 100 Hz until
    // then); and whether the last sample was integrated by its number (its stamp stood still).
    double period_us_ = kNominalPeriodUs;
    bool by_numbers_ = false;
    // The newest number taken, and the run of numbers that went back since (its first sample).
    std::uint32_t newest_seq_ = 0;
    bool numbered_ = false;  // its numbers have advanced
    std::uint32_t run_len_ = 0, run_seq_ = 0, run_first_seq_ = 0;
    std::uint64_t run_first_us_ = 0;
    // The clock as it stood before an older stamp of a stream that does not number.
    struct Clock {
        std::uint64_t ref_us, seen_us, arrived_us, anchor_us;
        std::uint32_t ref_seq, seen_seq, anchor_seq;
        std::optional<std::int64_t> lead_us;
        bool by_numbers;
    };
    Clock clock() const;
    void set_clock(const Clock& c);
    std::optional<Clock> before_back_;
    bool initialised_ = false;
    std::optional<core::schemas::ImuData> last_out_;
};

}  // namespace kova::algorithms
