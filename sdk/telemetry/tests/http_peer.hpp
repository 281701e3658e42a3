// A scripted HTTP/1.1 server on 127.0.0.1 for the uploader's tests: each request gets the status,
// body and delay the script gives; connections and requests are counted. One connection at a
// time, closed after each response, as a plain analytics endpoint may do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova::test {

// `head` holds the request line and headers without the blank line that ends them, and `body` has
// the Content-Length bytes. `at` is taken once the request has arrived in full, so tests can
// measure gaps between requests.
struct HttpRequest {
    std::string method, target, head, body;
    std::chrono::steady_clock::time_point at;
};

struct HttpReply {
    int status = 200;
    std::string body = "{\"status\":1}";
    std::chrono::milliseconds delay{0};
};

class HttpPeer {
public:
    using Script = std::function<HttpReply(const HttpRequest&, std::size_t index)>;

    // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
    // The thread starts last because serve() polls `fd_` at once.
    explicit HttpPeer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Join before close: the serving thread still polls `fd_` until it sees `stop_`, and a closed
    // number could be reused by another descriptor.
    ~HttpPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() const { return connections_.load(); }
    // Returns a copy taken under the lock, so a test can walk it while the server thread goes on
    // adding.
    std::vector<HttpRequest> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    // Polls in 20 ms slices so that a raised `stop_` is noticed soon. False means the peer is
    // stopping; a timeout or a poll error just goes round again.
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        while (wait_readable(fd_)) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string data;
        char buf[65536];
        std::size_t head_end = std::string::npos, need = 0;
        for (;;) {
            // A request is complete at head, 4 separator bytes and body: a 100-byte head with
            // Content-Length 20 needs 124 bytes.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
            if (!wait_readable(c)) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            // Searching the whole buffer again finds a separator that was split between two reads.
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                // Lower-casing keeps offsets, so `at` also fits `data`. The searched text is 17
                // characters long, and stoul skips the space after it. Without the header `need`
                // stays 0.
                auto at = lower(data.substr(0, head_end)).find("\r\ncontent-length:");
                if (at != std::string::npos) need = std::stoul(data.substr(at + 17));
            }
        }
        HttpRequest r;
        r.at = std::chrono::steady_clock::now();
        r.head = data.substr(0, head_end);
        r.body = data.substr(head_end + 4, need);
        auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
        r.method = r.head.substr(0, sp1);
        r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t index;
        {
            // The size before the push is the index, so the first request is 0. The lock is
            // released before the script runs, which lets a script call requests() itself.
            std::lock_guard lk(mu_);
            index = requests_.size();
            requests_.push_back(r);
        }
        HttpReply reply = script_(r, index);
        // Waits in 5 ms steps so the destructor need not sit out a long delay. When stopped, the
        // client gets a close without a response.
        for (auto until = std::chrono::steady_clock::now() + reply.delay; std::chrono::steady_clock::now() < until;) {
            if (stop_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    static std::string lower(std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Counts accepted connections, also those that end before a full request, so it can exceed the
    // number of requests.
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mu_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

}  // namespace kova::test
