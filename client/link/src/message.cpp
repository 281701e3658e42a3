#include "kova/client/message.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kova/client/log.hpp"
#include "kova/client/sample_pool.hpp"
#include "kova/client/text.hpp"
#include "kova/core/status.hpp"
#include "kova/core/varint.hpp"
#include "kova/rt/select.hpp"
#include "kova/rt/time.hpp"

namespace kova::client {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Rust-style debug rendering of a span: "4.012s", "950ms", "12.5µs", "80ns".
std::string format_duration(rt::Duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    auto fmt = [](long long whole, long long frac, int digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac) {
            std::string f = std::to_string(frac);
            f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1'000'000'000) return fmt(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return fmt(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return fmt(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
    return std::to_string(ns) + "ns";
}

std::string hex_list(std::span<const std::uint8_t> b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) s += format("{}{:02X}", i ? ", " : "", b[i]);
    return s + "]";
}

// Polls a pollable that lives elsewhere, so a select can lose a race without dropping it.
template <class P>
struct PollRef : rt::Awaitable {
    using Output = rt::PollOutput<P>;
    P* p;
    std::optional<Output> poll(rt::Context& cx) { return p->poll(cx); }
};

// Ready at the reassembler's next deadline for a sample it holds; never while it holds none. The
// timer is armed again only when the deadline changes.
class HoldTimer {
public:
    using Output = rt::Unit;
    void set(std::optional<rt::Instant> at) {
        if (at == at_) return;
        at_ = at;
        sleep_.reset();
        if (at) sleep_.emplace(*at);
    }
    std::optional<rt::Unit> poll(rt::Context& cx) {
        if (!sleep_) return std::nullopt;
        auto r = sleep_->poll(cx);
        if (r) {
            sleep_.reset();
            at_.reset();
        }
        return r;
    }

private:
    std::optional<rt::Instant> at_;
    std::optional<rt::Sleep> sleep_;
};

// One receive of the frames waiting (how many, each in its own buffer with its length): polled
// straight off the transport when it can, else one frame through its recv task.
class RecvOp {
public:
    using Output = std::expected<std::size_t, TransportError>;
    RecvOp(Transport& t, std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> lens)
        : t_(&t), bufs_(bufs), lens_(lens) {
        if (!t.polls_recv()) task_.emplace(rt::as_pollable(t.recv(bufs.front())));
    }
    std::optional<Output> poll(rt::Context& cx) {
        if (!task_) return t_->poll_recv_many(bufs_, lens_, cx);
        auto r = task_->poll(cx);
        if (!r || !*r) return r;
        lens_.front() = **r;
        return Output(**r > 0 ? 1 : 0);  // 0 bytes: nothing came in time
    }

private:
    Transport* t_;
    std::span<const std::span<std::uint8_t>> bufs_;
    std::span<std::size_t> lens_;
    std::optional<rt::TaskPollable<Output>> task_;
};

struct RetryEntry {
    std::vector<std::uint8_t> payload;
    rt::Instant registered;
    rt::Instant deadline;
    core::LinkHeader header;
    std::uint32_t retries = 0;
    // Per request: its caller's time-out decides the spacing.
    milliseconds delay{0};
    std::uint32_t limit = 0;
    std::optional<rt::Instant> caller_deadline;  // when its caller gives up, if ever
};

// A request whose caller waits without a time-out limit.
constexpr std::uint64_t kNoLimitMs = 100ull * 365 * 24 * 3600 * 1000;

using RetryKey = std::pair<std::uint32_t, std::uint32_t>;  // (session id, seq)

// When the request is next due: its next resend, or after the last one the time-out, which is
// one check later than the caller's own, so a caller ends its wait first and reports it itself
// (fewer resends never shorten the wait the caller asked for).
rt::Instant next_due(const RetryEntry& e, rt::Instant from, const MessageConfig& config) {
    if (e.retries < e.limit) return from + e.delay;
    const auto check = milliseconds(config.retry_check_interval_ms);
    const auto after_last = from + e.delay + check;
    return e.caller_deadline ? std::max(after_last, *e.caller_deadline + check) : after_last;
}

// Retransmission record of a request the device must acknowledge; none for other frames.
std::optional<std::pair<RetryKey, RetryEntry>> retry_entry_for(const std::vector<std::uint8_t>& bytes,
                                                               const MessageConfig& config, std::uint64_t timeout_ms) {
    if (!config.retries_enabled || bytes.size() < core::kHeaderLen) return std::nullopt;
    auto h = core::header_decode(bytes);
    if (!h || !is_retransmitted_request(h->msg_type)) return std::nullopt;
    const auto now = rt::Clock::now();
    RetryEntry e;
    const std::size_t end = bytes.size() >= core::kHeaderLen + 2 ? bytes.size() - 2 : core::kHeaderLen;
    e.payload.assign(bytes.begin() + core::kHeaderLen, bytes.begin() + static_cast<std::ptrdiff_t>(end));
    e.registered = now;
    e.delay = milliseconds(resend_delay_ms(config, timeout_ms));
    e.limit = config.max_retries;
    if (timeout_ms < kNoLimitMs) e.caller_deadline = now + milliseconds(timeout_ms);
    e.deadline = next_due(e, now, config);
    e.header = *h;
    log(LogLevel::Trace, log_target::kActor, "Registered request for retry: seq={}, msg_type=0x{:02X}", h->seq,
        h->msg_type);
    return std::pair{RetryKey{h->session_id, h->seq}, std::move(e)};
}

void count_copied(std::size_t n) noexcept { detail::count_copied(n); }

}  // namespace

namespace detail {

struct HandedRequest {
    std::uint32_t seq;
    rt::oneshot::Sender<ReplyResult> reply;
    std::optional<rt::broadcast::Sender<Bytes>> stream;
    std::optional<std::pair<RetryKey, RetryEntry>> retry;
};

struct DirectPath {
    std::mutex mu;
    std::shared_ptr<Transport> transport;  // null unless it sends from any thread; dropped when the actor stops
    bool closed = false;
    std::vector<HandedRequest> handed;  // written by callers, not yet taken over by the actor
    // Frames queued to the actor and not yet sent: while any is, later frames queue behind it,
    // so frames leave in the order they were given.
    std::atomic<int> queued{0};
};

}  // namespace detail

namespace {

class Actor {
public:
    Actor(std::shared_ptr<Transport> t, MessageConfig c, rt::mpsc::Receiver<Command> rx,
          std::shared_ptr<detail::DirectPath> direct)
        : transport_(std::move(t)), config_(c), rx_(std::move(rx)), direct_(std::move(direct)),
          pool_(std::make_shared<SamplePool>()), rbuf_(kBatch * kFrameRoom),
          reasm_(c.max_fragment_bytes, milliseconds(std::max<std::uint64_t>(c.fragment_timeout_ms, 1)),
                 [pool = pool_.get()] { return pool->acquire(); }) {
        for (std::size_t i = 0; i < kBatch; ++i) bufs_[i] = std::span(rbuf_).subspan(i * kFrameRoom, kFrameRoom);
    }
    ~Actor() { close_direct(); }

    rt::Task<void> run();

private:
    rt::Task<bool> on_command(std::optional<Command>& c);
    rt::Task<void> on_request(cmd::Request& r);
    bool on_received(std::span<const std::uint8_t> frame);
    void on_reply(const core::LinkHeader& h, std::span<const std::uint8_t> frame);
    void on_stream(std::uint8_t type, std::uint32_t seq, std::span<const std::uint8_t> frame);
    void dispatch(std::uint16_t stream_id, std::span<const std::uint8_t> data);
    void dispatch(std::uint16_t stream_id, Bytes data);
    void dispatch_released();
    void deliver(const rt::broadcast::Sender<Bytes>& tx, std::uint16_t stream_id, Bytes data);
    rt::Task<void> on_retry_tick();
    void sweep_abandoned();
    void fail_all_pending(const ClientError& e);
    void take_handed();
    void close_direct();

    std::shared_ptr<Transport> transport_;
    MessageConfig config_;
    rt::mpsc::Receiver<Command> rx_;
    std::shared_ptr<detail::DirectPath> direct_;
    std::shared_ptr<SamplePool> pool_;
    struct Pending {
        rt::oneshot::Sender<ReplyResult> reply;
        std::optional<rt::broadcast::Sender<Bytes>> stream;  // SUB only
    };
    void register_subscribed(const core::LinkHeader& h, std::span<const std::uint8_t> frame,
                             rt::broadcast::Sender<Bytes> tx);

    std::unordered_map<std::uint32_t, Pending> pending_;
    std::map<RetryKey, RetryEntry> retry_;
    std::unordered_map<std::uint16_t, rt::broadcast::Sender<Bytes>> dispatchers_;
    // Frames are read in batches (as many as wait, up to kBatch) into buffers reused throughout.
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kFrameRoom = 1500;
    std::vector<std::uint8_t> rbuf_;
    std::array<std::span<std::uint8_t>, kBatch> bufs_;
    std::array<std::size_t, kBatch> lens_{};
    // Receivers are woken once the socket has nothing more to read (or every kWakeEvery samples),
    // not once per sample: a burst costs each receiver one wake.
    static constexpr std::size_t kWakeEvery = 32;
    rt::broadcast::WakeBatch wakes_;
    std::size_t unwoken_ = 0;
    void flush_wakes() noexcept {
        wakes_.flush();
        unwoken_ = 0;
    }
    Reassembler reasm_;
};

rt::Task<void> Actor::run() {
    log(LogLevel::Debug, log_target::kActor, "MessageActor started");
    auto retry_iv = rt::interval(milliseconds(std::max<std::uint64_t>(config_.retry_check_interval_ms, 1)),
                                 rt::MissedTick::Skip);
    auto frag_iv = rt::interval(milliseconds(std::max<std::uint64_t>(config_.fragment_timeout_ms, 1)),
                                rt::MissedTick::Burst);
    // The receive and the two ticks outlive a lost race, so nothing is re-armed on every pass
    // and a pending receive stays pending.
    using RecvPoll = RecvOp;
    std::optional<RecvPoll> recv_op;
    std::optional<rt::Interval::Tick> retry_tick, frag_tick;
    HoldTimer hold;
    for (;;) {
        // 0 command, 1 receive, 2 retry tick, 3 fragment tick, 4 a held sample's wait is over
        if (!recv_op) recv_op.emplace(*transport_, bufs_, lens_);
        if (!frag_tick) frag_tick.emplace(frag_iv.tick());
        hold.set(reasm_.next_wake());
        int which = -1;
        std::optional<Command> command;
        std::expected<std::size_t, TransportError> received = 0;
        if (config_.retries_enabled) {
            if (!retry_tick) retry_tick.emplace(retry_iv.tick());
            auto sel = rt::select(rx_.recv(), PollRef<RecvPoll>{{}, &*recv_op}, PollRef<rt::Interval::Tick>{{}, &*retry_tick},
                                  PollRef<rt::Interval::Tick>{{}, &*frag_tick}, PollRef<HoldTimer>{{}, &hold});
            auto ev = co_await rt::before_sleep(std::move(sel), [this] { flush_wakes(); });
            which = static_cast<int>(ev.index());
            if (which == 0) command = std::move(std::get<0>(ev));
            if (which == 1) received = std::move(std::get<1>(ev));
        } else {
            auto sel = rt::select(rx_.recv(), PollRef<RecvPoll>{{}, &*recv_op}, PollRef<rt::Interval::Tick>{{}, &*frag_tick},
                                  PollRef<HoldTimer>{{}, &hold});
            auto ev = co_await rt::before_sleep(std::move(sel), [this] { flush_wakes(); });
            which = static_cast<int>(ev.index());
            if (which == 0) command = std::move(std::get<0>(ev));
            if (which == 1) received = std::move(std::get<1>(ev));
            if (which >= 2) ++which;
        }
        if (which == 1) recv_op.reset();
        else flush_wakes();  // commands and ticks may wait: samples already sent go out first
        if (which == 2) retry_tick.reset();
        if (which == 3) frag_tick.reset();
        bool stop = false;
        switch (which) {
        case 0: {
            auto op = on_command(command);
            stop = co_await std::move(op);
            break;
        }
        case 1:
            // Commands queued before this frame came take effect first (the select may have picked
            // the frame over them): a request written straight by its caller can overtake the
            // stream registration queued before it, and the sample it starts must find its stream.
            for (;;) {
                auto queued = rx_.try_recv();
                if (!queued) break;  // a closed channel is seen by the next select
                std::optional<Command> c(std::move(*queued));
                auto op = on_command(c);
                if ((stop = co_await std::move(op))) break;
            }
            if (stop) break;
            if (!received) {
                log(LogLevel::Error, log_target::kActor, "Transport recv error: {}", received.error().to_string());
                fail_all_pending(ClientError::transport(received.error()));
                stop = true;
                break;
            }
            for (std::size_t i = 0; i < *received && !stop; ++i) stop = on_received(bufs_[i].first(lens_[i]));
            break;
        case 2: {
            take_handed();
            // First forget requests whose caller has given up, so none of them is sent again.
            sweep_abandoned();
            if (retry_.empty()) break;  // the usual case: no task to start
            auto op = on_retry_tick();
            co_await std::move(op);
            break;
        }
        case 3:
            reasm_.expire(rt::Clock::now());
            dispatch_released();
            sweep_abandoned();
            break;
        case 4:
            reasm_.release_due(rt::Clock::now());
            dispatch_released();
            break;
        }
        if (stop) break;
    }
    flush_wakes();
    close_direct();
    log(LogLevel::Debug, log_target::kActor, "MessageActor stopped");
}

// Requests written by their callers are registered here before their replies are looked up.
void Actor::take_handed() {
    std::vector<detail::HandedRequest> got;
    {
        std::lock_guard l(direct_->mu);
        if (direct_->handed.empty()) return;
        got.swap(direct_->handed);
        direct_->handed.reserve(got.capacity());
    }
    for (auto& h : got) {
        pending_.insert_or_assign(h.seq, Pending{std::move(h.reply), std::move(h.stream)});
        if (h.retry) retry_.insert_or_assign(h.retry->first, std::move(h.retry->second));
    }
}

void Actor::close_direct() {
    std::vector<detail::HandedRequest> dropped;  // their callers hear Disconnected
    std::shared_ptr<Transport> t;
    {
        std::lock_guard l(direct_->mu);
        direct_->closed = true;
        t = std::move(direct_->transport);
        dropped.swap(direct_->handed);
    }
}

rt::Task<bool> Actor::on_command(std::optional<Command>& c) {
    take_handed();
    if (!c) {
        if (!pending_.empty()) {
            log(LogLevel::Warn, log_target::kActor,
                "MessageActor channel closed with {} pending requests (possible timeout or connection failure)",
                pending_.size());
        } else {
            log(LogLevel::Debug, log_target::kActor, "MessageActor channel closed");
        }
        fail_all_pending(ClientError::of(ClientError::Kind::Disconnected));
        co_return true;
    }
    if (auto* r = std::get_if<cmd::Request>(&*c)) {
        auto op = on_request(*r);
        co_await std::move(op);
        direct_->queued.fetch_sub(1, std::memory_order_release);
    } else if (auto* s = std::get_if<cmd::Send>(&*c)) {
        auto op = transport_->send(*s->frame);
        auto res = co_await std::move(op);
        direct_->queued.fetch_sub(1, std::memory_order_release);
        (void)s->done.send(res ? SendResult{} : SendResult(std::unexpect, ClientError::transport(res.error())));
    } else if (auto* reg = std::get_if<cmd::RegisterStream>(&*c)) {
        log(LogLevel::Debug, log_target::kActor, "Registering stream dispatcher for stream_id={}", reg->stream_id);
        dispatchers_.insert_or_assign(reg->stream_id, std::move(reg->tx));
    } else if (auto* un = std::get_if<cmd::UnregisterStream>(&*c)) {
        log(LogLevel::Debug, log_target::kActor, "Unregistering stream dispatcher for stream_id={}", un->stream_id);
        dispatchers_.erase(un->stream_id);
    } else {
        log(LogLevel::Debug, log_target::kActor, "MessageActor shutting down (requested)");
        fail_all_pending(ClientError::of(ClientError::Kind::Disconnected));
        co_return true;
    }
    co_return false;
}

rt::Task<void> Actor::on_request(cmd::Request& r) {
    const std::uint32_t seq = r.seq;
    pending_.insert_or_assign(seq, Pending{std::move(r.reply), std::move(r.stream)});
    const auto& bytes = *r.frame;
    std::optional<RetryKey> key;
    if (auto e = retry_entry_for(bytes, config_, r.timeout_ms.value_or(config_.request_timeout_ms))) {
        key = e->first;
        retry_.insert_or_assign(e->first, std::move(e->second));
    }
    auto op = transport_->send(bytes);
    auto res = co_await std::move(op);
    if (!res) {
        log(LogLevel::Error, log_target::kActor, "Failed to send frame: {}", res.error().to_string());
        if (auto it = pending_.find(seq); it != pending_.end()) {
            auto tx = std::move(it->second.reply);
            pending_.erase(it);
            (void)tx.send(std::unexpected(ClientError::transport(res.error())));
        }
        if (key) retry_.erase(*key);
    }
}

bool Actor::on_received(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size();
    if (n == 0) return false;
    log(LogLevel::Trace, log_target::kActor, "Actor received frame: {} bytes", n);
    if (n < core::kHeaderLen) {
        log(LogLevel::Warn, log_target::kActor, "Received frame too short: {} bytes", n);
        return false;
    }
    auto h = core::header_decode(frame);
    if (!h) {
        log(LogLevel::Warn, log_target::kActor, "Failed to decode header: {}, data[..16]={}",
            frame_error_name(h.error()), hex_list(frame.first(16)));
        return false;
    }
    log(LogLevel::Trace, log_target::kActor, "Received frame: msg_type=0x{:02X}, seq={}, len={}", h->msg_type, h->seq,
        n);
    const std::uint8_t t = h->msg_type;
    take_handed();
    if (t == 0x05) log(LogLevel::Debug, log_target::kActor, "Received HEARTBEAT_RESP: seq={}", h->seq);
    if (is_reply_type(t)) {
        on_reply(*h, frame);
    } else if (t == to_u8(MessageType::StreamData) || t == to_u8(MessageType::StreamFragment)) {
        on_stream(t, h->seq, frame);
    } else {
        log(LogLevel::Warn, log_target::kActor, "Unexpected msg_type: 0x{:02X}", t);
    }
    return false;
}

void Actor::on_reply(const core::LinkHeader& h, std::span<const std::uint8_t> frame) {
    // By sequence number alone, as the pending entry: a reply whose session id was damaged on the
    // way still answers its caller, and a retry entry left behind would resend that request (an
    // old SET applied over a newer one).
    if (config_.retries_enabled && std::erase_if(retry_, [&](const auto& kv) { return kv.first.second == h.seq; })) {
        log(LogLevel::Trace, log_target::kActor, "Completed retry tracking for seq={}", h.seq);
    }
    auto it = pending_.find(h.seq);
    if (it == pending_.end()) {
        if (log_enabled(LogLevel::Warn)) {
            std::string seqs = "[";
            for (auto& [s, _] : pending_) seqs += format("{}{}", seqs.size() > 1 ? ", " : "", s);
            log(LogLevel::Warn, log_target::kActor, "No pending request for seq={}, msg_type=0x{:02X}, pending_seqs={}]",
                h.seq, h.msg_type, seqs);
        }
        return;
    }
    auto p = std::move(it->second);
    pending_.erase(it);
    if (p.stream && !p.reply.is_closed()) register_subscribed(h, frame, std::move(*p.stream));
    (void)p.reply.send(std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end()));
}

// A successful SUB reply names the stream; its samples may follow at once, so the channel is
// registered here rather than after the requester has read the reply. A stream id that already
// has a channel is shared (the requester joins it), never replaced.
void Actor::register_subscribed(const core::LinkHeader& h, std::span<const std::uint8_t> frame,
                                rt::broadcast::Sender<Bytes> tx) {
    if (h.msg_type != to_u8(MessageType::Sub) + 1 || frame.size() < core::kHeaderLen + 2) return;
    auto body = frame.subspan(core::kHeaderLen, frame.size() - core::kHeaderLen - 2);
    auto pre = core::response_status(body);
    if (!pre || pre->status != 0) return;
    const std::uint8_t* p = body.data() + core::kReplyPrefixLen;
    const std::uint8_t* end = body.data() + body.size();
    std::uint16_t request_id = 0, stream_id = 0;
    using core::varint::ReadStatus;
    if (core::varint::read(p, end, request_id) != ReadStatus::Ok ||
        core::varint::read(p, end, stream_id) != ReadStatus::Ok) {
        return;
    }
    if (dispatchers_.contains(stream_id)) return;
    log(LogLevel::Debug, log_target::kActor, "Registering stream dispatcher for stream_id={}", stream_id);
    dispatchers_.emplace(stream_id, std::move(tx));
}

void Actor::on_stream(std::uint8_t type, std::uint32_t seq, std::span<const std::uint8_t> frame) {
    if (frame.size() < 20) return;  // no room for a payload and its check
    // A frame the network damaged never reaches a subscriber: its check is the last two bytes, as
    // the serial parser checks it before a frame gets here.
    if (core::frame_crc16(frame) != static_cast<std::uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8)) {
        log(LogLevel::Trace, log_target::kActor, "Stream frame check mismatch: msg_type=0x{:02X}, seq={}", type, seq);
        return;
    }
    auto payload = frame.subspan(18, frame.size() - 20);
    if (log_enabled(LogLevel::Trace)) {
        log(LogLevel::Trace, log_target::kActor, "Stream frame: msg_type=0x{:02X}, payload_len={}, raw_data[..32]={}",
            type, payload.size(), hex_list(payload.first(std::min<std::size_t>(32, payload.size()))));
    }
    if (type == to_u8(MessageType::StreamData)) {
        const std::uint8_t* p = payload.data();
        const std::uint8_t* end = p + payload.size();
        std::uint16_t stream_id = 0;
        std::uint64_t ts = 0;
        using core::varint::ReadStatus;
        if (core::varint::read(p, end, stream_id) != ReadStatus::Ok || core::varint::read(p, end, ts) != ReadStatus::Ok) {
            return;
        }
        // The stream's next datagram: what the reassembler held for it goes first.
        reasm_.next_datagram(stream_id, rt::Clock::now());
        dispatch_released();
        // The data starts where the reader stopped: a longer (valid) varint than the shortest one
        // must not shift it.
        dispatch(stream_id, payload.subspan(static_cast<std::size_t>(p - payload.data())));
        return;
    }
    auto s = reasm_.push(payload, rt::Clock::now(), seq);
    dispatch_released();
    if (s) dispatch(s->stream_id, std::move(s->data));
}

// Samples the reassembler held for their stream's next datagram, in the order they were whole.
void Actor::dispatch_released() {
    for (Reassembler::Sample s; reasm_.take_released(s);) dispatch(s.stream_id, std::move(s.data));
}

void Actor::dispatch(std::uint16_t stream_id, std::span<const std::uint8_t> data) {
    log(LogLevel::Trace, log_target::kReassembler, "Reassembled: stream_id={}, data_len={}", stream_id, data.size());
    auto it = dispatchers_.find(stream_id);
    if (it == dispatchers_.end()) {
        log(LogLevel::Trace, log_target::kActor, "No dispatcher registered for stream_id={}, data dropped", stream_id);
        return;
    }
    count_copied(data.size());
    deliver(it->second, stream_id, pool_->make(data));
}

void Actor::dispatch(std::uint16_t stream_id, Bytes data) {
    log(LogLevel::Trace, log_target::kReassembler, "Reassembled: stream_id={}, data_len={}", stream_id, data->size());
    auto it = dispatchers_.find(stream_id);
    if (it == dispatchers_.end()) {
        log(LogLevel::Trace, log_target::kActor, "No dispatcher registered for stream_id={}, data dropped", stream_id);
        return;
    }
    deliver(it->second, stream_id, std::move(data));
}

void Actor::deliver(const rt::broadcast::Sender<Bytes>& tx, std::uint16_t stream_id, Bytes data) {
    auto sent = tx.send(std::move(data), wakes_);
    if (++unwoken_ >= kWakeEvery) flush_wakes();
    if (!sent) {
        log(LogLevel::Debug, log_target::kActor, "No active subscribers for stream_id={}, data dropped", stream_id);
    } else {
        log(LogLevel::Trace, log_target::kActor, "Dispatched stream data to {} subscribers, stream_id={}", *sent,
            stream_id);
    }
}

rt::Task<void> Actor::on_retry_tick() {
    const auto now = rt::Clock::now();
    struct Plan {
        bool timeout;
        RetryKey key;
    };
    std::vector<Plan> plans;
    for (auto it = retry_.begin(); it != retry_.end();) {
        auto& e = it->second;
        if (e.deadline > now) {
            ++it;
            continue;
        }
        if (e.retries < e.limit) {
            ++e.retries;
            // On the request's own schedule, so the ticks' lateness does not add up and push the
            // last resends past the caller's time-out.
            e.deadline = next_due(e, e.deadline, config_);
            plans.push_back({false, it->first});
            ++it;
        } else {
            log(LogLevel::Error, log_target::kActor,
                "Request timeout after {}: session_id={}, seq={} - Please check: 1) Device is reachable (same subnet) "
                "2) Device IP configuration is correct 3) Firewall settings",
                format_duration(now - e.registered), it->first.first, it->first.second);
            plans.push_back({true, it->first});
            it = retry_.erase(it);
        }
    }
    for (const auto& plan : plans) {
        const std::uint32_t seq = plan.key.second;
        if (plan.timeout) {
            if (auto it = pending_.find(seq); it != pending_.end()) {
                auto tx = std::move(it->second.reply);
                pending_.erase(it);
                (void)tx.send(std::unexpected(ClientError::of(ClientError::Kind::OperationTimeout)));
            }
            continue;
        }
        auto it = retry_.find(plan.key);
        if (it == retry_.end()) continue;  // completed by a reply in the meantime
        const RetryEntry& e = it->second;
        LinkFrame f;
        f.header = e.header;
        f.header.flags |= 0x01;
        log(LogLevel::Debug, log_target::kActor, "Retrying request: session_id={}, seq={}, retry_count={}",
            plan.key.first, seq, f.header.flags & 0x01);
        if (!frame_set_payload(f, e.payload)) {
            log(LogLevel::Error, log_target::kActor, "Failed to set payload for retry frame");
            continue;
        }
        std::array<std::uint8_t, 1500> buf{};
        auto n = frame_encode(f, buf);
        if (!n) {
            log(LogLevel::Error, log_target::kActor, "Failed to encode retry frame: {}", frame_error_name(n.error()));
            continue;
        }
        auto op = transport_->send(std::span<const std::uint8_t>(buf.data(), *n));
        auto res = co_await std::move(op);
        if (!res) {
            log(LogLevel::Error, log_target::kActor, "Failed to send retry frame: {}", res.error().to_string());
            if (auto p = pending_.find(seq); p != pending_.end()) {
                auto tx = std::move(p->second.reply);
                pending_.erase(p);
                (void)tx.send(std::unexpected(ClientError::transport(res.error())));
            }
            retry_.erase(plan.key);
        }
    }
    sweep_abandoned();
}

// Once a caller has given up on a request, forget it: a retransmitted request must not reach the
// device after its caller was told it failed (a late SET would be applied, a late SUB would open a
// stream nobody owns), and requests that are never retransmitted have no time-out of their own here.
void Actor::sweep_abandoned() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!it->second.reply.is_closed()) {
            ++it;
            continue;
        }
        const std::uint32_t seq = it->first;
        std::erase_if(retry_, [&](const auto& kv) { return kv.first.second == seq; });
        it = pending_.erase(it);
    }
}

void Actor::fail_all_pending(const ClientError& e) {
    take_handed();
    retry_.clear();
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [seq, p] : pending) {
        log(LogLevel::Debug, log_target::kActor, "Notifying pending request seq={} of error", seq);
        if (e.kind() == ClientError::Kind::Disconnected) continue;  // dropping the sender says Disconnected
        (void)p.reply.send(std::unexpected(e));
    }
}

rt::Task<void> run_actor(std::unique_ptr<Actor> a) {
    try {
        auto body = a->run();
        co_await std::move(body);
    } catch (const std::exception& e) {
        log(LogLevel::Error, log_target::kActor, "MessageActor failed: {}", e.what());
    }
}

}  // namespace

std::optional<std::expected<std::size_t, TransportError>> Transport::poll_recv(std::span<std::uint8_t>, rt::Context&) {
    throw std::logic_error("poll_recv on a transport that only has recv()");
}

std::optional<std::expected<std::size_t, TransportError>> Transport::poll_recv_many(
    std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> lens, rt::Context& cx) {
    auto r = poll_recv(bufs.front(), cx);
    if (!r || !*r) return r;
    lens.front() = **r;
    return std::expected<std::size_t, TransportError>(1);
}

MessageManager message_manager_start(std::unique_ptr<Transport> transport, MessageConfig config) {
    auto h = rt::Handle::current();
    if (!h) throw std::logic_error("message_manager_start needs a runtime");
    if (config.channel_capacity == 0) throw std::invalid_argument("mpsc bounded channel requires buffer > 0");
    auto [tx, rx] = rt::mpsc::channel<Command>(config.channel_capacity);
    auto direct = std::make_shared<detail::DirectPath>();
    std::shared_ptr<Transport> shared(std::move(transport));
    if (shared->sends_from_any_thread()) direct->transport = shared;
    auto actor = std::make_unique<Actor>(std::move(shared), config, std::move(rx), direct);
    h->spawn_detached(run_actor(std::move(actor)));
    return MessageManager(config, std::move(tx), std::make_shared<std::atomic<std::uint32_t>>(1), std::move(direct));
}

namespace {

// The transport a frame may be written with from the caller's thread: none once the layer is
// shut down (Disconnected), nullptr when the frame must go through the actor's queue.
std::expected<std::shared_ptr<Transport>, ClientError> direct_transport(const MessageManager& mgr) {
    auto* d = mgr.direct().get();
    if (!d || d->queued.load(std::memory_order_acquire) != 0) return nullptr;
    std::lock_guard l(d->mu);
    if (d->closed) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    return d->transport;
}

// Queues a command that sends a frame; the actor counts it off once sent.
rt::Task<bool> queue_send_command(MessageManager mgr, Command c) {
    auto* d = mgr.direct().get();
    if (d) d->queued.fetch_add(1, std::memory_order_acq_rel);
    auto op = mgr.sender().send(std::move(c));
    auto queued = co_await std::move(op);
    if (!queued && d) d->queued.fetch_sub(1, std::memory_order_release);
    co_return queued.has_value();
}

rt::Task<SendResult> send_through_actor(MessageManager mgr, Bytes frame) {
    auto [tx, rx] = rt::oneshot::channel<SendResult>();
    auto op = queue_send_command(mgr, Command{cmd::Send{std::move(frame), std::move(tx)}});
    if (!co_await std::move(op)) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    auto wait = rx.recv();
    auto done = co_await std::move(wait);
    if (!done) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    co_return std::move(*done);
}

}  // namespace

namespace {
std::atomic<rt::Duration::rep> g_wait_cap{0};  // since the clock's epoch; 0: no cap
}  // namespace

std::uint64_t resend_delay_ms(const MessageConfig& config, std::uint64_t timeout_ms) noexcept {
    const std::uint64_t n = config.max_retries;
    std::uint64_t d = config.retry_policy.delay_ms;
    // n * d < timeout: every resend at the configured delay lands before the time-out. (Divided,
    // so no product of large values wraps.)
    const bool fits = n == 0 || (timeout_ms > 0 && (timeout_ms - 1) / n >= d);
    if (!fits) d = timeout_ms / (n + 1) + (timeout_ms % (n + 1) != 0);
    return std::max(d, config.retry_check_interval_ms);
}

void cap_request_waits(rt::Instant until) {
    g_wait_cap.store(std::max<rt::Duration::rep>(until.time_since_epoch().count(), 1), std::memory_order_relaxed);
}

std::optional<rt::Instant> request_wait_cap() {
    const auto c = g_wait_cap.load(std::memory_order_relaxed);
    if (!c) return std::nullopt;
    return rt::Instant(rt::Duration(c));
}

rt::Task<ReplyResult> send_request_command(MessageManager mgr, std::uint32_t seq, Bytes frame,
                                           std::uint64_t timeout_ms, std::optional<rt::broadcast::Sender<Bytes>> stream) {
    auto [tx, rx] = rt::oneshot::channel<ReplyResult>();
    auto t = direct_transport(mgr);
    if (!t) co_return std::unexpected(t.error());
    if (*t) {
        // Written from this thread: the request is registered with the actor first (it owns
        // retries and matches the reply), then sent, so no reply can come before its record.
        auto retry = retry_entry_for(*frame, mgr.config(), timeout_ms);
        {
            auto* d = mgr.direct().get();
            std::lock_guard l(d->mu);
            if (d->closed) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
            d->handed.push_back(detail::HandedRequest{seq, std::move(tx), std::move(stream), std::move(retry)});
        }
        auto sent = (*t)->send_now(*frame);
        t->reset();
        if (!sent) {
            auto op = send_through_actor(mgr, frame);
            auto r = co_await std::move(op);
            if (!r) co_return std::unexpected(r.error());
        } else if (!*sent) {
            // The actor forgets the record once it sees this caller gone.
            log(LogLevel::Error, log_target::kActor, "Failed to send frame: {}", sent->error().to_string());
            co_return std::unexpected(ClientError::transport(sent->error()));
        }
    } else {
        auto op = queue_send_command(mgr, Command{cmd::Request{seq, std::move(frame), std::move(tx), std::move(stream), timeout_ms}});
        if (!co_await std::move(op)) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    }
    // Beyond about a century the deadline counts as none.
    const std::optional<rt::Instant> own =
        timeout_ms >= kNoLimitMs ? std::nullopt : std::optional(rt::Clock::now() + milliseconds(timeout_ms));
    // The exit's cap can come while the request waits: the wait looks for it every slice.
    constexpr auto kCapPoll = milliseconds(100);
    for (;;) {
        auto until = own;
        if (const auto cap = request_wait_cap(); cap && (!until || *cap < *until)) until = cap;
        const auto slice = rt::Clock::now() + kCapPoll;
        auto wait = rt::timeout_at(until && *until < slice ? *until : slice, rx.recv());
        auto r = co_await std::move(wait);
        if (r) {
            if (!*r) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
            co_return std::move(**r);
        }
        if (until && rt::Clock::now() >= *until) co_return std::unexpected(ClientError::of(ClientError::Kind::OperationTimeout));
    }
}

namespace {

// The request as given, its sequence number already chosen.
rt::Task<std::expected<LinkFrame, ClientError>> numbered_request(MessageManager mgr, LinkFrame request,
                                                                 std::optional<rt::broadcast::Sender<Bytes>> stream) {
    std::array<std::uint8_t, 1500> buf{};
    auto n = frame_encode(request, buf);
    if (!n) co_return std::unexpected(ClientError::protocol(format("Encode failed: {}", frame_error_name(n.error()))));
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    auto op = send_request_command(mgr, request.header.seq, std::move(bytes), mgr.config().request_timeout_ms,
                                   std::move(stream));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto f = frame_decode(**reply);
    if (!f) co_return std::unexpected(ClientError::protocol(format("Decode failed: {}", frame_error_name(f.error()))));
    co_return std::move(*f);
}

bool is_reply_to(std::span<const std::uint8_t> frame, const void* seq) {
    auto h = core::header_decode(frame);
    return h && is_reply_type(h->msg_type) && h->seq == *static_cast<const std::uint32_t*>(seq);
}

// A caller on a plain thread may read its reply off the transport itself when that reply is the
// next frame there, sparing the wake of the actor and the hand-over back. Its record with the
// actor is withdrawn here when still unclaimed; otherwise the actor drops it as abandoned.
std::optional<std::expected<LinkFrame, ClientError>> take_own_reply(const MessageManager& mgr, Transport& t,
                                                                    std::uint32_t seq) {
    std::array<std::uint8_t, 1500> buf;
    auto n = t.take_next_if(buf, &is_reply_to, &seq);
    if (!n) return std::nullopt;
    std::optional<detail::HandedRequest> withdrawn;  // released after unlocking
    if (auto* d = mgr.direct().get()) {
        std::lock_guard l(d->mu);
        for (auto it = d->handed.rbegin(); it != d->handed.rend(); ++it) {
            if (it->seq != seq) continue;
            withdrawn.emplace(std::move(*it));
            d->handed.erase(std::next(it).base());
            break;
        }
    }
    auto f = frame_decode(std::span<const std::uint8_t>(buf.data(), *n));
    if (!f) return std::unexpected(ClientError::protocol(format("Decode failed: {}", frame_error_name(f.error()))));
    return std::move(*f);
}

}  // namespace

rt::Task<std::expected<LinkFrame, ClientError>> message_request(MessageManager mgr, LinkFrame request,
                                                                 std::optional<rt::broadcast::Sender<Bytes>> stream) {
    request.header.seq = mgr.next_seq();
    auto op = numbered_request(std::move(mgr), std::move(request), std::move(stream));
    co_return co_await std::move(op);
}

rt::Task<SendResult> message_manager_shutdown(MessageManager mgr) {
    if (auto* d = mgr.direct().get()) {
        std::lock_guard l(d->mu);
        d->closed = true;  // nothing is written from a caller's thread past this point
    }
    Command c{cmd::Shutdown{}};
    auto op = mgr.sender().send(std::move(c));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    co_return SendResult{};
}

rt::Task<SendResult> send_frame(MessageManager mgr, Bytes frame) {
    auto t = direct_transport(mgr);
    if (!t) co_return std::unexpected(t.error());
    if (*t) {
        if (auto sent = (*t)->send_now(*frame)) {
            if (!*sent) co_return std::unexpected(ClientError::transport(sent->error()));
            co_return SendResult{};
        }
    }
    auto op = send_through_actor(mgr, std::move(frame));
    co_return co_await std::move(op);
}

rt::Task<SendResult> register_stream(MessageManager mgr, std::uint16_t stream_id, rt::broadcast::Sender<Bytes> tx) {
    Command c{cmd::RegisterStream{stream_id, std::move(tx)}};
    auto op = mgr.sender().send(std::move(c));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    co_return SendResult{};
}

rt::Task<SendResult> unregister_stream(MessageManager mgr, std::uint16_t stream_id) {
    Command c{cmd::UnregisterStream{stream_id}};
    auto op = mgr.sender().send(std::move(c));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    co_return SendResult{};
}

std::expected<LinkFrame, ClientError> session_request(const MessageManager& mgr, const rt::Runtime* own,
                                                      const LinkFrame& request, std::uint8_t expected_reply) {
    // On a plain thread the request is awaited right here, its time-out being the wait's own
    // deadline rather than a runtime timer.
    std::expected<LinkFrame, ClientError> r;
    if (rt::current_kind()) {
        r = session_block_on<LinkFrame>(own, message_request(mgr, request));
    } else {
        // A reply usually comes within tens of microseconds: look for it a short while, yielding
        // the CPU to the threads that produce it, before this thread sleeps and must be woken.
        // Meanwhile the reply is taken straight off the transport when it is the next frame there.
        LinkFrame numbered = request;
        numbered.header.seq = mgr.next_seq();
        const std::uint32_t seq = numbered.header.seq;
        auto op = rt::as_pollable(numbered_request(mgr, std::move(numbered), std::nullopt));
        rt::Context cx{rt::Waker(rt::detail::this_thread_parker()), nullptr};
        // Held from before the request leaves, so that its reply's arrival wakes no one.
        auto t = direct_transport(mgr).value_or(nullptr);
        const bool held = t && t->hold_reads();
        std::optional<std::expected<LinkFrame, ClientError>> got = op.poll(cx);
        const auto until = rt::Clock::now() + std::chrono::microseconds(200);
        while (!got && rt::Clock::now() < until) {
            if (t && (got = take_own_reply(mgr, *t, seq))) break;
            sched_yield();
            got = op.poll(cx);
        }
        if (held) t->release_reads();
        t.reset();
        r = got ? std::move(*got) : rt::wait(std::move(op));
    }
    if (!r) return r;
    if (r->header.msg_type != expected_reply) {
        return std::unexpected(
            ClientError::from_protocol(ProtocolError::unexpected_response(expected_reply, r->header.msg_type)));
    }
    return r;
}

// ---------------------------------------------------------------------------------------------

std::expected<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_stream_payload(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t first_seq, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp_us, std::span<const std::uint8_t> sample) {
    if (fragment_size == 0) return std::unexpected(FragmentError::TooManyFragments);
    const std::size_t count = sample.empty() ? 1 : (sample.size() + fragment_size - 1) / fragment_size;
    if (count > kMaxFragments) return std::unexpected(FragmentError::TooManyFragments);
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = i * fragment_size;
        const std::size_t end = std::min(start + fragment_size, sample.size());
        LinkFrame f = frame_new(MessageType::StreamFragment, session_id, node_id);
        f.header.seq = first_seq + static_cast<std::uint32_t>(i);
        std::array<std::uint8_t, 32> hdr{};
        std::uint8_t* p = hdr.data();
        p = core::varint::write(p, stream_id);
        p = core::varint::write(p, timestamp_us);
        p = core::varint::write(p, static_cast<std::uint32_t>(sample.size()));
        p = core::varint::write(p, static_cast<std::uint32_t>(start));
        p = core::varint::write(p, static_cast<std::uint16_t>(i));
        p = core::varint::write(p, static_cast<std::uint16_t>(count));
        if (!frame_set_payload(f, {hdr.data(), static_cast<std::size_t>(p - hdr.data())}) ||
            !frame_payload_append(f, sample.subspan(std::min(start, sample.size()), end - std::min(start, end)))) {
            return std::unexpected(FragmentError::BufferTooSmall);
        }
        std::vector<std::uint8_t> buf(1500);
        auto n = frame_encode(f, buf);
        if (!n) return std::unexpected(FragmentError::EncodeFailed);
        buf.resize(*n);
        out.push_back(std::move(buf));
    }
    return out;
}

}  // namespace kova::client
