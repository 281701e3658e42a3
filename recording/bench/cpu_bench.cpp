// CPU per message of small messages (IMU JSON, about 580 bytes), lz4, 4 MiB chunks:
//   engine: six channels (or as given) fed in bursts every millisecond at a paced total rate, through the
//           channel recorders, the frame buffer and the encoder task into the file; the CPU of the
//           threads that feed the sources is left out;
//   hub:    the same through a real recording's path: an in-process device's six IMU streams
//           (compact encoding), the subscription hub's fan-out channels, the typed subscriptions
//           and their forwarders (decode + JSON), then as above; the CPU of the feeding threads
//           and of the hub's own threads (its stream forwarders) is left out, and the CPU of one
//           thread decoding and writing the same samples' JSON back to back is printed beside;
//   writer: the engine's own MCAP writer alone, with the engine's options, the same messages
//           written back to back on one thread.
// Prints one JSON line with the messages fed and written, the CPU seconds and the CPU per message,
// the engine's sync offsets (average, largest) and sync rate,
// and the C++ allocations per message outside the feeding threads (the frame's bytes, made by the
// feeding threads, are freed after the write).
// Usage: kova_recording_cpu_bench engine|hub|writer|writer-paced <path> [rate/s] [seconds] [period ms] [channels]
// (the period: how often the feeding threads and the paced writer wake, 1 ms by default; the rate is
// the total over the channels, six by default).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <thread>

#include "kova/client/capability.hpp"
#include "kova/client/encode.hpp"
#include "kova/core/schemas.hpp"
#include "kova/json/payload.hpp"
#include "kova/json/writer.hpp"
#include "kova/recording/engine.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/sdk/device.hpp"
#include "test_backend.hpp"

namespace fs = std::filesystem;
using namespace kova::recording;
namespace rt = kova::rt;

namespace {

std::atomic<std::uint64_t> g_news{0};
thread_local bool t_feeding = false;
int g_period_ms = 1;  // how often the feeding threads (and the paced writer) wake
int g_channels = 6;   // channels recorded

}  // namespace

void* operator new(std::size_t n) {
    if (!t_feeding) g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::uint16_t kImuSchema = 0x0105;

std::vector<kova::core::schemas::ImuData> imu_samples(int n) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> d(-10.0, 10.0);
    std::vector<kova::core::schemas::ImuData> out;
    for (int i = 0; i < n; ++i) {
        kova::core::schemas::ImuData m{};
        m.header.seq = static_cast<std::uint32_t>(i);
        m.header.timestamp_us = 1765000000123456ull + i * 1000ull;
        m.header.frame_id = "left_glove/imu_wrist_link_0";
        m.orientation = {d(rng) / 10, d(rng) / 10, d(rng) / 10, d(rng) / 10};
        m.angular_velocity = {d(rng), d(rng), d(rng)};
        m.linear_acceleration = {d(rng), d(rng), 9.81};
        for (auto* c : {&m.orientation_covariance, &m.angular_velocity_covariance, &m.linear_acceleration_covariance})
            for (std::size_t k = 0; k < 9; ++k) (*c)[k] = k % 4 == 0 ? 0.01 : 0.0;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::string> imu_frames(const std::vector<kova::core::schemas::ImuData>& samples) {
    std::vector<std::string> out;
    for (const auto& m : samples) out.push_back(kova::json::to_json(m));
    return out;
}

double cpu_s(clockid_t c) {
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_s() { return cpu_s(CLOCK_MONOTONIC); }

// Context switches (voluntary and not) of the process or of the calling thread.
long switches(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// CPU seconds of this process's threads whose name starts with `prefix` (the kernel's count).
double threads_cpu_s(std::string_view prefix) {
    double total = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with(prefix)) continue;
        std::ifstream stat(t.path() / "schedstat");
        unsigned long long ns = 0;
        stat >> ns;
        total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

struct Source {
    rt::mpsc::Sender<FrameResult> tx;
    FrameSource fn;
};

// The queue's batch source, counting the reads it hands over.
class Counted final : public FrameSource::Impl {
public:
    Counted(FrameSource inner, std::shared_ptr<std::atomic<std::uint64_t>> taken)
        : inner_(std::move(inner)), taken_(std::move(taken)) {}
    bool take_ready(rt::Context& cx, std::vector<FrameResult>& out, std::size_t max) override {
        const std::size_t before = out.size();
        if (!inner_.take_ready(cx, out, max)) return false;
        taken_->fetch_add(out.size() - before, std::memory_order_relaxed);
        return true;
    }
private:
    FrameSource inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> taken_;
};

// How the engine's channels are fed: the factories, the feed of one frame of a channel, and
// the CPU seconds of threads that serve the feeding rather than the recording.
struct Feed {
    SubscriptionFactories factories;
    std::function<void(int channel, std::size_t frame)> send;
    std::function<double()> other_cpu = [] { return 0.0; };
    std::vector<std::string> devices;
    ChannelScope scope = ChannelScope::Global;
};

int engine(const char* mode, const fs::path& path, int rate, double seconds, std::size_t msg_bytes,
           const std::function<Feed(std::shared_ptr<std::atomic<std::uint64_t>>)>& make_feed,
           const std::string& extra = {}) {
    rt::Runtime runtime = rt::Runtime::multi_thread("recording-cpu-bench", 4);
    RecordingConfig cfg;
    cfg.compression = Compression::Lz4;
    auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
    Feed feed = make_feed(taken);
    for (int c = 0; c < g_channels; ++c) {
        ChannelSpec s;
        s.topic = "SN1/imu" + std::to_string(c);
        s.path = "imu" + std::to_string(c);
        s.schema_id = kImuSchema;
        s.expected_rate = static_cast<std::uint32_t>(rate / g_channels);
        s.scope = feed.scope;
        if (feed.scope == ChannelScope::Device) s.device_sn = feed.devices.front();
        cfg.channels.push_back(s);
    }
    const double other0 = feed.other_cpu();
    const double cpu0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = wall_s();
    const std::uint64_t news0 = g_news.load();
    auto h = start_recording(runtime.handle(), path, cfg, feed.devices, feed.factories);
    if (!h) {
        std::fprintf(stderr, "start failed: %s\n", h.error().text().c_str());
        return 1;
    }
    std::atomic<std::uint64_t> fed{0};
    std::atomic<double> feeding_cpu{0};
    std::atomic<long> feeding_switches{0};
    const long switches0 = switches(RUSAGE_SELF);
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    std::vector<std::thread> producers;
    for (int c = 0; c < g_channels; ++c) {
        producers.emplace_back([&, c] {
            t_feeding = true;
            const double t0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
            const double per_wake = rate / double(g_channels) / 1000.0 * g_period_ms;
            double due = 0;
            std::size_t k = c;  // channel c takes every g_channels-th frame: the file interleaves them as the writer's
            for (auto t = begin; t < end; t += std::chrono::milliseconds(g_period_ms)) {
                std::this_thread::sleep_until(t);
                for (due += per_wake; due >= 1.0; due -= 1.0, k += g_channels) {
                    feed.send(c, k);
                    fed.fetch_add(1, std::memory_order_relaxed);
                }
            }
            double v = feeding_cpu.load();
            while (!feeding_cpu.compare_exchange_weak(v, v + cpu_s(CLOCK_THREAD_CPUTIME_ID) - t0)) {
            }
            feeding_switches += switches(RUSAGE_THREAD);
        });
    }
    for (auto& t : producers) t.join();
    // Every frame taken from its source is in the frame buffer or the file: stop drains the buffer.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken->load() < fed.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto r = runtime.block_on(stop_recording(std::move(*h)));
    const double other = feed.other_cpu() - other0;
    const double cpu = cpu_s(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - feeding_cpu.load() - other;
    const long switched = switches(RUSAGE_SELF) - switches0 - feeding_switches.load();
    const double wall = wall_s() - wall0;
    const double news = static_cast<double>(g_news.load() - news0);
    if (!r || !*r) {
        std::fprintf(stderr, "stop failed\n");
        return 1;
    }
    const auto written = (*r)->total_frames;
    std::printf(R"({"mode":"%s","fed":%llu,"written":%llu,"lost":%llu,"cpu_s":%.6f,"wall_s":%.3f,"us_per_msg":%.4f,"bytes":%llu,"msg_bytes":%zu,"news_per_msg":%.3f,"switches_per_msg":%.3f,"other_us_per_msg":%.4f,"sync_offset_ms":[%.4f,%.4f],"sync_rate":%.4f%s})"
                "\n",
                mode, static_cast<unsigned long long>(fed.load()), static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(fed.load() - written), cpu, wall, cpu / written * 1e6,
                static_cast<unsigned long long>((*r)->file_size), msg_bytes, news / written,
                static_cast<double>(switched) / static_cast<double>(written), other / written * 1e6,
                (*r)->quality.avg_sync_offset_ms, (*r)->quality.max_sync_offset_ms, (*r)->quality.sync_rate, extra.c_str());
    return 0;
}

// Frames queued straight into each channel's frame source (the engine's own part alone).
Feed queue_feed(const std::vector<std::string>& frames, std::vector<Source>& sources,
                std::shared_ptr<std::atomic<std::uint64_t>> taken) {
    Feed f;
    f.factories.global = [&sources, taken](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
        auto [tx, rx] = rt::mpsc::unbounded_channel<FrameResult>();
        sources.push_back(Source{std::move(tx), FrameSource(std::make_unique<Counted>(queue_source(std::move(rx)), taken))});
        return std::move(sources.back().fn);
    };
    f.send = [&frames, &sources](int c, std::size_t k) {
        const std::string& s = frames[k % frames.size()];
        (void)sources[c].tx.try_send(FrameResult(FrameBytes(s.begin(), s.end())));
    };
    return f;
}

// A device's IMU streams through the hub and the typed subscriptions, as a recording of a device
// reads them.
struct HubFeed {
    std::shared_ptr<kova::sdk::test::CountingBackend> backend = std::make_shared<kova::sdk::test::CountingBackend>();
    std::optional<kova::sdk::Device> device;
    std::vector<kova::client::EncodedSample> samples;  // compact encoding

    explicit HubFeed(const std::vector<kova::core::schemas::ImuData>& imu) {
        kova::sdk::test::private_home();
        kova::client::NodeType t{1, {}};
        for (int c = 0; c < g_channels; ++c)
            t.resources.push_back(
                {"imu" + std::to_string(c), static_cast<std::uint16_t>(c + 1), kImuSchema, kova::client::kAccessSub, 2, false});
        kova::client::DiscoveredDevice info{"native", "SN1", std::nullopt, kova::client::TransportType::CppNative};
        device.emplace(kova::sdk::device_new(std::make_shared<kova::client::DeviceHandle>(
            std::static_pointer_cast<kova::client::CppNativeBackend>(backend), "dev-SN1", "SN1", info, std::nullopt,
            kova::client::build_capability({t}, {{"", 0, 1}}))));
        for (const auto& m : imu) samples.push_back(kova::sdk::test::sample(*kova::client::encode_payload(m, 0)));
    }

    Feed feed(std::shared_ptr<std::atomic<std::uint64_t>> taken) {
        Feed f;
        f.scope = ChannelScope::Device;
        f.devices = {"SN1"};
        f.factories.device = [this, taken](std::string_view, std::uint16_t id, std::string_view p,
                                           const LossCounter& lost) -> Result<FrameSource> {
            auto src = create_device_recording_subscription(*device, id, p, lost);
            if (!src) return src;
            return FrameSource(std::make_unique<Counted>(std::move(*src), taken));
        };
        f.send = [this](int c, std::size_t k) { backend->send("imu" + std::to_string(c), samples[k % samples.size()]); };
        f.other_cpu = [] { return threads_cpu_s("subscription-hu"); };
        return f;
    }

    // CPU per sample of one thread decoding the samples and writing their JSON back to back.
    double convert_us(std::size_t n) const {
        std::string text;
        std::size_t bytes = 0;
        const double t0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& s = *samples[i % samples.size()];
            auto v = kova::json::decode_payload<kova::core::schemas::ImuData>(std::span(s.data(), s.size()), 0);
            text.clear();
            kova::json::write_value(text, *v);
            FrameBytes frame(text.begin(), text.end());
            bytes += frame.size();
        }
        const double us = (cpu_s(CLOCK_THREAD_CPUTIME_ID) - t0) / static_cast<double>(n) * 1e6;
        return bytes ? us : 0.0;
    }
};

// The writer alone, the same messages back to back; with `paced`, written as they fall due at the
// engine's feeding rate, one wake-up per feeding period, so what waking costs on this machine shows
// apart from what the engine adds to it.
int writer(const fs::path& path, int rate, double seconds, const std::vector<std::string>& frames, bool paced) {
    const auto n = static_cast<std::uint64_t>(rate * seconds);
    const double cpu0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = wall_s();
    const std::uint64_t news0 = g_news.load();
    const long switches0 = switches(RUSAGE_SELF);
    // The engine's writer options (recorder.cpp).
    kova::mcap::WriterOptions wo;
    wo.compression = kova::mcap::Compression::Lz4;
    wo.chunk_size = RecordingConfig{}.chunk_size;
    wo.compression_threads = physical_core_count();
    wo.buffer_size = 8192;
    auto w = kova::mcap::Writer::create(path, wo);
    if (!w) return 1;
    const std::string schema = schema_text(kImuSchema).value_or(R"({"type":"object"})");
    std::vector<std::uint16_t> ids;
    for (int c = 0; c < g_channels; ++c) {
        const std::string topic = "/SN1/imu" + std::to_string(c);
        auto sid = w->add_schema(topic, "jsonschema", schema);
        auto cid = w->add_channel(*sid, topic, "json");
        ids.push_back(*cid);
    }
    (void)w->write_metadata("recording_info", {{"start_time", "0"}});
    (void)w->flush();
    std::uint64_t t = 1'765'000'000'000'000'000ull;
    const auto begin = std::chrono::steady_clock::now();
    const double per_wake = rate / 1000.0 * g_period_ms;
    double due = 0;
    auto tick = begin;
    for (std::uint64_t i = 0; i < n; ++i, t += 1000) {
        if (paced) {
            for (; due < 1.0; due += per_wake) {
                tick += std::chrono::milliseconds(g_period_ms);
                std::this_thread::sleep_until(tick);
            }
            due -= 1.0;
        }
        const std::string& s = frames[i % frames.size()];
        if (!w->write_message(ids[i % g_channels], static_cast<std::uint32_t>(i), t, t, std::as_bytes(std::span(s))))
            return 1;
    }
    if (!w->finish()) return 1;
    const double cpu = cpu_s(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    std::printf(R"({"mode":"%s","fed":%llu,"written":%llu,"lost":0,"cpu_s":%.6f,"wall_s":%.3f,"us_per_msg":%.4f,"bytes":%llu,"msg_bytes":%zu,"news_per_msg":%.3f,"switches_per_msg":%.3f})"
                "\n",
                paced ? "writer-paced" : "writer", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(w->messages_in_output()), cpu,
                wall_s() - wall0, cpu / n * 1e6, static_cast<unsigned long long>(fs::file_size(path)),
                frames[0].size(), static_cast<double>(g_news.load() - news0) / n,
                static_cast<double>(switches(RUSAGE_SELF) - switches0) / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s engine|hub|writer|writer-paced <path> [rate/s] [seconds] [period ms] [channels]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path path = argv[2];
    const int rate = argc > 3 ? std::atoi(argv[3]) : 20000;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 3.0;
    if (argc > 5) g_period_ms = std::max(1, std::atoi(argv[5]));
    if (argc > 6) g_channels = std::max(1, std::atoi(argv[6]));
    const auto imu = imu_samples(256);
    const auto frames = imu_frames(imu);
    if (mode == "engine") {
        std::vector<Source> sources;
        return engine("engine", path, rate, seconds, frames[0].size(),
                      [&](auto taken) { return queue_feed(frames, sources, std::move(taken)); });
    }
    if (mode == "hub") {
        HubFeed hub(imu);
        const double convert = hub.convert_us(static_cast<std::size_t>(rate * seconds));
        char extra[64];
        std::snprintf(extra, sizeof extra, R"(,"convert_us_per_msg":%.4f)", convert);
        const int rc = engine("hub", path, rate, seconds, frames[0].size(),
                              [&](auto taken) { return hub.feed(std::move(taken)); }, extra);
        kova::sdk::unregister_device("SN1");
        return rc;
    }
    if (mode == "writer") return writer(path, rate, seconds, frames, false);
    if (mode == "writer-paced") return writer(path, rate, seconds, frames, true);
    return 2;
}
