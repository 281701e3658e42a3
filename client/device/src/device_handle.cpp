/*
 * Offers one set of operations on a device handle, whichever backend it holds: a direct session,
 * Zenoh or native. Path operations first look the path up in the handle's resource table, then
 * branch on the backend; a direct session is addressed by resource and node id, the others by
 * path. For a direct device that table is filled by capability_negotiation, which reads node types
 * and then nodes page by page. Use of the direct session goes through its lock, shared or
 * exclusive by operation, and a subscription is awaited after the lock is let go.
 */
#include "kova/client/device_handle.hpp"

#include <algorithm>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/core/status.hpp"
#include "kova/rt/cores.hpp"
#include "kova/rt/process.hpp"

namespace kova::client {
namespace {

constexpr std::string_view kHandleLog = "kova_client::manager";

ClientError not_established() { return ClientError::session(SessionError::of(SessionError::Kind::NotEstablished)); }
ClientError payload_error() { return ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::DeserializeError)); }

}  // namespace

std::optional<ResourceInfo> find_resource(const DeviceHandle& h, std::string_view path) {
    // Removes a single slash, since join_resource_path builds paths without a leading one;
    // "/left/state" is looked up as "left/state".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return h.first_with_path(path);
}

// The list is copied while the table is locked, so the caller holds a snapshot that a later
// negotiation does not change.
std::vector<ResourceInfo> device_resources(const DeviceHandle& h) {
    auto g = h.lock_resource_table();
    return g.table.resource_list;
}

std::uint32_t session_timeout_count(const DeviceHandle& h) {
    auto* d = h.direct();
    // Only a direct session has this threshold, so 0 here means the handle has another backend.
    if (!d) return 0;
    std::shared_lock l(d->lock);
    return d->session->session_timeout_count();
}

void set_session_timeout_count(const DeviceHandle& h, std::uint32_t count) {
    auto* d = h.direct();
    if (!d) return;
    std::shared_lock l(d->lock);
    // Zero would disable the liveness check; the session refuses it and keeps its threshold.
    (void)d->session->set_session_timeout_count(count);
}

bool device_is_connected(const DeviceHandle& h) {
    if (auto* d = h.direct()) {
        std::shared_lock l(d->lock);
        return d->session->is_connected();
    }
    if (auto* z = h.zenoh()) return z->is_connected();
    // Reached when the handle is neither direct nor Zenoh; the pointer is used unchecked, which
    // relies on a handle holding one of the three backends.
    return h.native()->is_connected();
}

const rt::Runtime& cpp_native_runtime_init() {
    // Never destroyed: native devices may be driven until the process ends.
    static auto* native = new rt::PerProcess<rt::Runtime>();
    return native->get(
        [] { return new rt::Runtime(rt::Runtime::multi_thread("kova-native", rt::bounded_worker_count(rt::kSharedRuntimeWorkers))); });
}

rt::Handle device_runtime(const DeviceHandle& h) {
    if (auto* d = h.direct()) {
        // A direct device prefers the runtime the calling thread is already in and falls back to
        // its session's. The Zenoh and native branches do not look at the caller's runtime.
        if (auto cur = rt::Handle::current()) return *cur;
        std::shared_lock l(d->lock);
        return d->session->runtime_handle();
    }
    if (auto* z = h.zenoh()) return z->runtime_handle();
    return cpp_native_runtime_init().handle();
}

// -- negotiation ------------------------------------------------------------------------------

namespace {

// Asks for pages one at a time, starting at index 0, until one says it is the last. Each reply is
// checked, decoded with `decode` and passed to `take`, which may move the records out. The first
// error ends the phase; pages taken before it stay with the caller, who must discard them.
template <class Page, class Decode, class Take>
std::expected<void, ClientError> read_phase(DeviceSession& s, DeviceHandle& h, std::uint32_t sid, MessageType type,
                                            std::uint8_t reply, Decode decode, Take take) {
    std::uint8_t index = 0;
    // Bounds the exchange with a device that never marks a page as its last; running out of turns
    // leads to the error after the loop.
    for (unsigned asked = 0; asked < kMaxCapabilityPages; ++asked) {
        std::vector<std::uint8_t> payload{0x01};
        // The counter belongs to the handle, so the numbers run on from one phase to the next
        // instead of starting again.
        std::uint16_t number = h.capability_request_counter.fetch_add(1);
        // Writes the request number as a varint, low seven bits first, with the top bit set on all
        // but the last byte. 300 (0x12C) gives 0xAC and then 0x02; a 16-bit number needs at most
        // three bytes.
        while (number >= 0x80) {
            payload.push_back(static_cast<std::uint8_t>(number | 0x80));
            number = static_cast<std::uint16_t>(number >> 7);
        }
        payload.push_back(static_cast<std::uint8_t>(number));
        payload.push_back(index);
        LinkFrame f = frame_new(type, sid, 0);
        (void)frame_set_payload(f, payload);
        auto r = s.request(f, reply);
        if (!r) return std::unexpected(r.error());
        auto body = r->payload_bytes();
        auto pre = core::parse_response_status(body);
        // The page starts at the fourth byte. The size test must come before subspan(3), which is
        // undefined on a shorter body.
        if (!pre || body.size() < 3) return std::unexpected(payload_error());
        if (pre->status != 0) {
            // Statuses from 21 up are reported as 1 and those below are passed on: 25 becomes 1, 7
            // stays 7.
            return std::unexpected(ClientError::from_protocol(ProtocolError::server_error(pre->status >= 21 ? 1 : pre->status)));
        }
        std::optional<Page> page = decode(body.subspan(3));
        if (!page) return std::unexpected(payload_error());
        take(*page);
        // The page header is read after `take` ran, so a `take` function must leave it intact.
        if (is_last_page(page->page)) return {};
        // The next index is counted here, not derived from the current_index in the reply.
        index = static_cast<std::uint8_t>(index + 1);
    }
    return std::unexpected(ClientError::protocol("Capability negotiation: " +
                                                 std::string(type == MessageType::NodeTypes ? "node types" : "node list") +
                                                 " not ended after " + std::to_string(kMaxCapabilityPages) + " pages"));
}

}  // namespace

// Succeeds without doing anything for a device that is not direct. The handle's capability is
// replaced only once both phases have succeeded, so a failed negotiation leaves the earlier one in
// place.
std::expected<void, ClientError> capability_negotiation(DeviceHandle& h) {
    auto* d = h.direct();
    if (!d) return {};
    // Held exclusively through both phases, so another thread's GET, SET or subscription on this
    // device waits until the negotiation ends.
    std::unique_lock l(d->lock);
    auto& s = *d->session;
    auto sid = s.session_id_if_established();
    if (!s.is_connected() || !sid) return std::unexpected(not_established());
    log(LogLevel::Debug, kHandleLog, "Starting capability negotiation: fetching node types...");
    std::vector<NodeType> types;
    auto r = read_phase<NodeTypesPage>(s, h, *sid, MessageType::NodeTypes, 0x09, decode_node_types_page,
                                       [&](NodeTypesPage& p) {
                                           for (const auto& nt : p.node_types) {
                                               log(LogLevel::Debug, kHandleLog, "capability page {}/{}: type_id={}, resources={}",
                                                   unsigned(p.page.current_index), unsigned(p.page.total_count),
                                                   unsigned(nt.type_id), nt.resources.size());
                                           }
                                           log(LogLevel::Debug, kHandleLog, "Received {} node types (index {}/{})",
                                               p.node_types.size(), unsigned(p.page.current_index),
                                               unsigned(p.page.total_count));
                                           // Moved only after the log lines above have read the
                                           // sizes. A type id that comes again on a later page
                                           // stays a separate entry here and is merged by
                                           // build_capability.
                                           for (auto& nt : p.node_types) types.push_back(std::move(nt));
                                       });
    if (!r) return r;
    log(LogLevel::Debug, kHandleLog, "Fetching node list...");
    std::vector<CapabilityNode> nodes;
    r = read_phase<NodeListPage>(s, h, *sid, MessageType::NodeList, 0x0B, decode_node_list_page, [&](NodeListPage& p) {
        log(LogLevel::Debug, kHandleLog, "Received {} nodes (index {}/{})", p.nodes.size(),
            unsigned(p.page.current_index), unsigned(p.page.total_count));
        for (auto& n : p.nodes) nodes.push_back(std::move(n));
    });
    if (!r) return r;
    Capability c = build_capability(std::move(types), std::move(nodes));
    log(LogLevel::Debug, kHandleLog, "Capability negotiation complete: {} node types, {} nodes, {} resources",
        c.node_types.size(), c.nodes.size(), c.resource_list.size());
    h.replace_capability(std::move(c));
    return {};
}

// -- path operations --------------------------------------------------------------------------

RawStream::~RawStream() {
    if (native_cancel_) {
        // The receiving end is let go before the cancel is posted, so this stream no longer holds
        // the queue when the command is handled.
        native_rx_.reset();
        // The native backend never reads this queue: post without waiting, drop when full.
        (void)native_cancel_->try_send(NativeStreamCommand{NativeStreamCommand::Kind::Cancel, native_id_});
    }
}

namespace detail {

ClientError path_not_found(std::string_view path) { return ClientError::path_not_found(std::string(path)); }
// A kind of ClientError itself, distinct from payload_error above, which wraps a ProtocolError for
// malformed negotiation replies.
ClientError deserialize_error() { return ClientError::of(ClientError::Kind::DeserializeError); }

// Finds the resource and checks that its schema is the one the caller works with.
std::expected<ResourceInfo, ClientError> lookup(const DeviceHandle& h, std::string_view path, std::uint16_t schema) {
    auto r = find_resource(h, path);
    if (!r) return std::unexpected(path_not_found(path));
    // A listed schema id of 0 matches whatever is asked for. Listed 0x11 and asked 0x13A is a
    // mismatch; listed 0 and asked 0x13A passes.
    if (r->schema_id != 0 && r->schema_id != schema) {
        return std::unexpected(ClientError::schema_mismatch(schema, r->schema_id, std::string(path)));
    }
    return std::move(*r);
}

std::expected<std::vector<std::uint8_t>, ClientError> get_raw(const DeviceHandle& h, const ResourceInfo& r,
                                                              std::string_view path) {
    if (auto* d = h.direct()) {
        // The exclusive lock is kept for the whole call, so GETs and SETs on one direct device run
        // one after the other.
        std::unique_lock l(d->lock);
        return d->session->get_raw(r.resource_id, r.node_id);
    }
    // These backends receive the path as the caller wrote it, with a leading slash if it had one;
    // find_resource strips its own view only.
    if (auto* z = h.zenoh()) return z->get_raw(path);
    return h.native()->get(path);
}

std::expected<void, ClientError> set_raw(const DeviceHandle& h, const ResourceInfo& r, std::string_view path,
                                         std::span<const std::uint8_t> bytes) {
    if (auto* d = h.direct()) {
        std::unique_lock l(d->lock);
        return d->session->set_raw(r.resource_id, r.node_id, bytes);
    }
    if (auto* z = h.zenoh()) return z->set_raw(path, bytes);
    return h.native()->set(path, bytes);
}

}  // namespace detail

// Checks that the path exists but not its schema, since the caller takes the bytes undecoded.
std::expected<std::vector<std::uint8_t>, ClientError> device_get_raw(const DeviceHandle& h, std::string_view path) {
    auto r = find_resource(h, path);
    if (!r) return std::unexpected(detail::path_not_found(path));
    return detail::get_raw(h, *r, path);
}

// The native and Zenoh branches return before the last line. That keeps this function and
// client_subscribe_raw_task, which calls back here for those backends, from calling each other
// without end.
std::expected<RawStream, ClientError> client_subscribe_raw(const DeviceHandle& h, std::string_view path) {
    auto r = find_resource(h, path);
    if (!r) return std::unexpected(detail::path_not_found(path));
    if (auto* n = h.native()) {
        auto sub = n->subscribe(path);
        if (!sub) return std::unexpected(sub.error());
        return RawStream(sub->first, std::move(sub->second), n->stream_channel());
    }
    if (auto* z = h.zenoh()) {
        auto sub = z->subscribe_raw(path);
        if (!sub) return std::unexpected(sub.error());
        return RawStream(sub->first, std::move(sub->second), z->stream_channel());
    }
    // Waited for here, with the device's lock let go: another thread's GET or SET does not queue
    // behind a device that keeps the subscription waiting.
    return session_block_on<RawStream>(nullptr, client_subscribe_raw_task(h, path));
}

namespace {

// Wraps a result that is already known, so callers get the same task type whether or not there is
// something to wait for.
rt::Task<std::expected<RawStream, ClientError>> raw_stream_ready(std::expected<RawStream, ClientError> r) {
    co_return std::move(r);
}

// Takes the inner task by value so that this coroutine's frame owns it until it has been awaited.
rt::Task<std::expected<RawStream, ClientError>> raw_stream_of(rt::Task<std::expected<StreamSubscription, ClientError>> sub) {
    auto r = co_await std::move(sub);
    if (!r) co_return std::unexpected(r.error());
    co_return RawStream(std::move(*r));
}

}  // namespace

rt::Task<std::expected<RawStream, ClientError>> client_subscribe_raw_task(const DeviceHandle& h, std::string_view path) {
    auto* d = h.direct();
    // For native and Zenoh the subscription is made during this call, not when the returned task
    // is awaited.
    if (!d) return raw_stream_ready(client_subscribe_raw(h, path));  // no wait on the device there
    auto r = find_resource(h, path);
    if (!r) return raw_stream_ready(std::unexpected(detail::path_not_found(path)));
    // Covers only the creation of the task and ends on return, before the caller awaits it. The
    // path is passed as a string of its own because the caller's view may be gone by then.
    std::shared_lock l(d->lock);
    return raw_stream_of(d->session->subscribe_task(std::string(path), r->resource_id, r->node_id));
}

// The checks run in order: an unknown path is reported even for a lost device, and a lost direct
// device gives Disconnected rather than the backend error at the end.
std::expected<RawPublisher, ClientError> open_raw_publisher(const DeviceHandle& h, std::string_view path) {
    if (!find_resource(h, path)) return std::unexpected(detail::path_not_found(path));
    // Nothing carries a publish of a device that is gone, whatever the publisher's form.
    if (!device_is_connected(h)) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    if (auto* z = h.zenoh()) return zenoh_open_raw_publisher(*z, std::string(path));
    // Reads the variant directly because the publisher is given the shared_ptr, while native()
    // yields only a plain pointer.
    if (auto n = std::get_if<std::shared_ptr<CppNativeBackend>>(&h.backend)) return RawPublisher::new_cpp_native(std::string(path), *n);
    return std::unexpected(ClientError::protocol("Raw publish needs a native or Zenoh backend"));
}

}  // namespace kova::client
