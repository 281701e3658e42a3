// Glove algorithm benchmarks: EMF solve per 5-channel frame (target < 10 us), IMU filter update
// (target < 1 us), waist-to-wrist transform.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "kova/algorithms/emf_solver.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/algorithms/frame_math.hpp"
#include "kova/algorithms/imu_fusion.hpp"

#include "../sdk/algorithms/tests/emf_test_model.hpp"
#include "../sdk/algorithms/tests/hand_test_frames.hpp"

namespace {

using namespace kova_test;

// A moving hand: 120 frames of five fingertip coils with gains, phase offsets and feedback.
std::vector<std::vector<float>> emf_frames(std::vector<ChannelCalib>& chans) {
    chans.assign(5, {});
    for (std::size_t k = 0; k < 5; ++k) {
        chans[k].rx = {0.9f + 0.05f * k, 1.0f, 1.1f};
        chans[k].tx = {1.05f, 0.95f, 1.0f};
        for (int i = 0; i < 9; ++i) chans[k].phase[i] = 0.1f * std::sin(1.7f * k + i);
    }
    const Feedback fb{{1.2f, 0.9f, 1.1f}, {0.3f, -0.2f, 0.1f}};
    // The coils of the built-in right hand opening and closing, as a worn glove's do.
    std::vector<std::vector<float>> frames;
    for (int n = 0; n < 120; ++n) {
        std::array<double, 21> angles{};
        for (std::size_t j = 0; j < angles.size(); ++j) angles[j] = 0.3 + 0.25 * std::sin(0.05 * n + 0.3 * double(j));
        std::vector<Eigen::Matrix3d> c;
        for (const auto& p : published_poses(coil_frame(true, angles, {}))) c.push_back(dipole_coupling(p, true));
        frames.push_back(frame(c, chans, fb));
    }
    return frames;
}

// A right glove's solver on the frames, in turn.
void solve_in_turn(benchmark::State& state, const std::vector<ChannelCalib>& chans, const std::vector<std::vector<float>>& frames) {
    kova::algorithms::EmfSolver solver(calibration(chans), true);
    std::vector<kova::core::schemas::EmfPose> out;
    std::size_t i = 0;
    for (auto _ : state) {
        solver.solve_into(frames[i], out);
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EmfSolveFiveChannels(benchmark::State& state) {
    std::vector<ChannelCalib> chans;
    const auto frames = emf_frames(chans);
    solve_in_turn(state, chans, frames);
}
BENCHMARK(BM_EmfSolveFiveChannels);

// A hand held with a slight tremor, each coil's side decided: its reach is searched every frame.
// Arg 0: the thumb fully opposed (near the transmitter); 1: a tight fist (past the IK's ranges).
void BM_EmfSolveHeld(benchmark::State& state) {
    const bool fist = state.range(0) == 1;
    std::array<double, 21> a{};
    const std::array<double, 5> thumb = fist ? std::array<double, 5>{0.2, 0.6, -0.1, 0.7, 0.6} : std::array<double, 5>{0.9, 0.7, 0.5, 0.3, 0.2};
    std::copy(thumb.begin(), thumb.end(), a.begin());
    for (int k = 0; k < 4; ++k) {
        a[5 + 4 * k] = fist ? 1.66 : 0.2;
        a[7 + 4 * k] = fist ? 1.9 : 0.2;
        a[8 + 4 * k] = fist ? 1.0 : 0.1;
    }
    std::vector<ChannelCalib> chans(5);
    std::vector<std::vector<float>> frames;
    for (int n = 0; n < 120; ++n) {
        auto b = a;
        for (std::size_t j = 0; j < b.size(); ++j) b[j] += 0.02 * std::sin(0.3 * n + double(j));
        std::vector<Eigen::Matrix3d> c;
        for (const auto& p : published_poses(coil_frame(true, b, {}))) c.push_back(dipole_coupling(p, true));
        frames.push_back(frame(c, chans, {}));
    }
    solve_in_turn(state, chans, frames);
}
BENCHMARK(BM_EmfSolveHeld)->Arg(0)->Arg(1);

void BM_ImuFilterUpdate(benchmark::State& state) {
    kova::algorithms::ImuComplementaryFilter filter;
    kova::core::schemas::ImuData s;
    s.linear_acceleration = {0.3, -0.2, 9.7};
    s.angular_velocity = {0.1, -0.05, 0.4};
    std::uint64_t t = 0;
    for (auto _ : state) {
        s.header.timestamp_us = (t += 10'000);
        auto out = filter.update(s);
        benchmark::DoNotOptimize(out->orientation);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuFilterUpdate);

void BM_WaistToWrist(benchmark::State& state) {
    const kova::core::schemas::Quaternion<double> palm{0.1, -0.2, 0.3, 0.927};
    for (auto _ : state) {
        auto t = kova::algorithms::waist_to_wrist(palm, true, std::nullopt, kova::algorithms::Vec3f{0, 0, 45});
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_WaistToWrist);

}  // namespace
