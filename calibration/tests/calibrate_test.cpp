/*
 * Runs the whole calibration on recordings synthesised from a known hand model and compares the
 * outcome with that model. A right-hand run is matched against a mirrored left-hand run, while
 * damaged recordings and an unusable TMPDIR must end in exact error texts. The averaging step is
 * checked apart from the fit. The last test looks past the fit residual: it loads the calibrated
 * URDF and compares coil positions at joint angles drawn after the fit.
 */
#include <gtest/gtest.h>
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "calib_fixture.hpp"
#include "tarsel/calibrate.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/optimize.hpp"
#include "tarsel/urdf.hpp"
#include "test_util.hpp"

using namespace tarsel;
using namespace tarsel_test;


// The same truth is recorded as a right hand and as a mirrored left hand, and the left result must
// be the right one reflected in y. The two runs are therefore compared with each other as well as
// with fixed limits.
TEST(Calibrate, SyntheticRecordingsGradeAAndMirror) {
    const HandModel truth = truth_model();
    CalibrateOptions opts;
    opts.max_evaluations = 1500;
    const auto right = calibrate(synthetic_recordings(truth, false, 3), false, 0, opts);
    ASSERT_TRUE(right.has_value()) << right.error().message();
    EXPECT_EQ(right->quality.grade, "A");
    EXPECT_LT(right->quality.mean_pos_err_mm, 1.0);
    EXPECT_EQ(right->quality.per_pose.size(), 6u);
    EXPECT_FALSE(is_left_hand_urdf(right->urdf_xml));
    EXPECT_NE(right->urdf_xml.find("emf_tx_base"), std::string::npos);
    RecordProperty("mean_pos_err_mm", std::to_string(right->quality.mean_pos_err_mm));
    RecordProperty("score", std::to_string(right->quality.score));

    const auto left = calibrate(synthetic_recordings(truth, true, 3), true, 0, opts);
    ASSERT_TRUE(left.has_value()) << left.error().message();
    EXPECT_EQ(left->quality.grade, right->quality.grade);
    EXPECT_NEAR(left->quality.score, right->quality.score, 1e-3);
    EXPECT_TRUE(is_left_hand_urdf(left->urdf_xml));
    // Exact text equality is stricter than the 1e-3 checks around it: both fits have to lead to
    // the same printed digits.
    EXPECT_EQ(left->urdf_xml, mirror_urdf_y(right->urdf_xml).value());
    EXPECT_NEAR(left->emf_base_pose[1], -right->emf_base_pose[1], 1e-3);
    EXPECT_NEAR(left->coil_offsets[2][1], -right->coil_offsets[2][1], 1e-3);
}

TEST(Calibrate, RecordingErrors) {
    const HandModel truth = truth_model();
    const Recordings good = synthetic_recordings(truth, false, 1);
    struct Case {
        const char* what;
        std::function<void(Recordings&)> edit;
        const char* text;
    };
    // With nothing recorded, the first required pose is the one named. Frame and finger numbers
    // count from zero. -0.0f equals 0 in a comparison but differs in its bits, so the zero test
    // has to go by value.
    const std::vector<Case> cases = {
        {"empty", [](Recordings& r) { r.clear(); }, "missing required pose: flat_open"},
        {"missing pinch_middle", [](Recordings& r) { r.erase("pinch_middle"); }, "missing required pose: pinch_middle"},
        {"no frames", [](Recordings& r) { r["pinch_ring"].clear(); }, "pose 'pinch_ring' has no frames"},
        {"four entries",
         [](Recordings& r) {
             // The two appended copies of frame 0 make index 3 exist even for a pose of two
             // frames.
             auto& v = r["four_finger_bend_90"];
             v.push_back(v[0]), v.push_back(v[0]);
             v[3].poses.pop_back();
         },
         "pose 'four_finger_bend_90' frame 3: expected 5 fingers, got 4"},
        {"nan position", [](Recordings& r) { r["pinch_index"][1].poses[2].pose.position.y = NAN; },
         "pose 'pinch_index' frame 1: non-finite value for finger 2"},
        {"inf quaternion", [](Recordings& r) { r["flat_open"][0].poses[4].pose.orientation.w = INFINITY; },
         "pose 'flat_open' frame 0: non-finite value for finger 4"},
        {"zero quaternion", [](Recordings& r) { r["pinch_ring"][2].poses[3].pose.orientation = {0, 0, 0, 0}; },
         "pose 'pinch_ring' frame 2: zero orientation quaternion for finger 3"},
        {"negative zero quaternion", [](Recordings& r) { r["flat_open"][0].poses[0].pose.orientation = {-0.0f, 0, -0.0f, 0}; },
         "pose 'flat_open' frame 0: zero orientation quaternion for finger 0"},
    };
    for (const auto& c : cases) {
        // The recordings are moved into calibrate(), so each case edits its own copy and the good
        // set survives.
        Recordings r = good;
        c.edit(r);
        const auto res = calibrate(std::move(r), false, 0, {.max_evaluations = 10});
        ASSERT_FALSE(res.has_value()) << c.what;
        EXPECT_EQ(res.error().message(), c.text) << c.what;
    }
    using K = CalibrationError::Kind;
    // The last field is the cause and stays out of message(): "No space" appears in none of the
    // expected texts.
    const std::vector<std::pair<CalibrationError, const char*>> texts = {
        {{K::ConfigError, "skeleton_init", 0, 0, 0, "cause"}, "config error during skeleton_init"},
        {{K::ConfigError, "QP solver init", 0, 0, 0, "cause"}, "config error during QP solver init"},
        {{K::IoError, "tempfile create", 0, 0, 0, "No space"}, "io error during tempfile create"},
        {{K::IoError, "tempfile write", 0, 0, 0, "No space"}, "io error during tempfile write"},
        {{K::UrdfRerootFailed, "", 0, 0, 0, "x"}, "urdf reroot failed"},
        {{K::UrdfMirrorFailed, "", 0, 0, 0, "x"}, "urdf y-mirror failed"},
        {{K::UrdfGenerationFailed, "XML parse error: bad", 0, 0, 0, ""}, "urdf generation failed: XML parse error: bad"},
    };
    for (const auto& [e, text] : texts) EXPECT_EQ(e.message(), text);
}

TEST(Calibrate, TransformPosesAveragesAndMirrors) {
    // q and -q average to the rotation of q; positions average in millimetres.
    Recordings r;
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Vec3(1, 2, 3).normalized()));
    for (auto name : required_poses()) {
        for (int i = 0; i < 2; ++i) {
            EmfPoseArray fr;
            for (int f = 0; f < 5; ++f) {
                EmfPose p;
                // Frame 1 stores -q, the same rotation as q. A plain mean of the components would
                // be zero, so the average has to treat both signs as one rotation.
                const double s = i == 0 ? 1.0 : -1.0;
                p.pose.position = {0.01f * float(f + i), 0.02f, -0.03f};
                p.pose.orientation = {float(s * q.x()), float(s * q.y()), float(s * q.z()), float(s * q.w())};
                fr.poses.push_back(p);
            }
            r[std::string(name)].push_back(fr);
        }
    }
    for (bool mirror : {false, true}) {
        const auto obs = transform_poses(r, mirror);
        ASSERT_TRUE(obs.has_value());
        ASSERT_EQ(obs->size(), 6u);
        EXPECT_EQ((*obs)[0].name, "palmFlat");
        EXPECT_EQ((*obs)[5].name, "tableTop");
        const auto& t = (*obs)[2].targets[1];
        // Finger 1 lies at 0.01 m in frame 0 and at 0.02 m in frame 1, so the mean is 0.015 m, or
        // 15 mm.
        EXPECT_NEAR(t.position.x(), 15.0, 1e-4);
        EXPECT_NEAR(t.position.y(), mirror ? -20.0 : 20.0, 1e-4);
        // The reflection goes on both sides of the rotation. D * R alone has determinant -1 and is
        // no rotation, while D * R * D is one again.
        const Mat3 d = Vec3(1, -1, 1).asDiagonal();
        const Mat3 expect = mirror ? Mat3(d * q.toRotationMatrix() * d) : q.toRotationMatrix();
        EXPECT_LT((t.rotation - expect).norm(), 1e-6);
    }
}

// TMPDIR naming a missing directory or a regular file once threw std::filesystem::filesystem_error
// after the whole fit; now it is the io error, returned before the fit starts.
TEST(Calibrate, UnusableTempDirIsAnIoErrorBeforeTheFit) {
    TempDir dir;
    const std::string file = dir.write("plain", "x");
    for (const std::string& tmpdir : {(dir.path() / "missing").string(), file}) {
        ScopedEnv env("TMPDIR", tmpdir);
        tarsel_test::ScopedRecordingSink sink;
        const auto res = calibrate(synthetic_recordings(truth_model(), false, 1), false, 0, {.max_evaluations = 50});
        ASSERT_FALSE(res.has_value()) << tmpdir;
        EXPECT_EQ(res.error().message(), "io error during tempfile create") << tmpdir;
        EXPECT_FALSE(res.error().cause.empty()) << tmpdir;
        // optimize() logs its projection line before the first evaluation, so even a fit cut short
        // would leave a line here.
        for (const auto& l : sink.lines) EXPECT_EQ(l.find("[optimize]"), std::string::npos) << l;  // no fit ran
    }
}

// The grade sees only the fit residual, which a biased model can keep small. Here the truth has
// another shape than truth_model() (longer fingers, moved coils) and the calibrated URDF must put
// the coils where the truth does at random poses the fit never saw. The pinches really touch,
// as the fit's contact term assumes (with the tips apart the fit bends the model to close them).
TEST(Calibrate, HeldOutCoilPositionsFollowTheTrueModel) {
    const HandModel ref = default_model();
    // The flat vector has six leading entries and then eleven for each finger, 61 in all. Entry k
    // of finger f is v[6 + 11 * f + k], so the scaling touches 19 to 21 for finger 1 and the shift
    // touches 11 to 13 for finger 0.
    auto v = to_vec(ref);
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t f = 1; f < 5; ++f)
        for (std::size_t k = 2; k < 5; ++k) v[6 + 11 * f + k] *= 1.1;
    for (std::size_t f = 0; f < 5; ++f)
        for (std::size_t k = 5; k < 8; ++k) v[6 + 11 * f + k] += 2.0 * u(rng);
    const HandModel truth = from_vec(ref, v);
    const auto res = calibrate(synthetic_recordings(truth, false, 9, true), false, 0, {.max_evaluations = 4000});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    auto fitted = urdf_chain_from_text(res->urdf_tx_base_xml).value();

    const auto limits = default_joint_limits();
    // Mean squares in mm^2 for each finger: sq for the calibrated URDF, sq0 for the untouched
    // default model at the same angles.
    std::array<double, 5> sq{}, sq0{};
    double worst = 0;
    const int poses = 200;
    for (int k = 0; k < poses; ++k) {
        const auto theta = random_theta(limits, rng);
        for (std::size_t f = 0; f < 5; ++f) {
            const auto q = finger_slice(theta, f);
            const Vec3 want = finger_fk(truth, f, q).frames[5].position;
            fitted.set_angles(f, std::vector<double>(q.begin(), q.end()));
            // The URDF is in metres, hence the factor 1000. The same angles drive both sides, so e
            // comes from the geometry alone.
            const double e = (1000.0 * fitted.end_pose(f).p - want).norm();
            sq[f] += e * e / poses, sq0[f] += (finger_fk(ref, f, q).frames[5].position - want).squaredNorm() / poses;
            worst = std::max(worst, e);
        }
    }
    double all = 0, all0 = 0;
    for (std::size_t f = 0; f < 5; ++f) {
        RecordProperty("held_out_rms_mm_" + std::to_string(f), std::to_string(std::sqrt(sq[f])));
        EXPECT_LT(std::sqrt(sq[f]), 3.0) << "finger " << f << ", uncalibrated " << std::sqrt(sq0[f]);
        all += sq[f] / 5, all0 += sq0[f] / 5;
    }
    RecordProperty("held_out_max_mm", std::to_string(worst));
    EXPECT_LT(worst, 8.0);
    // The fit has to remove about two thirds of the default model's error: 10 mm before would
    // allow less than 3.5 mm after.
    EXPECT_LT(std::sqrt(all), 0.35 * std::sqrt(all0));
    EXPECT_EQ(res->quality.grade, "A");
}
