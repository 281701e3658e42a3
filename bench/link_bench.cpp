// Device link: request round trip over UDP loopback against a minimal C++ echo peer, serial
// frame search, and reassembly of 64-piece samples.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kova/client/message.hpp"
#include "kova/client/serial_parser.hpp"
#include "kova/rt/rt.hpp"

namespace {

using namespace kova;
using namespace kova::client;

// Answers every request with its reply type, sequence number and a 5-byte GET reply prefix + 8 value bytes.
class EchoPeer {
public:
    EchoPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void run() {
        std::uint8_t buf[1500];
        std::uint8_t out[1500];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto req = frame_decode({buf, static_cast<std::size_t>(n)});
            if (!req) continue;
            LinkFrame rep = frame_new(static_cast<MessageType>(req->header.msg_type + 1), req->header.session_id,
                                      req->header.node_id);
            rep.header.seq = req->header.seq;
            const std::uint8_t body[] = {0, 0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
            (void)frame_set_payload(rep, body);
            auto m = frame_encode(rep, out);
            sendto(fd_, out, *m, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_LinkGetRoundTripUdp(benchmark::State& state) {
    EchoPeer peer;
    auto rt = rt::Runtime::multi_thread("bench-link", 2);
    auto m = rt.block_on(udp_open("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", MessageConfig{}));
    if (!m || !m->has_value()) {
        state.SkipWithError("udp open failed");
        return;
    }
    MessageManager mgr = **m;
    LinkFrame get = frame_new(MessageType::Get, 1, 1);
    const std::uint8_t p[] = {0x01, 0x00, 0x05};
    (void)frame_set_payload(get, p);
    for (int i = 0; i < 200; ++i) (void)session_request(mgr, &rt, get, 0x21);  // warm-up
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = session_request(mgr, &rt, get, 0x21);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            state.SkipWithError("request failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    (void)rt.block_on(message_manager_shutdown(mgr));
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_LinkGetRoundTripUdp)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same request awaited by a task of the runtime (no blocking hop to a foreign thread).
void BM_LinkGetRoundTripUdpAsync(benchmark::State& state) {
    EchoPeer peer;
    auto rt = rt::Runtime::multi_thread("bench-link", 2);
    auto m = rt.block_on(udp_open("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", MessageConfig{}));
    if (!m || !m->has_value()) {
        state.SkipWithError("udp open failed");
        return;
    }
    MessageManager mgr = **m;
    LinkFrame get = frame_new(MessageType::Get, 1, 1);
    const std::uint8_t p[] = {0x01, 0x00, 0x05};
    (void)frame_set_payload(get, p);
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

// Reference under the same machine load: a bare blocking ping-pong with the same peer.
void BM_LinkBareUdpPingPong(benchmark::State& state) {
    EchoPeer peer;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    LinkFrame get = frame_new(MessageType::Get, 1, 1);
    const std::uint8_t p[] = {0x01, 0x00, 0x05};
    (void)frame_set_payload(get, p);
    std::uint8_t out[1500], in[1500];
    const auto n = *frame_encode(get, out);
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        send(fd, out, n, 0);
        recv(fd, in, sizeof in, 0);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_LinkBareUdpPingPong)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
    Reassembler r(32, std::chrono::seconds(5));
    const auto now = rt::Clock::now();
    for (auto _ : state) {
        for (auto& p : pieces) {
            auto s = r.push(p, now);
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(sample.size() * 8) * state.iterations());
    state.counters["samples_per_s"] = benchmark::Counter(8.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkReassemble64);

}  // namespace
