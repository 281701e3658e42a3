// Device session: samples from an in-process device to 1 and 8 receivers, 1 kHz publishing of
// JointCommandFrame (interval jitter), and the time-synchronisation exchange.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "kova/client/session.hpp"
#include "kova/core/schemas.hpp"

namespace {

using namespace kova;
using namespace kova::client;
using namespace std::chrono_literals;

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A device inside the process: answers every request at once and, on demand, emits samples
// on stream 5 as fast as the actor takes them.
class InProcessDevice : public Transport {
public:
    std::atomic<std::uint64_t> to_emit{0};
    std::atomic<std::uint64_t> data_frames{0};

    rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> frame) override {
        auto f = frame_decode(frame);
        if (!f) co_return std::expected<void, TransportError>{};
        const auto t = f->header.msg_type;
        if (t == 0x50 || t == 0x51) {
            data_frames.fetch_add(1, std::memory_order_relaxed);
            co_return std::expected<void, TransportError>{};
        }
        std::vector<std::uint8_t> body{0, 0, 1};
        std::uint32_t sid = f->header.session_id;
        if (t == 0x00) {
            put_varint(body, 0x0101);
            body.insert(body.end(), {1, 2, 3});
            put_varint(body, 0);
            for (char c : std::string_view("KOVABENCH0000001")) body.push_back(static_cast<std::uint8_t>(c));
            body.insert(body.end(), {0, 0, 0, 0});
        } else if (t == 0x02) {
            sid = 0x77;
            put_varint(body, sid);
            put_varint(body, 1000);
            body.push_back(3);
            put_varint(body, 0);
        } else if (t == 0x0C) {
            const auto d = now_us();
            put_varint(body, d);
            put_varint(body, d);
            put_varint(body, d);
        } else if (t == 0x30 || t == 0x32) {
            put_varint(body, 1);
            put_varint(body, t == 0x32 ? 5 : 6);
            put_varint(body, 100);
        }
        LinkFrame r = frame_new(static_cast<MessageType>(t + 1), sid, f->header.node_id);
        r.header.seq = f->header.seq;
        (void)frame_set_payload(r, body);
        std::vector<std::uint8_t> out(1500);
        out.resize(*frame_encode(r, out));
        std::lock_guard l(mu_);
        replies_.push_back(std::move(out));
        co_return std::expected<void, TransportError>{};
    }

    rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
        for (int idle = 0; idle < 2000; ++idle) {
            {
                std::lock_guard l(mu_);
                if (!replies_.empty()) {
                    auto r = std::move(replies_.front());
                    replies_.pop_front();
                    std::copy(r.begin(), r.end(), buf.begin());
                    co_return r.size();
                }
            }
            std::uint64_t n = to_emit.load(std::memory_order_acquire);
            if (n > 0 && to_emit.compare_exchange_strong(n, n - 1)) {
                std::copy(sample_.begin(), sample_.end(), buf.begin());
                co_return sample_.size();
            }
            auto s = rt::sleep(20us);
            co_await std::move(s);
        }
        co_return std::size_t{0};
    }

    const DiscoveredDevice& device() const noexcept override { return dev_; }

    InProcessDevice() {
        std::vector<std::uint8_t> p;
        put_varint(p, 5);
        put_varint(p, 123456);
        p.resize(p.size() + 32, 0xAB);  // a small sample
        LinkFrame f = frame_new(MessageType::StreamData, 0x77, 0);
        (void)frame_set_payload(f, p);
        sample_.resize(1500);
        sample_.resize(*frame_encode(f, sample_));
    }

private:
    std::mutex mu_;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::vector<std::uint8_t> sample_;
    DiscoveredDevice dev_{"KOVABENCH0000001", std::nullopt, std::nullopt, TransportType::Udp};
};

struct Bench {
    InProcessDevice* device = nullptr;
    std::unique_ptr<DeviceSession> session;
    Bench() {
        auto d = std::make_unique<InProcessDevice>();
        device = d.get();
        ConnectOptions o;
        o.auto_time_sync_interval.reset();
        o.heartbeat_interval_ms = 1000;
        auto s = DeviceSession::connect_transport(std::move(d), o);
        if (!s) throw std::runtime_error(s.error().to_string());
        session = std::move(*s);
    }
};

void BM_SessionSamplesToReceivers(benchmark::State& state) {
    const auto receivers = static_cast<std::size_t>(state.range(0));
    Bench b;
    std::vector<StreamSubscription> subs;
    for (std::size_t i = 0; i < receivers; ++i) subs.push_back(std::move(*b.session->subscribe("bench", 0x100, 0)));
    std::vector<std::atomic<std::uint64_t>> got(receivers);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < receivers; ++i) {
        threads.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                auto r = rt::wait_for(subs[i].receiver().recv(), 50ms);
                if (r && *r) got[i].fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    constexpr std::uint64_t kBatch = 512;  // below the channel's capacity: nothing lags
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += kBatch;
        b.device->to_emit.fetch_add(kBatch, std::memory_order_release);
        for (std::size_t i = 0; i < receivers; ++i) {
            while (got[i].load(std::memory_order_relaxed) < target) std::this_thread::yield();
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.counters["deliveries_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch * receivers),
                                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionSamplesToReceivers)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionPublishJointCommand1kHz(benchmark::State& state) {
    Bench b;
    auto pub = b.session->typed_publisher<core::schemas::JointCommandFrame>("joint_cmd", 0x300, 1, 0);
    if (!pub) {
        state.SkipWithError("publish stream");
        return;
    }
    core::schemas::JointCommandFrame f{};
    std::vector<double> jitter_us, send_us;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        constexpr int kTicks = 1000;  // one second at 1 kHz
        auto next = std::chrono::steady_clock::now();
        auto prev = next;
        for (int k = 0; k < kTicks; ++k) {
            next += 1ms;
            // Sleep most of the period, spin the rest: a plain sleep wakes up to a tick late.
            std::this_thread::sleep_until(next - 300us);
            auto t = std::chrono::steady_clock::now();
            while (t < next) t = std::chrono::steady_clock::now();
            if (k > 0) {
                const double dt = std::chrono::duration<double, std::micro>(t - prev).count();
                jitter_us.push_back(std::abs(dt - 1000.0));
            }
            prev = t;
            f.seq = static_cast<std::uint32_t>(sent);
            if (pub->send(f)) ++sent;
            send_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
        }
    }
    std::sort(jitter_us.begin(), jitter_us.end());
    state.counters["sent_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["jitter_p50_us"] = jitter_us.empty() ? 0 : jitter_us[jitter_us.size() / 2];
    state.counters["jitter_p99_us"] = jitter_us.empty() ? 0 : jitter_us[jitter_us.size() * 99 / 100];
    std::sort(send_us.begin(), send_us.end());
    state.counters["send_p99_us"] = send_us.empty() ? 0 : send_us[send_us.size() * 99 / 100];
}
BENCHMARK(BM_SessionPublishJointCommand1kHz)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionTimeSyncExchange(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        auto r = b.session->sync_time_blocking();
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->offset_us);
    }
}
BENCHMARK(BM_SessionTimeSyncExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
