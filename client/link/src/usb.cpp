/*
 * Opens a serial port and carries link frames over it as a Transport. Incoming bytes pass from the
 * asio readiness handler into a frame parser, and recv polls that parser under the same mutex,
 * parking a waker while no frame is complete. A hangup or read error is kept in the shared state
 * and handed out once the complete frames are used up. Sending bypasses that mutex and writes
 * straight to the descriptor against a single deadline. The pending handler holds a reference to
 * the state, so the transport may be destroyed before the handler last runs.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "kova/client/log.hpp"
#include "kova/client/message.hpp"
#include "kova/client/serial_parser.hpp"
#include "kova/client/serial_ports.hpp"
#include "kova/rt/time.hpp"

namespace kova::client {

namespace {

using namespace std::chrono_literals;

// Reads run from the descriptor's readiness handler into the frame parser; recv takes frames
// from there. Reading pauses while much is buffered, so a slow actor is flow-controlled by the
// port instead of losing data.
struct UsbState : std::enable_shared_from_this<UsbState> {
    UsbState(rt::Handle h, int fd) : handle(std::move(h)), sd(handle.io_context(), fd) {}
    rt::Handle handle;
    asio::posix::stream_descriptor sd;
    std::mutex mu;
    SerialFrameParser parser;
    std::optional<TransportError> error;
    rt::Waker waiter;
    bool reading = false;
    bool closed = false;

    static constexpr std::size_t kPauseAt = 32768;

    // One wait yields one callback, so whoever consumes it must arm again. The captured shared_ptr
    // keeps the state alive until then, and the reading flag stops a second wait from being
    // queued.
    void arm() {  // under mu
        reading = true;
        sd.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const asio::error_code& ec) { self->on_readable(ec); });
    }
    void on_readable(const asio::error_code& ec) {
        rt::Waker w;
        {
            std::lock_guard l(mu);
            reading = false;
            // Closing cancels the wait, but a handler already queued with success still arrives,
            // and closed keeps it off the closed descriptor.
            if (closed || ec == asio::error::operation_aborted) return;
            if (ec) {
                error = TransportError::from(ec);
            } else {
                std::uint8_t tmp[1500];
                // Reads until the port is empty, which relies on read returning at once when there
                // is nothing to fetch.
                for (;;) {
                    const ssize_t n = ::read(sd.native_handle(), tmp, sizeof tmp);
                    if (n > 0) {
                        log(LogLevel::Trace, log_target::kUsb, "USB raw recv: {} bytes", n);
                        parser.append({tmp, static_cast<std::size_t>(n)});
                        // Checked after the append, so one read may overshoot: 32767 buffered
                        // bytes plus a full 1500 make 34267.
                        if (parser.buffered() >= kPauseAt) break;
                        continue;
                    }
                    if (n == 0) {
                        // A raw tty reads 0 both when it is empty and when the other end hung
                        // up; only the latter is reported, so the link stops instead of
                        // spinning on a dead port.
                        pollfd p{sd.native_handle(), POLLIN, 0};
                        // A zero timeout makes this a pure query. POLLHUP and POLLERR are reported
                        // even though just POLLIN is requested.
                        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
                            log(LogLevel::Warn, log_target::kUsb, "USB recv error: {}", "serial port hung up");
                            error = TransportError::io("serial port hung up");
                        }
                        break;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        // Saved first, because logging may change errno before the error is built
                        // from it.
                        const int err = errno;
                        log(LogLevel::Warn, log_target::kUsb, "USB recv error: {}", std::strerror(err));
                        error = TransportError::from_errno(err);
                    }
                    break;
                }
                // When paused, no wait is left pending; UsbRecv::poll arms again after taking
                // frames out. An error is not cleared, so reading ends for good.
                if (!error && parser.buffered() < kPauseAt) arm();
            }
            w = std::move(waiter);
        }
        // Woken after the lock is released, since the receiver's next poll takes the same mutex.
        w.wake();
    }
};

struct UsbRecv : rt::Awaitable {
    using Output = std::expected<std::size_t, TransportError>;
    std::shared_ptr<UsbState> st;
    std::span<std::uint8_t> buf;
    std::optional<Output> poll(rt::Context& cx) {
        std::lock_guard l(st->mu);
        // Taken before the pause check, so that the room this frame frees can restart reading in
        // the same call.
        auto f = st->parser.next();
        if (!st->reading && !st->closed && !st->error && st->parser.buffered() < UsbState::kPauseAt) st->arm();
        if (f) {
            // A frame longer than the caller's buffer is cut to fit, and the count returned is
            // that of the copied bytes.
            const std::size_t n = std::min(f->size(), buf.size());
            std::memcpy(buf.data(), f->data(), n);
            return Output(n);
        }
        // Looked at after the parser, so frames that arrived before a hangup are still delivered.
        if (st->error) return Output(std::unexpect, *st->error);
        // Stored under the lock that covered the parser check, so the handler cannot add a frame
        // in between and miss the waker. There is one slot: a second receiver would replace the
        // first.
        st->waiter = cx.waker();
        return std::nullopt;
    }
};

class UsbTransport final : public Transport {
public:
    UsbTransport(std::shared_ptr<UsbState> st, DiscoveredDevice dev, UsbOptions o, SerialPortClaim claim)
        : st_(std::move(st)), dev_(std::move(dev)), opt_(o), claim_(std::move(claim)) {}
    ~UsbTransport() override {
        std::lock_guard l(st_->mu);
        st_->closed = true;
        asio::error_code ec;
        st_->sd.close(ec);
    }
    // The coroutine uses the transport's members and a view of the frame, so both must outlive the
    // await.
    rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> frame) override {
        log(LogLevel::Trace, log_target::kUsb, "USB send: {} bytes", frame.size());
        const int fd = st_->sd.native_handle();
        // Writing and draining share this deadline: with a limit of 100 ms, 60 ms spent writing
        // leaves 40 ms for the drain.
        const auto deadline = rt::Clock::now() + std::chrono::milliseconds(opt_.write_limit_ms);
        std::size_t done = 0;
        while (done < frame.size()) {
            // A short write is normal: if 600 of 1500 bytes are accepted, the next call starts at
            // offset 600 with 900 left.
            const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) co_return std::unexpected(TransportError::io("write zero"));
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(TransportError::from_errno(errno));
            // The peer is not taking bytes: wait a little, but never past the write limit.
            if (rt::Clock::now() >= deadline) co_return std::unexpected(TransportError::io("write timed out"));
            auto nap = rt::sleep(1ms);
            co_await std::move(nap);
        }
        // Drain the output queue, bounded by the same limit.
        for (;;) {
            int queued = 0;
            // A driver that cannot report its queue ends the drain as a success, as an empty queue
            // does.
            if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
            if (rt::Clock::now() >= deadline) co_return std::unexpected(TransportError::io("write drain timed out"));
            auto nap = rt::sleep(1ms);
            co_await std::move(nap);
        }
        co_return std::expected<void, TransportError>{};
    }
    rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
        auto op = rt::timeout(std::chrono::milliseconds(opt_.recv_limit_ms), UsbRecv{{}, st_, buf});
        auto r = co_await std::move(op);
        // Running out of time is not an error here: callers see a size of 0 and may call again.
        // Transport errors travel inside the inner result.
        if (!r) co_return std::size_t{0};
        co_return std::move(*r);
    }
    const DiscoveredDevice& device() const noexcept override { return dev_; }

private:
    std::shared_ptr<UsbState> st_;
    DiscoveredDevice dev_;
    UsbOptions opt_;
    SerialPortClaim claim_;  // released after the descriptor is closed
};

// USB serial number of a tty device node, from sysfs; none for ports that are not USB.
std::optional<std::string> usb_serial_of(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto name = fs::path(path).filename().string();
    auto dir = fs::canonical(fs::path("/sys/class/tty") / name / "device", ec);
    if (ec) return std::nullopt;
    // Climbs from the tty's device directory towards the USB device that holds the attributes. For
    // an ACM port the first directory is the interface, such as 1-2:1.0, and its parent 1-2 has
    // both files. Five levels bound the search.
    for (int i = 0; i < 5 && !dir.empty() && dir != dir.root_path(); ++i, dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "serial", ec)) {
            std::ifstream in(dir / "serial");
            std::string s;
            std::getline(in, s);
            return s;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<Transport>, TransportError> usb_transport_open(const std::string& path,
                                                                            UsbOptions options) {
    log(LogLevel::Debug, log_target::kUsb, "Opening USB port: {} (baud: {})", path, options.baud);
    // Checked before the port is touched, because the descriptor needs this runtime's io_context.
    auto h = rt::Handle::current();
    if (!h) return std::unexpected(TransportError::io("no asynchronous runtime on this thread"));
    auto fail = [&](int err) {
        log(LogLevel::Error, log_target::kUsb, "Failed to open serial port {}: {}", path, std::strerror(err));
        return std::unexpected(TransportError::from_errno(err));
    };
    // Claimed before opening, so a discovery probe either finishes first or never starts.
    auto claim = hold_serial_port(path);
    const int fd = open_serial_port(path, options.baud);
    // Failure comes back as a negated errno, so -2 is passed on as 2, ENOENT.
    if (fd < 0) return fail(-fd);
    auto sn = usb_serial_of(path);
    log(LogLevel::Info, log_target::kUsb, "USB port opened: {} (SN: {})", path, sn ? "Some(\"" + *sn + "\")" : "None");
    auto st = std::make_shared<UsbState>(*h, fd);
    {
        std::lock_guard l(st->mu);
        // Armed here and not in the constructor, because shared_from_this needs an owning
        // shared_ptr to exist. The handler may run on another thread at once, hence the lock.
        st->arm();
    }
    DiscoveredDevice dev{path, sn, std::nullopt, TransportType::Usb};
    return std::make_unique<UsbTransport>(std::move(st), std::move(dev), options, std::move(claim));
}

// Arguments are taken by value so they live in the coroutine frame. The port is opened on the
// thread that runs the body, which must have a current runtime handle.
rt::Task<std::expected<MessageManager, TransportError>> usb_open(std::string path, MessageConfig config,
                                                                 UsbOptions options) {
    auto t = usb_transport_open(path, options);
    if (!t) co_return std::unexpected(t.error());
    co_return message_manager_start(std::move(*t), config);
}

}  // namespace kova::client
