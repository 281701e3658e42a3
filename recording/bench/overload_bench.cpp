// Recording under a rising load, from an in-process native device through the hub, the forwarder,
// the channel recorders and the encoder into an Lz4 file: one channel and eight channels of
// TactileFrame at total rates from 1k to 100k messages/s. Per rate it prints sent, written, dropped
// (every loss on the way: device stream forwarder, subscription, frame buffer) and the longest gap
// between two live statuses. Each rate runs three times (in rounds over all rates) and the run of
// the middle written count is shown with the range of the three, so that other work on the machine
// does not pass for a fall. Checks, over every run: written + dropped = sent, a status at least
// every 1.5 s; over the middle runs: written never falls as the rate rises (within 5 %).
// Usage: kova_recording_overload_bench [seconds per rate [channels rate]] (one row, for profiling)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "kova/client/capability.hpp"
#include "kova/client/encode.hpp"
#include "kova/recording/engine.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/device.hpp"
#include "device_channels.hpp"
#include "test_backend.hpp"

namespace fs = std::filesystem;
namespace schemas = kova::core::schemas;
using namespace kova::recording;
namespace rt = kova::rt;

namespace {

std::vector<std::uint8_t> tactile_sample() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.0f, 4.0f);
    schemas::TactileFrame f;
    f.header = {1, 1'700'000'000'000'000ull, "left_glove"};
    f.data.resize(744);
    for (float& v : f.data) v = d(rng);
    return *kova::client::encode_payload<schemas::TactileFrame>(f, 0);
}

struct Row {
    std::uint64_t sent = 0, written = 0, dropped = 0;
    double max_status_gap_s = 0;
    std::size_t statuses = 0;
};

Row run(const rt::Runtime& runtime, int channels, double rate, double seconds, const fs::path& path,
        const std::vector<std::uint8_t>& bytes) {
    static int serial = 0;
    const std::string sn = "OVERLOAD" + std::to_string(++serial);
    kova::client::NodeType t{1, {}};
    for (int c = 0; c < channels; ++c)
        t.resources.push_back({"tactile" + std::to_string(c), static_cast<std::uint16_t>(c + 1), 0x0100,
                               kova::client::kAccessSub, 2, false});
    auto backend = std::make_shared<kova::sdk::test::CountingBackend>();
    auto device = kova::sdk::device_new(
        kova::sdk::test::native_handle(backend, sn, kova::client::build_capability({t}, {{"", 0, 1}})));

    std::vector<std::pair<std::string, std::uint16_t>> paths;
    for (int c = 0; c < channels; ++c) paths.emplace_back("tactile" + std::to_string(c), 0x0100);
    const auto cfg = kova::recording::bench::device_channels(sn, paths);
    const auto f = kova::recording::bench::device_factories(device);
    auto h = start_recording(runtime.handle(), path, cfg, {sn}, f);
    if (!h) throw std::runtime_error(h.error().text());

    Row row;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> live_count{0};
    std::atomic<std::int64_t> last_change_ns{0};
    const auto t0 = std::chrono::steady_clock::now();
    auto since_t0 = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count(); };
    std::thread watcher([&, status = h->status]() mutable {
        auto last = std::chrono::steady_clock::now();
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto now = std::chrono::steady_clock::now();
            auto changed = status.has_changed();
            if (!changed) break;  // the recording's status stream ended
            if (*changed) {
                const std::uint64_t n = status.borrow_and_update().frame_count;
                ++row.statuses;
                if (n != live_count.load()) last_change_ns = since_t0();
                live_count = n;
                last = now;
            }
            row.max_status_gap_s = std::max(row.max_status_gap_s, std::chrono::duration<double>(now - last).count());
        }
    });

    std::atomic<std::uint64_t> sent{0};
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    std::vector<std::thread> producers;
    for (int c = 0; c < channels; ++c) {
        producers.emplace_back([&, c] {
            const std::string topic = "tactile" + std::to_string(c);
            // One immutable sample sent again and again: the feed itself costs next to nothing,
            // so the CPU goes to the stages measured.
            const auto one = kova::sdk::test::sample(bytes);
            const double per_ms = rate / channels / 1000.0;
            double due = 0;
            for (auto now = begin; now < end; now += std::chrono::milliseconds(1)) {
                std::this_thread::sleep_until(now);
                due += per_ms;
                for (; due >= 1.0; due -= 1.0)
                    if (backend->send(topic, one)) sent.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& p : producers) p.join();
    // Let the stages drain: the live count has stayed the same over a status or more.
    last_change_ns = since_t0();
    for (int i = 0; i < 600 && since_t0() - last_change_ns.load() < 1'500'000'000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done.store(true);
    watcher.join();
    auto r = runtime.block_on(stop_recording(std::move(*h)));
    kova::sdk::unregister_device(sn);
    if (!r || !*r) throw std::runtime_error(r && !*r ? (*r).error().text() : "stop failed");
    row.sent = sent.load();
    row.written = (*r)->total_frames;
    row.dropped = (*r)->quality.dropped_frames;
    std::error_code ec;
    fs::remove(path, ec);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    kova::sdk::test::private_home();
    const rt::Runtime runtime = rt::Runtime::multi_thread("overload-bench", 4);
    const fs::path dir = fs::temp_directory_path() / ("kova-overload-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto bytes = tactile_sample();
    std::printf("recording TactileFrame under a rising load (hub, forwarder, encoder, Lz4 file), %.0f s per rate\n",
                seconds);
    std::printf("%3s %8s %9s %9s %9s %10s %13s %8s %8s\n", "ch", "rate/s", "sent", "written", "dropped", "written/s",
                "of 3 runs", "statuses", "max gap");
    std::vector<int> channel_counts{1, 8};
    std::vector<double> rates{1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5};
    if (argc > 3) {
        channel_counts = {std::atoi(argv[2])};
        rates = {std::atof(argv[3])};
    }
    bool sums = true, rising = true, statuses = true;
    for (int channels : channel_counts) {
        // Rounds over every rate, so that other work on the machine that comes and goes falls on
        // all rates alike, not on the later ones.
        std::vector<std::vector<Row>> runs(rates.size());
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < rates.size(); ++i)
                runs[i].push_back(run(runtime, channels, rates[i], seconds, dir / "overload.mcap", bytes));
        std::uint64_t best = 0;
        for (std::size_t i = 0; i < rates.size(); ++i) {
            double max_gap = 0;
            for (const Row& r : runs[i]) {
                sums &= r.written + r.dropped == r.sent;
                max_gap = std::max(max_gap, r.max_status_gap_s);
            }
            statuses &= max_gap <= 1.5;
            std::sort(runs[i].begin(), runs[i].end(), [](const Row& a, const Row& b) { return a.written < b.written; });
            const Row& r = runs[i][1];
            std::printf("%3d %8.0f %9llu %9llu %9llu %10.0f %6.0f-%-6.0f %8zu %7.2fs\n", channels, rates[i],
                        static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.written),
                        static_cast<unsigned long long>(r.dropped), r.written / seconds,
                        runs[i].front().written / seconds, runs[i].back().written / seconds, r.statuses, max_gap);
            std::fflush(stdout);
            rising &= r.written >= best * 0.95;
            best = std::max(best, r.written);
        }
    }
    fs::remove_all(dir);
    std::printf("written + dropped = sent at every rate: %s\n", sums ? "met" : "MISSED");
    std::printf("written never falls as the rate rises (5 %% margin): %s\n", rising ? "met" : "MISSED");
    std::printf("a status at least every 1.5 s: %s\n", statuses ? "met" : "MISSED");
    return 0;
}
