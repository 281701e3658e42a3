// Native bridge: realtime controller call overhead and glove frame push latency, against the
// simulated device library (its realtime loop stepped by nobody, so only the calls count).
#include <benchmark/benchmark.h>

#include "alloc_count.hpp"
#include "kova/hand_native/glove.hpp"
#include "kova/hand_native/hand/session.hpp"
#include "vorevirarevezo/sim.hpp"

namespace {

namespace sim = vedozuvicpp::sim;
using namespace kova::hand_native;

std::vector<UsbScanRecord> bench_scan(std::uint16_t vid, std::uint16_t pid) {
    std::vector<UsbScanRecord> out;
    for (auto& d : sim::usb_devices())
        if (d.vid == vid && d.pid == pid) out.push_back({d.vid, d.pid, d.bus, d.address, d.serial});
    return out;
}

// Keeps a simulated hand, its session and an attached controller alive for one benchmark. The
// simulator and scan hook are global state, so two rigs must not exist at the same time: the
// second would reset the first one's devices.
struct Rig {
    std::shared_ptr<HandSession> session;
    std::shared_ptr<RealtimeController> controller;
    Rig() {
        sim::reset();
        set_usb_scan(&bench_scan);
        // The hand has to be on the simulated bus before the session is opened, or there would be
        // no device to open.
        sim::add_hand();
        session = *HandSession::open("");
        controller = *session->open_controller(true, 5.0);
        // Makes the session hold the controller too, which the benchmark going through the
        // session's slot depends on.
        session->attach_controller(controller);
    }
    ~Rig() {
        // The session's reference goes first and the rig's own second, so the controller is let go
        // before the session is closed and the simulator reset.
        session->clear_controller_slot();
        controller.reset();
        (void)session->close();
        set_usb_scan(nullptr);
        sim::reset();
    }
};

void count_allocs(benchmark::State& state, std::size_t before) {
    // An average over the run: 5 allocations in 1000 calls show as 0.005, so a small fraction
    // points to a rare allocation and not to one per call.
    state.counters["allocs/call"] = benchmark::Counter(
        static_cast<double>(kova::bench::alloc_count() - before) / static_cast<double>(state.iterations()));
}

void BM_NativeControllerSetTargets(benchmark::State& state) {
    Rig rig;
    Joints t{};
    // Taken after the rig is built, so its allocations are not charged to the calls.
    const auto before = kova::bench::alloc_count();
    for (auto _ : state) {
        // A tiny step gives each call a new target instead of repeating the last one.
        t[0] += 1e-6;
        benchmark::DoNotOptimize(rig.controller->set_targets(t));
    }
    count_allocs(state, before);
}
BENCHMARK(BM_NativeControllerSetTargets);

void BM_NativeControllerGetPositions(benchmark::State& state) {
    Rig rig;
    const auto before = kova::bench::alloc_count();
    for (auto _ : state) benchmark::DoNotOptimize(rig.controller->get_positions());
    count_allocs(state, before);
}
BENCHMARK(BM_NativeControllerGetPositions);

void BM_NativeSessionSetTargetThroughSlot(benchmark::State& state) {
    Rig rig;
    JointRows rows{};
    const auto before = kova::bench::alloc_count();
    for (auto _ : state) benchmark::DoNotOptimize(rig.session->set_target_position(rows));
    count_allocs(state, before);
}
BENCHMARK(BM_NativeSessionSetTargetThroughSlot);

// One frame in, one frame out: the steady state with a consumer keeping up.
void BM_NativeGlovePushAndDrain(benchmark::State& state) {
    auto sink = TactileFrameSink::create();
    std::vector<float> pressure(kTactileCells, 1.0f);
    TactileFrameRecord out;
    // Sixteen bits wide, so in a long run it wraps from 65535 to 0.
    std::uint16_t seq = 0;
    const auto before = kova::bench::alloc_count();
    for (auto _ : state) {
        kova_hand_native_push_tactile_frame(sink.get(), 1, ++seq, seq, pressure.data());
        // Taking the frame out again keeps the channel from filling up, so the dropping path stays
        // out of this figure. The record is reused between rounds.
        benchmark::DoNotOptimize(sink->receiver.try_recv(out));
    }
    count_allocs(state, before);
}
BENCHMARK(BM_NativeGlovePushAndDrain);

// Channel full: every push drops the oldest frame first.
void BM_NativeGlovePushDropOldest(benchmark::State& state) {
    auto sink = TactileFrameSink::create();
    std::vector<float> pressure(kTactileCells, 1.0f);
    std::uint16_t seq = 0;
    // Fills the channel before the allocation count is read, so the loop starts in the full state
    // and these first pushes are left out of the average.
    for (int i = 0; i < 4; ++i) kova_hand_native_push_tactile_frame(sink.get(), 1, ++seq, seq, pressure.data());
    const auto before = kova::bench::alloc_count();
    for (auto _ : state) kova_hand_native_push_tactile_frame(sink.get(), 1, ++seq, seq, pressure.data());
    count_allocs(state, before);
}
BENCHMARK(BM_NativeGlovePushDropOldest);

}  // namespace
