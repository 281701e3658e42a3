#include "kova/algorithms/imu_fusion.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kova/algorithms/frame_math.hpp"
#include "kova/client/log.hpp"

namespace kova::algorithms {
namespace {

using kova::client::LogLevel;
constexpr std::string_view kImuFusionLog = "kova_sdk::algorithms::imu_fusion";
constexpr double kAccelMin = 1.0;
constexpr double kAccelMax = 30.0;
constexpr double kZeroAccel = 1e-10;
constexpr double kZeroQuat = 1e-10;
// How far numbers counted in 16 bits may lie behind the newest across their wrap and still be
// late ones: a second of the 1 kHz stream, four times over.
constexpr std::uint32_t kMaxBack16 = 4096;

// How many numbers `to` lies after `from`: numbers counted in 16 bits that wrapped in between
// (both below 2^16, a little apart modulo 2^16) are counted across the wrap, so a stream that
// counts so is integrated by its numbers there as anywhere else.
std::uint32_t numbers_after(std::uint32_t from, std::uint32_t to) {
    const std::uint32_t d = to - from, d16 = d & 0xffffu;
    if (d >= 0x8000'0000u && from <= 0xffffu && to <= 0xffffu && d16 <= kMaxBack16) return d16;
    return d;
}

}  // namespace

ImuComplementaryFilter::ImuComplementaryFilter(double alpha) : alpha_(alpha) {
    if (!(alpha >= 0.0 && alpha <= 1.0)) {
        alpha_ = std::isnan(alpha) ? kDefaultAlpha : std::clamp(alpha, 0.0, 1.0);
        client::log(LogLevel::Warn, kImuFusionLog, "ImuComplementaryFilter: alpha={} out of range (0,1), clamped", number_text(alpha));
    }
}

Quatd ImuComplementaryFilter::normalise(const Quatd& q) {
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    Quatd v = q;
    if (std::isinf(n)) {  // the squares overflowed (an absurd rate): scale down first
        const double m = std::max({std::fabs(q[0]), std::fabs(q[1]), std::fabs(q[2]), std::fabs(q[3])});
        for (double& c : v) c /= m;
        n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    }
    if (!(n >= kZeroQuat)) {
        client::log(LogLevel::Warn, kImuFusionLog, "ImuComplementaryFilter: quaternion near zero, returning identity");
        return {0.0, 0.0, 0.0, 1.0};
    }
    const double inv = 1.0 / n;
    return {v[0] * inv, v[1] * inv, v[2] * inv, v[3] * inv};
}

namespace {

// Only what the filter reads decides whether a sample enters it: the device's own orientation and
// the covariances are copied through as received, and the first sample reads the accelerometer
// alone. A rate no glove IMU can report (a corrupt reading) is treated like a non-finite one:
// integrated, it turns the heading for good.
bool usable_sample(const core::schemas::ImuData& s, bool first) {
    const auto& w = s.angular_velocity;
    const auto& a = s.linear_acceleration;
    for (double v : {a.x, a.y, a.z})
        if (!std::isfinite(v)) return false;
    if (first) return true;
    for (double v : {w.x, w.y, w.z})
        if (!std::isfinite(v)) return false;
    return std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z) <= ImuComplementaryFilter::kMaxRate;
}

}  // namespace

bool ImuComplementaryFilter::continues_clock(std::uint64_t t, std::uint32_t seq, std::optional<std::uint64_t> arrival_us) {
    bool continues = t >= seen_us_;
    // The producer numbers its samples: lost ones take their numbers with them, so across a gap of
    // lost samples stamps and numbers advance together, while a clock step moves the stamps alone.
    // Numbered samples are judged so whether or not their arrival is known, live as from a
    // recording: an arrival tells how late the host got to the sample as well, and a host that
    // held up every sample since the last restart (a loaded machine) took the lost samples after
    // them for a clock step, and their rotation was lost for good.
    const std::uint32_t advance = numbers_after(seen_seq_, seq), span = numbers_after(anchor_seq_, seen_seq_);
    const bool counted = advance != 0 && advance < 0x8000'0000u;
    if (continues && t > seen_us_ && (counted || !arrival_us)) {
        if (counted && span >= kMinSeqSpan) {
            if (seen_us_ > anchor_us_) period_us_ = static_cast<double>(seen_us_ - anchor_us_) / span;
            const double expected = static_cast<double>(seen_us_ - anchor_us_) / span * advance;
            continues = static_cast<double>(t - seen_us_) <= expected + kClockSlackUs + expected / 32;
        } else {
            continues = t - seen_us_ <= kMaxBlindGapUs;
        }
    }
    if (arrival_us) {
        // Numbers that do not advance say nothing: the arrivals tell. The largest lead of stamp
        // over arrival is that of the least held-up sample: a sample that arrives late, and the
        // burst after it, lead by less; a clock step by more. It drifts down by 1 ms per second,
        // so a device clock a little slower than ours is followed.
        const std::int64_t lead = static_cast<std::int64_t>(t - *arrival_us);
        if (continues && lead_us_) {
            const std::uint64_t since = *arrival_us > arrived_us_ ? *arrival_us - arrived_us_ : 0;
            if (!counted) continues = lead <= *lead_us_ + kClockSlackUs;
            lead_us_ = continues ? std::max(lead, *lead_us_ - static_cast<std::int64_t>(since / 1000)) : lead;
        } else {
            lead_us_ = lead;
        }
        arrived_us_ = *arrival_us;
    }
    // Stamps that stand still while the numbers go on: the period is counted afresh once they move.
    if (!continues || (!counted && t != seen_us_) || (counted && t == seen_us_)) {
        anchor_us_ = t;
        anchor_seq_ = seq;
    }
    seen_seq_ = seq;
    if (!continues) {
        client::log(LogLevel::Debug, kImuFusionLog, "ImuComplementaryFilter: stamp {} us after {} us, time reference restarted", t,
                    seen_us_);
        ref_us_ = t;
        ref_seq_ = seq;
    }
    seen_us_ = t;
    return continues;
}

ImuComplementaryFilter::Clock ImuComplementaryFilter::clock() const {
    return {ref_us_, seen_us_, arrived_us_, anchor_us_, ref_seq_, seen_seq_, anchor_seq_, lead_us_, by_numbers_};
}

void ImuComplementaryFilter::set_clock(const Clock& c) {
    ref_us_ = c.ref_us;
    seen_us_ = c.seen_us;
    arrived_us_ = c.arrived_us;
    anchor_us_ = c.anchor_us;
    ref_seq_ = c.ref_seq;
    seen_seq_ = c.seen_seq;
    anchor_seq_ = c.anchor_seq;
    lead_us_ = c.lead_us;
    by_numbers_ = c.by_numbers;
}

std::optional<core::schemas::ImuData> ImuComplementaryFilter::update(const core::schemas::ImuData& sample,
                                                                     std::optional<std::uint64_t> arrival_us) {
    const std::uint64_t t = sample.header.timestamp_us;
    const std::uint32_t seq = sample.header.seq;
    // One NaN in the state would stay there for good (and normalise to the identity, losing the
    // integrated yaw): such a sample is not used. It is a lost sample: the next good one
    // integrates across it, and its stamp still tells whether the clock stepped.
    auto hold = [&]() -> std::optional<core::schemas::ImuData> {
        client::log(LogLevel::Debug, kImuFusionLog, "ImuComplementaryFilter: non-finite sample, keeping the previous orientation");
        if (!last_out_) return std::nullopt;
        core::schemas::ImuData held = *last_out_;
        held.header = sample.header;
        return held;
    };
    auto output = [&](bool keep) {
        core::schemas::ImuData out = sample;
        out.orientation = {q_[0], q_[1], q_[2], q_[3]};
        out.orientation_covariance[0] = 0.0;
        if (keep) last_out_ = out;
        return out;
    };
    const auto& a = sample.linear_acceleration;
    const double a_norm = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    // The prediction over step_us with this sample's rate, then the gravity correction; false
    // where the step overflows (a rate beyond range).
    auto integrate = [&](std::uint64_t step_us) {
        if (step_us == 0) return true;
        const double dt = static_cast<double>(step_us) / 1e6;
        const auto& w = sample.angular_velocity;
        Quatd step;
        if (step_us <= kLongStepUs) {
            const Quatd g = hamilton(q_, Quatd{w.x, w.y, w.z, 0.0});
            step = {q_[0] + 0.5 * dt * g[0], q_[1] + 0.5 * dt * g[1], q_[2] + 0.5 * dt * g[2], q_[3] + 0.5 * dt * g[3]};
        } else {
            // Lost samples: this sample's rate held over the whole gap.
            const double rate = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
            const double half = 0.5 * rate * dt;
            const double k = rate > 0.0 ? std::sin(half) / rate : 0.0;
            step = hamilton(q_, Quatd{w.x * k, w.y * k, w.z * k, std::cos(half)});
        }
        if (!std::all_of(step.begin(), step.end(), [](double c) { return std::isfinite(c); })) return false;
        const Quatd pred = normalise(step);
        if (a_norm >= kAccelMin && a_norm <= kAccelMax) {
            // World vertical seen from the body, against the measured gravity direction.
            const Quatd v = hamilton(hamilton(conjugate(pred), Quatd{0.0, 0.0, 1.0, 0.0}), pred);
            const double inv = 1.0 / a_norm;
            const double nx = a.x * inv, ny = a.y * inv, nz = a.z * inv;
            const double k = 0.5 * (1.0 - alpha_);
            const Quatd delta = normalise({k * (ny * v[2] - nz * v[1]), k * (nz * v[0] - nx * v[2]),
                                           k * (nx * v[1] - ny * v[0]), 1.0});
            q_ = normalise(hamilton(pred, delta));
        } else {
            q_ = pred;
        }
        return true;
    };
    auto by_numbers_step = [&](std::uint32_t numbers) -> std::uint64_t {
        if (numbers >= 0x8000'0000u) return 0;
        return std::min<std::uint64_t>(kMaxBlindGapUs, static_cast<std::uint64_t>(std::llround(period_us_ * numbers)));
    };

    if (!initialised_) {
        if (!usable_sample(sample, true)) return hold();
        // A magnitude the later samples ignore as no gravity reading would set a tilt that they
        // never correct: wait for a plausible one (an exact zero means no accelerometer at all).
        if (a_norm >= kZeroAccel && !(a_norm >= kAccelMin && a_norm <= kAccelMax)) return hold();
        if (a_norm < kZeroAccel) {
            client::log(LogLevel::Warn, kImuFusionLog, "ImuComplementaryFilter: zero acceleration, returning identity");
            q_ = {0.0, 0.0, 0.0, 1.0};
        } else {
            const double nx = a.x / a_norm, ny = a.y / a_norm, nz = a.z / a_norm;
            const double roll = std::atan2(ny, nz);
            const double pitch = std::atan2(-nx, std::sqrt(ny * ny + nz * nz));
            const double sr = std::sin(roll / 2), cr = std::cos(roll / 2);
            const double sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
            q_ = {sr * cp, cr * sp, -sr * sp, cr * cp};
        }
        ref_us_ = seen_us_ = anchor_us_ = t;
        ref_seq_ = seen_seq_ = anchor_seq_ = newest_seq_ = seq;
        if (arrival_us) {
            lead_us_ = static_cast<std::int64_t>(t - *arrival_us);
            arrived_us_ = *arrival_us;
        }
        initialised_ = true;
        return output(true);
    }

    // Where the sample stands against the newest one taken: by its number, and by its stamp
    // within kMaxBlindGapUs.
    // Numbers counted in 16 bits that wrap a little ahead are not behind,
    const std::uint32_t ahead = numbers_after(newest_seq_, seq);
    const bool in16 = newest_seq_ <= 0xffffu && seq <= 0xffffu;
    // and one from before such a wrap, arriving after it, is behind by as little: taken as an
    // advance of nearly 65536 numbers it would be integrated as a second of lost samples where the
    // stamps say nothing (standing still, or 0). A 32-bit count that truly leaps so far is taken
    // by the restart rule below once its numbers go on.
    const std::uint32_t back16 = (newest_seq_ - seq) & 0xffffu;
    const bool behind16 = in16 && ahead < 0x8000'0000u && back16 != 0 && back16 <= kMaxBack16;
    const bool behind = ahead >= 0x8000'0000u || behind16;
    const std::uint32_t back_numbers = behind16 ? back16 : newest_seq_ - seq;
    const std::uint64_t back = t < seen_us_ ? seen_us_ - t : 0;
    const bool stamp_behind = back > 0 && back <= kMaxBlindGapUs;
    bool late = false, by_number = false;
    // Where the newest were taken by their numbers under stamps set back, the time integrated runs
    // ahead of the newest stamp by as many periods. A number a little behind is late whatever its
    // stamp.
    const std::uint32_t by_numbers_since = numbers_after(seen_seq_, newest_seq_);
    const std::uint64_t newest_us =
        seen_us_ + (by_numbers_since < 0x8000'0000u ? static_cast<std::uint64_t>(std::llround(period_us_ * by_numbers_since)) : 0);
    if (behind && (t <= newest_us || back_numbers <= kMinSeqSpan)) {
        // Numbers that went back: late, unless they go on one by one from there with stamps that
        // do not say late (the numbering restarted while the stamps stood still or went far back).
        if (stamp_behind) {
            run_len_ = 0;
        } else {
            if (run_len_ > 0 && seq == run_seq_ + 1) {
                ++run_len_;
            } else if (run_len_ > 0 && seq == run_seq_) {
                // a copy within the run
            } else {
                run_len_ = 1;
                run_first_seq_ = seq;
                run_first_us_ = t;
            }
            run_seq_ = seq;
        }
        late = run_len_ < kRestartRun;
        if (!late) {
            // Taken from the run's first sample, as a restart one number before it.
            ref_us_ = seen_us_ = anchor_us_ = run_first_us_;
            seen_seq_ = anchor_seq_ = newest_seq_ = run_first_seq_;
            ref_seq_ = run_first_seq_ - 1;
            lead_us_.reset();
            by_numbers_ = false;
            before_back_.reset();
            run_len_ = 0;
        }
    } else if (ahead == 0 && numbered_ && t < seen_us_) {
        late = true;  // a copy of the newest, stamped back
    } else {
        run_len_ = 0;
        // A number that advances a little under a stamp set back: as many periods as its number
        // says. One far ahead (numbers that wrapped at 16 bits or restarted, and a copy from before)
        // is late: the next sample integrates whatever it missed.
        if (ahead != 0 && !behind && stamp_behind) {
            by_number = ahead <= kMinSeqSpan && period_us_ * ahead <= double(kMaxBlindGapUs);
            late = !by_number;
        }
    }
    if (late) return usable_sample(sample, false) ? std::optional(output(false)) : hold();
    if (by_number) {
        if (!usable_sample(sample, false)) return hold();  // a lost sample: the next integrates across it
        if (!integrate(by_numbers_step(numbers_after(ref_seq_, seq)))) return hold();
        ref_seq_ = newest_seq_ = seq;
        by_numbers_ = numbered_ = true;  // the next sample too, and its stamp becomes the reference
        return output(true);
    }
    // A stream that does not number: an older stamp is the reference for the next sample on its
    // clock; one newer than the newest seen before it is counted from that newest.
    if (ahead == 0 && t < seen_us_) {
        if (!before_back_) before_back_ = clock();
    } else if (before_back_) {
        if (t > before_back_->seen_us) set_clock(*before_back_);
        before_back_.reset();
    }
    numbered_ = numbered_ || (ahead != 0 && !behind);
    newest_seq_ = seq;
    if (!usable_sample(sample, false)) {
        (void)continues_clock(t, seq, arrival_us);
        return hold();
    }
    // Numbered samples whose stamps stand still (equal, or stuck at 0) while their numbers go on
    // are integrated by their numbers at the stream's period, and so is the first sample whose
    // stamp moves again: its gap from the stamp that stood still is time already integrated.
    // Otherwise an equal stamp integrates nothing; an older one or a clock step restarts the
    // reference here.
    const std::uint32_t advance = numbers_after(seen_seq_, seq);
    const bool counted = advance != 0 && advance < 0x8000'0000u;
    const bool still = counted && t == seen_us_;
    // Counted from the number the estimate is integrated up to: a refused sample in between is
    // a lost one.
    const std::uint32_t numbers = numbers_after(ref_seq_, seq);
    const bool continues = continues_clock(t, seq, arrival_us);
    std::uint64_t step_us = 0;
    if (counted && (still || by_numbers_) && numbers < 0x8000'0000u) step_us = by_numbers_step(numbers);
    else if (continues && t > ref_us_)
        step_us = t - ref_us_;
    by_numbers_ = still;
    if (!integrate(step_us)) return hold();  // rate beyond range
    ref_us_ = t;
    ref_seq_ = seq;
    return output(true);
}

}  // namespace kova::algorithms
