// The subscription hub: 3 KB samples fanned out by one topic forwarder to 1, 8 and 64
// subscribers (the shared buffer, never a copy per subscriber), and the reuse of an existing
// topic subscription on one thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kova/sdk/device.hpp"
#include "test_backend.hpp"

namespace {

using namespace kova::sdk;

// Ties a registered device to a scope: the destructor's body unregisters the serial before any
// member is destroyed. backend and sn must stay members with their initialisers, because both are
// ready before the constructor body passes them to counting_handle.
struct BenchDevice {
    explicit BenchDevice(std::string sn) : sn(std::move(sn)) {
        test::private_home();
        // this->sn is needed: the plain name is the parameter, already moved from.
        device = device_new(test::counting_handle(backend, this->sn));
    }
    ~BenchDevice() { unregister_device(sn); }
    std::shared_ptr<test::CountingBackend> backend = std::make_shared<test::CountingBackend>();
    std::string sn;
    Device device;
};

// Items: deliveries (samples received by subscribers, lost ones not counted).
void BM_TopicFanout3K(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    constexpr int kSamples = 20000;
    BenchDevice dev("BENCH-HUB-FANOUT");
    // 65536 slots, above the 20001 samples sent in one round.
    dev.backend->topic_capacity = 1 << 16;
    std::vector<EncodedSample> samples;
    for (int i = 0; i < 64; ++i) samples.push_back(test::sample(std::vector<std::uint8_t>(3072, static_cast<std::uint8_t>(i))));
    // The end marker. The samples above are filled with 0 to 63, so none of them equals a buffer
    // of 0xff and stops a reader early.
    const auto last = test::sample(std::vector<std::uint8_t>(3072, 0xff));
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<TopicSubscribeResult> subs;
        for (int s = 0; s < subscribers; ++s) subs.push_back(*subscribe_topic(dev.sn, "topic/a", dev.device.handle));
        std::atomic<std::uint64_t> got{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (auto& sub : subs) {
            // rx is captured by value per thread. It points into subs, which must not grow while
            // the threads run.
            threads.emplace_back([&, rx = &sub.receiver] {
                std::uint64_t n = 0;
                ready.fetch_add(1);
                for (;;) {
                    auto r = rx->recv_blocking();
                    if (!r) {
                        // A lagged receiver reads on without counting what it lost; any other
                        // error ends its thread.
                        if (r.error().is_lagged()) continue;
                        break;
                    }
                    ++n;
                    // Tested after the count, so the marker is a delivery too: hence kSamples + 1
                    // in the share below.
                    if (*r == last) break;
                }
                got.fetch_add(n);
            });
        }
        while (ready.load() < subscribers) std::this_thread::yield();
        state.ResumeTiming();
        for (int i = 0; i < kSamples; ++i) dev.backend->send("topic/a", samples[i & 63]);
        dev.backend->send("topic/a", last);
        // The joins are timed, so a round lasts until the slowest subscriber has finished.
        for (auto& t : threads) t.join();
        state.PauseTiming();
        delivered += got.load();
        for (auto& sub : subs) release_subscription(dev.sn, "topic/a", sub.reference);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    // 1 means nothing was lost: with 8 subscribers, one round can deliver 8 * 20001 = 160008.
    state.counters["delivered_share"] =
        static_cast<double>(delivered) / (static_cast<double>(state.iterations()) * (kSamples + 1) * subscribers);
}
BENCHMARK(BM_TopicFanout3K)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// One subscribe of a topic that is already open, and its release.
void BM_TopicReuse(benchmark::State& state) {
    BenchDevice dev("BENCH-HUB-REUSE");
    // Holds a reference throughout, so the release inside the loop never drops the last one and
    // each subscribe finds the topic open.
    auto keep = subscribe_topic(dev.sn, "topic/a", dev.device.handle);
    for (auto _ : state) {
        auto again = subscribe_topic(dev.sn, "topic/a", dev.device.handle);
        benchmark::DoNotOptimize(again);
        release_subscription(dev.sn, "topic/a", again->reference);
    }
    release_subscription(dev.sn, "topic/a", keep->reference);
}
BENCHMARK(BM_TopicReuse);

}  // namespace
