/*
 * Opens publish and subscribe streams on a device session, sends samples on them and cancels them
 * when their last user leaves. The table in the shared Inner maps each stream id to its node,
 * broadcast sender and reference count. Opens and cancels hold the state lock over their whole
 * round trip, so they run one at a time and the table changes only together with the device's
 * answer. Publishing takes the lock just to look up where to send. A destroyed subscription cannot
 * wait for a reply, so it posts its id to a channel, and stream_cancel_worker does the cancel from
 * there.
 */
#include "kova/client/stream.hpp"

#include <chrono>

#include "kova/client/host_time.hpp"
#include "kova/client/link_frame.hpp"
#include "kova/client/log.hpp"
#include "kova/core/status.hpp"
#include "kova/core/varint.hpp"
#include "kova/rt/process.hpp"

namespace kova::client {
namespace {

constexpr std::string_view kManager = "kova_client::stream::manager";

using core::varint::append;

ClientError proto(std::string t) { return ClientError::protocol(std::move(t)); }

std::string_view fragment_error_name(FragmentError e) {
    switch (e) {
    case FragmentError::BufferTooSmall: return "BufferTooSmall";
    case FragmentError::TooManyFragments: return "TooManyFragments";
    case FragmentError::EncodeFailed: return "EncodeFailed";
    }
    // Reached only by a value outside the enumerators, so that every path returns a name.
    return "EncodeFailed";
}

// PUB or SUB round trip up to the stream id; the caller holds the state lock.
rt::Task<std::expected<std::uint16_t, ClientError>> open_request(StreamManager::Inner& in, std::uint32_t sid,
                                                                 MessageType type, std::uint16_t resource_id,
                                                                 std::uint16_t node_id, std::string_view what,
                                                                 std::optional<rt::broadcast::Sender<Bytes>> stream = std::nullopt) {
    std::vector<std::uint8_t> p{0x01};
    // fetch_add returns the value before the increment, so concurrent callers never draw the same
    // id at once.
    append(p, in.next_request_id.fetch_add(1));
    append(p, resource_id);
    append(p, 100);
    LinkFrame f = frame_new(type, sid, node_id);
    (void)frame_set_payload(f, p);
    // For SUB the sender travels with the request; PUB leaves it empty.
    auto op = message_request(in.mgr, f, std::move(stream));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    // A reply carries the request's type plus one: SUB goes out as 0x32, so 0x33 must come back.
    // The cast is needed because the addition is done in int.
    const std::uint8_t want = static_cast<std::uint8_t>(to_u8(type) + 1);
    if (r->header.msg_type != want) co_return std::unexpected(proto(format("Unexpected response type: 0x{:02X}", r->header.msg_type)));
    auto body = r->payload_bytes();
    // The type is checked first because the body can be read as a reply only once the type
    // matches. An unreadable prefix and a nonzero status are separate errors, and only the second
    // comes from the device refusing.
    auto pre = core::response_status(body);
    if (!pre) co_return std::unexpected(proto(std::string(frame_error_name(pre.error()))));
    if (pre->status != 0) co_return std::unexpected(proto(format("{} failed: status_code={}", what, pre->status)));
    std::size_t pos = core::kReplyPrefixLen;
    std::uint16_t a = 0, id = 0, c = 0;
    using core::varint::read_at;
    // Only the middle value is the stream id. The first must still be read, since a varint's
    // length varies and the id's position depends on it; reading the third rejects a reply cut
    // short.
    if (!read_at(body, pos, a) || !read_at(body, pos, id) || !read_at(body, pos, c)) {
        co_return std::unexpected(proto("DeserializeError"));
    }
    co_return id;
}

// The caller holds the state lock.
rt::Task<std::expected<void, ClientError>> cancel_locked(StreamManager::Inner& in, StreamState& st, std::uint16_t id) {
    auto it = st.streams.find(id);
    // An unknown id counts as success, so cancelling twice does no harm, nor does an id that went
    // away while the caller waited for the lock.
    if (it == st.streams.end()) {
        log(LogLevel::Debug, kManager, "Stream {} not active, skip cancel", id);
        co_return std::expected<void, ClientError>{};
    }
    // With ref_count 2 the first cancel leaves 1 and sends nothing; the next one goes past this
    // branch and sends the CANCEL.
    if (it->second.ref_count > 1) {
        --it->second.ref_count;
        log(LogLevel::Debug, kManager, "Stream {} ref_count decreased to {}, skip cancel", id, it->second.ref_count);
        co_return std::expected<void, ClientError>{};
    }
    std::vector<std::uint8_t> p{0x01};
    append(p, in.next_request_id.fetch_add(1));
    append(p, id);
    LinkFrame f = frame_new(MessageType::Cancel, st.session_id, it->second.node_id);
    (void)frame_set_payload(f, p);
    auto op = message_request(in.mgr, f);
    auto r = co_await std::move(op);
    // Errors are kept here instead of returned at once, so that the local cleanup below runs
    // whatever the device answered.
    std::optional<ClientError> err;
    if (!r) {
        err = r.error();
    } else if (r->header.msg_type != 0x35) {
        err = proto(format("Unexpected response type: 0x{:02X}", r->header.msg_type));
    } else if (auto pre = core::response_status(r->payload_bytes()); !pre) {
        err = proto(std::string(frame_error_name(pre.error())));
    } else if (pre->status != 0) {
        // A refusal by the device is only logged: err stays empty and the caller gets success.
        log(LogLevel::Warn, kManager, "Cancel stream {} failed: status_code={}", id, pre->status);
    }
    // Even a failed CANCEL ends the local stream: the last reference is gone, and an entry left
    // active would be joined by a later stream that the device gives the same id. The entry goes
    // too: a device that hands out new ids would otherwise grow the table by one per subscription.
    auto un = unregister_stream(in.mgr, id);
    (void)co_await std::move(un);
    st.streams.erase(id);
    // The entry is already gone by now, so calling again after this error finds no stream and
    // succeeds without sending anything.
    if (err) co_return std::unexpected(*err);
    log(LogLevel::Debug, kManager, "Cancelled stream {}", id);
    co_return std::expected<void, ClientError>{};
}

rt::Runtime& fallback_runtime() {
    // The holder is created once and never deleted, so static destruction at exit does not tear
    // down a runtime that may still be in use.
    static auto* r = new rt::PerProcess<rt::Runtime>();
    return r->get([] { return new rt::Runtime(rt::Runtime::multi_thread("kova-stream-fallback", 2)); });
}

}  // namespace

// The manager keeps the sending end of the cancel channel and the caller gets the receiving end,
// which stream_cancel_worker has to drain. Until it does, ids posted by destroyed subscriptions
// are not acted on.
std::pair<StreamManager, rt::mpsc::Receiver<std::uint16_t>> stream_manager_new(MessageManager mgr,
                                                                             std::uint32_t session_id) {
    auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(kCancelChannelCapacity);
    return {StreamManager(std::make_shared<StreamManager::Inner>(std::move(mgr), session_id), std::move(tx)),
            std::move(rx)};
}

rt::Task<std::expected<std::uint16_t, ClientError>> StreamManager::open_publish_stream(std::string path,
                                                                                      std::uint16_t resource_id,
                                                                                      std::uint16_t node_id) const {
    // The coroutine's own reference keeps the shared state alive while it is suspended. It is
    // declared before the lock guard, so the guard is released first on the way out.
    auto inner = inner_;
    auto lk = inner->state.lock();
    auto g = co_await std::move(lk);
    auto op = open_request(*inner, g->session_id, MessageType::Pub, resource_id, node_id, "PUB");
    auto id = co_await std::move(op);
    if (!id) co_return std::unexpected(id.error());
    // The receiver goes out of scope when the call ends. The sender stays in the entry, where
    // subscribe_stream looks for one before it joins a stream.
    auto [tx, rx] = rt::broadcast::channel<Bytes>(1);
    StreamEntry e;
    e.sender.emplace(std::move(tx));
    e.node_id = node_id;
    g->streams.insert_or_assign(*id, std::move(e));
    log(LogLevel::Debug, kManager, "Publishing to {} (resource_id={}, stream_id={})", path, resource_id, *id);
    co_return *id;
}

rt::Task<std::expected<StreamManager::Subscribed, ClientError>> StreamManager::subscribe_stream(
    std::string path, std::uint16_t resource_id, std::uint16_t node_id) const {
    auto inner = inner_;
    auto lk = inner->state.lock();
    auto g = co_await std::move(lk);
    // The channel exists before the SUB goes out: the message layer registers it while handling
    // the reply, so samples sent right after the reply are already routed to `rx`.
    auto [tx, rx] = rt::broadcast::channel<Bytes>(kSubscribeCapacity);
    auto op = open_request(*inner, g->session_id, MessageType::Sub, resource_id, node_id, "SUB", tx);
    auto id = co_await std::move(op);
    if (!id) co_return std::unexpected(id.error());
    // The device answered with an id that is already open, so the caller joins that entry and the
    // new rx is dropped. If ref_count was 1 it becomes 2, and it then takes two cancels before a
    // CANCEL goes out.
    if (auto it = g->streams.find(*id); it != g->streams.end() && it->second.sender) {
        ++it->second.ref_count;
        log(LogLevel::Debug, kManager, "Reusing existing stream for {} (resource_id={}, stream_id={}, ref_count={})", path,
            resource_id, *id, it->second.ref_count);
        co_return Subscribed{*id, it->second.sender->subscribe()};
    }
    StreamEntry e;
    // The request was given a copy of tx, so moving this one into the entry does not affect it.
    e.sender.emplace(std::move(tx));
    e.node_id = node_id;
    g->streams.insert_or_assign(*id, std::move(e));
    log(LogLevel::Debug, kManager, "Subscribed to {} (resource_id={}, stream_id={})", path, resource_id, *id);
    co_return Subscribed{*id, std::move(rx)};
}

rt::Task<std::expected<void, ClientError>> StreamManager::cancel_stream(std::uint16_t stream_id) const {
    auto inner = inner_;
    auto lk = inner->state.lock();
    auto g = co_await std::move(lk);
    auto op = cancel_locked(*inner, *g, stream_id);
    co_return co_await std::move(op);
}

rt::Task<void> StreamManager::cancel_all_streams() const {
    auto inner = inner_;
    std::vector<std::uint16_t> ids;
    {
        auto lk = inner->state.lock();
        auto g = co_await std::move(lk);
        // The ids are copied first because cancel_locked erases entries, which would break a loop
        // over the map itself. The lock is then taken afresh for each id, letting other calls in
        // between.
        for (const auto& kv : g->streams) ids.push_back(kv.first);
    }
    if (ids.empty()) co_return;
    log(LogLevel::Debug, kManager, "Cancelling {} active streams", ids.size());
    for (auto id : ids) {
        auto lk = inner->state.lock();
        auto g = co_await std::move(lk);
        auto op = cancel_locked(*inner, *g, id);
        auto r = co_await std::move(op);
        // One failure does not stop the loop; the remaining streams still get their cancel.
        if (!r) log(capped_failure_level(LogLevel::Warn), kManager, "Failed to cancel stream {}: {}", id, r.error().to_string());
    }
}

rt::Task<std::optional<std::uint32_t>> StreamManager::ref_count(std::uint16_t stream_id) const {
    auto inner = inner_;
    auto lk = inner->state.lock();
    auto g = co_await std::move(lk);
    auto it = g->streams.find(stream_id);
    // An empty result means the stream is not in the table, as opposed to a count.
    if (it == g->streams.end()) co_return std::nullopt;
    co_return it->second.ref_count;
}

rt::Task<std::expected<void, ClientError>> StreamManager::stream_publish(std::uint16_t stream_id,
                                                                         std::vector<std::uint8_t> data) const {
    auto inner = inner_;
    std::uint16_t node_id;
    std::uint32_t sid;
    {
        // The lock covers only the lookup, so a slow send does not hold up opens and cancels. A
        // publish still waits for one of those already in progress.
        auto lk = inner->state.lock();
        auto g = co_await std::move(lk);
        auto it = g->streams.find(stream_id);
        if (it == g->streams.end()) co_return std::unexpected(proto(format("Stream {} not found", stream_id)));
        node_id = it->second.node_id;
        sid = g->session_id;
    }
    // Taken once, before the size is looked at, so the pieces of a split sample share one
    // timestamp.
    const std::uint64_t ts = static_cast<std::uint64_t>(host_time_us());
    if (data.size() <= kMaxStreamDataLen) {
        LinkFrame f = frame_new(MessageType::StreamData, sid, node_id);
        std::uint8_t hdr[10];
        // The header is the stream id and then the timestamp, both low byte first: id 0x0140 gives
        // 0x40, 0x01, and the eight timestamp bytes follow.
        hdr[0] = static_cast<std::uint8_t>(stream_id);
        hdr[1] = static_cast<std::uint8_t>(stream_id >> 8);
        for (int i = 0; i < 8; ++i) hdr[2 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
        if (auto r = frame_set_payload(f, hdr); !r) {
            co_return std::unexpected(proto(format("Set payload failed: {}", frame_error_name(r.error()))));
        }
        if (!frame_payload_append(f, data)) co_return std::unexpected(proto("Append payload failed: BufferTooSmall"));
        // Drawn after the payload is known to fit, so a sample rejected above uses up no number.
        f.header.seq = inner->mgr.next_seq();
        std::array<std::uint8_t, 1500> buf{};
        auto n = frame_encode(f, buf);
        if (!n) co_return std::unexpected(proto(format("Encode failed: {}", frame_error_name(n.error()))));
        // Only the first *n bytes of buf hold the frame. They are copied to a shared buffer
        // because buf ends with this coroutine.
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        auto op = send_frame(inner->mgr, std::move(bytes));
        co_return co_await std::move(op);
    }
    const std::uint32_t first = inner->mgr.next_seq();
    auto frags = fragment_stream_payload(1024, sid, first, node_id, stream_id, ts, data);
    if (!frags) co_return std::unexpected(proto(format("Fragmentation failed: {}", fragment_error_name(frags.error()))));
    log(LogLevel::Debug, kManager, "Sending {} fragments for stream_id={}, data_len={}", frags->size(), stream_id, data.size());
    // Fragments go out in order, each send awaited. The first failure ends the sample, with the
    // earlier fragments already sent.
    for (auto& fr : *frags) {
        auto op = send_frame(inner->mgr, std::make_shared<const std::vector<std::uint8_t>>(std::move(fr)));
        auto r = co_await std::move(op);
        if (!r) co_return r;
    }
    co_return std::expected<void, ClientError>{};
}

std::expected<void, ClientError> StreamManager::stream_publish_blocking(std::uint16_t stream_id,
                                                                        std::vector<std::uint8_t> data) const {
    const auto kind = rt::current_kind();
    // Blocking here would stop the one thread that has to run the task, and the call would never
    // finish.
    if (kind == rt::RuntimeKind::CurrentThread) {
        return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
    }
    // Outside a runtime there is nothing to run the task on, so the fallback is used; inside one,
    // own stays null and the fallback is not created.
    const rt::Runtime* own = kind ? nullptr : &fallback_runtime();
    return session_block_on<void>(own, stream_publish(stream_id, std::move(data)));
}

rt::Task<void> stream_cancel_worker(std::shared_ptr<StreamManager::Inner> inner, rt::mpsc::Receiver<std::uint16_t> rx) {
    for (;;) {
        auto op = rx.recv();
        auto id = co_await std::move(op);
        // No id means the channel has ended, which is how the worker stops. The lock is taken only
        // after an id arrives and released at the end of each pass, so it is free while the worker
        // waits.
        if (!id) break;
        auto lk = inner->state.lock();
        auto g = co_await std::move(lk);
        auto c = cancel_locked(*inner, *g, *id);
        auto r = co_await std::move(c);
        if (!r) log(capped_failure_level(LogLevel::Warn), kStreamLog, "Failed to cancel stream {}: {}", *id, r.error().to_string());
    }
}

void post_stream_cancel(const rt::mpsc::Sender<std::uint16_t>& tx, std::uint16_t stream_id) {
    if (auto h = rt::Handle::current()) {
        // The lambda captures nothing and takes its values as parameters. Parameters are copied
        // into the coroutine frame, while captures would die with the lambda at the end of this
        // block, before the detached task is done.
        auto task = [](rt::mpsc::Sender<std::uint16_t> tx, std::uint16_t id) -> rt::Task<void> {
            auto op = tx.send(id);
            auto r = co_await std::move(op);
            if (!r) log(capped_failure_level(LogLevel::Warn), kStreamLog, "Failed to send cancel for stream {}: {}", id, "channel closed");
        };
        h->spawn_detached(task(tx, stream_id));
        return;
    }
    // Without a runtime on this thread no task can be spawned, so the id is sent directly. If the
    // channel is closed the cancel is dropped with a log line.
    if (!tx.send_blocking(stream_id)) {
        log(LogLevel::Debug, kStreamLog, "Failed to send cancel for stream {} (no async context): {}", stream_id,
            "channel closed");
    }
}

StreamSubscription::~StreamSubscription() {
    rx_.reset();  // leave the channel before the cancel can run
    if (cancel_) post_stream_cancel(*cancel_, id_);
}

// The length goes first as a varint, then the raw bytes with no terminator: "abc" becomes 03 61 62
// 63, and an empty string the single byte 00.
std::vector<std::uint8_t> postcard_encode_str(std::string_view s) {
    std::vector<std::uint8_t> out;
    append(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Varint form, not four fixed bytes: 5 takes one byte, 300 becomes AC 02.
std::vector<std::uint8_t> postcard_encode_u32(std::uint32_t v) {
    std::vector<std::uint8_t> out;
    append(out, v);
    return out;
}

TypedValue postcard_string_payload(std::string s) { return TypedValue{postcard_encode_str(s), 12}; }

}  // namespace kova::client
