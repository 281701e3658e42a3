// Device session: samples from an in-process device to 1 and 8 receivers, 1 kHz publishing of
// JointCommandFrame (interval jitter where the device receives the frames), and the
// time-synchronisation exchange.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "kova/client/session.hpp"
#include "kova/core/schemas.hpp"
#include "echo_peer.hpp"
#include "alloc_count.hpp"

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
// on stream 5 as fast as the actor takes them (polled, like the UDP transport).
class InProcessDevice : public Transport {
public:
    std::atomic<std::uint64_t> data_frames{0};
    std::atomic<std::uint64_t> batch_allocs{0};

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
        rt::Waker w;
        {
            std::lock_guard l(mu_);
            replies_.push_back(std::move(out));
            w = std::move(waiter_);
        }
        w.wake();
        co_return std::expected<void, TransportError>{};
    }

    bool polls_recv() const noexcept override { return true; }
    std::optional<std::expected<std::size_t, TransportError>> poll_recv(std::span<std::uint8_t> buf,
                                                                        rt::Context& cx) override {
        std::lock_guard l(mu_);
        if (!replies_.empty()) {
            auto r = std::move(replies_.front());
            replies_.pop_front();
            std::copy(r.begin(), r.end(), buf.begin());
            return r.size();
        }
        if (to_emit_ > 0) {
            // Allocations anywhere in the process while a batch is streamed (the bench thread
            // waits without allocating).
            if (!in_batch_) {
                in_batch_ = true;
                batch_start_allocs_ = kova::bench::alloc_count();
            }
            std::size_t n = 0;
            bool sample_done = true;
            if (pieces_.empty()) {
                std::copy(sample_.begin(), sample_.end(), buf.begin());
                n = sample_.size();
            } else {
                // The next piece of the current sample, its timestamp rewritten in place (same width).
                LinkFrame& f = pieces_[piece_];
                std::uint64_t v = piece_ts_;
                for (std::size_t i = 1; i < 7; ++i, v >>= 7) f.payload[i] = static_cast<std::uint8_t>((v & 0x7F) | (i < 6 ? 0x80 : 0));
                n = *frame_encode(f, buf);
                piece_ = (piece_ + 1) % pieces_.size();
                sample_done = piece_ == 0;
                if (sample_done) ++piece_ts_;
            }
            if (sample_done && --to_emit_ == 0) {
                in_batch_ = false;
                batch_allocs.fetch_add(kova::bench::alloc_count() - batch_start_allocs_, std::memory_order_relaxed);
            }
            return n;
        }
        waiter_ = cx.waker();
        return std::nullopt;
    }
    rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
        struct Poll : rt::Awaitable {
            using Output = std::expected<std::size_t, TransportError>;
            InProcessDevice* d;
            std::span<std::uint8_t> buf;
            std::optional<Output> poll(rt::Context& cx) { return d->poll_recv(buf, cx); }
        };
        auto op = Poll{{}, this, buf};
        co_return co_await std::move(op);
    }
    // Streams n more samples on stream 5, as fast as the actor takes them.
    void emit(std::uint64_t n) {
        rt::Waker w;
        {
            std::lock_guard l(mu_);
            to_emit_ += n;
            w = std::move(waiter_);
        }
        w.wake();
    }

    const DiscoveredDevice& device() const noexcept override { return dev_; }

    // From now on each sample is `len` bytes sent as STREAM_FRAGMENT pieces, each sample with a
    // timestamp of its own (six-byte varints, so a piece is rewritten in place).
    void fragment_samples(std::size_t len) {
        std::vector<std::uint8_t> sample(len);
        for (std::size_t i = 0; i < len; ++i) sample[i] = static_cast<std::uint8_t>(i * 7);
        auto frames = fragment_stream_payload(1024, 0x77, 0, 0, 5, piece_ts_, sample);
        for (auto& fr : *frames) pieces_.push_back(*frame_decode(fr));
    }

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
    rt::Waker waiter_;
    std::uint64_t to_emit_ = 0;
    bool in_batch_ = false;
    std::size_t batch_start_allocs_ = 0;
    std::vector<LinkFrame> pieces_;
    std::size_t piece_ = 0;
    std::uint64_t piece_ts_ = std::uint64_t{1} << 35;
    DiscoveredDevice dev_{"127.0.0.1:0", "KOVABENCH0000001", std::nullopt, TransportType::Udp};
};

struct Bench {
    InProcessDevice* device = nullptr;
    std::unique_ptr<DeviceSession> session;
    Bench() {
        auto d = std::make_unique<InProcessDevice>();
        device = d.get();
        ClientConnectOptions o;
        o.auto_time_sync_interval.reset();
        o.link_timeout_ms = 1000;
        auto s = DeviceSession::connect_transport(std::move(d), o);
        if (!s) throw std::runtime_error(s.error().to_string());
        session = std::move(*s);
    }
};

void BM_SessionSamplesToReceivers(benchmark::State& state) {
    const auto receivers = static_cast<std::size_t>(state.range(0));
    const auto sample_len = static_cast<std::size_t>(state.range(1));
    Bench b;
    if (sample_len > 0) b.device->fragment_samples(sample_len);
    std::vector<StreamSubscription> subs;
    for (std::size_t i = 0; i < receivers; ++i) subs.push_back(std::move(*b.session->subscribe("bench", 0x100, 0)));
    std::vector<std::atomic<std::uint64_t>> got(receivers);
    std::atomic<bool> stop{false}, paused{true};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < receivers; ++i) {
        threads.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (paused.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                    continue;
                }
                auto r = rt::wait_for(subs[i].receiver().recv(), 50ms);
                if (r && *r) got[i].fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    constexpr std::uint64_t kBatch = 512;  // below the channel's capacity: nothing lags
    std::uint64_t target = 0;
    bool stalled = false;
    // Warm-up: one batch held back from the receivers until all of it is in the channel, so the
    // sample pool grows at once to the deepest backlog the run can have; then a few batches.
    target += kBatch;
    b.device->emit(kBatch);
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         subs[0].receiver().len() < kBatch && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    paused.store(false, std::memory_order_release);
    for (int w = 0; w < 4 && !stalled; ++w) {
        target += kBatch;
        b.device->emit(kBatch);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (std::size_t i = 0; i < receivers; ++i) {
            while (got[i].load(std::memory_order_relaxed) < target && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
    }
    // The session's own timers (retry and fragment-expiry ticks, heartbeats) allocate at a fixed
    // rate, samples or not: measured here with the stream idle, to set beside the streaming rate.
    const auto idle_from = std::chrono::steady_clock::now();
    const std::size_t idle_allocs = kova::bench::alloc_count();
    std::this_thread::sleep_for(300ms);
    const double idle_allocs_per_s =
        static_cast<double>(kova::bench::alloc_count() - idle_allocs) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();
    b.device->batch_allocs.store(0);
    const std::uint64_t warm = target;
    const auto run_from = std::chrono::steady_clock::now();
    const std::uint64_t copied_before = kova::client::sample_bytes_copied();
    for (auto _ : state) {
        target += kBatch;
        b.device->emit(kBatch);
        // Bounded: a lost sample must end the run with an error, not hang it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (std::size_t i = 0; i < receivers && !stalled; ++i) {
            while (got[i].load(std::memory_order_relaxed) < target) {
                if (std::chrono::steady_clock::now() > deadline) {
                    stalled = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
        if (stalled) {
            state.SkipWithError("samples missing after 10 s");
            break;
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.counters["allocs_per_sample"] =
        static_cast<double>(b.device->batch_allocs.load()) / static_cast<double>(std::max<std::uint64_t>(target - warm, 1));
    state.counters["allocs_per_s"] = static_cast<double>(b.device->batch_allocs.load()) /
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - run_from).count();
    state.counters["idle_allocs_per_s"] = idle_allocs_per_s;
    // Bytes copied into samples over bytes the device sent as samples: 1 means one copy each.
    const double sample_bytes = static_cast<double>(sample_len > 0 ? sample_len : 32);
    state.counters["copies_per_sample"] = static_cast<double>(kova::client::sample_bytes_copied() - copied_before) /
                                          (sample_bytes * static_cast<double>(std::max<std::uint64_t>(target - warm, 1)));
    state.counters["deliveries_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch * receivers),
                                                            benchmark::Counter::kIsRate);
}
// fragmented_bytes 0: 32-byte STREAM_DATA samples; otherwise samples of that size in pieces.
BENCHMARK(BM_SessionSamplesToReceivers)
    ->ArgNames({"receivers", "fragmented_bytes"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 3000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Paces `send` at 1 kHz for `ticks` periods (sleep most of the period, spin the rest: a plain
// sleep wakes up to a tick late) and returns the time each send took, in microseconds.
template <class Send>
std::vector<double> paced_1khz(int ticks, Send&& send) {
    std::vector<double> send_us;
    send_us.reserve(static_cast<std::size_t>(ticks));
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < ticks; ++k) {
        next += 1ms;
        std::this_thread::sleep_until(next - 300us);
        auto t = std::chrono::steady_clock::now();
        while (t < next) t = std::chrono::steady_clock::now();
        send(k);
        send_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    return send_us;
}

// |interval - 1 ms| between consecutive arrivals at the device, sorted.
std::vector<double> arrival_jitter_us(const std::vector<std::int64_t>& ns) {
    std::vector<double> j;
    for (std::size_t i = 1; i < ns.size(); ++i) j.push_back(std::abs(static_cast<double>(ns[i] - ns[i - 1]) / 1000.0 - 1000.0));
    std::sort(j.begin(), j.end());
    return j;
}

double pct(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * q))];
}

// 1 kHz JointCommandFrame publishing over UDP loopback, timed where the device receives the
// frames (a device thread), beside the same loop driving a raw sendto of the same frame.
void BM_SessionPublishJointCommand1kHz(benchmark::State& state) {
    constexpr int kTicks = 2000;  // two seconds per loop
    kova::bench::EchoPeer device(2 * kTicks + 16);
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    auto session = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(device.port()), "127.0.0.1", o);
    if (!session) {
        state.SkipWithError(session.error().to_string().c_str());
        return;
    }
    auto pub = (*session)->typed_publisher<core::schemas::JointCommandFrame>("joint_cmd", 0x300, 1, 0);
    if (!pub) {
        state.SkipWithError("publish stream");
        return;
    }
    // The raw loop sends the frame the publisher sends, from a socket of its own.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(device.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    core::schemas::JointCommandFrame f{};
    std::vector<std::uint8_t> raw_frame;
    {
        LinkFrame lf = frame_new(MessageType::StreamData, 1, 1);
        std::vector<std::uint8_t> body(10 + 200, 0);  // stream id, timestamp, an encoded frame's size
        (void)frame_set_payload(lf, body);
        raw_frame.resize(1500);
        raw_frame.resize(*frame_encode(lf, raw_frame));
    }
    std::vector<double> pub_jitter, raw_jitter, pub_send, raw_send;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto rs = paced_1khz(kTicks, [&](int) {
            sendto(fd, raw_frame.data(), raw_frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        });
        std::this_thread::sleep_for(20ms);
        auto rj = arrival_jitter_us(device.take_arrivals());
        auto ps = paced_1khz(kTicks, [&](int k) {
            f.seq = static_cast<std::uint32_t>(k);
            if (pub->send(f)) ++sent;
        });
        std::this_thread::sleep_for(20ms);
        auto pj = arrival_jitter_us(device.take_arrivals());
        raw_jitter.insert(raw_jitter.end(), rj.begin(), rj.end());
        pub_jitter.insert(pub_jitter.end(), pj.begin(), pj.end());
        raw_send.insert(raw_send.end(), rs.begin(), rs.end());
        pub_send.insert(pub_send.end(), ps.begin(), ps.end());
    }
    close(fd);
    for (auto* v : {&pub_jitter, &raw_jitter, &pub_send, &raw_send}) std::sort(v->begin(), v->end());
    state.counters["sent_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["dev_jitter_p50_us"] = pct(pub_jitter, 0.5);
    state.counters["dev_jitter_p99_us"] = pct(pub_jitter, 0.99);
    state.counters["dev_jitter_max_us"] = pub_jitter.empty() ? 0 : pub_jitter.back();
    state.counters["raw_jitter_p50_us"] = pct(raw_jitter, 0.5);
    state.counters["raw_jitter_p99_us"] = pct(raw_jitter, 0.99);
    state.counters["raw_jitter_max_us"] = raw_jitter.empty() ? 0 : raw_jitter.back();
    const double raw99 = pct(raw_jitter, 0.99);
    state.counters["jitter_p99_over_raw"] = raw99 > 0 ? pct(pub_jitter, 0.99) / raw99 : 0;
    state.counters["send_p50_us"] = pct(pub_send, 0.5);
    state.counters["send_p99_us"] = pct(pub_send, 0.99);
    state.counters["raw_send_p50_us"] = pct(raw_send, 0.5);
    state.counters["frames_at_device"] = static_cast<double>(pub_jitter.size() + 1);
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
