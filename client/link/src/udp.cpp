#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/client/message.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/time.hpp"

namespace kova::client {

namespace {

using asio::ip::udp;

// Room for a stream's datagrams while the reader is held up (a descheduled thread on a busy
// machine): at 50k samples/s the system's default buffer overflows in a few milliseconds. The
// system caps the request (net.core.rmem_max); what still overflows is counted (UdpState::read).
constexpr int kRecvBufferBytes = 4 << 20;

std::int64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Datagrams are read straight into the actor's buffer; while none is waiting, a readiness wait
// wakes the actor. Nothing is read that is not handed over in the same call, so an abandoned
// recv never loses a datagram.
//
// The socket is not in the runtime's poller itself but in a private epoll set (the gate) that is.
// A caller taking its own reply off the socket shuts the gate for the time of its request, so the
// reply's arrival does not wake the actor for nothing. The gate opens again, waking the actor if a
// datagram waits, when the last such caller is done, when one sees another's frame next, or, should
// a caller stall, once a timer in the set finds the gate shut for ten times as long as a request
// looks for its reply (a shorter bound wakes the runtime amid runs of requests often enough to show
// in their slowest percent).
struct UdpState : std::enable_shared_from_this<UdpState> {
    static constexpr std::int64_t kLongestShutNs = 2'000'000;

    UdpState(rt::Handle h, int sock_fd, int timer)
        : handle(std::move(h)), fd(sock_fd), timer_fd(timer), ready(handle.io_context()) {}
    rt::Handle handle;  // keeps the gate's io_context alive
    const int fd;        // the socket, closed with the transport
    const int timer_fd;  // in the gate: ends a shut that outlasts its caller's look
    asio::posix::stream_descriptor ready;  // the gate, waited on through the runtime
    std::mutex rx_mu;  // one reader at a time, so a peek and the read after it see one datagram; after mu
    std::uint32_t drops_seen = 0;        // the kernel's count of this socket's drops, as last read (rx_mu)
    std::atomic<std::uint64_t> dropped{0};
    std::mutex mu;
    std::optional<TransportError> error;
    rt::Waker waiter;
    bool waiting = false;
    bool closed = false;

    std::mutex gate_mu;  // taken alone or after mu
    int holders = 0;            // callers looking for their own replies
    bool handed_back = false;   // the actor reads everything until no caller holds
    bool shut = false;          // the socket's arrivals do not wake the actor
    std::int64_t shut_since = 0;
    std::atomic<std::int64_t> timer_due{0};  // 0: not armed
    std::atomic<std::uint64_t> timer_takes{0};  // due timers taken so far
    std::uint64_t takes_at_arm = 0;             // timer_takes when the reader's wait began (mu)

    void arm() {  // under mu
        waiting = true;
        takes_at_arm = timer_takes.load(std::memory_order_relaxed);
        // Not owning: closing the gate after the runtime shut down queues this handler where it is
        // never run, and a state it held would hold the runtime (handle) for good.
        ready.async_wait(asio::posix::stream_descriptor::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
            if (auto self = weak.lock()) self->on_ready(ec);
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
            } else if (!for_reader()) {
                // Only the gate's timer while a caller holds: the reader sleeps on.
                arm();
                return;
            }
            w = std::move(waiter);
        }
        w.wake();
    }
    // Under mu: whether the reader may have something to read (or an error to see). While the gate
    // is shut, a waiting datagram is the holding caller's to look at: waking the reader would have it
    // race that caller for its own reply.
    // A wake that may be the timer's (one it or another thread took since the wait began), through
    // a gate open again, is the reader's only when a datagram waits.
    bool for_reader() {
        check_timer();
        bool open;
        {
            std::lock_guard g(gate_mu);
            open = !shut;
        }
        if (open && timer_takes.load(std::memory_order_relaxed) == takes_at_arm) return true;
        pollfd p{fd, static_cast<short>(open ? POLLIN : 0), 0};  // shut: errors only
        return ::poll(&p, 1, 0) > 0;
    }
    void wake_reader() {
        rt::Waker w;
        {
            std::lock_guard l(mu);
            w = std::move(waiter);
        }
        w.wake();
    }

    // Socket errors come through a shut gate too (epoll always reports them).
    void watch_socket(std::uint32_t events) {  // under gate_mu
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(ready.native_handle(), EPOLL_CTL_MOD, fd, &e);
    }
    void set_timer(std::int64_t due_ns) {  // under gate_mu; 0 disarms
        itimerspec its{};
        its.it_value.tv_sec = due_ns / 1'000'000'000;
        its.it_value.tv_nsec = due_ns % 1'000'000'000;
        ::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
        timer_due.store(due_ns, std::memory_order_relaxed);
    }
    bool open_gate() {  // under gate_mu; true when it was shut
        if (!shut) return false;
        watch_socket(EPOLLIN);
        shut = false;
        return true;
    }
    bool readable_now() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // One datagram (or a peek at it) under rx_mu. The kernel stamps each datagram with the count of
    // datagrams this socket has dropped so far for lack of room (SO_RXQ_OVFL): a rise is a loss
    // no channel downstream could see, so it is counted and logged here.
    ssize_t read(std::span<std::uint8_t> buf, int flags) {
        alignas(cmsghdr) char ctl[kControlBytes];
        iovec iov{buf.data(), buf.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        const ssize_t n = ::recvmsg(fd, &m, flags | MSG_DONTWAIT);
        if (n >= 0) note_drops(m);
        return n;
    }
    // The datagrams waiting, up to kMaxBatch and bufs.size(), in one call under rx_mu: how many
    // (-1 with errno as recvmsg when none). Each one's drop count is looked at in arrival order,
    // so losses are counted exactly as one by one.
    static constexpr std::size_t kMaxBatch = 64;
    int read_many(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> lens) {
        const std::size_t want = std::min({bufs.size(), lens.size(), kMaxBatch});
        std::array<mmsghdr, kMaxBatch> msgs;
        std::array<iovec, kMaxBatch> iovs;
        alignas(cmsghdr) char ctl[kMaxBatch][kControlBytes];
        for (std::size_t i = 0; i < want; ++i) {
            iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = ctl[i];
            msgs[i].msg_hdr.msg_controllen = kControlBytes;
        }
        const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            note_drops(msgs[i].msg_hdr);
            lens[i] = msgs[i].msg_len;
        }
        return n;
    }
    static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(std::uint32_t));
    void note_drops(msghdr& m) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
            std::uint32_t total;
            std::memcpy(&total, CMSG_DATA(c), sizeof total);
            const std::uint32_t lost = total - drops_seen;  // the kernel's counter wraps
            if (lost == 0) continue;
            drops_seen = total;
            const std::uint64_t all = dropped.fetch_add(lost, std::memory_order_relaxed) + lost;
            log(LogLevel::Warn, log_target::kUdp, "Receive buffer full: {} datagrams dropped ({} in all)", lost, all);
        }
    }

    void hold() {
        std::lock_guard g(gate_mu);
        ++holders;
        if (shut || handed_back) return;
        watch_socket(0);
        shut = true;
        shut_since = monotonic_ns();
        if (timer_due.load(std::memory_order_relaxed) == 0) set_timer(shut_since + kLongestShutNs);
    }
    void release() {
        bool opened = false;
        {
            std::lock_guard g(gate_mu);
            if (--holders == 0) {
                handed_back = false;
                opened = open_gate();
            }
        }
        // A datagram that came while shut woke nobody.
        if (opened && readable_now()) wake_reader();
    }
    // Another's frame is next: the actor must read it.
    void hand_back() {
        bool opened;
        {
            std::lock_guard g(gate_mu);
            handed_back = true;
            opened = open_gate();
        }
        if (opened) wake_reader();
    }
    // Called before the reader sleeps and when the gate wakes the runtime: a gate shut too long is
    // opened for good (until no caller holds), as its caller may have stalled with a datagram waiting.
    void check_timer() {
        const std::int64_t due = timer_due.load(std::memory_order_relaxed);
        if (due == 0 || monotonic_ns() < due) return;
        std::lock_guard g(gate_mu);
        if (timer_due.load(std::memory_order_relaxed) == 0) return;
        timer_takes.fetch_add(1, std::memory_order_relaxed);
        if (shut && monotonic_ns() - shut_since < kLongestShutNs) {
            set_timer(shut_since + kLongestShutNs);  // a newer shut: look again when it is due
            return;
        }
        set_timer(0);  // also clears the timer's readiness
        if (shut) {
            handed_back = true;
            open_gate();
        }
    }
};

// One datagram into buf (bytes read), or with bufs given, the datagrams waiting into them (how
// many were read).
struct UdpRecv : rt::Awaitable {
    using Output = std::expected<std::size_t, TransportError>;
    std::shared_ptr<UdpState> st;
    std::span<std::uint8_t> buf;
    std::span<const std::span<std::uint8_t>> bufs = {};
    std::span<std::size_t> lens = {};
    // Empty while nothing is waiting; errors other than "nothing yet" end the link.
    std::optional<Output> take() {
        std::lock_guard rx(st->rx_mu);
        for (;;) {
            const ssize_t n = bufs.empty() ? st->read(buf, 0) : st->read_many(bufs, lens);
            if (n >= 0) return Output(static_cast<std::size_t>(n));
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            return Output(std::unexpect, TransportError::from_errno(errno));
        }
    }
    std::optional<Output> poll(rt::Context& cx) {
        if (auto r = take()) return r;
        {
            std::lock_guard l(st->mu);
            if (st->error) return Output(std::unexpect, *st->error);
            st->waiter = cx.waker();
            if (!st->waiting && !st->closed) st->arm();
        }
        st->check_timer();
        // A datagram that came before the wait was armed would not wake it.
        return take();
    }
};

class UdpTransport final : public Transport {
public:
    UdpTransport(std::shared_ptr<UdpState> st, DiscoveredDevice dev) : st_(std::move(st)), dev_(std::move(dev)) {}
    ~UdpTransport() override {
        {
            std::lock_guard l(st_->mu);
            st_->closed = true;
            asio::error_code ec;
            st_->ready.close(ec);
        }
        ::close(st_->fd);
        ::close(st_->timer_fd);
    }
    bool sends_from_any_thread() const noexcept override { return true; }
    std::optional<std::expected<void, TransportError>> send_now(std::span<const std::uint8_t> frame) override {
        for (;;) {
            const ssize_t n = ::send(st_->fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
    std::optional<std::expected<std::size_t, TransportError>> poll_recv_many(std::span<const std::span<std::uint8_t>> bufs,
                                                                             std::span<std::size_t> lens,
                                                                             rt::Context& cx) override {
        return UdpRecv{{}, st_, {}, bufs, lens}.poll(cx);
    }
    bool hold_reads() override {
        st_->hold();
        return true;
    }
    void release_reads() override { st_->release(); }
    std::uint64_t frames_dropped() const noexcept override { return st_->dropped.load(std::memory_order_relaxed); }
    std::optional<std::size_t> take_next_if(std::span<std::uint8_t> buf, FrameFilter mine, const void* ctx) override {
        std::unique_lock rx(st_->rx_mu, std::try_to_lock);
        if (!rx) return std::nullopt;  // the reader is at it
        ssize_t n = st_->read(buf, MSG_PEEK);
        if (n < 0) {
            // Reading a socket error clears it: pass it on to the reader, whose link it ends.
            const int e = errno;
            rx.unlock();  // the reader takes mu before rx_mu
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) hand_error_to_reader(e);
            return std::nullopt;
        }
        if (!mine(buf.first(static_cast<std::size_t>(n)), ctx)) {
            rx.unlock();
            st_->hand_back();
            return std::nullopt;
        }
        n = st_->read(buf, 0);  // the datagram just seen
        if (n < 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
    const DiscoveredDevice& device() const noexcept override { return dev_; }

private:
    void hand_error_to_reader(int e) {
        {
            std::lock_guard l(st_->mu);
            if (!st_->error) st_->error = TransportError::from_errno(e);
        }
        st_->hand_back();
        st_->wake_reader();
    }
    std::shared_ptr<UdpState> st_;
    DiscoveredDevice dev_;
};

// "host:port" ("[v6]:port" too) split, the port checked as a number from 0 to 65535.
std::expected<std::pair<std::string, std::string>, TransportError> split_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(TransportError::io("could not resolve to any address"));
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The resolver would take a port past 65535 modulo 65536 (and a sign or spaces): another port.
    std::string_view port = std::string_view(text).substr(colon + 1);
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    std::uint32_t value = 0;
    bool number = !port.empty();
    for (char c : port) {
        number = number && c >= '0' && c <= '9' && (value = value * 10 + static_cast<std::uint32_t>(c - '0')) <= 65535;
    }
    if (!number) {
        return std::unexpected(TransportError::io("invalid port in '" + text + "': it must be a number from 0 to 65535"));
    }
    return std::pair{std::move(host), std::to_string(value)};
}

using Endpoints = std::vector<udp::endpoint>;

std::expected<Endpoints, TransportError> lookup(const std::string& host, const std::string& port) {
    asio::io_context ioc;
    udp::resolver res(ioc);
    asio::error_code ec;
    auto r = res.resolve(host, port, udp::resolver::numeric_service, ec);
    if (ec || r.empty()) return std::unexpected(TransportError::io("could not resolve to any address"));
    Endpoints out;
    for (const auto& e : r) out.push_back(e.endpoint());
    return out;
}

// Every endpoint of the address. A host name is looked up on a thread of its own: the lookup cannot
// be cancelled, but the caller's wait can (its interrupt check ends it; the thread ends by itself).
std::expected<Endpoints, TransportError> resolve_all(const std::string& text) {
    auto parts = split_address(text);
    if (!parts) return std::unexpected(parts.error());
    auto& [host, port] = *parts;
    asio::error_code ec;
    if (auto ip = asio::ip::make_address(host, ec); !ec) {
        return Endpoints{udp::endpoint(ip, static_cast<std::uint16_t>(std::stoul(port)))};
    }
    auto [tx, rx] = rt::oneshot::channel<std::expected<Endpoints, TransportError>>();
    try {
        std::thread([host, port, tx = std::move(tx)]() mutable { (void)tx.send(lookup(host, port)); }).detach();
    } catch (const std::system_error&) {
        return lookup(host, port);  // no thread to be had: look it up here instead
    }
    auto got = rt::wait(rx.recv());
    if (!got) return std::unexpected(TransportError::io("could not resolve to any address"));
    return std::move(*got);
}

std::string endpoint_text(const udp::endpoint& e) {
    const auto a = e.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace

std::expected<UdpAddress, TransportError> resolve_udp_address(const std::string& address) {
    auto r = resolve_all(address);
    if (!r) return std::unexpected(r.error());
    UdpAddress out{endpoint_text(r->front()), {}};
    for (const auto& e : *r) {
        // The unspecified address reaches this host: it names the same device as loopback does.
        auto a = e.address();
        if (a.is_unspecified()) {
            a = a.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                          : asio::ip::address(asio::ip::address_v6::loopback());
        }
        out.same_as.push_back(endpoint_text(udp::endpoint(a, e.port())));
    }
    return out;
}

std::expected<std::unique_ptr<Transport>, TransportError> udp_transport_open(const std::string& address,
                                                                            const std::optional<std::string>& local) {
    auto h = rt::Handle::current();
    if (!h) return std::unexpected(TransportError::io("no asynchronous runtime on this thread"));
    auto local_eps = resolve_all(local ? *local + ":0" : std::string("0.0.0.0:0"));
    if (!local_eps) return std::unexpected(local_eps.error());
    auto peers = resolve_all(address);
    if (!peers) return std::unexpected(peers.error());
    const udp::endpoint* local_ep = &local_eps->front();
    const udp::endpoint* peer = &peers->front();
    asio::error_code ec;
    udp::socket sock(h->io_context());
    sock.open(local_ep->protocol(), ec);
    if (!ec) sock.bind(*local_ep, ec);
    if (!ec) sock.connect(*peer, ec);
    if (ec) return std::unexpected(TransportError::from(ec));
    auto l = sock.local_endpoint(ec);
    if (ec) return std::unexpected(TransportError::from(ec));
    auto r = sock.remote_endpoint(ec);
    if (ec) return std::unexpected(TransportError::from(ec));
    // The socket leaves the runtime's poller for the gate's (see UdpState).
    const int fd = sock.release(ec);
    if (ec) return std::unexpected(TransportError::from(ec));
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRecvBufferBytes, sizeof kRecvBufferBytes);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    const int gate = ::epoll_create1(EPOLL_CLOEXEC);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    auto watch = [&](int what) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = what;
        return ::epoll_ctl(gate, EPOLL_CTL_ADD, what, &e) == 0;
    };
    if (gate < 0 || timer < 0 || !watch(fd) || !watch(timer)) {
        const int e = errno;
        for (int f : {fd, gate, timer}) {
            if (f >= 0) ::close(f);
        }
        return std::unexpected(TransportError::from_errno(e));
    }
    auto st = std::make_shared<UdpState>(*h, fd, timer);
    st->ready.assign(gate, ec);
    if (ec) {
        ::close(fd);
        ::close(timer);
        ::close(gate);
        return std::unexpected(TransportError::from(ec));
    }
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
