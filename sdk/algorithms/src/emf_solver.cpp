#include "kova/algorithms/emf_solver.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "kova/algorithms/frame_math.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/client/log.hpp"
#include "small_math.hpp"

namespace kova::algorithms {
namespace {

using kova::client::LogLevel;

constexpr std::string_view kEmfSolverLog = "kova_sdk::algorithms::emf_solver";
constexpr float kSgmNearZero = 1e-20f;
constexpr float kFeedbackThreshold = 1e-10f;
constexpr float kNormNearZero = 1e-10f;
constexpr float kDistanceExponent = -0.33333334f;
constexpr float kUnitDivisor = 1000.0f;
constexpr float kConfidenceScale = 0.25f;
constexpr float kConfidenceThreshold = 1e-10f;
constexpr float kHalfPi = 1.57079632679489661923f;
constexpr float kThreeHalfPi = 4.71238898038468985769f;
constexpr float kTwoPi = 6.28318530717958647692f;
// Nearest a receiver coil can be to the transmitter: the coils sit on the fingertips and the
// transmitter on the back of the wrist; the closest pose of the hand models (a fist, the thumb
// across the palm) keeps every coil over 3 cm away, and two coil housings cannot come within
// 5 mm of each other's centres. A solve nearer than this is an overdriven or corrupt frame.
constexpr float kMinCoilDistance = 0.005f;  // metres

float frobenius(const Mat3f& m) {
    float s = 0.0f;
    for (const auto& row : m)
        for (float v : row) s += v * v;
    return std::sqrt(s);
}

Quatf normalised(Quatf q) {
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (float& c : q) c /= n;
    return q;
}

const Quatf kQa = normalised({0.5f, 0.5f, -0.5f, -0.5f});            // receiver coil -> published receiver
const Quatf kQb = normalised({0.0f, 0.70710677f, 0.70710677f, 0.0f});  // coil frame -> published transmitter

// Trace-based conversion; its branch order fixes the sign of a first quaternion.
Quatf quat_from_matrix(const Mat3f& m) {
    const float tr = m[0][0] + m[1][1] + m[2][2];
    if (tr > 0.0f) {
        const float s = 2.0f * std::sqrt(tr + 1.0f);
        return {(m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, 0.25f * s};
    }
    if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const float s = 2.0f * std::sqrt(1.0f + m[0][0] - m[1][1] - m[2][2]);
        return {0.25f * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s};
    }
    if (m[1][1] > m[2][2]) {
        const float s = 2.0f * std::sqrt(1.0f + m[1][1] - m[0][0] - m[2][2]);
        return {(m[0][1] + m[1][0]) / s, 0.25f * s, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s};
    }
    const float s = 2.0f * std::sqrt(1.0f + m[2][2] - m[0][0] - m[1][1]);
    return {(m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25f * s, (m[1][0] - m[0][1]) / s};
}

float dist(const Vec3f& a, const Vec3f& b, float sign) {
    const float dx = sign * a[0] - b[0], dy = sign * a[1] - b[1], dz = sign * a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool all_finite(std::span<const float> v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

struct ChannelResult {
    Vec3f position{0.0f, 0.0f, 0.0f};
    Quatf orientation{0.0f, 0.0f, 0.0f, 1.0f};
    float confidence = 0.0f;
    bool valid = false;  // solved to a usable pose this frame
};

// Pose of one channel from its corrected coupling matrix C (rows: receiver coil, columns:
// transmitter coil). False when the arithmetic ran out of range.
bool pose_from_coupling(const Mat3f& c, float norm, ChannelResult& out) {
    const float scale = std::pow(norm, kDistanceExponent);

    Mat3f g{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) g[i][j] = c[0][i] * c[0][j] + c[1][i] * c[1][j] + c[2][i] * c[2][j];
    Mat3f v = detail::symmetric_eigenvectors(g);

    Mat3f w{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) w[r][k] = c[r][0] * v[0][k] + c[r][1] * v[1][k] + c[r][2] * v[2][k];
    auto col_sq = [&](int k) { return w[0][k] * w[0][k] + w[1][k] * w[1][k] + w[2][k] * w[2][k]; };
    auto order = [&](int a, int b) {
        if (col_sq(b) > col_sq(a)) {
            for (int r = 0; r < 3; ++r) {
                std::swap(w[r][a], w[r][b]);
                std::swap(v[r][a], v[r][b]);
                w[r][b] = -w[r][b];
                v[r][b] = -v[r][b];
            }
        }
    };
    order(0, 1);
    order(0, 2);
    order(1, 2);

    Mat3f q{};
    Vec3f d{};
    detail::qr_columns(w, q, d);

    // Rot = (Q diag(1,-1,-1) V^T)^T
    Mat3f rot{};
    constexpr float sgn[3] = {1.0f, -1.0f, -1.0f};
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) {
            float s = 0.0f;
            for (int k = 0; k < 3; ++k) s += sgn[k] * q[col][k] * v[r][k];
            rot[r][col] = s;
        }
    if (detail::det3(rot) < 0.0f)
        for (int r = 0; r < 3; ++r) rot[r][2] = -rot[r][2];
    const Quatf q_rot = quat_from_matrix(rot);
    out.orientation = hamilton(hamilton(kQb, q_rot), kQa);

    const Vec3f u{v[0][0] * scale / kUnitDivisor, v[1][0] * scale / kUnitDivisor, v[2][0] * scale / kUnitDivisor};
    out.position = {-u[0], u[2], u[1]};

    const float m = kConfidenceScale * (d[0] + d[1] + d[2]);
    out.confidence = 0.0f;
    if (m > kConfidenceThreshold) {
        const float e0 = d[0] / m - 2.0f, e1 = d[1] / m - 1.0f, e2 = d[2] / m - 1.0f;
        const float conf = 1.0f - std::sqrt(e0 * e0 + e1 * e1 + e2 * e2);
        out.confidence = conf > 0.0f ? conf : 0.0f;  // NaN gives 0
    }
    out.valid = true;
    return all_finite(out.position) && all_finite(out.orientation);
}

}  // namespace

EmfSolver::EmfSolver(core::schemas::EmfCalibrationData calibration, bool right_hand)
    : calibration_(std::move(calibration)), right_(right_hand) {
    const auto& ch = calibration_.channels;
    sgm_.reserve(ch.size());
    for (std::size_t k = 0; k < ch.size(); ++k) {
        Mat3f m{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i][j] = ch[k].rx_coef[i] * ch[0].tx_coef[j];
        if (frobenius(m) < kSgmNearZero)
            client::log(LogLevel::Warn, kEmfSolverLog,
                        "EMF channel {} has near-zero SGM matrix, pose solving for this channel will produce invalid results", k);
        sgm_.push_back(m);
    }
    if (ch.empty()) client::log(LogLevel::Warn, kEmfSolverLog, "EMF calibration has no channels; solver will output empty poses");
    n_ = std::min(ch.size(), kMaxChannels);
    reach_ = builtin_coil_reach(right_);
}

std::vector<core::schemas::EmfPose> EmfSolver::solve(std::span<const float> data) {
    std::vector<core::schemas::EmfPose> out;
    solve_into(data, out);
    return out;
}

void EmfSolver::solve_into(std::span<const float> data, std::vector<core::schemas::EmfPose>& out) {
    const std::size_t len = data.size();
    std::array<float, 3> a_tx{0.0f, 0.0f, 0.0f}, phi_tx{0.0f, 0.0f, 0.0f};
    const std::size_t fb = kValuesPerChannel * n_;
    if (len < fb + kFeedbackValues) {
        client::log(LogLevel::Debug, kEmfSolverLog, "EMF raw data missing TX feedback (len={}, expected>={}), using defaults", len,
                    fb + kFeedbackValues);
    } else {
        for (int j = 0; j < 3; ++j) {
            a_tx[j] = data[fb + j];
            phi_tx[j] = data[fb + 3 + j];
        }
    }
    const bool feedback_finite = all_finite(a_tx) && all_finite(phi_tx);
    const bool normalise = a_tx[0] > kFeedbackThreshold && a_tx[1] > kFeedbackThreshold && a_tx[2] > kFeedbackThreshold;

    std::array<ChannelResult, kMaxChannels> res{};
    for (std::size_t k = 0; k < n_; ++k) {
        const std::size_t off = kValuesPerChannel * k;
        if (len < off + kValuesPerChannel) {
            lost(k, Loss::Incomplete, [&] {
                client::log(LogLevel::Warn, kEmfSolverLog, "EMF channel {} data incomplete (offset={}, need={}, have={}), using default pose",
                            k, off, kValuesPerChannel, len > off ? len - off : 0);
            });
            continue;
        }
        const auto block = data.subspan(off, kValuesPerChannel);
        const auto& fixed = calibration_.channels[k].fixed_phase;
        const Mat3f& sgm = sgm_[k];
        bool finite = feedback_finite && all_finite(block) && all_finite(fixed);
        Mat3f c{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                finite = finite && std::isfinite(sgm[i][j]);
                float y = std::fmod(block[9 + 3 * i + j] - phi_tx[j] - fixed[3 * i + j], kTwoPi);
                if (y < 0.0f) y += kTwoPi;
                const float s = (y > kHalfPi && y < kThreeHalfPi) ? -1.0f : 1.0f;
                const float a = normalise ? block[3 * i + j] / a_tx[j] : block[3 * i + j];
                c[i][j] = a * sgm[i][j] * s;
            }
        const float norm = frobenius(c);
        // Non-finite input is treated like a channel without signal. Such a frame (a moving coil
        // cable, a zero-filled packet) says nothing about the side the coil is on: it publishes
        // the default pose and leaves the channel's memory to the next good frame.
        // A dead coil stays dead for every frame: warned when it goes, not 120 times a second.
        if (!finite || !(norm >= kNormNearZero) || !std::isfinite(norm) || !pose_from_coupling(c, norm, res[k])) {
            lost(k, Loss::NearZero, [&] {
                client::log(LogLevel::Warn, kEmfSolverLog,
                            "EMF channel {} corrected amplitude matrix is near-zero (norm={}), likely due to missing/invalid calibration data",
                            k, number_text(norm));
            });
            res[k] = ChannelResult{};
            continue;
        }
        if (loss_[k] == Loss::NearZero && loss_log_.told(loss_key(k, Loss::NearZero)))
            client::log(LogLevel::Debug, kEmfSolverLog, "EMF channel {} has a signal again (norm={})", k, number_text(norm));
        // A solve the pattern does not fit (confidence 0) or that puts the coil at the transmitter
        // (an overdriven frame) is no measurement either: kept, it would be the reference of the
        // next frame's hemisphere choice, which ties or picks the mirror for good.
        const auto& p = res[k].position;
        const float distance = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (!(res[k].confidence > 0.0f) || !(distance >= kMinCoilDistance)) {
            lost(k, Loss::Implausible, [&] {
                client::log(LogLevel::Debug, kEmfSolverLog,
                            "EMF channel {} solved to an implausible pose (distance={} m, confidence={}), using default pose", k,
                            number_text(distance), number_text(res[k].confidence));
            });
            res[k] = ChannelResult{};
            continue;
        }
        loss_[k] = Loss::None;
    }
    loss_log_.write_due();

    // Hemisphere: the field is symmetric under p -> -p (the coil turned the same way at both). A
    // channel with a decided side keeps to the side of its last position. An undecided one takes
    // the side of the two whose pose (position and turn) its own finger reaches, clearly nearer
    // than the other (a pose cannot fake that: the mirror image of a pose a finger takes is one it
    // cannot take); where neither is clearly nearer it stays undecided. One bad frame can solve to
    // the mirror image with a fair confidence, so that choice only decides the side once it has
    // held for kHemisphereFrames consecutive solves of the channel, each continuing the one before;
    // until then the channel publishes the default pose and remembers nothing. A side decided from
    // bad frames shows as a coil held where its finger does not reach while its mirror image lies
    // where it does: after kCorrectionFrames such solves in a row the channel turns.
    // The memory holds a right glove's poses before its mirroring (x, y) -> (-x, -y).
    auto reach = [&](std::size_t k, float sign, float within = std::numeric_limits<float>::infinity()) {
        const auto& p = res[k].position;
        const auto& q = res[k].orientation;
        const float m = right_ ? -1.0f : 1.0f;
        return reach_->distance(k, {sign * m * p[0], sign * m * p[1], sign * p[2]}, {m * q[0], m * q[1], q[2], q[3]}, within);
    };
    std::array<bool, kMaxChannels> undecided{};
    for (std::size_t k = 0; k < kMaxChannels; ++k) {
        if (!res[k].valid) continue;
        auto& p = res[k].position;
        if (prev_position_[k]) {
            if (dist(p, *prev_position_[k], 1.0f) > dist(p, *prev_position_[k], -1.0f)) p = {-p[0], -p[1], -p[2]};
            // A pose within the margin of the reach cannot have a mirror image nearer by it; the
            // mirror's search stops at the distance that would not count.
            const float here = reach(k, 1.0f), bound = here - kSideMargin;
            far_side_[k] = bound >= 0.0f && reach(k, -1.0f, bound) < bound ? far_side_[k] + 1 : 0;
            if (far_side_[k] >= kCorrectionFrames) {
                p = {-p[0], -p[1], -p[2]};
                far_side_[k] = 0;
            }
            continue;
        }
        // The mirror's search stops where it could no longer count (at the margin past p's).
        const float plus = reach(k, 1.0f), far = plus + kSideMargin, minus = reach(k, -1.0f, far);
        auto& cand = candidate_[k];
        if (!std::isfinite(plus) || (minus < far && minus > plus - kSideMargin)) {
            cand.reset();
            agreeing_[k] = 0;
            undecided[k] = true;
            continue;
        }
        if (minus < far) p = {-p[0], -p[1], -p[2]};
        const bool continues = cand && dist(p, *cand, 1.0f) <= dist(p, *cand, -1.0f);
        agreeing_[k] = continues ? agreeing_[k] + 1 : 1;
        cand = p;
        undecided[k] = agreeing_[k] < kHemisphereFrames;
    }
    for (std::size_t k = 0; k < kMaxChannels; ++k)
        if (undecided[k]) res[k] = ChannelResult{};
    out.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) {
        auto& pose = out[k];
        const auto& r = res[k];
        if (!r.valid) {
            pose = core::schemas::EmfPose{};
            pose.pose.orientation.w = 1.0f;
            continue;
        }
        Vec3f p = r.position;
        Quatf q = r.orientation;
        prev_position_[k] = p;
        if (const auto& qp = prev_orientation_[k]) {
            if ((*qp)[0] * q[0] + (*qp)[1] * q[1] + (*qp)[2] * q[2] + (*qp)[3] * q[3] < 0.0f)
                for (float& x : q) x = -x;
        }
        prev_orientation_[k] = q;
        if (right_) {
            p[0] = -p[0];
            p[1] = -p[1];
            q[0] = -q[0];
            q[1] = -q[1];
        }
        pose.pose.position = p;
        pose.pose.orientation = {q[0], q[1], q[2], q[3]};
        pose.confidence = r.confidence;
    }
}

void EmfSolver::write_losses(std::size_t key, const FlickerLog::Summary& s) {
    const std::size_t k = key / 3;
    const auto why = Loss(key % 3 + 1);
    char over[32];
    std::snprintf(over, sizeof over, "%.1f", std::chrono::duration<double>(s.over).count());
    if (why == Loss::Incomplete)
        client::log(LogLevel::Warn, kEmfSolverLog, "EMF channel {} data incomplete {} more times over {}s, using default pose", k,
                    s.count, over);
    else if (why == Loss::NearZero)
        client::log(LogLevel::Warn, kEmfSolverLog,
                    "EMF channel {} corrected amplitude matrix was near-zero {} more times over {}s (its signal comes and goes)", k,
                    s.count, over);
    else
        client::log(LogLevel::Debug, kEmfSolverLog, "EMF channel {} solved to an implausible pose {} more times over {}s", k,
                    s.count, over);
}

}  // namespace kova::algorithms
