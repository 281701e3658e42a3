// Device link: request round trip over UDP loopback against a minimal C++ echo peer, serial
// frame search, and reassembly of 64-piece samples.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "kova/client/message.hpp"
#include "kova/client/serial_parser.hpp"
#include "kova/rt/rt.hpp"
#include "echo_peer.hpp"
#include "percentiles.hpp"

namespace {

using namespace kova;
using namespace kova::client;
using kova::bench::EchoPeer;

// The GET every round-trip benchmark sends.
LinkFrame bench_get() {
    LinkFrame get = frame_new(MessageType::Get, 1, 1);
    const std::uint8_t p[] = {0x01, 0x00, 0x05};
    (void)frame_set_payload(get, p);
    return get;
}

// Blocking GETs from this thread after a warm-up: each round trip in microseconds.
std::optional<std::vector<double>> timed_gets(const MessageManager& mgr, const rt::Runtime& rt, std::size_t n) {
    const LinkFrame get = bench_get();
    for (int i = 0; i < 200; ++i) (void)session_request(mgr, &rt, get, 0x21);
    std::vector<double> us;
    us.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = session_request(mgr, &rt, get, 0x21);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) return std::nullopt;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return us;
}

// A message layer on UDP loopback to the peer.
std::optional<MessageManager> open_link(const rt::Runtime& rt, const EchoPeer& peer) {
    auto m = rt.block_on(udp_open("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", MessageConfig{}));
    if (!m || !m->has_value()) return std::nullopt;
    return **m;
}

void BM_LinkGetRoundTripUdp(benchmark::State& state) {
    EchoPeer peer;
    auto rt = rt::Runtime::multi_thread("bench-link", 1);
    auto m = open_link(rt, peer);
    if (!m) {
        state.SkipWithError("udp open failed");
        return;
    }
    MessageManager mgr = *m;
    std::vector<double> us;
    for (auto _ : state) {
        auto r = timed_gets(mgr, rt, 20000);
        if (!r) state.SkipWithError("request failed");
        else us = std::move(*r);
    }
    (void)rt.block_on(message_manager_shutdown(mgr));
    kova_bench::report_percentiles(state, us);
}
BENCHMARK(BM_LinkGetRoundTripUdp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same request awaited by a task of the runtime (no blocking hop to a foreign thread).
void BM_LinkGetRoundTripUdpAsync(benchmark::State& state) {
    EchoPeer peer;
    auto rt = rt::Runtime::multi_thread("bench-link", 1);
    auto m = open_link(rt, peer);
    if (!m) {
        state.SkipWithError("udp open failed");
        return;
    }
    MessageManager mgr = *m;
    const LinkFrame get = bench_get();
    const std::size_t n = static_cast<std::size_t>(state.max_iterations);
    auto loop = [](MessageManager mgr, LinkFrame get, std::size_t n) -> rt::Task<std::vector<double>> {
        std::vector<double> us;
        us.reserve(n);
        for (std::size_t i = 0; i < n + 200; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto op = message_request(mgr, get);
            auto r = co_await std::move(op);
            if (!r) break;
            if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        co_return us;
    };
    std::vector<double> us;
    for (auto _ : state) {
        if (us.empty()) us = *rt.spawn(loop(mgr, get, n)).join_blocking();
    }
    (void)rt.block_on(message_manager_shutdown(mgr));
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_LinkGetRoundTripUdpAsync)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Bare blocking ping-pong with the same peer: what the operating system alone costs.
std::vector<double> bare_ping_pong(int port, std::size_t n) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::uint8_t out[1500], in[1500];
    const auto len = *frame_encode(bench_get(), out);
    std::vector<double> us;
    us.reserve(n);
    for (std::size_t i = 0; i < n + 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        send(fd, out, len, 0);
        recv(fd, in, sizeof in, 0);
        if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    return us;
}

// Reference under the same machine load: a bare blocking ping-pong with the same peer.
void BM_LinkBareUdpPingPong(benchmark::State& state) {
    EchoPeer peer;
    std::vector<double> us;
    for (auto _ : state) us = bare_ping_pong(peer.port(), 20000);
    kova_bench::report_percentiles(state, us);
}
BENCHMARK(BM_LinkBareUdpPingPong)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Confines the calling thread (and the threads it starts) to one CPU while alive.
class PinTo {
public:
    explicit PinTo(int cpu) {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~PinTo() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    PinTo(const PinTo&) = delete;
    PinTo& operator=(const PinTo&) = delete;

private:
    cpu_set_t saved_;
};

// The first two CPUs this process may use.
std::pair<int, int> two_cpus() {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    int found[2] = {-1, -1};
    for (int c = 0, k = 0; c < CPU_SETSIZE && k < 2; ++c) {
        if (CPU_ISSET(c, &s)) found[k++] = c;
    }
    return {found[0], found[1] < 0 ? found[0] : found[1]};
}

double p50(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A blocking GET from a plain thread against the bare ping-pong, all in the same run: the bare
// loop with both ends on one CPU and on two, then the GET with the whole client (caller, runtime
// workers) and the peer confined to one CPU (arg 1) or free to spread (arg 0). The one-CPU bare
// loop and the GET take turns in rounds, so a change in the machine's state during the run (its
// same-CPU wake-up costs move between runs) weighs on both alike.
void BM_LinkGetVsBarePingPong(benchmark::State& state) {
    const bool confined = state.range(0) == 1;
    constexpr std::size_t kN = 20000;
    constexpr std::size_t kRounds = 10;
    const auto [cpu_a, cpu_b] = two_cpus();
    double bare_two = 0;
    std::vector<double> get_us, bare_us;
    for (auto _ : state) {
        {
            std::optional<EchoPeer> peer;
            {
                PinTo pin(cpu_b);
                peer.emplace();
            }
            PinTo pin(cpu_a);
            bare_two = p50(bare_ping_pong(peer->port(), kN));
        }
        std::optional<EchoPeer> bare_peer;
        {
            PinTo pin(cpu_a);
            bare_peer.emplace();
        }
        std::optional<PinTo> pin;
        if (confined) pin.emplace(cpu_a);
        EchoPeer peer;
        auto rt = rt::Runtime::multi_thread("bench-link", 1);
        auto m = open_link(rt, peer);
        if (!m) {
            state.SkipWithError("udp open failed");
            return;
        }
        MessageManager mgr = *m;
        for (std::size_t round = 0; round < kRounds; ++round) {
            {
                PinTo bare_pin(cpu_a);
                auto b = bare_ping_pong(bare_peer->port(), kN / kRounds);
                bare_us.insert(bare_us.end(), b.begin(), b.end());
            }
            auto r = timed_gets(mgr, rt, kN / kRounds);
            if (!r) {
                state.SkipWithError("request failed");
                get_us.clear();
                break;
            }
            get_us.insert(get_us.end(), r->begin(), r->end());
        }
        (void)rt.block_on(message_manager_shutdown(mgr));
    }
    if (get_us.empty()) return;
    const double bare_one = p50(bare_us);
    kova_bench::report_percentiles(state, get_us);
    const double get50 = state.counters["p50_us"];
    state.counters["bare_1cpu_p50_us"] = bare_one;
    state.counters["bare_2cpu_p50_us"] = bare_two;
    state.counters["get_over_bare_1cpu"] = bare_one > 0 ? get50 / bare_one : 0;
    state.counters["get_over_bare_2cpu"] = bare_two > 0 ? get50 / bare_two : 0;
}
BENCHMARK(BM_LinkGetVsBarePingPong)->ArgName("confined")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LinkSerialParse(benchmark::State& state) {
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> stream;
    int frames = 0;
    while (stream.size() < (1 << 20)) {
        LinkFrame f = frame_new(MessageType::StreamData, 1, 1);
        f.header.seq = static_cast<std::uint32_t>(frames);
        std::vector<std::uint8_t> p(payload, static_cast<std::uint8_t>(frames));
        (void)frame_set_payload(f, p);
        std::uint8_t buf[1500];
        auto n = frame_encode(f, buf);
        stream.insert(stream.end(), buf, buf + *n);
        ++frames;
    }
    std::int64_t found = 0;
    for (auto _ : state) {
        SerialFrameParser parser;
        for (std::size_t off = 0; off < stream.size(); off += 1500) {
            parser.append(std::span(stream).subspan(off, std::min<std::size_t>(1500, stream.size() - off)));
            while (auto f = parser.next()) {
                benchmark::DoNotOptimize(f->data());
                ++found;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkSerialParse)->Arg(64)->Arg(1024);

void BM_LinkReassemble64(benchmark::State& state) {
    std::vector<std::uint8_t> sample(64 * 1024);
    for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i);
    std::vector<std::vector<std::uint8_t>> pieces;
    for (std::uint64_t ts = 0; ts < 8; ++ts) {
        auto frames = fragment_stream_payload(1024, 0, 0, 0, 1, ts, sample);
        for (auto& f : *frames) pieces.emplace_back(f.begin() + 18, f.end() - 2);
    }
    Reassembler r(std::size_t{32} << 20, std::chrono::seconds(5));
    const auto now = rt::Clock::now();
    for (auto _ : state) {
        for (auto& p : pieces) {
            auto s = r.push(p, now);
            benchmark::DoNotOptimize(s);
        }
        // Forget the completed samples, or the next round would only drop repeats.
        r.expire(now + std::chrono::seconds(6));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(sample.size() * 8) * state.iterations());
    state.counters["samples_per_s"] = benchmark::Counter(8.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkReassemble64);

}  // namespace
