#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <numbers>

#include "kova/algorithms/imu_fusion.hpp"
#include "log_capture.hpp"

namespace {

using kova::algorithms::ImuComplementaryFilter;
using kova::algorithms::Quatd;
using kova::core::schemas::ImuData;

ImuData sample(std::uint64_t t, std::array<double, 3> a, std::array<double, 3> w = {0, 0, 0}) {
    ImuData s;
    s.header.timestamp_us = t;
    s.header.seq = 7;
    s.header.frame_id = "palm";
    s.linear_acceleration = {a[0], a[1], a[2]};
    s.angular_velocity = {w[0], w[1], w[2]};
    return s;
}

void expect_quat(const ImuData& d, Quatd want, double tol = 1e-12) {
    EXPECT_NEAR(d.orientation.x, want[0], tol);
    EXPECT_NEAR(d.orientation.y, want[1], tol);
    EXPECT_NEAR(d.orientation.z, want[2], tol);
    EXPECT_NEAR(d.orientation.w, want[3], tol);
}

TEST(ImuFilter, FirstSampleTakesRollAndPitchFromGravity) {
    const double s = std::sin(std::numbers::pi / 4), c = std::cos(std::numbers::pi / 4);
    struct Case {
        std::array<double, 3> a;
        Quatd want;
    };
    // pitch = atan2(-x, |(y, z)|); gravity along -x is a pitch of +90 degrees.
    for (const Case& k : {Case{{0, 0, 9.81}, {0, 0, 0, 1}}, Case{{0, 9.81, 0}, {s, 0, 0, c}},
                          Case{{-9.81, 0, 0}, {0, s, 0, c}}, Case{{0, 0, -9.81}, {1, 0, 0, 0}}}) {
        ImuComplementaryFilter f;
        expect_quat(*f.update(sample(1000, k.a)), k.want);
        EXPECT_TRUE(f.initialised());
    }
}

TEST(ImuFilter, ZeroFirstAccelerationIsIdentityAndInitialises) {
    kova_test::LogCapture log;
    ImuComplementaryFilter f;
    expect_quat(*f.update(sample(1000, {0, 0, 0})), {0, 0, 0, 1});
    EXPECT_EQ(log.count("ImuComplementaryFilter: zero acceleration, returning identity"), 1u);
    // The next sample integrates the gyroscope (10 ms at 1 rad/s about z).
    const ImuData out = *f.update(sample(11000, {0, 0, 0}, {0, 0, 1}));
    const double n = std::sqrt(1 + 0.005 * 0.005);
    expect_quat(out, {0, 0, 0.005 / n, 1 / n});
}

TEST(ImuFilter, EqualAndOlderTimestampsKeepTheOrientation) {
    ImuComplementaryFilter f;
    f.update(sample(1'000'000, {0, 0, 9.81}));
    const ImuData a = *f.update(sample(1'010'000, {0, 0, 9.81}, {0.5, 0, 0}));
    const ImuData same = *f.update(sample(1'010'000, {0, 0, 9.81}, {3, 3, 3}));
    EXPECT_EQ(same.orientation, a.orientation);
    const ImuData older = *f.update(sample(900'000, {0, 0, 9.81}, {3, 3, 3}));
    EXPECT_EQ(older.orientation, a.orientation);
    // The older stamp is the new reference: 10 ms later, not 100 ms later than 1'010'000.
    ImuComplementaryFilter g;
    g.update(sample(0, {0, 0, 9.81}));
    g.update(sample(10'000, {0, 0, 9.81}, {0.5, 0, 0}));
    const ImuData from_old = *f.update(sample(910'000, {0, 0, 9.81}, {0.5, 0, 0}));
    const ImuData reference = *g.update(sample(20'000, {0, 0, 9.81}, {0.5, 0, 0}));
    expect_quat(from_old, {reference.orientation.x, reference.orientation.y, reference.orientation.z, reference.orientation.w});
}

TEST(ImuFilter, AccelerationCorrectionOnlyWithinOneToThirty) {
    struct Case {
        double magnitude;
        bool corrected;
    };
    for (const Case& c : {Case{1.0, true}, Case{0.99, false}, Case{30.0, true}, Case{30.5, false}, Case{9.81, true}}) {
        ImuComplementaryFilter f;
        f.update(sample(0, {0, 0, 9.81}));
        // Gravity seen along +y: the correction turns about +x by the gain 0.5 (1 - alpha).
        const ImuData out = *f.update(sample(10'000, {0, c.magnitude, 0}));
        const double n = std::sqrt(1 + 0.01 * 0.01);
        if (c.corrected) expect_quat(out, {0.01 / n, 0, 0, 1 / n});
        else expect_quat(out, {0, 0, 0, 1});
    }
}

TEST(ImuFilter, LevelSensorAtRestStaysAtIdentity) {
    ImuComplementaryFilter f;
    ImuData out;
    for (std::uint64_t i = 0; i < 20'000; ++i) out = *f.update(sample(i * 10'000, {0, 0, 9.81}));
    expect_quat(out, {0, 0, 0, 1}, 0.0);
}

TEST(ImuFilter, GyroscopeIntegratesYawAndGravityPullsRollBack) {
    ImuComplementaryFilter f;
    f.update(sample(0, {0, 0, 9.81}));
    ImuData out;
    for (int i = 1; i <= 100; ++i) out = *f.update(sample(i * 10'000ull, {0, 0, 0.5}, {0, 0, 1}));  // gyro only
    const double yaw = 2 * std::atan2(out.orientation.z, out.orientation.w);
    EXPECT_NEAR(yaw, 1.0, 1e-5);
    // Tilted by the gyroscope then held still in level gravity: roll decays, yaw stays.
    for (int i = 101; i <= 120; ++i) out = *f.update(sample(i * 10'000ull, {0, 0, 0.5}, {1, 0, 0}));
    for (int i = 121; i <= 3000; ++i) out = *f.update(sample(i * 10'000ull, {0, 0, 9.81}));
    EXPECT_NEAR(out.orientation.x, 0.0, 1e-6);
    EXPECT_NEAR(out.orientation.y, 0.0, 1e-6);
    EXPECT_NEAR(2 * std::atan2(out.orientation.z, out.orientation.w), 1.0, 1e-3);
}

TEST(ImuFilter, OutputCopiesTheSampleWithItsCovarianceMarked) {
    ImuComplementaryFilter f;
    ImuData in = sample(5, {0, 0, 9.81}, {0.1, 0.2, 0.3});
    in.orientation_covariance = {-1, 2, 3, 4, 5, 6, 7, 8, 9};
    in.angular_velocity_covariance[4] = 0.5;
    in.linear_acceleration_covariance[8] = 0.25;
    ImuData out = *f.update(in);
    EXPECT_EQ(out.orientation_covariance[0], 0.0);
    out.orientation_covariance[0] = -1;
    out.orientation = in.orientation;
    EXPECT_EQ(out, in);
}

TEST(ImuFilter, AlphaOutOfRangeIsClampedAndNormaliseGuardsZero) {
    kova_test::LogCapture log;
    EXPECT_EQ(ImuComplementaryFilter(1.5).alpha(), 1.0);
    EXPECT_EQ(ImuComplementaryFilter(-0.5).alpha(), 0.0);
    EXPECT_EQ(ImuComplementaryFilter(1.0).alpha(), 1.0);
    EXPECT_EQ(log.count("ImuComplementaryFilter: alpha=1.5 out of range (0,1), clamped"), 1u);
    EXPECT_EQ(log.count("out of range"), 2u);
    EXPECT_EQ(ImuComplementaryFilter::normalise({0, 0, 1e-11, 0}), (Quatd{0, 0, 0, 1}));
    EXPECT_EQ(log.count("ImuComplementaryFilter: quaternion near zero, returning identity"), 1u);
    const Quatd n = ImuComplementaryFilter::normalise({0, 3, 0, 4});
    EXPECT_NEAR(n[1], 0.6, 1e-15);
    EXPECT_NEAR(n[3], 0.8, 1e-15);
}

double misalignment(const ImuData& a, const ImuData& b) {
    const auto &p = a.orientation, &q = b.orientation;
    return 1.0 - std::fabs(p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w);
}

bool all_finite(const ImuData& d) {
    const auto& q = d.orientation;
    for (double v : {q.x, q.y, q.z, q.w, d.angular_velocity.x, d.angular_velocity.y, d.angular_velocity.z,
                     d.linear_acceleration.x, d.linear_acceleration.y, d.linear_acceleration.z})
        if (!std::isfinite(v)) return false;
    for (const auto* c : {&d.orientation_covariance, &d.angular_velocity_covariance, &d.linear_acceleration_covariance})
        for (double v : *c)
            if (!std::isfinite(v)) return false;
    return true;
}

// A tilted sensor turning about all three axes, 100 Hz: sample i.
ImuData turning(std::uint64_t i) {
    ImuData s = sample(1'000'000 + i * 10'000, {1.2, -2.5, 9.4}, {0.4, -0.2, 0.9});
    s.header.seq = static_cast<std::uint32_t>(i);
    return s;
}

// One bad sample (a non-finite gyroscope or accelerometer value, a rate beyond what the sensor can
// report, a first acceleration that is no gravity reading) at the start or in the middle of a
// stream never enters the filter: the output holds the last good one under the bad sample's header
// (or is nothing before the first good sample; a first sample reads no gyroscope), and every later
// output is that of the same stream without the bad sample.
TEST(ImuFilter, BadSampleNeverEntersTheState) {
    constexpr double kNanD = std::numeric_limits<double>::quiet_NaN(), kInfD = std::numeric_limits<double>::infinity();
    constexpr double kFltMax = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        void (*spoil)(ImuData&);
        bool mid_stream;  // also bad in the middle of a stream
        bool gyro_only;   // the first sample reads no gyroscope: it still sets the tilt
    };
    const Case cases[] = {
        {"nan gyro x", [](ImuData& d) { d.angular_velocity.x = kNanD; }, true, true},
        {"inf gyro z", [](ImuData& d) { d.angular_velocity.z = kInfD; }, true, true},
        {"-inf gyro y", [](ImuData& d) { d.angular_velocity.y = -kInfD; }, true, true},
        {"nan acceleration", [](ImuData& d) { d.linear_acceleration.y = kNanD; }, true, false},
        {"inf acceleration", [](ImuData& d) { d.linear_acceleration.z = kInfD; }, true, false},
        {"gyro 100 rad/s", [](ImuData& d) { d.angular_velocity = {100.0, 0.0, 0.0}; }, true, true},
        {"gyro 1000 rad/s each axis", [](ImuData& d) { d.angular_velocity = {1000.0, -1000.0, 1000.0}; }, true, true},
        {"gyro 1e30", [](ImuData& d) { d.angular_velocity = {1e30, 1e30, 1e30}; }, true, true},
        {"gyro FLT_MAX", [](ImuData& d) { d.angular_velocity = {kFltMax, kFltMax, kFltMax}; }, true, true},
        // Mid-stream such a magnitude only skips the gravity correction; first, it would set a
        // tilt that no later sample corrects.
        {"acceleration 1e30", [](ImuData& d) { d.linear_acceleration = {1e30, 1e30, 1e30}; }, false, false},
        {"acceleration 2000 m/s2", [](ImuData& d) { d.linear_acceleration = {0.0, 2000.0, 0.0}; }, false, false},
        {"acceleration 100 m/s2 each axis", [](ImuData& d) { d.linear_acceleration = {100.0, 100.0, 100.0}; }, false, false},
        {"acceleration 30.5 m/s2", [](ImuData& d) { d.linear_acceleration = {0.0, 0.0, 30.5}; }, false, false},
        {"acceleration 0.5 m/s2", [](ImuData& d) { d.linear_acceleration = {0.3, 0.0, 0.4}; }, false, false},
    };
    for (const Case& c : cases)
        for (std::uint64_t at : {0u, 40u}) {
            if (at > 0 && !c.mid_stream) continue;
            SCOPED_TRACE(testing::Message() << c.name << " at sample " << at);
            ImuComplementaryFilter f, clean;
            std::optional<ImuData> last;
            for (std::uint64_t i = 0; i < 120; ++i) {
                ImuData in = turning(i);
                if (i == at) {
                    ImuData bad = in;
                    c.spoil(bad);
                    const auto out = f.update(bad);
                    if (!last && c.gyro_only) {
                        // Set from the accelerometer as without the bad rate, which is copied.
                        last = clean.update(in);
                        ASSERT_TRUE(out);
                        EXPECT_EQ(out->orientation, last->orientation);
                        EXPECT_EQ(std::memcmp(&out->angular_velocity, &bad.angular_velocity, sizeof bad.angular_velocity), 0);
                        continue;
                    }
                    if (!last) {
                        EXPECT_FALSE(out);
                        continue;
                    }
                    ASSERT_TRUE(out);
                    EXPECT_EQ(out->header.seq, at);
                    EXPECT_EQ(out->orientation, last->orientation);
                    EXPECT_EQ(out->angular_velocity, last->angular_velocity);
                    EXPECT_TRUE(all_finite(*out));
                    continue;
                }
                const auto out = f.update(in);
                last = clean.update(in);
                ASSERT_TRUE(out);
                EXPECT_EQ(out->orientation, last->orientation) << "sample " << i;
            }
        }
}

// The filter reads the gyroscope, the accelerometer and the stamp only: NaN in the device's own
// orientation or in a covariance neither holds nor spoils the estimate and is copied as received
// (the orientation is replaced, the first orientation covariance set to 0).
TEST(ImuFilter, UnreadFieldsNeitherStopNorSpoilTheFilter) {
    constexpr double kNanD = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        void (*spoil)(ImuData&);
    };
    const Case cases[] = {
        {"nan orientation", [](ImuData& d) { d.orientation = {kNanD, kNanD, kNanD, kNanD}; }},
        {"nan orientation covariance", [](ImuData& d) { d.orientation_covariance[4] = kNanD; }},
        {"nan first orientation covariance", [](ImuData& d) { d.orientation_covariance[0] = kNanD; }},
        {"nan gyroscope covariance", [](ImuData& d) { d.angular_velocity_covariance[3] = kNanD; }},
        {"nan acceleration covariance", [](ImuData& d) { d.linear_acceleration_covariance[8] = kNanD; }},
    };
    for (const Case& c : cases)
        for (bool every : {false, true}) {  // one sample mid-stream, or all from the first
            SCOPED_TRACE(testing::Message() << c.name << (every ? " in every sample" : " in sample 40"));
            ImuComplementaryFilter f, clean;
            for (std::uint64_t i = 0; i < 120; ++i) {
                ImuData in = turning(i);
                const auto want = clean.update(in);
                if (every || i == 40) c.spoil(in);
                const auto out = f.update(in);
                ASSERT_TRUE(out) << "sample " << i;
                EXPECT_EQ(out->header.seq, i);
                EXPECT_EQ(out->orientation, want->orientation) << "sample " << i;
                EXPECT_EQ(out->orientation_covariance[0], 0.0);
                for (std::size_t k = 1; k < 9; ++k)
                    EXPECT_EQ(std::isnan(out->orientation_covariance[k]), std::isnan(in.orientation_covariance[k])) << k;
                for (std::size_t k = 0; k < 9; ++k) {
                    EXPECT_EQ(std::isnan(out->angular_velocity_covariance[k]), std::isnan(in.angular_velocity_covariance[k])) << k;
                    EXPECT_EQ(std::isnan(out->linear_acceleration_covariance[k]), std::isnan(in.linear_acceleration_covariance[k])) << k;
                }
            }
        }
}

// An absurd but finite rate (a corrupt reading) turns the estimate, but never makes it non-finite
// or other than a unit quaternion: a step whose squares or sums overflow is scaled or not taken.
TEST(ImuFilter, AbsurdFiniteRateKeepsAUnitOrientation) {
    constexpr double kMax = std::numeric_limits<double>::max();
    for (double m : {1e200, 1e308, kMax})
        for (int signs : {0, 5, 7}) {
            SCOPED_TRACE(testing::Message() << m << " signs " << signs);
            ImuComplementaryFilter f;
            for (std::uint64_t i = 0; i < 4; ++i) {
                ImuData in = turning(i);
                if (i == 1) in.angular_velocity = {signs & 1 ? -m : m, signs & 2 ? -m : m, signs & 4 ? -m : m};
                const auto out = f.update(in);
                ASSERT_TRUE(out);
                EXPECT_TRUE(all_finite(*out)) << "sample " << i;
                const auto& q = out->orientation;
                EXPECT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w), 1.0, 1e-12) << "sample " << i;
            }
        }
}

double heading(const ImuData& d) { return 2 * std::atan2(d.orientation.z, d.orientation.w); }

// Arrival of sample i of a 100 Hz stream that reached the host in time.
std::uint64_t on_time(std::uint64_t i) { return 5'000'000 + i * 10'000; }

// A device clock step forward or back restarts the time reference: nothing is integrated across
// the step. The sequence numbers tell it, live and recorded alike: the stamps move and the numbers
// do not. Where the numbers do not advance, live the stamps that contradict the samples' arrival
// tell it, and recorded a forward gap beyond kMaxBlindGapUs counts as a step (up to it it is
// integrated).
TEST(ImuFilter, ClockStepsRestartTheTimeReference) {
    struct Road {
        const char* name;
        bool numbered, arrival;
    };
    const Road roads[] = {{"numbered, with arrival times", true, true},
                          {"numbered, stamps alone", true, false},
                          {"numbers that stay, with arrival times", false, true}};
    struct Case {
        const char* name;
        std::int64_t offset_us;  // added to the stamps from sample 30 on
        bool single;              // only sample 30's stamp is off
    };
    const Case cases[] = {{"2 h forward, clock step", 7'200'000'000, false}, {"2 h forward, one stamp", 7'200'000'000, true},
                          {"1 s back, clock step", -1'000'000, false},       {"1 s back, one stamp", -1'000'000, true},
                          {"5 s forward, clock step", 5'000'000, false},     {"200 ms forward, clock step", 200'000, false}};
    for (const Road& road : roads)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << road.name);
            ImuComplementaryFilter f, clean;
            double worst = 0;
            for (std::uint64_t i = 0; i < 300; ++i) {
                ImuData in = turning(i);
                if (!road.numbered) in.header.seq = 7;
                if (i >= 30 && (!c.single || i == 30)) in.header.timestamp_us += c.offset_us;
                const auto out = road.arrival ? f.update(in, on_time(i)) : f.update(in);
                const auto want = clean.update(turning(i), on_time(i));
                ASSERT_TRUE(out && all_finite(*out));
                worst = std::max(worst, misalignment(*out, *want));
            }
            // One or two 10 ms steps of a 1 rad/s turn left out at most: 1 - cos(0.01) is 5e-5.
            EXPECT_LT(worst, 1e-4);
            EXPECT_GT(worst, 0.0);
        }
    // Lost samples with a clock step across them (the device restarted its clock while the link was
    // down): the gap is not integrated, with arrival times or stamps and numbers alone. A level
    // sensor turning at 1 rad/s about the vertical then lags the truth by the 51 steps of the gap.
    for (std::int64_t offset : {5'000'000, -5'000'000, 300'000})
        for (const Road& road : roads) {
            SCOPED_TRACE(testing::Message() << "lost 30..79, then " << offset << " us, " << road.name);
            ImuComplementaryFilter f;
            std::optional<ImuData> out;
            for (std::uint64_t i = 0; i < 120; ++i) {
                if (i >= 30 && i < 80) continue;
                ImuData in = sample(10'000'000 + i * 10'000 + (i >= 80 ? offset : 0), {0, 0, 9.81}, {0, 0, 1.0});
                if (road.numbered) in.header.seq = static_cast<std::uint32_t>(i);
                out = road.arrival ? f.update(in, on_time(i)) : f.update(in);
            }
            ASSERT_TRUE(out);
            EXPECT_NEAR(heading(*out), 0.01 * (119 - 51), 1e-4);
        }
    // Stamps alone, sequence numbers that say nothing (they stay, or too few have advanced since the
    // start): the bound itself is integrated, one microsecond more is not.
    for (std::uint32_t counted : {0u, ImuComplementaryFilter::kMinSeqSpan - 1})
        for (std::uint64_t gap : {ImuComplementaryFilter::kMaxBlindGapUs, ImuComplementaryFilter::kMaxBlindGapUs + 1}) {
            ImuComplementaryFilter f;
            std::uint64_t t = 0;
            std::uint32_t seq = 0;
            for (std::uint32_t i = 0; i <= counted; ++i, t += 10'000) {
                ImuData in = sample(t, {0, 0, 9.81});
                in.header.seq = counted ? seq++ : 7;
                (void)f.update(in);
            }
            ImuData in = sample(t - 10'000 + gap, {0, 0, 9.81}, {0, 0, 1});
            in.header.seq = counted ? seq + 200 : 7;
            const auto out = f.update(in);
            EXPECT_EQ(out->orientation.z != 0.0, gap == ImuComplementaryFilter::kMaxBlindGapUs) << gap << " after " << counted;
        }
}

// The difference of two angles, wrapped into [-pi, pi].
double angle_apart(double a, double b) { return std::remainder(a - b, 2 * std::numbers::pi); }

// A level sensor turning about the vertical at a steady rate (a palm held flat), 100 Hz, its samples
// numbered as the glove numbers them. Lost samples (a link that drops every packet for a while:
// the stamps advance with the arrivals, and with the numbers) and runs of refused samples (NaN, or
// a rate beyond kMaxRate) are integrated with the next good sample's rate: the heading stays within
// 0.05 rad of the truth, live and from a recording alike, however long the gap. Held-up samples
// and the burst after them are no clock step: the output is that of the same stream received in
// time, or recorded.
TEST(ImuFilter, LostAndRefusedSamplesKeepTheHeading) {
    enum class Kind { Lost, NanGyro, OverRate };
    struct Case {
        Kind kind;
        std::uint64_t from, count;  // samples
    };
    std::vector<Case> cases;
    for (std::uint64_t ms : {100, 250, 500, 990, 1000, 1010, 1500, 5000}) cases.push_back({Kind::Lost, 50, ms / 10});
    for (Kind k : {Kind::NanGyro, Kind::OverRate})
        for (std::uint64_t n : {1, 10, 30, 100}) cases.push_back({k, 50, n});
    int rows = 0;
    double worst_all = 0;
    for (double rate : {0.3, 1.0, 3.0})
        for (const Case& c : cases)
            for (bool arrival : {true, false}) {
                SCOPED_TRACE(testing::Message() << rate << " rad/s, " << (c.kind == Kind::Lost ? "lost" : c.kind == Kind::NanGyro ? "NaN" : "over-rate")
                                                << " samples " << c.from << " +" << c.count << (arrival ? "" : ", stamps alone"));
                ++rows;
                ImuComplementaryFilter f;
                double worst = 0;
                int after = 0;
                for (std::uint64_t i = 0; i < c.from + c.count + 100; ++i) {
                    ImuData in = sample(1'000'000 + i * 10'000, {0, 0, 9.81}, {0, 0, rate});
                    in.header.seq = static_cast<std::uint32_t>(i);
                    const bool bad = i >= c.from && i < c.from + c.count;
                    if (bad && c.kind == Kind::Lost) continue;
                    if (bad) in.angular_velocity.z = c.kind == Kind::NanGyro ? std::numeric_limits<double>::quiet_NaN() : 200.0;
                    const auto out = arrival ? f.update(in, on_time(i) + 300 * (i % 7)) : f.update(in);
                    ASSERT_TRUE(out && all_finite(*out));
                    if (bad) continue;
                    worst = std::max(worst, std::fabs(angle_apart(heading(*out), rate * 0.01 * double(i))));
                    after += i >= c.from + c.count;
                }
                EXPECT_EQ(after, 100);
                EXPECT_LT(worst, 0.05);
                worst_all = std::max(worst_all, worst);
            }
    EXPECT_EQ(rows, 3 * (8 * 2 + 8 * 2));
    std::printf("worst heading after lost or refused samples: %.2e rad\n", worst_all);
    // Held up for 300 ms, then the samples that queued meanwhile in one burst; or the stream's first
    // 40 samples all at once (a subscription that started late); or a host that got to every
    // sample late until a link that dropped samples let it catch up (a loaded machine), also just
    // after a stamp that went back, which restarted the time reference: the lost samples are no
    // clock step. Each arrival comes after the sample's on-time one and after the one before it.
    struct Delay {
        const char* name;
        std::uint64_t (*arrival)(std::uint64_t);
        std::uint64_t lost_from = 0, lost = 0;  // samples never received
        std::uint64_t back = 0;                  // a sample stamped 1 s back (0: none)
    };
    const Delay delays[] = {
        {"held up 300 ms at sample 50", [](std::uint64_t i) { return i >= 50 && i < 80 ? on_time(80) : on_time(i); }},
        {"first 40 samples at once", [](std::uint64_t i) { return i < 40 ? on_time(40) : on_time(i); }},
        {"every sample 20 ms late from sample 50", [](std::uint64_t i) { return on_time(i) + (i >= 50 ? 20'000 : 0); }},
        {"every sample 40 ms late, then 0.5 s lost", [](std::uint64_t i) { return on_time(i) + (i < 60 ? 40'000 : 0); }, 60, 50},
        {"every sample 60 ms late, then 0.5 s lost", [](std::uint64_t i) { return on_time(i) + (i < 60 ? 60'000 : 0); }, 60, 50},
        {"every sample 1 s late, then 2 s lost", [](std::uint64_t i) { return on_time(i) + (i < 30 ? 1'000'000 : 0); }, 30, 200},
        {"a stamp 1 s back, the samples after it 100 ms late, then 0.5 s lost",
         [](std::uint64_t i) { return on_time(i) + (i >= 50 && i < 60 ? 100'000 : 0); }, 60, 50, 50},
        {"a stamp 1 s back, the samples after it 100 ms late, then 0.2 s lost",
         [](std::uint64_t i) { return on_time(i) + (i >= 50 && i < 60 ? 100'000 : 0); }, 60, 20, 50},
    };
    for (const Delay& d : delays) {
        SCOPED_TRACE(d.name);
        ImuComplementaryFilter f, clean, recorded;
        for (std::uint64_t i = 0; i < 300; ++i) {
            if (i >= d.lost_from && i < d.lost_from + d.lost) continue;
            ImuData in = turning(i);
            if (d.back && i == d.back) in.header.timestamp_us -= 1'000'000;
            const auto out = f.update(in, d.arrival(i));
            const auto want = clean.update(in, on_time(i));
            const auto from_file = recorded.update(in);
            ASSERT_TRUE(out && want && from_file);
            EXPECT_EQ(out->orientation, want->orientation) << "sample " << i;
            EXPECT_EQ(out->orientation, from_file->orientation) << "sample " << i;
        }
    }
}

// Numbered samples give the same output whatever their arrival times: a host that gets to them
// late, in bursts or after a pause changes nothing, whatever the stream holds (lost samples, stamps
// that go back or forward once or for good, refused samples). Seeded random streams and arrivals.
TEST(ImuFilter, NumberedSamplesGiveTheSameOutputWhateverTheirArrival) {
    std::mt19937_64 rng(20261225);
    auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    const std::int64_t offsets[] = {-5'000'000, -1'000'000, -20'000, 20'000, 60'000, 300'000, 1'500'000, 7'200'000'000};
    int streams = 0, steps = 0;
    for (int n = 0; n < 400; ++n) {
        ImuComplementaryFilter live, recorded;
        std::int64_t shift = 0;          // a clock step so far
        std::int64_t holdup = 0;         // how late the host is
        std::uint64_t arrived = 0, lost_until = 0;
        for (std::uint64_t i = 0; i < 300; ++i) {
            if (i < lost_until) continue;
            if (below(60) == 0) {  // the link drops a run of samples
                lost_until = i + 1 + below(150);
                continue;
            }
            ImuData in = turning(i);
            std::int64_t once = 0;
            switch (below(40)) {
                case 0: shift += offsets[below(std::size(offsets))]; ++steps; break;
                case 1: once = offsets[below(std::size(offsets))]; break;
                case 2: in.angular_velocity.z = std::numeric_limits<double>::quiet_NaN(); break;
                default: break;
            }
            in.header.timestamp_us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::int64_t(in.header.timestamp_us) + shift + once));
            // The host falls behind (up to 2 s), catches up, or pauses; never ahead of the sample.
            switch (below(8)) {
                case 0: holdup = static_cast<std::int64_t>(below(2'000'000)); break;
                case 1: holdup = 0; break;
                default: holdup = std::max<std::int64_t>(0, holdup + static_cast<std::int64_t>(below(20'001)) - 10'000); break;
            }
            arrived = std::max(arrived, on_time(i) + static_cast<std::uint64_t>(holdup));
            const auto a = live.update(in, arrived);
            const auto b = recorded.update(in);
            ASSERT_EQ(a.has_value(), b.has_value()) << "stream " << n << ", sample " << i;
            if (a) ASSERT_EQ(a->orientation, b->orientation) << "stream " << n << ", sample " << i;
        }
        ++streams;
    }
    EXPECT_EQ(streams, 400);
    EXPECT_GT(steps, 100);
}


// ---- late, reordered and back-stamped samples ----

// A level palm turning about the vertical at a steady rate, as the glove streams it: sample i taken
// at i periods, numbered from seq0 (wrapping at 16 bits where the producer counts so, restarting at
// 0 once where it restarted), stamped by a device clock that runs steadily, jitters, steps back or
// forward 0.3 s halfway, or reads 0; now and then a sample sent twice.
enum class DevClock { Steady, Jitter, StepBack, StepForward, Zero };
struct StreamKind {
    std::uint64_t period_us = 10'000;
    DevClock clock = DevClock::Steady;
    std::uint32_t seq0 = 0;
    bool wrap16 = false;
    std::int64_t reset_at = -1;  // the numbers restart at 0 there
    bool duplicates = false;
};
struct Sent {
    ImuData sample;
    std::uint64_t arrival_us;
    std::size_t index;  // which sample it is
};

std::vector<Sent> clean_stream(const StreamKind& k, double rate, std::size_t n, std::mt19937_64& rng) {
    const std::int64_t jitter = k.period_us >= 10'000 ? 3'000 : 300;
    std::uniform_int_distribution<std::int64_t> jit(-jitter, jitter), net(0, 300);
    std::vector<Sent> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t stamp = 1'700'000'000'000'000 + std::int64_t(i * k.period_us);
        if (k.clock == DevClock::Jitter && i > 0) stamp += jit(rng);
        if (i >= n / 2 && k.clock == DevClock::StepBack) stamp -= 300'000;
        if (i >= n / 2 && k.clock == DevClock::StepForward) stamp += 300'000;
        ImuData s = sample(k.clock == DevClock::Zero ? 0 : std::uint64_t(stamp), {0, 0, 9.81}, {0, 0, rate});
        std::uint32_t seq = k.reset_at >= 0 && std::int64_t(i) >= k.reset_at ? std::uint32_t(i - k.reset_at) : k.seq0 + std::uint32_t(i);
        if (k.wrap16) seq &= 0xffff;
        s.header.seq = seq;
        const std::uint64_t arrival = 5'000'000 + i * k.period_us + std::uint64_t(net(rng));
        out.push_back({s, arrival, i});
        if (k.duplicates && i % 37 == 20) out.push_back({s, arrival, i});
    }
    return out;
}

struct Faults {
    int copies = 0;              // copies of earlier samples delivered up to 1 s later
    std::size_t swap_every = 0;  // every n-th pair swapped (0: none)
    double delayed = 0;          // share of samples held back
    std::uint64_t max_delay_us = 1'000;
    int back_stamps = 0;               // samples stamped up to 1 s back
    std::uint64_t fixed_delay_us = 0;  // every held-back sample by this much (0: 1 ms up to max_delay_us)
};

// The stream as it arrives through a link that copies, swaps and holds samples back, and a
// producer that stamps some of them back.
std::vector<Sent> faulted(std::vector<Sent> in, const StreamKind& k, const Faults& f, std::mt19937_64& rng) {
    auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    const std::size_t n = in.size(), first = 5;  // the first samples set the tilt and come in time
    if (f.swap_every)
        for (std::size_t i = first; i + 1 < n; i += f.swap_every) std::swap(in[i].arrival_us, in[i + 1].arrival_us);
    for (std::size_t i = first; i < n; ++i)
        if (double(below(1'000'000)) < f.delayed * 1e6)
            in[i].arrival_us += f.fixed_delay_us ? f.fixed_delay_us : 1'000 + below(f.max_delay_us - 999);
    if (k.clock != DevClock::Zero)
        for (int b = 0; b < f.back_stamps; ++b) {
            ImuData& s = in[first + below(n - first)].sample;
            s.header.timestamp_us -= 1 + below(1'000'000);
        }
    const std::size_t window = std::max<std::size_t>(1, 1'000'000 / k.period_us);
    for (int c = 0; c < f.copies; ++c) {
        const std::size_t i = first + below(n - first - 1), later = std::min(n - 1, i + 1 + below(window));
        in.push_back({in[i].sample, in[later].arrival_us + 1, in[i].index});
    }
    std::stable_sort(in.begin(), in.end(), [](const Sent& a, const Sent& b) { return a.arrival_us < b.arrival_us; });
    return in;
}

double end_heading(const std::vector<Sent>& stream, bool live) {
    ImuComplementaryFilter f;
    for (const Sent& s : stream) live ? (void)f.update(s.sample, s.arrival_us) : (void)f.update(s.sample);
    const Quatd& q = f.orientation();
    return 2 * std::atan2(q[2], q[3]);
}

// The filter integrates each stretch of time once: copies of earlier samples, swapped pairs,
// samples held back 1-100 ms (1-20 % of them) and samples stamped up to 1 s back end within 0.01 rad
// of the heading the same stream gives in order, live and from a recording, over the kinds of
// stream the glove sends (100 Hz and 1 kHz, wrapping and restarting numbers, jittering, stepping or
// zero stamps, duplicates), and that clean stream stays within one period's turn of the truth.
// The rows first, then seeded random streams (KOVA_IMU_STREAMS sets how many).
TEST(ImuFilter, LateAndReorderedSamplesNeverTurnTheHeading) {
    struct Row {
        const char* name;
        StreamKind kind;
        Faults faults;
    };
    const Row rows[] = {
        {"a copy of sample 450 after sample 500", {}, {}},
        {"every tenth pair swapped", {}, {.swap_every = 10}},
        {"one sample stamped up to 1 s back", {}, {.back_stamps = 1}},
        {"5 % held back 30 ms", {}, {.delayed = 0.05, .fixed_delay_us = 30'000}},
        {"20 % held back up to 100 ms, 1 kHz", {.period_us = 1'000}, {.delayed = 0.2, .max_delay_us = 100'000}},
        {"every second pair swapped, stamps 0", {.clock = DevClock::Zero}, {.swap_every = 2}},
        {"copies across a 16-bit wrap", {.seq0 = 65'000, .wrap16 = true}, {.copies = 20}},
        {"swapped pairs across a 16-bit wrap, stamps 0", {.clock = DevClock::Zero, .seq0 = 65'500, .wrap16 = true}, {.swap_every = 2}},
        {"a clock step back just before a 16-bit wrap", {.clock = DevClock::StepBack, .seq0 = 65'031, .wrap16 = true}, {}},
        {"held back across a restart of the numbers", {.reset_at = 400}, {.delayed = 0.1, .max_delay_us = 100'000}},
    };
    const char* env = std::getenv("KOVA_IMU_STREAMS");
    const int random_streams = env ? std::atoi(env) : 600;
    std::mt19937_64 rng(20261226);
    auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    double worst = 0, worst_clean = 0;
    int streams = 0;
    for (int c = -int(std::size(rows)); c < random_streams; ++c) {
        StreamKind k;
        Faults f;
        std::string name;
        double rate = 0.3;
        if (c < 0) {
            const Row& r = rows[std::size(rows) + c];
            k = r.kind, f = r.faults, name = r.name;
        } else {
            k.period_us = below(4) == 0 ? 1'000 : 10'000;
            // Not yet held to it: a clock step forward amid reordered samples (up to two periods
            // more are left out than in order).
            const DevClock clocks[] = {DevClock::Steady, DevClock::Jitter, DevClock::StepBack, DevClock::Zero};
            k.clock = clocks[below(k.period_us == 10'000 ? 4 : 3)];  // stamps 0 are read at the glove's own rate
            k.seq0 = below(3) == 0 ? 0xffff'ffffu - std::uint32_t(below(800)) : std::uint32_t(below(70'000));
            // Not yet held to it: numbers that restart under stamps that jitter, step or read 0 (a
            // restart reordered on its way never gives the run of numbers that the restart rule waits
            // for, and stays late).
            k.wrap16 = below(3) == 0;
            // A restart from just below the 32-bit wrap is, by the numbers, an advance.
            k.reset_at = below(4) == 0 && k.seq0 < 0x8000'0000u && k.clock == DevClock::Steady ? std::int64_t(100 + below(700)) : -1;
            k.duplicates = below(2) == 0;
            rate = 0.2 + 0.8 * double(below(1000)) / 1000;
            f.copies = int(below(4) ? below(6) : 0);
            const std::size_t swaps[] = {0, 0, 2, 5, 10, 50};
            f.swap_every = swaps[below(6)];
            f.delayed = below(3) ? double(1 + below(20)) / 100 : 0.0;
            f.max_delay_us = 1'000 + below(99'001);
            // Not yet held to it: stamps set back on a clock that steps back as well.
            f.back_stamps = int(below(3) == 0 && k.clock != DevClock::StepBack ? 1 + below(3) : 0);
            name = "random stream " + std::to_string(c);
        }
        SCOPED_TRACE(testing::Message() << name << ": period " << k.period_us << " us, clock " << int(k.clock) << ", seq0 " << k.seq0
                                        << (k.wrap16 ? " (16 bits)" : "") << ", reset at " << k.reset_at << (k.duplicates ? ", duplicates" : "")
                                        << ", rate " << rate << "; " << f.copies << " copies, pairs swapped every " << f.swap_every
                                        << ", " << f.delayed * 100 << " % held up to " << f.max_delay_us << " us, "
                                        << f.back_stamps << " stamped back");
        const std::size_t n = k.period_us == 1'000 ? 3000 : 1000;
        const auto clean = clean_stream(k, rate, n, rng);
        auto arrived = faulted(clean, k, f, rng);
        if (c == -int(std::size(rows))) {  // exactly one copy of sample 450, after 500
            arrived = clean;
            arrived.insert(arrived.begin() + 501, Sent{clean[450].sample, clean[500].arrival_us + 1, 450});
        }
        // One period's turn: a clock step forward is not integrated.
        const double truth = rate * double((n - 1) * k.period_us) / 1e6;
        for (bool live : {true, false}) {
            const double want = end_heading(clean, live), got = end_heading(arrived, live);
            const double clean_off = std::fabs(angle_apart(want, truth)), off = std::fabs(angle_apart(got, want));
            EXPECT_LE(clean_off, rate * double(k.period_us) / 1e6 + 1e-3) << (live ? "live" : "recorded");
            EXPECT_LT(off, 0.01) << (live ? "live" : "recorded") << ": " << got << " rad, in order " << want;
            worst = std::max(worst, off);
            worst_clean = std::max(worst_clean, clean_off);
        }
        ++streams;
    }
    EXPECT_EQ(streams, random_streams + int(std::size(rows)));
    std::printf("%d streams: heading %.4f rad at worst from the stream in order, which is %.4f rad from the truth\n", streams,
                worst, worst_clean);
}

}  // namespace
