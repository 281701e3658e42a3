// Runtime layer: broadcast fan-out of 3 KB shared samples, mpsc throughput, spawn+join cost.
// Heap allocations are counted during the measured phases (bench/alloc_count.cpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "kova/rt/rt.hpp"

namespace {

using namespace kova;
using Clock = std::chrono::steady_clock;

// The channel carries shared pointers to const samples, so the receivers all read one payload.
struct Sample {
    std::int64_t sent_ns;
    std::array<std::byte, 3072> payload;
};
using SamplePtr = std::shared_ptr<const Sample>;

// Steady clock, so times taken on different threads can be subtracted, and the paced producer can
// use the value as a sleep deadline.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// hardware_concurrency may return 0 when unknown; the clamp turns that into 2 and holds a
// 16-thread machine to 8.
std::size_t worker_count() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

// The alignment keeps each receiver's counter on its own 64-byte line, so receivers do not slow
// each other by updating neighbours.
struct alignas(64) Progress {
    std::atomic<std::uint64_t> seen{0};  // delivered + lagged
};

// Plain fields are enough: one task writes them, and run_fanout reads them after joining that
// task. Live progress goes through Progress instead.
struct ReceiverStats {
    std::vector<std::uint32_t> latency_ns;  // preallocated: recording never allocates
    std::uint64_t delivered = 0, lagged = 0;
};

// Keeps raw pointers to st and pr, so both must stay in place until the task is joined. The
// receiver is taken by value and lives in the coroutine.
rt::Task<void> receive_all(rt::broadcast::Receiver<SamplePtr> rx, ReceiverStats* st, Progress* pr) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r) {
            auto lat = now_ns() - (*r)->sent_ns;
            // Latencies above UINT32_MAX ns, about 4.29 s, are clipped to it. Deliveries beyond
            // the preallocated room are still counted, just not timed.
            if (st->delivered < st->latency_ns.size()) st->latency_ns[st->delivered] = static_cast<std::uint32_t>(std::min<std::int64_t>(lat, UINT32_MAX));
            ++st->delivered;
            pr->seen.fetch_add(1, std::memory_order_release);
        } else if (r.error().is_lagged()) {
            // Lost samples count as seen too; otherwise the unpaced producer would wait forever
            // for a receiver to reach samples it can no longer get.
            st->lagged += r.error().lagged;
            pr->seen.fetch_add(r.error().lagged, std::memory_order_release);
        } else {
            co_return;
        }
    }
}

double p99_us(std::vector<ReceiverStats>& stats) {
    std::vector<std::uint32_t> all;
    // Copies just the filled part: the unused tail holds zeros from resize and would pull the
    // percentile down.
    for (auto& s : stats) all.insert(all.end(), s.latency_ns.begin(), s.latency_ns.begin() + static_cast<long>(std::min<std::uint64_t>(s.delivered, s.latency_ns.size())));
    if (all.empty()) return 0;
    // For 2000 values this is index 1980; rounding down keeps it below the size. nth_element then
    // places that one value without a full sort.
    auto k = all.size() * 99 / 100;
    std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
    return all[k] / 1000.0;
}

// One producer, N receiver tasks. `pace_ns` 0: as fast as the receivers keep up (the producer
// stays at most half a buffer ahead of the slowest); otherwise one sample per pace_ns.
void run_fanout(benchmark::State& state, std::int64_t pace_ns) {
    const auto n_rx = static_cast<std::size_t>(state.range(0));
    // Unpaced, the total stays at 1.6 million deliveries: 1600000 sends for one receiver, 200000
    // for 8, 25000 for 64. The floor of 20000 takes over above 80 receivers. Paced, 2000 sends at
    // 500000 ns last about one second.
    const std::uint64_t sends = pace_ns ? 2000 : std::max<std::uint64_t>(20000, 1600000 / n_rx);
    std::uint64_t deliveries = 0, lagged = 0, allocs = 0, total_sends = 0;
    double seconds = 0, p99 = 0;
    for (auto _ : state) {
        auto rt = rt::Runtime::multi_thread("bench-rt", worker_count());
        auto [tx, rx0] = rt::broadcast::channel<SamplePtr>(1024);
        // Both vectors get their final size before any task starts, since the tasks hold pointers
        // to the elements.
        std::vector<ReceiverStats> stats(n_rx);
        std::vector<Progress> progress(n_rx);
        std::vector<rt::JoinHandle<void>> hs;
        // Each subscription is made here, before the first send, so no receiver misses the start
        // of the stream.
        for (std::size_t i = 0; i < n_rx; ++i) {
            stats[i].latency_ns.resize(sends);
            hs.push_back(rt.spawn(receive_all(tx.subscribe(), &stats[i], &progress[i])));
        }
        { auto gone = std::move(rx0); }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // receivers parked

        const auto allocs_before = kova::bench::alloc_count();
        auto t0 = Clock::now();
        auto next = now_ns();
        for (std::uint64_t i = 0; i < sends; ++i) {
            if (pace_ns) {  // a device stream: the producer sleeps between samples
                // Deadlines advance from the previous deadline, not from the wake-up time, so a
                // late wake-up does not stretch the whole run.
                next += pace_ns;
                std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(next)));
            } else if (i % 64 == 0) {
                // Checked every 64 sends: the lead is at most 511 here and can reach 575 before
                // the next check, still within the 1024-slot channel.
                for (;;) {
                    std::uint64_t slowest = UINT64_MAX;
                    for (auto& p : progress) slowest = std::min(slowest, p.seen.load(std::memory_order_acquire));
                    if (i - slowest < 512) break;
                    std::this_thread::yield();
                }
            }
            // make_shared zeroes the whole sample, payload included; stamping sent_ns afterwards
            // keeps that out of the latency.
            auto s = std::make_shared<Sample>();
            s->sent_ns = now_ns();
            (void)tx.send(std::move(s));
        }
        { auto gone = std::move(tx); }
        // The sender is gone by now, so the tasks finish what is left and end; the measured time
        // includes this draining.
        for (auto& h : hs) (void)h.join_blocking();
        auto t1 = Clock::now();
        allocs += kova::bench::alloc_count() - allocs_before;
        total_sends += sends;

        seconds += std::chrono::duration<double>(t1 - t0).count();
        for (auto& s : stats) {
            deliveries += s.delivered;
            lagged += s.lagged;
        }
        // Reports the worst iteration's percentile, not one over all iterations pooled.
        p99 = std::max(p99, p99_us(stats));
    }
    state.counters["deliveries_per_s"] = deliveries / seconds;
    state.counters["p99_latency_us"] = p99;
    state.counters["lagged"] = static_cast<double>(lagged);
    // Beyond the one sample buffer the producer allocates per send.
    state.counters["allocs_per_delivery"] =
        deliveries ? (static_cast<double>(allocs) - static_cast<double>(total_sends)) / static_cast<double>(deliveries) : 0;
}

void BM_BroadcastFanout(benchmark::State& state) { run_fanout(state, 0); }
// Real time is used because most of the work runs on the runtime's threads, which the calling
// thread's CPU time would miss.
BENCHMARK(BM_BroadcastFanout)->Arg(1)->Arg(8)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Paced at 2 kHz (twice a 1 kHz device stream): latency when the receivers keep up.
void BM_BroadcastFanoutPaced2kHz(benchmark::State& state) { run_fanout(state, 500000); }
BENCHMARK(BM_BroadcastFanoutPaced2kHz)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MpscThroughput(benchmark::State& state) {
    const auto producers = static_cast<int>(state.range(0));
    constexpr std::uint64_t kPer = 200000;
    auto rt = rt::Runtime::multi_thread("bench-rt", worker_count());
    std::uint64_t items = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto [tx, rx] = rt::mpsc::channel<std::uint64_t>(1024);
        // Every item sent is a 1, so the sum is also the number of items received: 800000 per
        // iteration with four producers.
        auto consumer = [](rt::mpsc::Receiver<std::uint64_t> r) -> rt::Task<std::uint64_t> {
            std::uint64_t n = 0;
            while (auto v = co_await r.recv()) n += *v;
            co_return n;
        };
        auto t0 = Clock::now();
        auto h = rt.spawn(consumer(std::move(rx)));
        std::vector<std::thread> ths;
        for (int p = 0; p < producers; ++p) {
            // Each thread owns a copy of the sender. The consumer's loop ends once these copies
            // and the original are all gone, which is why tx is dropped below before joining.
            ths.emplace_back([s = tx] {
                for (std::uint64_t i = 0; i < kPer; ++i) (void)s.send_blocking(1);
            });
        }
        { auto gone = std::move(tx); }
        for (auto& t : ths) t.join();
        auto got = h.join_blocking();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        // A failed join adds no items, though its time has already been counted.
        items += got.value_or(0);
    }
    state.counters["items_per_s"] = items / seconds;
}
BENCHMARK(BM_MpscThroughput)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

rt::Task<int> trivial() { co_return 1; }

// Spawn from a plain thread and wait for the result.
void BM_SpawnJoinFromThread(benchmark::State& state) {
    auto rt = rt::Runtime::multi_thread("bench-rt", worker_count());
    for (auto _ : state) {
        auto h = rt.spawn(trivial());
        benchmark::DoNotOptimize(h.join_blocking());
    }
}
BENCHMARK(BM_SpawnJoinFromThread)->UseRealTime();

// Spawn and await from inside a task: the runtime's own cost.
void BM_SpawnJoinInTask(benchmark::State& state) {
    auto rt = rt::Runtime::multi_thread("bench-rt", worker_count());
    // One hop from the outer thread is spread over 1000 spawn and join pairs, run one after
    // another.
    constexpr int kBatch = 1000;
    for (auto _ : state) {
        auto body = []() -> rt::Task<int> {
            int sum = 0;
            for (int i = 0; i < kBatch; ++i) {
                auto h = rt::spawn(trivial());
                sum += (co_await h.join()).value_or(0);
            }
            co_return sum;
        };
        benchmark::DoNotOptimize(rt.spawn(body()).join_blocking());
    }
    // Counts the inner pairs, so the reported rate is per spawn and join.
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnJoinInTask)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
