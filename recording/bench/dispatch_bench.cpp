// The whole recording path from an in-process native device: device stream, subscription hub,
// forwarder (decode + JSON), channel recorder, encoder and file. Two runs:
//   tactile: 744-value TactileFrame on four topics at a paced total rate, Lz4;
//   glove:   the glove's topic set at its device rates (tactile and zones 100 Hz, EMF 120 Hz, six
//            IMUs 100 Hz).
// Prints fed, written and lost messages. Usage: kova_recording_dispatch_bench [tactile_rate]
// [tactile_seconds] [glove_seconds]
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "kova/client/capability.hpp"
#include "kova/client/encode.hpp"
#include "kova/recording/engine.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/sdk/device.hpp"
#include "device_channels.hpp"
#include "test_backend.hpp"

namespace fs = std::filesystem;
namespace schemas = kova::core::schemas;
using namespace kova::recording;
namespace rt = kova::rt;

namespace {

struct Topic {
    std::string path;
    std::uint16_t schema;
    double rate_hz;
    std::vector<std::uint8_t> sample;  // compact encoding
};

template <class T>
std::vector<std::uint8_t> enc(const T& v) {
    return *kova::client::encode_payload<T>(v, 0);
}

std::vector<std::uint8_t> tactile_sample() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.0f, 4.0f);
    schemas::TactileFrame f;
    f.header = {1, 1'700'000'000'000'000ull, "left_glove"};
    f.data.resize(744);
    for (float& v : f.data) v = d(rng);
    return enc(f);
}

struct RunResult {
    std::uint64_t fed = 0, written = 0, dropped = 0, file_size = 0;
    double seconds = 0;
};

RunResult run(const rt::Runtime& runtime, const std::string& sn, const std::vector<Topic>& topics, double seconds,
           const fs::path& path) {
    kova::sdk::test::private_home();
    kova::client::NodeType t{1, {}};
    std::uint16_t rid = 1;
    for (const auto& tp : topics) t.resources.push_back({tp.path, rid++, tp.schema, kova::client::kAccessSub, 2, false});
    auto backend = std::make_shared<kova::sdk::test::CountingBackend>();
    auto device = kova::sdk::device_new(
        kova::sdk::test::native_handle(backend, sn, kova::client::build_capability({t}, {{"", 0, 1}})));

    std::vector<std::pair<std::string, std::uint16_t>> paths;
    for (const auto& tp : topics) paths.emplace_back(tp.path, tp.schema);
    const auto cfg = kova::recording::bench::device_channels(sn, paths);
    const auto f = kova::recording::bench::device_factories(device);
    auto h = start_recording(runtime.handle(), path, cfg, {sn}, f);
    if (!h) throw std::runtime_error(h.error().text());

    std::atomic<std::uint64_t> fed{0};
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    std::vector<std::thread> producers;
    for (const auto& tp : topics) {
        producers.emplace_back([&, tp] {
            const double per_ms = tp.rate_hz / 1000.0;
            auto sample = kova::sdk::test::sample(tp.sample);
            double due = 0;
            for (auto now = begin; now < end; now += std::chrono::milliseconds(1)) {
                std::this_thread::sleep_until(now);
                due += per_ms;
                for (; due >= 1.0; due -= 1.0) {
                    backend->send(tp.path, sample);
                    fed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& p : producers) p.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the channels drain
    auto r = runtime.block_on(stop_recording(std::move(*h)));
    kova::sdk::unregister_device(sn);
    if (!r || !*r) throw std::runtime_error(r && !*r ? (*r).error().text() : "stop failed");
    RunResult out;
    out.fed = fed.load();
    out.written = (*r)->total_frames;
    out.dropped = (*r)->quality.dropped_frames;
    out.file_size = (*r)->file_size;
    out.seconds = seconds;
    return out;
}

void print(const char* name, const RunResult& r) {
    std::printf("%-8s %6.0f s  fed %9llu  written %9llu  %8.0f msg/s  lost %6llu  dropped %6llu  file %7.1f MB\n",
                name, r.seconds, static_cast<unsigned long long>(r.fed), static_cast<unsigned long long>(r.written),
                r.written / r.seconds, static_cast<unsigned long long>(r.fed - std::min(r.fed, r.written)),
                static_cast<unsigned long long>(r.dropped), r.file_size / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const double tactile_rate = argc > 1 ? std::atof(argv[1]) : 20000.0;
    const double tactile_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const double glove_seconds = argc > 3 ? std::atof(argv[3]) : 60.0;
    const rt::Runtime runtime = rt::Runtime::multi_thread("dispatch-bench", 4);
    const fs::path dir = fs::temp_directory_path() / ("kova-dispatch-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("recording from an in-process device (hub, forwarder, encoder, Lz4 file)\n");

    const auto tactile = tactile_sample();
    std::vector<Topic> four;
    for (int c = 0; c < 4; ++c) four.push_back({"tactile" + std::to_string(c), 0x0100, tactile_rate / 4, tactile});
    const RunResult a = run(runtime, "BENCHTACTILE", four, tactile_seconds, dir / "tactile.mcap");
    print("tactile", a);

    schemas::TactileZones zones{};
    schemas::EmfRawData emf{};
    schemas::ImuData imu{};
    std::vector<Topic> glove = {{"tactile", 0x0100, 100, tactile},
                                {"tactile_zones", 0x0102, 100, enc(zones)},
                                {"emf_raw_data", 0x0104, 120, enc(emf)}};
    for (const char* site : {"palm", "thumb", "index", "middle", "ring", "pinky"})
        glove.push_back({std::string("imu_raw/") + site, 0x0105, 100, enc(imu)});
    const RunResult b = run(runtime, "BENCHGLOVE", glove, glove_seconds, dir / "glove.mcap");
    print("glove", b);
    fs::remove_all(dir);
    const bool ok = a.written == a.fed && a.written / a.seconds >= 20000 * 0.99 && b.written == b.fed;
    std::printf("target (>= 20000 TactileFrame msg/s with Lz4, nothing lost in either run): %s\n", ok ? "met" : "MISSED");
    return 0;
}
