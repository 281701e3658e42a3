// A connected device as the client layer holds it, and the path operations that run through it
// (GET, SET, SUBSCRIBE, publisher opening) dispatched by backend kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kova/client/backend.hpp"
#include "kova/client/capability.hpp"
#include "kova/client/encode.hpp"
#include "kova/client/raw_publisher.hpp"
#include "kova/client/session.hpp"
#include "kova/client/stream.hpp"
#include "kova/client/zenoh/backend.hpp"
#include "kova/core/postcard.hpp"
#include "kova/json/reader.hpp"

namespace kova::client {

enum class BackendKind : std::uint8_t { Direct = 0, Zenoh = 1, CppNative = 2 };

// A direct session behind its lock: GET, SET and the negotiation take it exclusively, the rest shared.
struct DirectBackend {
    explicit DirectBackend(std::unique_ptr<DeviceSession> s) : session(std::move(s)) {}
    mutable std::shared_mutex lock;
    std::unique_ptr<DeviceSession> session;
};

using HandleBackend =
    std::variant<std::shared_ptr<DirectBackend>, std::shared_ptr<CppNativeBackend>, std::shared_ptr<ZenohBackend>>;

struct SharedSessionState {
    mutable std::shared_mutex lock;
    SessionState state{0, 0, std::nullopt, 0, SessionPhase::Established, 0};
};

class DeviceHandle {
public:
    DeviceHandle(HandleBackend backend, std::string name, std::string sn, DiscoveredDevice discovered,
                 std::optional<DeviceIdentity> device_info = std::nullopt, Capability capability = {})
        : backend(std::move(backend)), name(std::move(name)), sn(std::move(sn)), discovered(std::move(discovered)),
          device_info(std::move(device_info)), session_state(std::make_shared<SharedSessionState>()),
          capability_(std::move(capability)) {
        index_paths();
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    BackendKind kind() const noexcept {
        if (std::holds_alternative<std::shared_ptr<DirectBackend>>(backend)) return BackendKind::Direct;
        return std::holds_alternative<std::shared_ptr<ZenohBackend>>(backend) ? BackendKind::Zenoh : BackendKind::CppNative;
    }
    ZenohBackend* zenoh() const noexcept {
        auto* z = std::get_if<std::shared_ptr<ZenohBackend>>(&backend);
        return z ? z->get() : nullptr;
    }
    DirectBackend* direct() const noexcept {
        auto* d = std::get_if<std::shared_ptr<DirectBackend>>(&backend);
        return d ? d->get() : nullptr;
    }
    CppNativeBackend* native() const noexcept {
        auto* n = std::get_if<std::shared_ptr<CppNativeBackend>>(&backend);
        return n ? n->get() : nullptr;
    }

    // Read access to the capability table until the guard goes.
    struct TableGuard {
        std::shared_lock<std::shared_mutex> lock;
        const Capability& table;
    };
    TableGuard lock_resource_table() const { return {std::shared_lock(capability_lock_), capability_}; }
    // Replaces the table whole (negotiation, native set-up).
    void replace_capability(Capability c) {
        std::unique_lock l(capability_lock_);
        capability_ = std::move(c);
        index_paths();
    }
    // The first resource of the table with exactly this path (no '/' handling).
    std::optional<ResourceInfo> first_with_path(std::string_view path) const {
        std::shared_lock l(capability_lock_);
        auto it = first_by_path_.find(path);
        if (it == first_by_path_.end()) return std::nullopt;
        return capability_.resource_list[it->second];
    }

    const HandleBackend backend;
    const std::string name;
    const std::string sn;
    const DiscoveredDevice discovered;
    const std::optional<DeviceIdentity> device_info;
    const std::shared_ptr<SharedSessionState> session_state;
    std::atomic<std::uint16_t> capability_request_counter{1};
    bool reached_at_device_endpoint = false;
    // UDP: every endpoint its address named when it connected (see resolve_udp_address); a held
    // device is compared by these, never looked up again.
    std::vector<std::string> endpoints;

private:
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // Lookups by path run before every operation: index the first position of each path once.
    void index_paths() {
        first_by_path_.clear();
        for (std::size_t i = 0; i < capability_.resource_list.size(); ++i) {
            first_by_path_.try_emplace(capability_.resource_list[i].path, i);
        }
    }
    mutable std::shared_mutex capability_lock_;
    Capability capability_;
    std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> first_by_path_;
};

// Drops one leading '/', then the first resource whose path is equal byte for byte.
std::optional<ResourceInfo> find_resource(const DeviceHandle& h, std::string_view path);
std::vector<ResourceInfo> device_resources(const DeviceHandle& h);
std::uint32_t session_timeout_count(const DeviceHandle& h);
void set_session_timeout_count(const DeviceHandle& h, std::uint32_t count);
bool device_is_connected(const DeviceHandle& h);
// The runtime to start work for the device on.
rt::Handle device_runtime(const DeviceHandle& h);
// The process-wide runtime of natively served devices; built by the first call, never destroyed.
const rt::Runtime& cpp_native_runtime_init();

// Fills the capability table of a direct handle from NODE_TYPES and NODE_LIST pages.
std::expected<void, ClientError> capability_negotiation(DeviceHandle& h);
inline constexpr unsigned kMaxCapabilityPages = 256;

// -- path operations -------------------------------------------------------------------------

// A subscribed stream; dropping it releases the stream (never blocking on a native backend).
class RawStream {
public:
    explicit RawStream(StreamSubscription direct) : direct_(std::move(direct)) {}
    RawStream(std::uint16_t id, SampleReceiver rx, StreamCommandSender cancel)
        : native_id_(id), native_rx_(std::move(rx)), native_cancel_(std::move(cancel)) {}
    RawStream(RawStream&& o) noexcept
        : direct_(std::exchange(o.direct_, std::nullopt)), native_id_(o.native_id_),
          native_rx_(std::exchange(o.native_rx_, std::nullopt)),
          native_cancel_(std::exchange(o.native_cancel_, std::nullopt)) {}
    RawStream& operator=(RawStream&&) = delete;
    ~RawStream();

    std::uint16_t stream_id() const noexcept { return direct_ ? direct_->stream_id() : native_id_; }
    rt::broadcast::Receiver<Bytes>& receiver() noexcept { return direct_ ? direct_->receiver() : *native_rx_; }

private:
    std::optional<StreamSubscription> direct_;
    std::uint16_t native_id_ = 0;
    std::optional<SampleReceiver> native_rx_;
    std::optional<StreamCommandSender> native_cancel_;
};

// The next item of a stream: the sample unchanged; a lag of n samples logs a warning and gives
// Lagged(n); a closed stream gives Disconnected. Await it in a task or rt::wait it on a thread; the
// stream must outlive it.
class StreamRecvPoll : public rt::Awaitable {
public:
    using Output = std::expected<EncodedSample, ClientError>;
    explicit StreamRecvPoll(RawStream& s) : inner_(s.receiver().recv()) {}
    StreamRecvPoll(StreamRecvPoll&&) noexcept = default;
    std::optional<Output> poll(rt::Context& cx) {
        auto r = inner_.poll(cx);
        if (!r) return std::nullopt;
        if (*r) return Output(std::move(**r));
        if (r->error().kind == rt::broadcast::RecvError::Lagged) {
            log(LogLevel::Warn, kStreamLog, "Stream receiver lagged by {} messages", r->error().lagged);
            return Output(std::unexpect, ClientError::lagged(r->error().lagged));
        }
        return Output(std::unexpect, ClientError::of(ClientError::Kind::Disconnected));
    }

private:
    rt::broadcast::Receiver<EncodedSample>::Recv inner_;
};
inline StreamRecvPoll stream_recv_poll(RawStream& s) { return StreamRecvPoll(s); }

// Releases the stream: the device stream is cancelled and the receiver dropped.
inline void drop_stream_receiver(RawStream&& s) { RawStream gone(std::move(s)); }

// A typed publisher of a device resource (direct stream or raw variant).
template <class T>
using DevicePublisher = TypedPublisher<T>;

namespace detail {
ClientError path_not_found(std::string_view path);
std::expected<ResourceInfo, ClientError> lookup(const DeviceHandle& h, std::string_view path, std::uint16_t schema);
std::expected<void, ClientError> set_raw(const DeviceHandle& h, const ResourceInfo& r, std::string_view path,
                                         std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, ClientError> get_raw(const DeviceHandle& h, const ResourceInfo& r,
                                                              std::string_view path);
ClientError deserialize_error();
}  // namespace detail

std::expected<std::vector<std::uint8_t>, ClientError> device_get_raw(const DeviceHandle& h, std::string_view path);
std::expected<RawStream, ClientError> client_subscribe_raw(const DeviceHandle& h, std::string_view path);
// The same to await in a task: the handle is read now, and neither it nor its lock is held while
// the device answers, so calls on the device do not queue behind the subscription.
rt::Task<std::expected<RawStream, ClientError>> client_subscribe_raw_task(const DeviceHandle& h, std::string_view path);

// The value from a resource's payload bytes.
template <class T>
std::expected<T, ClientError> decode_payload_value(std::span<const std::uint8_t> bytes, PayloadEncoding e) {
    if (e == PayloadEncoding::Postcard) {
        auto v = core::decode_postcard<T>(bytes);
        if (!v) return std::unexpected(detail::deserialize_error());
        return std::move(*v);
    }
    if (e == PayloadEncoding::Json) {
        auto v = json::from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!v) return std::unexpected(detail::deserialize_error());
        return std::move(*v);
    }
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    log(LogLevel::Debug, kStreamLog, "{}", le_bytes_decode_unsupported<T>());
    return std::unexpected(detail::deserialize_error());
}

template <class T>
std::expected<T, ClientError> device_get(const DeviceHandle& h, std::string_view path) {
    auto r = detail::lookup(h, path, schema_id_of<T>());
    if (!r) return std::unexpected(r.error());
    auto bytes = detail::get_raw(h, *r, path);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_payload_value<T>(*bytes, r->encoding);
}

template <class T>
std::expected<void, ClientError> device_set(const DeviceHandle& h, std::string_view path, const T& value) {
    auto r = detail::lookup(h, path, schema_id_of<T>());
    if (!r) return std::unexpected(r.error());
    auto bytes = encode_payload<T>(value, static_cast<std::uint8_t>(r->encoding));
    if (!bytes) return std::unexpected(bytes.error());
    return detail::set_raw(h, *r, path, *bytes);
}

inline std::expected<void, ClientError> device_set_bool(const DeviceHandle& h, std::string_view path, bool v) {
    return device_set<bool>(h, path, v);
}

inline constexpr std::string_view kNativeTypedPublishRefused =
    "Typed publish not supported on CppNative backend, use publish_raw() instead";

inline constexpr std::string_view kZenohTypedPublishRefused =
    "Typed publish not supported on Zenoh backend, use publish_raw() instead";

// The raw publisher of a path: the native backend's raw publish, or a Zenoh put on "kova/<sn>/<path>"
// (refused where no subscriber takes it: zenoh_open_raw_publisher). Disconnected once the device is.
std::expected<RawPublisher, ClientError> open_raw_publisher(const DeviceHandle& h, std::string_view path);

template <class T>
std::expected<DevicePublisher<T>, ClientError> open_publisher(const DeviceHandle& h, std::string_view path) {
    auto r = detail::lookup(h, path, schema_id_of<T>());
    if (!r) return std::unexpected(r.error());
    if (h.native()) return std::unexpected(ClientError::protocol(std::string(kNativeTypedPublishRefused)));
    if (h.zenoh()) return std::unexpected(ClientError::protocol(std::string(kZenohTypedPublishRefused)));
    auto* d = h.direct();
    std::shared_lock l(d->lock);
    return d->session->typed_publisher<T>(std::string(path), r->resource_id, r->node_id,
                                          static_cast<std::uint8_t>(r->encoding));
}

}  // namespace kova::client
