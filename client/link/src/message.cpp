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
};

using RetryKey = std::pair<std::uint32_t, std::uint32_t>;  // (session id, seq)

// Retransmission record of a request the device must acknowledge; none for other frames.
std::optional<std::pair<RetryKey, RetryEntry>> retry_entry_for(const std::vector<std::uint8_t>& bytes,
                                                               const MessageConfig& config) {
    if (!config.retries_enabled || bytes.size() < core::kHeaderLen) return std::nullopt;
    auto h = core::header_decode(bytes);
    if (!h || !is_retransmitted_request(h->msg_type)) return std::nullopt;
    const auto now = rt::Clock::now();
    RetryEntry e;
    const std::size_t end = bytes.size() >= core::kHeaderLen + 2 ? bytes.size() - 2 : core::kHeaderLen;
    e.payload.assign(bytes.begin() + core::kHeaderLen, bytes.begin() + static_cast<std::ptrdiff_t>(end));
    e.registered = now;
    e.deadline = now + milliseconds(config.retry_policy.delay_ms);
    e.header = *h;
    log(LogLevel::Trace, log_target::kActor, "Registered request for retry: seq={}, msg_type=0x{:02X}", h->seq,
        h->msg_type);
    return std::pair{RetryKey{h->session_id, h->seq}, std::move(e)};
}

std::atomic<std::uint64_t> g_sample_bytes_copied{0};

void count_copied(std::size_t n) noexcept { g_sample_bytes_copied.fetch_add(n, std::memory_order_relaxed); }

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
                 [pool = pool_.get()] { return pool->acquire(); }, milliseconds(c.fragment_hold_ms)) {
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
    void release_held();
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
    for (;;) {
        // 0 command, 1 receive, 2 retry tick, 3 fragment tick
        if (!recv_op) recv_op.emplace(*transport_, bufs_, lens_);
        if (!frag_tick) frag_tick.emplace(frag_iv.tick());
        int which = -1;
        std::optional<Command> command;
        std::expected<std::size_t, TransportError> received = 0;
        // The retry timer also lets held-back samples go when their time is up.
        if (config_.retries_enabled || reasm_.held() > 0) {
            if (!retry_tick) retry_tick.emplace(retry_iv.tick());
            auto sel = rt::select(rx_.recv(), PollRef<RecvPoll>{{}, &*recv_op}, PollRef<rt::Interval::Tick>{{}, &*retry_tick},
                                  PollRef<rt::Interval::Tick>{{}, &*frag_tick});
            auto ev = co_await rt::before_sleep(std::move(sel), [this] { flush_wakes(); });
            which = static_cast<int>(ev.index());
            if (which == 0) command = std::move(std::get<0>(ev));
            if (which == 1) received = std::move(std::get<1>(ev));
        } else {
            auto sel = rt::select(rx_.recv(), PollRef<RecvPoll>{{}, &*recv_op}, PollRef<rt::Interval::Tick>{{}, &*frag_tick});
            auto ev = co_await rt::before_sleep(std::move(sel), [this] { flush_wakes(); });
            which = static_cast<int>(ev.index());
            if (which == 0) command = std::move(std::get<0>(ev));
            if (which == 1) received = std::move(std::get<1>(ev));
            if (which == 2) which = 3;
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
            release_held();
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
            release_held();
            sweep_abandoned();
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
    if (auto e = retry_entry_for(bytes, config_)) {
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
        // The data starts where the reader stopped: a longer (valid) varint than the shortest one
        // must not shift it.
        dispatch(stream_id, payload.subspan(static_cast<std::size_t>(p - payload.data())));
        return;
    }
    const auto now = rt::Clock::now();
    for (auto s = reasm_.push(payload, now, seq); s; s = reasm_.release(now)) dispatch(s->stream_id, std::move(s->data));
}

void Actor::release_held() {
    const auto now = rt::Clock::now();
    while (auto s = reasm_.release(now)) dispatch(s->stream_id, std::move(s->data));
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
        if (e.retries < config_.max_retries) {
            ++e.retries;
            e.deadline = now + milliseconds(config_.retry_policy.delay_ms);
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
        auto retry = retry_entry_for(*frame, mgr.config());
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
        auto op = queue_send_command(mgr, Command{cmd::Request{seq, std::move(frame), std::move(tx), std::move(stream)}});
        if (!co_await std::move(op)) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    }
    // Beyond about a century the deadline counts as none.
    constexpr std::uint64_t kNoLimitMs = 100ull * 365 * 24 * 3600 * 1000;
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

namespace {
// Content hash of one piece: eight bytes at a time, mixed; the length and the frame's sequence
// number are part of it.
std::uint64_t piece_hash(std::span<const std::uint8_t> d, std::uint32_t seq) noexcept {
    std::uint64_t h = (0x9E3779B97F4A7C15ull ^ d.size()) + (std::uint64_t{seq} << 20);
    std::size_t i = 0;
    for (; i + 8 <= d.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, d.data() + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    for (; i < d.size(); ++i) h = (h ^ d[i]) * 0x100000001B3ull;
    h ^= h >> 29;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 32);
}

// A piece's share of its sample's digest: the pieces' shares are summed, in any arrival order.
std::uint64_t digest_share(std::uint64_t hash, std::uint16_t index) noexcept {
    std::uint64_t h = hash + (std::uint64_t{index} + 1) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}
}  // namespace

Reassembler::Reassembler(std::size_t max_bytes, rt::Duration max_age, SampleSource source, rt::Duration hold)
    : max_bytes_(max_bytes), max_age_(max_age), hold_(hold), source_(std::move(source)) {}

std::uint64_t sample_bytes_copied() noexcept { return g_sample_bytes_copied.load(std::memory_order_relaxed); }

SampleBuffer Reassembler::acquire() {
    if (source_) return source_();
    auto v = std::make_shared<std::vector<std::uint8_t>>();
    auto* bytes = v.get();
    return SampleBuffer{std::move(v), bytes};
}

LogLevel Reassembler::Burst::level(rt::Instant now) noexcept {
    const bool begins = !any || now - last > std::chrono::seconds(1);
    any = true;
    last = now;
    return begins ? LogLevel::Warn : LogLevel::Debug;
}

Reassembler::GroupIt Reassembler::open(std::uint16_t stream_id, std::uint64_t ts, std::uint32_t total_len,
                                       std::uint16_t total, rt::Instant now) {
    const std::size_t need = static_cast<std::size_t>(total) * kFragmentSize;
    while (!groups_.empty() && bytes_ + need > max_bytes_) {
        const Group& oldest = groups_.front();
        log(evict_burst_.level(now), log_target::kReassembler,
            "Fragment group evicted (too many in flight): stream_id={}, timestamp={}, received={}/{}",
            oldest.stream_id, oldest.timestamp, oldest.received, oldest.total_fragments);
        lost_incomplete(oldest);
        drop(groups_.begin());
    }
    if (spare_.empty()) spare_.emplace_back();
    groups_.splice(groups_.end(), spare_, spare_.begin());
    const auto it = std::prev(groups_.end());
    Group& g = *it;
    g.stream_id = stream_id;
    g.timestamp = ts;
    g.buf = acquire();
    g.buf.bytes->resize(need);
    g.created = now;
    g.mask = 0;
    g.digest = 0;
    g.received = 0;
    g.total_len = total_len;
    g.total_fragments = total;
    g.doubted = false;
    g.held = false;
    g.bytes = need;
    bytes_ += need;
    return it;
}

void Reassembler::lost_incomplete(const Group& g) noexcept {
    // What kept its pieces apart may not hold: the numbering says nothing until a sample shows it.
    if (g.held) return;
    for (auto& s : streams_)
        if (s.stream_id == g.stream_id) s.numbering = Numbering::Other;
}

void Reassembler::drop(GroupIt it) {
    if (it->held) holds_.erase(std::find(holds_.begin(), holds_.end(), it));
    bytes_ -= it->bytes;
    it->buf = SampleBuffer{};
    it->long_pieces.clear();
    spare_.splice(spare_.end(), groups_, it);
}

// One piece as read.
struct Reassembler::Piece {
    std::uint16_t stream_id;
    std::uint64_t ts;
    std::uint32_t total_len;
    std::uint16_t total, index;
    std::uint32_t seq;
    std::uint32_t first;  // frame number less the index: one sample's, where numbered one after another
    std::uint64_t hash;
};

void Reassembler::move_piece(Group& from, Group& to, std::size_t index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    const std::size_t n = from.lens[index];
    if (!from.long_pieces.empty() && !from.long_pieces[index].empty()) {
        if (to.long_pieces.empty()) to.long_pieces.resize(to.total_fragments);
        to.long_pieces[index] = std::move(from.long_pieces[index]);
        from.long_pieces[index].clear();
        from.bytes -= n;
        to.bytes += n;
    } else {
        std::memcpy(to.buf.bytes->data() + index * kFragmentSize, from.buf.bytes->data() + index * kFragmentSize, n);
        count_copied(n);
    }
    const auto i = static_cast<std::uint16_t>(index);
    to.mask |= bit;
    ++to.received;
    to.lens[index] = from.lens[index];
    to.hashes[index] = from.hashes[index];
    to.seqs[index] = from.seqs[index];
    to.digest += digest_share(from.hashes[index], i);
    from.mask &= ~bit;
    --from.received;
    from.digest -= digest_share(from.hashes[index], i);
}

// Where the device numbers one after another (or has not shown otherwise), a group whose pieces
// form two runs a sample's count of numbers apart, one of them numbered with this piece, holds two
// samples (its lone group took the other's piece against the numbering): it is parted.
void Reassembler::split_runs(const Piece& p) {
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        Group& g = *it;
        if (g.held || g.stream_id != p.stream_id || g.timestamp != p.ts || g.total_fragments != p.total ||
            g.total_len != p.total_len) {
            continue;
        }
        std::uint64_t run = 0, rest = 0;
        std::uint32_t rest_first = 0;
        bool repeats = false, rest_uniform = true;
        for (std::uint64_t m = g.mask; m; m &= m - 1) {
            const auto j = static_cast<std::uint32_t>(std::countr_zero(m));
            repeats = repeats || g.seqs[j] + j == p.seq;
            if (g.seqs[j] == p.first) {
                run |= std::uint64_t{1} << j;
                continue;
            }
            rest_uniform = rest_uniform && (rest == 0 || g.seqs[j] == rest_first);
            rest_first = g.seqs[j];
            rest |= std::uint64_t{1} << j;
        }
        if (repeats || run == 0 || rest == 0 || !rest_uniform) continue;
        const auto apart = static_cast<std::int32_t>(rest_first - p.first);
        if (apart > -static_cast<std::int32_t>(p.total) && apart < p.total) continue;  // a device skipping a few numbers
        if (bytes_ + static_cast<std::size_t>(p.total) * kFragmentSize > max_bytes_) continue;  // no room to part them
        const auto part = open(p.stream_id, p.ts, p.total_len, p.total, g.created);
        for (std::uint64_t m = rest; m; m &= m - 1) move_piece(g, *part, static_cast<std::size_t>(std::countr_zero(m)));
        g.doubted = false;
    }
}

Reassembler::Stream& Reassembler::stream(std::uint16_t stream_id, rt::Instant now) {
    Stream* oldest = nullptr;
    for (auto& s : streams_) {
        if (s.stream_id == stream_id) {
            s.used = now;
            return s;
        }
        if (!oldest || s.used < oldest->used) oldest = &s;
    }
    // Past the streams a device has, the least recently seen one starts afresh.
    if (streams_.size() < kStreams) oldest = &streams_.emplace_back();
    *oldest = Stream{stream_id, Numbering::Unknown, false, 0, false, now};
    return *oldest;
}

Reassembler::Dropped* Reassembler::dropped(const Key& k, std::uint32_t total_len, std::uint16_t total,
                                           rt::Instant now) noexcept {
    Dropped* found = nullptr;
    for (auto& d : dropped_) {
        if (!d.live) continue;
        if (d.until < now) {
            d.live = false;
            continue;
        }
        if (d.key == k && d.total_len == total_len && d.total == total) found = &d;
    }
    return found;
}

// The frame numbering is the device's own and promises nothing; it rules a group out for a piece
// only where it shows another sample. Where the device numbers in sending order, a piece numbered
// out of index order with the group's is another sample's (sent after the group's later pieces, or
// before its earlier ones). Where its latest sample was numbered one after another (or none has
// shown it yet), a group whose pieces are numbered one after another with the piece is its
// sample's, and any other is another sample's, except the key's lone group (no other under the
// key, none delivered), whose device may have changed its numbering or skip a few numbers: it may
// take the piece (but its sample is held, see the header) unless their first numbers lie a
// sample's count apart, as two samples' do. Before a sample has shown the numbering, a group
// holding no run one after another may take it too (doubted). A number one of the group's pieces has already says
// nothing (frames numbered 0 or constant), nor does a numbering the latest sample showed to be any
// other.
Reassembler::Fit Reassembler::relate(const Group& g, const Piece& p, Numbering n, bool lone) noexcept {
    if (n == Numbering::Other) return Fit::Unknown;
    bool shared = false, disordered = false, same = true;
    std::int32_t lo = 0, hi = 0;
    for (std::uint64_t m = g.mask; m; m &= m - 1) {
        const auto j = static_cast<std::uint32_t>(std::countr_zero(m));
        const std::uint32_t seq = g.seqs[j] + j;
        if (seq == p.seq) {
            shared = true;
            continue;
        }
        const auto after = static_cast<std::int32_t>(seq - p.seq);  // > 0: sent after this piece
        disordered = disordered || (after > 0) != (j > p.index);
        const auto d = static_cast<std::int32_t>(g.seqs[j] - p.first);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        same = same && d == 0;
    }
    if (shared) return Fit::Unknown;
    if (disordered) return Fit::Apart;
    if (same) return Fit::Same;
    if (n == Numbering::Increasing) return Fit::Unknown;
    // Before a sample has shown the numbering, only a run of two or more rules out a piece a
    // sample's count away: a device whose other streams' frames come between a sample's looks the same.
    const bool run = uniform(g) && g.received > 1;
    if ((lone && static_cast<std::int64_t>(hi) - lo < p.total) || (n == Numbering::Unknown && !run)) return Fit::Doubt;
    return Fit::Apart;
}

// The same for the samples of a dropped set, by the first numbers of those numbered one after another.
Reassembler::Fit Reassembler::relate(const Dropped& d, const Piece& p, Numbering n) noexcept {
    if (n == Numbering::Other) return Fit::Unknown;
    const auto firsts = std::span(d.firsts).first(d.n_firsts);
    if (std::find(firsts.begin(), firsts.end(), p.first) != firsts.end()) return Fit::Same;
    if (n == Numbering::Increasing || d.unnumbered || firsts.empty()) return Fit::Unknown;
    return Fit::Apart;
}

bool Reassembler::uniform(const Group& g) noexcept {
    if (g.mask == 0) return true;
    const std::uint32_t first = g.seqs[static_cast<std::size_t>(std::countr_zero(g.mask))];
    for (std::uint64_t m = g.mask; m; m &= m - 1)
        if (g.seqs[static_cast<std::size_t>(std::countr_zero(m))] != first) return false;
    return true;
}

bool Reassembler::numbered_apart(const Group& g, const Piece& p, Numbering n) noexcept {
    if (n == Numbering::Other || g.total_fragments <= 1) return false;
    if (n != Numbering::Increasing) return uniform(g) && g.seqs[0] != p.first;
    // A device numbering in sending order sends a sample's pieces together: a piece sent before or
    // after every piece of the held sample belongs to none of them.
    bool before = true, after = true;
    for (std::uint64_t m = g.mask; m; m &= m - 1) {
        const auto j = static_cast<std::uint32_t>(std::countr_zero(m));
        const auto d = static_cast<std::int32_t>(g.seqs[j] + j - p.seq);
        before = before && d > 0;
        after = after && d < 0;
    }
    return before || after;
}

std::optional<Reassembler::Sample> Reassembler::next_ready() {
    if (ready_head_ == ready_.size()) return std::nullopt;
    Sample s = std::move(ready_[ready_head_++]);
    if (ready_head_ == ready_.size()) {
        ready_.clear();
        ready_head_ = 0;
    }
    return s;
}

std::optional<Reassembler::Sample> Reassembler::release(rt::Instant now) {
    if (ready_head_ == ready_.size()) flush_holds(now, nullptr);
    return next_ready();
}

// Held samples go in the order they completed, each stream's behind its oldest still held: those
// whose time is up, those of a stream that has never shared a timestamp once it has moved to
// another (`moved`: the piece that shows it), and those held only to keep that order once nothing
// before them is.
void Reassembler::flush_holds(rt::Instant now, const Piece* moved) {
    blocked_.clear();
    for (std::size_t k = 0; k < holds_.size();) {
        const GroupIt it = holds_[k];
        const Group& g = *it;
        const bool waits = std::find(blocked_.begin(), blocked_.end(), g.stream_id) != blocked_.end();
        const bool free = !waits && (!g.doubted || g.held_until <= now ||
                                     (moved && moved->stream_id == g.stream_id && moved->ts != g.timestamp));
        if (!free) {
            if (!waits) blocked_.push_back(g.stream_id);
            ++k;
            continue;
        }
        deliver(it, now);  // takes it out of holds_
    }
}

std::optional<Reassembler::Sample> Reassembler::push(std::span<const std::uint8_t> payload, rt::Instant now,
                                                     std::optional<std::uint32_t> frame_seq) {
    const std::uint8_t* p = payload.data();
    const std::uint8_t* end = p + payload.size();
    std::uint16_t stream_id = 0, index = 0, total = 0;
    std::uint64_t ts = 0;
    std::uint32_t total_len = 0, offset = 0;
    using core::varint::read;
    using core::varint::ReadStatus;
    if (read(p, end, stream_id) != ReadStatus::Ok || read(p, end, ts) != ReadStatus::Ok ||
        read(p, end, total_len) != ReadStatus::Ok || read(p, end, offset) != ReadStatus::Ok ||
        read(p, end, index) != ReadStatus::Ok || read(p, end, total) != ReadStatus::Ok) {
        return next_ready();
    }
    auto data = payload.subspan(static_cast<std::size_t>(p - payload.data()));  // where the reader stopped
    const std::uint32_t seq = frame_seq.value_or(0);
    const Piece pc{stream_id, ts, total_len, total, index, seq, seq - index, piece_hash(data, seq)};
    take(pc, data, offset, now);
    return next_ready();
}

void Reassembler::take(const Piece& p, std::span<const std::uint8_t> data, std::uint32_t offset, rt::Instant now) {
    Stream& st = stream(p.stream_id, now);
    if (!holds_.empty()) flush_holds(now, st.shares ? nullptr : &p);
    const Key key{p.stream_id, p.ts};
    const bool valid = p.total > 0 && p.total <= kMaxFragments && p.index < p.total;
    bool keyed = false, matched = false, held_here = false, held_piece = false;
    std::size_t sames = 0;
    places_.clear();
    if (valid && (st.numbering == Numbering::Unknown || st.numbering == Numbering::Consecutive)) split_runs(p);
    Dropped* d = valid ? dropped(key, p.total_len, p.total, now) : nullptr;
    const bool lone = !d && !done_.has(key) && [&] {
        std::size_t n = 0;
        for (const auto& g : groups_) n += g.stream_id == p.stream_id && g.timestamp == p.ts;
        return n == 1;
    }();
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        const Group& g = *it;
        if (g.stream_id != p.stream_id || g.timestamp != p.ts) continue;
        keyed = true;
        if (g.total_fragments != p.total || g.total_len != p.total_len) continue;
        matched = true;
        if (!valid) continue;
        const bool has = (g.mask >> p.index) & 1u;
        if (g.held) {  // complete, as good as delivered
            held_here = true;
            held_piece = held_piece || (has && g.hashes[p.index] == p.hash);
            continue;
        }
        if (has && g.hashes[p.index] == p.hash) return;  // the same piece again
        if (has) continue;
        const Fit f = relate(g, p, st.numbering, lone);
        if (f == Fit::Apart) continue;
        places_.emplace_back(it, f);
        sames += f == Fit::Same;
    }
    if (!valid) {
        if (keyed && !matched) {
            log(LogLevel::Warn, log_target::kReassembler, "Fragment group mismatch for stream_id={}, timestamp={}",
                p.stream_id, p.ts);
        } else if (!keyed && p.total > kMaxFragments) {
            log(LogLevel::Warn, log_target::kReassembler,
                "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for stream_id={}, timestamp={}",
                p.total, kMaxFragments, p.stream_id, p.ts);
        }
        return;  // a piece past its count, or of a sample of no pieces
    }
    Fit df = d ? relate(*d, p, st.numbering) : Fit::Apart;
    if (sames > 0) {
        // A run one after another chooses only where the numbering does not repeat around this
        // piece (nor from the stream's latest sample or one delivered under the key: a count started
        // afresh) and every group it chooses among is numbered one after another itself.
        bool trusted = std::all_of(places_.begin(), places_.end(), [](const auto& pl) { return uniform(*pl.first); }) &&
                       !done_.numbered(key, p.first) && !(st.has_last && st.last_first == p.first);
        for (auto it = groups_.begin(); trusted && it != groups_.end(); ++it) {
            if (it->stream_id != p.stream_id || it->timestamp != p.ts || it->total_fragments != p.total ||
                it->total_len != p.total_len) {
                continue;
            }
            for (std::uint64_t m = it->mask; m && trusted; m &= m - 1) {
                const auto j = static_cast<std::uint32_t>(std::countr_zero(m));
                trusted = it->seqs[j] + j != p.seq;
            }
        }
        if (!trusted) {
            for (auto& pl : places_)
                if (pl.second == Fit::Same) pl.second = Fit::Unknown;
            sames = 0;
            if (df == Fit::Same) df = Fit::Unknown;
        }
    }
    if (sames == 1 && df != Fit::Same) {
        const auto pl = std::find_if(places_.begin(), places_.end(), [](const auto& x) { return x.second == Fit::Same; });
        put(*pl->first, p, data, offset, st.numbering == Numbering::Consecutive);
        finish(pl->first, st, now);
        return;
    }
    // Where the numbering chooses, among those numbered with the piece; otherwise among all.
    const bool by_number = sames > 0;
    lost_.clear();
    for (const auto& [it, f] : places_)
        if (!by_number || f == Fit::Same) lost_.push_back(it);
    const bool to_dropped = d && (by_number ? df == Fit::Same : df != Fit::Apart);
    if (lost_.size() + (to_dropped ? 1 : 0) > 1) {
        confuse(lost_, p, d, st, now);
        return;
    }
    if (to_dropped) {
        if (take_into(*d, p)) log_dropped(1, p, now);
        return;
    }
    if (lost_.size() == 1) {
        Group& g = *lost_.front();
        g.doubted = g.doubted || std::any_of(places_.begin(), places_.end(), [&](const auto& pl) {
                        return pl.first == lost_.front() && pl.second == Fit::Doubt;
                    });
        put(g, p, data, offset, false);
        finish(lost_.front(), st, now);
        return;
    }
    // No place: a repeat, the rest of a sample a held one may have taken a piece of, or a new sample.
    if (p.index > 0 && (held_piece || done_.is_repeat(key, p.total_len, p.total, p.index, static_cast<std::uint32_t>(p.hash)))) {
        return;  // a later piece of a sample just delivered (a sample's first piece would have opened a group)
    }
    if (p.index > 0 && held_here) {
        for (auto it = groups_.begin(); it != groups_.end(); ++it) {
            if (it->held && it->doubted && it->stream_id == p.stream_id && it->timestamp == p.ts &&
                it->total_fragments == p.total && it->total_len == p.total_len && !numbered_apart(*it, p, st.numbering)) {
                lost_.push_back(it);
            }
        }
        if (!lost_.empty()) {
            confuse(lost_, p, d, st, now);
            return;
        }
    }
    if (keyed && !matched) {
        log(LogLevel::Warn, log_target::kReassembler, "Fragment group mismatch for stream_id={}, timestamp={}",
            p.stream_id, p.ts);
        return;
    }
    if (keyed || done_.has(key)) st.shares = true;
    const auto it = open(p.stream_id, p.ts, p.total_len, p.total, now);
    put(*it, p, data, offset, false);
    finish(it, st, now);
}

void Reassembler::put(Group& g, const Piece& p, std::span<const std::uint8_t> data, std::uint32_t offset,
                      bool vouched) {
    // A piece below one the group holds: a later sample's first pieces look the same.
    if (!vouched && p.index + 1u < kMaxFragments && (g.mask >> (p.index + 1u)) != 0) g.doubted = true;
    g.mask |= std::uint64_t{1} << p.index;
    ++g.received;
    g.hashes[p.index] = p.hash;
    g.seqs[p.index] = p.first;
    if (offset != static_cast<std::uint32_t>(p.index) * kFragmentSize) {
        log(LogLevel::Warn, log_target::kReassembler, "Fragment offset mismatch: expected {}, got {}",
            static_cast<std::uint32_t>(p.index) * kFragmentSize, offset);
    }
    g.digest += digest_share(p.hash, p.index);
    // Each piece lands in its own 1024-byte stretch; a longer one (no device sends it) is kept aside.
    const std::size_t n = data.size();
    if (n <= kFragmentSize) {
        std::memcpy(g.buf.bytes->data() + static_cast<std::size_t>(p.index) * kFragmentSize, data.data(), n);
    } else {
        if (g.long_pieces.empty()) g.long_pieces.resize(g.total_fragments);
        g.long_pieces[p.index].assign(data.begin(), data.end());
        g.bytes += n;
        bytes_ += n;
    }
    count_copied(n);
    g.lens[p.index] = static_cast<std::uint16_t>(n);
}

void Reassembler::finish(GroupIt it, Stream& st, rt::Instant now) {
    Group& g = *it;
    if (g.received < g.total_fragments) return;
    const bool repeat = done_.is_repeat(Key{g.stream_id, g.timestamp}, g.total_len, g.total_fragments, g.digest) ||
                       std::any_of(holds_.begin(), holds_.end(), [&](GroupIt h) {
                           return h->stream_id == g.stream_id && h->timestamp == g.timestamp &&
                                  h->total_len == g.total_len && h->total_fragments == g.total_fragments &&
                                  h->digest == g.digest;
                       });
    if (repeat) {
        drop(it);  // the whole of a sample just delivered (or held), sent again
        return;
    }
    // The stream's latest sample tells how its device numbers now: a device may change its numbering.
    if (g.total_fragments > 1) {
        if (uniform(g)) {
            const bool again = st.has_last && st.last_first == g.seqs[0];  // a count started afresh
            st.numbering = again ? Numbering::Increasing : Numbering::Consecutive;
            st.has_last = true;
            st.last_first = g.seqs[0];
        } else {
            bool increasing = true;
            for (std::uint32_t i = 1; i < g.total_fragments; ++i)
                increasing = increasing && static_cast<std::int32_t>(g.seqs[i] + 1 - g.seqs[i - 1]) > 0;
            st.numbering = increasing ? Numbering::Increasing : Numbering::Other;
        }
    }
    join(g);
    // Held back where a join was doubted, or behind a sample of its stream that is.
    if (g.doubted || std::any_of(holds_.begin(), holds_.end(), [&](GroupIt h) { return h->stream_id == g.stream_id; })) {
        g.held = true;
        g.held_until = now + hold_;
        holds_.push_back(it);
        return;
    }
    deliver(it, now);
}

// Joined in index order and cut to total_len: in place (only short pieces before the last move),
// or into a fresh buffer when a long piece was kept aside.
void Reassembler::join(Group& g) {
    std::size_t len = 0;
    if (g.long_pieces.empty()) {
        auto* b = g.buf.bytes->data();
        for (std::size_t i = 0; i < g.total_fragments; ++i) {
            const std::size_t at = i * kFragmentSize;
            if (len != at && g.lens[i] > 0) {
                std::memmove(b + len, b + at, g.lens[i]);
                count_copied(g.lens[i]);
            }
            len += g.lens[i];
        }
    } else {
        SampleBuffer joined = acquire();
        joined.bytes->clear();
        for (std::size_t i = 0; i < g.total_fragments; ++i) {
            const auto* src = g.long_pieces[i].empty() ? g.buf.bytes->data() + i * kFragmentSize : g.long_pieces[i].data();
            joined.bytes->insert(joined.bytes->end(), src, src + g.lens[i]);
            count_copied(g.lens[i]);
        }
        len = joined.bytes->size();
        g.buf = std::move(joined);
    }
    g.buf.bytes->resize(std::min<std::size_t>(len, g.total_len));
}

void Reassembler::deliver(GroupIt it, rt::Instant now) {
    Group& g = *it;
    Done d;
    d.key = Key{g.stream_id, g.timestamp};
    d.at = now;
    d.total_len = g.total_len;
    d.total_fragments = g.total_fragments;
    d.digest = g.digest;
    d.first = g.seqs[0];
    for (std::size_t i = 0; i < g.total_fragments; ++i) d.sums[i] = static_cast<std::uint32_t>(g.hashes[i]);
    done_.push(d);
    ready_.push_back(Sample{g.stream_id, std::move(g.buf.sample)});
    drop(it);
}

void Reassembler::confuse(std::span<const GroupIt> lost, const Piece& p, Dropped* d, Stream& st, rt::Instant now) {
    if (!d) {
        // A slot of a set whose time is over, else a new one, else the one nearest its end.
        auto free = std::find_if(dropped_.begin(), dropped_.end(), [&](const Dropped& x) { return !x.live || x.until < now; });
        if (free == dropped_.end() && dropped_.size() < kMaxDropped) free = dropped_.emplace(dropped_.end());
        if (free == dropped_.end())
            free = std::min_element(dropped_.begin(), dropped_.end(), [](const Dropped& a, const Dropped& b) { return a.until < b.until; });
        d = &*free;
        d->key = Key{p.stream_id, p.ts};
        d->total_len = p.total_len;
        d->total = p.total;
        d->due.fill(0);
        d->n_firsts = 0;
        d->unnumbered = false;
        d->seen.clear();
        d->seen_at = 0;
        d->live = true;
    }
    const std::size_t before = ambiguous_;
    auto remember = [&](std::uint64_t h) {
        if (d->seen.size() < kSeen) d->seen.push_back(h);
        else d->seen[d->seen_at++ % kSeen] = h;
    };
    for (const auto it : lost) {
        const Group& g = *it;
        for (std::size_t j = 0; j < g.total_fragments; ++j) {
            if ((g.mask >> j) & 1u) remember(g.hashes[j]);
            else if (d->due[j] < UINT16_MAX) ++d->due[j];
        }
        const auto f = g.seqs[static_cast<std::size_t>(std::countr_zero(g.mask))];
        const auto firsts = std::span(d->firsts).first(d->n_firsts);
        const bool known = std::find(firsts.begin(), firsts.end(), f) != firsts.end();
        // Only a run of two or more shows how its sample was numbered.
        if (g.received < 2 || !uniform(g) || (!known && d->n_firsts == d->firsts.size())) d->unnumbered = true;
        else if (!known) d->firsts[d->n_firsts++] = f;
        ++ambiguous_;
        drop(it);
    }
    take_into(*d, p);
    d->until = now + hold_;
    st.shares = true;
    if (!holds_.empty()) flush_holds(now, nullptr);
    log_dropped(ambiguous_ - before, p, now);
}

bool Reassembler::take_into(Dropped& d, const Piece& p) {
    if (std::find(d.seen.begin(), d.seen.end(), p.hash) != d.seen.end()) return false;  // a repeat
    if (d.seen.size() < kSeen) d.seen.push_back(p.hash);
    else d.seen[d.seen_at++ % kSeen] = p.hash;
    if (d.due[p.index] > 0) {
        --d.due[p.index];
        return false;
    }
    // More pieces of this index than the dropped samples lack: a further sample's, dropped with them.
    ++ambiguous_;
    for (std::size_t j = 0; j < d.total; ++j)
        if (j != p.index && d.due[j] < UINT16_MAX) ++d.due[j];
    return true;
}

void Reassembler::log_dropped(std::size_t samples, const Piece& p, rt::Instant now) {
    log(ambiguous_burst_.level(now), log_target::kReassembler,
        "Fragment groups dropped: {} samples under stream_id={}, timestamp={} cannot be told apart ({} in all)",
        samples, p.stream_id, p.ts, ambiguous_);
}

void Reassembler::expire(rt::Instant now) {
    done_.expire_before(now - max_age_);
    if (!holds_.empty()) flush_holds(now, nullptr);
    for (auto it = groups_.begin(); it != groups_.end();) {
        auto next = std::next(it);
        if (!it->held && now - it->created > max_age_) {
            log(LogLevel::Debug, log_target::kReassembler,
                "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}", it->stream_id, it->timestamp,
                it->received, it->total_fragments);
            lost_incomplete(*it);
            drop(it);
        }
        it = next;
    }
    for (auto& d : dropped_) d.live = d.live && d.until >= now;
}

std::size_t Reassembler::Completed::home(const Key& k) noexcept {
    const std::uint64_t h = (k.second ^ (std::uint64_t{k.first} << 48)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (kTable - 1);
}

const Reassembler::Completed::Slot* Reassembler::Completed::slot(const Key& k) const noexcept {
    if (table_.empty()) return nullptr;
    for (std::size_t i = home(k);; i = (i + 1) & (kTable - 1)) {
        const Slot& s = table_[i];
        if (!s.used) return nullptr;
        if (s.ts == k.second && s.stream_id == k.first) return &s;
    }
}

bool Reassembler::Completed::has(const Key& k) const noexcept {
    const Slot* s = slot(k);
    return s && live(s->serial);
}

const Reassembler::Done* Reassembler::Completed::live(std::uint64_t serial) const noexcept {
    if (serial == UINT64_MAX || serial >= pushed_ || pushed_ - serial > size_) return nullptr;
    return &ring_[serial % kMax];
}

bool Reassembler::Completed::is_repeat(const Key& k, std::uint32_t total_len, std::uint16_t total,
                                       std::uint16_t index, std::uint32_t sum) const noexcept {
    const Slot* s = slot(k);
    if (!s || index >= total) return false;
    const Done* d = live(s->serial);
    for (std::size_t n = 0; d && n < kChecked; ++n, d = live(d->prev)) {
        if (d->total_len == total_len && d->total_fragments == total && d->sums[index] == sum) return true;
    }
    return false;
}

bool Reassembler::Completed::is_repeat(const Key& k, std::uint32_t total_len, std::uint16_t total,
                                       std::uint64_t digest) const noexcept {
    const Slot* s = slot(k);
    if (!s) return false;
    const Done* d = live(s->serial);
    for (std::size_t n = 0; d && n < kChecked; ++n, d = live(d->prev)) {
        if (d->total_len == total_len && d->total_fragments == total && d->digest == digest) return true;
    }
    return false;
}

bool Reassembler::Completed::numbered(const Key& k, std::uint32_t first) const noexcept {
    const Slot* s = slot(k);
    if (!s) return false;
    const Done* d = live(s->serial);
    for (std::size_t n = 0; d && n < kChecked; ++n, d = live(d->prev)) {
        if (d->total_fragments > 1 && d->first == first) return true;
    }
    return false;
}

void Reassembler::Completed::push(Done d) {
    if (table_.empty()) {
        table_.resize(kTable);
        ring_.resize(kMax);
    }
    // Bounded: past the cap the oldest entries go first (a 1 kHz stream over the window fits).
    if (size_ == kMax) pop_oldest();
    d.serial = pushed_++;
    const Key k = d.key;
    for (std::size_t i = home(k);; i = (i + 1) & (kTable - 1)) {
        Slot& s = table_[i];
        if (!s.used || (s.ts == k.second && s.stream_id == k.first)) {
            d.prev = s.used ? s.serial : UINT64_MAX;
            s = Slot{k.second, d.serial, k.first, true};
            break;
        }
    }
    ring_[d.serial % kMax] = d;
    ++size_;
}

void Reassembler::Completed::expire_before(rt::Instant cutoff) noexcept {
    while (size_ > 0 && ring_[(pushed_ - size_) % kMax].at < cutoff) pop_oldest();
}

void Reassembler::Completed::pop_oldest() noexcept {
    const Done& d = ring_[(pushed_ - size_) % kMax];
    --size_;
    // A newer completion of the same key keeps the index entry.
    if (const Slot* s = slot(d.key); s && s->serial == d.serial) erase(d.key);
}

void Reassembler::Completed::erase(const Key& k) noexcept {
    std::size_t i = home(k);
    for (;; i = (i + 1) & (kTable - 1)) {
        if (!table_[i].used) return;
        if (table_[i].ts == k.second && table_[i].stream_id == k.first) break;
    }
    // Backward shift: later entries of the probe run move up so every lookup still finds them.
    for (std::size_t j = i;;) {
        j = (j + 1) & (kTable - 1);
        if (!table_[j].used) break;
        const std::size_t h = home(Key{table_[j].stream_id, table_[j].ts});
        const bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
        if (stays) continue;
        table_[i] = table_[j];
        i = j;
    }
    table_[i].used = false;
}

}  // namespace kova::client
