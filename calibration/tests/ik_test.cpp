/*
 * Checks the inverse kinematics from configuration checks through a single finger solver to the
 * five-finger batch interface and its thread pool. Most batch tests choose joint angles, turn them
 * into target poses with a separate forward model and ask the solver to get back to those poses.
 * The solvers keep angles between frames, so results depend on the order of calls, and tests
 * either seed, reset or rebuild that state before comparing. Targets are in metres, and confidence
 * falls linearly from 1 at zero error to 0 at 20 mm.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <thread>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>
#include <set>

#include <Eigen/Geometry>

#include "tarsel/log.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/qp_ik.hpp"
#include "tarsel/solve_ik.hpp"
#include "../api/thread_pool.hpp"
#include "test_util.hpp"

namespace {

using tarsel::Vec3;
using tarsel_test::ScopedEnv;
using tarsel_test::TempDir;

// The batch solver takes a URDF rooted at the wrist, whereas the forward models below load the
// unmodified hand, so that targets come out in the transmitter frame.
std::string wrist_base_urdf() { return tarsel::reroot_to_wrist_base(tarsel::base_hand_urdf()).value(); }

TEST(QpIkConfig, ValidationTexts) {
    // A null message marks a configuration that must be accepted. The edit lambdas capture
    // nothing, which lets them convert to a plain function pointer.
    struct Case {
        void (*edit)(tarsel::QpIkConfig&);
        const char* message;
    };
    // The second row breaks two fields and expects the dt text, so the order of the checks
    // matters. Numbers are printed without an exponent, as -1e-7 shows. The last row proves that
    // negative position, orientation and gain values pass unchecked.
    const Case cases[] = {
        {[](auto& c) { c.dt = 0; }, "QpIkConfig: dt must be > 0 (got 0)"},
        {[](auto& c) { c.dt = 0, c.v_max = -1; }, "QpIkConfig: dt must be > 0 (got 0)"},
        {[](auto& c) { c.dt = std::numeric_limits<double>::quiet_NaN(); }, "QpIkConfig: dt must be > 0 (got NaN)"},
        {[](auto& c) { c.v_max = -0.25; }, "QpIkConfig: v_max must be >= 0 (got -0.25)"},
        {[](auto& c) { c.lm_damping = -1e-7; }, "QpIkConfig: lm_damping must be >= 0 (got -0.0000001)"},
        {[](auto& c) { c.global_damping = -std::numeric_limits<double>::infinity(); },
         "QpIkConfig: global_damping must be >= 0 (got -inf)"},
        {[](auto& c) { c.rest_pose_weight = -1e21; }, "QpIkConfig: rest_pose_weight must be >= 0 (got -1000000000000000000000)"},
        {[](auto& c) { c.rest_pose_weight_thumb_scale = -2; }, "QpIkConfig: rest_pose_weight_thumb_scale must be >= 0 (got -2)"},
        {[](auto& c) { c.temporal_smooth_weight = -0.5; }, "QpIkConfig: temporal_smooth_weight must be >= 0 (got -0.5)"},
        {[](auto& c) { c.config_limit_gain = 1.5; }, "QpIkConfig: config_limit_gain must be in [0, 1] (got 1.5)"},
        {[](auto& c) { c.config_limit_gain = 1; }, nullptr},
        {[](auto& c) { c.position_weight = -5, c.orientation_weight = -1, c.task_gain = -3; }, nullptr},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh copy, so one row's bad value cannot leak into the next.
        tarsel::QpIkConfig cfg = tarsel::ik_api_config();
        c.edit(cfg);
        const auto r = tarsel::validate_config(cfg);
        if (c.message == nullptr)
            EXPECT_FALSE(r) << *r;
        else
            EXPECT_EQ(r.value_or("<ok>"), c.message);
    }
    // Exact comparison is meant: both step lengths are constants, one frame at 120 per second and
    // one unit step.
    EXPECT_EQ(tarsel::ik_api_config().dt, 1.0 / 120.0);
    EXPECT_EQ(tarsel::calibration_config().dt, 1.0);
}

tarsel::QpIkSolver urdf_solver(const tarsel::QpIkConfig& cfg = tarsel::ik_api_config()) {
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    return tarsel::QpIkSolver::create(cfg, std::move(model), tarsel::default_joint_limits(), 1.0, 1.0).value();
}

// Flattens row by row, the layout solve_finger and solve_attempt expect; Eigen's own storage is
// column by column.
std::array<double, 9> rows_of(const tarsel::Mat3& r) {
    return {r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2)};
}

TEST(QpIkSolver, TargetAtCurrentPoseStopsAtOnce) {
    auto s = urdf_solver();
    for (std::size_t f = 0; f < 5; ++f) {
        const auto rest = s.angles(f);
        // The target comes from the solver's own model at its own angles, so the pose error is
        // exactly zero. That allows the exact comparisons below: even one tiny step would change
        // the last bits of the angles.
        s.model().set_angles(f, rest);
        const auto pose = s.model().end_pose(f);
        const auto sol = s.solve_finger(f, pose.p, rows_of(pose.r));
        EXPECT_EQ(sol.angles, rest);
        EXPECT_EQ(sol.error, 0.0);
        EXPECT_EQ(s.angles(f), rest);
        EXPECT_EQ(s.prev_angles(f), rest);
    }
}

TEST(QpIkSolver, ZeroVelocityLimitMovesNothingInsideLimits) {
    tarsel::QpIkConfig cfg = tarsel::ik_api_config();
    // A zero velocity limit leaves no room for a step, so a target more than 5 mm away must leave
    // the angles exactly at rest while its error is still reported.
    cfg.v_max = 0;
    auto s = urdf_solver(cfg);
    const auto rest = s.angles(1);
    const auto sol = s.solve_finger(1, Vec3(0.05, 0.01, -0.1), rows_of(tarsel::Mat3::Identity()));
    EXPECT_EQ(sol.angles, rest);
    EXPECT_GT(sol.error, 0.005);
}

TEST(QpIkSolver, ParametricModelConvergesInMillimetres) {
    tarsel::HandModel m;
    m.emf_tx_pos = Vec3(0, 30, 45);
    m.thumb = {Vec3(20, 8, -29), {40, 34, 30}, Vec3(-2, -3, 15), Vec3(0, 0, -0.4)};
    for (double x : {29.0, 7.0, -13.0, -34.0}) m.fingers.push_back({Vec3(x, -5, -90), {44, 23, 26}, Vec3(0, -5, 15), Vec3::Zero()});
    // This hand is described in millimetres. The solver reports error in metres through the factor
    // 0.001 and scales metre targets up by 1000.
    auto s = tarsel::qp_ik_solver_for_hand(tarsel::calibration_config(), m, tarsel::default_joint_limits()).value();
    EXPECT_EQ(s.error_scale(), 0.001);
    EXPECT_EQ(s.target_scale(), 1000.0);
    const std::vector<double> q = {0.3, 0.1, 0.4, 0.3};
    const auto fk = tarsel::finger_fk(m, 2, q);
    // The target comes from FK in model units and is passed straight in, without the metre
    // scaling. The result must come within 1e-4 m, a tenth of a millimetre.
    const auto sol = s.solve_attempt(2, fk.frames[5].position, rows_of(fk.frames[5].rotation), 40, std::numbers::pi);
    EXPECT_LT(sol.error, 1e-4);  // metres
    // A fresh model has had no angles set, and asking it for a pose is a contract violation rather
    // than a default pose.
    EXPECT_THROW(tarsel::HandIkModel(m).end_pose(0), tarsel::InternalError);
}

// Random in-limit angles, kept a little inside the limits so the optimum is interior.
std::vector<std::vector<double>> random_hand(std::mt19937& rng, const tarsel::JointLimits& limits) {
    std::vector<std::vector<double>> q(5);
    for (std::size_t f = 0; f < 5; ++f)
        for (const auto& l : limits[f]) {
            // Keeps 10% of the range free at each end: a joint limited to -35..45° is drawn from
            // -27..37°.
            const double margin = 0.1 * (l.upper - l.lower);
            q[f].push_back(std::uniform_real_distribution<double>(l.lower + margin, l.upper - margin)(rng));
        }
    return q;
}

std::array<tarsel::EmfPose, 5> poses_from_fk(tarsel::UrdfIkModel& model, const std::vector<std::vector<double>>& q) {
    std::array<tarsel::EmfPose, 5> out;
    for (std::size_t f = 0; f < 5; ++f) {
        // Angles must be set before the pose is read, since the model holds them as state.
        model.set_angles(f, q[f]);
        const auto t = model.end_pose(f);
        // Eigen's constructor takes w first, but the message stores x, y, z, w, so the components
        // are copied by name. Narrowing to float means the targets carry a small rounding error of
        // their own.
        const Eigen::Quaterniond quat(t.r);
        out[f].pose.position = {float(t.p.x()), float(t.p.y()), float(t.p.z())};
        out[f].pose.orientation = {float(quat.x()), float(quat.y()), float(quat.z()), float(quat.w())};
    }
    return out;
}

TEST(IkApiSolver, RecoversFkTargetsSameInSequentialAndParallel) {
    auto seq = tarsel::IkApiSolver::from_urdf_str(wrist_base_urdf()).value();
    auto par = tarsel::IkApiSolver::from_urdf_str(wrist_base_urdf()).value();
    ASSERT_TRUE(par.set_parallel());
    ASSERT_TRUE(par.set_parallel());  // a second call keeps the pool
    EXPECT_TRUE(par.parallel());
    EXPECT_FALSE(seq.parallel());
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    const auto limits = tarsel::default_joint_limits();
    std::mt19937 rng(21);

    // A smooth stream, warm-started at the first pose: small random steps, kept inside the limits.
    auto q = random_hand(rng, limits);
    // Each finger has its own solver, and entry f serves finger f. Both batches get identical
    // starting states, without which their outputs could not be compared bit for bit.
    for (std::size_t f = 0; f < 5; ++f) {
        seq.solvers()[f].set_finger_state(f, q[f]);
        par.solvers()[f].set_finger_state(f, q[f]);
    }
    double min_conf = 1.0, sum_conf = 0.0;
    for (int frame = 0; frame < 200; ++frame) {
        for (std::size_t f = 0; f < 5; ++f)
            for (std::size_t j = 0; j < q[f].size(); ++j) {
                const auto& l = limits[f][j];
                const double margin = 0.1 * (l.upper - l.lower);
                // A random walk with steps of about 0.01 rad, clamped away from the limits so that
                // the optimum does not sit on a bound.
                q[f][j] = std::clamp(q[f][j] + std::normal_distribution<double>(0, 0.01)(rng), l.lower + margin, l.upper - margin);
            }
        const auto poses = poses_from_fk(model, q);
        const auto a = seq.ik_solve_batch(poses);
        const auto b = par.ik_solve_batch(poses);
        // Exact equality, not closeness: fingers share no state, so threads may change only who
        // computes a result and never its value.
        ASSERT_EQ(a.theta, b.theta) << frame;
        ASSERT_EQ(a.confidence, b.confidence) << frame;
        for (double c : a.confidence) min_conf = std::min(min_conf, c), sum_conf += c;
    }
    // The rest-pose pull biases the fit by about a millimetre (see PriorsOffTracksExactly).
    EXPECT_GT(min_conf, 0.75);
    // 200 frames times 5 fingers give 1000 values. A mean of 0.92 corresponds to 1.6 mm, and the
    // minimum of 0.75 above to 5 mm.
    EXPECT_GT(sum_conf / 1000, 0.92);

    // Random jumps from the rest pose, the same target held for 30 frames (the temporal term
    // lets a far target be reached over a few frames, not in one).
    double jump_min = 1.0, jump_sum = 0.0;
    for (int trial = 0; trial < 8; ++trial) {
        // Both sets return to rest before each trial, so the trials do not depend on each other
        // and the two modes still start alike.
        for (auto& s : seq.solvers()) s.reset();
        for (auto& s : par.solvers()) s.reset();
        const auto poses = poses_from_fk(model, random_hand(rng, limits));
        tarsel::IkSolveOutput a, b;
        for (int frame = 0; frame < 30; ++frame) {
            a = seq.ik_solve_batch(poses);
            b = par.ik_solve_batch(poses);
            ASSERT_EQ(a.theta, b.theta);
            ASSERT_EQ(a.confidence, b.confidence);
        }
        // Only the last of the 30 frames is scored, one value per finger, which makes 8 × 5 = 40
        // samples for the mean below.
        for (double c : a.confidence) jump_min = std::min(jump_min, c), jump_sum += c;
    }
    EXPECT_GT(jump_min, 0.75);
    EXPECT_GT(jump_sum / 40, 0.9);
}

// Without the rest-pose and temporal priors the solver tracks FK targets to a fraction of a millimetre.
TEST(IkApiSolver, PriorsOffTracksExactly) {
    tarsel::QpIkConfig cfg = tarsel::ik_api_config();
    // Both terms pull the solution away from the target, towards the rest pose or the previous
    // angles, so both must be zero for exact tracking.
    cfg.rest_pose_weight = 0;
    cfg.temporal_smooth_weight = 0;
    auto s = tarsel::IkApiSolver::from_urdf_str(wrist_base_urdf(), cfg).value();
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    const auto limits = tarsel::default_joint_limits();
    std::mt19937 rng(33);
    auto q = random_hand(rng, limits);
    for (std::size_t f = 0; f < 5; ++f) s.solvers()[f].set_finger_state(f, q[f]);
    double min_conf = 1.0;
    for (int frame = 0; frame < 100; ++frame) {
        for (std::size_t f = 0; f < 5; ++f)
            for (std::size_t j = 0; j < q[f].size(); ++j) {
                const auto& l = limits[f][j];
                const double margin = 0.1 * (l.upper - l.lower);
                q[f][j] = std::clamp(q[f][j] + std::normal_distribution<double>(0, 0.01)(rng), l.lower + margin, l.upper - margin);
            }
        for (double c : s.ik_solve_batch(poses_from_fk(model, q)).confidence) min_conf = std::min(min_conf, c);
    }
    // On the confidence scale 0.99 corresponds to an error of 0.2 mm.
    EXPECT_GT(min_conf, 0.99);
}

TEST(IkApiSolver, WorkerThreadsAreNamed) {
    auto s = tarsel::IkApiSolver::from_urdf_str(wrist_base_urdf()).value();
    ASSERT_TRUE(s.set_parallel());
    std::set<std::string> names;
    // On Linux this directory has one entry per thread of the process, and comm holds the thread's
    // name. The kernel keeps at most 15 characters, so a longer prefix would be cut off and the
    // lookup would miss.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string n;
        std::getline(in, n);
        names.insert(n);
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(names.count("tarsel-ik-" + std::to_string(i))) << i;
}

TEST(IkApiSolver, ThetaLayoutAndWarmStartState) {
    auto s = tarsel::IkApiSolver::from_urdf_str(wrist_base_urdf()).value();
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    std::mt19937 rng(4);
    const auto out = s.ik_solve_batch(poses_from_fk(model, random_hand(rng, tarsel::default_joint_limits())));
    for (std::size_t f = 0; f < 5; ++f) {
        // After a solve the stored angles, the previous angles and the finger's slice of theta
        // must agree, because the next frame starts from the stored ones.
        const auto& a = s.solvers()[f].angles(f);
        EXPECT_EQ(a, s.solvers()[f].prev_angles(f));
        for (std::size_t j = 0; j < a.size(); ++j) EXPECT_EQ(out.theta[tarsel::finger_offset(f) + j], a[j]);
    }
    // Solver f touches only finger f.
    EXPECT_EQ(s.solvers()[0].angles(1), std::vector<double>({0.26, 0.0, 0.35, 0.17}));
}

TEST(IkApiSolver, NonFiniteTargetResetsTheFinger) {
    auto s = tarsel::IkApiSolver::from_urdf_str(wrist_base_urdf()).value();
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    std::mt19937 rng(8);
    const auto limits = tarsel::default_joint_limits();
    auto poses = poses_from_fk(model, random_hand(rng, limits));
    poses[2].pose.orientation = {0, 0, 0, 0};  // normalises to NaN
    poses[3].pose.position.x = std::numeric_limits<float>::quiet_NaN();
    // Two kinds of bad input in one batch, orientation for finger 2 and position for finger 3.
    // Each must give zero confidence, and no NaN may reach theta, not even for the affected
    // fingers.
    const auto out = s.ik_solve_batch(poses);
    EXPECT_EQ(out.confidence[2], 0.0);
    EXPECT_EQ(out.confidence[3], 0.0);
    for (double v : out.theta) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(s.solvers()[2].angles(2), std::vector<double>({0.26, 0.0, 0.35, 0.17}));
    // The next good frame solves normally from the rest pose.
    const auto q = random_hand(rng, limits);
    auto good = poses_from_fk(model, q);
    tarsel::IkSolveOutput next;
    // Repeated because the temporal term can spread a large move over several frames; a finger
    // left with NaN in its state would never recover here.
    for (int i = 0; i < 10; ++i) next = s.ik_solve_batch(good);
    EXPECT_GT(next.confidence[2], 0.9);
    EXPECT_GT(next.confidence[3], 0.9);
}

// Fingertip distance, metres, of each finger of a solved frame from its target.
std::array<double, 5> fingertip_errors(tarsel::UrdfIkModel& model, const tarsel::IkSolveOutput& out,
                                       const std::array<tarsel::EmfPose, 5>& targets) {
    std::array<double, 5> e{};
    for (std::size_t f = 0; f < 5; ++f) {
        const auto off = tarsel::finger_offset(f);
        // Poses the independent model with the finger's slice of theta, so the distance does not
        // rest on the error figure the solver reports.
        model.set_angles(f, std::vector<double>(out.theta.begin() + off, out.theta.begin() + off + tarsel::finger_joint_count(f)));
        const auto& t = targets[f].pose.position;
        e[f] = (model.end_pose(f).p - Vec3(t.x, t.y, t.z)).norm();
    }
    return e;
}

// A tight fist reached from rest once locked fingers at the extended limit corner (the inner QP
// stopped with every step held at a bound without checking which way the gradient pulled), and a
// NaN frame in a held fist sent the finger back to rest and into the same lock.
TEST(IkApiSolver, TightFistIsReachedFromRestAndAfterANanFrame) {
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    const auto limits = tarsel::default_joint_limits();
    std::mt19937 rng(5);
    std::vector<std::vector<std::vector<double>>> fists;
    // The first fist puts every joint exactly on its upper limit. The reference must not be used
    // after the next emplace_back on fists, which may move the elements.
    auto& upper = fists.emplace_back(5);
    for (std::size_t f = 0; f < 5; ++f)
        for (const auto& l : limits[f]) upper[f].push_back(l.upper);
    for (int i = 0; i < 6; ++i) {
        auto& q = fists.emplace_back(5);
        for (std::size_t f = 0; f < 5; ++f)
            for (std::size_t j = 0; j < limits[f].size(); ++j) {
                const auto& l = limits[f][j];
                const double span = l.upper - l.lower;
                // Joint 1 of the four fingers swings sideways and stays in the middle 35 to 65% of
                // its range. The other joints are drawn from the last 15% before the upper limit,
                // which is what closes the fist.
                const bool sideways = f != 0 && j == 1;
                q[f].push_back(sideways ? l.lower + span * std::uniform_real_distribution<double>(0.35, 0.65)(rng)
                                        : l.upper - span * std::uniform_real_distribution<double>(0.0, 0.15)(rng));
            }
    }
    for (std::size_t k = 0; k < fists.size(); ++k) {
        // One solver serves both phases, so the second begins from the fist held at the end of the
        // first. A new solver per phase would only repeat the start from rest.
        auto s = tarsel::IkApiSolver::from_urdf_str(wrist_base_urdf()).value();
        const auto fist = poses_from_fk(model, fists[k]);
        auto broken = fist;
        for (auto& p : broken) p.pose.position.x = std::numeric_limits<float>::quiet_NaN();
        for (const char* phase : {"from rest", "after a NaN frame"}) {
            // A single frame with NaN for all fingers resets them before the same fist is
            // requested again.
            if (std::string(phase) != "from rest") s.ik_solve_batch(broken);
            tarsel::IkSolveOutput out;
            for (int frame = 0; frame < 60; ++frame) out = s.ik_solve_batch(fist);
            const auto e = fingertip_errors(model, out, fist);
            for (std::size_t f = 0; f < 5; ++f) EXPECT_LT(e[f], 0.005) << "fist " << k << ", " << phase << ", finger " << f;
        }
    }
}

TEST(IkApiSolver, ConfidenceAndTargets) {
    const double errors[] = {0, 0.005, 0.01, 0.02, 0.05, std::numeric_limits<double>::quiet_NaN()};
    // The values follow 1 - error / 0.02 cut off at 0: 0.005 gives 0.75 and 0.05 gives 0. A NaN
    // error counts as no confidence.
    const double expected[] = {1.0, 0.75, 0.5, 0.0, 0.0, 0.0};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(tarsel::ik_confidence(errors[i]), expected[i]);

    tarsel::EmfPose p;
    p.pose.position = {0.1f, -0.2f, 0.3f};
    const Eigen::Quaterniond q = Eigen::Quaterniond(0.9, 0.1, -0.3, 0.2).normalized();
    p.pose.orientation = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
    // Doubling the quaternion keeps its direction, so equal targets show that the conversion
    // normalises it first.
    tarsel::EmfPose doubled = p;
    doubled.pose.orientation = {2 * p.pose.orientation.x, 2 * p.pose.orientation.y, 2 * p.pose.orientation.z,
                                2 * p.pose.orientation.w};
    const auto a = tarsel::ik_target_from_pose(p, 1.0);
    const auto b = tarsel::ik_target_from_pose(doubled, 1.0);
    // The twelve values are three for position followed by the rotation matrix row by row.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(a.values[i], b.values[i], 1e-15);
    const tarsel::Mat3 r = q.toRotationMatrix();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.values[3 + i], r(i / 3, i % 3), 1e-6);
    // The float is widened without rounding, so the expected value is double(0.1f), which differs
    // from 0.1.
    EXPECT_EQ(a.values[0], double(0.1f));
    EXPECT_EQ(tarsel::ik_target_from_pose(p, 1000.0).values[1], double(-0.2f) * 1000.0);
}

using tarsel_test::RecordingSink;

TEST(IkApiSolver, HandSideDetectionAndLog) {
    RecordingSink sink;
    tarsel::set_log_sink(&sink);
    const std::string right = wrist_base_urdf();
    const std::string left = tarsel::mirror_urdf_y(right).value();
    ASSERT_TRUE(tarsel::IkApiSolver::from_urdf_str(left));
    // A single-quoted name and one preceded by two spaces are both logged as right-hand, so
    // detection depends on the exact spelling of the robot tag.
    ASSERT_TRUE(tarsel::IkApiSolver::from_urdf_str(tarsel_test::replace_once(right, "<robot name=\"right_hand\">", "<robot name='left_hand'>")));
    ASSERT_TRUE(tarsel::IkApiSolver::from_urdf_str(tarsel_test::replace_once(right, "<robot name=\"right_hand\">", "<robot  name=\"left_hand\">")));
    // The sink is a local object behind a global pointer, so it is detached before the lines are
    // examined; later logging must not reach it once the test has ended.
    tarsel::set_log_sink(nullptr);
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines[0], "kova_tarsel::api::solve_ik | tarsel IK solver: detected left-hand URDF, joint limits Y-mirrored (X/Z joints flipped)");
    EXPECT_EQ(sink.lines[1], "kova_tarsel::api::solve_ik | tarsel IK solver: detected right-hand URDF, joint limits default");
    EXPECT_EQ(sink.lines[2], sink.lines[1]);
}

TEST(IkApiSolver, LeftHandSolvesMirroredTargets) {
    // Mirroring happens on the transmitter-rooted hand and rerooting follows for the solver only.
    // The forward model takes the mirrored text as it is, so both describe the same left hand.
    const std::string left_tx = tarsel::mirror_urdf_y(tarsel::base_hand_urdf()).value();
    auto s = tarsel::IkApiSolver::from_urdf_str(tarsel::reroot_to_wrist_base(left_tx).value()).value();
    auto model = tarsel::urdf_chain_from_text(left_tx).value();
    const auto limits = tarsel::mirror_joint_limits(tarsel::default_joint_limits());
    std::mt19937 rng(12);
    // Every left finger starts inside its mirrored limits.
    for (std::size_t f = 0; f < 5; ++f)
        for (std::size_t j = 0; j < limits[f].size(); ++j) {
            // The rest pose has to be mirrored along with the limits. A right-hand rest angle of
            // 0.35 for joint 2 lies outside the left range, which ends just below zero.
            const double a = s.solvers()[f].angles(f)[j];
            EXPECT_TRUE(a >= limits[f][j].lower && a <= limits[f][j].upper) << f << "/" << j;
        }
    for (int trial = 0; trial < 6; ++trial) {
        for (auto& sv : s.solvers()) sv.reset();
        const auto poses = poses_from_fk(model, random_hand(rng, limits));
        tarsel::IkSolveOutput out;
        for (int i = 0; i < 30; ++i) out = s.ik_solve_batch(poses);
        for (double c : out.confidence) EXPECT_GT(c, 0.75) << trial;
    }
}

TEST(IkApiSolver, ConstructionErrorsLeaveNoTemporaryFile) {
    TempDir tmp;
    // Points temporary files at an empty private directory, so anything left behind shows up in
    // entries().
    ScopedEnv env("TMPDIR", tmp.path().string());
    struct Case {
        std::string text;
        std::optional<tarsel::QpIkConfig> config;
        const char* message;
        const char* cause_prefix;
    };
    tarsel::QpIkConfig bad_dt = tarsel::ik_api_config();
    bad_dt.dt = 0;
    const std::string wrist = wrist_base_urdf();
    // Fixing a thumb joint leaves 4 movable ones, and making the fingertip joint continuous gives
    // the index finger 5. Both kinds of miscount must be reported with the finger's name.
    const std::string no_abd =
        tarsel_test::replace_once(wrist, "<joint name=\"thumb_cmc_abd\" type=\"revolute\">", "<joint name=\"thumb_cmc_abd\" type=\"fixed\">");
    const std::string extra_joint =
        tarsel_test::replace_once(wrist, "<joint name=\"index_finger_tip_fixed\" type=\"fixed\">", "<joint name=\"index_finger_tip_fixed\" type=\"continuous\">");
    const Case cases[] = {
        {std::string(tarsel::base_hand_urdf()), std::nullopt,
         "URDF format error: expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed",
         "missing expected joint 'emf_tx_base_fixed'"},
        {wrist, bad_dt, "config error during QpIkSolver from_urdf", "QpIkConfig: dt must be > 0 (got 0)"},
        {no_abd, std::nullopt, "config error during QpIkSolver from_urdf", "URDF finger 'thumb' has 4 movable joints, expected 5"},
        {extra_joint, std::nullopt, "config error during QpIkSolver from_urdf", "URDF finger 'index' has 5 movable joints, expected 4"},
        {tarsel_test::replace_once(wrist, "\"ring_rx_coil_fixed\"", "\"ring_coil\""), std::nullopt,
         "config error during QpIkSolver from_urdf", "URDF missing joint 'ring_rx_coil_fixed'"},
    };
    for (const auto& c : cases) {
        auto r = tarsel::IkApiSolver::from_urdf_str(c.text, c.config);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_TRUE(r.error().cause.starts_with(c.cause_prefix)) << r.error().cause;
        // Checked inside the loop so that a leftover file is tied to the case that caused it.
        EXPECT_TRUE(tmp.entries().empty());
    }
    ASSERT_TRUE(tarsel::IkApiSolver::from_urdf_str(wrist));
    EXPECT_TRUE(tmp.entries().empty());

    // An unusable temporary directory is an io error.
    ScopedEnv missing("TMPDIR", (tmp.path() / "missing").string());
    auto r = tarsel::IkApiSolver::from_urdf_str(wrist);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error during tempfile create");
}

}  // namespace

// The caller of a batch takes part in it: with the pool's only worker held inside another batch,
// a second caller's batch still completes, on the caller's own thread.
TEST(IkThreadPool, CallerRunsItsBatchWhileWorkersAreBusy) {
    // With one worker a single blocked task takes up the whole pool, so any progress of another
    // batch has to come from its caller.
    tarsel::IkThreadPool pool(1, "tarsel-test-");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int held = 0;
    // Reports its arrival, then waits for release. The wait gives up the mutex, which lets the
    // second task and the test thread in.
    const std::function<void(std::size_t)> hold = [&](std::size_t) {
        std::unique_lock lock(mu);
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    // Two tasks: one for the worker, one for this batch's own caller; both stay until released.
    std::thread first([&] { pool.run(2, hold); });
    {
        std::unique_lock lock(mu);
        // Both tasks must have arrived before the second batch starts; otherwise the worker could
        // still be free and pick up some of its work.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held == 2; }));
    }
    std::vector<std::thread::id> ran;
    bool done = false;
    std::thread second([&] {
        pool.run(3, [&](std::size_t) {
            // The mutex guards the list, since a pool that did use other threads would append to
            // it from several at once.
            std::lock_guard lock(mu);
            ran.push_back(std::this_thread::get_id());
        });
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    });
    // Must be read before join, after which the thread object no longer has an id.
    const auto second_id = second.get_id();
    bool finished;
    {
        std::unique_lock lock(mu);
        // A timed wait turns a stuck batch into a failure instead of a hang. The outcome is
        // stored, and the held tasks are released either way so that both joins can return.
        finished = cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        release = true;
        cv.notify_all();
    }
    first.join();
    second.join();
    EXPECT_TRUE(finished) << "the batch waited for a worker";
    // Reading the list without the mutex is fine here because both threads have been joined.
    ASSERT_EQ(ran.size(), 3u);
    for (auto id : ran) EXPECT_EQ(id, second_id);
}
