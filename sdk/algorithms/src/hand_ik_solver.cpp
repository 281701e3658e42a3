#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hand_solver_impl.hpp"
#include "kova/client/log.hpp"

namespace kova::algorithms {

namespace {

constexpr std::string_view kHandIkSolverLog = "kova_sdk::algorithms::hand_ik_solver";
constexpr double kOvershootTolerance = 1e-6;  // radians
constexpr auto kWarningInterval = std::chrono::seconds(10);

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The emf_poses stand-in for a channel it could not read in this frame (zero, non-finite or cut-short
// amplitudes): at the transmitter, with no confidence. A solved coil is never at the transmitter.
bool unmeasured(const core::schemas::EmfPose& p) {
    return p.confidence == 0.0f && p.pose.position == std::array<float, 3>{};
}

// Farther than any fingertip coil can be from the transmitter on the back of the wrist.
constexpr float kMaxCoilReach = 1.0f;  // metres
// Squared length a published orientation can have: unit up to rounding, with room for hand-made poses.
constexpr float kMinQuatNormSq = 0.8f, kMaxQuatNormSq = 1.2f;

// A pose the IK can take as a target: finite, within the hand's reach, a rotation, not the unread
// stand-in. Anything else (NaN, 1e30 m, a zero quaternion) would pull the finger there even in a
// first frame, where no earlier pose tells it apart.
bool measured(const core::schemas::EmfPose& p) {
    if (unmeasured(p)) return false;
    const auto& x = p.pose.position;
    const auto& q = p.pose.orientation;
    for (float v : {x[0], x[1], x[2], q.x, q.y, q.z, q.w})
        if (!std::isfinite(v)) return false;
    const float qn = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) <= kMaxCoilReach && qn >= kMinQuatNormSq && qn <= kMaxQuatNormSq;
}

// Input confidence as the IK and the products use it: non-finite counts as none, the rest in [0, 1].
float input_confidence(float c) { return std::isfinite(c) ? std::clamp(c, 0.0f, 1.0f) : 0.0f; }

// How far a fingertip coil can move and turn between two frames of the 120 Hz stream: 3 m/s and
// 42 rad/s, past any hand motion (the scripted hand and the calibration swings stay under 6 mm and
// 0.1 rad). A target that moved farther came from a bad frame, or is the good one after it.
constexpr float kMaxCoilStep = 0.025f;  // metres per frame
constexpr float kMaxCoilTurn = 0.35f;   // radians per frame
constexpr std::uint64_t kFramePeriodUs = 8333;

// Whether finger f's target jumped from the last one it was given, farther than a hand moves in
// the time between them (one frame period when the stamps do not tell).
bool jumped(const core::schemas::Pose& last, std::uint64_t last_us, const core::schemas::Pose& now, std::uint64_t now_us) {
    const float frames =
        now_us > last_us && last_us != 0 ? std::max(1.0f, static_cast<float>(now_us - last_us) / kFramePeriodUs) : 1.0f;
    const auto &x = now.position, &y = last.position;
    const float dx = x[0] - y[0], dy = x[1] - y[1], dz = x[2] - y[2];
    const auto& q = now.orientation;
    const auto& r = last.orientation;
    const float dot = std::fabs(q.x * r.x + q.y * r.y + q.z * r.z + q.w * r.w) /
                      std::sqrt((q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) * (r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w));
    const float turn = 2.0f * std::acos(std::min(dot, 1.0f));
    return std::sqrt(dx * dx + dy * dy + dz * dz) > kMaxCoilStep * frames || turn > kMaxCoilTurn * frames;
}

// Where finger f's coil is at the IK's current angles for it. Given as the target of a frame that
// did not measure the finger, it keeps the finger where it is instead of pulling it to the
// transmitter and starting the next frames from there.
core::schemas::Pose held_coil_pose(tarsel::QpIkSolver& ik, std::size_t f) {
    ik.model().set_angles(f, ik.angles(f));
    tarsel::Transform end = ik.model().end_pose(f);
    end.p /= ik.target_scale();
    return pose_from(end);
}

}  // namespace

HandSolver::HandSolver() : impl_(std::make_unique<Impl>()) {}
HandSolver::HandSolver(HandSolver&&) noexcept = default;
HandSolver& HandSolver::operator=(HandSolver&&) noexcept = default;
HandSolver::~HandSolver() = default;

sdk::Handedness HandSolver::side() const noexcept { return impl_->side; }
const HandFk& HandSolver::fk() const noexcept { return *impl_->fk; }
void HandSolver::set_clock(Clock clock) { impl_->clock = std::move(clock); }

sdk::SdkResult<HandSolver> hand_solver_build(std::string_view urdf, sdk::Handedness side) {
    // The chains first: they are cheap, and a missing tip joint is named here rather than hidden
    // behind the IK construction's generic failure.
    auto fk = HandFk::from_urdf(urdf);
    if (!fk) return std::unexpected(fk.error());
    auto ik = tarsel::IkApiSolver::from_urdf_str(urdf);
    if (!ik) return std::unexpected(sdk::SdkError::internal("hand_solver: IK construction failed: " + ik.error().message()));
    if (auto p = ik->set_parallel(); !p)
        return std::unexpected(sdk::SdkError::internal("hand_solver: failed to set parallel execution: " + p.error().message()));
    HandSolver s;
    s.impl_->ik = std::move(*ik);
    s.impl_->fk = std::move(*fk);
    s.impl_->side = side;
    return s;
}

void hand_ik_note(HandSolver& solver, const core::schemas::EmfPoseArray& frame) {
    HandSolver::Impl& s = *solver.impl_;
    if (frame.poses.size() != kHandFingers) return;
    // Each solve starts from the finger's last solution and stops once the position fits, so
    // after a wrong target the orientation error is worked off only while the hand moves: a
    // still hand would keep the wrong angles for good. A finger whose target jumped restarts
    // from the seed a clean start uses, and comes to what a clean run of the pose gives.
    const std::uint64_t now_us = frame.header.timestamp_us;
    for (std::size_t f = 0; f < kHandFingers; ++f) {
        if (!measured(frame.poses[f])) continue;
        auto& last = s.last_target[f];
        if (last && jumped(last->pose, last->timestamp_us, frame.poses[f].pose, now_us)) s.restart[f] = true;
        last = HandSolver::Impl::Target{frame.poses[f].pose, now_us};
    }
}

sdk::SdkResult<HandIkOutput> hand_ik_solve(HandSolver& solver, const core::schemas::EmfPoseArray& frame) {
    HandSolver::Impl& s = *solver.impl_;
    if (frame.poses.size() != kHandFingers)
        return std::unexpected(sdk::SdkError::internal(client::format("hand_solver({}): expected 5 EMF poses, got {}",
                                                                      s.side == sdk::Handedness::Right ? "Right" : "Left", frame.poses.size())));
    hand_ik_note(solver, frame);
    std::array<tarsel::EmfPose, kHandFingers> in;
    std::array<bool, kHandFingers> used{};
    std::array<float, kHandFingers> conf{};
    for (std::size_t f = 0; f < kHandFingers; ++f) {
        used[f] = measured(frame.poses[f]);
        conf[f] = used[f] ? input_confidence(frame.poses[f].confidence) : 0.0f;
        if (used[f] && s.restart[f]) {
            s.ik->solvers()[f].reset_finger(f);
            s.restart[f] = false;
        }
        const auto p = used[f] ? frame.poses[f].pose : held_coil_pose(s.ik->solvers()[f], f);
        auto& t = in[f];
        t.pose.position = {p.position[0], p.position[1], p.position[2]};
        t.pose.orientation = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
        t.confidence = conf[f];
    }
    const tarsel::IkSolveOutput ik = s.ik->ik_solve_batch(in);

    HandIkOutput out;
    out.angles.header = frame.header;
    out.angles.fingers.resize(kHandFingers);
    FingerAngles angles{};
    std::size_t k = 0;
    for (std::size_t f = 0; f < kHandFingers; ++f) {
        const std::size_t n = f == 0 ? 5 : 4;
        for (std::size_t j = 0; j < n; ++j) angles[f][j] = ik.theta[k++];
        // An unmeasured finger's IK target was its own held pose, which it always reaches: that fit
        // earns nothing, only the input's confidence counts.
        const double fit = used[f] ? ik.confidence[f] : 0.0;
        out.confidences[f] = (static_cast<double>(conf[f]) + fit) * 0.5;
        out.angles.fingers[f] = {angles[f], out.confidences[f]};
    }

    for (std::size_t f = 0; f < kHandFingers; ++f) {
        const auto& joints = s.fk->finger_joints(f);
        for (std::size_t j = 0; j < std::min(joints.size(), kFingerAngleSlots); ++j) {
            if (!joints[j].limits) continue;
            const auto [lower, upper] = *joints[j].limits;
            const double a = angles[f][j];
            const double over = a < lower ? lower - a : a > upper ? a - upper : 0.0;
            if (!(over > kOvershootTolerance)) continue;
            const auto now = s.clock();
            auto it = s.last_warning.find({f, j});
            if (it != s.last_warning.end() &&
                std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kWarningInterval)
                continue;
            s.last_warning[{f, j}] = now;
            client::log(client::LogLevel::Warn, kHandIkSolverLog,
                        "hand_ik: joint '{}' (finger {}, dof {}) overshoot {} rad (val={}, limit=[{}, {}]); clamping",
                        joints[j].name, f, j, fixed(over, 3), fixed(a, 6), fixed(lower, 6), fixed(upper, 6));
        }
    }

    const HandPoses poses = s.fk->compute(angles);
    out.tip_poses = poses.tips;
    out.joint_poses = poses.joints;
    return out;
}

}  // namespace kova::algorithms
