// The Zenoh device backend: GET round trips against a native queryable peer, and 3 KB samples at
// 1 kHz fanned out to 8 raw receivers, over TCP on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "kova/client/zenoh/backend.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/zenoh/loopback.hpp"

namespace {

namespace z = kova::zenoh;
namespace lb = kova::zenoh::loopback;
using namespace kova::client;
namespace rt = kova::rt;

z::Session open_on_loopback(const std::vector<std::string>& listen, const std::vector<std::string>& connect) {
    auto c = zenoh_transport_config();
    if (!c) throw std::runtime_error(c.error().to_string());
    if (auto r = lb::restrict_to_loopback(*c, listen, connect); !r) throw std::runtime_error(r.error());
    return z::Session::open(*c).value();
}

// Holds both ends of the link. `device` listens and answers GETs, while `ours` connects to it and
// carries the backend under test.
struct Setup {
    z::Session device, ours;
    z::Queryable value;
    std::shared_ptr<ZenohBackend> backend;
    Setup() {
        const auto port = lb::free_port();
        // The listening session has to be open before `ours` connects to the same port.
        device = open_on_loopback({lb::endpoint(port)}, {});
        ours = open_on_loopback({}, {lb::endpoint(port)});
        value = device.declare_queryable("kova/BENCH/value", [](z::Query q) {
            static const z::Bytes payload(64, 7);
            (void)q.reply(q.key(), payload);
        }).value();
        backend = std::make_shared<ZenohBackend>(rt::Runtime::multi_thread("bench-zenoh", 2), ZenohProxy{"BENCH", ours},
                                                 std::make_shared<std::atomic<std::int64_t>>(0), zenoh_noop_task());
        // Discovery takes time after both sessions open, so GETs are retried up to 500 times, 10
        // ms apart, until one succeeds. After that setup goes on regardless, and failures surface
        // in the benchmarks.
        for (int i = 0; i < 500 && !backend->get_raw("value"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static Setup& get() {
        // Allocated once and never deleted: both benchmarks share the connected sessions, and no
        // session is torn down during static destruction.
        static Setup* s = new Setup();
        return *s;
    }
};

void BM_ZenohBackendGet(benchmark::State& state) {
    auto& s = Setup::get();
    std::vector<double> us;
    // Room for 65536 entries against 5000 iterations, so the vector does not reallocate while
    // timing.
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = s.backend->get_raw("value");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    // Percentiles are read by position in the sorted times: with 5000 entries, p50 is element 2500
    // and p99 is element 4950.
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
}
BENCHMARK(BM_ZenohBackendGet)->UseRealTime()->Iterations(5000);

void BM_ZenohBackendFanout1kHz(benchmark::State& state) {
    auto& s = Setup::get();
    constexpr int kReceivers = 8, kSamples = 1000;
    for (auto _ : state) {
        std::vector<SampleReceiver> rx;
        // All eight receivers subscribe to the same name, which the device side addresses with the
        // `kova/BENCH/` prefix. Only the receiver half of each result is kept.
        for (int i = 0; i < kReceivers; ++i) rx.push_back(s.backend->subscribe_raw("fan").value().second);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the subscriber reaches the device side
        const z::Bytes sample(3 * 1024, 1);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kSamples; ++i) {
            (void)s.device.put("kova/BENCH/fan", sample);
            // Advancing `next` by a fixed millisecond keeps the average rate at 1 kHz even when a
            // put or a wake-up runs late.
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
        std::uint64_t received = 0, lost = 0;
        // Reading starts after the last put, so up to 1000 samples wait in each receiver, and the
        // drain does not compete with publishing.
        for (auto& r : rx) {
            for (int i = 0; i < kSamples; ++i) {
                auto v = rt::wait_for(r.recv(), std::chrono::seconds(2));
                if (!v || !*v) {
                    // A timeout or a failed receive writes off the rest of this receiver's
                    // samples: stopping at i = 990 adds 10. Received and lost therefore add up to
                    // 8000.
                    lost += kSamples - i;
                    break;
                }
                ++received;
            }
        }
        state.counters["received"] = static_cast<double>(received);
        state.counters["lost"] = static_cast<double>(lost);
    }
}
BENCHMARK(BM_ZenohBackendFanout1kHz)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
