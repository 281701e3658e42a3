// The backend of a device reached over Zenoh (backend kind 1 of the client's device handle): a
// private runtime for all of the device's Zenoh work, its identity on the network, the shared
// raw subscriptions of its paths, the clock offset applied to it and the time-sync task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/client/backend.hpp"
#include "kova/client/errors.hpp"
#include "kova/client/host_time.hpp"
#include "kova/client/raw_publisher.hpp"
#include "kova/client/session.hpp"
#include "kova/rt/rt.hpp"
#include "kova/zenoh/zenoh.hpp"

namespace kova::client {

inline constexpr std::string_view kBackendLogTarget = "kova_client::backend";
inline constexpr std::string_view kZenohRuntimeDropped = "ZenohBackend runtime dropped unexpectedly";

// The device's serial number in key form and the process session; copies share the session.
struct ZenohProxy {
    std::string sn;
    zenoh::Session session;
};

struct ZenohProxyError {
    enum class Kind : std::uint8_t { Query, NoReply, Put, Subscribe } kind = Kind::NoReply;
    std::string text;
    // A Query error made of queries none of which got a reply (NoReply is that by itself).
    bool unanswered = false;
    bool silent() const noexcept { return kind == Kind::NoReply || unanswered; }
    std::string to_string() const;
    ClientError to_client() const { return ClientError::protocol(to_string()); }
};

// A first reply's payload text, invalid UTF-8 replaced.
std::string zenoh_payload_text(std::span<const std::uint8_t> payload);

// One get on the key with the given payload; the first reply, or the proxy error it gives. An
// error reply becomes Query with `error_prefix` and its payload text.
rt::Task<std::expected<zenoh::Bytes, ZenohProxyError>> zenoh_first_reply(zenoh::Session s, std::string key,
                                                                          std::optional<zenoh::Bytes> payload,
                                                                          std::string error_prefix);

rt::Task<std::expected<std::vector<std::uint8_t>, ZenohProxyError>> zenoh_get_task(ZenohProxy proxy, std::string path);
rt::Task<std::expected<void, ZenohProxyError>> zenoh_set_task(ZenohProxy proxy, std::string path,
                                                              std::vector<std::uint8_t> value);

// ((t2 + t3) - (t1 + t4)) / 2 with wrapping sums, truncated toward zero.
std::int64_t time_sync_offset(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4) noexcept;

using TimeOffsetCell = std::shared_ptr<std::atomic<std::int64_t>>;

// One NTP-style exchange on "kova/<sn>/@time_sync": a "probe" query answered by the device's two
// little-endian i64 times, then an apply query carrying the new cumulative offset.
rt::Task<std::expected<TimeSyncResult, ClientError>> zenoh_time_sync_exchange(ZenohProxy proxy, TimeOffsetCell offset);
// The router-role task: one exchange at once (a failure ends the task), then one per interval.
rt::Task<void> zenoh_time_sync(ZenohProxy proxy, TimeOffsetCell offset,
                               rt::Duration interval = std::chrono::seconds(30));
rt::Task<void> zenoh_noop_task();

// Publishes raw bytes on "kova/<sn>/<path>"; a failed put is "Zenoh put error: <why>". With a
// connection flag, a publish once it reads false is refused as Disconnected and puts nothing.
RawPublisher zenoh_raw_publisher(const ZenohProxy& proxy, std::string path,
                                 std::shared_ptr<const std::atomic<bool>> connected = nullptr);

// How long opening a Zenoh publisher waits for a subscriber of its key to become known.
inline constexpr std::chrono::milliseconds kZenohPublishCarrierWait{2000};

class ZenohBackend;
// The refusal of a publisher whose key nothing subscribes, where no bridge holds the device.
std::string zenoh_no_subscriber_text(std::string_view key);
// Whether a device bridge of `sn` answers on the network (its bridge_key token); blocking, at
// most about `bound`.
bool zenoh_bridge_holds(const zenoh::Session& session, std::string_view sn,
                        std::chrono::milliseconds bound = std::chrono::milliseconds(1500));
// Opens the raw publisher of a path of a device reached over Zenoh. A put reaches the device only
// through a subscriber of the key (a device on the network subscribes the keys it takes): a
// device bridge subscribes none, since only the process holding the device writes to it. Without a
// subscriber within `wait` the open is refused: with the bridge's single-writer text when a bridge
// holds the device (its bridge_key token answers), else with zenoh_no_subscriber_text of the key;
// on a disconnected backend with Disconnected.
std::expected<RawPublisher, ClientError> zenoh_open_raw_publisher(const ZenohBackend& backend, std::string path,
                                                                  std::chrono::milliseconds wait = kZenohPublishCarrierWait);

class ZenohBackend {
public:
    struct Subscription {
        rt::broadcast::Sender<EncodedSample> sender;
        rt::JoinHandle<void> forwarder;
    };
    using SubscriptionTable = std::unordered_map<std::string, Subscription>;
    struct Subscriptions {
        std::shared_mutex lock;
        SubscriptionTable table;
    };

    // Starts `background` (time sync or the no-op task) on the runtime, and the drain of the
    // stream-cancel queue: nothing acts on those commands, and a full queue must not block a release.
    ZenohBackend(rt::Runtime runtime, ZenohProxy proxy, TimeOffsetCell offset, rt::Task<void> background);
    // Like the above with the time-sync task of the role: router (periodic) or attached (none).
    static std::shared_ptr<ZenohBackend> create(rt::Runtime runtime, ZenohProxy proxy, bool attached);
    ZenohBackend(const ZenohBackend&) = delete;
    ZenohBackend& operator=(const ZenohBackend&) = delete;
    ~ZenohBackend();

    const rt::Runtime& runtime() const { return *runtime_; }
    rt::Handle runtime_handle() const { return runtime_->handle(); }
    const ZenohProxy& proxy() const noexcept { return proxy_; }
    const TimeOffsetCell& time_offset() const noexcept { return time_offset_; }
    bool is_connected() const noexcept { return connected_->load(); }
    // Shared with the publishers opened on the backend, which hold no backend of their own.
    std::shared_ptr<const std::atomic<bool>> connected_flag() const noexcept { return connected_; }
    StreamCommandSender stream_channel() const { return cancel_tx_; }
    std::size_t subscription_count() const;

    // Runs one asynchronous operation on the backend runtime for a blocking caller.
    template <class T>
    std::expected<T, ClientError> blocking_request(rt::Task<std::expected<T, ClientError>> op) const;

    std::expected<std::vector<std::uint8_t>, ClientError> get_raw(std::string_view path) const;
    std::expected<void, ClientError> set_raw(std::string_view path, std::span<const std::uint8_t> value) const;
    std::expected<std::pair<std::uint16_t, SampleReceiver>, ClientError> subscribe_raw(std::string_view path);
    std::expected<TimeSyncResult, ClientError> time_sync_blocking() const;
    void disconnect();

private:
    ZenohBackend(rt::Runtime runtime, ZenohProxy proxy, TimeOffsetCell offset, rt::Task<void> background,
                 std::pair<StreamCommandSender, rt::mpsc::Receiver<NativeStreamCommand>> cancel);
    std::optional<rt::Runtime> runtime_;
    ZenohProxy proxy_;
    std::shared_ptr<Subscriptions> subscriptions_ = std::make_shared<Subscriptions>();
    StreamCommandSender cancel_tx_;
    TimeOffsetCell time_offset_;
    rt::JoinHandle<void> time_sync_task_;
    rt::JoinHandle<void> cancel_drain_;
    std::atomic<std::uint16_t> next_subscription_id_{1};
    std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
};

template <class T>
std::expected<T, ClientError> ZenohBackend::blocking_request(rt::Task<std::expected<T, ClientError>> op) const {
    using R = std::expected<T, ClientError>;
    const auto dropped = [] { return R(std::unexpect, ClientError::protocol(std::string(kZenohRuntimeDropped))); };
    if (!runtime_) return dropped();
    if (!rt::Handle::current()) {
        auto r = runtime_->block_on(std::move(op));
        if (!r) return dropped();
        return std::move(*r);
    }
    // Inside some runtime: the work runs on ours, this thread waits for its result. A task
    // destroyed unfinished (runtime shut down) breaks the promise instead of leaving us waiting.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    runtime_->spawn_detached([](rt::Task<R> op, std::shared_ptr<std::promise<R>> p) -> rt::Task<void> {
        auto local = std::move(p);
        R r = co_await std::move(op);
        local->set_value(std::move(r));
    }(std::move(op), std::move(promise)));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return dropped();
    }
}

}  // namespace kova::client
