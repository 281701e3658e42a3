// Host-computed subscriptions: the reuse of an existing virtual subscription, the creation of a
// three-level chain on a native (kind 2) test device, and the second-generation hand's
// joint_states conversion of one 20-joint frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/hand2_handlers.hpp"
#include "kova/sdk/subscription_hub.hpp"
#include "test_backend.hpp"
#include "virtual_test_table.hpp"

namespace {

using namespace kova::sdk;

struct VirtualBenchDevice {
    explicit VirtualBenchDevice(std::string s) : sn(std::move(s)) {
        test::private_home();
        test::vt::install();
        handle = test::vt::register_test_device(sn, test::vt::kTypeA, backend);
    }
    ~VirtualBenchDevice() {
        unregister_device(sn);
        set_virtual_table_source(nullptr);
    }
    std::shared_ptr<test::CountingBackend> backend = std::make_shared<test::CountingBackend>();
    std::string sn;
    std::shared_ptr<kova::client::DeviceHandle> handle;
};

// Time per reuse (one reference and one receiver of a live record); released after the loop.
void BM_VirtualReuse(benchmark::State& state) {
    VirtualBenchDevice dev("BENCH-VIRTUAL-REUSE");
    auto first = subscribe_virtual_untyped(dev.sn, "chain3", dev.handle);
    if (!first) {
        state.SkipWithError("subscribe failed");
        return;
    }
    std::vector<TopicSubscribeResult> held;
    held.reserve(1 << 22);
    for (auto _ : state) {
        auto r = subscribe_virtual_untyped(dev.sn, "chain3", dev.handle);
        held.push_back(std::move(*r));
        if (held.size() == held.capacity()) break;
    }
    for (auto& h : held) release_subscription(dev.sn, "chain3", h.reference);
    release_subscription(dev.sn, "chain3", first->reference);
}
BENCHMARK(BM_VirtualReuse);

// Time per creation of chain3 -> chain2 -> base -> device topic (three handlers, one device
// stream); the teardown is outside the timing.
void BM_VirtualChainCreate(benchmark::State& state) {
    VirtualBenchDevice dev("BENCH-VIRTUAL-CHAIN");
    for (auto _ : state) {
        auto r = subscribe_virtual_untyped(dev.sn, "chain3", dev.handle);
        state.PauseTiming();
        if (!r) {
            state.SkipWithError("subscribe failed");
            break;
        }
        release_subscription(dev.sn, "chain3", r->reference);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_VirtualChainCreate)->Unit(benchmark::kMicrosecond);

// Time per 20-joint realtime frame turned into a joint_states sample (decode, build, encode).
void BM_JointStatesFrame(benchmark::State& state) {
    kova::core::schemas::RealtimeStreamFrame f;
    f.header.seq = 1;
    f.header.timestamp_us = 1'700'000'000'000'000;
    f.header.frame_id = "hand";
    f.num_joints = 20;
    for (std::uint8_t i = 0; i < 20; ++i) f.joints.push_back({i, 0x237, 0.1f * i, 0.2f, 0.3f, 0.4f, 24.0f, 35.5f, 0});
    const EncodedSample in = make_sample(kova::core::postcard_to_vec(f));
    for (auto _ : state) {
        auto out = hand2::joint_states_step(in);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_JointStatesFrame);

}  // namespace
