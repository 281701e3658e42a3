// kova_stream_peer: a fast device-stream producer for the delivery benchmarks.
//
// It stands in front of a simulated device on UDP loopback: every request the host sends is passed
// to the simulator and every reply back, so the session, the capability and the refusals are the
// simulator's own. Once the simulator has accepted a SUB of the served resource in an open session,
// this peer produces that stream itself (the simulator's own samples of it are not passed on), at
// a given rate or as fast as it goes, until the stream is cancelled, the session closes or a new
// HELLO arrives. Paced streams go out evenly: a late producer catches up at most one millisecond's
// worth of samples at once (what a device's 1 ms frames would carry) and then slips instead.
//
//   kova_stream_peer --device 127.0.0.1:PORT --node N --resource R --frame-id ID --body HEX --rate HZ
//
// Sample k is varint(k) varint(timestamp us) string(frame id) body; --rate 0 streams as fast as
// it goes. Prints {"udp_port": P} once listening, runs until stdin closes, then prints
// {"sent": N, "seconds": S} (samples and time from the first sample to the last).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kova/core/frame.hpp"
#include "kova/core/status.hpp"
#include "kova/core/varint.hpp"

namespace {

namespace core = kova::core;
namespace varint = kova::core::varint;

constexpr std::uint8_t kHello = 0x02, kClose = 0x06, kTimeSyncApply = 0x0E, kSub = 0x32, kCancel = 0x34;
constexpr std::uint8_t kStreamData = 0x50, kStreamFragment = 0x51;
constexpr int kBatch = 64;

std::int64_t now_ns(clockid_t c) {
    timespec ts{};
    clock_gettime(c, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Options {
    sockaddr_in device{};
    std::uint16_t node = 0;
    std::uint32_t resource = 0;
    std::string frame_id;
    std::vector<std::uint8_t> body;
    double rate = 0;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "kova_stream_peer: %s\n", why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    o.device.sin_family = AF_INET;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--device") {
            const auto colon = v.rfind(':');
            if (colon == std::string::npos || inet_pton(AF_INET, v.substr(0, colon).c_str(), &o.device.sin_addr) != 1)
                usage("--device wants HOST:PORT");
            o.device.sin_port = htons(static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1))));
        } else if (k == "--node") {
            o.node = static_cast<std::uint16_t>(std::stoul(v));
        } else if (k == "--resource") {
            o.resource = static_cast<std::uint32_t>(std::stoul(v, nullptr, 0));
        } else if (k == "--frame-id") {
            o.frame_id = v;
        } else if (k == "--body") {
            if (v.size() % 2) usage("--body wants hex");
            for (std::size_t j = 0; j < v.size(); j += 2)
                o.body.push_back(static_cast<std::uint8_t>(std::stoul(v.substr(j, 2), nullptr, 16)));
        } else if (k == "--rate") {
            o.rate = std::stod(v);
        } else {
            usage(("unknown option " + k).c_str());
        }
    }
    if (o.device.sin_port == 0) usage("--device is required");
    return o;
}

// The served stream: set when the simulator accepts the SUB, cleared when it ends.
struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    bool active = false;
    bool quit = false;
    std::uint64_t generation = 0;  // a new stream starts its samples at sequence 0 again
    std::uint16_t stream_id = 0;
    std::uint32_t session_id = 0;
    std::atomic<std::int64_t> offset_us{0};  // the clock offset the host last applied
    sockaddr_in host{};

    void start(std::uint16_t sid, std::uint32_t session, const sockaddr_in& to) {
        std::lock_guard l(mu);
        active = true;
        ++generation;
        stream_id = sid;
        session_id = session;
        host = to;
        cv.notify_all();
    }
    void stop() {
        std::lock_guard l(mu);
        active = false;
        cv.notify_all();
    }
    bool is(std::uint16_t sid) {
        std::lock_guard l(mu);
        return active && stream_id == sid;
    }
};

struct Header {
    std::uint8_t type;
    std::uint32_t session;
    std::uint32_t seq;
    std::uint16_t node;
    std::span<const std::uint8_t> payload;
};

bool header_of(const std::uint8_t* d, std::size_t n, Header& h) {
    if (n < core::kHeaderLen + core::kCrcLen) return false;
    auto dh = core::header_decode({d, n});
    if (!dh || dh->payload_len + core::kHeaderLen + core::kCrcLen > n) return false;
    h = {dh->msg_type, dh->session_id, dh->seq, dh->node_id, {d + core::kHeaderLen, dh->payload_len}};
    return true;
}

// Passes requests to the simulator and replies back, watching the ones that start and end the
// served stream.
void relay(int host_fd, int sim_fd, const Options& o, Stream& s, std::atomic<bool>& stop) {
    std::uint8_t buf[2048];
    sockaddr_in host{};
    bool have_host = false;
    std::int64_t sub_seq = -1, cancel_seq = -1;
    std::uint32_t sub_session = 0;
    pollfd fds[2] = {{host_fd, POLLIN, 0}, {sim_fd, POLLIN, 0}};
    while (!stop.load()) {
        if (poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(host_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                host = from;
                have_host = true;
                Header h{};
                if (header_of(buf, static_cast<std::size_t>(n), h)) {
                    const std::uint8_t* p = h.payload.data() + 1;  // after the version byte
                    const std::uint8_t* end = h.payload.data() + h.payload.size();
                    std::uint32_t request = 0, id = 0;
                    if (h.type == kSub && !h.payload.empty() && varint::read(p, end, request) == varint::ReadStatus::Ok &&
                        varint::read(p, end, id) == varint::ReadStatus::Ok && h.node == o.node && id == o.resource) {
                        sub_seq = h.seq;
                        sub_session = h.session;
                    } else if (h.type == kCancel && !h.payload.empty() &&
                               varint::read(p, end, request) == varint::ReadStatus::Ok &&
                               varint::read(p, end, id) == varint::ReadStatus::Ok &&
                               s.is(static_cast<std::uint16_t>(id))) {
                        cancel_seq = h.seq;
                    } else if (h.type == kHello || h.type == kClose) {
                        s.stop();  // a device's streams end with its session
                    } else if (h.type == kTimeSyncApply && !h.payload.empty()) {
                        std::uint64_t z = 0;
                        if (varint::read(p, end, z) == varint::ReadStatus::Ok)
                            s.offset_us.store(varint::zigzag_decode(z));
                    }
                }
                (void)send(sim_fd, buf, static_cast<std::size_t>(n), 0);
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = recv(sim_fd, buf, sizeof buf, 0);
            Header h{};
            if (n > 0 && have_host && header_of(buf, static_cast<std::size_t>(n), h)) {
                const std::uint8_t* p = h.payload.data();
                const std::uint8_t* end = p + h.payload.size();
                if (h.type == kStreamData || h.type == kStreamFragment) {
                    std::uint16_t sid = 0;
                    if (varint::read(p, end, sid) == varint::ReadStatus::Ok && s.is(sid)) continue;  // ours
                } else if (h.type == kSub + 1 && static_cast<std::int64_t>(h.seq) == sub_seq) {
                    sub_seq = -1;
                    auto pre = core::parse_response_status(h.payload);
                    p += core::kReplyPrefixLen;
                    std::uint32_t request = 0;
                    std::uint16_t sid = 0;
                    if (pre && pre->ok() && h.payload.size() > core::kReplyPrefixLen &&
                        varint::read(p, end, request) == varint::ReadStatus::Ok &&
                        varint::read(p, end, sid) == varint::ReadStatus::Ok) {
                        // Forward the reply first: the host learns the stream id before its samples.
                        (void)sendto(host_fd, buf, static_cast<std::size_t>(n), 0,
                                     reinterpret_cast<sockaddr*>(&host), sizeof host);
                        s.start(sid, sub_session, host);
                        continue;
                    }
                } else if (h.type == kCancel + 1 && static_cast<std::int64_t>(h.seq) == cancel_seq) {
                    cancel_seq = -1;
                    auto pre = core::parse_response_status(h.payload);
                    if (pre && pre->ok()) s.stop();
                }
                (void)sendto(host_fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&host),
                             sizeof host);
            }
        }
    }
}

// Encodes sample k of the stream as one complete 0x50 frame into out; returns its length.
std::size_t encode(std::uint8_t* out, const Options& o, std::uint16_t sid, std::uint32_t session,
                   std::uint64_t k, std::uint64_t ts_us) {
    std::uint8_t* p = out + core::kHeaderLen;
    p = varint::write(p, sid);
    p = varint::write(p, ts_us);
    p = varint::write(p, k);
    p = varint::write(p, ts_us);
    p = varint::write(p, o.frame_id.size());
    std::memcpy(p, o.frame_id.data(), o.frame_id.size());
    p += o.frame_id.size();
    std::memcpy(p, o.body.data(), o.body.size());
    p += o.body.size();
    auto h = core::header_new(kStreamData, session, o.node);
    h.payload_len = static_cast<std::uint16_t>(p - out - core::kHeaderLen);
    (void)core::header_encode(h, {out, core::kHeaderLen});
    const std::size_t n = static_cast<std::size_t>(p - out) + core::kCrcLen;
    const std::uint16_t crc = core::frame_crc16({out, n});
    p[0] = static_cast<std::uint8_t>(crc & 0xFF);
    p[1] = static_cast<std::uint8_t>(crc >> 8);
    return n;
}

struct Totals {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::int64_t> first_ns{0}, last_ns{0};
};

void produce(int host_fd, const Options& o, Stream& s, Totals& t) {
    std::vector<std::uint8_t> bufs(kBatch * core::kMaxFrame);
    mmsghdr msgs[kBatch]{};
    iovec iov[kBatch]{};
    const double period_ns = o.rate > 0 ? 1e9 / o.rate : 0;
    const std::uint64_t cap = o.rate > 0 ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(o.rate / 1000)) : kBatch;
    std::uint64_t seen_generation = 0;
    while (true) {
        std::uint16_t sid;
        std::uint32_t session;
        sockaddr_in host;
        {
            std::unique_lock l(s.mu);
            s.cv.wait(l, [&] { return s.quit || (s.active && s.generation != seen_generation); });
            if (s.quit) return;
            seen_generation = s.generation;
            sid = s.stream_id;
            session = s.session_id;
            host = s.host;
        }
        std::uint64_t k = 0;
        std::int64_t start = now_ns(CLOCK_MONOTONIC);
        while (true) {
            {
                std::lock_guard l(s.mu);
                if (s.quit || !s.active || s.generation != seen_generation) break;
            }
            std::uint64_t n = cap;
            const std::int64_t now = now_ns(CLOCK_MONOTONIC);
            if (period_ns > 0) {
                const auto due = static_cast<std::uint64_t>(static_cast<double>(now - start) / period_ns) + 1;
                if (due <= k) {
                    const auto at = start + static_cast<std::int64_t>(static_cast<double>(k) * period_ns);
                    const timespec ts{at / 1'000'000'000, at % 1'000'000'000};
                    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                    continue;
                }
                if (due - k > cap) {  // late by more than a millisecond: slip rather than burst
                    start += static_cast<std::int64_t>(static_cast<double>(due - k - cap) * period_ns);
                } else {
                    n = due - k;
                }
            }
            const auto ts_us =
                static_cast<std::uint64_t>(now_ns(CLOCK_REALTIME) / 1000 + s.offset_us.load(std::memory_order_relaxed));
            while (n > 0) {
                const int m = static_cast<int>(std::min<std::uint64_t>(n, kBatch));
                for (int i = 0; i < m; ++i) {
                    std::uint8_t* out = bufs.data() + static_cast<std::size_t>(i) * core::kMaxFrame;
                    iov[i] = {out, encode(out, o, sid, session, k + static_cast<std::uint64_t>(i), ts_us)};
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    msgs[i].msg_hdr.msg_name = &host;
                    msgs[i].msg_hdr.msg_namelen = sizeof host;
                }
                int done = 0;
                while (done < m) {
                    const int r = sendmmsg(host_fd, msgs + done, static_cast<unsigned>(m - done), 0);
                    if (r <= 0) break;
                    done += r;
                }
                if (t.sent.load() == 0) t.first_ns = now_ns(CLOCK_MONOTONIC);
                k += static_cast<std::uint64_t>(m);
                n -= static_cast<std::uint64_t>(m);
                t.sent += static_cast<std::uint64_t>(m);
                t.last_ns = now_ns(CLOCK_MONOTONIC);
            }
        }
    }
}

int bound_udp() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) usage("cannot bind a UDP socket");
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    prctl(PR_SET_TIMERSLACK, 1UL);  // 10 kHz pacing wants sleeps that end on time
    const int host_fd = bound_udp();
    const int sim_fd = bound_udp();
    if (connect(sim_fd, reinterpret_cast<const sockaddr*>(&o.device), sizeof o.device) != 0) usage("cannot reach --device");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(host_fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("{\"udp_port\": %d}\n", ntohs(a.sin_port));
    std::fflush(stdout);

    Stream s;
    Totals t;
    std::atomic<bool> stop{false};
    std::thread relayer([&] { relay(host_fd, sim_fd, o, s, stop); });
    std::thread producer([&] { produce(host_fd, o, s, t); });
    char c;
    while (read(0, &c, 1) > 0) {
    }
    {
        std::lock_guard l(s.mu);
        s.quit = true;
        s.cv.notify_all();
    }
    producer.join();
    stop = true;
    relayer.join();
    std::printf("{\"sent\": %llu, \"seconds\": %.6f}\n", static_cast<unsigned long long>(t.sent.load()),
                static_cast<double>(t.last_ns.load() - t.first_ns.load()) / 1e9);
    return 0;
}
