/*
 * Runs a direct session with one device, from connecting to closing. Opening starts the message
 * layer, discovers the device, sends HELLO, synchronizes time and then starts the stream manager,
 * the heartbeat and, if asked for, periodic time sync. Closing stops the tasks first, then cancels
 * streams, says goodbye and shuts the message layer down. Background tasks and the session object
 * share one reference-counted state, so a task can finish after the session object is gone.
 * Blocking calls build a frame or a coroutine and drive it to completion on the session's runtime.
 */
#include "kova/client/session.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "kova/client/host_time.hpp"
#include "kova/client/log.hpp"
#include "kova/core/status.hpp"
#include "kova/core/varint.hpp"
#include "kova/rt/threads.hpp"

namespace kova::client {
namespace {

constexpr std::string_view kDevice = "kova_client::device";
constexpr std::string_view kTimeSync = "kova_client::time_sync";

std::int64_t wall_us() { return host_time_us(); }

std::uint64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 here instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

using core::varint::append;
using core::varint::read_at;

ClientError deserialize_error() { return ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::DeserializeError)); }
ClientError serialize_error() { return ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::SerializeError)); }
// Status codes from 21 up are folded into 1, so 20 stays 20 while 25 is reported as 1.
// heartbeat_task applies the same clamp.
ClientError server_error(std::uint16_t status) {
    return ClientError::from_protocol(ProtocolError::server_error(status >= 21 ? 1 : status));
}
ClientError not_established() { return ClientError::session(SessionError::of(SessionError::Kind::NotEstablished)); }

// The result of setting the payload is dropped, so a payload that does not fit is not reported
// from here. Callers with data of variable size check it first, as set_raw does.
LinkFrame make_frame(MessageType t, std::uint32_t sid, std::uint16_t node, std::span<const std::uint8_t> payload) {
    LinkFrame f = frame_new(t, sid, node);
    (void)frame_set_payload(f, payload);
    return f;
}

// Used for the two opening requests, DISCOVER and HELLO, where a time-out means that no connection
// came about. Other errors pass through unchanged.
ClientError connect_timeout(ClientError e) {
    return e.kind() == ClientError::Kind::OperationTimeout ? ClientError::of(ClientError::Kind::ConnectionTimeout) : e;
}

}  // namespace

std::string_view to_string(CloseReason r) noexcept {
    switch (r) {
    case CloseReason::UserInitiated: return "user initiated";
    case CloseReason::HeartbeatTimeout: return "heartbeat timeout";
    case CloseReason::TransportError: return "transport error";
    case CloseReason::SessionInvalid: return "session invalid";
    }
    return "unknown";
}

// The resource id goes out as a varint here, unlike in set_payload, which writes it as two fixed
// bytes.
std::vector<std::uint8_t> get_payload(std::uint16_t resource_id) {
    std::vector<std::uint8_t> p{0x01, 0x00};
    append(p, resource_id);
    return p;
}

std::expected<std::vector<std::uint8_t>, ClientError> set_payload(std::uint16_t resource_id,
                                                                  std::span<const std::uint8_t> value) {
    // Five header bytes come before the value, so the limit of 2043 keeps the whole payload within
    // 2048 bytes. The id follows low byte first: 0x1234 is written as 34 12.
    if (value.size() > 2043) return std::unexpected(serialize_error());
    std::vector<std::uint8_t> p{0x01, 0x00, 0x00, static_cast<std::uint8_t>(resource_id),
                                static_cast<std::uint8_t>(resource_id >> 8)};
    p.insert(p.end(), value.begin(), value.end());
    return p;
}

// Half the difference between the host's two times and the device's two times, positive when the
// host is ahead. With t1=1000, t2=400, t3=410 and t4=1030 the sum is 2030 - 810 = 1220 and the
// drift 610, which is the distance between the midpoints 1015 and 405.
std::int64_t time_sync_drift(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4) noexcept {
    // The sums are formed unsigned because signed overflow is undefined. Wrapping does no harm as
    // long as the final difference fits in 64 signed bits.
    auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    const auto sum = static_cast<std::int64_t>(u(t1) + u(t4) - (u(t2) + u(t3)));
    return sum / 2;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        // An addition can only overflow when both operands have the same sign, so the sign of b
        // alone tells which limit was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// State used by both the session object and its background tasks. Each task holds a shared_ptr to
// it, so it stays valid until the last of them has ended, even when the session is destroyed from
// inside the disconnect handler. Each mutex guards its own group of fields.
struct DeviceSession::Shared {
    explicit Shared(MessageManager m) : mgr(std::move(m)) {}
    MessageManager mgr;
    rt::Handle handle;
    mutable std::shared_mutex state_mu;
    SessionState state;
    // The 3 holds only until open() stores the threshold from the connect options.
    std::atomic<std::uint32_t> timeout_count{3};
    // failures_reset is a one-shot request that the heartbeat task consumes; hb_stop and auto_stop
    // ask the tasks to end; lost records that the heartbeat gave the session up.
    std::atomic<bool> failures_reset{false}, hb_stop{false}, lost{false}, auto_stop{false};
    // Lets one time sync run at a time. Two at once would both add their drift to the same applied
    // offset, and the later one would overwrite the earlier. It is held across awaits, which is
    // why it is the runtime's mutex and not a std::mutex.
    rt::Mutex<int> ts_lock{0};
    // The total offset the device last acknowledged, in microseconds, or 0 after a reset.
    std::atomic<std::int64_t> applied_offset{0};
    // Bumped by every reset of applied_offset: a sync that began before a close does not apply
    // what it measured after it (its task may be past its last wait when the abort comes).
    std::mutex offset_mu;
    std::uint64_t offset_epoch = 0;
    std::uint64_t current_offset_epoch() {
        std::lock_guard l(offset_mu);
        return offset_epoch;
    }
    // The counter and the offset change under one lock, so time_sync_exchange, which compares the
    // counter and stores its result under the same lock, cannot slip a stale offset in between the
    // two.
    void reset_offset() {
        std::lock_guard l(offset_mu);
        ++offset_epoch;
        applied_offset.store(0);
    }
    // Guards the task handles and the stream manager below.
    std::mutex tasks_mu;
    std::optional<rt::JoinHandle<void>> hb_task, auto_task, cancel_worker;
    std::optional<StreamManager> streams;
    std::atomic<int> running{0};
    std::mutex handler_mu;
    // Held by shared_ptr so that give_up can take a copy under the lock and call it after
    // unlocking, even if the handler is replaced meanwhile.
    std::shared_ptr<DisconnectHandler> handler;

    std::uint32_t session_id() const {
        std::shared_lock l(state_mu);
        return state.session_id;
    }
    // A session id of 0 is what the time-sync code takes as closed. The heartbeat interval and the
    // device's time-out count keep their old values until the next HELLO overwrites them.
    void reset_state() {
        std::unique_lock l(state_mu);
        state.phase = SessionPhase::Idle;
        state.session_id = 0;
        state.discovery.reset();
        state.established_at_ms = 0;
    }
};

namespace {

// Counts a task as running for as long as its coroutine frame exists, so an aborted task is also
// counted down when its frame is destroyed. The raw pointer stays valid because the task's own
// shared_ptr parameter outlives this local.
struct RunningGuard {
    std::atomic<int>* n;
    explicit RunningGuard(std::atomic<int>& c) : n(&c) { n->fetch_add(1); }
    ~RunningGuard() { n->fetch_sub(1); }
};

// A TIME_SYNC reply with the times of the copy it answers: sent at T1, arrived at T4 (wall clock),
// after `rtt` microseconds (monotonic).
struct TimeSyncAnswer {
    LinkFrame reply;
    std::int64_t t1 = 0, t4 = 0, rtt = 0;
};

// TIME_SYNC, sent again within the caller's time-out as every request is (as many times, as far
// apart), but each copy as a request of its own: its own sequence number and its own T1. The reply
// then names the copy it answers, so the round trip and the drift are that copy's; a late reply to
// a copy given up on finds no request waiting and is dropped by the message layer. (One number
// resent would be answered with the device's times of whichever copy reached it, measured against
// the T1 of the first.)
rt::Task<std::expected<TimeSyncAnswer, ClientError>> time_sync_request(MessageManager mgr, std::uint32_t sid) {
    // The manager is taken by value, so it lives in the coroutine frame and its configuration
    // stays usable across the waits.
    const MessageConfig& cfg = mgr.config();
    // Beyond about a century (as the message layer takes it) the time-out counts as none.
    const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(cfg.request_timeout_ms, 100ull * 365 * 24 * 3600 * 1000));
    const auto every = std::chrono::milliseconds(cfg.retries_enabled ? resend_delay_ms(cfg, cfg.request_timeout_ms)
                                                                     : cfg.request_timeout_ms);
    // The retries come on top of the first copy: max_retries of 3 allows 4 copies.
    const std::uint32_t copies = cfg.retries_enabled ? cfg.max_retries + 1 : 1;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t copy = 1;; ++copy) {
        // Two clocks are read for each copy: the wall clock for the drift, and the steady clock
        // for a round trip that no clock adjustment can distort.
        const std::int64_t t1 = wall_us();
        const auto mono0 = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> p{0x01};
        append(p, static_cast<std::uint64_t>(t1));
        // The last copy waits out what is left of the caller's time-out.
        const bool last = copy >= copies || mono0 - start + every >= limit;
        const auto wait = last ? limit - (mono0 - start) : std::chrono::steady_clock::duration(every);
        // The remaining time can be negative when this task was resumed late, so it is clamped to
        // zero.
        auto op = rt::timeout(std::max(wait, std::chrono::steady_clock::duration::zero()),
                              message_request(mgr, make_frame(MessageType::TimeSync, sid, 0, p)));
        auto outcome = co_await std::move(op);
        // The outer result is empty when this copy's wait ran out; the inner one carries the
        // message layer's own error.
        if (!outcome) {
            if (last) co_return std::unexpected(ClientError::of(ClientError::Kind::OperationTimeout));
            continue;
        }
        if (!*outcome) {
            // A time-out reported by the message layer leads to another copy just like one
            // measured here. Any other error ends the sync at once, since sending again is meant
            // for lost messages only.
            if (!last && (*outcome).error().kind() == ClientError::Kind::OperationTimeout) continue;
            co_return std::unexpected((*outcome).error());
        }
        // Read before anything else is done with the reply, because any delay here would count as
        // network time and shift the drift.
        const std::int64_t t4 = wall_us();
        const auto rtt_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mono0).count();
        co_return TimeSyncAnswer{std::move(**outcome), t1, t4, rtt_ns / 1000};
    }
}

// The TIME_SYNC / TIME_SYNC_APPLY pair; the caller holds the time-sync lock.
rt::Task<std::expected<TimeSyncResult, ClientError>> time_sync_exchange(std::shared_ptr<DeviceSession::Shared> s,
                                                                         std::uint32_t sid) {
    // Taken before the first request, so that a reset during either of the two waits shows up in
    // the comparison at the end.
    const std::uint64_t epoch = s->current_offset_epoch();
    auto op = time_sync_request(s->mgr, sid);
    auto answered = co_await std::move(op);
    if (!answered) co_return std::unexpected(answered.error());
    auto& [reply, t1, t4, rtt] = *answered;
    if (reply.header.msg_type != 0x0D) {
        co_return std::unexpected(ClientError::from_protocol(ProtocolError::unexpected_response(0x0D, reply.header.msg_type)));
    }
    auto body = reply.payload_bytes();
    auto prefix = core::parse_response_status(body);
    if (!prefix) co_return std::unexpected(deserialize_error());
    if (prefix->status != 0) co_return std::unexpected(server_error(prefix->status));
    std::size_t pos = core::kReplyPrefixLen;
    std::uint64_t ignored = 0, t2u = 0, t3u = 0;
    // Three varints follow the reply prefix. The first has to be present but is not used; the next
    // two are the device times T2 and T3.
    if (!read_at(body, pos, ignored) || !read_at(body, pos, t2u) || !read_at(body, pos, t3u)) {
        co_return std::unexpected(deserialize_error());
    }
    const auto t2 = static_cast<std::int64_t>(t2u), t3 = static_cast<std::int64_t>(t3u);
    const std::int64_t drift = time_sync_drift(t1, t2, t3, t4);
    const std::int64_t last = s->applied_offset.load();
    const std::int64_t cumulative = saturating_add(last, drift);
    log(LogLevel::Debug, kTimeSync, "Time sync: T1={} T2={} T3={} T4={} drift={}us last={}us cumulative_offset={}us rtt={}us",
        t1, t2, t3, t4, drift, last, cumulative, rtt);
    const std::int64_t utc_delta = t4 - t1;
    const std::int64_t diff = utc_delta - rtt;
    // Compares the time elapsed on the wall clock with that on the steady clock. If they differ by
    // more than 50 ms, the wall clock was set between T1 and T4 and the drift means nothing:
    // 1250000 us against an rtt of 4000 us differ by 1246000 and are refused. A difference of
    // exactly 50000 passes. The check comes before the apply request, so the device keeps its
    // offset.
    if (diff > 50000 || diff < -50000) co_return std::unexpected(ClientError::clock_jump(utc_delta, rtt));
    std::vector<std::uint8_t> a{0x01};
    // Zigzag coding keeps small negative offsets short as varints: 2 becomes 4 and -3 becomes 5.
    // The left shift is done unsigned so that no large value overflows a signed type.
    append(a, (static_cast<std::uint64_t>(cumulative) << 1) ^ static_cast<std::uint64_t>(cumulative >> 63));
    auto op2 = message_request(s->mgr, make_frame(MessageType::TimeSyncApply, sid, 0, a));
    auto r2 = co_await std::move(op2);
    if (!r2) co_return std::unexpected(r2.error());
    if (r2->header.msg_type != 0x0F) {
        co_return std::unexpected(ClientError::from_protocol(ProtocolError::unexpected_response(0x0F, r2->header.msg_type)));
    }
    auto p2 = core::parse_response_status(r2->payload_bytes());
    if (!p2) co_return std::unexpected(deserialize_error());
    if (p2->status != 0) co_return std::unexpected(server_error(p2->status));
    {
        std::lock_guard l(s->offset_mu);
        // By now the device has accepted the offset, but a reset since the start means the session
        // was closed. The local offset stays 0 and the caller gets Disconnected.
        if (s->offset_epoch != epoch) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
        s->applied_offset.store(cumulative);
    }
    co_return TimeSyncResult{cumulative, rtt, t4};
}

rt::Task<std::expected<TimeSyncResult, ClientError>> sync_time(std::shared_ptr<DeviceSession::Shared> s) {
    const std::uint32_t sid = s->session_id();
    if (sid == 0) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    auto lk = s->ts_lock.lock();
    // The guard lives until the coroutine ends, so the lock covers both requests of the exchange.
    auto guard = co_await std::move(lk);
    auto ex = time_sync_exchange(s, sid);
    auto r = co_await std::move(ex);
    co_return r;
}

// The state is cleared before the handler runs, so a handler that asks is_connected() gets false.
// No lock is held during the call, so the handler may install another handler or destroy the
// session.
void give_up(const std::shared_ptr<DeviceSession::Shared>& s, CloseReason reason) {
    s->lost.store(true);
    s->reset_state();
    std::shared_ptr<DisconnectHandler> h;
    {
        std::lock_guard l(s->handler_mu);
        h = s->handler;
    }
    if (h && *h) (*h)(static_cast<std::uint8_t>(reason));
}

// Sends one heartbeat at a time and counts failures in a row. It ends when asked to stop, when the
// device refuses the session or when the count reaches the threshold; in the last two cases it
// also gives the session up and shuts the message layer down.
rt::Task<void> heartbeat_task(std::shared_ptr<DeviceSession::Shared> s, std::uint32_t sid, std::uint64_t interval_ms) {
    RunningGuard running(s->running);
    const auto interval = std::chrono::milliseconds(interval_ms);
    std::uint32_t count = 0;
    for (;;) {
        if (s->hb_stop.load()) break;
        // The exchange consumes the request, so each call to set_session_timeout_count clears the
        // failures once.
        if (s->failures_reset.exchange(false)) {
            log(LogLevel::Info, kDevice, "Heartbeat failures reset by set_session_timeout_count");
            count = 0;
        }
        std::vector<std::uint8_t> p{0x01};
        append(p, static_cast<std::uint64_t>(wall_us()));
        // The wait is bounded by the heartbeat interval whatever the request time-out of the
        // message layer is, so a silent device costs one interval per failure.
        auto op = rt::timeout(interval, message_request(s->mgr, make_frame(MessageType::Heartbeat, sid, 0, p)));
        auto outcome = co_await std::move(op);
        bool ok = false;
        std::optional<CloseReason> end;
        // Once the process's exit bounds the request waits, a missed heartbeat says nothing of the
        // device: the session is being closed anyway.
        if ((!outcome || !*outcome) && request_wait_cap()) break;
        if (!outcome) {
            ++count;
            log(LogLevel::Warn, kDevice, "Heartbeat timeout ({}/{})", count, s->timeout_count.load());
        } else if (!*outcome) {
            ++count;
            log(LogLevel::Warn, kDevice, "Heartbeat failed ({}/{}): error={}", count, s->timeout_count.load(),
                outcome->error().to_string());
        } else if (auto pre = core::response_status((*outcome)->payload_bytes()); !pre) {
            log(LogLevel::Warn, kDevice, "Failed to parse heartbeat response: {}", core::to_string(pre.error()));
            ++count;
        } else if (pre->status != 0) {
            // A status of 21 or more becomes 1 and so can never match the three codes tested
            // below. The log line still shows the raw value in hex.
            const std::uint16_t clamped = pre->status >= 21 ? 1 : pre->status;
            if (log_enabled(LogLevel::Warn)) {
                char raw[8];
                std::snprintf(raw, sizeof raw, "%04x", static_cast<unsigned>(pre->status));
                log(LogLevel::Warn, kDevice, "Heartbeat rejected: status={} (0x{})", core::to_string(pre->response_status()),
                    std::string(raw));
            }
            // These three codes end the session on their first appearance; any other refusal
            // counts as one failure towards the threshold.
            if (clamped == 7 || clamped == 17 || clamped == 18) {
                log(LogLevel::Error, kDevice, "Session invalid ({}), disconnecting device immediately",
                    core::to_string(pre->response_status()));
                end = CloseReason::SessionInvalid;
            } else {
                ++count;
            }
        } else {
            log(LogLevel::Trace, kDevice, "Heartbeat OK");
            // One good reply wipes out earlier failures, so the threshold applies to consecutive
            // ones.
            count = 0;
            ok = true;
        }
        if (!end) {
            // Checked a second time because the reset may have been requested while the heartbeat
            // was in flight. Without this, failures counted before the change would be measured
            // against the new threshold.
            if (s->failures_reset.exchange(false)) {
                log(LogLevel::Info, kDevice, "Heartbeat failures reset by set_session_timeout_count (before threshold check)");
                count = 0;
            }
            // With a threshold of 3, the third failure in a row ends the session.
            if (count >= s->timeout_count.load()) {
                log(LogLevel::Error, kDevice, "Heartbeat timeout: {} consecutive failures, disconnecting device", count);
                end = CloseReason::HeartbeatTimeout;
            }
        }
        if (end) {
            // The handler runs before the message layer is shut down and may destroy the session
            // object. The manager used next is still valid, because this task holds its own
            // reference to the shared state.
            give_up(s, *end);
            auto sd = message_manager_shutdown(s->mgr);
            (void)co_await std::move(sd);
            break;
        }
        // The pause follows a good reply only. After a failure the next heartbeat goes out at
        // once, since one that timed out has already used up a whole interval.
        if (ok) {
            auto sl = rt::sleep(interval);
            co_await std::move(sl);
        }
    }
    log(LogLevel::Debug, kDevice, "Heartbeat task stopped");
}

// Sleeps before its first sync, since hello() has just done one. A failed sync is logged and tried
// again at the next tick; it never ends the session.
rt::Task<void> auto_time_sync_task(std::shared_ptr<DeviceSession::Shared> s, std::chrono::milliseconds interval) {
    RunningGuard running(s->running);
    for (;;) {
        auto sl = rt::sleep(interval);
        co_await std::move(sl);
        if (s->auto_stop.load()) {
            log(LogLevel::Debug, kDevice, "Auto time sync task stopped");
            co_return;
        }
        auto lk = s->ts_lock.lock();
        auto guard = co_await std::move(lk);
        // Read after the lock is obtained, because the session may have been closed while this
        // task waited behind another sync.
        const std::uint32_t sid = s->session_id();
        if (sid == 0) {
            log(LogLevel::Debug, kDevice, "auto sync skipped: session closed");
            continue;
        }
        auto ex = time_sync_exchange(s, sid);
        auto r = co_await std::move(ex);
        if (r) {
            log(LogLevel::Debug, kDevice, "auto time sync: offset={}us rtt={}us", r->offset_us, r->round_trip_us);
        } else {
            log(LogLevel::Warn, kDevice, "auto time sync failed (will retry on next tick): {}", r.error().to_string());
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {
// The message layer of a session: the caller's time-out and the resends its options ask for.
MessageConfig message_config(const ClientConnectOptions& options) {
    MessageConfig cfg;
    cfg.request_timeout_ms = options.timeout_ms;
    cfg.max_retries = options.retry_count;
    return cfg;
}
}  // namespace

// Builds a session step by step; an early return destroys the half-built object, whose destructor
// copes with a missing shared state. The opener is passed as a function so that the transport is
// started from within the runtime and not before it exists.
std::expected<std::unique_ptr<DeviceSession>, ClientError> DeviceSession::open(
    std::function<rt::Task<std::expected<MessageManager, TransportError>>()> opener, ClientConnectOptions options,
    const BeforeHello& before_hello) {
    if (!rt::blocking_allowed()) {
        return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
    }
    std::unique_ptr<DeviceSession> ds(new DeviceSession());
    // Inside a runtime the session uses that one; otherwise it creates its own and has to end it
    // in the destructor.
    std::optional<rt::Handle> handle = rt::Handle::current();
    if (!handle) {
        try {
            // One worker: it waits on the socket and runs the tasks itself. With a second one,
            // every datagram woke the other thread to run its completion (futex calls and an
            // epoll re-arm per sample). A task that blocks gets a spare from the runtime.
            ds->own_rt_.emplace(rt::Runtime::multi_thread("kova-session", 1));
        } catch (const std::exception& e) {
            return std::unexpected(ClientError::protocol(e.what()));
        }
        handle = ds->own_rt_->handle();
    }
    // The opener is a parameter and so stays in this coroutine's frame until the task it returns
    // is done. This matters in connect_transport, whose opener is itself a coroutine that reads
    // its lambda's captures.
    auto body = [](std::function<rt::Task<std::expected<MessageManager, TransportError>>()> o)
        -> rt::Task<std::expected<MessageManager, ClientError>> {
        auto op = o();
        auto r = co_await std::move(op);
        if (!r) co_return std::unexpected(ClientError::transport(r.error()));
        co_return std::move(*r);
    };
    auto mgr = session_block_on<MessageManager>(ds->own(), body(std::move(opener)));
    if (!mgr) return std::unexpected(mgr.error());
    ds->s_ = std::make_shared<Shared>(std::move(*mgr));
    ds->s_->handle = *handle;
    ds->s_->timeout_count.store(options.heartbeat_failure_threshold);
    ds->options_ = options;
    if (auto r = ds->handshake(); !r) return std::unexpected(r.error());
    // Lets the caller refuse the device once its identity is known. HELLO has not been sent yet,
    // so there is no session to end on the device.
    if (before_hello && ds->identity_) {
        if (auto r = before_hello(*ds->identity_); !r) return std::unexpected(r.error());
    }
    // hello() can fail with the phase already Established, for instance when the first time sync
    // fails.
    if (auto r = ds->hello(); !r) {
        // A session opened on the device is ended there rather than left to expire.
        if (ds->session_id_if_established()) (void)ds->close();
        return std::unexpected(r.error());
    }
    return ds;
}

std::expected<std::unique_ptr<DeviceSession>, ClientError> DeviceSession::connect_udp(
    const std::string& address, const std::optional<std::string>& local_address, ClientConnectOptions options,
    BeforeHello before_hello) {
    const MessageConfig cfg = message_config(options);
    // The wildcard address leaves the choice of the local interface to the system.
    std::string local = local_address ? *local_address : std::string("0.0.0.0");
    return open([address, local, cfg] { return udp_open(address, local, cfg); }, options, before_hello);
}

std::expected<std::unique_ptr<DeviceSession>, ClientError> DeviceSession::connect_usb(const std::string& path,
                                                                                     ClientConnectOptions options,
                                                                                     UsbOptions usb, BeforeHello before_hello) {
    const MessageConfig cfg = message_config(options);
    return open([path, cfg, usb] { return usb_open(path, cfg, usb); }, options, before_hello);
}

std::expected<std::unique_ptr<DeviceSession>, ClientError> DeviceSession::connect_transport(
    std::unique_ptr<Transport> t, ClientConnectOptions options) {
    const MessageConfig cfg = message_config(options);
    // std::function needs a copyable callable and a unique_ptr is not copyable, so the transport
    // sits behind a shared_ptr. The opener moves it out and can therefore be run only once.
    auto held = std::make_shared<std::unique_ptr<Transport>>(std::move(t));
    auto start = [held, cfg]() -> rt::Task<std::expected<MessageManager, TransportError>> {
        co_return message_manager_start(std::move(*held), cfg);
    };
    return open(start, options);
}

// Sends no CLOSE to the device; close() does that. The tasks are stopped first, then the message
// layer, and a runtime of its own goes last, since the earlier steps still need it.
DeviceSession::~DeviceSession() {
    // Empty when opening failed before the message layer was started.
    if (s_) {
        stop_heartbeat();
        stop_auto_time_sync();
        s_->reset_offset();
        // The cancel worker is left to end with the last cancel sender (stream handles may outlive
        // the session); releasing the last command sender stops the actor, made explicit here for
        // clones held elsewhere.
        if (own_rt_) (void)own_rt_->block_on(message_manager_shutdown(s_->mgr));
        else if (rt::blocking_allowed()) (void)session_block_on<void>(nullptr, message_manager_shutdown(s_->mgr));
    }
    s_.reset();
    if (!own_rt_) return;
    if (rt::detail::current_scheduler() == own_rt_->handle().scheduler().get()) {
        // Dropped on one of the runtime's own threads (from the disconnect handler, inside the
        // heartbeat task): ending the runtime here would free that running task under it. End it
        // from a thread of its own once the task has returned.
        // Without a thread to end it, the runtime is left running (leaked) rather than ended
        // under the running task.
        auto* r = new rt::Runtime(std::move(*own_rt_));
        if (!rt::start_detached([r] {
                r->shutdown();
                delete r;
            })) {
            // leaked on purpose: see above
        }
        own_rt_.reset();
        return;
    }
    own_rt_->shutdown();
}

// Asks the device who it is and keeps the answer twice: the decoded reply in the shared state and
// a readable identity in the session. The phase becomes Discovered; no session exists on the
// device yet.
std::expected<void, ClientError> DeviceSession::handshake() {
    auto r = session_request(s_->mgr, own(), build_discover_request(0, 0), 0x01);
    if (!r) return std::unexpected(connect_timeout(r.error()));
    auto body = r->payload_bytes();
    auto pre = core::parse_response_status(body);
    if (!pre) return std::unexpected(deserialize_error());
    if (pre->status != 0) return std::unexpected(server_error(pre->status));
    auto info = decode_discover_payload(body);
    if (!info) return std::unexpected(deserialize_error());
    DeviceIdentity id;
    id.serial_number = serial_text(std::span<const std::uint8_t, 16>(info->serial_number));
    const auto& ip = info->ip;
    // An address of all zeros counts as no IP, leaves id.ip unset and is logged as a USB device.
    if (ip[0] || ip[1] || ip[2] || ip[3]) {
        id.ip = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
    }
    const auto& fw = info->firmware_version;
    id.firmware_version = std::to_string(fw[0]) + "." + std::to_string(fw[1]) + "." + std::to_string(fw[2]);
    id.discover_code = info->discover_code;
    id.port = info->port;
    {
        std::unique_lock l(s_->state_mu);
        s_->state.phase = SessionPhase::Discovered;
        s_->state.discovery.emplace(*pre, *info);
    }
    if (id.ip) {
        log(LogLevel::Info, kDevice, "Discovered device: {} (IP: {}:{}, FW: {})", id.serial_number, *id.ip, id.port,
            id.firmware_version);
    } else {
        log(LogLevel::Info, kDevice, "Discovered device: {} (USB, FW: {})", id.serial_number, id.firmware_version);
    }
    identity_ = std::move(id);
    return {};
}

// Opens the session on the device and starts everything that depends on it. When the session is
// already established it returns success without a second HELLO.
std::expected<void, ClientError> DeviceSession::hello() {
    {
        std::shared_lock l(s_->state_mu);
        if (s_->state.phase == SessionPhase::Established) return {};
    }
    std::vector<std::uint8_t> p{0x01};
    append(p, options_.link_timeout_ms);
    p.push_back(options_.heartbeat_failure_threshold);
    auto r = session_request(s_->mgr, own(), make_frame(MessageType::Hello, 0, 0, p), 0x03);
    if (!r) return std::unexpected(connect_timeout(r.error()));
    auto body = r->payload_bytes();
    auto pre = core::parse_response_status(body);
    if (!pre) return std::unexpected(deserialize_error());
    if (pre->status != 0) return std::unexpected(server_error(pre->status));
    // The upper four bits hold the major version, which must be 0: 0x05 is accepted, while 0x12
    // has major 1 and is refused.
    if ((pre->version >> 4) != 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "HELLO response rejected: incompatible protocol version, device=0x%02x (major=%u), sdk=0x%02x (major=%u)",
                      pre->version, pre->version >> 4, 0x01u, 0u);
        log(LogLevel::Warn, kDevice, "{}", std::string(buf));
        return std::unexpected(ClientError::from_protocol(ProtocolError::incompatible_version(pre->version, 0x01)));
    }
    std::size_t pos = core::kReplyPrefixLen;
    std::uint32_t sid = 0;
    std::uint16_t hb = 0;
    std::uint64_t tail = 0;
    // The session id and the heartbeat interval are varints, followed by one plain byte for the
    // time-out count. The position test protects the direct read of that byte.
    if (!read_at(body, pos, sid) || !read_at(body, pos, hb) || pos >= body.size()) {
        return std::unexpected(deserialize_error());
    }
    const std::uint8_t count = body[pos++];
    // This last varint is required for the reply to count as complete, but its value is not used.
    if (!read_at(body, pos, tail)) return std::unexpected(deserialize_error());
    {
        // Has to happen before the time sync, which takes the session id from this state and
        // refuses to run while it is 0.
        std::unique_lock l(s_->state_mu);
        s_->state.phase = SessionPhase::Established;
        s_->state.session_id = static_cast<std::uint32_t>(sid);
        s_->state.heartbeat_interval_ms = static_cast<std::uint16_t>(hb);
        s_->state.session_timeout_count = count;
        s_->state.established_at_ms = wall_ms();
    }
    if (log_enabled(LogLevel::Debug)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Connected: session_id=%#x", static_cast<unsigned>(sid));
        log(LogLevel::Debug, kDevice, "{}", std::string(buf));
    }
    auto ts = sync_time_blocking();
    if (!ts) return std::unexpected(ts.error());
    log(LogLevel::Debug, kDevice, "Time synchronized: offset={}us rtt={}us", ts->offset_us, ts->round_trip_us);
    {
        // The manager is bound to this session id, so a new HELLO replaces it. A cancel worker
        // left from an earlier session is aborted, as its streams belonged to the old id.
        auto [m, rx] = stream_manager_new(s_->mgr, static_cast<std::uint32_t>(sid));
        auto worker = s_->handle.spawn(stream_cancel_worker(m.inner(), std::move(rx)));
        std::lock_guard l(s_->tasks_mu);
        if (s_->cancel_worker) s_->cancel_worker->abort();
        s_->cancel_worker.emplace(std::move(worker));
        s_->streams.emplace(std::move(m));
    }
    start_heartbeat();
    // Ends a task from an earlier session first. This also sets auto_stop, which has to be cleared
    // again before the new task starts, or that task would end after its first sleep.
    stop_auto_time_sync();
    if (!options_.auto_time_sync_interval) {
        log(LogLevel::Info, kDevice, "Auto time-sync disabled by ClientConnectOptions (auto_time_sync_interval = None)");
    } else {
        s_->auto_stop.store(false);
        std::lock_guard l(s_->tasks_mu);
        s_->auto_task.emplace(s_->handle.spawn(auto_time_sync_task(s_, *options_.auto_time_sync_interval)));
    }
    return {};
}

// Ends the session and always returns success: errors from cancelling the streams, from CLOSE or
// from the shutdown are ignored, because the local side is torn down in any case. With goodbye
// false the device is not told.
std::expected<void, ClientError> DeviceSession::close(bool goodbye) {
    // Closing from the first step: a close left to finish alone (its caller interrupted) lets no
    // further request of any handle out meanwhile.
    SessionPhase phase;
    std::uint32_t sid;
    {
        std::unique_lock l(s_->state_mu);
        // The phase found on entry decides whether CLOSE is sent, so a second close, or one after
        // the heartbeat gave up, sends none.
        phase = s_->state.phase;
        sid = s_->state.session_id;
        if (phase == SessionPhase::Established) s_->state.phase = SessionPhase::Closing;
    }
    stop_heartbeat();
    stop_auto_time_sync();
    s_->reset_offset();
    // Streams are cancelled while the session still exists on the device, so this has to come
    // before CLOSE.
    if (auto m = stream_manager()) {
        // The manager is passed as a parameter rather than captured, which places it in the
        // coroutine frame for the whole wait. The int is only there to give the blocking call a
        // result.
        auto body = [](StreamManager m) -> rt::Task<std::expected<int, ClientError>> {
            auto op = m.cancel_all_streams();
            co_await std::move(op);
            co_return 0;
        };
        (void)session_block_on<int>(own(), body(*m));
    }
    if (phase == SessionPhase::Established && goodbye) {
        static constexpr std::uint8_t kClose[] = {0x01, 0x00};
        auto f = make_frame(MessageType::Close, sid, 0, kClose);
        auto r = session_request(s_->mgr, own(), f, 0x07);
        if (r) {
            if (auto pre = core::parse_response_status(r->payload_bytes())) {
                log(LogLevel::Info, kDevice, "Disconnected: status={}", pre->status);
            }
        }
    }
    s_->reset_state();
    (void)session_block_on<void>(own(), message_manager_shutdown(s_->mgr));
    // The cancel worker stays: stream handles closed after the session still hand their ids over
    // (it ends when the last cancel sender is dropped).
    return {};
}

// Stops a previous task first, so the session refers to one heartbeat at a time. The flags are
// cleared before the new task is spawned, or it could see the old stop request and end at once.
void DeviceSession::start_heartbeat() {
    stop_heartbeat();
    std::uint32_t sid;
    std::uint16_t interval;
    {
        std::shared_lock l(s_->state_mu);
        sid = s_->state.session_id;
        interval = s_->state.heartbeat_interval_ms;
    }
    s_->hb_stop.store(false);
    s_->lost.store(false);
    std::lock_guard l(s_->tasks_mu);
    s_->hb_task.emplace(s_->handle.spawn(heartbeat_task(s_, sid, interval)));
}

// Sets the flag for a task about to loop and aborts one that is waiting. The handle is taken out
// under the lock but aborted outside it, so nothing runs under tasks_mu. It does not wait for the
// task to end.
void DeviceSession::stop_heartbeat() {
    s_->hb_stop.store(true);
    std::optional<rt::JoinHandle<void>> h;
    {
        std::lock_guard l(s_->tasks_mu);
        h.swap(s_->hb_task);
    }
    if (h) h->abort();
}

void DeviceSession::stop_auto_time_sync() {
    s_->auto_stop.store(true);
    std::optional<rt::JoinHandle<void>> h;
    {
        std::lock_guard l(s_->tasks_mu);
        h.swap(s_->auto_task);
    }
    if (h) h->abort();
}

std::optional<std::uint32_t> DeviceSession::session_id_if_established() const {
    {
        std::shared_lock l(s_->state_mu);
        if (s_->state.phase != SessionPhase::Established) return std::nullopt;
    }
    return s_->session_id();
}

// Looks at lost as well, because give_up sets it just before it clears the phase.
bool DeviceSession::is_connected() const {
    std::shared_lock l(s_->state_mu);
    return s_->state.phase == SessionPhase::Established && !s_->lost.load();
}

// Returns a copy, which may be out of date by the time the caller reads it.
SessionState DeviceSession::state() const {
    std::shared_lock l(s_->state_mu);
    return s_->state;
}

std::expected<std::vector<std::uint8_t>, ClientError> DeviceSession::get_raw(std::uint16_t resource_id,
                                                                             std::uint16_t node_id) {
    LinkFrame f;
    {
        // The phase and the session id are read under one lock so that they belong together. The
        // lock is released before the request, which may wait for a long time.
        std::shared_lock l(s_->state_mu);
        if (s_->state.phase != SessionPhase::Established) return std::unexpected(not_established());
        f = make_frame(MessageType::Get, s_->state.session_id, node_id, get_payload(resource_id));
    }
    auto r = session_request(s_->mgr, own(), f, 0x21);
    if (!r) return std::unexpected(r.error());
    auto body = r->payload_bytes();
    // A refusal usually comes as the bare 3-byte prefix: report the device's status, not a
    // decoding failure.
    auto pre = core::parse_response_status(body);
    if (!pre) return std::unexpected(deserialize_error());
    if (pre->status != 0) return std::unexpected(server_error(pre->status));
    // The value starts at offset 5. A body of exactly 5 bytes is an empty value; a shorter one
    // with status 0 is malformed.
    if (body.size() < 5) return std::unexpected(deserialize_error());
    return std::vector<std::uint8_t>(body.begin() + 5, body.end());
}

std::expected<void, ClientError> DeviceSession::set_raw(std::uint16_t resource_id, std::uint16_t node_id,
                                                        std::span<const std::uint8_t> value) {
    LinkFrame f;
    {
        std::shared_lock l(s_->state_mu);
        if (s_->state.phase != SessionPhase::Established) return std::unexpected(not_established());
        auto p = set_payload(resource_id, value);
        if (!p) return std::unexpected(p.error());
        // Checked here because make_frame does not report a payload that fails to fit.
        if (p->size() > kFramePayloadCapacity) return std::unexpected(serialize_error());
        f = make_frame(MessageType::Set, s_->state.session_id, node_id, *p);
    }
    auto r = session_request(s_->mgr, own(), f, 0x23);
    if (!r) return std::unexpected(r.error());
    auto body = r->payload_bytes();
    if (body.size() < 3) return std::unexpected(deserialize_error());
    auto pre = core::parse_response_status(body);
    if (!pre) return std::unexpected(deserialize_error());
    if (pre->status != 0) return std::unexpected(server_error(pre->status));
    return {};
}

// Does not check the phase: the caller supplies the complete frame, session id included.
std::expected<LinkFrame, ClientError> DeviceSession::request(const LinkFrame& frame, std::uint8_t expected_reply) {
    return session_request(s_->mgr, own(), frame, expected_reply);
}

rt::Handle DeviceSession::runtime_handle() const { return s_->handle; }

// An empty function removes the handler, since give_up tests it before calling. A running
// heartbeat is restarted, so its failure count begins again at 0. When called from within the
// handler, the phase is already Idle and nothing restarts.
void DeviceSession::set_disconnect_handler(DisconnectHandler h) {
    {
        std::lock_guard l(s_->handler_mu);
        s_->handler = std::make_shared<DisconnectHandler>(std::move(h));
    }
    bool restart = false;
    {
        std::lock_guard l(s_->tasks_mu);
        restart = s_->hb_task.has_value();
    }
    if (restart && state().phase == SessionPhase::Established) start_heartbeat();
}

std::expected<void, ClientError> DeviceSession::set_session_timeout_count(std::uint32_t count) {
    // With a threshold of 0, the heartbeat's test of count against threshold would hold without
    // any failure and end the session.
    if (count == 0) return std::unexpected(ClientError::invalid_config("session timeout count must be at least 1"));
    // The change is local: the device keeps the threshold it was given in HELLO, and the count in
    // the session state is not touched.
    s_->failures_reset.store(true);
    s_->timeout_count.store(count);
    return {};
}

std::uint32_t DeviceSession::session_timeout_count() const noexcept { return s_->timeout_count.load(); }

std::expected<TimeSyncResult, ClientError> DeviceSession::sync_time_blocking() {
    return session_block_on<TimeSyncResult>(own(), sync_time(s_));
}

std::int64_t DeviceSession::applied_offset_us() const noexcept { return s_->applied_offset.load(); }

// A task that was told to stop still counts until its coroutine frame is gone.
bool DeviceSession::tasks_running() const noexcept { return s_->running.load() > 0; }

// Empty until the first HELLO has succeeded that far. It is not cleared by close(), so callers
// that open streams check the phase as well.
std::optional<StreamManager> DeviceSession::stream_manager() const {
    std::lock_guard l(s_->tasks_mu);
    return s_->streams;
}

// Despite its name, this returns the sender of the stream cancel channel. The copy keeps the
// cancel worker running for as long as it is held.
std::optional<rt::mpsc::Sender<std::uint16_t>> DeviceSession::message_manager_sender() const {
    auto m = stream_manager();
    if (!m) return std::nullopt;
    return m->cancel_sender();
}

std::expected<std::uint16_t, ClientError> DeviceSession::publish_raw(const std::string& path, std::uint16_t resource_id,
                                                                     std::uint16_t node_id) {
    if (state().phase != SessionPhase::Established) return std::unexpected(not_established());
    auto m = stream_manager();
    if (!m) return std::unexpected(not_established());
    return session_block_on<std::uint16_t>(own(), m->open_publish_stream(path, resource_id, node_id));
}

namespace {

// Wraps an error known at once in a task, because subscribe_task is a plain function but has to
// return one.
rt::Task<std::expected<StreamSubscription, ClientError>> refused_subscription(ClientError e) {
    co_return std::unexpected(std::move(e));
}

// The handle gets its own copy of the cancel sender, so it can still release the stream after this
// manager copy is gone.
rt::Task<std::expected<StreamSubscription, ClientError>> subscription(StreamManager m, std::string path,
                                                                      std::uint16_t resource_id, std::uint16_t node_id) {
    auto op = m.subscribe_stream(std::move(path), resource_id, node_id);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    co_return StreamSubscription(r->first, std::move(r->second), m.cancel_sender());
}

}  // namespace

std::expected<StreamSubscription, ClientError> DeviceSession::subscribe(const std::string& path,
                                                                        std::uint16_t resource_id, std::uint16_t node_id) {
    if (state().phase != SessionPhase::Established) return std::unexpected(not_established());
    auto m = stream_manager();
    if (!m) return std::unexpected(not_established());
    return session_block_on<StreamSubscription>(own(), subscription(std::move(*m), path, resource_id, node_id));
}

// The phase is checked when this is called, not when the task is awaited. The task works on its
// own copy of the stream manager and does not refer to the session object.
rt::Task<std::expected<StreamSubscription, ClientError>> DeviceSession::subscribe_task(std::string path,
                                                                                      std::uint16_t resource_id,
                                                                                      std::uint16_t node_id) const {
    if (state().phase != SessionPhase::Established) return refused_subscription(not_established());
    auto m = stream_manager();
    if (!m) return refused_subscription(not_established());
    return subscription(std::move(*m), std::move(path), resource_id, node_id);
}

const MessageManager& DeviceSession::message_manager() const noexcept { return s_->mgr; }

}  // namespace kova::client
