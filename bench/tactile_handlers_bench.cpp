// Every tactile stream of one glove at 100 Hz through its handlers on the hub runtime: residual,
// binary map, zones cache and point cloud. Reports the per-frame latency from input to each output
// and the lag warnings met (target: none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/sdk/glove_tactile.hpp"

namespace {

namespace schemas = kova::core::schemas;
namespace sdk = kova::sdk;
using Clock = std::chrono::steady_clock;

// Atomic because the log sink adds to it from whichever thread emits the warning while the
// benchmark thread resets and reads it.
std::atomic<std::uint64_t> g_lag_lines{0};

// Matches on the message text alone, whatever the level, so a warning counts once however many
// messages it says were skipped.
void count_lags(kova::client::LogLevel, std::string_view, std::string_view text) {
    if (text.find("lagged") != std::string_view::npos) g_lag_lines.fetch_add(1, std::memory_order_relaxed);
}

// The 744 values stay within 0 to 1, and `k` shifts the sine's phase, so consecutive frames
// differ.
sdk::EncodedSample tactile(std::uint32_t k, std::uint64_t ts) {
    schemas::TactileFrame f;
    f.header = {k, ts, "tactile"};
    f.data.resize(744);
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = 0.5f + 0.5f * std::sin(0.01f * (i + k));
    return sdk::make_sample(kova::core::postcard_to_vec(f));
}

// The six zones hold 572 values together (308 + 50 + 45 + 60 + 54 + 55); only the header changes
// from frame to frame.
sdk::EncodedSample zones(std::uint32_t k, std::uint64_t ts) {
    schemas::TactileZones z;
    z.header = {k, ts, "tactile_zones"};
    z.palm.assign(308, 0.3f), z.thumb.assign(50, 0.3f), z.index.assign(45, 0.3f);
    z.middle.assign(60, 0.3f), z.ring.assign(54, 0.3f), z.pinky.assign(55, 0.3f);
    return sdk::make_sample(kova::core::postcard_to_vec(z));
}

sdk::EncodedSample skeleton(std::uint32_t k, std::uint64_t ts) {
    schemas::HandSkeleton s;
    s.header = {k, ts, "l_wrist"};
    s.joints.resize(21);
    for (std::size_t j = 0; j < 21; ++j) s.joints[j].pose.position = {0.004f * j, 0.001f * std::sin(0.1f * k), 0.0f};
    return sdk::make_sample(kova::core::postcard_to_vec(s));
}

// Waits for the next output; the latency in microseconds, or -1 after a second.
double await_output(sdk::SampleReceiver& rx, Clock::time_point sent) {
    // The deadline runs from `sent`, not from the call, so outputs awaited one after another for a
    // frame share a single second. If the first wait uses it up, the next returns -1 without
    // polling.
    const auto until = sent + std::chrono::seconds(1);
    while (Clock::now() < until) {
        if (rx.try_recv()) return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
        std::this_thread::yield();
    }
    return -1.0;
}

void BM_TactileStreamsAt100Hz(benchmark::State& state) {
    auto runtime = kova::rt::Runtime::multi_thread("tactile-bench", 2);
    auto store = sdk::param_store_new("BENCH-GLOVE", sdk::kDeviceTypeGlove, std::string(), {});
    kova::client::set_log_sink(&count_lags, kova::client::LogLevel::Warn);
    g_lag_lines = 0;
    std::vector<double> res_us, bin_us, cloud_us;
    for (auto _ : state) {
        auto [tac_tx, tac_rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(1024);
        auto [z_tx, z_rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(1024);
        auto [sk_tx, sk_rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(1024);
        auto residual = *sdk::glove::new_tactile_residual_handler(std::move(tac_rx), store, {}, runtime.handle());
        // Fed from the residual handler's output rather than the raw stream, so the binary latency
        // includes the residual stage.
        auto binary = *sdk::glove::new_tactile_binary_handler(residual.resubscribe(), store, {}, runtime.handle());
        auto cache = *sdk::glove::new_tactile_zones_cache_handler(std::move(z_rx), store, {}, runtime.handle());
        auto cloud = *sdk::glove::new_tactile_point_cloud_handler(std::move(sk_rx), store, {}, runtime.handle());
        const auto start = Clock::now();
        for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(state.range(0)); ++k) {
            // Each frame is due at an absolute time, so a slow frame does not shift the schedule;
            // frames already overdue go out without sleeping.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * k));
            const std::uint64_t ts = 1'000'000 + 10'000ull * k;
            // Zones are encoded and sent before the timer starts. Encoding the tactile and
            // skeleton samples falls after `sent` and is part of the latencies.
            z_tx.send(zones(k, ts));
            const auto sent = Clock::now();
            tac_tx.send(tactile(k, ts));
            sk_tx.send(skeleton(k, ts));
            // The outputs are polled in turn, so a binary time cannot be lower than the residual
            // time received for the same frame, nor a cloud time lower than the binary one.
            res_us.push_back(await_output(residual, sent));
            bin_us.push_back(await_output(binary, sent));
            cloud_us.push_back(await_output(cloud, sent));
            // The cache output is not timed, but it is drained each frame so that its receiver
            // does not build up a backlog.
            while (cache.try_recv()) {
            }
        }
    }
    kova::client::set_log_sink(nullptr);
    // Misses are stored as -1 and kept out of the mean: {100, -1, 300} gives mean 200, max 300 and
    // missing 1. If every wait timed out, the mean is 0.
    auto report = [&](const char* name, std::vector<double>& v) {
        double sum = 0, mx = 0;
        std::size_t missing = 0;
        for (double x : v) {
            if (x < 0) ++missing;
            else sum += x, mx = std::max(mx, x);
        }
        state.counters[std::string(name) + "_mean_us"] = v.size() > missing ? sum / double(v.size() - missing) : 0.0;
        state.counters[std::string(name) + "_max_us"] = mx;
        state.counters[std::string(name) + "_missing"] = double(missing);
    };
    report("residual", res_us);
    report("binary", bin_us);
    report("cloud", cloud_us);
    state.counters["lag_warnings"] = double(g_lag_lines.load());
}
// One iteration already covers 300 frames at 10 ms, about 3 s.
BENCHMARK(BM_TactileStreamsAt100Hz)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
