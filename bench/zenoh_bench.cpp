// Zenoh: put → subscriber latency and throughput between our session (the process session's
// transport configuration) and a second native session, over TCP on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kova/client/zenoh/session.hpp"
#include "kova/zenoh/loopback.hpp"

namespace {

namespace z = kova::zenoh;
namespace lb = kova::zenoh::loopback;
using Clock = std::chrono::steady_clock;

// Both sessions live in one process, so a stamp taken by the sender can be subtracted from the
// same steady clock in the subscriber callback.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

z::Session open_session(const std::vector<std::string>& listen, const std::vector<std::string>& connect) {
    auto c = kova::client::zenoh_transport_config();
    if (!c) throw std::runtime_error(c.error().to_string());
    if (auto r = lb::restrict_to_loopback(*c, listen, connect); !r) throw std::runtime_error(r.error());
    auto s = z::Session::open(*c);
    if (!s) throw std::runtime_error(s.error());
    return *s;
}

// `other` must listen before `ours` connects to its port. Subscribers are declared on `other` and
// publishers on `ours`, so messages cross the TCP link.
struct Pair {
    z::Session ours, other;
    Pair() {
        auto port = lb::free_port();
        other = open_session({lb::endpoint(port)}, {});
        ours = open_session({}, {lb::endpoint(port)});
    }
    static Pair& get() {
        static Pair* p = new Pair();  // sessions live for the whole run
        return *p;
    }
};

// Written by the subscriber callback and polled by the benchmark thread, hence the atomics.
struct Receiver {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> last_latency_ns{0};
};

// The callback keeps a reference to `rx`, so the `Receiver` must outlive the returned subscriber.
// Both benchmarks declare `rx` first, which makes the subscriber go first on scope exit.
z::Subscriber subscribe(const std::string& key, Receiver& rx) {
    auto sub = Pair::get().other.declare_subscriber(key, [&rx](const z::SampleView& v) {
        std::int64_t sent = 0;
        if (v.payload.size() >= sizeof sent) std::memcpy(&sent, v.payload.data(), sizeof sent);
        // The latency is stored before the count is raised with release order. A reader that sees
        // the new count through an acquire load therefore also sees this latency. The throughput
        // run sends filler instead of a stamp and ignores the value.
        rx.last_latency_ns.store(now_ns() - sent, std::memory_order_relaxed);
        rx.count.fetch_add(1, std::memory_order_release);
    });
    if (!sub) throw std::runtime_error(sub.error());
    return std::move(*sub);
}

z::Publisher publisher(const std::string& key, bool express) {
    auto pub = Pair::get().ours.declare_publisher(key, express);
    if (!pub) throw std::runtime_error(pub.error());
    // Waits up to about 5 s for the subscriber to be matched, because messages put earlier would
    // have no receiver. A failed status query counts as not matched yet, and the publisher is
    // returned even if no match came.
    for (int i = 0; i < 500 && !pub->matching_status().value_or(false); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::move(*pub);
}

// One message at a time: put, wait until the subscriber has it. Express publisher (no batching).
void BM_ZenohPutToSubscriberLatency(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string key = "kova/BENCH/latency/" + std::to_string(size);
    Receiver rx;
    auto sub = subscribe(key, rx);
    auto pub = publisher(key, true);
    std::vector<std::uint8_t> payload(size, 0x5a);
    std::vector<std::int64_t> lat;
    lat.reserve(1 << 16);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        std::int64_t t = now_ns();
        // The stamp takes the first eight bytes, so `size` must be at least 8; the registered
        // sizes are 64 and 3072.
        std::memcpy(payload.data(), &t, sizeof t);
        (void)pub.put(payload);
        ++expected;
        auto give_up = Clock::now() + std::chrono::seconds(1);
        // Spinning notices the arrival without a sleep delay. The recorded latency ends in the
        // callback, so this loop affects the iteration time but not the percentiles.
        while (rx.count.load(std::memory_order_acquire) < expected && Clock::now() < give_up) {
        }
        if (rx.count.load() < expected) {
            expected = rx.count.load();  // lost (should not happen on loopback); not counted
            continue;
        }
        lat.push_back(rx.last_latency_ns.load(std::memory_order_relaxed));
    }
    std::sort(lat.begin(), lat.end());
    // The rank is cut to a whole index and nanoseconds become microseconds: with 20000 entries,
    // p99 reads element 19799.
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<std::size_t>(p * (lat.size() - 1))] / 1000.0; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["delivered"] = static_cast<double>(lat.size());
}
BENCHMARK(BM_ZenohPutToSubscriberLatency)->Arg(64)->Arg(3072)->Iterations(20000)->UseRealTime();

// Back-to-back puts; rate = messages the subscriber received per second of wall time until the
// last one arrived (or a short grace period passed).
void BM_ZenohThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool express = state.range(1) != 0;
    const std::string key = "kova/BENCH/rate/" + std::to_string(size) + (express ? "/x" : "/b");
    Receiver rx;
    auto sub = subscribe(key, rx);
    auto pub = publisher(key, express);
    std::vector<std::uint8_t> payload(size, 0x5a);
    constexpr std::uint64_t kBurst = 200000;
    double sent = 0, received = 0, seconds = 0;
    for (auto _ : state) {
        // The counter runs on across iterations, so each burst is measured from its own starting
        // count.
        const std::uint64_t before = rx.count.load();
        const auto t0 = Clock::now();
        for (std::uint64_t i = 0; i < kBurst; ++i) (void)pub.put(payload);
        // The two seconds start after the last put and are not extended by arrivals.
        auto give_up = Clock::now() + std::chrono::seconds(2);
        std::uint64_t last = rx.count.load();
        // If the whole burst has arrived by now, the polling loop is skipped and the measured time
        // is simply that of the puts.
        auto last_change = Clock::now();
        while (last - before < kBurst && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto c = rx.count.load();
            if (c != last) {
                last = c;
                last_change = Clock::now();
            }
        }
        // Time stops at the last arrival seen, so waiting out the grace period for a lost message
        // does not lower the rate. Polling makes this late by roughly 200 µs.
        seconds += std::chrono::duration<double>(last_change - t0).count();
        sent += kBurst;
        received += static_cast<double>(last - before);
    }
    state.counters["msgs_per_s"] = seconds > 0 ? received / seconds : 0;
    // Three bursts send 600000 messages; if 594000 arrive, this reports 99.
    state.counters["delivered_pct"] = sent > 0 ? 100.0 * received / sent : 0;
}
BENCHMARK(BM_ZenohThroughput)
    ->ArgsProduct({{64, 3072}, {0, 1}})
    ->ArgNames({"bytes", "express"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
