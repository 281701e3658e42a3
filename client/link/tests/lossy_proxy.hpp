// A UDP peer on the loopback that sits between a link and a device and treats their datagrams as
// a bad network would: it drops, delays (and so reorders), duplicates and corrupts them, in both
// directions, from a seeded random source. Corruption flips bytes of the session id or sequence
// number fields, or anywhere, or cuts the datagram short, and is always one the frame check
// catches: a damaged frame whose check still holds would be a different, valid frame, which no
// receiver can tell from a real one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "kova/client/link_frame.hpp"

namespace kova::test {

class LossyProxy {
public:
    enum Dir { ToDevice = 0, ToHost = 1 };
    // Chances per datagram (drop) or per copy (corrupt, delay); a delayed copy waits up to max_delay.
    struct Faults {
        double drop = 0, duplicate = 0, corrupt = 0, delay = 0;
        std::chrono::microseconds max_delay{0};
    };
    enum class Damage : std::uint8_t { None, SessionId, Seq, Bytes, Cut };
    // What became of one datagram: its bytes as received, and the copies sent on.
    struct Record {
        Dir dir;
        std::vector<std::uint8_t> bytes;
        std::vector<Damage> copies;  // empty: dropped
    };

    LossyProxy(int device_port, std::uint64_t seed) : rng_{std::mt19937_64(seed), std::mt19937_64(~seed)} {
        front_ = bound_socket();
        back_ = bound_socket();
        device_.sin_family = AF_INET;
        device_.sin_port = htons(static_cast<std::uint16_t>(device_port));
        device_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyProxy() {
        stop_ = true;
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
        close(front_);
        close(back_);
        close(wake_);
    }
    LossyProxy(const LossyProxy&) = delete;
    LossyProxy& operator=(const LossyProxy&) = delete;

    // The address the link connects to.
    int port() const noexcept { return port_; }
    void set_faults(const Faults& to_device, const Faults& to_host) {
        std::lock_guard l(mu_);
        faults_[ToDevice] = to_device;
        faults_[ToHost] = to_host;
    }
    std::vector<Record> records() const {
        std::lock_guard l(mu_);
        return records_;
    }
    void clear_records() {
        std::lock_guard l(mu_);
        records_.clear();
    }
    // Datagrams this rule picks are lost besides the random faults (it sees each as received).
    void drop_when(std::function<bool(Dir, const std::vector<std::uint8_t>&)> rule) {
        std::lock_guard l(mu_);
        drop_rule_ = std::move(rule);
    }
    // True once nothing is held back and no datagram has passed for `quiet`.
    bool idle(std::chrono::milliseconds quiet) const {
        std::lock_guard l(mu_);
        return held_.empty() && Clock::now() - last_ > quiet;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        std::uint64_t order;
        Dir dir;
        std::vector<std::uint8_t> bytes;
        bool operator>(const Held& o) const { return std::tie(due, order) > std::tie(o.due, o.order); }
    };

    static int bound_socket() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("proxy bind");
        return fd;
    }

    void run() {
        std::vector<std::uint8_t> buf(2048);
        for (;;) {
            int wait_ms = -1;
            {
                std::lock_guard l(mu_);
                release_due();
                if (!held_.empty()) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_.top().due - Clock::now());
                    wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
                }
            }
            pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_, POLLIN, 0}};
            poll(fds, 3, wait_ms);
            if (stop_) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                    if (n < 0) break;
                    std::lock_guard l(mu_);
                    if (i == 0) {
                        host_ = from;
                        have_host_ = true;
                    }
                    take(i == 0 ? ToDevice : ToHost, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
                }
            }
        }
    }

    // Decides the datagram's fate. Each datagram takes the same number of draws, so the fates
    // depend only on the datagram's place in its direction, not on how the directions interleave.
    void take(Dir dir, std::vector<std::uint8_t> bytes) {
        auto& rng = rng_[dir];
        const Faults& f = faults_[dir];
        std::uniform_real_distribution<double> u(0, 1);
        const bool drop = (u(rng) < f.drop) || (drop_rule_ && drop_rule_(dir, bytes));
        const bool twice = u(rng) < f.duplicate;
        Record rec{dir, bytes, {}};
        for (int c = 0; c < 2; ++c) {
            const bool corrupt = u(rng) < f.corrupt;
            const bool late = u(rng) < f.delay;
            const auto delay = std::chrono::microseconds(
                static_cast<std::int64_t>(u(rng) * static_cast<double>(f.max_delay.count())));
            std::mt19937_64 detail(rng());
            if (drop || (c == 1 && !twice)) continue;
            std::vector<std::uint8_t> copy = bytes;
            Damage d = corrupt ? damage(copy, detail) : Damage::None;
            rec.copies.push_back(d);
            held_.push(Held{Clock::now() + (late ? delay : std::chrono::microseconds(0)), order_++, dir, std::move(copy)});
        }
        last_ = Clock::now();
        records_.push_back(std::move(rec));
        release_due();
    }

    static Damage damage(std::vector<std::uint8_t>& b, std::mt19937_64& rng) {
        const auto kind = static_cast<Damage>(1 + rng() % 4);
        auto flip = [&](std::size_t from, std::size_t to) {  // one byte in [from, to), changed
            if (to > b.size()) to = b.size();
            if (from >= to) from = 0, to = b.size();
            b[from + rng() % (to - from)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        };
        if (b.empty()) return Damage::Cut;
        switch (kind) {
        case Damage::SessionId: flip(4, 8); break;
        case Damage::Seq: flip(8, 12); break;
        case Damage::Bytes:
            for (std::size_t k = 1 + rng() % 3; k > 0; --k) flip(0, b.size());
            break;
        default: b.resize(rng() % b.size()); break;
        }
        // The frame check misses about one damage in 65,536: damage more until it sees it, read
        // by the header's length or (as stream frames are read) from the datagram's last two bytes.
        auto passes = [&] {
            if (kova::client::frame_decode(b)) return true;
            const std::size_t n = b.size();
            return n >= 20 && kova::core::frame_crc16(b) == static_cast<std::uint16_t>(b[n - 2] | b[n - 1] << 8);
        };
        while (passes()) flip(0, b.size());
        return kind;
    }

    void release_due() {
        const auto now = Clock::now();
        while (!held_.empty() && held_.top().due <= now) {
            const Held& h = held_.top();
            if (h.dir == ToDevice) {
                sendto(back_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&device_), sizeof device_);
            } else if (have_host_) {
                sendto(front_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
            }
            held_.pop();
            last_ = now;
        }
    }

    mutable std::mutex mu_;
    std::mt19937_64 rng_[2];
    Faults faults_[2];
    std::function<bool(Dir, const std::vector<std::uint8_t>&)> drop_rule_;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
    std::vector<Record> records_;
    std::uint64_t order_ = 0;
    Clock::time_point last_ = Clock::now();
    int front_ = -1, back_ = -1, wake_ = -1, port_ = 0;
    sockaddr_in device_{}, host_{};
    bool have_host_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kova::test
