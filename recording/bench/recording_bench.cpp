// Recording throughput: four channels of 744-value TactileFrame JSON fed at a paced total rate,
// per compression; prints messages/s and MB/s written, frames lost, the p99 receive-to-write
// latency and the longest single write (a chunk flush). Usage: kova_recording_bench [seconds]
#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "../tests/fake_source.hpp"
#include "kova/core/schemas.hpp"
#include "kova/json/writer.hpp"
#include "kova/rt/runtime.hpp"

namespace fs = std::filesystem;
using namespace kova::recording;
using namespace kova::recording::testing;
namespace rt = kova::rt;

namespace {

// The fixed seed gives the same frames on every invocation, so compressions and rates are compared
// on identical input. Random readings in 0 to 4 keep the JSON from being trivially repetitive,
// which would flatter the compressors.
std::vector<std::string> tactile_frames(int n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.0f, 4.0f);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        kova::core::schemas::TactileFrame f;
        f.header = {static_cast<std::uint32_t>(i), 1'700'000'000'000'000ull + i * 1000ull, "left_glove"};
        f.data.resize(744);
        for (float& v : f.data) v = d(rng);
        out.push_back(kova::json::to_json(f));
    }
    return out;
}

struct Run {
    double msgs_per_s = 0, mb_per_s = 0, p99_ms = 0, max_write_ms = 0;
    std::uint64_t fed = 0, written = 0, lost = 0, file_size = 0;
};

Run run(const rt::Runtime& runtime, Compression comp, int total_rate, double seconds, const fs::path& path,
        const std::vector<std::string>& frames) {
    constexpr int kChannels = 4;
    RecordingConfig cfg;
    cfg.compression = comp;
    for (int c = 0; c < kChannels; ++c) {
        ChannelSpec s;
        s.topic = "SN" + std::to_string(c) + "/tactile";
        s.schema_id = 0x0100;
        cfg.channels.push_back(s);
    }
    std::vector<Feed> feeds;
    SubscriptionFactories f;
    // Each call keeps the feeding side in `feeds` and hands only the read function to the engine.
    // The vector may reallocate while channels are being opened, so producers start indexing it
    // only after start_recording has returned.
    f.global = [&](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
        feeds.push_back(make_feed());
        return std::move(feeds.back().fn);
    };
    std::mutex mu;
    std::vector<std::uint64_t> latency;
    // Room for the expected samples plus a tenth, e.g. 20000/s for 2 s reserves 44016, so the
    // observer does not stall the encoder by growing the vector mid-run.
    latency.reserve(static_cast<std::size_t>(total_rate * seconds * 1.1) + 16);
    std::uint64_t max_write = 0;
    StartOptions o;
    o.write_observer = [&](const WriteTiming& t) {
        std::lock_guard l(mu);  // uncontended: only the encoder task calls it
        // These are wall clock readings, which can step backwards; clamping to 0 keeps the
        // unsigned subtraction from wrapping into a huge latency.
        latency.push_back(t.write_end_ns > t.receive_ns ? t.write_end_ns - t.receive_ns : 0);
        max_write = std::max(max_write, t.write_end_ns - t.write_start_ns);
    };
    auto h = start_recording(runtime.handle(), path, cfg, {}, f, o);
    if (!h) throw std::runtime_error(h.error().text());
    std::atomic<std::uint64_t> fed{0};
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    std::vector<std::thread> producers;
    for (int c = 0; c < kChannels; ++c) {
        producers.emplace_back([&, c] {
            // Frames per channel and millisecond: a total of 20000/s gives 5, 80000/s gives 20. A
            // fractional share stays in `due` and carries over to later ticks.
            const double per_ms = total_rate / double(kChannels) / 1000.0;
            double due = 0;
            // Each channel starts at a different frame, so the four do not send the same payload
            // in step.
            std::size_t k = c;
            for (auto t = begin; t < end; t += std::chrono::milliseconds(1)) {
                // Ticks are absolute times from `begin`: a producer that falls behind returns from
                // the sleep at once and catches up, so the average rate holds.
                std::this_thread::sleep_until(t);
                due += per_ms;
                for (; due >= 1.0; due -= 1.0) {
                    feeds[c].frame(frames[k++ % frames.size()]);
                    fed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    // Let the sources empty before stopping (stop cancels the channel recorders).
    for (Feed& fd : feeds) fd.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The outer result tells whether the task itself completed, the inner one whether the
    // recording finished. The encoder has ended by then, so `latency` and `max_write` are read
    // below without the lock.
    auto r = runtime.block_on(stop_recording(std::move(*h)));
    if (!r || !*r) throw std::runtime_error("stop failed");
    Run out;
    out.fed = fed.load();
    out.written = (*r)->total_frames;
    out.lost = out.fed - out.written;  // dropped on a full buffer, or never taken from the source
    out.file_size = (*r)->file_size;
    out.msgs_per_s = out.written / seconds;
    std::uint64_t bytes = 0;
    // Counts JSON payload before compression, approximated by cycling through the frames as if one
    // channel had written them all; the compressed size is in `file_size`.
    for (std::uint64_t i = 0; i < out.written; ++i) bytes += frames[i % frames.size()].size();
    out.mb_per_s = bytes / seconds / 1e6;
    std::sort(latency.begin(), latency.end());
    // With 40000 samples this picks index 39600 of the sorted list; the index stays below the size
    // for any non-empty list. Dividing by 1e6 turns nanoseconds into milliseconds.
    if (!latency.empty()) out.p99_ms = latency[latency.size() * 99 / 100] / 1e6;
    out.max_write_ms = max_write / 1e6;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    rt::Runtime runtime = rt::Runtime::multi_thread("recording-bench", 4);
    const auto frames = tactile_frames(64);
    // The process id keeps benches running side by side off each other's file; within one process
    // every run truncates and reuses it.
    const fs::path path = fs::temp_directory_path() / ("kova_recording_bench_" + std::to_string(::getpid()) + ".mcap");
    std::printf("recording: 4 channels of TactileFrame JSON (%zu bytes each), 4 MiB chunks, %.1f s per run\n",
                frames[0].size(), seconds);
    std::printf("%-5s %8s %10s %8s %8s %8s %10s %12s\n", "comp", "rate/s", "written/s", "MB/s", "lost", "p99 ms",
                "max write", "file MB");
    for (Compression comp : {Compression::Lz4, Compression::Zstd, Compression::None}) {
        int best = 0;
        for (int rate : {20000, 40000, 80000}) {
            Run r = run(runtime, comp, rate, seconds, path, frames);
            std::printf("%-5s %8d %10.0f %8.1f %8llu %8.2f %8.2f ms %12.1f\n",
                        std::string(compression_text(comp)).c_str(), rate, r.msgs_per_s, r.mb_per_s,
                        static_cast<unsigned long long>(r.lost), r.p99_ms, r.max_write_ms, r.file_size / 1e6);
            // Rates ascend, so the last loss-free one is the highest: no loss at 20000 and 40000
            // but some at 80000 leaves 40000. It stays 0 when every rate lost frames.
            if (r.lost == 0) best = rate;
        }
        std::printf("%-5s highest paced rate without loss: %d messages/s%s\n",
                    std::string(compression_text(comp)).c_str(), best,
                    comp == Compression::Lz4 ? (best >= 20000 ? " (target 20000: met)" : " (target 20000: MISSED)") : "");
    }
    fs::remove(path);
    return 0;
}
