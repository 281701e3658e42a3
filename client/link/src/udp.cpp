#include <sys/socket.h>

#include <asio.hpp>
#include <chrono>
#include <mutex>

#include "kova/client/log.hpp"
#include "kova/client/message.hpp"
#include "kova/rt/time.hpp"

namespace kova::client {

namespace {

using asio::ip::udp;

// Datagrams are read straight into the actor's buffer; while none is waiting, a readiness wait
// on the socket wakes the actor. Nothing is read that is not handed over in the same call, so an
// abandoned recv never loses a datagram.
struct UdpState : std::enable_shared_from_this<UdpState> {
    explicit UdpState(rt::Handle h) : handle(std::move(h)), sock(handle.io_context()) {}
    rt::Handle handle;  // keeps the socket's io_context alive
    udp::socket sock;
    std::mutex rx_mu;  // one reader at a time, so a peek and the read after it see one datagram; after mu
    std::mutex mu;
    std::optional<TransportError> error;
    rt::Waker waiter;
    bool waiting = false;
    bool closed = false;

    void arm() {  // under mu
        waiting = true;
        sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
            self->on_ready(ec);
        });
    }
    void on_ready(const asio::error_code& ec) {
        rt::Waker w;
        {
            std::lock_guard l(mu);
            waiting = false;
            if (closed) return;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                error = TransportError::from(ec);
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
    // Empty while nothing is waiting; errors other than "nothing yet" end the link.
    std::optional<Output> take() {
        std::lock_guard rx(st->rx_mu);
        for (;;) {
            const ssize_t n = ::recv(st->sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n >= 0) return Output(static_cast<std::size_t>(n));
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            return Output(std::unexpect, TransportError::from_errno(errno));
        }
    }
    std::optional<Output> poll(rt::Context& cx) {
        if (auto r = take()) return r;
        std::lock_guard l(st->mu);
        if (st->error) return Output(std::unexpect, *st->error);
        st->waiter = cx.waker();
        if (!st->waiting && !st->closed) st->arm();
        // A datagram that came before the wait was armed would not wake it.
        return take();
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
    bool sends_from_any_thread() const noexcept override { return true; }
    std::optional<std::expected<void, TransportError>> send_now(std::span<const std::uint8_t> frame) override {
        const int fd = st_->sock.native_handle();
        for (;;) {
            const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) return std::expected<void, TransportError>{};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return std::nullopt;
            return std::expected<void, TransportError>(std::unexpect, TransportError::from_errno(errno));
        }
    }
    rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> frame) override {
        for (;;) {
            if (auto r = send_now(frame)) co_return *r;
            auto nap = rt::sleep(std::chrono::milliseconds(1));
            co_await std::move(nap);
        }
    }
    rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
        UdpRecv op{{}, st_, buf};
        auto r = co_await std::move(op);
        co_return r;
    }
    bool polls_recv() const noexcept override { return true; }
    std::optional<std::expected<std::size_t, TransportError>> poll_recv(std::span<std::uint8_t> buf,
                                                                        rt::Context& cx) override {
        return UdpRecv{{}, st_, buf}.poll(cx);
    }
    std::optional<std::size_t> take_next_if(std::span<std::uint8_t> buf, FrameFilter mine, const void* ctx) override {
        std::unique_lock rx(st_->rx_mu, std::try_to_lock);
        if (!rx) return std::nullopt;  // the reader is at it
        const int fd = st_->sock.native_handle();
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            // Reading a socket error clears it: pass it on to the reader, whose link it ends.
            const int e = errno;
            rx.unlock();  // the reader takes mu before rx_mu
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) hand_error_to_reader(e);
            return std::nullopt;
        }
        if (!mine(buf.first(static_cast<std::size_t>(n)), ctx)) return std::nullopt;
        n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);  // the datagram just seen
        if (n < 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
    const DiscoveredDevice& device() const noexcept override { return dev_; }

private:
    void hand_error_to_reader(int e) {
        rt::Waker w;
        {
            std::lock_guard l(st_->mu);
            if (!st_->error) st_->error = TransportError::from_errno(e);
            w = std::move(st_->waiter);
        }
        w.wake();
    }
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
    DiscoveredDevice dev{address, std::nullopt, std::nullopt, TransportType::Udp};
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
