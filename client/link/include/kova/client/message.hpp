// Message layer of one direct connection: the front (MessageManager), its actor task, the
// request front, the fragmenter and the blocking rule of session operations.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kova/client/errors.hpp"
#include "kova/client/link_frame.hpp"
#include "kova/client/log.hpp"
#include "kova/client/reassembly.hpp"
#include "kova/client/transport.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/mpsc.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/runtime.hpp"

namespace kova::client {

struct RetryPolicy {  // Fixed
    std::uint64_t delay_ms = 1000;
};

struct MessageConfig {
    // Resends of an unanswered request: `max_retries` of them, `delay_ms` apart where the caller's
    // time-out has room for them all, else spread evenly over that time-out (see resend_delay_ms).
    RetryPolicy retry_policy{};
    std::uint32_t max_retries = 3;
    std::uint64_t request_timeout_ms = 3500;
    std::uint64_t channel_capacity = 32;
    std::uint64_t retry_check_interval_ms = 50;
    bool retries_enabled = true;
    // Reassembly: a group older than this is dropped (checked every period of the same length).
    std::uint64_t fragment_timeout_ms = 5000;
    // At most this many bytes held by samples in reassembly (each reserves 1024 per piece); the
    // oldest group gives way to a new one. Room for every sample of a 1 kHz stream of three-piece
    // samples over the whole age window, so a path that reorders loses nothing; a flood stays bounded.
    std::size_t max_fragment_bytes = std::size_t{32} << 20;
};

using ReplyResult = std::expected<Bytes, ClientError>;
using SendResult = std::expected<void, ClientError>;

namespace cmd {
struct Request {
    std::uint32_t seq;
    Bytes frame;
    rt::oneshot::Sender<ReplyResult> reply;
    // For a SUB: the stream's channel, registered by the actor as it handles a successful reply,
    // before it reads the next frame, so a device that streams right away loses nothing.
    std::optional<rt::broadcast::Sender<Bytes>> stream = std::nullopt;
    // The caller's time-out, which its resends fit within (none: the layer's `request_timeout_ms`).
    std::optional<std::uint64_t> timeout_ms = std::nullopt;
};
struct Send {
    Bytes frame;
    rt::oneshot::Sender<SendResult> done;
};
struct RegisterStream {
    std::uint16_t stream_id;
    rt::broadcast::Sender<Bytes> tx;
};
struct UnregisterStream {
    std::uint16_t stream_id;
};
struct Shutdown {};
}  // namespace cmd
using Command = std::variant<cmd::Request, cmd::Send, cmd::RegisterStream, cmd::UnregisterStream, cmd::Shutdown>;

namespace detail {
// What callers share with the actor so a request or a stream frame goes out from the caller's
// own thread (message.cpp).
struct DirectPath;
}  // namespace detail

class MessageManager {
public:
    MessageManager(MessageConfig c, rt::mpsc::Sender<Command> tx, std::shared_ptr<std::atomic<std::uint32_t>> seq,
                   std::shared_ptr<detail::DirectPath> direct = nullptr)
        : config_(c), tx_(std::move(tx)), seq_(std::move(seq)), direct_(std::move(direct)) {}

    const MessageConfig& config() const noexcept { return config_; }
    const rt::mpsc::Sender<Command>& sender() const noexcept { return tx_; }
    std::uint32_t next_seq() const noexcept { return seq_->fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::uint32_t>& seq_counter() noexcept { return *seq_; }
    const std::shared_ptr<detail::DirectPath>& direct() const noexcept { return direct_; }

private:
    MessageConfig config_;
    rt::mpsc::Sender<Command> tx_;
    std::shared_ptr<std::atomic<std::uint32_t>> seq_;
    std::shared_ptr<detail::DirectPath> direct_;
};

// Spawns the actor on the current runtime (throws std::logic_error outside one) and returns the front.
MessageManager message_manager_start(std::unique_ptr<Transport> transport, MessageConfig config);

// Opens the transports (inside a runtime) and starts the message layer on them.
rt::Task<std::expected<MessageManager, TransportError>> udp_open(std::string address,
                                                                 std::optional<std::string> local_address,
                                                                 MessageConfig config);
rt::Task<std::expected<MessageManager, TransportError>> usb_open(std::string path, MessageConfig config,
                                                                 UsbOptions options = {});
// A UDP address text resolved once: the endpoint to open ("ip:port", "[v6]:port") and every
// endpoint it names, the unspecified address as loopback, so two spellings of one device's address
// share an entry. A host name is looked up off the calling thread, whose interrupt check ends the
// wait (a silent name server does not hold the caller).
struct UdpAddress {
    std::string connect_to;
    std::vector<std::string> same_as;
};
std::expected<UdpAddress, TransportError> resolve_udp_address(const std::string& address);
// The transports alone (tests, benchmarks).
std::expected<std::unique_ptr<Transport>, TransportError> udp_transport_open(const std::string& address,
                                                                            const std::optional<std::string>& local);
std::expected<std::unique_ptr<Transport>, TransportError> usb_transport_open(const std::string& path,
                                                                            UsbOptions options = {});

// Request front.
rt::Task<std::expected<LinkFrame, ClientError>> message_request(
    MessageManager mgr, LinkFrame request, std::optional<rt::broadcast::Sender<Bytes>> stream = std::nullopt);
rt::Task<ReplyResult> send_request_command(MessageManager mgr, std::uint32_t seq, Bytes frame, std::uint64_t timeout_ms,
                                           std::optional<rt::broadcast::Sender<Bytes>> stream = std::nullopt);
rt::Task<SendResult> message_manager_shutdown(MessageManager mgr);
rt::Task<SendResult> send_frame(MessageManager mgr, Bytes frame);
rt::Task<SendResult> register_stream(MessageManager mgr, std::uint16_t stream_id, rt::broadcast::Sender<Bytes> tx);
rt::Task<SendResult> unregister_stream(MessageManager mgr, std::uint16_t stream_id);

// From now on every request waits for its reply at most until `until`, whatever its own time-out
// (the bound of the exit's goodbyes: a request still goes out, a silent device is not waited for).
void cap_request_waits(rt::Instant until);
std::optional<rt::Instant> request_wait_cap();
// The level of a failure the cap may have caused (a goodbye, a cancel, a load not waited for):
// no news of the device once the exit caps the waits, so debug then; `usual` otherwise.
inline LogLevel capped_failure_level(LogLevel usual) { return request_wait_cap() ? LogLevel::Debug : usual; }

// Blocking rule of session operations: refused inside a current-thread runtime; in place on a
// worker of a multi-threaded runtime; on the session's own runtime otherwise (or, when the
// session owns none, by waiting on the calling thread).
template <class T>
std::expected<T, ClientError> session_block_on(const rt::Runtime* own, rt::Task<std::expected<T, ClientError>> body) {
    const auto kind = rt::current_kind();
    if (kind == rt::RuntimeKind::CurrentThread) {
        return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
    }
    if (kind == rt::RuntimeKind::MultiThread) {
        auto r = rt::Handle::current()->block_on(std::move(body));
        if (!r) return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
        return std::move(*r);
    }
    if (own) {
        auto r = own->block_on(std::move(body));
        if (!r) return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
        return std::move(*r);
    }
    return rt::wait(rt::as_pollable(std::move(body)));
}

// Blocking request with a reply-type check.
std::expected<LinkFrame, ClientError> session_request(const MessageManager& mgr, const rt::Runtime* own,
                                                      const LinkFrame& request, std::uint8_t expected_reply);

// Time between the resends of a request whose caller waits `timeout_ms` for its reply: the
// configured delay when every resend fits before the time-out at it, else the time-out shared
// evenly by the sends (rounded up, so the layer's own time-out never comes first), and never
// finer than the retry check.
std::uint64_t resend_delay_ms(const MessageConfig& config, std::uint64_t timeout_ms) noexcept;

enum class FragmentError : std::uint8_t { BufferTooSmall = 0, TooManyFragments = 1, EncodeFailed = 2 };

std::expected<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_stream_payload(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t first_seq, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp_us, std::span<const std::uint8_t> sample);

}  // namespace kova::client
