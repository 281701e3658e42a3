// tarsel benchmarks: online IK per 5-finger frame (p50/p99 counters, microseconds) and solver construction.
#include <benchmark/benchmark.h>

#include "percentiles.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "tarsel/solve_ik.hpp"

#include "../calibration/tests/calib_fixture.hpp"

namespace {

using Frame = std::array<tarsel::EmfPose, 5>;

// The text is built on the first call and then kept, so later solver constructions reuse the same
// string.
const std::string& wrist_urdf() {
    static const std::string text = tarsel::reroot_to_wrist_base(tarsel::base_hand_urdf()).value();
    return text;
}

// Sets each finger's angles in the model and reads back its end pose, so the model is left at the
// last q given. q needs an entry for each of the five fingers.
Frame frame_at(tarsel::UrdfIkModel& model, const std::vector<std::vector<double>>& q) {
    Frame out;
    for (std::size_t f = 0; f < 5; ++f) {
        model.set_angles(f, q[f]);
        const auto t = model.end_pose(f);
        const Eigen::Quaterniond quat(t.r);
        out[f].pose.position = {float(t.p.x()), float(t.p.y()), float(t.p.z())};
        // The components are written as x, y, z, w, while Eigen's own four-number constructor
        // takes w first.
        out[f].pose.orientation = {float(quat.x()), float(quat.y()), float(quat.z()), float(quat.w())};
    }
    return out;
}

// smooth: a random walk of 0.01 rad per joint and frame (a hand moving at about 1 rad/s at 120 Hz);
// otherwise independent random poses.
std::vector<Frame> make_frames(bool smooth, std::size_t count) {
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    const auto limits = tarsel::default_joint_limits();
    // The fixed seed makes each call draw the same sequence, so repeated runs with the same
    // standard library measure the same poses.
    std::mt19937 rng(1);
    auto random_q = [&] {
        std::vector<std::vector<double>> q(5);
        for (std::size_t f = 0; f < 5; ++f)
            for (const auto& l : limits[f]) {
                // Keeps 10% of the range free at both ends: a joint limited to 0 to 1.5 rad is
                // drawn between 0.15 and 1.35.
                const double m = 0.1 * (l.upper - l.lower);
                q[f].push_back(std::uniform_real_distribution<double>(l.lower + m, l.upper - m)(rng));
            }
        return q;
    };
    std::vector<Frame> frames;
    auto q = random_q();
    for (std::size_t i = 0; i < count; ++i) {
        // In the smooth case q carries over from frame to frame, so each pose is one small step
        // from the one before.
        if (smooth) {
            for (std::size_t f = 0; f < 5; ++f)
                for (std::size_t j = 0; j < q[f].size(); ++j) {
                    const auto& l = limits[f][j];
                    const double m = 0.1 * (l.upper - l.lower);
                    // The clamp uses the same 10% margin as random_q, so however long the walk
                    // runs it stays in the range the random poses are drawn from.
                    q[f][j] = std::clamp(q[f][j] + std::normal_distribution<double>(0, 0.01)(rng), l.lower + m, l.upper - m);
                }
        } else {
            q = random_q();
        }
        frames.push_back(frame_at(model, q));
    }
    return frames;
}

using kova_bench::report_percentiles;

void BM_IkSolveBatch(benchmark::State& st) {
    const bool smooth = st.range(0) != 0;
    const bool parallel = st.range(1) != 0;
    // Both streams are static, so the first variant to run pays for building them, before its
    // timed loop, and the others share them.
    static const std::vector<Frame> smooth_frames = make_frames(true, 4000);
    static const std::vector<Frame> jump_frames = make_frames(false, 4000);
    const auto& frames = smooth ? smooth_frames : jump_frames;
    // Each run builds its own solver, so no tracking state carries over from another variant.
    auto solver = tarsel::IkApiSolver::from_urdf_str(wrist_urdf()).value();
    if (parallel) (void)solver.set_parallel();
    // Warm up on the first frames so the smooth stream is tracked from the start.
    for (int i = 0; i < 20; ++i) solver.ik_solve_batch(frames[0]);
    std::vector<double> us;
    us.reserve(1 << 16);
    std::size_t i = 0;
    double conf = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        // The index wraps after 4000 frames, where the smooth stream jumps once from the end of
        // its walk back to the start.
        const auto out = solver.ik_solve_batch(frames[i++ % frames.size()]);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out);
        // Summed after t1, so this adds nothing to the percentiles, though it is part of the time
        // the benchmark library reports.
        for (double c : out.confidence) conf += c;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report_percentiles(st, us);
    // The sum holds five finger confidences per frame: 10 frames that add up to 45 give 45 / 50 =
    // 0.9.
    st.counters["mean_confidence"] = us.empty() ? 0.0 : conf / (5.0 * double(us.size()));
    st.SetLabel(std::string(smooth ? "smooth stream" : "random jumps") + (parallel ? ", parallel" : ", sequential"));
}
BENCHMARK(BM_IkSolveBatch)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"smooth", "parallel"})->Unit(benchmark::kMicrosecond);

// The first frame of a tight fist (every joint at its upper limit) after a reset to rest: the
// open finger's steps lead away from the fist, so each finger also solves from mid-range.
void BM_IkFistFromRest(benchmark::State& st) {
    auto model = tarsel::urdf_chain_from_text(tarsel::base_hand_urdf()).value();
    const auto limits = tarsel::default_joint_limits();
    std::vector<std::vector<double>> q(5);
    for (std::size_t f = 0; f < 5; ++f)
        for (const auto& l : limits[f]) q[f].push_back(l.upper);
    // The target pose comes from forward kinematics on the limits, so it is one the hand model can
    // reach.
    const Frame fist = frame_at(model, q);
    auto solver = tarsel::IkApiSolver::from_urdf_str(wrist_urdf()).value();
    std::vector<double> us;
    double conf = 0;
    for (auto _ : st) {
        // The reset has to come before every solve, or the second iteration would start from the
        // fist the first one found. It stays ahead of t0, so the percentiles leave it out.
        for (auto& s : solver.solvers()) s.reset();
        const auto t0 = std::chrono::steady_clock::now();
        const auto out = solver.ik_solve_batch(fist);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out);
        for (double c : out.confidence) conf += c;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    st.counters["mean_confidence"] = us.empty() ? 0.0 : conf / (5.0 * double(us.size()));
    report_percentiles(st, us);
}
BENCHMARK(BM_IkFistFromRest)->Unit(benchmark::kMicrosecond);

void BM_FromUrdfStr(benchmark::State& st) {
    std::vector<double> us;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        auto solver = tarsel::IkApiSolver::from_urdf_str(wrist_urdf());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(solver);
        // The solver is still alive here and is destroyed at the end of the iteration, so the
        // percentiles cover construction without teardown.
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report_percentiles(st, us);
}
BENCHMARK(BM_FromUrdfStr)->Unit(benchmark::kMillisecond);

// One evaluation of the calibration objective at the start of a six-pose fit (187 values).
void BM_CostAndGradient(benchmark::State& st) {
    const auto truth = tarsel_test::truth_model();
    const auto ref = tarsel_test::default_model();
    const auto obs = tarsel::transform_poses(tarsel_test::synthetic_recordings(truth, false, 3), false).value();
    // The parameter vector starts with the model's values, and the joint angles of each pose
    // follow in turn. With six poses of 21 angles, 126 of the 187 values are angles and 61 belong
    // to the model.
    auto x = tarsel::to_vec(ref);
    const auto limits = tarsel::default_joint_limits();
    for (const auto& t : tarsel_test::pose_thetas(truth, limits)) x.insert(x.end(), t.begin(), t.end());
    std::vector<tarsel::PoseObservation> o = obs;
    // Only the first observation is given reference angles, 21 zeros, which is why the const
    // observations are copied first.
    o[0].theta_ref = std::vector<double>(21, 0.0);
    for (auto _ : st) benchmark::DoNotOptimize(tarsel::cost_and_gradient(x, ref, o, tarsel::CostSigmas{}, limits));
}
BENCHMARK(BM_CostAndGradient)->Unit(benchmark::kMicrosecond);

// End-to-end calibration of one hand profile on synthetic recordings, with the full evaluation budget.
void BM_Calibrate(benchmark::State& st) {
    // Made once ahead of the loop, so the reported time is that of calibrate alone.
    const auto rec = tarsel_test::synthetic_recordings(tarsel_test::truth_model(), false, 3);
    double evals_grade = 0;
    for (auto _ : st) {
        const auto r = tarsel::calibrate(rec, false, 0);
        if (!r) {
            st.SkipWithError(r.error().message().c_str());
            break;
        }
        // Counters are overwritten on each pass and so describe the last calibration; with one
        // iteration set below, that is the only one.
        st.counters["mean_pos_err_mm"] = r->quality.mean_pos_err_mm;
        st.counters["score"] = r->quality.score;
        // Counters hold numbers, so the grade is reported as 1 for "A" and 0 for anything else.
        evals_grade = r->quality.grade == "A" ? 1 : 0;
    }
    st.counters["grade_A"] = evals_grade;
}
BENCHMARK(BM_Calibrate)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
