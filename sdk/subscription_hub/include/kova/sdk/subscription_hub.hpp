// The process-wide subscription hub: the registered devices, one shared device stream per
// (device, topic) fanned out to every subscriber, the host-computed (virtual) subscriptions, and
// the background runtime their tasks run on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kova/client/device_handle.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/rwlock.hpp"
#include "kova/sdk/error.hpp"
#include "kova/sdk/param_store.hpp"
#include "kova/sdk/virtual_handler.hpp"

namespace kova::sdk {

inline constexpr std::size_t kHubChannelCapacity = 1024;
inline constexpr std::string_view kGlobalDeviceId = "__global__";
inline constexpr std::string_view kHubLog = "kova_sdk::subscription_hub";

struct HubDeviceEntry {
    std::unordered_set<std::string> real_topics;
    std::unordered_set<std::string> real_resources;
    ParamStorePtr param_store;
    std::shared_ptr<client::DeviceHandle> device;
    std::uint8_t device_type = 0;
    // Changes with every registration, so a stream opened for an earlier registration is known.
    std::uint64_t generation = 0;
};

// Counters told of the samples a topic's forwarder skipped because it fell behind the device
// stream: every subscriber that counts its losses (a recording) registers one.
struct LossObservers {
    using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
    void add(const Counter& c);
    void lost(std::uint64_t n);

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<std::atomic<std::uint64_t>>> counters_;
};

// One shared device stream of (device, topic).
struct TopicSubscription {
    TopicSubscription(SampleSender s, std::uint16_t id, std::shared_ptr<std::atomic<bool>> e)
        : sender(std::move(s)), stream_id(id), ended(std::move(e)) {}
    SampleSender sender;
    std::shared_ptr<LossObservers> loss_observers = std::make_shared<LossObservers>();
    rt::JoinHandle<void> forwarder;
    std::atomic<std::uint64_t> ref_count{1};
    std::uint16_t stream_id = 0;
    // Set by the forwarder when the device stream has closed; such a record is never reused.
    std::shared_ptr<std::atomic<bool>> ended;
};

// -- host-computed resources -------------------------------------------------------------------

// The table of a device type, scanned in order (empty for types without host-computed resources).
std::span<const VirtualResourceDef> virtual_resource_defs(std::uint8_t device_type);
std::span<const VirtualResourceDef> builtin_virtual_resource_defs(std::uint8_t device_type);
const VirtualResourceDef* find_virtual_resource_def(std::uint8_t device_type, std::string_view name);
// Tests put their own tables in place of the built-in ones (nullptr: the built-in ones again).
using VirtualTableSource = std::span<const VirtualResourceDef> (*)(std::uint8_t device_type);
void set_virtual_table_source(VirtualTableSource source);

// A reference that a record holds on another (a dependency, or a merged device's record), given
// back through the kind it was taken as and only to the record it was taken from.
struct HeldReference;

// One device merged into a global record: its forwarder and the reference held on its record.
struct MergedSource {
    std::string device_id;
    std::uint64_t token = 0;       // tells this merge from an earlier one of the same device
    std::uint64_t generation = 0;  // the device's registration it was merged under
    rt::JoinHandle<void> forwarder;
    std::vector<SampleReceiver> held_receivers;  // held, never read
    std::vector<HeldReference> held;
    std::shared_ptr<std::atomic<bool>> stop;  // raised when the forwarder found no receiver
};

struct VirtualSubscription {
    std::vector<std::string> dependencies;
    std::string device_id;
    std::vector<SampleReceiver> dependency_receivers;  // held, never read
    std::optional<SampleSender> sender;
    rt::JoinHandle<void> task;  // the forwarder (a global record's monitor)
    std::atomic<std::uint64_t> ref_count{1};
    // What the record gives back when it goes, in order.
    std::vector<HeldReference> held;
    // A global record's providers, in merge order. They join and leave one by one while the
    // record lives (changed under the write lock of the map); the last one leaving ends it.
    std::vector<MergedSource> merged;
    // One flag per task that may stop for lack of receivers or a closed handler; a record with
    // a flag set is never reused.
    std::vector<std::shared_ptr<std::atomic<bool>>> stop_flags;
    bool stopped() const {
        for (const auto& f : stop_flags)
            if (f->load(std::memory_order_acquire)) return true;
        for (const auto& m : merged)
            if (m.stop->load(std::memory_order_acquire)) return true;
        return false;
    }
};

// -- the hub -----------------------------------------------------------------------------------

struct HubKey {
    std::string device_id;
    std::string name;
    friend bool operator==(const HubKey&, const HubKey&) = default;
};
struct HubKeyHash {
    std::size_t operator()(const HubKey& k) const noexcept {
        const std::size_t a = std::hash<std::string>{}(k.device_id);
        return a ^ (std::hash<std::string>{}(k.name) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

class SubscriptionHub {
public:
    // Lock order: creation_lock first, then at most one of the maps at a time.
    rt::RwLock<std::unordered_map<std::string, HubDeviceEntry>> device_entries;
    rt::RwLock<std::unordered_map<HubKey, std::shared_ptr<TopicSubscription>, HubKeyHash>> topic_subscriptions;
    rt::RwLock<std::unordered_map<HubKey, std::shared_ptr<VirtualSubscription>, HubKeyHash>> virtual_subscriptions;
    rt::ReentrantMutex creation_lock;
};

// The one hub of the process, built on first use and never destroyed.
SubscriptionHub& subscription_hub_init();
// The hub's runtime ("subscription-hub", one worker per core), built on first use, never shut down.
const rt::Handle& hub_runtime_handle();
// Where the hand-on of a device's samples runs: a direct device's own session runtime, whose thread
// reads them, so forwarding a sample wakes no other thread; the hub's runtime for the others.
rt::Handle stream_runtime(const client::DeviceHandle& h);

void register_device(std::string_view device_id, std::uint8_t device_type, ParamStorePtr store);
void set_device(std::string_view device_id, std::shared_ptr<client::DeviceHandle> handle);
void set_real_topics(std::string_view device_id, std::unordered_set<std::string> topics);
void set_real_resources(std::string_view device_id, std::unordered_set<std::string> resources);
// Removes the device and every topic and virtual subscription of it; their subscribers see the close.
void unregister_device(std::string_view device_id);

std::optional<std::uint8_t> hub_device_type(std::string_view device_id);
ParamStorePtr hub_param_store(std::string_view device_id);
bool is_virtual_resource(std::string_view device_id, std::string_view name);
inline bool is_virtual_topic(std::string_view device_id, std::string_view name) {
    return is_virtual_resource(device_id, name);
}

// One reference of a shared subscription: the record it was taken from (not owned, so a record
// the hub drops closes its channel), so the release never touches a newer record of the same key.
struct HubReference {
    enum class Kind : std::uint8_t { Topic, Virtual };
    HubReference() = default;
    explicit HubReference(const std::shared_ptr<void>& r, Kind k = Kind::Topic) : record(r), tied(true), kind(k) {}
    std::weak_ptr<void> record;
    bool tied = false;
    Kind kind = Kind::Topic;
    // Whether the reference was taken from this record (an untied reference names any).
    bool names(const void* current) const { return !tied || record.lock().get() == current; }
};

struct HeldReference {
    std::string device_id;
    std::string name;
    HubReference reference;
};

struct TopicSubscribeResult {
    std::uint16_t stream_id;
    SampleReceiver receiver;
    HubReference reference;
};

// Gets or creates the shared stream of (device, topic) and takes one reference of it. The device
// stream is opened outside every hub lock.
SdkResult<TopicSubscribeResult> subscribe_topic(std::string_view device_id, std::string_view topic,
                                                const std::shared_ptr<client::DeviceHandle>& handle);

// Adds `counter` to the samples lost upstream of the record `reference` names (a device topic's
// forwarder falling behind its stream), from now on; nothing for other records.
void count_upstream_losses(const HubReference& reference, const LossObservers::Counter& counter);

// Gives back one reference. With a reference, only the record it names is released (nothing
// when that record is gone); without one, the record now under the key.
void release_subscription(std::string_view device_id, std::string_view name, const HubReference& reference = {});
// The virtual half of the release (count, teardown at 0 and release of the dependencies). A
// per-device release never reaches a "__global__" record unless its reference names it.
void release_virtual(std::string_view device_id, std::string_view name, const HubReference& reference = {});
// The device-topic half of the release.
void release_topic(std::string_view device_id, std::string_view name, const HubReference& reference = {});

// -- virtual subscriptions ------------------------------------------------------------------------

// Get-or-create of the virtual resource's shared subscription (stream id 0), starting its
// dependencies and its handler when it is new.
SdkResult<TopicSubscribeResult> subscribe_virtual_untyped(std::string_view device_id, std::string_view resource,
                                                          const std::shared_ptr<client::DeviceHandle>& handle);
// The typed front end: the resource's output type must be `schema` (named `type_name` in the
// mismatch text) and the resource must be subscribable.
SdkResult<TopicSubscribeResult> subscribe_virtual(std::string_view device_id, std::string_view resource,
                                                  const std::shared_ptr<client::DeviceHandle>& handle,
                                                  std::uint16_t schema, std::string_view type_name);
// One merged subscription of a global resource over every registered device that offers it.
SdkResult<TopicSubscribeResult> subscribe_virtual_global(std::string_view resource);
// Merges a registered device (its handle set) into every live global record of a resource it
// offers, so a device that connects later reaches the subscribers already there.
void join_global_subscriptions(std::string_view device_id);
// The typed global subscribe: checks `schema` against the providers' record first.
SdkResult<TopicSubscribeResult> subscribe_virtual_global_typed(std::string_view resource, std::uint16_t schema,
                                                               std::string_view type_name);

// Whether the first record of the name in the type's table is a parameter entry.
bool is_param_resource(std::uint8_t device_type, std::string_view name);
// The TOML text of one value (a parameter dependency's bytes).
std::string toml_value_to_string(const param::Value& value);
// The generation of a device's current registration, 0 when it is not registered.
std::uint64_t hub_registration(std::string_view device_id);

// Counts for tests and diagnostics.
struct HubCounts {
    std::size_t devices = 0, topics = 0, virtuals = 0;
};
HubCounts hub_counts();
// The reference count of a virtual record (nullopt: none); device "__global__" for global ones.
std::optional<std::uint64_t> virtual_ref_count(std::string_view device_id, std::string_view resource);
// The reference count of a topic record (nullopt: none).
std::optional<std::uint64_t> topic_ref_count(std::string_view device_id, std::string_view topic);

}  // namespace kova::sdk
