// Host-computed subscriptions: get-or-create of a virtual record with its dependencies and
// handler, the forwarders, the global (merged) records and the release.
#include <algorithm>
#include <unordered_set>

#include "kova/client/log.hpp"
#include "kova/core/schemas.hpp"
#include "kova/json/param_toml.hpp"
#include "kova/sdk/subscription_hub.hpp"

namespace kova::sdk {

using client::LogLevel;
using client::log;

namespace {

// Copies a handler's own output channel into the record's channel, for factories that return a
// receiver without having started their task through the offered record output. It ends when the
// handler closes or when nobody is left listening.
rt::Task<void> virtual_forwarder(std::string resource, SampleReceiver handler_out, SampleSender sender, RaiseOnEnd ended) {
    const StopFlag& flag = ended.flag();
    for (;;) {
        // The plain count is a cheap first look; stop_for_no_receivers makes the decision, and a
        // false from it keeps the task going for a subscriber who has just joined. The test comes
        // before each wait, so a forwarder waiting on a quiet handler notices that its receivers
        // are gone only after the next item.
        if (sender.receiver_count() == 0 && stop_for_no_receivers(sender, flag)) {
            log(LogLevel::Debug, kHubLog, "Virtual subscription '{}': no receivers, stopping forwarder", resource);
            co_return;
        }
        auto item = co_await handler_out.recv();
        if (item) {
            if (!sender.send(std::move(*item))) {
                log(LogLevel::Trace, kHubLog, "Virtual subscription '{}': send failed (no receivers): {}", resource,
                    "channel closed");
            }
            continue;
        }
        // The lagged messages are lost to every subscriber of the record. It goes on with the
        // oldest sample still available, as a record that ended here would cut them all off.
        if (item.error().is_lagged()) {
            log(LogLevel::Warn, kHubLog, "Virtual subscription '{}' lagged {} messages", resource, item.error().lagged);
            continue;
        }
        // Raised while the sender is still alive, so that try_reuse turns the record down before
        // its channel actually closes.
        flag->store(true, std::memory_order_seq_cst);
        log(LogLevel::Debug, kHubLog, "Virtual subscription '{}': handler closed", resource);
        co_return;
    }
}

void leave_global(const std::string& resource, const std::weak_ptr<VirtualSubscription>& record, std::uint64_t token);

// Runs once per merged device, all of them sending into the same channel. The record is held
// weakly because it owns this task's handle; a strong pointer would keep a released record alive
// for as long as the source stays open.
rt::Task<void> global_merge_forwarder(std::string resource, std::string device_id, SampleReceiver input,
                                      SampleSender merged, StopFlag flag, std::weak_ptr<VirtualSubscription> record,
                                      std::uint64_t token) {
    for (;;) {
        auto item = co_await input.recv();
        if (item) {
            // A failed send alone does not end the task, because a subscriber may have joined
            // right after it; the stop check has to agree. If it does not, this one sample is lost
            // and the loop goes on.
            if (!merged.send(std::move(*item)) && stop_for_no_receivers(merged, flag)) {
                log(LogLevel::Debug, kHubLog, "Global merge forwarder for '{}' from device '{}': no receivers, stopping",
                    resource, device_id);
                co_return;
            }
            continue;
        }
        if (item.error().is_lagged()) {
            log(LogLevel::Warn, kHubLog, "Global merge forwarder for '{}' from device '{}': lagged {} messages", resource,
                device_id, item.error().lagged);
            continue;
        }
        // Only this device leaves: the record stays with the others (and with a later connect).
        log(LogLevel::Debug, kHubLog, "Global merge forwarder for '{}' from device '{}': source closed", resource, device_id);
        leave_global(resource, record, token);
        co_return;
    }
}

// Forwarders look for missing receivers only when they have a sample to send, so with silent
// devices nobody would notice. This task checks once a second, which means an abandoned record can
// run on for up to about a second before it is marked stopped.
rt::Task<void> global_subscription_monitor(std::string resource, SampleSender merged, StopFlag flag) {
    for (;;) {
        co_await rt::sleep(std::chrono::seconds(1));
        if (merged.receiver_count() == 0 && stop_for_no_receivers(merged, flag)) {
            log(LogLevel::Debug, kHubLog, "Global virtual subscription '{}': no receivers, stopping monitor", resource);
            co_return;
        }
    }
}

// Gives back what a removed record held, in order, each through the kind it was taken as.
void release_held(std::vector<HeldReference> held) {
    // Each release locks the hub's maps, so the caller must hold none of those locks. Releases
    // cascade: a held virtual record that reaches zero gives back its own references through this
    // same function.
    for (auto& h : held) release_subscription(h.device_id, h.name, h.reference);
}

// Everything a removed record holds: its own references, then those of its merged devices.
std::vector<HeldReference> take_held(VirtualSubscription& rec) {
    // Clearing the merged list drops the forwarders' handles without aborting them, so abort_tasks
    // has to run first.
    std::vector<HeldReference> out = std::move(rec.held);
    for (auto& m : rec.merged)
        for (auto& h : m.held) out.push_back(std::move(h));
    rec.merged.clear();
    return out;
}

// Stops the record's own task and its merge forwarders but leaves the references alone; the caller
// gives those back once it has let go of the map lock.
void abort_tasks(VirtualSubscription& rec) {
    rec.task.abort();
    for (auto& m : rec.merged) m.forwarder.abort();
}

// Tells apart two stays of the same device in a global record. A device that left and came back
// has a new token, so the old forwarder's late exit cannot remove the new entry.
std::atomic<std::uint64_t> g_merge_token{0};

// Removes one merged device from its global record. The record stays while it has holders, even
// with no provider left: its subscribers see no end, and a device that registers later (the one
// that left, too) is merged into it.
void leave_global(const std::string& resource, const std::weak_ptr<VirtualSubscription>& record, std::uint64_t token) {
    // A record that is already destroyed has had its references handled by whoever removed it, so
    // nothing is left to do.
    auto rec = record.lock();
    if (!rec) return;
    auto& hub = subscription_hub_init();
    std::vector<HeldReference> held;
    {
        auto map = hub.virtual_subscriptions.write();
        auto it = map->find(HubKey{std::string(kGlobalDeviceId), resource});
        if (it == map->end() || it->second != rec) return;  // released, or ended, meanwhile
        auto m = std::find_if(rec->merged.begin(), rec->merged.end(), [&](const MergedSource& x) { return x.token == token; });
        if (m == rec->merged.end()) return;
        // Moved out before the entry is erased and released after the lock ends, since the release
        // takes the same map lock.
        held = std::move(m->held);
        rec->merged.erase(m);  // its forwarder is the caller: the handle goes without an abort
        if (rec->merged.empty()) {
            log(LogLevel::Debug, kHubLog, "Global virtual subscription '{}': no provider left, waiting for one", resource);
        }
    }
    release_held(std::move(held));
}

// Takes one more reference of a live record: a receiver first, then the stop check (see
// stop_for_no_receivers). nullopt: the record has stopped and must be replaced.
std::optional<TopicSubscribeResult> try_reuse(const std::shared_ptr<VirtualSubscription>& rec, std::string_view text,
                                              std::string_view resource, std::string_view device_id) {
    SampleReceiver rx = rec->sender->subscribe();
    // With the two steps the other way round, the task could find no receivers between the check
    // and the subscribe, stop, and leave the caller with a channel that nobody feeds. On nullopt
    // the receiver taken above is simply dropped.
    if (rec->stopped()) return std::nullopt;
    const auto count = rec->ref_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The global texts have two placeholders, the resource and the count; the others have the
    // device between them.
    if (device_id == kGlobalDeviceId) {
        log(LogLevel::Debug, kHubLog, text, resource, count);
    } else {
        log(LogLevel::Debug, kHubLog, text, resource, device_id, count);
    }
    return TopicSubscribeResult{0, std::move(rx), HubReference(rec, HubReference::Kind::Virtual)};
}

// The read lock is held through try_reuse, which keeps a concurrent last release from erasing the
// record between finding it and raising its count.
std::optional<TopicSubscribeResult> lookup_reuse(const HubKey& key, std::string_view text) {
    auto& hub = subscription_hub_init();
    auto map = hub.virtual_subscriptions.read();
    auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return try_reuse(it->second, text, key.name, key.device_id);
}

// Log formats that differ between the typed and the untyped entry points. The arguments are fixed
// by position: resource, device and count for the reuse texts, the device alone for the two
// not_registered texts, resource and device for created. A new set has to follow the same order.
struct Texts {
    std::string_view reuse, reuse_locked, not_registered_check, not_registered_store, created;
};
constexpr Texts kUntypedTexts{
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, recursive)",
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, double-check recursive)",
    "subscribe_virtual_untyped_inner: device '{}' not registered during dependency check",
    "subscribe_virtual_untyped_inner: device '{}' not registered when getting sdk_param_store",
    "Created virtual subscription for '{}' on device '{}' (recursive)"};
constexpr Texts kTypedTexts{"Reusing virtual subscription for '{}' on device '{}' (ref_count={})",
                            "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, after lock)",
                            "subscribe_virtual: device '{}' not registered during dependency check",
                            "subscribe_virtual: device '{}' not registered when getting sdk_param_store",
                            "Created virtual subscription for '{}' on device '{}'"};

SdkError not_registered(std::string_view device_id) {
    return SdkError::internal(client::format("Device '{}' not registered", device_id));
}

// The type is kept beside the row so that all dependencies of one level are looked up in the same
// device type's table, even if the device is registered anew meanwhile.
struct HubLookup {
    std::uint8_t device_type;
    const VirtualResourceDef* def;
};

// Keeps two failures apart: an unregistered device is an internal error, while a name missing from
// the device type's table is path_not_found.
SdkResult<HubLookup> lookup_def(std::string_view device_id, std::string_view resource) {
    auto type = hub_device_type(device_id);
    if (!type) {
        log(LogLevel::Error, kHubLog, "device routing lookup: device '{}' not registered", device_id);
        return std::unexpected(not_registered(device_id));
    }
    const auto* def = find_virtual_resource_def(*type, resource);
    if (!def) return std::unexpected(SdkError::path_not_found(std::string(resource)));
    return HubLookup{*type, def};
}

// The names on the current creation path, one entry per level (removed when the level returns).
class VisitGuard {
public:
    // Keeps its own copy of the name for the erase. Removing it on return is what permits shared
    // dependencies: if A needs B and C and both need D, D has left the path again before C reaches
    // it, so the second visit is not taken for a cycle.
    VisitGuard(std::unordered_set<std::string>& v, std::string name) : v_(v), name_(std::move(name)) { v_.insert(name_); }
    ~VisitGuard() { v_.erase(name_); }
    VisitGuard(const VisitGuard&) = delete;
    VisitGuard& operator=(const VisitGuard&) = delete;

private:
    std::unordered_set<std::string>& v_;
    std::string name_;
};

SdkResult<TopicSubscribeResult> get_or_create(std::string_view device_id, std::string_view resource,
                                              const std::shared_ptr<client::DeviceHandle>& handle,
                                              std::unordered_set<std::string>& visited, const Texts& texts,
                                              const HubLookup& found);

// The cycle test comes before anything is looked up or reused. If a needs b and b needs a, the
// path holds a and b when a is asked for again, and the error travels back up, each level
// releasing what it had acquired. The guard stays in place until get_or_create has returned.
SdkResult<TopicSubscribeResult> untyped_inner(std::string_view device_id, std::string_view resource,
                                              const std::shared_ptr<client::DeviceHandle>& handle,
                                              std::unordered_set<std::string>& visited) {
    if (visited.contains(std::string(resource))) {
        return std::unexpected(
            SdkError::internal(client::format("Circular dependency detected: '{}' depends on itself", resource)));
    }
    VisitGuard guard(visited, std::string(resource));
    auto found = lookup_def(device_id, resource);
    if (!found) return std::unexpected(std::move(found.error()));
    return get_or_create(device_id, resource, handle, visited, kUntypedTexts, *found);
}

// Tries to reuse a record first, then builds one under the creation lock: check the dependencies,
// acquire them in order, run the factory, and store the record under the map's write lock.
// Anything that fails after the first acquisition must leave through fail, which gives back the
// references taken so far.
SdkResult<TopicSubscribeResult> get_or_create(std::string_view device_id, std::string_view resource,
                                              const std::shared_ptr<client::DeviceHandle>& handle,
                                              std::unordered_set<std::string>& visited, const Texts& texts,
                                              const HubLookup& found) {
    auto& hub = subscription_hub_init();
    const VirtualResourceDef& def = *found.def;
    HubKey key{std::string(device_id), std::string(resource)};
    if (auto r = lookup_reuse(key, texts.reuse)) return std::move(*r);

    // Virtual dependencies come back into this function on the same thread, and global
    // subscriptions call it with the lock already held, so the mutex has to be a recursive one. It
    // is taken before any map lock.
    std::lock_guard creation(hub.creation_lock);
    // Another thread may have finished this very record while this one waited for the lock.
    if (auto r = lookup_reuse(key, texts.reuse_locked)) return std::move(*r);

    // Copied out so that the registry is unlocked before the dependencies are acquired, which
    // opens streams and takes other locks.
    std::unordered_set<std::string> real_topics;
    std::uint64_t generation = 0;
    {
        auto entries = hub.device_entries.read();
        auto it = entries->find(key.device_id);
        if (it == entries->end()) {
            log(LogLevel::Error, kHubLog, texts.not_registered_check, device_id);
            return std::unexpected(not_registered(device_id));
        }
        // The whole list is checked before anything is acquired, so a missing dependency fails
        // with nothing to give back.
        for (auto dep : def.dependencies) {
            if (!it->second.real_resources.contains(std::string(dep)) && !find_virtual_resource_def(found.device_type, dep)) {
                return std::unexpected(SdkError::dependency_not_met(std::string(resource), std::string(dep)));
            }
        }
        real_topics = it->second.real_topics;
        generation = it->second.generation;
    }
    if (!def.factory) {
        return std::unexpected(SdkError::internal(client::format("No handler for virtual resource '{}'", resource)));
    }

    std::optional<SampleReceiver> primary;
    std::vector<SampleReceiver> dependency_receivers;
    std::vector<HeldReference> acquired;
    DepParams dep_params;
    // Drops the receivers before giving the references back, so a dependency that survives the
    // release no longer counts this caller among its listeners.
    auto fail = [&](SdkError e) -> SdkResult<TopicSubscribeResult> {
        primary.reset();
        dependency_receivers.clear();
        release_held(std::move(acquired));
        return std::unexpected(std::move(e));
    };
    // The first stream becomes the input passed to the factory. Later ones are not passed on; they
    // are kept on the record, so those channels have a receiver for as long as it lives. The
    // reference is noted first, which lets fail return it whatever happens next.
    auto take_stream = [&](std::string_view dep, TopicSubscribeResult r) {
        acquired.push_back(HeldReference{key.device_id, std::string(dep), std::move(r.reference)});
        if (!primary) {
            primary = std::move(r.receiver);
        } else {
            dependency_receivers.push_back(std::move(r.receiver));
        }
    };
    // The tests run in order of precedence: a real topic wins over a parameter, then comes a
    // computed stream, and what remains is read once from the device. A value read once is fixed
    // for the life of the record; a later change on the device does not reach this handler through
    // it.
    for (auto dep : def.dependencies) {
        if (real_topics.contains(std::string(dep))) {
            auto r = subscribe_topic(device_id, dep, handle);
            if (!r) return fail(std::move(r.error()));
            take_stream(dep, std::move(*r));
        } else if (is_param_resource(found.device_type, dep)) {
            // Looked up again because the device may have been unregistered since the check above.
            auto store = hub_param_store(device_id);
            if (!store) return fail(not_registered(device_id));
            // A parameter that is not set is passed as empty bytes under its name, so the key is
            // present either way.
            auto value = param_store_get(*store, dep);
            std::string text = value ? toml_value_to_string(*value) : std::string();
            dep_params[std::string(dep)] = std::vector<std::uint8_t>(text.begin(), text.end());
        } else if (find_virtual_resource_def(found.device_type, dep)) {
            auto r = untyped_inner(device_id, dep, handle, visited);
            if (!r) return fail(std::move(r.error()));
            take_stream(dep, std::move(*r));
        } else {
            if (!handle) return fail(SdkError::internal(client::format("Device '{}' has no client handle", device_id)));
            auto bytes = client::device_get_raw(*handle, dep);
            if (!bytes) return fail(into_sdk_error(std::move(bytes.error())));
            dep_params[std::string(dep)] = std::move(*bytes);
        }
    }
    if (!primary) {
        auto [tx, rx] = rt::broadcast::channel<EncodedSample>(1);
        primary = std::move(rx);  // the sender goes here: a handler without a stream input sees it closed
    }
    // Fetched for the factory even when no dependency is a parameter. A null store is treated like
    // a missing device.
    auto store = hub_param_store(device_id);
    if (!store) {
        log(LogLevel::Error, kHubLog, texts.not_registered_store, device_id);
        return fail(not_registered(device_id));
    }
    // A light handler runs next to the device stream it consumes. Others, and light ones without a
    // handle, go to the hub's workers, where their computing does not hold up the stream.
    const rt::Handle runtime = def.light && handle ? stream_runtime(*handle) : hub_runtime_handle();
    auto [sender, first_rx] = rt::broadcast::channel<EncodedSample>(kHubChannelCapacity);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // A handler the factory starts through spawn_handler publishes into `sender` itself.
    HandlerRecordOutput offer{key.name, sender, std::move(first_rx), flag, std::nullopt};
    SdkResult<SampleReceiver> handler_out = std::unexpected(SdkError::internal("factory not run"));
    {
        // Publishes a pointer to a local object, so it must be cleared as soon as the factory
        // returns. The destructor does that even if the factory throws.
        struct Offered {
            explicit Offered(HandlerRecordOutput* o) { handler_record_output() = o; }
            ~Offered() { handler_record_output() = nullptr; }
        } offered(&offer);
        handler_out = def.factory(std::move(*primary), std::move(store), std::move(dep_params), runtime);
    }
    primary.reset();
    if (!handler_out) {
        // The factory may have started its task before failing, and nobody else holds that handle.
        if (offer.task) offer.task->abort();
        return fail(std::move(handler_out.error()));
    }

    auto record = std::make_shared<VirtualSubscription>();
    std::optional<SampleReceiver> first;
    // A set task means the handler publishes straight into the record's channel, and the receiver
    // it returned is the caller's. Otherwise the returned receiver is the handler's private
    // channel: a forwarder bridges it to the record, and the caller gets the receiver that was
    // made together with the record's channel.
    if (offer.task) {
        record->task = std::move(*offer.task);
        first = std::move(*handler_out);
    } else {
        record->task = runtime.spawn(virtual_forwarder(key.name, std::move(*handler_out), sender, RaiseOnEnd(flag)));
        first = std::move(*offer.first);
    }
    for (auto dep : def.dependencies) record->dependencies.emplace_back(dep);
    record->device_id = key.device_id;
    record->dependency_receivers = std::move(dependency_receivers);
    record->sender = std::move(sender);
    record->held = std::move(acquired);
    // The same flag the task was given, so a task that ends also marks this record as stopped.
    record->stop_flags.push_back(std::move(flag));

    std::shared_ptr<VirtualSubscription> replaced;
    bool device_gone = false;
    {
        auto map = hub.virtual_subscriptions.write();
        // A device removed while this record was built gets no record: the caller's receiver
        // closes as if the removal had come just after.
        if (hub_registration(device_id) != generation) {
            device_gone = true;
        } else {
            auto it = map->find(key);
            if (it != map->end()) {
                replaced = std::move(it->second);  // stopped (a live one was reused above)
                abort_tasks(*replaced);
                it->second = record;
            } else {
                map->emplace(key, record);
            }
        }
    }
    // The references are moved out and the tied reference is made before the record is let go.
    // They are released here because the record never reached the map, where a later release would
    // have found it.
    if (device_gone) {
        abort_tasks(*record);
        std::vector<HeldReference> held = std::move(record->held);
        HubReference gone_ref(record, HubReference::Kind::Virtual);
        record.reset();
        release_held(std::move(held));
        log(LogLevel::Debug, kHubLog, "Virtual subscription for '{}' on device '{}' dropped: device unregistered while creating",
            resource, device_id);
        return TopicSubscribeResult{0, std::move(*first), std::move(gone_ref)};
    }
    // Released after the new record has taken its own references. A dependency both of them use
    // goes from 1 to 2 and back to 1, never through 0, so its stream is not closed and reopened.
    if (replaced) release_held(std::move(replaced->held));
    log(LogLevel::Debug, kHubLog, texts.created, resource, device_id);
    return TopicSubscribeResult{0, std::move(*first), HubReference(record, HubReference::Kind::Virtual)};
}

}  // namespace

// False for a name missing from the table as well, so get_or_create moves on to its next test.
bool is_param_resource(std::uint8_t device_type, std::string_view name) {
    const auto* def = find_virtual_resource_def(device_type, name);
    return def && def->is_param();
}

// Borrows the TOML writer by putting the value in a one-key table and cutting the key off again.
// For the integer 5 the text is "v = 5" plus a newline: the separator is found at 1, four
// characters are erased and the newline is trimmed, leaving "5". A string keeps the quotes the
// writer gives it. Text without a separator is returned whole.
std::string toml_value_to_string(const param::Value& value) {
    param::Table t;
    t.emplace("v", value);
    std::string text = param::to_toml_text(t);
    // "v = <value>\n"
    const auto eq = text.find(" = ");
    if (eq == std::string::npos) return text;
    text.erase(0, eq + 3);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Checks neither the schema nor the permitted operations, unlike subscribe_virtual; a row that
// cannot stream fails here for want of a factory. Starts with an empty path, so each call detects
// cycles for itself.
SdkResult<TopicSubscribeResult> subscribe_virtual_untyped(std::string_view device_id, std::string_view resource,
                                                          const std::shared_ptr<client::DeviceHandle>& handle) {
    std::unordered_set<std::string> visited;
    return untyped_inner(device_id, resource, handle, visited);
}

// Verifies schema and access before anything is created, so a mistyped request leaves no record,
// stream or reference behind. type_name serves the error message only; the comparison is made on
// the schema id.
SdkResult<TopicSubscribeResult> subscribe_virtual(std::string_view device_id, std::string_view resource,
                                                  const std::shared_ptr<client::DeviceHandle>& handle,
                                                  std::uint16_t schema, std::string_view type_name) {
    auto found = lookup_def(device_id, resource);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->def->output_schema_id != schema) {
        return std::unexpected(SdkError::internal(client::format("Type mismatch for '{}': expected {}, got {}", resource,
                                                                 core::schemas::schema_type_name(found->def->output_schema_id),
                                                                 type_name)));
    }
    if (!found->def->has(ResourceAccess::Sub)) {
        return std::unexpected(SdkError::internal(client::format("Virtual resource '{}' is not subscribable", resource)));
    }
    // The resource itself is on the path, so a dependency leading back to it is reported as its cycle.
    std::unordered_set<std::string> visited;
    VisitGuard guard(visited, std::string(resource));
    return get_or_create(device_id, resource, handle, visited, kTypedTexts, *found);
}

// -- global records ------------------------------------------------------------------------------

namespace {

// Name and flag must both match, so a device whose row of that name is not global is not taken for
// a provider.
const VirtualResourceDef* global_def(std::uint8_t device_type, std::string_view resource) {
    for (const auto& d : virtual_resource_defs(device_type))
        if (d.name == resource && d.global) return &d;
    return nullptr;
}

std::string quoted_list(const std::vector<std::pair<std::string, std::shared_ptr<client::DeviceHandle>>>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + v[i].first + "\"";
    }
    return out + "]";
}

// A merged device's entry, holding the reference its per-device subscription gave.
MergedSource merged_source(std::string_view device_id, std::uint64_t generation, const std::string& resource,
                           TopicSubscribeResult& r) {
    // Moves the reference out of r but leaves r.receiver in place, which the caller then moves
    // into the forwarder. r must therefore not be released on its own afterwards.
    MergedSource m;
    m.device_id = std::string(device_id);
    m.token = g_merge_token.fetch_add(1, std::memory_order_relaxed) + 1;
    // Lets join_global_subscriptions tell this stay from a later registration of the same device
    // id.
    m.generation = generation;
    // A further receiver of the device's channel, taken before the forwarder may drop its own.
    m.held_receivers.push_back(r.receiver.resubscribe());
    m.held.push_back(HeldReference{m.device_id, resource, std::move(r.reference)});
    m.stop = std::make_shared<std::atomic<bool>>(false);
    return m;
}

// Starts the device's forwarder into `rec` and enters it there; called under the map's write lock.
void start_merge(const std::shared_ptr<VirtualSubscription>& rec, MergedSource m, SampleReceiver input,
                 const std::string& resource) {
    // The task gets copies of the device id and token before m is moved into the list. If the
    // source closes at once, leave_global has to wait for the write lock held here, so by the time
    // it searches, the entry is there.
    m.forwarder = hub_runtime_handle().spawn(global_merge_forwarder(resource, m.device_id, std::move(input), *rec->sender,
                                                                    m.stop, rec, m.token));
    rec->merged.push_back(std::move(m));
}

}  // namespace

// Merges one resource from all devices offering it into a single channel under the global id. Each
// device keeps its ordinary per-device record, and the global record holds one reference to it
// through a merged entry.
SdkResult<TopicSubscribeResult> subscribe_virtual_global(std::string_view resource) {
    auto& hub = subscription_hub_init();
    HubKey key{std::string(kGlobalDeviceId), std::string(resource)};
    if (auto r = lookup_reuse(key, "Reusing global virtual subscription for '{}' (ref_count={})")) return std::move(*r);
    // Held across the per-device subscriptions below, which take it again. It also keeps
    // join_global_subscriptions out, so a device cannot be merged while the first set is still
    // being gathered.
    std::lock_guard creation(hub.creation_lock);
    if (auto r = lookup_reuse(key, "Reusing global virtual subscription for '{}' (ref_count={}, after lock)")) {
        return std::move(*r);
    }
    // The handles are copied so that the registry is unlocked before subscribing, which itself
    // reads and compares the registrations.
    std::vector<std::pair<std::string, std::shared_ptr<client::DeviceHandle>>> providers;
    {
        auto entries = hub.device_entries.read();
        for (const auto& [id, e] : *entries) {
            if (!global_def(e.device_type, resource)) continue;
            if (!e.device) {
                log(LogLevel::Warn, kHubLog,
                    "subscribe_virtual_global: device '{}' has global resource '{}' but Device handle not set (set_device not called)",
                    id, resource);
                continue;
            }
            providers.emplace_back(id, e.device);
        }
    }
    if (providers.empty()) {
        log(LogLevel::Error, kHubLog, "subscribe_virtual_global: no devices found with global resource '{}'", resource);
        return std::unexpected(SdkError::path_not_found(std::string(resource)));
    }
    log(LogLevel::Debug, kHubLog, "subscribe_virtual_global: found {} device(s) for global resource '{}': {}",
        providers.size(), resource, quoted_list(providers));

    auto [merged, first] = rt::broadcast::channel<EncodedSample>(kHubChannelCapacity);
    auto record = std::make_shared<VirtualSubscription>();
    std::optional<SdkError> last_error;
    std::vector<std::pair<MergedSource, SampleReceiver>> joined;
    for (auto& [id, handle] : providers) {
        // Read before subscribing. If the device is registered anew in between, the entry carries
        // the older number and a later join still merges the new registration.
        const std::uint64_t generation = hub_registration(id);
        auto r = subscribe_virtual_untyped(id, resource, handle);
        // One failing device does not spoil the rest: with three providers and one error, two are
        // merged. The error is returned only if none could be joined.
        if (!r) {
            log(LogLevel::Warn, kHubLog,
                "subscribe_virtual_global: failed to create per-device subscription for '{}' on device '{}', skipping: {}",
                resource, id, r.error().to_string());
            last_error = std::move(r.error());
            continue;
        }
        joined.emplace_back(merged_source(id, generation, key.name, *r), std::move(r->receiver));
    }
    // The provider list was not empty, so an empty result means that each one failed and
    // last_error holds a value.
    if (joined.empty()) return std::unexpected(std::move(*last_error));
    for (std::size_t i = 0; i < joined.size(); ++i) record->dependencies.push_back(key.name);
    const rt::Handle& runtime = hub_runtime_handle();
    auto monitor_flag = std::make_shared<std::atomic<bool>>(false);
    // The first receiver already exists, so the monitor cannot take the new record for an
    // abandoned one while it is still being set up.
    record->task = runtime.spawn(global_subscription_monitor(key.name, merged, monitor_flag));
    record->stop_flags.push_back(std::move(monitor_flag));
    record->device_id = key.device_id;
    record->sender = merged;
    const std::size_t count = joined.size();
    std::shared_ptr<VirtualSubscription> replaced;
    {
        auto map = hub.virtual_subscriptions.write();
        auto it = map->find(key);
        if (it != map->end()) {
            replaced = std::move(it->second);  // stopped (a live one was reused above)
            abort_tasks(*replaced);
            it->second = record;
        } else {
            map->emplace(key, record);
        }
        // Started under the lock, once the record is in the map: a source that closes at once
        // finds its entry there to leave.
        for (auto& [m, rx] : joined) start_merge(record, std::move(m), std::move(rx), key.name);
    }
    // A global record keeps its references in the merged entries, hence take_held rather than the
    // plain list. By now the new record holds its own, so per-device records used by both stay up.
    if (replaced) release_held(take_held(*replaced));
    log(LogLevel::Debug, kHubLog, "Created global virtual subscription for '{}' (merged {} device(s))", resource, count);
    return TopicSubscribeResult{0, std::move(first), HubReference(record, HubReference::Kind::Virtual)};
}

// Merges a device into the global records that already exist and creates none. It has to come
// after set_device, since without a handle it returns at once. Calling it again for the same
// registration changes nothing.
void join_global_subscriptions(std::string_view device_id) {
    auto& hub = subscription_hub_init();
    std::uint8_t type = 0;
    std::shared_ptr<client::DeviceHandle> handle;
    std::uint64_t generation = 0;
    {
        auto entries = hub.device_entries.read();
        auto it = entries->find(std::string(device_id));
        if (it == entries->end() || !it->second.device) return;
        type = it->second.device_type;
        handle = it->second.device;
        generation = it->second.generation;
    }
    // Compares the generation as well as the id. After a device is registered anew, say from 3 to
    // 4, its entry from 3 may linger until that forwarder leaves, and it must not keep 4 from
    // joining.
    auto merged_now = [&](const VirtualSubscription& rec) {
        return std::any_of(rec.merged.begin(), rec.merged.end(), [&](const MergedSource& m) {
            return m.device_id == device_id && m.generation == generation;
        });
    };
    // Taken after the registry lock is released, in keeping with the order creation lock,
    // subscription map, device entries.
    std::lock_guard creation(hub.creation_lock);
    for (const auto& def : virtual_resource_defs(type)) {
        if (!def.global) continue;
        HubKey key{std::string(kGlobalDeviceId), std::string(def.name)};
        std::shared_ptr<VirtualSubscription> rec;
        {
            auto map = hub.virtual_subscriptions.read();
            auto it = map->find(key);
            // Skipped if nobody subscribes to the resource globally, if the record has stopped and
            // awaits replacement, or if this registration is already in it.
            if (it == map->end() || it->second->stopped() || merged_now(*it->second)) continue;
            rec = it->second;
        }
        // Done without the map lock, which this call needs for itself. The record may change
        // meanwhile, so everything is checked again below.
        auto r = subscribe_virtual_untyped(device_id, def.name, handle);
        if (!r) {
            log(LogLevel::Warn, kHubLog, "Global virtual subscription '{}': failed to merge device '{}': {}", def.name,
                device_id, r.error().to_string());
            continue;
        }
        // Carries the generation read at the start. If the device has been removed since, the
        // receiver it got is closed, and the forwarder leaves the record as soon as it runs.
        MergedSource m = merged_source(device_id, generation, key.name, *r);
        bool joined = false;
        std::size_t count = 0;
        {
            auto map = hub.virtual_subscriptions.write();
            auto it = map->find(key);
            // The record ended or was released while the device's subscription was made.
            if (it != map->end() && it->second == rec && !merged_now(*rec)) {
                start_merge(rec, std::move(m), std::move(r->receiver), key.name);
                joined = true;
                count = rec->merged.size();
            }
        }
        if (!joined) {
            // The per-device subscription was made for this merge alone; unless it is given back
            // here, its count would never reach zero.
            release_held(std::move(m.held));
            continue;
        }
        log(LogLevel::Debug, kHubLog, "Merged device '{}' into global virtual subscription for '{}' ({} device(s))",
            device_id, def.name, count);
    }
}

// Compares the schema with the first provider found, whether or not that device has a handle yet.
// subscribe_virtual_global skips devices without one, so it can still answer path_not_found after
// this check has passed.
SdkResult<TopicSubscribeResult> subscribe_virtual_global_typed(std::string_view resource, std::uint16_t schema,
                                                               std::string_view type_name) {
    auto& hub = subscription_hub_init();
    std::optional<std::uint16_t> offered;
    {
        auto entries = hub.device_entries.read();
        for (const auto& [id, e] : *entries) {
            if (const auto* d = global_def(e.device_type, resource)) {
                offered = d->output_schema_id;
                break;
            }
        }
    }
    if (!offered) {
        client::log(client::LogLevel::Error, kHubLog,
                    "subscribe_virtual_global_typed: no connected device provides resource '{}'", resource);
        return std::unexpected(SdkError::path_not_found(std::string(resource)));
    }
    if (*offered != schema) {
        return std::unexpected(SdkError::internal(client::format("Type mismatch for global '{}': expected {}, got {}",
                                                                 resource, core::schemas::schema_type_name(*offered),
                                                                 type_name)));
    }
    return subscribe_virtual_global(resource);
}

// -- release -------------------------------------------------------------------------------------

void release_virtual(std::string_view device_id, std::string_view name, const HubReference& reference) {
    // Lowers the count of the record the reference names and, at zero, takes it down and gives
    // back what it held. A reference to a global record may be released under a device's name,
    // hence the second key.
    auto& hub = subscription_hub_init();
    HubKey key{std::string(device_id), std::string(name)};
    HubKey global_key{std::string(kGlobalDeviceId), std::string(name)};
    std::shared_ptr<VirtualSubscription> gone;
    {
        auto map = hub.virtual_subscriptions.write();
        auto it = map->find(key);
        if (it == map->end() || !reference.names(it->second.get())) {
            // Only a reference taken from the global record reaches it from a device's name.
            auto g = device_id == kGlobalDeviceId ? map->end() : map->find(global_key);
            // An untied reference is not enough to reach the global record, since it cannot prove
            // that it was taken from there.
            if (g != map->end() && reference.tied && reference.names(g->second.get())) {
                it = g;
            } else {
                // A reference whose record has been replaced returns without a word; only a
                // missing key is logged.
                if (it == map->end()) {
                    log(LogLevel::Debug, kHubLog,
                        "release_virtual: no active subscription for '{}' on device '{}' (nor under __global__)", name,
                        device_id);
                }
                return;
            }
        }
        auto& rec = *it->second;
        const auto old = rec.ref_count.fetch_sub(1, std::memory_order_acq_rel);
        // Undoes the wrapped subtraction while the write lock still hides it from anyone reading
        // the count.
        if (old == 0) {
            rec.ref_count.fetch_add(1, std::memory_order_acq_rel);
            log(LogLevel::Warn, kHubLog, "Attempted to release virtual subscription for '{}' on device '{}' with ref_count already 0",
                name, device_id);
            return;
        }
        log(LogLevel::Debug, kHubLog, "Releasing virtual subscription for '{}' on device '{}' (ref_count: {} -> {})", name,
            device_id, old, old - 1);
        // From a count of 3, the releases see 3, 2 and 1, and just the last of them goes on to the
        // cleanup.
        if (old != 1) return;
        log(LogLevel::Debug, kHubLog, "Cleaning up virtual subscription for '{}' on device '{}'", name, device_id);
        // The tasks are stopped before the record leaves the map, and the pointer is moved out so
        // that the record, with the references it still holds, survives the erase.
        abort_tasks(rec);
        gone = std::move(it->second);
        map->erase(it);
    }
    // Given back top down, after the record is gone and without a lock held.
    release_held(take_held(*gone));
}

}  // namespace kova::sdk
