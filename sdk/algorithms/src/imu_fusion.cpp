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

std::optional<core::schemas::ImuData> ImuComplementaryFilter::update(const core::schemas::ImuData& sample) {
    // One NaN in the state would stay there for good (and normalise to the identity, losing the
    // integrated yaw): such a sample is not used, its stamp included.
    auto hold = [&]() -> std::optional<core::schemas::ImuData> {
        client::log(LogLevel::Debug, kImuFusionLog, "ImuComplementaryFilter: non-finite sample, keeping the previous orientation");
        if (!last_out_) return std::nullopt;
        core::schemas::ImuData held = *last_out_;
        held.header = sample.header;
        return held;
    };
    if (!usable_sample(sample, !initialised_)) return hold();
    const std::uint64_t t = sample.header.timestamp_us;
    const auto& a = sample.linear_acceleration;
    const double a_norm = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    if (!initialised_) {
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
        last_us_ = t;
        initialised_ = true;
    } else {
        const std::uint64_t prev = last_us_;
        if (t > prev && t - prev > kMaxGapUs) {
            // A clock step or a long silence: the rate now says nothing about the time between.
            client::log(LogLevel::Debug, kImuFusionLog, "ImuComplementaryFilter: {} us since the previous sample, time reference restarted",
                        t - prev);
        } else if (t > prev) {
            const double dt = static_cast<double>(t - prev) / 1e6;
            const auto& w = sample.angular_velocity;
            const Quatd g = hamilton(q_, Quatd{w.x, w.y, w.z, 0.0});
            const Quatd step{q_[0] + 0.5 * dt * g[0], q_[1] + 0.5 * dt * g[1], q_[2] + 0.5 * dt * g[2], q_[3] + 0.5 * dt * g[3]};
            if (!std::all_of(step.begin(), step.end(), [](double c) { return std::isfinite(c); })) return hold();  // rate beyond range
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
        }
        last_us_ = t;
    }
    core::schemas::ImuData out = sample;
    out.orientation = {q_[0], q_[1], q_[2], q_[3]};
    out.orientation_covariance[0] = 0.0;
    last_out_ = out;
    return out;
}

}  // namespace kova::algorithms
