// Streams of a direct session: PUB/SUB/CANCEL with shared reference counts, host-to-device
// samples, the cancel worker, subscription handles and typed publishers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/client/encode.hpp"
#include "kova/client/errors.hpp"
#include "kova/client/message.hpp"
#include "kova/client/raw_publisher.hpp"
#include "kova/rt/rt.hpp"

namespace kova::client {

inline constexpr std::size_t kSubscribeCapacity = 1024;
inline constexpr std::size_t kCancelChannelCapacity = 256;
inline constexpr std::size_t kMaxStreamDataLen = 1400;

// One open stream, found by its id in StreamState. A fresh entry starts with a count of 1, which
// stands for whoever opened it, so only further users of the same stream add to it.
struct StreamEntry {
    std::optional<rt::broadcast::Sender<Bytes>> sender;
    std::uint32_t ref_count = 1;
    std::uint16_t node_id = 0;
};

// The stream table of one session, guarded by the mutex in Inner. The session id is fixed at
// construction, so a new HELLO needs a new manager rather than an update here.
struct StreamState {
    std::unordered_map<std::uint16_t, StreamEntry> streams;
    std::uint32_t session_id = 0;
};

// A cheap handle: a copy shares the same Inner and adds one more cancel sender. As
// stream_cancel_worker runs until the last sender is gone, holding a copy anywhere also keeps that
// worker alive.
class StreamManager {
public:
    // Holds no cancel sender on purpose of lifetime: the worker owns a reference to Inner, so a
    // sender stored here would keep the worker's own channel open and it would never end.
    struct Inner {
        Inner(MessageManager m, std::uint32_t sid) : mgr(std::move(m)), state(StreamState{{}, sid}) {}
        MessageManager mgr;
        rt::Mutex<StreamState> state;
        // Atomic, so it can be advanced without holding the state mutex. Being 16 bits wide, it
        // wraps after 65535.
        std::atomic<std::uint16_t> next_request_id{1};
    };
    using Subscribed = std::pair<std::uint16_t, rt::broadcast::Receiver<Bytes>>;

    StreamManager(std::shared_ptr<Inner> inner, rt::mpsc::Sender<std::uint16_t> cancel_tx)
        : inner_(std::move(inner)), cancel_tx_(std::move(cancel_tx)) {}

    rt::Task<std::expected<std::uint16_t, ClientError>> open_publish_stream(std::string path, std::uint16_t resource_id,
                                                                           std::uint16_t node_id) const;
    rt::Task<std::expected<Subscribed, ClientError>> subscribe_stream(std::string path, std::uint16_t resource_id,
                                                                      std::uint16_t node_id) const;
    // Releases one reference; sends CANCEL with the last one.
    rt::Task<std::expected<void, ClientError>> cancel_stream(std::uint16_t stream_id) const;
    rt::Task<void> cancel_all_streams() const;
    rt::Task<std::expected<void, ClientError>> stream_publish(std::uint16_t stream_id, std::vector<std::uint8_t> data) const;
    std::expected<void, ClientError> stream_publish_blocking(std::uint16_t stream_id, std::vector<std::uint8_t> data) const;

    // Reference count of an active stream (none when unknown or cancelled).
    rt::Task<std::optional<std::uint32_t>> ref_count(std::uint16_t stream_id) const;
    // Returns a reference into this handle; a holder that may outlive the manager has to copy the
    // sender, as StreamSubscription and TypedPublisher do.
    const rt::mpsc::Sender<std::uint16_t>& cancel_sender() const noexcept { return cancel_tx_; }
    const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<Inner> inner_;
    rt::mpsc::Sender<std::uint16_t> cancel_tx_;
};

// Creates the manager and its cancel channel; the receiver goes to stream_cancel_worker.
std::pair<StreamManager, rt::mpsc::Receiver<std::uint16_t>> stream_manager_new(MessageManager mgr,
                                                                             std::uint32_t session_id);
// Carries out posted cancels; ends when every sender of the channel is gone.
rt::Task<void> stream_cancel_worker(std::shared_ptr<StreamManager::Inner> inner, rt::mpsc::Receiver<std::uint16_t> rx);

// Posts a stream's id to the cancel channel from any context (never waits for the device).
void post_stream_cancel(const rt::mpsc::Sender<std::uint16_t>& tx, std::uint16_t stream_id);

// A subscribed stream: its receiver; dropping it posts the cancel.
class StreamSubscription {
public:
    StreamSubscription(std::uint16_t id, rt::broadcast::Receiver<Bytes> rx, rt::mpsc::Sender<std::uint16_t> cancel)
        : id_(id), rx_(std::move(rx)), cancel_(std::move(cancel)) {}
    // Empties the source explicitly, because a plain move leaves an optional engaged. Otherwise
    // both objects would seem to own the stream and its one reference could be released twice.
    StreamSubscription(StreamSubscription&& o) noexcept
        : id_(o.id_), rx_(std::exchange(o.rx_, std::nullopt)), cancel_(std::exchange(o.cancel_, std::nullopt)) {}
    StreamSubscription& operator=(StreamSubscription&&) = delete;
    ~StreamSubscription();
    std::uint16_t stream_id() const noexcept { return id_; }
    // Must not be called on a moved-from subscription, whose rx_ is empty.
    rt::broadcast::Receiver<Bytes>& receiver() noexcept { return *rx_; }

private:
    std::uint16_t id_;
    std::optional<rt::broadcast::Receiver<Bytes>> rx_;
    std::optional<rt::mpsc::Sender<std::uint16_t>> cancel_;
};

// Publishes values of one type: on a direct publish stream, or through a RawPublisher.
template <class T>
class TypedPublisher {
public:
    // Reads the sender from the member m_, not from the parameter, which has already been moved
    // from. This relies on m_ being declared before cancel_.
    TypedPublisher(StreamManager m, std::uint16_t stream_id, std::uint8_t encoding)
        : m_(std::move(m)), cancel_(m_->cancel_sender()), stream_id_(stream_id), encoding_(encoding) {}
    // In this mode m_ and cancel_ stay empty, so the destructor posts nothing and the stream id is
    // a plain 0.
    TypedPublisher(RawPublisher raw, std::uint8_t encoding) : raw_(std::move(raw)), stream_id_(0), encoding_(encoding) {}
    TypedPublisher(TypedPublisher&& o) noexcept
        : m_(std::exchange(o.m_, std::nullopt)), cancel_(std::exchange(o.cancel_, std::nullopt)),
          raw_(std::exchange(o.raw_, std::nullopt)), stream_id_(o.stream_id_), encoding_(o.encoding_),
          closed_(o.closed_) {}
    TypedPublisher& operator=(TypedPublisher&&) = delete;
    // Posts a cancel only for a direct stream still owned here: m_ is empty after a move and in
    // raw mode, and closed_ is set once close() has posted it.
    ~TypedPublisher() {
        if (m_ && !closed_) post_stream_cancel(*cancel_, stream_id_);
    }

    // The payload of one value in the stream's encoding.
    std::expected<std::vector<std::uint8_t>, ClientError> encode(const T& value) const {
        return encode_payload<T>(value, encoding_);
    }
    // Publishes a payload made by encode().
    std::expected<void, ClientError> publish_bytes(std::vector<std::uint8_t> bytes) const {
        if (raw_) return raw_->publish(bytes);
        return m_->stream_publish_blocking(stream_id_, std::move(bytes));
    }
    rt::Task<std::expected<void, ClientError>> publish_bytes_async(std::vector<std::uint8_t> bytes) const {
        if (raw_) co_return co_await raw_->publish_async(std::move(bytes));
        auto op = m_->stream_publish(stream_id_, std::move(bytes));
        co_return co_await std::move(op);
    }
    std::expected<void, ClientError> send(const T& value) const {
        auto bytes = encode(value);
        if (!bytes) return std::unexpected(bytes.error());
        return publish_bytes(std::move(*bytes));
    }
    // Takes the value by copy so that it lives in the coroutine's frame. The publisher itself is
    // reached through this and must outlive the task.
    rt::Task<std::expected<void, ClientError>> send_async(T value) const {
        auto bytes = encode(value);
        if (!bytes) co_return std::unexpected(bytes.error());
        auto op = publish_bytes_async(std::move(*bytes));
        co_return co_await std::move(op);
    }
    // Hands the stream id to the cancel worker without waiting for the device. Calling it again
    // after success does nothing; after a failure closed_ stays false, so a later call or the
    // destructor posts again.
    std::expected<void, ClientError> close() {
        if (closed_) return {};
        if (raw_) {
            raw_->close();
            closed_ = true;
            return {};
        }
        bool ok;
        // Waiting on a current-thread runtime would block the one thread that could drain the
        // channel, so there the post is tried once, and a full channel is reported as Disconnected
        // too.
        if (rt::current_kind() == rt::RuntimeKind::CurrentThread) ok = cancel_->try_send(stream_id_).has_value();
        else ok = cancel_->send_blocking(stream_id_).has_value();
        if (!ok) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
        closed_ = true;
        return {};
    }
    std::uint16_t stream_id() const noexcept { return stream_id_; }
    bool closed() const noexcept { return closed_; }
    bool is_raw() const noexcept { return raw_.has_value(); }

private:
    // Keep this before cancel_: members are initialized in declaration order, and the direct
    // constructor fills cancel_ from m_.
    std::optional<StreamManager> m_;
    std::optional<rt::mpsc::Sender<std::uint16_t>> cancel_;
    std::optional<RawPublisher> raw_;
    std::uint16_t stream_id_;
    std::uint8_t encoding_;
    bool closed_ = false;
};

}  // namespace kova::client
