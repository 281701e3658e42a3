#include <sys/socket.h>

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <mutex>

#include "kova/client/log.hpp"
#include "kova/client/message.hpp"
#include "kova/rt/time.hpp"

namespace kova::client {

namespace {

using asio::ip::udp;

// State shared with the socket's completion handler: one receive is always in flight, and what
// it brings waits here until the actor asks, so an abandoned recv never loses a datagram.
struct UdpState : std::enable_shared_from_this<UdpState> {
    explicit UdpState(rt::Handle h) : handle(std::move(h)), sock(handle.io_context()) {}
    rt::Handle handle;  // keeps the socket's io_context alive
    udp::socket sock;
    std::mutex mu;
    std::deque<std::vector<std::uint8_t>> queue;
    std::optional<TransportError> error;
    rt::Waker waiter;
    bool reading = false;
    bool closed = false;
    std::array<std::uint8_t, 1500> rbuf{};

    static constexpr std::size_t kQueueLimit = 256;

    void arm() {  // under mu
        reading = true;
        sock.async_receive(asio::buffer(rbuf), [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            self->on_receive(ec, n);
        });
    }
    void on_receive(const asio::error_code& ec, std::size_t n) {
        rt::Waker w;
        {
            std::lock_guard l(mu);
            reading = false;
            if (closed) return;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                error = TransportError::from(ec);
            } else {
                queue.emplace_back(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(n));
                if (queue.size() < kQueueLimit) arm();
            }
            w = std::move(waiter);
        }
        w.wake();
    }
};

struct UdpRecv : rt::Awaitable {
    using Output = std::expected<std::size_t, TransportError>;
    std::shared_ptr<UdpState> st;
    std::span<std::uint8_t> buf;
    std::optional<Output> poll(rt::Context& cx) {
        std::lock_guard l(st->mu);
        if (!st->queue.empty()) {
            auto& d = st->queue.front();
            const std::size_t n = std::min(d.size(), buf.size());
            std::copy_n(d.begin(), n, buf.begin());
            st->queue.pop_front();
            if (!st->reading && !st->closed && !st->error) st->arm();
            return Output(n);
        }
        if (st->error) return Output(std::unexpect, *st->error);
        st->waiter = cx.waker();
        return std::nullopt;
    }
};

class UdpTransport final : public Transport {
public:
    UdpTransport(std::shared_ptr<UdpState> st, DiscoveredDevice dev) : st_(std::move(st)), dev_(std::move(dev)) {}
    ~UdpTransport() override {
        std::lock_guard l(st_->mu);
        st_->closed = true;
        asio::error_code ec;
        st_->sock.close(ec);
    }
    rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> frame) override {
        const int fd = st_->sock.native_handle();
        for (;;) {
            const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) co_return std::expected<void, TransportError>{};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                auto nap = rt::sleep(std::chrono::milliseconds(1));
                co_await std::move(nap);
                continue;
            }
            co_return std::unexpected(TransportError::from_errno(errno));
        }
    }
    rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
        UdpRecv op{{}, st_, buf};
        auto r = co_await std::move(op);
        co_return r;
    }
    const DiscoveredDevice& device() const noexcept override { return dev_; }

private:
    std::shared_ptr<UdpState> st_;
    DiscoveredDevice dev_;
};

std::expected<udp::endpoint, TransportError> resolve(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(TransportError::io("could not resolve to any address"));
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::io_context ioc;
    udp::resolver res(ioc);
    asio::error_code ec;
    auto r = res.resolve(host, text.substr(colon + 1), udp::resolver::numeric_service, ec);
    if (ec || r.empty()) return std::unexpected(TransportError::io("could not resolve to any address"));
    return r.begin()->endpoint();
}

}  // namespace

std::expected<std::unique_ptr<Transport>, TransportError> udp_transport_open(const std::string& address,
                                                                            const std::optional<std::string>& local) {
    auto h = rt::Handle::current();
    if (!h) return std::unexpected(TransportError::io("no asynchronous runtime on this thread"));
    auto local_ep = resolve(local ? *local + ":0" : std::string("0.0.0.0:0"));
    if (!local_ep) return std::unexpected(local_ep.error());
    auto peer = resolve(address);
    if (!peer) return std::unexpected(peer.error());
    auto st = std::make_shared<UdpState>(*h);
    asio::error_code ec;
    st->sock.open(local_ep->protocol(), ec);
    if (!ec) st->sock.bind(*local_ep, ec);
    if (!ec) st->sock.connect(*peer, ec);
    if (ec) return std::unexpected(TransportError::from(ec));
    auto l = st->sock.local_endpoint(ec);
    if (ec) return std::unexpected(TransportError::from(ec));
    auto r = st->sock.remote_endpoint(ec);
    if (ec) return std::unexpected(TransportError::from(ec));
    log(LogLevel::Debug, log_target::kUdp, "Async UDP transport: local={}:{}, remote={}:{}", l.address().to_string(),
        l.port(), r.address().to_string(), r.port());
    {
        std::lock_guard lk(st->mu);
        st->arm();
    }
    DiscoveredDevice dev{"", address, std::nullopt, TransportType::Udp};
    return std::make_unique<UdpTransport>(std::move(st), std::move(dev));
}

rt::Task<std::expected<MessageManager, TransportError>> udp_open(std::string address,
                                                                 std::optional<std::string> local_address,
                                                                 MessageConfig config) {
    auto t = udp_transport_open(address, local_address);
    if (!t) co_return std::unexpected(t.error());
    co_return message_manager_start(std::move(*t), config);
}

}  // namespace kova::client
