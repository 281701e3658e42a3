// Loopback-only session configurations for tests and benchmarks: peer mode, explicit
// tcp/127.0.0.1 endpoints, no multicast scouting, so nothing leaves the machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kova/zenoh/zenoh.hpp"

namespace kova::zenoh::loopback {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() on 127.0.0.1 failed");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string endpoint(std::uint16_t port) { return "tcp/127.0.0.1:" + std::to_string(port); }

inline std::string json_list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
    return s + "]";
}

// Settings that keep any configuration on loopback: applied last, they override scouting and
// the endpoints.
inline Result<void> restrict_to_loopback(Config& c, const std::vector<std::string>& listen,
                                         const std::vector<std::string>& connect) {
    for (auto [k, v] : {std::pair<std::string, std::string>{"scouting/multicast/enabled", "false"},
                        {"listen/endpoints", json_list(listen)},
                        {"connect/endpoints", json_list(connect)}}) {
        if (auto r = c.insert_json5(k, v); !r) return r;
    }
    return {};
}

// A peer that listens on `listen` (when non-empty) and connects to `connect`.
inline Config peer_config(const std::vector<std::string>& listen, const std::vector<std::string>& connect) {
    Config c = Config::defaults();
    if (auto r = c.insert_json5("mode", "\"peer\""); !r) throw std::runtime_error(r.error());
    if (auto r = restrict_to_loopback(c, listen, connect); !r) throw std::runtime_error(r.error());
    return c;
}

// A peer listening on a loopback port that was free, and the port: another process may take a
// port found free before the session binds it, so a few are tried.
inline std::pair<Session, std::uint16_t> listening_peer() {
    for (int attempt = 0;; ++attempt) {
        const auto port = free_port();
        auto s = Session::open(peer_config({endpoint(port)}, {}));
        if (s) return {std::move(*s), port};
        if (attempt == 9) throw std::runtime_error("no loopback port could be listened on: " + s.error());
    }
}

}  // namespace kova::zenoh::loopback
