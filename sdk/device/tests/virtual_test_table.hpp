// A test-only table of host-computed resources for three made-up device types, and an echo
// handler that counts its starts and ends. Shared by the hub tests, the stress test and the
// benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kova/sdk/subscription_hub.hpp"
#include "test_backend.hpp"

namespace kova::sdk::test::vt {

// Gives the hub a fixed dependency graph for three device types and counts how many handlers
// started and ended. install() makes tables() the source of virtual resources, and
// register_test_device() then registers a device whose real topics and resources feed that graph.
// The factories in the tables raise started and ended, and wait_all_handlers_ended() waits until
// the two agree. Both counters belong to the process, so tests that run in one process share them.
inline constexpr std::uint8_t kTypeA = 200, kTypeB = 201, kTypeFailing = 202;

inline std::atomic<std::uint64_t> started{0}, ended{0};
inline std::function<void()> on_factory;  // runs inside the echo factory (tests only, single thread)

// Counts in the destructor, so an end is recorded however the handler that owns it goes away.
struct EndCount {
    ~EndCount() { ended.fetch_add(1); }
};

// Republishes every input sample unchanged.
inline SdkResult<SampleReceiver> echo_factory(SampleReceiver input, ParamStorePtr, DepParams, const rt::Handle& rt) {
    // Runs before the start is counted, so a hook that reads started does not yet see this
    // handler.
    if (on_factory) on_factory();
    started.fetch_add(1);
    // Shared, so copies of the lambda hold one EndCount and ended rises once, when the last copy
    // is destroyed. If spawn_handler fails, the lambda still dies and the counters balance again.
    auto end = std::make_shared<EndCount>();
    return spawn_handler(rt, std::move(input), {.log_target = "test::echo", .name = "echo handler"},
                         [end](const EncodedSample& s) -> std::optional<EncodedSample> { return s; });
}

// Touches neither counter, so a refused start leaves started and ended in balance.
inline SdkResult<SampleReceiver> refusing_factory(SampleReceiver, ParamStorePtr, DepParams, const rt::Handle&) {
    return std::unexpected(SdkError::internal("test factory refused"));
}

// Publishes the device value it was given, then ends (its input is closed).
inline SdkResult<SampleReceiver> value_factory(SampleReceiver, ParamStorePtr, DepParams deps, const rt::Handle&) {
    // Both counters move here because no handler outlives this call.
    started.fetch_add(1);
    ended.fetch_add(1);
    // The receiver is created together with the channel, so it exists before the send below. tx
    // dies on return, which leaves rx with one sample and then a closed channel.
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(kHandlerChannelCapacity);
    (void)tx.send(make_sample(deps["le_value"]));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
}

inline std::uint16_t bytes_schema() { return 0x11; }

// Returns a view, so the tables are function statics: they are built on the first call and outlive
// each span handed out.
inline std::span<const VirtualResourceDef> tables(std::uint8_t type) {
    using A = ResourceAccess;
    static const std::vector<ResourceAccess> sub{A::Sub};
    // Among the shapes here are a diamond (top needs left and right, both need base), a cycle (A
    // needs B, B needs A), and topic/c, which is a virtual entry as well as a real topic of the
    // test device. The entry unmet names nowhere, which register_test_device() does not list.
    static const std::vector<VirtualResourceDef> a{
        {.name = "base", .dependencies = {"topic/a"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "left", .dependencies = {"base"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "right", .dependencies = {"base"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "top", .dependencies = {"left", "right"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "A", .dependencies = {"topic/b", "B"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "B", .dependencies = {"topic/c", "A"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "dep_fails", .dependencies = {"topic/a", "base", "ghost"}, .operations = sub, .factory = echo_factory,
         .output_schema_id = 0x11},
        {.name = "factory_fails", .dependencies = {"topic/a", "base"}, .operations = sub, .factory = refusing_factory,
         .output_schema_id = 0x11},
        {.name = "unmet", .dependencies = {"nowhere"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "param", .operations = {A::Get, A::Set}, .output_schema_id = 0x0A},
        {.name = "from_value", .dependencies = {"le_value"}, .operations = sub, .factory = value_factory,
         .output_schema_id = 0x11},
        {.name = "over_topic", .dependencies = {"topic/c"}, .operations = sub, .factory = echo_factory,
         .output_schema_id = 0x11},
        {.name = "topic/c", .dependencies = {"topic/a"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "glob", .dependencies = {"topic/a"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11,
         .global = true},
        {.name = "chain2", .dependencies = {"base"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "chain3", .dependencies = {"chain2"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11},
        {.name = "hidden", .dependencies = {"topic/a"}, .operations = sub, .factory = echo_factory,
         .output_schema_id = 0x11, .internal = true},
        {.name = "from_param", .dependencies = {"param"}, .operations = sub, .factory = echo_factory,
         .output_schema_id = 0x11},
    };
    // Repeats the global entry glob under a second device type, while the third type has a glob
    // whose factory refuses.
    static const std::vector<VirtualResourceDef> b{
        {.name = "glob", .dependencies = {"topic/a"}, .operations = sub, .factory = echo_factory, .output_schema_id = 0x11,
         .global = true},
    };
    static const std::vector<VirtualResourceDef> failing{
        {.name = "glob", .dependencies = {"topic/a"}, .operations = sub, .factory = refusing_factory,
         .output_schema_id = 0x11, .global = true},
    };
    switch (type) {
    case kTypeA: return a;
    case kTypeB: return b;
    case kTypeFailing: return failing;
    // Other device types keep their built-in definitions while this source is installed.
    default: return builtin_virtual_resource_defs(type);
    }
}

inline void install() { set_virtual_table_source(&tables); }

inline std::shared_ptr<client::DeviceHandle> register_test_device(const std::string& sn, std::uint8_t type,
                                                                  std::shared_ptr<CountingBackend> b) {
    auto h = counting_handle(b, sn);
    register_device(sn, type, param_store_new(sn, type, std::nullopt, {}));
    set_device(sn, h);
    set_real_topics(sn, {"topic/a", "topic/b", "topic/c", "ghost"});
    // le_value is listed here but not among the topics above, while the other four names are in
    // both lists.
    set_real_resources(sn, {"topic/a", "topic/b", "topic/c", "ghost", "le_value"});
    return h;
}

// Handlers end by themselves (input closed, or no receiver at their next look).
inline bool wait_all_handlers_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (started.load() != ended.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kova::sdk::test::vt
