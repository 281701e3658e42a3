// The pose table's checks and diagnostics, and the stillness detector, on hand-made frames.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "kova/sdk/execute/calibrate.hpp"
#include "log_capture.hpp"

namespace kova::sdk::calibrate {
namespace {

constexpr double kRad = 3.14159265358979323846 / 180.0;

core::schemas::EmfPose at(float x, float y, float z, double roll = 0, double pitch = 0, double yaw = 0) {
    // q = Rz(yaw) Ry(pitch) Rx(roll)
    const double cr = std::cos(roll * kRad / 2), sr = std::sin(roll * kRad / 2);
    const double cp = std::cos(pitch * kRad / 2), sp = std::sin(pitch * kRad / 2);
    const double cy = std::cos(yaw * kRad / 2), sy = std::sin(yaw * kRad / 2);
    core::schemas::EmfPose p;
    p.pose.position = {x, y, z};
    p.pose.orientation = {float(sr * cp * cy - cr * sp * sy), float(cr * sp * cy + sr * cp * sy),
                          float(cr * cp * sy - sr * sp * cy), float(cr * cp * cy + sr * sp * sy)};
    p.confidence = 1;
    return p;
}

FramePoses hand(double roll = 0, double pitch = 0, double yaw = 0) {
    FramePoses f;
    for (int i = 0; i < 5; ++i) f.push_back(at(0.01f * float(i), 0.05f, 0.1f, roll, pitch, yaw));
    return f;
}

const CalibrationPose& pose(std::string_view name) {
    for (const auto& p : calibration_poses())
        if (p.name == name) return p;
    throw std::runtime_error("no pose");
}

TEST(Poses, RequiredSelectionFollowsTableOrder) {
    const std::vector<std::string_view> required{"flat_open", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                                                 "four_finger_bend_90"};
    auto sel = select_required_poses(required);
    std::vector<std::string_view> names;
    for (auto* p : sel) names.push_back(p->name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                                                    "four_finger_bend_90", "flat_open"}));
    const std::vector<std::string_view> odd{"pinch_index", "wave"};
    EXPECT_EQ(missing_required_poses(odd), (std::vector<std::string_view>{"wave"}));
}

TEST(Poses, FingertipDistanceBoundIsInclusiveAndFailureIsExplained) {
    kova_test::LogCapture logs;
    auto f = hand();
    f[1].pose.position = {f[0].pose.position[0] + 0.05f, f[0].pose.position[1], f[0].pose.position[2]};
    const auto& c = pose("pinch_index").constraints;
    EXPECT_TRUE(check_pose_constraints(c, f, false));
    f[1].pose.position[0] = f[0].pose.position[0] + 0.052f;
    EXPECT_FALSE(check_pose_constraints(c, f, false));
    EXPECT_EQ(logs.count("FingertipDistance failed: fingers (0, 1) dist=0.0520m > max=0.0500m"), 1u);

    auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), c, f, false);
    EXPECT_NEAR(*feedback_get_f32(d.fields, "diag_dist_error"), 0.002, 1e-5);
    EXPECT_FALSE(d.fields.contains("diag_dist_min"));
    auto entries = nlohmann::json::parse(*feedback_get_string(d.fields, "diag_metrics_json"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["hint"], "move the two fingertips closer");
    EXPECT_FALSE(entries[0].contains("min"));
    const auto text = *feedback_get_string(d.fields, "diag_metrics_json");
    EXPECT_TRUE(text.starts_with("[{\"error\":")) << text;
    EXPECT_NE(text.find("\"finger\":\"thumb\",\"finger_b\":\"index\",\"hint\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"max\":0.05,\"unit\":\"m\",\"value\":0.052"), std::string::npos) << text;
}

TEST(Poses, OrientationRangesMirrorForARightHand) {
    const auto& flat = pose("flat_open").constraints;
    // Roll 37: outside the left range [-40, 35], inside the right hand's [-35, 40].
    EXPECT_FALSE(check_pose_constraints(flat, hand(37), false));
    EXPECT_TRUE(check_pose_constraints(flat, hand(37), true));
    // Yaw 45 passes a left hand ([-30, 50]) and fails a right one ([-50, 30]); pitch is not mirrored.
    EXPECT_TRUE(check_pose_constraints(flat, hand(0, 0, 45), false));
    EXPECT_FALSE(check_pose_constraints(flat, hand(0, 0, 45), true));
    auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), flat, hand(), true);
    EXPECT_EQ(feedback_get_f32(d.fields, "diag_roll_min"), -35.0f);
    EXPECT_EQ(feedback_get_f32(d.fields, "diag_yaw_max"), 30.0f);
    EXPECT_EQ(feedback_get_f32(d.fields, "diag_pitch_min"), -30.0f);
}

TEST(Poses, BendDiagnosticsCarryIndexFieldsAndTwelveEntries) {
    const auto& bend = pose("four_finger_bend_90").constraints;
    auto f = hand(-90, 10, 5);
    EXPECT_TRUE(check_pose_constraints(bend, f, false));
    auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), bend, f, false);
    EXPECT_NEAR(*feedback_get_f32(d.fields, "diag_roll"), -90, 1e-3);
    auto entries = nlohmann::json::parse(*feedback_get_string(d.fields, "diag_metrics_json"));
    EXPECT_EQ(entries.size(), 12u);
    EXPECT_EQ(entries[11]["finger"], "pinky");
    EXPECT_EQ(entries[11]["label"], "Yaw");
    EXPECT_EQ(entries[0]["hint"], "");
}

TEST(Poses, FourPoseFrameFailsFingerFourAndDiagnosticsSkipIt) {
    kova_test::LogCapture logs;
    auto f = hand(-90);
    f.pop_back();
    EXPECT_FALSE(check_pose_constraints(pose("pinch_pinky").constraints, f, false));
    EXPECT_FALSE(check_pose_constraints(pose("four_finger_bend_90").constraints, f, false));
    EXPECT_EQ(logs.count("OrientationRpy: finger index out of range (finger=4, len=4)"), 1u);
    auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), pose("pinch_pinky").constraints, f, false);
    EXPECT_TRUE(d.fields.empty());
    auto bend = build_pose_diagnostics(execute_feedback_new("calibrate"), pose("four_finger_bend_90").constraints, f, false);
    EXPECT_EQ(nlohmann::json::parse(*feedback_get_string(bend.fields, "diag_metrics_json")).size(), 9u);
    EXPECT_TRUE(check_pose_constraints({}, f, false));
}

TEST(Poses, AxisAngleAndRelativeAndPositionConstraints) {
    auto f = hand();
    f[1] = at(0.0f, 0.05f, 0.1f, 70, 0, 0);  // index z axis turned 70 degrees from the thumb's
    EXPECT_TRUE(check_pose_constraints(pose("thumb_to_index_dip").constraints, f, false));
    f[1] = at(0.0f, 0.05f, 0.1f, 20, 0, 0);
    EXPECT_FALSE(check_pose_constraints(pose("thumb_to_index_dip").constraints, f, false));
    const std::vector<PoseConstraint> rel{RelativeOrientationRpy{0, 1, Range{10, 30}, std::nullopt, std::nullopt},
                                          PositionRange{2, 2, 0.05f, 0.2f}};
    EXPECT_TRUE(check_pose_constraints(rel, f, false));
    auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), rel, f, false);
    EXPECT_NEAR(*feedback_get_f32(d.fields, "diag_rel_roll"), 20, 1e-3);
    EXPECT_NEAR(*feedback_get_f32(d.fields, "diag_position_val"), 0.1, 1e-6);
    const std::vector<PoseConstraint> bad_axis{PositionRange{0, 3, 0, 1}};
    EXPECT_FALSE(check_pose_constraints(bad_axis, f, false));
}

TEST(Poses, NonFiniteFramesAreNeverAPose) {
    auto f = hand();
    EXPECT_TRUE(frame_is_finite(f));
    f[2].pose.position[1] = NAN;
    EXPECT_FALSE(frame_is_finite(f));
    f = hand();
    f[0].pose.orientation.w = INFINITY;
    EXPECT_FALSE(frame_is_finite(f));
}

// A coil the solver could not place arrives as its default pose (origin, no rotation, confidence
// 0). Taken as a fingertip it passed or failed checks at random (a thumb near the transmitter
// "touched" it) and drew hints to the wearer for what the glove does not measure.
TEST(Poses, UnsolvedCoilGetsNoVerdictAndIsNamed) {
    core::schemas::EmfPose unsolved;  // what the solver publishes
    unsolved.pose.orientation.w = 1.0f;
    auto nan_position = at(NAN, 0.05f, 0.1f);
    auto far_away = at(0.0f, 1e6f, 0.1f);
    struct Case {
        const char* what;
        std::vector<PoseConstraint> constraints;
        std::size_t coil;
        std::string debug;
        std::size_t entries;  // besides the coil's own
        bool fields;          // diagnostic fields still set
    };
    const auto& c = calibration_poses();
    auto of = [&](std::string_view name) {
        for (const auto& p : c)
            if (p.name == name) return p.constraints;
        throw std::runtime_error("no pose");
    };
    const std::vector<Case> cases{
        {"fingertip distance", of("pinch_middle"), 2, "FingertipDistance: finger 2 not measured", 0, false},
        {"orientation, first finger", of("flat_open"), 1, "OrientationRpy: finger 1 not measured", 9, false},
        {"orientation, later finger", of("flat_open"), 3, "OrientationRpy: finger 3 not measured", 9, true},
        {"axis angle", {FingerAxisAngle{0, 1, 0.0f, 180.0f}}, 0, "FingerAxisAngle: finger 0 not measured", 0, false},
        {"relative orientation", {RelativeOrientationRpy{0, 1, Range{-180, 180}, std::nullopt, std::nullopt}}, 1,
         "RelativeOrientationRpy: finger 1 not measured", 0, false},
        {"position", {PositionRange{4, 2, -1.0f, 1.0f}}, 4, "PositionRange: finger 4 not measured", 0, false},
    };
    for (const auto& k : cases) {
        for (const auto& [how, bad] : {std::pair{"default pose", unsolved}, {"NaN position", nan_position}, {"far away", far_away}}) {
            SCOPED_TRACE(std::string(k.what) + ", " + how);
            kova_test::LogCapture logs;
            // Every other coil at the transmitter's side of the hand: the default pose at the origin
            // then lies within every distance bound and at the rest orientation every range allows.
            auto f = hand();
            for (auto& p : f) p.pose.position = {0.01f, 0.0f, 0.0f};
            f[k.coil] = bad;
            EXPECT_FALSE(check_pose_constraints(k.constraints, f, false));
            EXPECT_EQ(logs.count(k.debug), 1u);
            EXPECT_TRUE(check_pose_constraints({}, f, false));

            std::vector<float> gaps(5, 0.0f);
            gaps[k.coil] = 2.5f;
            auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), k.constraints, f, false, gaps);
            auto entries = nlohmann::json::parse(*feedback_get_string(d.fields, "diag_metrics_json"));
            ASSERT_EQ(entries.size(), 1 + k.entries);
            const auto name = std::string(finger_name(k.coil));
            EXPECT_EQ(entries[0]["label"], "Coil not measured");
            EXPECT_EQ(entries[0]["finger"], name);
            EXPECT_EQ(entries[0]["value"], 2.5);
            EXPECT_EQ(entries[0]["error"], 2.5);
            EXPECT_EQ(entries[0]["unit"], "s");
            EXPECT_EQ(entries[0]["hint"], "the " + name + " coil is not measured (no position solved): check the glove's " + name +
                                              " coil and its cable");
            for (std::size_t i = 1; i < entries.size(); ++i) {
                EXPECT_NE(entries[i]["finger"], name) << entries[i].dump();
                EXPECT_NE(entries[i]["finger_b"], name) << entries[i].dump();
            }
            EXPECT_FALSE(d.fields.contains("diag_dist"));
            EXPECT_EQ(d.fields.contains("diag_roll"), k.fields);
            // With no constraint to check (skip_constraints) the coil is still named.
            auto bare = build_pose_diagnostics(execute_feedback_new("calibrate"), {}, f, false, gaps);
            EXPECT_EQ(nlohmann::json::parse(*feedback_get_string(bare.fields, "diag_metrics_json"))[0]["finger"], name);
        }
    }
    // A solve of low confidence is still a measurement.
    auto f = hand();
    f[2].confidence = 0.01f;
    f[2].pose.position = {f[0].pose.position[0] + 0.02f, f[0].pose.position[1], f[0].pose.position[2]};
    EXPECT_TRUE(check_pose_constraints(of("pinch_middle"), f, false));
    auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), of("pinch_middle"), f, false);
    auto entries = nlohmann::json::parse(*feedback_get_string(d.fields, "diag_metrics_json"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["label"], "Fingertip distance");
}

// A coil that comes and goes is measured in the frame a record is built on, or not: named by its
// share of the recent frames once that passes the small share, with a hint, and then no check that
// needs it gives an entry (its verdict rests on a coil the glove measures now and then). At or
// below the share it is a measured coil like any other; unsolved in this frame it is named either
// way, by its share when its gap has just begun.
TEST(Poses, ACoilMissingFromManyRecentFramesIsNamedByItsShare) {
    core::schemas::EmfPose unsolved;
    unsolved.pose.orientation.w = 1.0f;
    struct Case {
        const char* what;
        float share;
        bool unsolved_now;
        float gap_s;
        const char* label_value;  // the middle coil's own entry: "" none, "s" by its gap, "%" by its share
        bool check_entries;       // pinch_middle's distance entry and fields
    };
    const Case cases[] = {
        {"measured, never missing", 0.0f, false, 0.0f, "", true},
        {"measured, missing from 5%", 0.05f, false, 0.0f, "", true},
        {"measured, missing from 6%", 0.06f, false, 0.0f, "%", false},
        {"measured, missing from half", 0.5f, false, 0.0f, "%", false},
        {"unsolved now, gap begun, missing from 10%", 0.1f, true, 0.0f, "%", false},
        {"unsolved now for 2.5 s", 1.0f, true, 2.5f, "s", false},
        {"unsolved now, gap begun, rarely missing", 0.02f, true, 0.0f, "s", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = hand();
        if (c.unsolved_now) f[2] = unsolved;
        const std::vector<float> gaps{0, 0, c.gap_s, 0, 0}, shares{0, 0, c.share, 0, 0};
        auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), pose("pinch_middle").constraints, f, false, gaps, shares);
        auto text = feedback_get_string(d.fields, "diag_metrics_json");
        ASSERT_TRUE(text);
        const auto entries = nlohmann::json::parse(*text);
        const auto own = std::ranges::find_if(entries, [](const auto& e) { return e["label"] == "Coil not measured"; });
        const std::string unit = c.label_value;
        EXPECT_EQ(own != entries.end(), !unit.empty());
        if (own != entries.end()) {
            EXPECT_EQ((*own)["finger"], "middle");
            EXPECT_EQ((*own)["unit"], unit);
            if (unit == "%") {
                EXPECT_NEAR((*own)["value"].get<double>(), 100.0 * c.share, 1e-4);
                EXPECT_EQ((*own)["max"], 5.0);
                EXPECT_GT((*own)["error"].get<double>(), 1e-4);  // shown to the wearer
                EXPECT_EQ((*own)["hint"], "the middle coil is not measured in " + std::to_string(std::lround(100 * c.share)) +
                                              "% of the frames: check the glove's middle coil and its cable");
            } else {
                EXPECT_EQ((*own)["value"], c.gap_s);
            }
        }
        const bool distance = std::ranges::any_of(entries, [](const auto& e) { return e["label"] == "Fingertip distance"; });
        EXPECT_EQ(distance, c.check_entries);
        EXPECT_EQ(d.fields.contains("diag_dist"), c.check_entries);
    }
    // Another coil's share names that coil only; the checks of the pose stand.
    auto d = build_pose_diagnostics(execute_feedback_new("calibrate"), pose("pinch_middle").constraints, hand(), false, {},
                                    std::vector<float>{0, 0, 0, 0, 0.3f});
    const auto entries = nlohmann::json::parse(*feedback_get_string(d.fields, "diag_metrics_json"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["finger"], "pinky");
    EXPECT_EQ(entries[1]["label"], "Fingertip distance");
}

TEST(Stability, WindowFillsVarianceAndSizeChanges) {
    kova_test::LogCapture logs;
    auto still = stability_detector();
    for (int i = 0; i < 19; ++i) EXPECT_FALSE(still.add(hand()));
    EXPECT_EQ(still.variance, kVarianceUnset);
    EXPECT_TRUE(still.add(hand()));
    EXPECT_EQ(still.variance, 0.0);

    // ±1 cm wander: population variance 1e-4, still for stability, moved for movement.
    auto s = stability_detector();
    auto m = movement_detector();
    for (int i = 0; i < 20; ++i) {
        auto f = hand();
        f[3].pose.position[0] += (i % 2 ? 0.01f : -0.01f);
        s.add(f);
        m.add(f);
    }
    EXPECT_NEAR(s.variance, 1e-4, 1e-8);
    EXPECT_TRUE(s.variance <= s.threshold);
    EXPECT_TRUE(m.moved());

    // A 4-pose frame after 5-pose frames: unset until it leaves the window.
    auto w = stability_detector();
    for (int i = 0; i < 20; ++i) w.add(hand());
    auto four = hand();
    four.pop_back();
    EXPECT_FALSE(w.add(four));
    EXPECT_EQ(w.variance, kVarianceUnset);
    EXPECT_EQ(logs.count("[stability] Inconsistent frame sizes in window: expected 5 points, got [5, 5"), 1u);
    for (int i = 0; i < 18; ++i) EXPECT_FALSE(w.add(hand()));
    EXPECT_FALSE(w.add(hand()));  // the 4-pose frame is the oldest one now
    EXPECT_TRUE(w.add(hand()));
    w.reset();
    EXPECT_TRUE(w.window.empty());
}

}  // namespace
}  // namespace kova::sdk::calibrate
