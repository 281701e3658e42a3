#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>

#include "emf_test_model.hpp"
#include "hand_test_frames.hpp"
#include "kova/algorithms/emf_solver.hpp"
#include "kova/testing/build.hpp"
#include "log_capture.hpp"

namespace {

using kova::algorithms::EmfSolver;
using kova::core::schemas::EmfPose;
using namespace kova_test;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Directions from the transmitter to the fingertip coils (thumb .. pinky) of a right hand at rest,
// published frame: the fingers hang along -z, the thumb on the +x side. A left hand mirrors y.
constexpr double kRestDirections[5][3] = {{0.515, 0.277, -0.811}, {0.210, 0.206, -0.956}, {0.040, 0.196, -0.980},
                                          {-0.111, 0.210, -0.971}, {-0.353, 0.262, -0.898}};

Eigen::Vector3d rest_direction(std::size_t k, bool right) {
    const auto& d = kRestDirections[k];
    return Eigen::Vector3d(d[0], right ? d[1] : -d[1], d[2]).normalized();
}

// A unit direction `angle` radians away from channel k's rest direction, turned `roll` about it:
// where a hand can hold that fingertip.
Eigen::Vector3d near_rest(std::size_t k, bool right, double angle, double roll) {
    const Eigen::Vector3d d = rest_direction(k, right);
    return Eigen::AngleAxisd(roll, d) * (Eigen::AngleAxisd(angle, d.unitOrthogonal()) * d);
}

// Five fingertips near their rest directions, each turned a little.
std::vector<PublishedPose> hand_poses(bool right) {
    std::vector<PublishedPose> poses;
    for (std::size_t k = 0; k < 5; ++k) {
        Eigen::Quaterniond q(Eigen::AngleAxisd(0.2 + 0.1 * k, Eigen::Vector3d(1, 2, 3).normalized()));
        poses.push_back({(0.08 + 0.01 * k) * near_rest(k, right, 0.2 + 0.05 * k, 1.0 * k), q});
    }
    return poses;
}

// The five coils where a hand model (the side's built-in one by default) puts them at these
// right-hand joint angles.
std::vector<PublishedPose> model_poses(bool right, const std::array<double, 21>& angles,
                                       const tarsel::UrdfIkModel* model = nullptr) {
    return published_poses(model ? coil_frame(*model, on_side(right, angles), {}) : coil_frame(right, on_side(right, angles), {}));
}

std::vector<Eigen::Matrix3d> couplings(const std::vector<PublishedPose>& poses, bool right) {
    std::vector<Eigen::Matrix3d> out;
    for (const auto& p : poses) out.push_back(dipole_coupling(p, right));
    return out;
}

// Five channels with gains of 0.5 to 2 and phase offsets within 3 rad, and a feedback alike.
std::vector<ChannelCalib> random_channels(std::mt19937& rng) {
    std::uniform_real_distribution<float> gain(0.5f, 2.0f), phase(-3.0f, 3.0f);
    std::vector<ChannelCalib> chans(5);
    for (auto& c : chans) {
        for (auto& v : c.rx) v = gain(rng);
        for (auto& v : c.tx) v = gain(rng);
        for (auto& v : c.phase) v = phase(rng);
    }
    return chans;
}

Feedback random_feedback(std::mt19937& rng) {
    std::uniform_real_distribution<float> gain(0.5f, 2.0f), phase(-3.0f, 3.0f);
    return {{gain(rng), gain(rng), gain(rng)}, {phase(rng), phase(rng), phase(rng)}};
}

double rotation_error(const EmfPose& got, const Eigen::Quaterniond& want) {
    const auto& q = got.pose.orientation;
    Eigen::Quaterniond g(q.w, q.x, q.y, q.z);
    return g.normalized().angularDistance(want);
}

double position_error(const EmfPose& got, const Eigen::Vector3d& want) {
    const auto& p = got.pose.position;
    return (Eigen::Vector3d(p[0], p[1], p[2]) - want).norm();
}

bool is_identity(const EmfPose& p) {
    const auto& q = p.pose.orientation;
    return p.pose.position == std::array<float, 3>{0, 0, 0} && q.x == 0 && q.y == 0 && q.z == 0 && q.w == 1 &&
           p.confidence == 0;
}

// A channel is published once its hemisphere has held over kHemisphereFrames solves: the output of
// the same frame solved that often.
std::vector<EmfPose> settled(EmfSolver& solver, const std::vector<float>& data) {
    for (int i = 1; i < EmfSolver::kHemisphereFrames; ++i) (void)solver.solve(data);
    return solver.solve(data);
}
std::vector<EmfPose> settled(EmfSolver&& solver, const std::vector<float>& data) { return settled(solver, data); }

TEST(EmfSolver, IdealDipoleGivesBackThePoses) {
    for (bool right : {false, true}) {
        const auto poses = hand_poses(right);
        std::vector<ChannelCalib> chans(5);
        EmfSolver solver(calibration(chans), right);
        const auto out = settled(solver, frame(couplings(poses, right), chans, {}));
        ASSERT_EQ(out.size(), 5u);
        for (std::size_t k = 0; k < 5; ++k) {
            SCOPED_TRACE(testing::Message() << "right=" << right << " channel " << k);
            EXPECT_LT(position_error(out[k], poses[k].position), 1e-6);
            EXPECT_LT(rotation_error(out[k], poses[k].orientation), 1e-4);
            EXPECT_NEAR(out[k].confidence, 1.0f, 1e-4);
        }
    }
}

TEST(EmfSolver, RandomPosesWithGainsPhasesAndFeedback) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    int checked = 0, untold = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const bool right = trial % 2 == 0;
        const std::vector<ChannelCalib> chans = random_channels(rng);
        Feedback fb = random_feedback(rng);
        // Coils where the hand puts them at random joint angles within the IK's ranges, the four
        // fingers' each turned any way (their positions alone tell their sides), the thumb's turned
        // as the hand turns it there and up to 30 degrees more (a coil mounted otherwise than the
        // model has it): near the transmitter its turn tells its side.
        std::vector<PublishedPose> poses = model_poses(right, random_hand_angles(rng));
        for (std::size_t k = 1; k < 5; ++k) poses[k].orientation = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized();
        poses[0].orientation = poses[0].orientation * Eigen::Quaterniond(Eigen::AngleAxisd(0.26 * (1 + u(rng)), Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized()));
        EmfSolver solver(calibration(chans), right);
        const auto out = settled(solver, frame(couplings(poses, right), chans, fb));
        ASSERT_EQ(out.size(), 5u);
        for (std::size_t k = 0; k < 5; ++k) {
            ++checked;
            // Some thumb poses put the mirror image about as near where the thumb reaches as its
            // position: such a thumb is not told and not published. Every other channel is, where it is.
            if (k == 0 && is_identity(out[k])) {
                ++untold;
                continue;
            }
            EXPECT_LT(position_error(out[k], poses[k].position), 1e-5) << trial << " " << k;
            EXPECT_LT(rotation_error(out[k], poses[k].orientation), 1e-3) << trial << " " << k;
            EXPECT_GE(out[k].confidence, 0.999f);
        }
    }
    EXPECT_EQ(checked, 200);
    EXPECT_LE(untold, 6) << "of 40 thumbs";
}

TEST(EmfSolver, NoChannelsGiveNoPoses) {
    LogCapture log;
    EmfSolver solver({}, true);
    EXPECT_EQ(log.count("EMF calibration has no channels; solver will output empty poses"), 1u);
    for (std::size_t len : {0u, 5u, 6u, 40u}) EXPECT_TRUE(solver.solve(std::vector<float>(len, 1.0f)).empty()) << len;
}

TEST(EmfSolver, SevenChannelsSolveFiveWithFeedbackAtNinety) {
    const auto poses = hand_poses(false);
    std::vector<ChannelCalib> chans(7);
    auto c = couplings(poses, false);
    c.push_back(c[0]);
    c.push_back(c[1]);
    const Feedback fb{{2.0f, 3.0f, 4.0f}, {0.5f, -1.0f, 2.0f}};
    // Seven channel blocks, then the feedback: read at 90 all the same, so blocks 5 and 6 are
    // taken for it and the true feedback is ignored.
    std::vector<float> seven = frame(c, chans, fb);
    std::vector<float> five(seven.begin(), seven.begin() + 90);
    five.insert(five.end(), {2.0f, 3.0f, 4.0f, 0.5f, -1.0f, 2.0f});
    EmfSolver a(calibration(chans), false), b(calibration(chans), false);
    const auto from_five = settled(a, five);
    ASSERT_EQ(from_five.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_LT(position_error(from_five[k], poses[k].position), 1e-6);
    std::copy(five.begin() + 90, five.end(), seven.begin() + 90);
    EXPECT_EQ(settled(b, seven), from_five);
}

TEST(EmfSolver, MissingFeedbackMeansNoNormalisation) {
    const auto poses = hand_poses(false);
    std::vector<ChannelCalib> chans(5);
    const auto c = couplings(poses, false);
    const auto reference = settled(EmfSolver(calibration(chans), false), frame(c, chans, {}));
    // Without feedback the raw amplitudes are used as they are and the feedback phases are 0.
    for (std::size_t extra : {0u, 5u}) {
        LogCapture log;
        std::vector<float> data = frame(c, chans, {}, false);
        const float junk[] = {9.0f, 9.0f, 9.0f, 3.0f, 3.0f};
        data.insert(data.end(), junk, junk + extra);
        EmfSolver solver(calibration(chans), false);
        const auto out = settled(solver, data);
        EXPECT_EQ(out, reference) << extra;
        EXPECT_EQ(log.count("EMF raw data missing TX feedback (len=" + std::to_string(90 + extra) + ", expected>=96), using defaults"),
                  std::size_t(EmfSolver::kHemisphereFrames));
    }
}

TEST(EmfSolver, OneZeroFeedbackAmplitudeDisablesAllNormalisation) {
    const auto poses = hand_poses(true);
    std::vector<ChannelCalib> chans(5);
    const auto c = couplings(poses, true);
    const auto unnormalised = frame(c, chans, {});  // feedback amplitude 1: the same as none
    for (int zero = 0; zero < 3; ++zero) {
        Feedback fb{{4.0f, 4.0f, 4.0f}, {0, 0, 0}};
        fb.amplitude[zero] = 0.0f;
        auto data = unnormalised;
        std::copy(fb.amplitude.begin(), fb.amplitude.end(), data.end() - 6);
        EXPECT_EQ(settled(EmfSolver(calibration(chans), true), data), settled(EmfSolver(calibration(chans), true), unnormalised))
            << zero;
    }
}

TEST(EmfSolver, PhaseExactlyAtTheQuarterTurnsCountsPositive) {
    const auto poses = hand_poses(false);
    std::vector<ChannelCalib> chans(1);
    const auto base = frame({dipole_coupling(poses[0], false)}, chans, {});
    const auto reference = settled(EmfSolver(calibration(chans), false), base);
    // A coupling with phase 0 in the base frame. The sign flips strictly inside (pi/2, 3pi/2).
    const std::size_t at = 9 + std::size_t(std::find(base.begin() + 9, base.begin() + 18, 0.0f) - (base.begin() + 9));
    ASSERT_LT(at, 18u);
    struct Case {
        float phase;
        bool same;
    };
    const float half_pi = std::numbers::pi_v<float> / 2, three_half_pi = 3 * std::numbers::pi_v<float> / 2;
    for (const Case& c : {Case{half_pi, true}, Case{three_half_pi, true}, Case{-half_pi, true},
                          Case{std::nextafter(half_pi, 4.0f), false}, Case{std::nextafter(three_half_pi, 0.0f), false},
                          Case{2 * std::numbers::pi_v<float> + 0.1f, true}, Case{-std::numbers::pi_v<float>, false}}) {
        auto data = base;
        data[at] = c.phase;
        const auto out = settled(EmfSolver(calibration(chans), false), data);
        EXPECT_EQ(out == reference, c.same) << c.phase;
    }
}

TEST(EmfSolver, ShortChannelBlockKeepsTheDefaultAndItsMemory) {
    const auto poses = hand_poses(false);
    std::vector<ChannelCalib> chans(5);
    const auto full = frame(couplings(poses, false), chans, {});
    LogCapture log;
    EmfSolver solver(calibration(chans), false);
    std::vector<float> data(full.begin(), full.begin() + 39);
    const auto out = settled(solver, data);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_LT(position_error(out[0], poses[0].position), 1e-6);
    EXPECT_LT(position_error(out[1], poses[1].position), 1e-6);
    for (std::size_t k = 2; k < 5; ++k) EXPECT_TRUE(is_identity(out[k])) << k;
    // Warned once for the stretch of short frames, not once a frame.
    EXPECT_EQ(log.count("EMF channel 2 data incomplete (offset=36, need=18, have=3), using default pose"), 1u);
    EXPECT_EQ(log.count("EMF channel 4 data incomplete (offset=72, need=18, have=0), using default pose"), 1u);
}

TEST(EmfSolver, NearZeroAndNonFiniteChannelsGiveTheZeroPose) {
    const auto poses = hand_poses(false);
    struct Case {
        const char* name;
        std::size_t index;  // into the frame, or SIZE_MAX for a calibration change
        float value;
        int calib_field;    // 0 one rx gain, 2 fixed phase, 3 all rx gains
    };
    const Case cases[] = {
        {"zero amplitudes", SIZE_MAX - 1, 0.0f, 0}, {"nan amplitude", 72 + 4, kNan, 0},
        {"inf amplitude", 72 + 0, kInf, 0},         {"nan phase", 72 + 12, kNan, 0},
        {"inf phase", 72 + 9, -kInf, 0},            {"zero rx gains", SIZE_MAX, 0.0f, 3},
        {"nan rx gain", SIZE_MAX, kNan, 0},         {"inf fixed phase", SIZE_MAX, kInf, 2},
        {"huge amplitude", 72 + 1, 1e30f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChannelCalib> chans(5);
        auto data = frame(couplings(poses, false), chans, {});
        if (c.index == SIZE_MAX - 1) std::fill(data.begin() + 72, data.begin() + 81, 0.0f);
        else if (c.index != SIZE_MAX) data[c.index] = c.value;
        else if (c.calib_field == 0) chans[4].rx[1] = c.value;
        else if (c.calib_field == 3) chans[4].rx = {c.value, c.value, c.value};
        else chans[4].phase[5] = c.value;
        LogCapture log;
        EmfSolver solver(calibration(chans), false);
        auto now = std::chrono::steady_clock::time_point{};
        solver.set_clock([&] { return now; });
        const auto out = settled(solver, data);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_TRUE(is_identity(out[4]));
        for (std::size_t k : {0u, 1u, 2u, 3u}) EXPECT_LT(position_error(out[k], poses[k].position), 1e-6) << k;
        // Warned once for the stretch, however many frames it lasts.
        for (int k = 0; k < 50; ++k) (void)solver.solve(data);
        const std::string warning = "EMF channel 4 corrected amplitude matrix is near-zero (norm=";
        EXPECT_EQ(log.count(warning), 1u);
        // The next good frame is solved as usual.
        const auto next = settled(solver, frame(couplings(poses, false), std::vector<ChannelCalib>(5), {}));
        if (c.index == SIZE_MAX) {  // calibration still broken: still the one warning
            EXPECT_EQ(log.count(warning), 1u);
            continue;
        }
        EXPECT_LT(rotation_error(next[4], poses[4].orientation), 1e-4);
        // A coil that goes again after a quiet while is warned about again.
        now += EmfSolver::kLossLogInterval;
        (void)settled(solver, data);
        EXPECT_EQ(log.count(warning), 2u);
    }
}

// A coil whose signal comes and goes (zeroed every other frame, or in bursts) was warned about on
// every going: 60 lines a second. Now: one line when it first goes, then at most one summary per
// interval with the count; a clean channel beside it logs nothing.
TEST(EmfSolver, AFlickeringCoilIsWarnedOnceAndThenSummarised) {
    const auto poses = hand_poses(true);
    std::vector<ChannelCalib> chans(5);
    const auto good = frame(couplings(poses, true), chans, {});
    auto bad = good;
    std::fill(bad.begin() + 36, bad.begin() + 45, 0.0f);  // channel 2's amplitudes
    const auto interval = EmfSolver::kLossLogInterval;
    const std::string first = "EMF channel 2 corrected amplitude matrix is near-zero (norm=";
    const std::string summary = "EMF channel 2 corrected amplitude matrix was near-zero ";
    struct Case {
        const char* what;
        int period, bad_frames;  // the first bad_frames of every period are bad
        int seconds;             // of frames at 120 Hz
        std::size_t firsts, summaries;
    };
    const Case cases[] = {
        {"every other frame, 15 s", 2, 1, 15, 1, 3},
        {"every tenth frame, 15 s", 10, 1, 15, 1, 3},
        {"bursts of 3 in 4, 12 s", 4, 3, 12, 1, 3},
        {"once, 15 s", 15 * 120 + 1, 1, 15, 1, 0},
        {"never", 1, 0, 15, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EmfSolver solver(calibration(chans), true);
        auto now = std::chrono::steady_clock::time_point{};
        solver.set_clock([&] { return now; });
        (void)settled(solver, good);
        std::size_t wents = 0;
        bool was_bad = false;
        for (int k = 0; k < c.seconds * 120; ++k) {
            const bool is_bad = k % c.period < c.bad_frames;
            wents += is_bad && !was_bad;
            was_bad = is_bad;
            const auto out = solver.solve(is_bad ? bad : good);
            ASSERT_EQ(is_identity(out[2]), is_bad) << k;
            now += std::chrono::microseconds(8333);
        }
        // A summary after 5 s and 10 s, and one for the rest an interval after the last.
        now += interval;
        (void)solver.solve(good);
        EXPECT_EQ(log.count(first), c.firsts);
        EXPECT_EQ(log.count(summary), c.summaries);
        // Every going is counted: the first line and the summaries' counts add up to them.
        EXPECT_EQ(log.told(first, summary), wents);
        for (std::size_t k : {0u, 1u, 3u, 4u}) EXPECT_EQ(log.count("EMF channel " + std::to_string(k)), 0u);
    }
    // The summaries end with the flicker: after it, one more for the rest, then none.
    LogCapture log;
    EmfSolver solver(calibration(chans), true);
    auto now = std::chrono::steady_clock::time_point{};
    solver.set_clock([&] { return now; });
    for (int k = 0; k < 240; ++k, now += std::chrono::microseconds(8333)) (void)solver.solve(k % 2 ? bad : good);
    for (int k = 0; k < 3 * 120 * 5; ++k, now += std::chrono::microseconds(8333)) (void)solver.solve(good);
    EXPECT_EQ(log.count(first), 1u);
    EXPECT_EQ(log.count(summary), 1u);
    EXPECT_EQ(log.count(summary + "119 more times over "), 1u);
}

// The goings counted since the last line were lost when the solver ended before their summary was
// due (its subscription closed, the glove disconnected, a calibration ended): a coil zeroed every
// other frame for 3 s then the end left one line for 180 goings. Now the end writes the summary;
// a solver moved to another owner leaves it to that one, so nothing is told twice.
TEST(EmfSolver, ItsEndWritesWhatItCounted) {
    const auto poses = hand_poses(true);
    std::vector<ChannelCalib> chans(5);
    const auto good = frame(couplings(poses, true), chans, {});
    auto bad = good;
    std::fill(bad.begin() + 36, bad.begin() + 45, 0.0f);
    const std::string first = "EMF channel 2 corrected amplitude matrix is near-zero (norm=";
    const std::string summary = "EMF channel 2 corrected amplitude matrix was near-zero ";
    struct Case {
        const char* what;
        int frames;  // zeroed every other one, at 120 Hz
        bool moved;
    };
    const Case cases[] = {
        {"one going", 1, false},     {"3 s", 360, false},          {"just under the interval", 599, false},
        {"7 s", 840, false},         {"12 s", 1440, false},        {"3 s, then moved", 360, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        std::size_t wents = 0;
        {
            auto now = std::chrono::steady_clock::time_point{};
            std::optional<EmfSolver> solver(std::in_place, calibration(chans), true);
            solver->set_clock([&] { return now; });
            (void)settled(*solver, good);
            for (int k = 0; k < c.frames; ++k, now += std::chrono::microseconds(8333)) {
                wents += k % 2 == 0;
                (void)solver->solve(k % 2 == 0 ? bad : good);
            }
            if (c.moved) {
                EmfSolver next = std::move(*solver);
                solver.reset();  // the moved-from one ends first, and writes nothing
                EXPECT_EQ(log.count(summary), 0u);
            }
        }
        EXPECT_EQ(log.told(first, summary), wents);
    }
}

TEST(EmfSolver, NonFiniteFeedbackMakesEveryChannelZero) {
    const auto poses = hand_poses(false);
    std::vector<ChannelCalib> chans(5);
    for (std::size_t at : {90u, 91u, 93u, 95u}) {
        auto data = frame(couplings(poses, false), chans, {});
        data[at] = kNan;
        for (const auto& p : EmfSolver(calibration(chans), false).solve(data)) EXPECT_TRUE(is_identity(p)) << at;
    }
}

TEST(EmfSolver, NearZeroSgmWarnsAtConstruction) {
    LogCapture log;
    std::vector<ChannelCalib> chans(3);
    chans[2].rx = {0, 0, 0};
    EmfSolver solver(calibration(chans), true);
    EXPECT_EQ(log.count("EMF channel 2 has near-zero SGM matrix, pose solving for this channel will produce invalid results"), 1u);
    EXPECT_EQ(log.take().size(), 1u);
}

TEST(EmfSolver, FirstFrameHemispherePerSide) {
    // The coupling is the same for p and -p; a stream's start puts every channel on the side its
    // finger reaches (here also the side of its rest direction), on either glove.
    for (bool right : {false, true}) {
        auto poses = hand_poses(right);
        std::vector<ChannelCalib> chans(5);
        for (double flip : {1.0, -1.0}) {
            auto flipped = poses;
            for (auto& p : flipped) p.position *= flip;
            const auto out = settled(EmfSolver(calibration(chans), right), frame(couplings(flipped, right), chans, {}));
            for (std::size_t k = 0; k < 5; ++k) {
                const auto& p = out[k].pose.position;
                EXPECT_GT(Eigen::Vector3d(p[0], p[1], p[2]).dot(rest_direction(k, right)), 0.0);
                EXPECT_LT(position_error(out[k], poses[k].position), 1e-6) << right << flip << k;
            }
        }
    }
}

TEST(EmfSolver, FollowsTheHemisphereAndQuaternionSignAcrossFrames) {
    // The thumb (channel 0) swings from an open pose into one whose mirror image lies about as
    // near as its position to where it reaches, and back; the memory keeps it on its side of the
    // field. A fresh solver tells the side there from the coil's turn.
    constexpr double kDeg = std::numbers::pi / 180;
    const std::array<double, 5> from = {13.4, -24.9, -2.6, 15.3, 81.3}, to = {32.9, 29.8, -18.1, 76.6, 92.8};
    auto thumb_at = [&](double s) {
        std::array<double, 21> a{};
        for (std::size_t j = 0; j < 5; ++j) a[j] = (from[j] + (to[j] - from[j]) * s) * kDeg;
        return model_poses(false, a)[0];
    };
    std::vector<ChannelCalib> chans(1);
    EmfSolver solver(calibration(chans), false);
    for (int step = 0; step <= 36; ++step) {
        const PublishedPose p = thumb_at(0.5 - 0.5 * std::cos(std::numbers::pi * (step <= 18 ? step : 36 - step) / 18));
        const auto data = frame({dipole_coupling(p, false)}, chans, {});
        const auto out = step == 0 ? settled(solver, data) : solver.solve(data);
        EXPECT_LT(position_error(out[0], p.position), 1e-6) << step;
        if (step == 18) EXPECT_LT(position_error(settled(EmfSolver(calibration(chans), false), data)[0], p.position), 1e-6);
    }

    // Turning about the transmitter's vertical past 120 degrees changes the branch of the
    // matrix-to-quaternion conversion; the published sign stays continuous.
    auto pose_at = [&](double deg) {
        const Eigen::Quaterniond m(Eigen::AngleAxisd(deg * std::numbers::pi / 180, Eigen::Vector3d::UnitZ()));
        const Eigen::Quaterniond q_rot = m.conjugate();
        return PublishedPose{thumb_at(0.0).position, frame_rotation() * q_rot * body_rotation()};
    };
    EmfSolver fresh(calibration(chans), false), follow(calibration(chans), false);
    const auto before = settled(follow, frame({dipole_coupling(pose_at(119), false)}, chans, {}));
    const auto after = follow.solve(frame({dipole_coupling(pose_at(121), false)}, chans, {}));
    const auto alone = settled(fresh, frame({dipole_coupling(pose_at(121), false)}, chans, {}));
    auto dot = [](const EmfPose& a, const EmfPose& b) {
        const auto &p = a.pose.orientation, &q = b.pose.orientation;
        return p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w;
    };
    EXPECT_LT(dot(alone[0], before[0]), 0.0f) << "the fixture must cross the branch";
    EXPECT_GT(dot(after[0], before[0]), 0.0f);
    EXPECT_NEAR(dot(after[0], alone[0]), -1.0f, 1e-5f);
}

// A worn glove sees single bad frames on one coil (a moving cable, a zero-filled packet). The
// frame after must come out as if the glitch had not been there: the coupling is the same for p
// and -p, so a lost memory puts the finger in the mirrored hemisphere for good.
TEST(EmfSolver, OneGlitchFrameLeavesLaterFramesAsWithoutIt) {
    enum class Glitch { Zero, Nan, Short };
    constexpr int kFrames = 12;
    std::mt19937 rng(50);
    std::uniform_real_distribution<double> u(-1, 1);
    int broken_trajectories = 0, cases = 0;
    for (int trial = 0; trial < 40; ++trial) {
        // A short frame also loses the transmitter feedback, and with it the phase reference of
        // every channel before the cut: it is only glitch-free below that cut where the feedback
        // is neutral, as on the simulated glove.
        const bool right = trial % 2 == 0, held = trial % 4 < 2, neutral_feedback = trial % 8 < 4;
        const std::vector<ChannelCalib> chans = random_channels(rng);
        Feedback fb = random_feedback(rng);
        if (neutral_feedback) fb = Feedback{};
        // A hand at random joint angles within the IK's ranges, each coil turned any way; a moving
        // hand moves every joint (up to 0.33 rad) and turns each coil about its own axis.
        std::array<double, 21> base = random_hand_angles(rng), motion{};
        for (double& m : motion) m = 0.03 * u(rng);
        std::vector<Eigen::Quaterniond> turned;
        std::vector<Eigen::Vector3d> axes;
        for (std::size_t k = 0; k < 5; ++k) {
            turned.push_back(Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized());
            axes.push_back(Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized());
        }
        std::vector<std::vector<float>> clean;
        for (int f = 0; f < kFrames; ++f) {
            auto angles = base;
            if (!held)
                for (std::size_t j = 0; j < angles.size(); ++j) angles[j] += motion[j] * f;
            auto poses = model_poses(right, angles);
            for (int k = 0; k < 5; ++k) poses[k].orientation = Eigen::Quaterniond(Eigen::AngleAxisd(held ? 0.0 : 0.03 * f, axes[k])) * turned[k];
            clean.push_back(frame(couplings(poses, right), chans, fb));
        }
        std::vector<std::vector<EmfPose>> reference;
        {
            EmfSolver solver(calibration(chans), right);
            for (const auto& f : clean) reference.push_back(solver.solve(f));
        }
        bool broken = false;
        for (int at : {0, 5})
            for (std::size_t ch = 0; ch < 5; ++ch)
                for (Glitch kind : {Glitch::Zero, Glitch::Nan, Glitch::Short}) {
                    SCOPED_TRACE(testing::Message() << "trial " << trial << " glitch " << int(kind) << " on channel " << ch
                                                    << " at frame " << at);
                    if (kind == Glitch::Short && !neutral_feedback) continue;
                    ++cases;
                    auto bad = clean[at];
                    const auto block = bad.begin() + 18 * ch;
                    if (kind == Glitch::Zero) std::fill(block, block + 9, 0.0f);
                    if (kind == Glitch::Nan) std::fill(block, block + 9, kNan);
                    if (kind == Glitch::Short) bad.resize(18 * ch + 9);
                    EmfSolver solver(calibration(chans), right);
                    for (int f = 0; f < kFrames; ++f) {
                        const auto out = solver.solve(f == at ? bad : clean[f]);
                        ASSERT_EQ(out.size(), 5u);
                        if (f == at) EXPECT_TRUE(is_identity(out[ch]));
                        // In the glitch frame the other channels stand as well. At a stream's
                        // start a channel is published once its side is decided, a frame later
                        // when the glitch took its first solve: never mirrored meanwhile.
                        for (std::size_t k = 0; k < 5; ++k) {
                            if (f == at && (k == ch || (kind == Glitch::Short && k > ch))) continue;
                            if (is_identity(out[k])) {
                                // ... or not at all while its side cannot be told (a thumb pose).
                                const bool untold = is_identity(reference[f][k]) || (f > 0 && is_identity(reference[f - 1][k]));
                                EXPECT_TRUE(untold || f < EmfSolver::kHemisphereFrames - (at == 0 ? 0 : 1))
                                    << "channel " << k << " unpublished";
                                continue;
                            }
                            const auto& want = reference[f][k].pose;
                            const bool near = position_error(out[k], Eigen::Vector3d(want.position[0], want.position[1], want.position[2])) < 1e-3;
                            EXPECT_TRUE(near) << "frame " << f << " channel " << k;
                            const Eigen::Quaterniond q(want.orientation.w, want.orientation.x, want.orientation.y, want.orientation.z);
                            EXPECT_LT(rotation_error(out[k], q), 1e-3) << "frame " << f << " channel " << k;
                            broken = broken || !near;
                        }
                    }
                }
        broken_trajectories += broken;
    }
    EXPECT_EQ(cases, 40 * 20 + 20 * 10);
    EXPECT_EQ(broken_trajectories, 0) << "of 40 trajectories";
}

// Fingertip coils as a worn glove has them (published transmitter frame): the thumb on the +x side,
// ring and little finger on the -x side, all ahead of the wrist (+y right, -y left), 24 to 67
// degrees from their rest directions.
std::vector<PublishedPose> worn_hand_poses(bool right, double t) {
    const double tips[5][3] = {{0.024, 0.054, -0.073}, {0.023, 0.093, -0.074}, {0.001, 0.100, -0.040},
                               {-0.017, 0.102, -0.024}, {-0.032, 0.091, -0.034}};
    std::vector<PublishedPose> poses;
    for (int k = 0; k < 5; ++k) {
        const double wobble = 0.004 * std::sin(3.0 * t + k);
        Eigen::Vector3d pos(tips[k][0] + wobble, (right ? 1 : -1) * (tips[k][1] + wobble), tips[k][2] - wobble);
        poses.push_back({pos, Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * k + t, Eigen::Vector3d(1, -2, 1).normalized()))});
    }
    return poses;
}

// The first frames of a stream may have only some coils good (a zero-filled or NaN packet for
// the others, a dead thumb coil). Good coils are placed without the thumb (a finger ahead of the
// wrist, or next to its neighbour); bad ones publish the default pose and remember nothing.
TEST(EmfSolver, FirstFramesWithSomeChannelsBadEndAsACleanStart) {
    struct Case {
        std::vector<std::size_t> good;
        bool nan;
    };
    const Case cases[] = {{{3}, false}, {{4}, true}, {{3, 4}, false}, {{1, 2, 3, 4}, true}, {{2}, false},
                          {{0}, true},  {{0, 3}, false}, {{0, 1, 3, 4}, true}};
    constexpr int kBad = 4, kFrames = 10;
    int cases_run = 0;
    for (bool right : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (right ? "right" : "left") << " good channels " << testing::PrintToString(c.good));
            std::vector<ChannelCalib> chans(5);
            std::vector<std::vector<float>> frames;
            for (int f = 0; f < kFrames; ++f) frames.push_back(frame(couplings(worn_hand_poses(right, 0.01 * f), right), chans, {}));
            EmfSolver solver(calibration(chans), right);
            ++cases_run;
            for (int f = 0; f < kFrames; ++f) {
                auto data = frames[f];
                if (f < kBad)
                    for (std::size_t k = 0; k < 5; ++k)
                        if (std::find(c.good.begin(), c.good.end(), k) == c.good.end())
                            std::fill(data.begin() + 18 * k, data.begin() + 18 * k + 9, c.nan ? kNan : 0.0f);
                const auto out = solver.solve(data);
                ASSERT_EQ(out.size(), 5u);
                // Every channel, the thumb or not, is published from its third good solve on, and
                // where it is; before that it is the default pose.
                const auto truth = worn_hand_poses(right, 0.01 * f);
                for (std::size_t k = 0; k < 5; ++k) {
                    const bool good = std::find(c.good.begin(), c.good.end(), k) != c.good.end();
                    const int solves = good ? f + 1 : std::max(f - kBad + 1, 0);
                    if (solves < EmfSolver::kHemisphereFrames)
                        EXPECT_TRUE(is_identity(out[k])) << "frame " << f << " channel " << k;
                    else
                        EXPECT_LT(position_error(out[k], truth[k].position), 1e-6) << "frame " << f << " channel " << k;
                }
            }
        }
    EXPECT_EQ(cases_run, 16);
}

// An overdriven frame (amplitudes around 1e16 to 1e18, on one coupling or a whole channel) is
// finite and solves to a coil within micrometres of the transmitter, or to confidence 0. It
// publishes the default pose and leaves the memory alone, at a stream's start and mid-stream.
TEST(EmfSolver, HugeFiniteCouplingIsNoMeasurement) {
    constexpr int kFrames = 12;
    int checked = 0;
    for (bool right : {false, true}) {
        std::vector<ChannelCalib> chans(5);
        std::vector<std::vector<float>> frames;
        for (int f = 0; f < kFrames; ++f) frames.push_back(frame(couplings(worn_hand_poses(right, 0.01 * f), right), chans, {}));
        for (int at : {0, 5})
            for (std::size_t ch = 0; ch < 5; ++ch)
                for (float scale : {1e16f, 1e17f, 1e18f})
                    for (bool whole : {false, true}) {
                        SCOPED_TRACE(testing::Message() << (right ? "right" : "left") << " frame " << at << " channel " << ch
                                                        << " x" << scale << (whole ? " whole channel" : " one coupling"));
                        EmfSolver solver(calibration(chans), right);
                        for (int f = 0; f < kFrames; ++f) {
                            auto data = frames[f];
                            if (f == at)
                                for (int i = whole ? 0 : 4; i < (whole ? 9 : 5); ++i) data[18 * ch + i] *= scale;
                            const auto out = solver.solve(data);
                            ASSERT_EQ(out.size(), 5u);
                            if (f == at) EXPECT_TRUE(is_identity(out[ch]));
                            const auto truth = worn_hand_poses(right, 0.01 * f);
                            for (std::size_t k = 0; k < 5; ++k) {
                                if (f == at && k == ch) continue;
                                if (is_identity(out[k])) {  // side not decided yet: a solve later for the bad channel
                                    EXPECT_LT(f, EmfSolver::kHemisphereFrames - (at == 0 && k == ch ? 0 : 1)) << "channel " << k;
                                    continue;
                                }
                                EXPECT_LT(position_error(out[k], truth[k].position), 1e-5) << "frame " << f << " channel " << k;
                                EXPECT_LT(rotation_error(out[k], truth[k].orientation), 1e-3) << "frame " << f << " channel " << k;
                                EXPECT_GT(out[k].confidence, 0.99f);
                            }
                        }
                        ++checked;
                    }
    }
    EXPECT_EQ(checked, 2 * 2 * 5 * 3 * 2);
}

// Bad frames at a stream's start (a zero or scaled amplitude, a phase off by pi, a transmitter
// feedback phase glitch, a frame cut short while the transmitter phases are not zero) can solve a
// coil to its mirror image with a fair confidence. One such frame never publishes a channel
// mirrored or elsewhere: it is the default pose until its side is decided, then where it is; so for
// a coil that reads nothing at the start and comes alive with such a frame. Several in a row can
// decide the bad channel's side wrongly (any side it agrees with over three frames is taken): then
// no other channel follows it, and it turns to where it is within kCorrectionFrames of the last
// bad frame. A thumb that is wrong on every frame publishes what its input earns, and the four
// other fingers are where they are throughout.
TEST(EmfSolver, BadFramesAtTheStartMirrorNoOtherChannelAndNoneForLong) {
    constexpr int kFrames = 40, kEvery = 1 << 20;
    constexpr float kPi = std::numbers::pi_v<float>;
    enum class Bad { ZeroAmplitude, ScaleAmplitude, PhasePlusPi, FeedbackPhasePlusPi, Short, Mixed, NearMirror };
    struct Case {
        Bad bad;
        std::size_t channel, index;  // index: coupling 0-8, feedback coil 0-2, or where a short frame ends
        float factor;
        int dead_until;  // the channel reads zero before this frame, the bad frames start with it
        int frames = 1;  // consecutive bad frames, or kEvery
    };
    std::vector<Case> cases;
    for (std::size_t ch = 0; ch < 5; ++ch)
        for (std::size_t i : {0u, 4u, 7u}) {
            cases.push_back({Bad::ZeroAmplitude, ch, i, 0, 0});
            cases.push_back({Bad::ScaleAmplitude, ch, i, 20.0f, 0});
            cases.push_back({Bad::ScaleAmplitude, ch, i, 0.05f, 0});
            cases.push_back({Bad::PhasePlusPi, ch, i, 0, 0});
            cases.push_back({Bad::PhasePlusPi, ch, i, 0, 6});
            cases.push_back({Bad::ZeroAmplitude, ch, i, 0, 6});
        }
    for (std::size_t j = 0; j < 3; ++j) cases.push_back({Bad::FeedbackPhasePlusPi, 0, j, 0, 0});
    for (std::size_t end : {9u, 27u, 45u, 81u, 90u, 93u}) cases.push_back({Bad::Short, 0, end, 0, 0});
    // Runs of bad thumb frames: each kind, and a mix of them frame by frame.
    for (int n : {3, 5}) {
        cases.push_back({Bad::ZeroAmplitude, 0, 0, 0, 0, n});
        for (std::size_t i : {0u, 7u}) cases.push_back({Bad::PhasePlusPi, 0, i, 0, 0, n});
        for (std::size_t j : {0u, 1u}) cases.push_back({Bad::FeedbackPhasePlusPi, 0, j, 0, 0, n});
        cases.push_back({Bad::Short, 0, 93, 0, 0, n});
        cases.push_back({Bad::Mixed, 0, 0, 0, 0, n});
    }
    // The thumb wrong on every frame.
    cases.push_back({Bad::ZeroAmplitude, 0, 0, 0, 0, kEvery});
    for (std::size_t i : {0u, 7u}) cases.push_back({Bad::PhasePlusPi, 0, i, 0, 0, kEvery});
    // The thumb or the index coil reading a pose nearer its mirror image than where it is for its
    // first frames: its side is decided mirrored, then corrected.
    for (std::size_t ch : {0u, 1u}) cases.push_back({Bad::NearMirror, ch, 0, 0, 0, 5});
    const Feedback fb{{1.0f, 1.0f, 1.0f}, {0.7f, -1.2f, 2.1f}};
    int mirrored = 0, runs = 0, longest_wrong = 0, decided_mirrored = 0;
    for (bool right : {false, true}) {
        std::vector<ChannelCalib> chans(5);
        for (std::size_t k = 0; k < 5; ++k)
            for (std::size_t i = 0; i < 9; ++i) chans[k].phase[i] = 0.1f * std::sin(1.7f * k + 0.9f * i);
        std::vector<std::vector<float>> frames;
        for (int f = 0; f < kFrames; ++f) frames.push_back(frame(couplings(worn_hand_poses(right, 0.01 * f), right), chans, fb));
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (right ? "right" : "left") << " case " << int(c.bad) << " channel " << c.channel
                                            << " index " << c.index << " x" << c.factor << " dead until " << c.dead_until
                                            << " frames " << c.frames);
            const int bad_end = c.frames == kEvery ? kFrames : c.dead_until + c.frames;
            // A feedback glitch or a cut frame spoils every channel of its frame.
            const bool all_channels = c.bad == Bad::FeedbackPhasePlusPi || c.bad == Bad::Short || c.bad == Bad::Mixed;
            auto spoiled = [&](std::size_t k) { return all_channels || k == c.channel; };
            EmfSolver solver(calibration(chans), right);
            ++runs;
            bool wrong = false;
            for (int f = 0; f < kFrames; ++f) {
                auto data = frames[f];
                float* block = data.data() + 18 * c.channel;
                if (f < c.dead_until) std::fill(block, block + 9, 0.0f);
                Bad bad = c.bad;
                if (bad == Bad::Mixed) bad = std::array{Bad::PhasePlusPi, Bad::FeedbackPhasePlusPi, Bad::ZeroAmplitude}[f % 3];
                if (f >= c.dead_until && f < bad_end) switch (bad) {
                        case Bad::ZeroAmplitude: block[c.index] = 0.0f; break;
                        case Bad::ScaleAmplitude: block[c.index] *= c.factor; break;
                        case Bad::PhasePlusPi: block[9 + c.index] += kPi; break;
                        case Bad::FeedbackPhasePlusPi: data[93 + c.index % 3] += kPi; break;
                        case Bad::Short: data.resize(c.index); break;
                        case Bad::NearMirror: {
                            // On the side of the rest direction d (the index finger also on the
                            // thumb's, t0), but nearer the mirror image: q.d > 0, q.t0 > 0 > q.t.
                            auto poses = worn_hand_poses(right, 0.01 * f);
                            const double r = poses[c.channel].position.norm();
                            const Eigen::Vector3d t = poses[c.channel].position / r, d = rest_direction(c.channel, right),
                                                  t0 = poses[0].position.normalized();
                            Eigen::Vector3d q = d - 0.5 * (t.dot(d) + 1 / t.dot(d)) * t;
                            if (c.channel != 0) {
                                const double lo = d.dot(t) + t0.dot(t);
                                const double hi = std::min((1 + t0.dot(d)) / d.dot(t), (1 + d.dot(t0)) / t.dot(t0));
                                q = d + t0 - 0.5 * (lo + hi) * t;
                            }
                            poses[c.channel].position = r * q.normalized();
                            std::vector<float> moved = frame(couplings(poses, right), chans, fb);
                            std::copy(moved.begin() + 18 * c.channel, moved.begin() + 18 * c.channel + 18, block);
                            break;
                        }
                        case Bad::Mixed: break;
                    }
                const auto out = solver.solve(data);
                ASSERT_EQ(out.size(), 5u);
                const auto truth = worn_hand_poses(right, 0.01 * f);
                for (std::size_t k = 0; k < 5; ++k) {
                    for (float v : {out[k].pose.position[0], out[k].pose.position[1], out[k].pose.position[2], out[k].confidence})
                        ASSERT_TRUE(std::isfinite(v)) << "frame " << f << " channel " << k;
                    if (c.frames == kEvery && k == c.channel) continue;  // publishes what its input earns
                    // Bad frames of their own, then up to kCorrectionFrames solves on a wrongly decided side.
                    const bool excused = c.frames > 1 && spoiled(k) && f < bad_end + EmfSolver::kCorrectionFrames;
                    if (is_identity(out[k])) {
                        const int published_by = (spoiled(k) ? bad_end : c.dead_until) + EmfSolver::kHemisphereFrames + 1;
                        EXPECT_LT(f, published_by) << "frame " << f << " channel " << k << " never published";
                        continue;
                    }
                    const bool near = position_error(out[k], truth[k].position) < 1e-5;
                    if (!near && excused) {
                        if (f >= bad_end) longest_wrong = std::max(longest_wrong, f - bad_end + 1);
                        decided_mirrored += f == bad_end && position_error(out[k], -truth[k].position) < 1e-5;
                        continue;
                    }
                    EXPECT_TRUE(near) << "frame " << f << " channel " << k;
                    if (near) EXPECT_LT(rotation_error(out[k], truth[k].orientation), 1e-3) << "frame " << f << " channel " << k;
                    wrong = wrong || !near;
                }
            }
            mirrored += wrong;
        }
    }
    EXPECT_EQ(runs, 2 * 118);
    EXPECT_EQ(mirrored, 0) << "of " << runs << " starts";
    // The near-mirror rows decide their channel mirrored (both sides, two channels).
    EXPECT_GE(decided_mirrored, 4);
    EXPECT_LE(longest_wrong, EmfSolver::kCorrectionFrames);
    std::printf("%d channels published mirrored after their bad frames, corrected within %d frames\n", decided_mirrored, longest_wrong);
}

// Streams that start in a tight fist (knuckles 90 to 100 degrees, middle joints 90 to 110, end
// joints 40 to 70, the thumb tucked in), coils that come alive inside it, and a hand that closes
// into it from open: no channel is ever published with a confidence above 0 more than 10 mm from
// its coil, on either glove, for the built-in hand, for a calibrated wearer's hand with its model
// active, and for that wearer before calibration (the built-in model). The four fingers are
// published from their third solve on. In such a fist the ring fingertip lies slightly behind its
// rest direction: a side taken from that one direction was the mirror image, 104 to 120 mm off, for
// as long as the fist was held.
TEST(EmfSolver, AStreamThatStartsInAFistIsNotMirrored) {
    constexpr double kDeg = std::numbers::pi / 180;
    struct Hand {
        const char* name;
        bool worn;        // the calibration session's wearer, else the built-in hand
        bool calibrated;  // the wearer's model active, else the built-in one
    };
    const Hand hands[] = {{"built-in hand", false, false}, {"calibrated hand, its model", true, true}, {"calibrated hand, built-in model", true, false}};
    const std::array<std::array<double, 5>, 2> thumbs = {{{10, 30, -10, 50, 40}, {0, 45, -25, 70, 60}}};
    auto fist = [&](double mcp, double pip, double dip, const std::array<double, 5>& thumb) {
        std::array<double, 21> a{};
        for (std::size_t j = 0; j < 5; ++j) a[j] = thumb[j] * kDeg;
        const double spread[4] = {-3, 0, 3, 5};
        for (int k = 0; k < 4; ++k) {
            a[5 + 4 * k] = mcp * kDeg;
            a[6 + 4 * k] = spread[k] * kDeg;
            a[7 + 4 * k] = pip * kDeg;
            a[8 + 4 * k] = dip * kDeg;
        }
        return a;
    };
    std::array<double, 21> open{};
    for (int k = 0; k < 4; ++k) open[5 + 4 * k] = open[7 + 4 * k] = 10 * kDeg;
    enum class Road { Start, AliveRing, AliveThumb, Closing };
    constexpr int kHeld = 20, kDead = 8, kClosing = 30;
    std::vector<ChannelCalib> chans(5);
    int streams = 0, worst_frame = -1;
    double worst = 0;
    for (bool right : {false, true})
        for (const Hand& hand : hands) {
            const auto urdf = hand.worn ? worn_hand_urdf(right) : std::string(kova::algorithms::builtin_hand_urdf(right));
            const auto model = coil_model(urdf);
            auto reach = kova::algorithms::coil_reach_for(urdf, right);
            ASSERT_TRUE(reach) << reach.error();
            for (double mcp : {90, 95, 100})
                for (double pip : {90, 100, 110})
                    for (double dip : {40, 55, 70})
                        for (const auto& thumb : thumbs)
                            for (Road road : {Road::Start, Road::AliveRing, Road::AliveThumb, Road::Closing}) {
                                SCOPED_TRACE(testing::Message() << (right ? "right " : "left ") << hand.name << ", fist " << mcp << "/"
                                                                << pip << "/" << dip << ", thumb " << thumb[1] << ", road " << int(road));
                                ++streams;
                                EmfSolver solver(calibration(chans), right);
                                if (hand.calibrated) solver.set_hand_model(*reach);
                                const auto held = fist(mcp, pip, dip, thumb);
                                const auto held_truth = model_poses(right, held, &model);
                                const auto held_data = frame(couplings(held_truth, right), chans, {});
                                const int frames = (road == Road::Closing ? kClosing : 0) + kHeld;
                                const int dead_until = road == Road::AliveRing || road == Road::AliveThumb ? kDead : 0;
                                const std::size_t dead = road == Road::AliveRing ? 3 : 0;
                                for (int f = 0; f < frames; ++f) {
                                    const bool closing = road == Road::Closing && f < kClosing;
                                    auto a = held;
                                    if (closing)
                                        for (std::size_t j = 0; j < a.size(); ++j) a[j] = open[j] + (held[j] - open[j]) * f / kClosing;
                                    const auto truth = closing ? model_poses(right, a, &model) : held_truth;
                                    auto data = closing ? frame(couplings(truth, right), chans, {}) : held_data;
                                    if (f < dead_until) std::fill(data.begin() + 18 * dead, data.begin() + 18 * dead + 9, 0.0f);
                                    const auto out = solver.solve(data);
                                    ASSERT_EQ(out.size(), 5u);
                                    for (std::size_t k = 0; k < 5; ++k) {
                                        const int solves = k == dead ? f - dead_until + 1 : f + 1;
                                        if (k > 0 && solves >= EmfSolver::kHemisphereFrames)
                                            EXPECT_GT(out[k].confidence, 0.0f) << "frame " << f << " finger " << k << " unpublished";
                                        if (!(out[k].confidence > 0.0f)) continue;
                                        const double e = position_error(out[k], truth[k].position);
                                        EXPECT_LT(e, 0.01) << "frame " << f << " channel " << k;
                                        if (e > worst) worst = e, worst_frame = f;
                                    }
                                }
                            }
        }
    EXPECT_EQ(streams, 2 * 3 * 27 * 2 * 4);
    std::printf("%d streams in fists: worst published position %.2e m (frame %d)\n", streams, worst, worst_frame);
}

// Streams that start with the thumb fully opposed or laid across the palm, held still or with a
// tremor of 0.03 or 0.1 rad (6 Hz) on every thumb joint, and a second subscription that starts
// inside the pose: every channel, the thumb included, is published from its third solve on,
// where it is, on either glove, for the built-in hand, a calibrated wearer's hand and hands of
// 0.8 and 1.2 times its size, each with its own model active and before calibration. Near the
// transmitter the thumb's positions reach round to their own mirror images: a side told by the
// position alone left such a thumb unpublished for as long as the pose was held.
TEST(EmfSolver, AStreamThatStartsWithTheThumbOpposedPublishesIt) {
    const std::array<std::array<double, 5>, 5> thumbs = {{{0.9, 0.7, 0.5, 0.3, 0.2},
                                                          {1.0, 0.8, 0.6, 0.4, 0.3},
                                                          {0.8, 0.6, 0.4, 0.3, 0.2},
                                                          {0.7, 0.5, 0.5, 0.2, 0.1},
                                                          {0.6, 1.1, 0.3, 0.8, 0.6}}};
    constexpr int kFrames = 60, kSecond = 30;  // 0.5 s at 120 Hz; the second subscription's start
    std::vector<ChannelCalib> chans(5);
    int streams = 0;
    double worst = 0;
    for (bool right : {false, true})
        for (const WornHand& hand : worn_hands(right)) {
            const auto model = coil_model(hand.urdf);
            auto reach = kova::algorithms::coil_reach_for(hand.model, right);
            ASSERT_TRUE(reach) << reach.error();
            for (const auto& thumb : thumbs)
                for (double tremor : {0.0, 0.03, 0.1}) {
                    SCOPED_TRACE(testing::Message() << (right ? "right " : "left ") << hand.name << ", thumb " << thumb[0] << "/"
                                                    << thumb[1] << "/" << thumb[2] << ", tremor " << tremor);
                    streams += 2;
                    EmfSolver first(calibration(chans), right), second(calibration(chans), right);
                    first.set_hand_model(*reach);
                    second.set_hand_model(*reach);
                    for (int f = 0; f < kFrames; ++f) {
                        auto a = hand_at(thumb, {0.2, 0.0, 0.2, 0.1});
                        for (std::size_t j = 0; j < 5; ++j) a[j] += tremor * std::sin(2 * std::numbers::pi * 6 * f / 120.0 + j);
                        const auto truth = model_poses(right, a, &model);
                        const auto data = frame(couplings(truth, right), chans, {});
                        for (int s = 0; s < 2; ++s) {
                            if (s == 1 && f < kSecond) continue;
                            const auto out = (s == 0 ? first : second).solve(data);
                            const int solves = s == 0 ? f + 1 : f - kSecond + 1;
                            for (std::size_t k = 0; k < 5; ++k) {
                                if (solves >= EmfSolver::kHemisphereFrames)
                                    EXPECT_GT(out[k].confidence, 0.0f) << "frame " << f << " channel " << k << " unpublished";
                                if (!(out[k].confidence > 0.0f)) continue;
                                const double e = position_error(out[k], truth[k].position);
                                EXPECT_LT(e, 1e-4) << "frame " << f << " channel " << k;
                                worst = std::max(worst, e);
                            }
                        }
                    }
                }
        }
    EXPECT_EQ(streams, 2 * 7 * 5 * 3 * 2);
    std::printf("%d streams with the thumb opposed: worst published position %.2e m\n", streams, worst);
}

// Hand poses over the natural range of the thumb (from stretched back to fully opposed or across
// the palm) and of the fingers (from bent back to a tight fist), each the start of a stream: no
// channel is published anywhere but where it is, and every one is published by its third solve,
// for each hand and model of worn_hands. Prints how many poses each leaves untold.
TEST(EmfSolver, NaturalPosesAreToldAtAStreamStart) {
    // Radians, a right hand's: cmc_rot, cmc_flex, cmc_abd, mcp, ip; mcp_flex, mcp_abd, pip, dip.
    constexpr double kThumb[5][2] = {{-0.2, 1.0}, {-0.2, 1.1}, {-0.4, 0.6}, {-0.2, 1.0}, {-0.2, 1.0}};
    constexpr double kFinger[4][2] = {{-0.3, 1.7}, {-0.3, 0.3}, {0.0, 1.9}, {0.0, 1.2}};
    const int steps = kova::testing::kSanitized ? 2 : 3;
    auto grid = [&](const double (*range)[2], std::size_t n) {
        std::vector<std::vector<double>> out{{}};
        for (std::size_t j = 0; j < n; ++j) {
            std::vector<std::vector<double>> next;
            for (const auto& g : out)
                for (int i = 0; i < steps; ++i) {
                    auto h = g;
                    h.push_back(range[j][0] + (range[j][1] - range[j][0]) * i / (steps - 1));
                    next.push_back(std::move(h));
                }
            out = std::move(next);
        }
        return out;
    };
    std::vector<std::array<double, 21>> poses;
    for (const auto& t : grid(kThumb, 5)) poses.push_back(hand_at({t[0], t[1], t[2], t[3], t[4]}, {0.2, 0.0, 0.2, 0.1}));
    for (const auto& g : grid(kFinger, 4)) poses.push_back(hand_at({0.0, 0.1, -0.1, 0.1, 0.1}, {g[0], g[1], g[2], g[3]}));
    std::vector<ChannelCalib> chans(5);
    int mirrored = 0, untold = 0;
    for (bool right : {false, true})
        for (const WornHand& hand : worn_hands(right)) {
            const auto model = coil_model(hand.urdf);
            auto reach = kova::algorithms::coil_reach_for(hand.model, right);
            ASSERT_TRUE(reach) << reach.error();
            std::array<int, 5> hand_untold{}, hand_mirrored{};
            for (const auto& a : poses) {
                const auto truth = model_poses(right, a, &model);
                EmfSolver solver(calibration(chans), right);
                solver.set_hand_model(*reach);
                const auto out = settled(solver, frame(couplings(truth, right), chans, {}));
                for (std::size_t k = 0; k < 5; ++k) {
                    if (!(out[k].confidence > 0.0f)) ++hand_untold[k];
                    else if (position_error(out[k], truth[k].position) > 0.01) ++hand_mirrored[k];
                }
            }
            for (std::size_t k = 0; k < 5; ++k) {
                EXPECT_EQ(hand_mirrored[k], 0) << (right ? "right " : "left ") << hand.name << ", channel " << k;
                EXPECT_EQ(hand_untold[k], 0) << (right ? "right " : "left ") << hand.name << ", channel " << k;
                mirrored += hand_mirrored[k];
                untold += hand_untold[k];
            }
            std::printf("%s %s: of %zu poses untold per channel %d %d %d %d %d\n", right ? "right" : "left", hand.name.c_str(), poses.size(),
                        hand_untold[0], hand_untold[1], hand_untold[2], hand_untold[3], hand_untold[4]);
        }
    EXPECT_EQ(mirrored, 0);
}

// The simulated glove's scripted motion (30 s at 120 Hz) worn by every hand of worn_hands, each
// with its own model or the built-in one, on either glove: every channel is published from its
// third solve on, where it is; no side ever turns.
TEST(EmfSolver, TheScriptedMotionKeepsEveryHandsSides) {
    const int frames = kova::testing::kSanitized ? 600 : 3600;
    std::vector<ChannelCalib> chans(5);
    for (bool right : {false, true})
        for (const WornHand& hand : worn_hands(right)) {
            SCOPED_TRACE(testing::Message() << (right ? "right " : "left ") << hand.name);
            const auto model = coil_model(hand.urdf);
            auto reach = kova::algorithms::coil_reach_for(hand.model, right);
            ASSERT_TRUE(reach) << reach.error();
            EmfSolver solver(calibration(chans), right);
            solver.set_hand_model(*reach);
            double worst = 0;
            int unpublished = 0;
            for (int f = 0; f < frames; ++f) {
                const auto truth = model_poses(right, scripted_hand_angles(f / 120.0), &model);
                const auto out = solver.solve(frame(couplings(truth, right), chans, {}));
                if (f + 1 < EmfSolver::kHemisphereFrames) continue;
                for (std::size_t k = 0; k < 5; ++k) {
                    if (!(out[k].confidence > 0.0f)) ++unpublished;
                    else worst = std::max(worst, position_error(out[k], truth[k].position));
                }
            }
            EXPECT_EQ(unpublished, 0);
            EXPECT_LT(worst, 1e-4);
        }
}

// Starts with one random value of the first frame distorted (zeroed, scaled, negated, a phase
// turned): none publishes a channel anywhere but where it is.
TEST(EmfSolver, RandomSingleValueDistortionAtTheStartMirrorsNone) {
    constexpr int kStarts = 200, kFrames = 8;
    std::mt19937 rng(78);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    int wrong_starts = 0;
    for (int start = 0; start < kStarts; ++start) {
        const bool right = start % 2 == 1;
        std::vector<ChannelCalib> chans(5);
        const Feedback fb{{1.0f, 1.0f, 1.0f}, {3.0f * u(rng) - 1.5f, 3.0f * u(rng) - 1.5f, 3.0f * u(rng) - 1.5f}};
        const double t0 = 10.0 * u(rng);
        EmfSolver solver(calibration(chans), right);
        bool wrong = false;
        for (int f = 0; f < kFrames; ++f) {
            auto data = frame(couplings(worn_hand_poses(right, t0 + 0.01 * f), right), chans, fb);
            if (f == 0) {
                const std::size_t at = std::min<std::size_t>(data.size() - 1, std::size_t(u(rng) * data.size()));
                switch (int(u(rng) * 4)) {
                    case 0: data[at] = 0.0f; break;
                    case 1: data[at] *= 0.02f + 50.0f * u(rng); break;
                    case 2: data[at] = -data[at]; break;
                    default: data[at] += std::numbers::pi_v<float> * (0.5f + u(rng)); break;
                }
            }
            const auto out = solver.solve(data);
            const auto truth = worn_hand_poses(right, t0 + 0.01 * f);
            for (std::size_t k = 0; k < 5; ++k)
                wrong = wrong || (!is_identity(out[k]) && position_error(out[k], truth[k].position) > 1e-5);
        }
        wrong_starts += wrong;
    }
    EXPECT_EQ(wrong_starts, 0) << "of " << kStarts;
}

}  // namespace
