/*
 * Tests the calibration cost from its single terms up to the optimizer that minimises it.
 * Parameters travel as one flat vector, 61 model values followed by 21 joint angles for each
 * observation, and an observation's name decides which shape terms apply to it. The gradient is
 * compared with finite differences, the total with a sum of the term functions, and the per-thread
 * kept frames with results from new threads. Later tests cover the projection that hides fixed
 * parameters from the optimizer, whole fits, progress logging and the evaluation of a finished
 * fit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>
#include <numbers>

#include "calib_fixture.hpp"
#include "tarsel/optimize.hpp"
#include "tarsel/qp_ik.hpp"
#include "tarsel/calibrate.hpp"
#include "test_util.hpp"

#include <regex>
#include <sstream>

using namespace tarsel;
using tarsel_test::default_model;

namespace {

// x holds the 61 model values first and then 21 angles for each entry of obs, in the same order.
// The angles of obs[2] thus start at 61 + 42 = 103.
struct Problem {
    HandModel reference;
    std::vector<PoseObservation> obs;
    std::vector<double> x;
    JointLimits limits = default_joint_limits();
    CostSigmas sigmas;
};

// Every kind of observation, targets from another model than x's so all residuals are non-zero.
Problem make_problem() {
    Problem p;
    p.reference = default_model();
    std::mt19937 rng(7);
    const HandModel truth = tarsel_test::perturbed(p.reference, 4.0, 1);
    const HandModel start = tarsel_test::perturbed(p.reference, 2.0, 2);
    p.x = to_vec(start);
    // The names switch terms on: palmFlat, tableTop and the two pinchLoop poses each bring shape
    // terms, while flat_open gets only the terms common to all. It comes last, so the entries
    // without shape terms form the tail of x.
    for (const char* name : {"palmFlat", "pinchLoop_index", "pinchLoop_pinky", "tableTop", "flat_open"}) {
        const auto theta_true = tarsel_test::random_theta(p.limits, rng);
        PoseObservation o{name, tarsel_test::targets_of(truth, theta_true, 0.5, 0.02, rng), std::nullopt};
        if (o.name == "palmFlat") o.theta_ref = std::vector<double>(21, 0.0);
        p.obs.push_back(o);
        // A second draw, apart from theta_true, keeps the angles in x away from those behind the
        // targets.
        auto theta = tarsel_test::random_theta(p.limits, rng);
        // Some joints below their lower limit so the hyperextension term is live.
        theta[3] = p.limits[0][3].lower - 0.1;
        // The thumb takes angles 0 to 4 and each other finger four, so index 7 is joint 2 of
        // finger 1, matching limits[1][2].
        theta[7] = p.limits[1][2].lower - 0.05;
        p.x.insert(p.x.end(), theta.begin(), theta.end());
    }
    return p;
}

}  // namespace

// Moves one entry of x at a time and compares the slope of total_cost() with the returned
// gradient. The two cost functions must agree first, otherwise the slopes would belong to
// different functions.
TEST(CostGradient, MatchesCentralDifferencesOverWholeVector) {
    auto p = make_problem();
    const auto cg = cost_and_gradient(p.x, p.reference, p.obs, p.sigmas, p.limits);
    ASSERT_EQ(cg.gradient.size(), p.x.size());
    const double cost = total_cost(p.x, p.reference, p.obs, p.sigmas, p.limits);
    EXPECT_NEAR(cg.cost, cost, 1e-9 * cost);
    EXPECT_GT(cost, 10.0);

    // Entries that hold only analytic parts: angles of observations without shape terms.
    auto analytic_only = [&](std::size_t i) { return i >= 61 + 21 * 4; };
    // Four observations precede flat_open, so the purely analytic entries begin at 61 + 84 = 145.
    // A central difference has an error of order h squared; a much smaller h would let rounding in
    // the two large costs dominate.
    const double h = 1e-5;
    double worst_analytic = 0.0, worst_fd = 0.0;
    for (std::size_t i = 0; i < p.x.size(); ++i) {
        auto xp = p.x, xm = p.x;
        xp[i] += h;
        xm[i] -= h;
        const double fd = (total_cost(xp, p.reference, p.obs, p.sigmas, p.limits) -
                           total_cost(xm, p.reference, p.obs, p.sigmas, p.limits)) /
                          (2 * h);
        // The floor of 1 turns the relative error into an absolute one for small slopes. A slope
        // of 0.01 missed by 0.000005 counts as 5e-6, not as 5e-4.
        const double rel = std::abs(cg.gradient[i] - fd) / std::max(std::abs(fd), 1.0);
        (analytic_only(i) ? worst_analytic : worst_fd) = std::max(analytic_only(i) ? worst_analytic : worst_fd, rel);
        EXPECT_LT(rel, analytic_only(i) ? 1e-5 : 1e-4) << "index " << i << " analytic " << cg.gradient[i] << " fd " << fd;
    }
    RecordProperty("worst_rel_analytic", std::to_string(worst_analytic));
    RecordProperty("worst_rel_forward", std::to_string(worst_fd));
}

// Rebuilds the total from the public term functions, so a term that is dropped, counted twice or
// tied to the wrong pose name shows as a difference.
TEST(CostGradient, CostIsSumOfTermFunctions) {
    auto p = make_problem();
    const HandModel m = from_vec(p.reference, p.x.data(), 61);
    const auto& s = p.sigmas;
    double sum = 0.0;
    for (std::size_t k = 0; k < p.obs.size(); ++k) {
        // A view into p.x, not a copy: block k starts after the model values and k earlier blocks
        // of 21.
        const std::span<const double> th(p.x.data() + 61 + 21 * k, 21);
        std::optional<std::span<const double>> ref;
        if (p.obs[k].theta_ref) ref = std::span<const double>(*p.obs[k].theta_ref);
        sum += pose_cost(m, p.obs[k].targets, th, ref, s).total + hyperextension_cost(th, p.limits, s.sigma_hyperext);
        const auto& n = p.obs[k].name;
        if (n == "palmFlat")
            sum += coplanar_cost(m, th, s.sigma_coplanar) + orientation_cost(m, th, s.sigma_orientation) +
                   mcp_x_zero_cost(m, th, s.sigma_mcp_x_zero);
        if (n == "tableTop") sum += tabletop_cost(th, s.sigma_tabletop_theta) + mcp_x_zero_cost(m, th, s.sigma_mcp_x_zero);
        if (auto f = pinch_target_finger(n)) sum += pinch_cost(m, th, *f, s.sigma_contact);
    }
    // Pitch is charged twice on purpose of the formula: once in the squared norm of the whole rpy
    // vector, and once as its distance from the reference.
    const double pitch = m.emf_tx_rpy.y() - p.reference.emf_tx_rpy.y();
    sum += emf_rx_range_cost(m, p.reference, s.sigma_rx_pos, s.sigma_rx_rot) +
           emf_base_ratio_cost(m, s.sigma_emf_base_ratio) + emf_base_abs_cost(m, s.sigma_emf_base_abs) +
           emf_base_lateral_cost(m, s.sigma_emf_base_lateral) + emf_base_wrist_cost(m, s.sigma_emf_base_wrist) +
           m.emf_tx_rpy.squaredNorm() / std::pow(s.sigma_emf_tx_rpy, 2) +
           std::pow(m.emf_tx_pos.x() - p.reference.emf_tx_pos.x(), 2) / std::pow(s.sigma_emf_tx_pos_x, 2) +
           pitch * pitch / std::pow(s.sigma_emf_tx_pitch, 2) +
           skeleton_ratio_cost(m, p.reference, false, s.sigma_skeleton_ratio);
    const auto cg = cost_and_gradient(p.x, p.reference, p.obs, p.sigmas, p.limits);
    EXPECT_NEAR(cg.cost, sum, 1e-9 * sum);

    // Optional emf_tx terms vanish for a sigma that is not finite and positive.
    for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)}) {
        // The check has to come before the division. Zero would give an infinite or NaN cost, NaN
        // would spread into the sum, and -1 would act like 1 once squared.
        auto s2 = s;
        s2.sigma_emf_tx_pos_x = bad;
        s2.sigma_emf_tx_pitch = bad;
        const double expect = sum -
                              std::pow(m.emf_tx_pos.x() - p.reference.emf_tx_pos.x(), 2) / std::pow(s.sigma_emf_tx_pos_x, 2) -
                              pitch * pitch / std::pow(s.sigma_emf_tx_pitch, 2);
        EXPECT_NEAR(cost_and_gradient(p.x, p.reference, p.obs, s2, p.limits).cost, expect, 1e-9 * sum) << bad;
    }
}

// The shape terms keep each finger's last frames per thread: every term after any single changed
// input, and the whole gradient, must be bit for bit what a thread that never saw other values gives.
TEST(CostTerms, KeptFramesNeverOutliveAnInputTheyDependOn) {
    const HandModel base = tarsel_test::perturbed(default_model(), 2.0, 3);
    std::mt19937 rng(11);
    const auto theta = tarsel_test::random_theta(default_joint_limits(), rng);
    // Seven values: three terms over the whole hand, then one pinch term for each finger from 1 to
    // 4.
    const auto terms = [](const HandModel& m, const std::vector<double>& th) {
        std::vector<double> out{coplanar_cost(m, th, 0.01), orientation_cost(m, th, 0.1), mcp_x_zero_cost(m, th, 0.01)};
        for (std::size_t f = 1; f < kFingerCount; ++f) out.push_back(pinch_cost(m, th, f, 0.01));
        return out;
    };
    // A new thread starts with its own empty per-thread storage, so its values cannot come from
    // frames kept earlier. The join comes before out is returned, which is what makes capturing by
    // reference valid.
    const auto fresh = [&](const HandModel& m, const std::vector<double>& th) {
        std::vector<double> out;
        std::thread([&] { out = terms(m, th); }).join();
        return out;
    };
    const auto xb = to_vec(base);
    std::size_t changed = 0;
    // Goes through all 61 + 21 = 82 inputs and moves one at a time, so a kept frame whose key
    // leaves out just that input would give a stale term.
    for (std::size_t i = 0; i < xb.size() + theta.size(); ++i) {
        auto x = xb;
        auto th = theta;
        (i < xb.size() ? x[i] : th[i - xb.size()]) += 1e-3;
        const HandModel m = from_vec(base, x);
        const auto want = fresh(m, th);
        terms(base, theta);  // the kept frames now hold the unchanged inputs
        const auto got = terms(m, th);
        // Comparing bits is stricter than comparing doubles, which would take 0.0 and -0.0 as
        // equal.
        for (std::size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want[k])) << "input " << i << " term " << k;
        changed += want != fresh(base, theta);
    }
    // Only 21 of the inputs are angles, so a count above 21 proves that model parameters moved the
    // terms as well.
    EXPECT_GT(changed, theta.size());  // the table moves the terms

    auto p = make_problem();
    CostGradient want;
    std::thread([&] { want = cost_and_gradient(p.x, p.reference, p.obs, p.sigmas, p.limits); }).join();
    auto other = p.x;
    for (double& v : other) v += 1e-4;
    // Leaves frames for slightly shifted inputs on this thread, so the next call has to notice the
    // change to match the result of the new thread.
    cost_and_gradient(other, p.reference, p.obs, p.sigmas, p.limits);
    const auto got = cost_and_gradient(p.x, p.reference, p.obs, p.sigmas, p.limits);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.cost), std::bit_cast<std::uint64_t>(want.cost));
    ASSERT_EQ(got.gradient.size(), want.gradient.size());
    for (std::size_t k = 0; k < want.gradient.size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.gradient[k]), std::bit_cast<std::uint64_t>(want.gradient[k])) << k;
}

TEST(CostTerms, EdgeCases) {
    const HandModel m = default_model();
    const std::vector<double> zeros(21, 0.0);
    const CostSigmas s;
    // Straight fingers: tips keep the wrist z axis; coplanar is the meta y spread.
    double meta_y = 0.0;
    for (std::size_t f = 0; f < 5; ++f) meta_y += std::pow(m.finger(f).meta_pos.y(), 2);
    EXPECT_NEAR(coplanar_cost(m, zeros, 3.0), meta_y / 9.0, 1e-9);
    const auto limits = default_joint_limits();
    // pip/dip of index..pinky below their 0.5 degree lower limit.
    double hyp = 0.0;
    // Expects nothing from the thumb or from joint 1 of the other fingers, so only joints 0, 2 and
    // 3 are summed.
    for (std::size_t f = 1; f < 5; ++f)
        for (std::size_t r : {0, 2, 3}) hyp += std::pow(lower_limit_violation(limits, f, r, 0.0), 2);
    EXPECT_GT(hyp, 0.0);
    EXPECT_NEAR(hyperextension_cost(zeros, limits, 1.0), hyp, 1e-15);
    // A NaN angle must count as no violation instead of turning the whole sum into NaN.
    std::vector<double> nan_theta(21, std::nan(""));
    EXPECT_EQ(hyperextension_cost(nan_theta, limits, 1.0), 0.0);

    // Distances that are a common multiple of the reference: ratio term zero, abs term not.
    EXPECT_GT(emf_base_abs_cost(m, 15.0), 0.0);

    // Meta position changes leave the skeleton ratios alone unless the legacy switch is on.
    HandModel moved = m;
    moved.fingers[1].meta_pos.x() += 5.0;
    EXPECT_EQ(skeleton_ratio_cost(moved, m, false, 0.075), 0.0);
    EXPECT_GT(skeleton_ratio_cost(moved, m, true, 0.075), 0.0);
    HandModel zero_bones = m;
    zero_bones.fingers[0].bones = {0, 0, 0};
    // Also rules out NaN from the zero lengths, because NaN > 0 is false.
    EXPECT_GT(skeleton_ratio_cost(zero_bones, m, false, 0.075), 0.0);

    // Four straight fingers each miss the expected bend by a quarter turn, which gives 4 * (pi /
    // 2)^2, about 9.87.
    EXPECT_EQ(tabletop_cost(zeros, 1.0), 4 * std::pow(std::numbers::pi / 2, 2));

    for (auto [name, finger] : std::initializer_list<std::pair<const char*, int>>{
             {"pinchLoop_index", 1}, {"pinchLoop_middle", 2}, {"pinchLoop_ring", 3}, {"pinchLoop_pinky", 4},
             {"pinchLoop_thumb", -1}, {"pinchLoop_Index", -1}, {"pinchLoop_ring ", -1}, {"palmFlat", -1}}) {
        // -1 stands for an empty result. Matching is exact, so a capital letter or a trailing
        // space is enough to find no finger.
        const auto f = pinch_target_finger(name);
        EXPECT_EQ(f ? int(*f) : -1, finger) << name;
    }
    // pinchLoop_thumb counts as a pinch pose although no finger belongs to it. That pairing is
    // what leads to the "unknown pinchLoop pose" error.
    EXPECT_TRUE(is_pinch_pose("pinchLoop_thumb"));
    EXPECT_FALSE(is_pinch_pose("pinch_index"));

    // per_finger_error mixes mm and rad as numbers.
    std::vector<FkFrame> targets;
    // Targets taken from the model itself give zero error, so only the two edits to finger 2 show
    // up.
    for (std::size_t f = 0; f < 5; ++f) targets.push_back(finger_fk(m, f, finger_slice(zeros, f)).frames[5]);
    targets[2].position.x() += 3.0;
    targets[2].rotation = Eigen::AngleAxisd(0.04, Vec3::UnitY()).toRotationMatrix() * targets[2].rotation;
    const auto pc = pose_cost(m, targets, zeros, std::nullopt, s);
    // 3 mm and 0.04 rad add as plain squares, 9 + 0.0016, so the error is about 3.00027. The
    // position sum holds the 9 alone.
    EXPECT_NEAR(pc.per_finger_error[2], std::sqrt(9 + 0.0016), 1e-9);
    EXPECT_NEAR(pc.pos_sq_sum, 9.0, 1e-9);
    EXPECT_EQ(pc.per_finger_error[0], 0.0);
}

// Wrong sizes and names must arrive as InternalError with a fixed text. FAIL() after each call
// ends the test if nothing was thrown.
TEST(CostTerms, ContractViolationsAreCatchable) {
    const HandModel m = default_model();
    const std::vector<double> short_theta(20, 0.0), theta(21, 0.0);
    std::vector<FkFrame> five(5), four(4);
    const CostSigmas s;
    EXPECT_THROW(pose_cost(m, four, theta, std::nullopt, s), InternalError);
    try {
        pose_cost(m, five, short_theta, std::nullopt, s);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "expected flat 21-DOF theta slice");
    }
    try {
        pose_cost(m, five, theta, std::span<const double>(short_theta), s);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "expected flat 21-DOF theta_ref slice");
    }
    std::vector<double> x = to_vec(m);
    // The vector gets the right length for one observation, which leaves the pose name as the only
    // thing wrong.
    x.resize(61 + 21, 0.0);
    std::vector<PoseObservation> obs{{"pinchLoop_thumb", five, std::nullopt}};
    try {
        cost_and_gradient(x, m, obs, s, default_joint_limits());
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "unknown pinchLoop pose: pinchLoop_thumb");
    }
}

TEST(Projection, ReduceExpandAndBadIndices) {
    std::vector<double> base{0, 1, 2, 3, 4};
    const std::size_t fixed[] = {1, 3};
    const auto p = ParamProjection::make(base, fixed);
    EXPECT_EQ(p.reduced_len, 3u);
    const std::vector<double> v{10, 11, 12, 13, 14};
    EXPECT_EQ(p.reduce(v), (std::vector<double>{10, 12, 14}));
    // Fixed slots are filled from base, not from v: 11 and 13 are lost in reduce(), and 1 and 3
    // take their places.
    EXPECT_EQ(p.expand(p.reduce(v)), (std::vector<double>{10, 1, 12, 3, 14}));
    const std::size_t dup[] = {2, 2}, out[] = {5};
    try {
        ParamProjection::make(base, dup);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "duplicate fixed parameter index 2");
    }
    try {
        ParamProjection::make(base, out);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "fixed parameter index 5 out of bounds for full len 5");
    }
}

namespace {

// Six poses of a known model (meta x/z as the reference, since the fit holds them), IK start angles.
struct SyntheticFit {
    HandModel reference = default_model();
    HandModel truth;
    std::vector<PoseObservation> obs;
    std::vector<double> x0, lower, upper;
    JointLimits limits = default_joint_limits();

    // Builds the start of a fit in the order the optimizer needs: truth, targets, inverse
    // kinematics for the start angles, then bounds. x0, lower and upper must keep the same layout,
    // 61 + 6 * 21 = 187 entries.
    explicit SyntheticFit(unsigned seed) {
        truth = tarsel_test::perturbed(reference, 2.0, seed);
        auto tv = to_vec(truth);
        const auto rv = to_vec(reference);
        // The fit cannot move these entries, so a truth that differed in them would be out of its
        // reach.
        for (std::size_t i : kFixedModelIndices) tv[i] = rv[i];
        truth = from_vec(reference, tv);
        std::mt19937 rng(seed);
        x0 = rv;
        // The solver works on the reference model, not on the truth, so the start angles carry the
        // model error that the fit has to remove.
        auto solver = qp_ik_solver_for_hand(calibration_config(), reference, limits).value();
        for (int k = 0; k < 6; ++k) {
            const auto theta = tarsel_test::random_theta(limits, rng);
            obs.push_back({"pose_" + std::to_string(k), tarsel_test::targets_of(truth, theta, 0.2, 0.005, rng),
                           std::nullopt});
            std::vector<double> start(21);
            for (std::size_t f = 0; f < 5; ++f) {
                std::array<double, 9> rows;
                const Mat3& r = obs.back().targets[f].rotation;
                // Flattens the matrix row by row: i = 5 reads row 1, column 2.
                for (int i = 0; i < 9; ++i) rows[i] = r(i / 3, i % 3);
                const auto sol = solver.solve_attempt(f, obs.back().targets[f].position, rows, 40, 3.141592653589793);
                for (std::size_t j = 0; j < sol.angles.size(); ++j) start[finger_offset(f) + j] = sol.angles[j];
                // One solver serves all six poses, so each finger is reset before the next pose
                // uses it.
                solver.reset_finger(f);
            }
            x0.insert(x0.end(), start.begin(), start.end());
        }
        std::tie(lower, upper) = default_model_bounds(rv);
        for (int k = 0; k < 6; ++k)
            for (std::size_t f = 0; f < 5; ++f)
                for (const auto& l : limits[f]) lower.push_back(l.lower), upper.push_back(l.upper);
        // NLopt does not accept a start point outside its bounds, so every entry is brought inside
        // first.
        for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = std::clamp(x0[i], lower[i], upper[i]);
    }
};

}  // namespace

TEST(Optimize, FitsSyntheticPosesBelowOneMillimetre) {
    SyntheticFit s(11);
    ObjectiveContext ctx{s.reference, s.obs, CostSigmas{}, s.limits, {}, {}};
    const double start_cost = total_cost(s.x0, s.reference, s.obs, ctx.sigmas, s.limits);
    const auto r = optimize(s.x0, s.lower, s.upper, kFixedModelIndices, ctx, 4000);
    EXPECT_LT(r.cost, start_cost);
    const HandModel fit = from_vec(s.reference, r.x.data(), 61);
    const auto rv = to_vec(s.reference);
    // Exact equality is right here: fixed entries bypass the optimizer and are put back from the
    // start vector.
    for (std::size_t i : kFixedModelIndices) EXPECT_EQ(r.x[i], rv[i]);
    double mean_rms = 0.0;
    for (std::size_t k = 0; k < s.obs.size(); ++k) {
        const std::span<const double> th(r.x.data() + 61 + 21 * k, 21);
        // RMS over the five fingers of one pose, then the mean over six poses. Five fingers each
        // 0.5 mm off give a sum of 1.25, and sqrt(1.25 / 5) = 0.5.
        mean_rms += std::sqrt(pose_cost(fit, s.obs[k].targets, th, std::nullopt, ctx.sigmas).pos_sq_sum / 5) / 6;
    }
    EXPECT_LT(mean_rms, 1.0);
    RecordProperty("evaluations", std::to_string(r.evaluations));
    RecordProperty("mean_rms_mm", std::to_string(mean_rms));
}

// The pose name is rejected while NLopt is calling the objective. The error still has to reach the
// caller of optimize() as the same exception with the same text, although a C library lies in
// between.
TEST(Optimize, ObjectiveErrorsSurfaceAsExceptions) {
    SyntheticFit s(3);
    s.obs[0].name = "pinchLoop_thumb";
    ObjectiveContext ctx{s.reference, s.obs, CostSigmas{}, s.limits, {}, {}};
    try {
        optimize(s.x0, s.lower, s.upper, kFixedModelIndices, ctx, 100);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "unknown pinchLoop pose: pinchLoop_thumb");
    }
    auto short_lower = s.lower;
    short_lower.pop_back();
    EXPECT_THROW(optimize(s.x0, short_lower, s.upper, kFixedModelIndices, ctx, 100), InternalError);
}

TEST(Optimize, NoObservationsAndProgressLines) {
    const HandModel ref = default_model();
    // Without observations the vector is the bare model of 61 values, and only the global terms
    // are left in the cost.
    ObjectiveContext ctx{ref, {}, CostSigmas{}, default_joint_limits(), {}, {}};
    auto x0 = to_vec(ref);
    x0[1] += 5.0;  // something for the global terms to pull back
    // The bounds are made from the shifted start, so x0 is the point they are built around.
    const auto [lo, hi] = default_model_bounds(x0);
    // Progress goes to the log sink at info, never straight to standard error.
    tarsel_test::ScopedRecordingSink sink;
    testing::internal::CaptureStderr();
    const auto r = optimize(x0, lo, hi, kFixedModelIndices, ctx, 200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx.projection.reduced_len, 51u);
    EXPECT_LE(r.cost, total_cost(x0, ref, {}, ctx.sigmas, ctx.limits));
    const auto& lines = sink.lines;
    // The shortest log has three lines: the projection, evaluation 0 and the closing summary.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kova_tarsel::optimize | [optimize] fixed projection: full dims=61, optimized dims=51, fixed dims=10");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(kova_tarsel::optimize \| \[optimize\] eval #0, cost = \d+\.\d{4})")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines.back(),
        std::regex(R"(kova_tarsel::optimize \| \[optimize\] done: \d+ evals in \d+\.\d{2}s, final cost = \d+\.\d{4})")))
        << lines.back();
}

// A cost near 1e84 once printed through a 64-byte buffer: 63 digits and no decimals.
TEST(Optimize, ProgressLineShowsTheWholeCost) {
    SyntheticFit s(3);
    for (auto& t : s.obs[1].targets) t.position.x() += 1e42;
    ObjectiveContext ctx{s.reference, s.obs, CostSigmas{}, s.limits, {}, {}};
    // The objective is called directly here, so the projection that optimize() would set up has to
    // be made by hand.
    ctx.projection = ParamProjection::make(s.x0, kFixedModelIndices);
    const auto reduced = ctx.projection.reduce(s.x0);
    tarsel_test::ScopedRecordingSink sink;
    // NLopt passes a null gradient when it wants only the value, and the progress line must appear
    // in that case too.
    const double cost = nlopt_objective(unsigned(reduced.size()), reduced.data(), nullptr, &ctx);
    ASSERT_GT(cost, 1e80);
    ASSERT_LT(cost, 1e300);
    ASSERT_EQ(sink.lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sink.lines[0], m, std::regex(R"(kova_tarsel::optimize \| \[optimize\] eval #0, cost = (\d+)\.\d{4})")))
        << sink.lines[0];
    // A number has floor(log10) + 1 digits before the point: 250 has 3, and 1e84 has 85.
    EXPECT_EQ(m[1].length(), std::floor(std::log10(cost)) + 1);
    // At this size a double has no fractional part, so the digits before the point carry the whole
    // value.
    EXPECT_DOUBLE_EQ(std::stod(m[1].str()), cost);
}

TEST(EvaluatePoses, HyperextensionRowsAndRms) {
    const HandModel m = default_model();
    const auto limits = default_joint_limits();
    const auto tx = write_calibrated_urdf(m).value();
    tarsel_test::TempDir dir;
    const std::string path = dir.write("m.urdf", tx);
    std::vector<double> zeros(21, 0.0);
    std::vector<FkFrame> targets;
    for (std::size_t f = 0; f < 5; ++f) targets.push_back(finger_fk(m, f, finger_slice(zeros, f)).frames[5]);
    // One finger is moved by 5 mm, which leaves the other four with no position error.
    targets[4].position.z() += 5.0;
    auto thumb_bent = zeros;
    thumb_bent[3] = -0.3;  // thumb mcp below -15 degrees
    thumb_bent[1] = -0.7;  // cmc_flex below its limit is not evaluated
    const std::vector<PoseObservation> obs{{"a", targets, std::nullopt}, {"b", targets, std::nullopt}};
    const std::vector<std::vector<double>> thetas{zeros, thumb_bent};
    const auto ev = evaluate_poses(path, m, obs, thetas, CostSigmas{}, limits);
    ASSERT_EQ(ev.size(), 2u);
    // The lower limits of joints 2 and 3 lie above zero for the four fingers, so straight fingers
    // count 4 * 2 = 8.
    EXPECT_EQ(ev[0].hyperext_count, 8u);
    EXPECT_TRUE(ev[0].fingers[0].hyperext.empty());
    for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(ev[0].fingers[f].hyperext, (std::vector<std::size_t>{2, 3}));
    // Only finger 4 is off, so the RMS is sqrt(25 / 5), about 2.236 mm.
    EXPECT_NEAR(ev[0].rms_pos, std::sqrt(5.0), 1e-9);
    EXPECT_NEAR(ev[0].fingers[4].pos_err, 5.0, 1e-5);
    EXPECT_LT(ev[0].fingers[1].pos_err, 1e-5);
    EXPECT_LT(ev[0].fingers[1].rot_err, 1e-5);
    // -0.3 rad is about -17.2 degrees, past the limit of -15. Joint 1 is low as well but must not
    // be listed.
    EXPECT_EQ(ev[1].fingers[0].hyperext, (std::vector<std::size_t>{3}));
    EXPECT_TRUE(evaluate_poses(path, m, {}, {}, CostSigmas{}, limits).empty());
}
