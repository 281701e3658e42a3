// A minimal device-link peer on UDP loopback for benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/client/link_frame.hpp"

namespace kova::bench {

using namespace kova::client;

// Answers every request with its reply type, sequence number and a 5-byte GET reply prefix + 8 value
// bytes; DISCOVER, HELLO and TIME_SYNC get well-formed answers so a session can be opened on it.
class EchoPeer {
public:
    // With `record_data`, stream data frames (0x50) are not answered: their arrival times are
    // kept instead (steady clock, ns), up to that many.
    explicit EchoPeer(std::size_t record_data = 0) {
        arrivals_.reserve(record_data);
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
    // Arrival times of stream data frames; read after the sender has stopped and the frames had
    // time to land.
    std::vector<std::int64_t> take_arrivals() {
        std::lock_guard l(mu_);
        auto out = arrivals_;
        arrivals_.clear();
        return out;
    }

private:
    void run() {
        std::uint8_t buf[1500];
        std::uint8_t out[1500];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            if (n >= 3 && buf[2] == 0x50) {  // byte 2 is the message type
                const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
                std::lock_guard l(mu_);
                if (arrivals_.size() < arrivals_.capacity()) arrivals_.push_back(t);
                continue;
            }
            auto req = frame_decode({buf, static_cast<std::size_t>(n)});
            if (!req) continue;
            LinkFrame rep = frame_new(static_cast<MessageType>(req->header.msg_type + 1), req->header.session_id,
                                      req->header.node_id);
            rep.header.seq = req->header.seq;
            const std::uint8_t body[] = {0, 0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
            std::vector<std::uint8_t> special{0, 0, 1};
            auto varint = [&](std::uint64_t v) {
                while (v >= 0x80) {
                    special.push_back(static_cast<std::uint8_t>(v | 0x80));
                    v >>= 7;
                }
                special.push_back(static_cast<std::uint8_t>(v));
            };
            switch (req->header.msg_type) {
            case 0x00:  // discover code, firmware, port, serial number, address
                varint(1);
                special.insert(special.end(), {1, 0, 0, 0});
                for (char c : std::string_view("KOVAECHO00000001")) special.push_back(static_cast<std::uint8_t>(c));
                special.insert(special.end(), {0, 0, 0, 0});
                break;
            case 0x02:  // session id, heartbeat interval, failure threshold, reserved
                varint(1);
                varint(60000);
                special.push_back(3);
                varint(0);
                break;
            case 0x0C: {  // device times
                const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
                varint(now);
                varint(now);
                varint(now);
                break;
            }
            case 0x30:  // request id, stream id, rate
                varint(1);
                varint(7);
                varint(1000);
                break;
            default: special.clear();
            }
            if (special.empty()) (void)frame_set_payload(rep, body);
            else (void)frame_set_payload(rep, special);
            auto m = frame_encode(rep, out);
            sendto(fd_, out, *m, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    std::mutex mu_;
    std::vector<std::int64_t> arrivals_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kova::bench
