/*
 * Keeps one shared record per device and topic and fans its samples out to many subscribers, with
 * a registry of devices beside it. A device is registered first, then given its handle, topics and
 * resources; each registration carries a generation number that exposes work begun for an earlier
 * one. Subscribing either raises the count of a live record or opens a device stream and spawns a
 * forwarder that copies it into a broadcast channel. Releasing lowers the count, and the last
 * release aborts the forwarder and erases the record. Streams are opened with no map lock held, so
 * races are settled afterwards under the write lock.
 */
#include "kova/sdk/subscription_hub.hpp"

#include <shared_mutex>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/rt/cores.hpp"
#include "kova/rt/process.hpp"
#include "kova/rt/select.hpp"
#include "kova/rt/threads.hpp"

namespace kova::sdk {

using client::LogLevel;
using client::log;

namespace {

// The first registration gets 1 and later ones count up, which leaves 0 free to mean "not
// registered" in registration_of.
std::atomic<std::uint64_t> g_generation{0};

// Takes the device_entries lock for reading, and some callers already hold a subscription map's
// write lock at that point. The order is therefore subscription map first, then device entries;
// code holding device_entries must not go on to lock a subscription map, or the two can deadlock.
std::uint64_t registration_of(SubscriptionHub& hub, std::string_view device_id) {
    auto entries = hub.device_entries.read();
    auto it = entries->find(std::string(device_id));
    return it == entries->end() ? 0 : it->second.generation;
}

// Subscribers are woken once the device stream has nothing more ready (or every kWakeEvery
// samples), not once per sample: a burst or a backlog costs each of them one wake-up.
constexpr std::size_t kWakeEvery = 64;
// A stream that never runs dry still lets the hub's other tasks run after this many samples.
constexpr std::size_t kYieldEvery = 1024;

// Copies the device stream into the topic's fan-out channel until the stream closes, taking
// every sample ready in one go. A lag is logged, told to the loss observers and skipped: ending
// here would leave every subscriber waiting on a record that stays.
rt::Task<void> topic_forwarder(std::string topic, client::RawStream stream, SampleSender sender, RaiseOnEnd ended,
                               std::shared_ptr<LossObservers> losses) {
    // Collects the wake-ups owed by the sends until flush pays them in one go. A sample left in
    // the batch without a flush would sit in the channel while its subscribers sleep.
    rt::broadcast::WakeBatch wakes;
    std::size_t unwoken = 0, since_sleep = 0;
    auto flush = [&] {
        wakes.flush();
        unwoken = 0;
    };
    for (;;) {
        // The callback runs when the stream has nothing ready and the task is about to sleep, so
        // the tail of a burst is delivered at that point rather than with the next sample.
        auto item = co_await rt::before_sleep(client::stream_recv_poll(stream), [&] {
            flush();
            since_sleep = 0;
        });
        if (item) {
            auto sent = sender.send(std::move(*item), wakes);
            if (!sent) log(LogLevel::Trace, kHubLog, "Subscription '{}': send failed (no receivers): {}", topic, "channel closed");
            // Of a backlog of 1000 samples, 960 are announced in 15 flushes of 64 and the last 40
            // by the callback above, once the stream runs dry.
            if (++unwoken >= kWakeEvery) flush();
            // Counts samples since the last sleep or yield. Wake-ups are flushed before yielding,
            // so that subscribers sharing this runtime are ready to run when the forwarder steps
            // aside.
            if (++since_sleep >= kYieldEvery) {
                flush();
                since_sleep = 0;
                co_await rt::yield_now();
            }
            continue;
        }
        if (item.error().kind() == client::ClientError::Kind::Lagged) {  // logged by stream_recv_poll
            losses->lost(item.error().count());
            continue;
        }
        break;
    }
    // A close can arrive with up to 63 samples sent but not yet announced.
    flush();
    log(LogLevel::Debug, kHubLog, "Subscription ended for topic: {}", topic);
    // Raised before the stream is dropped and before the sender goes with the coroutine, so a
    // caller arriving from here on finds the record unusable and opens a fresh stream instead of
    // joining a channel about to close.
    ended.flag()->store(true, std::memory_order_release);
    client::drop_stream_receiver(std::move(stream));
}

// The acquire load pairs with the release store in topic_forwarder. An ended record may stay in
// the map until it is replaced, released or unregistered, so finding a key there is not enough to
// reuse it.
bool usable(const TopicSubscription& t) { return !t.ended->load(std::memory_order_acquire); }

}  // namespace

// The list holds weak pointers, so a counter's lifetime stays with whoever registered it. Dead
// ones are swept out on each add, which keeps the list from growing as subscribers come and go.
void LossObservers::add(const Counter& c) {
    std::lock_guard l(mu_);
    std::erase_if(counters_, [](const auto& w) { return w.expired(); });
    counters_.push_back(c);
}

// Adds the n lost samples to each counter still alive. Relaxed order is enough for a plain tally
// that publishes no other data.
void LossObservers::lost(std::uint64_t n) {
    std::lock_guard l(mu_);
    for (const auto& w : counters_)
        if (auto c = w.lock()) c->fetch_add(n, std::memory_order_relaxed);
}

// Does nothing for a null counter, a virtual reference or a record that is already gone. The kind
// has to be checked before the cast, because the record pointer itself does not carry its type.
void count_upstream_losses(const HubReference& reference, const LossObservers::Counter& counter) {
    if (!counter || reference.kind != HubReference::Kind::Topic) return;
    if (auto r = reference.record.lock())
        std::static_pointer_cast<TopicSubscription>(r)->loss_observers->add(counter);
}

SubscriptionHub& subscription_hub_init() {
    // Process-wide, deliberately never destroyed; a forked child has its own.
    static auto* hub = new rt::PerProcess<SubscriptionHub>();
    return hub->get([] { return new SubscriptionHub(); });
}

// The runtime is started by the first call that needs it. A start failure is logged and rethrown,
// so callers must expect an exception here.
const rt::Handle& hub_runtime_handle() {
    static auto* runtime = new rt::PerProcess<rt::Runtime>();
    return runtime->get([] {
        // A runtime that cannot be started fails the call that needed it; the next one tries again.
        try {
            return new rt::Runtime(rt::Runtime::multi_thread("subscription-hub", rt::bounded_worker_count(rt::kSharedRuntimeWorkers)));
        } catch (const rt::StartError&) {
            log(LogLevel::Error, kHubLog, "Failed to create background runtime for SubscriptionHub");
            throw;
        }
    }).handle();
}

// Prefers the runtime that the device's own session runs on; a handle that is not direct, or has
// no session, falls back to the hub's. The shared lock covers both the test and the read of the
// session, and the handle is returned by value so nothing refers to the session after unlocking.
rt::Handle stream_runtime(const client::DeviceHandle& h) {
    if (auto* d = h.direct()) {
        std::shared_lock l(d->lock);
        if (d->session) return d->session->runtime_handle();
    }
    return hub_runtime_handle();
}

// -- registration --------------------------------------------------------------------------------

void register_device(std::string_view device_id, std::uint8_t device_type, ParamStorePtr store) {
    // Registering an id again replaces the whole entry under a new generation: the handle, topics
    // and resources set earlier are lost and must be set again. Subscription records of the
    // earlier registration are not touched here.
    auto& hub = subscription_hub_init();
    HubDeviceEntry e;
    e.param_store = std::move(store);
    e.device_type = device_type;
    e.generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    auto entries = hub.device_entries.write();
    (*entries)[std::string(device_id)] = std::move(e);
}

namespace {
// Runs f on the device's entry under the write lock, so f must not touch the registry itself. An
// unknown device is logged and ignored, and the generation stays as it is, so creations in
// progress are not disturbed.
template <class F>
void update_entry(std::string_view device_id, std::string_view op, F&& f) {
    auto& hub = subscription_hub_init();
    auto entries = hub.device_entries.write();
    auto it = entries->find(std::string(device_id));
    if (it == entries->end()) {
        log(LogLevel::Warn, kHubLog, "{}: device '{}' not registered", op, device_id);
        return;
    }
    f(it->second);
}
}  // namespace

// Until a handle is set, subscribe_virtual_global skips the device and join_global_subscriptions
// returns without doing anything, so this comes before either.
void set_device(std::string_view device_id, std::shared_ptr<client::DeviceHandle> handle) {
    update_entry(device_id, "set_device", [&](HubDeviceEntry& e) { e.device = std::move(handle); });
}
// A dependency named here is streamed through subscribe_topic. The set is copied when a virtual
// record is built, so a change affects records created later and not those already running.
void set_real_topics(std::string_view device_id, std::unordered_set<std::string> topics) {
    update_entry(device_id, "set_real_topics", [&](HubDeviceEntry& e) { e.real_topics = std::move(topics); });
}
// Used by the dependency check of a new virtual record: each dependency must be in this set or in
// the device type's virtual table.
void set_real_resources(std::string_view device_id, std::unordered_set<std::string> resources) {
    update_entry(device_id, "set_real_resources", [&](HubDeviceEntry& e) { e.real_resources = std::move(resources); });
}

std::optional<std::uint8_t> hub_device_type(std::string_view device_id) {
    auto& hub = subscription_hub_init();
    auto entries = hub.device_entries.read();
    auto it = entries->find(std::string(device_id));
    if (it == entries->end()) return std::nullopt;
    return it->second.device_type;
}

ParamStorePtr hub_param_store(std::string_view device_id) {
    auto& hub = subscription_hub_init();
    auto entries = hub.device_entries.read();
    auto it = entries->find(std::string(device_id));
    return it == entries->end() ? nullptr : it->second.param_store;
}

// The first row with the name wins. The pointer refers into the table itself, so it is valid for
// as long as that table is.
const VirtualResourceDef* find_virtual_resource_def(std::uint8_t device_type, std::string_view name) {
    for (const auto& d : virtual_resource_defs(device_type)) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

namespace {
// nullopt: the device is not registered.
std::optional<bool> virtual_resource_of(std::string_view device_id, std::string_view name) {
    auto type = hub_device_type(device_id);
    if (!type) return std::nullopt;
    return find_virtual_resource_def(*type, name) != nullptr;
}
}  // namespace

// Answers false for an unregistered device as well as for a name that is not virtual; the warning
// is what tells them apart.
bool is_virtual_resource(std::string_view device_id, std::string_view name) {
    auto v = virtual_resource_of(device_id, name);
    if (!v) log(LogLevel::Warn, kHubLog, "is_virtual_resource: device '{}' not registered", device_id);
    return v.value_or(false);
}

// The entry goes before the records, and that order closes a race with creation. A creator checks
// the generation while holding the map's write lock: if it gets there after the erase it sees a
// changed generation and drops its record; if it got there before, its record is in the map by the
// time the sweep below runs.
void unregister_device(std::string_view device_id) {
    auto& hub = subscription_hub_init();
    const std::string id(device_id);
    bool had;
    {
        auto entries = hub.device_entries.write();
        had = entries->erase(id) != 0;
    }
    if (had) log(LogLevel::Debug, kHubLog, "unregister_device: device '{}' removed from hub", device_id);
    // Records are dropped after the lock is released: the last sender going closes the channel.
    std::vector<std::shared_ptr<TopicSubscription>> topics;
    {
        auto map = hub.topic_subscriptions.write();
        for (auto it = map->begin(); it != map->end();) {
            if (it->first.device_id != id) {
                ++it;
                continue;
            }
            it->second->forwarder.abort();
            log(LogLevel::Debug, kHubLog, "unregister_device: aborted stale subscription for '{}' on '{}' (stream_id={})",
                it->first.name, device_id, it->second->stream_id);
            topics.push_back(std::move(it->second));
            it = map->erase(it);
        }
    }
    // References held by these records are not given back one by one, since they name records of
    // the same device, which are being removed too. Global records have another device id and
    // stay; their forwarders see the source close and leave.
    std::vector<std::shared_ptr<VirtualSubscription>> virtuals;
    {
        auto map = hub.virtual_subscriptions.write();
        for (auto it = map->begin(); it != map->end();) {
            if (it->first.device_id != id) {
                ++it;
                continue;
            }
            it->second->task.abort();
            for (auto& m : it->second->merged) m.forwarder.abort();
            log(LogLevel::Debug, kHubLog, "unregister_device: aborted stale virtual subscription for '{}' on '{}'",
                it->first.name, device_id);
            virtuals.push_back(std::move(it->second));
            it = map->erase(it);
        }
    }
}

// -- device topics -------------------------------------------------------------------------------

SdkResult<TopicSubscribeResult> subscribe_topic(std::string_view device_id, std::string_view topic,
                                                const std::shared_ptr<client::DeviceHandle>& handle) {
    auto& hub = subscription_hub_init();
    HubKey key{std::string(device_id), std::string(topic)};
    {
        // A read lock is enough to raise the atomic count, because erasing a record takes the
        // write lock. A last release waiting for that lock then finds 2 rather than 1, and the
        // record survives.
        auto map = hub.topic_subscriptions.read();
        auto it = map->find(key);
        if (it != map->end() && usable(*it->second)) {
            auto& rec = *it->second;
            const auto count = rec.ref_count.fetch_add(1, std::memory_order_acq_rel) + 1;
            log(LogLevel::Debug, kHubLog, "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})", topic,
                device_id, rec.stream_id, count);
            return TopicSubscribeResult{rec.stream_id, rec.sender.subscribe(), HubReference(it->second)};
        }
    }
    log(LogLevel::Debug, kHubLog, "Creating new subscription for '{}' on device '{}'", topic, device_id);
    // Read before the stream is opened and compared again before the record is stored, so a device
    // that was removed or registered anew in between is noticed.
    const std::uint64_t generation = registration_of(hub, device_id);
    if (!handle) return std::unexpected(SdkError::internal("Device '" + std::string(device_id) + "' has no client handle"));
    // The workers start before the device stream does: their start (tens of ms under a sanitizer,
    // more on a busy machine) would sit between the stream's first samples and the forwarder, and
    // a fast stream overruns its device channel meanwhile (64 samples of a 1 kHz hand).
    (void)hub_runtime_handle();
    // Runs with no hub lock held, since opening a stream may take long. Two callers can therefore
    // both get this far for the same key; the second to reach the write lock gives up its stream.
    auto stream = client::client_subscribe_raw(*handle, topic);
    if (!stream) {
        if (stream.error().kind() == client::ClientError::Kind::PathNotFound) {
            return std::unexpected(SdkError::path_not_found(std::string(topic)));
        }
        return std::unexpected(into_sdk_error(std::move(stream.error())));
    }
    const std::uint16_t stream_id = stream->stream_id();
    // The first receiver exists before the forwarder starts, so this caller misses none of the
    // opening samples.
    auto [sender, first] = rt::broadcast::channel<EncodedSample>(kHubChannelCapacity);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The count is not raised for a new record, so a record must start out already counting its
    // first subscriber.
    auto record = std::make_shared<TopicSubscription>(sender, stream_id, ended);
    record->forwarder = stream_runtime(*handle).spawn(
        topic_forwarder(key.name, std::move(*stream), std::move(sender), RaiseOnEnd(ended), record->loss_observers));

    std::shared_ptr<TopicSubscription> replaced;  // dropped after the lock
    {
        auto map = hub.topic_subscriptions.write();
        auto it = map->find(key);
        // Someone else stored a usable record while this stream was opening. The caller joins that
        // one, and the receiver made above is dropped unused.
        if (it != map->end() && usable(*it->second)) {
            record->forwarder.abort();  // cancels the duplicate device stream
            auto& rec = *it->second;
            rec.ref_count.fetch_add(1, std::memory_order_acq_rel);
            log(LogLevel::Debug, kHubLog, "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})", topic,
                device_id, rec.stream_id);
            return TopicSubscribeResult{rec.stream_id, rec.sender.subscribe(), HubReference(it->second)};
        }
        // A stream opened for a registration that has since gone must not serve later subscribers:
        // the caller gets a closed channel, as if the unregister had come just after.
        if (registration_of(hub, device_id) != generation) {
            record->forwarder.abort();
            log(LogLevel::Debug, kHubLog, "Subscription for '{}' on device '{}' dropped: device unregistered while opening",
                topic, device_id);
            // Tied to the dropped record, so its release never lowers the count of a newer one.
            HubReference gone_ref(record);
            record.reset();
            return TopicSubscribeResult{stream_id, std::move(first), std::move(gone_ref)};
        }
        if (it != map->end()) {  // an ended record: replaced, its subscribers see the close
            it->second->forwarder.abort();
            replaced = std::move(it->second);
            it->second = record;
        } else {
            map->emplace(key, record);
        }
        log(LogLevel::Debug, kHubLog, "Created subscription for '{}' on device '{}' (stream_id={})", topic, device_id,
            stream_id);
    }
    return TopicSubscribeResult{stream_id, std::move(first), HubReference(record)};
}

// A tied reference knows its kind and goes straight there. An untied one is placed by evidence, in
// order: the global id, a virtual record under the key, a virtual row in the device's table, and
// otherwise a topic.
void release_subscription(std::string_view device_id, std::string_view name, const HubReference& reference) {
    if (reference.tied) {
        if (reference.kind == HubReference::Kind::Virtual) return release_virtual(device_id, name, reference);
        return release_topic(device_id, name, reference);
    }
    auto& hub = subscription_hub_init();
    if (device_id == kGlobalDeviceId) return release_virtual(device_id, name, reference);
    HubKey key{std::string(device_id), std::string(name)};
    bool virtual_key;
    {
        auto map = hub.virtual_subscriptions.read();
        virtual_key = map->contains(key);
    }
    if (virtual_key) return release_virtual(device_id, name, reference);
    // Quietly: a late release after the device was removed finds nothing and says nothing.
    if (virtual_resource_of(device_id, name).value_or(false)) return release_virtual(device_id, name, reference);
    release_topic(device_id, name, reference);
}

// Unknown keys are ignored, and so is a reference tied to a record that has since been replaced,
// which keeps a late release from ending somebody else's subscription.
void release_topic(std::string_view device_id, std::string_view name, const HubReference& reference) {
    auto& hub = subscription_hub_init();
    HubKey key{std::string(device_id), std::string(name)};
    std::shared_ptr<TopicSubscription> gone;  // dropped after the lock
    {
        auto map = hub.topic_subscriptions.write();
        auto it = map->find(key);
        if (it == map->end()) return;
        if (!reference.names(it->second.get())) return;
        auto& rec = *it->second;
        const auto old = rec.ref_count.fetch_sub(1, std::memory_order_acq_rel);
        // The subtraction has already wrapped the unsigned count, so it is put back. Both steps
        // happen under the write lock, and readers of the count hold the read lock, so the wrapped
        // value is not seen.
        if (old == 0) {
            rec.ref_count.fetch_add(1, std::memory_order_acq_rel);
            log(LogLevel::Warn, kHubLog, "Attempted to release subscription for '{}' on device '{}' with ref_count already 0",
                name, device_id);
            return;
        }
        log(LogLevel::Debug, kHubLog, "Releasing subscription for '{}' on device '{}' (ref_count: {} -> {})", name, device_id,
            old, old - 1);
        // With two subscribers, the first release sees old == 2 and leaves the record running; the
        // second sees old == 1 and takes it down.
        if (old == 1) {
            log(LogLevel::Debug, kHubLog, "Cleaning up subscription for topic '{}' on device '{}'", name, device_id);
            rec.forwarder.abort();
            gone = std::move(it->second);
            map->erase(it);
        }
    }
}

std::uint64_t hub_registration(std::string_view device_id) { return registration_of(subscription_hub_init(), device_id); }

// Each lock is released at the end of its statement, so the three numbers may belong to slightly
// different moments.
HubCounts hub_counts() {
    auto& hub = subscription_hub_init();
    HubCounts c;
    c.devices = hub.device_entries.read()->size();
    c.topics = hub.topic_subscriptions.read()->size();
    c.virtuals = hub.virtual_subscriptions.read()->size();
    return c;
}

// An ended record still in the map is reported with its count; nullopt means there is no record at
// all.
std::optional<std::uint64_t> topic_ref_count(std::string_view device_id, std::string_view topic) {
    auto& hub = subscription_hub_init();
    auto map = hub.topic_subscriptions.read();
    auto it = map->find(HubKey{std::string(device_id), std::string(topic)});
    if (it == map->end()) return std::nullopt;
    return it->second->ref_count.load();
}

}  // namespace kova::sdk

namespace kova::sdk {

// For a global record, pass the global device id; a device's own id finds the per-device record
// feeding it.
std::optional<std::uint64_t> virtual_ref_count(std::string_view device_id, std::string_view resource) {
    auto& hub = subscription_hub_init();
    auto map = hub.virtual_subscriptions.read();
    auto it = map->find(HubKey{std::string(device_id), std::string(resource)});
    if (it == map->end()) return std::nullopt;
    return it->second->ref_count.load();
}

}  // namespace kova::sdk
