// Tactile pipeline per frame: one residual step of the contact baseline (target: mean under 250 us,
// maximum under 1 ms; see the max_us counter) and one skin of the hand mesh plus the point-cloud
// pack (target under 100 us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "kova/algorithms/contact_baseline.hpp"
#include "kova/algorithms/tactile_point_cloud.hpp"
#include "kova/algorithms/tactile_state.hpp"

namespace {

using namespace kova::algorithms;

// Copies the zero network for its layer sizes, then overwrites every weight and bias with small
// random values. The fixed seed gives each run the same network.
std::shared_ptr<const BaselineMlp> random_net() {
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0.0f, 0.08f);
    auto m = std::make_shared<BaselineMlp>(*BaselineMlp::zeros());
    for (auto* v : {&m->fc1_w, &m->fc1_b, &m->fc2_w, &m->fc2_b, &m->mu_w, &m->mu_b, &m->log_sigma_w, &m->log_sigma_b})
        for (float& f : *v) f = n(rng);
    return m;
}

void BM_TactileResidualStep(benchmark::State& state) {
    auto cal = ContactCalibration::defaults();
    // Marks every cell valid, so none is masked out of the measured step.
    std::fill(cal.valid_mask.begin(), cal.valid_mask.end(), 1);
    ContactBaseline model(cal, random_net());
    std::vector<float> raw(kTactileCells);
    std::vector<double> q(kHandStateJoints);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (float& f : raw) f = u(rng);
    double t = 0.0, max_us = 0.0;
    std::vector<double> times;
    // Reserved up front so that recording never reallocates. Once 1048576 times are held, later
    // steps still count towards max_us but not towards p99_us.
    times.reserve(1 << 20);
    for (auto _ : state) {
        t += 0.01;
        // Joint angles swing within 0.5 either way, each joint one radian ahead of the one before;
        // the raw cells stay the same for the whole run.
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = 0.5 * std::sin(t + j);
        // Started after q is filled, so max_us and p99_us cover the step alone, while the
        // benchmark's own mean includes the filling.
        const auto a = std::chrono::steady_clock::now();
        auto out = model.step(raw, q, t);
        benchmark::DoNotOptimize(out);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
        max_us = std::max(max_us, us);
        if (times.size() < times.capacity()) times.push_back(us);
    }
    // The maximum includes preemption by other processes; p99 shows the step's own tail.
    std::sort(times.begin(), times.end());
    state.counters["max_us"] = max_us;
    // For 1000 times this is index 990; for a single one, index 0.
    if (!times.empty()) state.counters["p99_us"] = times[times.size() * 99 / 100];
}
BENCHMARK(BM_TactileResidualStep)->MinTime(1.0);

void BM_SkinAndPackPointCloud(benchmark::State& state) {
    TactilePointCloud pc(false);
    const MeshData& m = builtin_mesh(false);
    kova::core::schemas::HandSkeleton sk;
    sk.joints.resize(kSkeletonJoints);
    for (std::size_t k = 0; k < kSkeletonJoints; ++k) {
        const int b = pc.skinner().bone_index(kSkeletonBoneNames[k]);
        // A joint without a bone in the mesh keeps its default pose.
        if (b < 0) continue;
        const auto& p = m.bind_translations[b];
        // Swaps axes from (x, y, z) to (x, -z, y) and shifts every joint whose k is not a multiple
        // of 3, so the hand is not exactly in its bind pose. With k = 4, (1, 2, 3) becomes (1,
        // -2.99, 2).
        sk.joints[k].pose.position = {p[0], -p[2] + 0.01f * static_cast<float>(k % 3), p[1]};
    }
    kova::core::schemas::TactileZones z;
    // Together the six zones hold 572 values.
    z.palm.assign(308, 0.5f), z.thumb.assign(50, 0.5f), z.index.assign(45, 0.5f);
    z.middle.assign(60, 0.5f), z.ring.assign(54, 0.5f), z.pinky.assign(55, 0.5f);
    std::uint32_t seq = 0;
    for (auto _ : state) {
        // Gives every build a new sequence number, as successive frames would have.
        sk.header.seq = ++seq;
        auto msg = pc.build(sk, z, kova::algorithms::TactileZonesCache::kCurrentPeriods * kova::algorithms::TactileZonesCache::kMinPeriodUs);
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_SkinAndPackPointCloud)->Unit(benchmark::kMicrosecond);

}  // namespace
