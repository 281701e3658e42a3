// Hand inverse kinematics per five-finger glove frame on the solver's own five-thread pool
// (target: p50 < 400 us, p99 < 1 ms), back to back and paced at the glove's 120 Hz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "kova/algorithms/hand_models.hpp"
#include "kova/algorithms/hand_solver.hpp"

#include "../sdk/algorithms/tests/hand_test_frames.hpp"
#include "percentiles.hpp"

namespace {

using kova::core::schemas::EmfPoseArray;

// Two seconds of a smoothly moving right hand at 120 Hz: coil poses in the transmitter frame.
std::vector<EmfPoseArray> hand_frames() {
    std::vector<EmfPoseArray> frames;
    for (int n = 0; n < 240; ++n) {
        const double t = n / 120.0;
        std::array<double, 21> a = {0.15 * std::sin(1.4 * t), 0.1 + 0.1 * std::sin(1.9 * t), -0.1 + 0.1 * std::sin(1.2 * t),
                                    0.2 + 0.15 * std::sin(1.7 * t), 0.15 + 0.1 * std::sin(2.2 * t)};
        // Fingers 1 to 4 start at indices 5, 9, 13 and 17. Adding k to the phase keeps them from
        // moving in step, so the solver sees a different pose for each finger.
        for (std::size_t f = 1; f < 5; ++f) {
            const double k = static_cast<double>(f);
            const std::size_t o = 5 + 4 * (f - 1);
            a[o] = 0.6 + 0.4 * std::sin(1.6 * t + k);
            a[o + 1] = 0.08 * std::sin(1.1 * t + k);
            a[o + 2] = 0.7 + 0.45 * std::sin(1.8 * t + 0.7 * k);
            a[o + 3] = 0.45 + 0.3 * std::sin(2.1 * t + k);
        }
        frames.push_back(kova_test::coil_frame(true, a, {static_cast<std::uint32_t>(n), static_cast<std::uint64_t>(n * 8333), "emf"}));
    }
    return frames;
}

void run(benchmark::State& state, bool paced) {
    const auto frames = hand_frames();
    auto solver = kova::algorithms::hand_solver_build(kova::algorithms::builtin_hand_urdf(true), kova::sdk::Handedness::Right);
    if (!solver) {
        // A failed build is reported and left before the timing loop, since the solver is
        // dereferenced there.
        state.SkipWithError(solver.error().to_string().c_str());
        return;
    }
    std::vector<double> us;
    std::size_t i = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (paced) {
            // The deadline moves on from the previous deadline, not from the current time. A solve
            // of 400 us therefore shortens the next sleep instead of stretching the period, and a
            // deadline already past returns at once.
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
        }
        const auto t0 = std::chrono::steady_clock::now();
        // The 240 frames are reused in order, with a jump in the pose at the wrap.
        auto r = kova::algorithms::hand_ik_solve(*solver, frames[i++ % frames.size()]);
        // Read straight after the solve, so neither the pacing sleep nor the bookkeeping enters
        // the percentiles.
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    kova_bench::report_percentiles(state, us);
}

void BM_HandIkFrame(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_HandIkFrame)->Unit(benchmark::kMicrosecond);

void BM_HandIkFrameAt120Hz(benchmark::State& state) { run(state, true); }
// 600 iterations at 8333 us take about 5 seconds. CPU time would leave out the sleeps, hence real
// time.
BENCHMARK(BM_HandIkFrameAt120Hz)->Unit(benchmark::kMicrosecond)->Iterations(600)->UseRealTime();

}  // namespace
