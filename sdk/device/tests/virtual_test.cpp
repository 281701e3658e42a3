// Virtual and global subscriptions of the hub over a test-only table: reuse, chains, cycles,
// failures and their releases, stopped records, removal while creating, merged providers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kova/sdk/device.hpp"
#include "kova/sdk/device_ops.hpp"
#include "log_capture.hpp"
#include "test_backend.hpp"
#include "virtual_test_table.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;
using test::vt::kTypeA;
using test::vt::kTypeB;
using test::vt::kTypeFailing;

struct VirtualHub : ::testing::Test {
    void SetUp() override {
        test::private_home();
        test::vt::install();
    }
    void TearDown() override {
        for (auto& sn : sns) unregister_device(sn);
        EXPECT_TRUE(test::vt::wait_all_handlers_ended());
        set_virtual_table_source(nullptr);
    }
    std::shared_ptr<client::DeviceHandle> add(const std::string& sn, std::uint8_t type,
                                              std::shared_ptr<test::CountingBackend> b = nullptr) {
        if (!b) b = std::make_shared<test::CountingBackend>();
        backends[sn] = b;
        sns.push_back(sn);
        return test::vt::register_test_device(sn, type, b);
    }
    std::vector<std::string> sns;
    std::map<std::string, std::shared_ptr<test::CountingBackend>> backends;
};

TEST_F(VirtualHub, ReuseCountsTwoAndStartsOneHandler) {
    auto h = add("SN-V1", kTypeA);
    kova_test::LogCapture logs;
    const auto started = test::vt::started.load();
    auto a = subscribe_virtual_untyped("SN-V1", "base", h);
    ASSERT_TRUE(a) << a.error();
    auto b = subscribe_virtual_untyped("SN-V1", "base", h);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(test::vt::started.load() - started, 1u);
    EXPECT_EQ(logs.count("Reusing virtual subscription for 'base' on device 'SN-V1' (ref_count=2, recursive)"), 1u);
    EXPECT_EQ(topic_ref_count("SN-V1", "topic/a"), 1u);  // the dependency was not subscribed again
    // Both subscribers see the handler's samples.
    ASSERT_TRUE(backends["SN-V1"]->send("topic/a", test::sample({7})));
    for (auto* s : {&*a, &*b}) {
        auto got = s->receiver.recv_blocking();
        ASSERT_TRUE(got);
        EXPECT_EQ(**got, std::vector<std::uint8_t>({7}));
    }
    release_subscription("SN-V1", "base", a->reference);
    EXPECT_EQ(logs.count("Cleaning up virtual subscription for 'base'"), 0u);
    EXPECT_EQ(virtual_ref_count("SN-V1", "base"), 1u);
    release_subscription("SN-V1", "base", b->reference);
    EXPECT_EQ(logs.count("Cleaning up virtual subscription for 'base' on device 'SN-V1'"), 1u);
    EXPECT_EQ(hub_counts().virtuals, 0u);
    EXPECT_EQ(topic_ref_count("SN-V1", "topic/a"), std::nullopt);
}

TEST_F(VirtualHub, DiamondCreatesTheSharedLevelOnceAndTearsDownFromTheTop) {
    auto h = add("SN-V2", kTypeA);
    kova_test::LogCapture logs;
    const auto started = test::vt::started.load();
    auto top = subscribe_virtual_untyped("SN-V2", "top", h);
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(test::vt::started.load() - started, 4u);  // top, left, right, base
    EXPECT_EQ(virtual_ref_count("SN-V2", "base"), 2u);
    EXPECT_EQ(virtual_ref_count("SN-V2", "left"), 1u);
    EXPECT_EQ(logs.count("Circular dependency"), 0u);
    ASSERT_TRUE(backends["SN-V2"]->send("topic/a", test::sample({1, 2})));
    auto got = top->receiver.recv_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->size(), 2u);

    logs.take();
    release_subscription("SN-V2", "top", top->reference);
    std::vector<std::string> order;
    for (auto& l : logs.take()) {
        if (l.text.starts_with("Cleaning up virtual subscription for ")) order.push_back(l.text.substr(37, l.text.find('\'', 38) - 37));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"'top", "'left", "'right", "'base"}));
    auto c = hub_counts();
    EXPECT_EQ(c.virtuals, 0u);
    EXPECT_EQ(c.topics, 0u);
}

TEST_F(VirtualHub, CycleFailsWithItsTextAndGivesBackWhatItTook) {
    auto h = add("SN-V3", kTypeA);
    auto held = subscribe_topic("SN-V3", "topic/b", h);  // a holder from before, whose count must stay
    ASSERT_TRUE(held);
    auto r = subscribe_virtual_untyped("SN-V3", "A", h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: Circular dependency detected: 'A' depends on itself");
    EXPECT_EQ(topic_ref_count("SN-V3", "topic/b"), 1u);
    EXPECT_EQ(topic_ref_count("SN-V3", "topic/c"), std::nullopt);
    EXPECT_EQ(hub_counts().virtuals, 0u);
    // Entered through the typed front end the resource itself is on the path too.
    Device d{"SN-V3", h, hub_param_store("SN-V3"), nullptr};
    auto typed = subscribe_typed<std::vector<std::uint8_t>>(d, "A");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().to_string(), "Internal error: Circular dependency detected: 'A' depends on itself");
    release_subscription("SN-V3", "topic/b", held->reference);
}

TEST_F(VirtualHub, FailuresLeaveEarlierDependenciesAsTheyWere) {
    auto h = add("SN-V4", kTypeA);
    auto a = subscribe_topic("SN-V4", "topic/a", h);
    auto base = subscribe_virtual_untyped("SN-V4", "base", h);
    ASSERT_TRUE(a && base);
    struct Case {
        const char* resource;
        const char* text;
    };
    for (const Case& c : {Case{"dep_fails", "Path not found: ghost"},
                          Case{"factory_fails", "Internal error: test factory refused"},
                          Case{"unmet", "Dependency not met for virtual resource 'unmet': missing 'nowhere'"},
                          Case{"param", "Internal error: No handler for virtual resource 'param'"},
                          Case{"no_such", "Path not found: no_such"}}) {
        const auto started = test::vt::started.load();
        auto r = subscribe_virtual_untyped("SN-V4", c.resource, h);
        ASSERT_FALSE(r) << c.resource;
        EXPECT_EQ(r.error().to_string(), c.text) << c.resource;
        EXPECT_EQ(topic_ref_count("SN-V4", "topic/a"), 2u) << c.resource;
        EXPECT_EQ(virtual_ref_count("SN-V4", "base"), 1u) << c.resource;
        EXPECT_EQ(topic_ref_count("SN-V4", "topic/b"), std::nullopt) << c.resource;
        EXPECT_EQ(hub_counts().virtuals, 1u) << c.resource;
        if (std::string_view(c.resource) != "factory_fails") EXPECT_EQ(test::vt::started.load(), started) << c.resource;
    }
    auto missing = subscribe_virtual_untyped("SN-NONE", "base", h);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Internal error: Device 'SN-NONE' not registered");
    release_subscription("SN-V4", "base", base->reference);
    release_subscription("SN-V4", "topic/a", a->reference);
    EXPECT_EQ(hub_counts().topics, 0u);
}

TEST_F(VirtualHub, ValueDependencyReachesTheFactoryWithAClosedInput) {
    auto h = add("SN-V5", kTypeA);
    auto r = subscribe_virtual_untyped("SN-V5", "from_value", h);
    ASSERT_TRUE(r) << r.error();
    // The test handler publishes what it was given: the GET reply, then "closed" when its input closes.
    auto got = r->receiver.recv_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, std::vector<std::uint8_t>({1, 2, 3}));
    release_subscription("SN-V5", "from_value", r->reference);
}

TEST_F(VirtualHub, NameThatIsBothTopicAndRecordIsHeldAndReleasedAsATopic) {
    auto h = add("SN-V6", kTypeA);
    auto r = subscribe_virtual_untyped("SN-V6", "over_topic", h);  // depends on "topic/c", also a record
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(topic_ref_count("SN-V6", "topic/c"), 1u);
    EXPECT_EQ(virtual_ref_count("SN-V6", "topic/c"), std::nullopt);
    auto other = subscribe_virtual_untyped("SN-V6", "topic/c", h);  // the record of that name, held by someone else
    ASSERT_TRUE(other) << other.error();
    release_subscription("SN-V6", "over_topic", r->reference);
    EXPECT_EQ(topic_ref_count("SN-V6", "topic/c"), std::nullopt);
    EXPECT_EQ(virtual_ref_count("SN-V6", "topic/c"), 1u);
    release_subscription("SN-V6", "topic/c", other->reference);
    EXPECT_EQ(hub_counts().virtuals, 0u);
}

TEST_F(VirtualHub, StoppedRecordIsReplacedNotReused) {
    auto h = add("SN-V7", kTypeA);
    auto first = subscribe_virtual_untyped("SN-V7", "base", h);
    ASSERT_TRUE(first);
    kova_test::LogCapture logs;
    first->receiver = SampleReceiver(rt::broadcast::channel<EncodedSample>(1).second);  // the subscriber's receiver is gone
    ASSERT_TRUE(backends["SN-V7"]->send("topic/a", test::sample({1})));  // the handler finds no receiver and stops
    for (int i = 0; i < 500 && logs.count("no receivers, stopping handler") == 0; ++i) {
        backends["SN-V7"]->send("topic/a", test::sample({1}));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(logs.count("Virtual subscription 'base': no receivers, stopping handler"), 1u);
    auto second = subscribe_virtual_untyped("SN-V7", "base", h);
    ASSERT_TRUE(second);
    EXPECT_EQ(logs.count("Reusing virtual subscription"), 0u);
    ASSERT_TRUE(backends["SN-V7"]->send("topic/a", test::sample({9})));
    // Earlier samples may still be on their way through the device stream; the new one arrives.
    bool nine = false;
    for (int i = 0; i < 1000 && !nine; ++i) {
        auto got = second->receiver.recv_blocking();
        ASSERT_TRUE(got);
        nine = **got == std::vector<std::uint8_t>({9});
    }
    EXPECT_TRUE(nine);
    // The late release of the first holder touches nothing of the new record.
    release_subscription("SN-V7", "base", first->reference);
    EXPECT_EQ(virtual_ref_count("SN-V7", "base"), 1u);
    release_subscription("SN-V7", "base", second->reference);
    EXPECT_EQ(hub_counts().virtuals, 0u);
    EXPECT_EQ(hub_counts().topics, 0u);
}

TEST_F(VirtualHub, TypedFrontEndChecksTypeThenSubscribability) {
    auto h = add("SN-V8", kTypeA);
    Device d{"SN-V8", h, hub_param_store("SN-V8"), nullptr};
    auto wrong = subscribe_typed<float>(d, "base");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "Internal error: Type mismatch for 'base': expected Vec<u8>, got f32");
    auto param = subscribe_typed<double>(d, "param");
    ASSERT_FALSE(param);
    EXPECT_EQ(param.error().to_string(), "Internal error: Virtual resource 'param' is not subscribable");
    auto ok = subscribe_typed<std::vector<std::uint8_t>>(d, "base");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(backends["SN-V8"]->send("topic/a", test::sample({3, 4, 5, 6})));
    auto got = ok->recv_blocking();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::vector<std::uint8_t>({4, 5, 6}));  // postcard: length 3, then the bytes
}

TEST_F(VirtualHub, DeviceRemovedWhileCreatingLeavesNoRecord) {
    auto h = add("SN-V9", kTypeA);
    test::vt::on_factory = [] { unregister_device("SN-V9"); };
    auto r = subscribe_virtual_untyped("SN-V9", "base", h);
    test::vt::on_factory = nullptr;
    ASSERT_TRUE(r);  // as if the removal came just after: the channel closes
    EXPECT_FALSE(r->receiver.recv_blocking().has_value());
    auto c = hub_counts();
    EXPECT_EQ(c.virtuals, 0u);
    EXPECT_EQ(c.topics, 0u);
}

// -- global ------------------------------------------------------------------------------------

std::multiset<std::uint8_t> take_firsts(SampleReceiver& rx, std::size_t n) {
    std::multiset<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto s = rx.recv_blocking();
        if (!s) break;
        out.insert((**s)[0]);
    }
    return out;
}

TEST_F(VirtualHub, GlobalMergesTwoProvidersAndSurvivesOneLeaving) {
    add("SN-G1", kTypeA);
    add("SN-G2", kTypeB);
    kova_test::LogCapture logs;
    auto g = subscribe_virtual_global("glob");
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(logs.count("Created global virtual subscription for 'glob' (merged 2 device(s))"), 1u);
    EXPECT_EQ(logs.count("found 2 device(s) for global resource 'glob'"), 1u);
    ASSERT_TRUE(backends["SN-G1"]->send("topic/a", test::sample({1})));
    ASSERT_TRUE(backends["SN-G2"]->send("topic/a", test::sample({2})));
    EXPECT_EQ(take_firsts(g->receiver, 2), (std::multiset<std::uint8_t>{1, 2}));
    auto again = subscribe_virtual_global("glob");
    ASSERT_TRUE(again);
    EXPECT_EQ(logs.count("Reusing global virtual subscription for 'glob' (ref_count=2)"), 1u);
    release_subscription(kGlobalDeviceId, "glob", again->reference);

    unregister_device("SN-G1");
    for (int i = 0; i < 500 && logs.count("from device 'SN-G1': source closed") == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(logs.count("Global merge forwarder for 'glob' from device 'SN-G1': source closed"), 1u);
    // The device's stream is let go by the forwarder's task as it ends, just after its log line.
    bool still_held = true;
    for (int i = 0; i < 500 && (still_held = backends["SN-G1"]->send("topic/a", test::sample({1}))); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(still_held);
    ASSERT_TRUE(backends["SN-G2"]->send("topic/a", test::sample({2})));
    ASSERT_TRUE(backends["SN-G2"]->send("topic/a", test::sample({2})));
    EXPECT_EQ(take_firsts(g->receiver, 2), (std::multiset<std::uint8_t>{2, 2}));
    // A per-device holder of the same resource never lowers the global count.
    release_virtual("SN-G1", "glob", HubReference(std::make_shared<int>(0), HubReference::Kind::Virtual));
    EXPECT_EQ(virtual_ref_count(kGlobalDeviceId, "glob"), 1u);
    release_subscription(kGlobalDeviceId, "glob", g->reference);
    auto c = hub_counts();
    EXPECT_EQ(c.virtuals, 0u);
    EXPECT_EQ(c.topics, 0u);
}

// What a subscriber of the merged channel holds: (device byte, sequence byte) pairs, or the end.
struct Taken {
    std::vector<std::pair<int, int>> samples;
    bool closed = false;
};
// Gives up after 5 s, so a stream that went quiet fails the test rather than hanging it.
Taken take(SampleReceiver& rx, std::size_t n) {
    Taken t;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (t.samples.size() < n && std::chrono::steady_clock::now() < end) {
        auto s = rx.try_recv();
        if (s) {
            t.samples.emplace_back((**s)[0], (**s)[1]);
        } else if (s.error().kind == rt::broadcast::TryRecvError::Closed) {
            t.closed = true;
            break;
        } else if (s.error().kind == rt::broadcast::TryRecvError::Empty) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return t;
}

// A provider leaving takes only its own forwarder; new subscribers join the running record; a
// provider connecting later is merged into it; the last provider leaving leaves the record open
// for its holders, and the provider that comes back feeds the same subscribers.
TEST_F(VirtualHub, GlobalRecordKeepsItsSubscribersWhileProvidersLeaveAndJoin) {
    add("SN-J1", kTypeA);
    add("SN-J2", kTypeB);
    kova_test::LogCapture logs;
    auto s1 = subscribe_virtual_global("glob");
    ASSERT_TRUE(s1) << s1.error();
    auto send = [&](const char* sn, int dev, int seq) {
        ASSERT_TRUE(backends[sn]->send("topic/a", test::sample({static_cast<std::uint8_t>(dev), static_cast<std::uint8_t>(seq)})));
    };
    send("SN-J1", 1, 0);
    send("SN-J2", 2, 0);
    EXPECT_EQ(take(s1->receiver, 2).samples.size(), 2u);

    unregister_device("SN-J1");
    for (int i = 0; i < 500 && logs.count("from device 'SN-J1': source closed") == 0; ++i) std::this_thread::sleep_for(2ms);
    auto s2 = subscribe_virtual_global("glob");
    auto s3 = subscribe_virtual_global("glob");
    ASSERT_TRUE(s2 && s3);
    EXPECT_EQ(logs.count("Reusing global virtual subscription for 'glob' (ref_count=3)"), 1u);
    EXPECT_EQ(logs.count("Created global virtual subscription"), 1u);  // the record was not replaced
    for (int seq = 1; seq <= 3; ++seq) send("SN-J2", 2, seq);
    const std::vector<std::pair<int, int>> from_two{{2, 1}, {2, 2}, {2, 3}};
    for (auto* s : {&*s1, &*s2, &*s3}) {
        auto t = take(s->receiver, 3);
        EXPECT_FALSE(t.closed);
        EXPECT_EQ(t.samples, from_two);
    }
    release_subscription(kGlobalDeviceId, "glob", s2->reference);
    EXPECT_EQ(virtual_ref_count(kGlobalDeviceId, "glob"), 2u);

    // The device connects again: merged into the running record, once however often it is told.
    test::vt::register_test_device("SN-J1", kTypeA, backends["SN-J1"]);
    join_global_subscriptions("SN-J1");
    join_global_subscriptions("SN-J1");
    EXPECT_EQ(logs.count("Merged device 'SN-J1' into global virtual subscription for 'glob' (2 device(s))"), 1u);
    EXPECT_EQ(virtual_ref_count("SN-J1", "glob"), 1u);
    for (int seq = 4; seq <= 6; ++seq) {
        send("SN-J1", 1, seq);
        send("SN-J2", 2, seq);
    }
    for (auto* s : {&*s1, &*s3}) {
        auto t = take(s->receiver, 6);
        std::vector<std::pair<int, int>> one, two;
        for (auto p : t.samples) (p.first == 1 ? one : two).push_back(p);
        EXPECT_EQ(one, (std::vector<std::pair<int, int>>{{1, 4}, {1, 5}, {1, 6}}));
        EXPECT_EQ(two, (std::vector<std::pair<int, int>>{{2, 4}, {2, 5}, {2, 6}}));
    }

    // Both gone: the record stays for its two holders, whose streams do not end.
    unregister_device("SN-J1");
    unregister_device("SN-J2");
    for (int i = 0; i < 500 && logs.count("no provider left, waiting for one") == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(logs.count("Global virtual subscription 'glob': no provider left, waiting for one"), 1u);
    for (auto* s : {&*s1, &*s3}) {
        auto t = take(s->receiver, 1);
        EXPECT_FALSE(t.closed);
        EXPECT_TRUE(t.samples.empty());
    }
    EXPECT_EQ(virtual_ref_count(kGlobalDeviceId, "glob"), 2u);

    // The last one comes back: merged into the same record, its samples reach both holders.
    test::vt::register_test_device("SN-J2", kTypeB, backends["SN-J2"]);
    join_global_subscriptions("SN-J2");
    EXPECT_EQ(logs.count("Merged device 'SN-J2' into global virtual subscription for 'glob' (1 device(s))"), 1u);
    for (int seq = 7; seq <= 8; ++seq) send("SN-J2", 2, seq);
    for (auto* s : {&*s1, &*s3}) {
        auto t = take(s->receiver, 2);
        EXPECT_FALSE(t.closed);
        EXPECT_EQ(t.samples, (std::vector<std::pair<int, int>>{{2, 7}, {2, 8}}));
    }
    EXPECT_EQ(logs.count("Created global virtual subscription"), 1u);
    // Released by its holders, the record goes with what it holds.
    release_subscription(kGlobalDeviceId, "glob", s1->reference);
    release_subscription(kGlobalDeviceId, "glob", s3->reference);
    EXPECT_EQ(virtual_ref_count(kGlobalDeviceId, "glob"), std::nullopt);
    unregister_device("SN-J2");
    EXPECT_EQ(hub_counts().virtuals, 0u);
}

TEST_F(VirtualHub, GlobalWithOneFailingProviderAndWithNone) {
    add("SN-G3", kTypeA);
    add("SN-G4", kTypeFailing);
    kova_test::LogCapture logs;
    auto g = subscribe_virtual_global("glob");
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(logs.count("Created global virtual subscription for 'glob' (merged 1 device(s))"), 1u);
    EXPECT_EQ(logs.count("failed to create per-device subscription for 'glob' on device 'SN-G4', skipping: Internal error: test factory refused"), 1u);
    release_subscription(kGlobalDeviceId, "glob", g->reference);

    auto none = subscribe_virtual_global("base");  // a record of that name, but not global
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Path not found: base");
    EXPECT_EQ(logs.count("subscribe_virtual_global: no devices found with global resource 'base'"), 1u);

    unregister_device("SN-G3");
    auto failing = subscribe_virtual_global("glob");
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().to_string(), "Internal error: test factory refused");
    EXPECT_EQ(hub_counts().virtuals, 0u);
}

TEST_F(VirtualHub, TypedGlobalSubscriptionChecksTheTypeAndDecodes) {
    add("SN-G6", kTypeA);
    auto wrong = subscribe_global_typed<float>("glob");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "Internal error: Type mismatch for global 'glob': expected Vec<u8>, got f32");
    EXPECT_EQ(hub_counts().virtuals, 0u);
    auto sub = subscribe_global_typed<std::vector<std::uint8_t>>("glob");
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_EQ(sub->device_id(), kGlobalDeviceId);
    ASSERT_TRUE(backends["SN-G6"]->send("topic/a", test::sample({2, 8, 9})));
    auto got = sub->recv_blocking();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::vector<std::uint8_t>({8, 9}));
    sub->close();
    EXPECT_EQ(hub_counts().virtuals, 0u);
}

TEST_F(VirtualHub, GlobalCleanupNeverReleasesANewerRecordOfAReRegisteredDevice) {
    auto h = add("SN-G5", kTypeA);
    auto g = subscribe_virtual_global("glob");
    ASSERT_TRUE(g);
    unregister_device("SN-G5");
    h = test::vt::register_test_device("SN-G5", kTypeA, backends["SN-G5"]);
    auto own = subscribe_virtual_untyped("SN-G5", "glob", h);
    ASSERT_TRUE(own);
    release_subscription(kGlobalDeviceId, "glob", g->reference);
    EXPECT_EQ(virtual_ref_count("SN-G5", "glob"), 1u);
    release_subscription("SN-G5", "glob", own->reference);
    EXPECT_EQ(hub_counts().virtuals, 0u);
}

// -- listings and the built-in tables ----------------------------------------------------------

std::vector<std::string> paths(const auto& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

TEST_F(VirtualHub, ListingsFollowAvailabilityAndTheInternalFlag) {
    add("SN-L1", kTypeA);
    add("SN-L2", kTypeB);
    kova_test::LogCapture logs;
    const std::vector<std::string> offered{"base",   "left",    "right",     "top",   "dep_fails", "factory_fails",
                                           "from_value", "over_topic", "topic/c", "glob", "chain2", "chain3"};
    auto with_from_param = offered;
    with_from_param.push_back("from_param");  // a parameter record counts as met
    EXPECT_EQ(paths(available_virtual_topics("SN-L1", false)), with_from_param);
    auto with_hidden = offered;
    with_hidden.push_back("hidden");
    with_hidden.push_back("from_param");
    EXPECT_EQ(paths(available_virtual_topics("SN-L1", true)), with_hidden);
    // The cycle and the unmet chain are left out, with the record that says why (once per listing).
    EXPECT_EQ(logs.count("virtual topic 'A' unavailable: dependency check failed (deps=[\"topic/b\", \"B\"], real="), 2u);
    EXPECT_EQ(logs.count("virtual topic 'unmet' unavailable: dependency check failed (deps=[\"nowhere\"]"), 2u);

    auto resources = available_virtual_resources("SN-L1", false);
    auto names = paths(resources);
    EXPECT_EQ(std::count(names.begin(), names.end(), "param"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "hidden"), 0);
    auto param = std::find_if(resources.begin(), resources.end(), [](auto& r) { return r.path == "param"; });
    EXPECT_TRUE(param->can_get && param->can_set && !param->can_sub);
    names = paths(available_virtual_resources("SN-L1", true));
    EXPECT_EQ(std::count(names.begin(), names.end(), "hidden"), 1);

    auto glob = std::find_if(resources.begin(), resources.end(), [](auto& r) { return r.path == "glob"; });
    ASSERT_NE(glob, resources.end());
    std::vector<TopicEntry> all = available_virtual_topics("SN-L1", true);
    auto second = available_virtual_topics("SN-L2", true);
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(paths(unique_global_topics(all)), std::vector<std::string>{"glob"});

    EXPECT_TRUE(available_virtual_topics("SN-NOBODY", true).empty());
    EXPECT_EQ(logs.count("available_virtual_topics: device 'SN-NOBODY' not registered"), 1u);
}

TEST(BuiltinTables, ShapeAndGloveRecordsWithoutHandler) {
    EXPECT_EQ(builtin_virtual_resource_defs(1).size(), 28u);
    EXPECT_EQ(builtin_virtual_resource_defs(2).size(), 2u);
    EXPECT_EQ(builtin_virtual_resource_defs(254).size(), 1u);
    EXPECT_TRUE(builtin_virtual_resource_defs(3).empty());
    EXPECT_TRUE(builtin_virtual_resource_defs(0).empty());
    std::vector<std::string> globals;
    for (const auto& d : builtin_virtual_resource_defs(1)) {
        if (d.global) globals.emplace_back(d.name);
        EXPECT_EQ(d.has(ResourceAccess::Sub), !d.dependencies.empty() && d.name != "upgrade") << d.name;
    }
    EXPECT_EQ(globals, (std::vector<std::string>{"tf_static", "tf"}));
    EXPECT_TRUE(is_param_resource(1, "calibration.hand_profile"));
    EXPECT_FALSE(is_param_resource(1, "emf_poses"));
    EXPECT_FALSE(is_param_resource(1, "upgrade"));
    EXPECT_EQ(find_virtual_resource_def(1, "imu_data/palm"), &builtin_virtual_resource_defs(1)[14]);
    EXPECT_EQ(find_virtual_resource_def(1, "Imu_data/palm"), nullptr);
    EXPECT_EQ(find_virtual_resource_def(1, "/imu_data/palm"), nullptr);
}

}  // namespace
}  // namespace kova::sdk

namespace kova::sdk {
namespace {

// A handler that finds a backlog on its input publishes it without suspending; the reader it
// wakes must still get every sample, not lose the burst beyond the output's capacity. One worker:
// with more, a reader whose thread the system preempts can be overrun by any unpaced burst.
TEST(HandlerLoop, BacklogLongerThanTheOutputReachesAWaitingReader) {
    for (unsigned workers : {1u}) {
        auto runtime = rt::Runtime::multi_thread("handler-loop-test", workers);
        auto [in_tx, in_rx] = rt::broadcast::channel<EncodedSample>(512);
        auto [out_tx, out_rx] = rt::broadcast::channel<EncodedSample>(kHandlerChannelCapacity);
        constexpr int kBurst = 200;
        auto reader = runtime.handle().spawn([](SampleReceiver rx) -> rt::Task<std::pair<int, std::uint64_t>> {
            int got = 0;
            std::uint64_t lagged = 0;
            while (got < kBurst) {
                auto waited = co_await rt::timeout(2s, rx.recv());
                if (!waited) break;  // what was lost never comes
                auto item = std::move(*waited);
                if (item) ++got;
                else if (item.error().is_lagged()) lagged += item.error().lagged;
                else break;
            }
            co_return std::pair{got, lagged};
        }(std::move(out_rx)));
        std::this_thread::sleep_for(20ms);  // the reader waits before the burst exists
        for (int k = 0; k < kBurst; ++k) ASSERT_TRUE(in_tx.send(make_sample({static_cast<std::uint8_t>(k)})));
        runtime.handle().spawn_detached(run_handler_loop(std::move(in_rx), std::move(out_tx),
                                                         HandlerTexts{"test", "burst"},
                                                         [](const EncodedSample& s) { return std::optional(s); }));
        auto result = runtime.block_on(reader.join());
        ASSERT_TRUE(result && *result) << workers;
        EXPECT_EQ((**result).second, 0u) << "lagged with " << workers << " worker(s)";
        EXPECT_EQ((**result).first, kBurst) << workers;
    }
}

// A reader that is not reading while the handler works off a backlog (its thread descheduled)
// holds the handler back at a full output: once it reads again it gets every sample, and the
// handler never ran more than an output's worth ahead of it.
TEST(HandlerLoop, BacklogWaitsForAReaderThatIsNotReading) {
    auto runtime = rt::Runtime::multi_thread("handler-loop-test", 2);
    auto [in_tx, in_rx] = rt::broadcast::channel<EncodedSample>(512);
    auto [out_tx, out_rx] = rt::broadcast::channel<EncodedSample>(kHandlerChannelCapacity);
    constexpr int kBurst = 200;
    for (int k = 0; k < kBurst; ++k) ASSERT_TRUE(in_tx.send(make_sample({static_cast<std::uint8_t>(k)})));
    auto stepped = std::make_shared<std::atomic<int>>(0);
    runtime.handle().spawn_detached(run_handler_loop(std::move(in_rx), std::move(out_tx), HandlerTexts{"test", "burst"},
                                                     [stepped](const EncodedSample& s) {
                                                         stepped->fetch_add(1);
                                                         return std::optional(s);
                                                     }));
    // The output is full and the next sample computed: the handler stands at the full output.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         stepped->load() <= static_cast<int>(kHandlerChannelCapacity) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    ASSERT_GT(stepped->load(), static_cast<int>(kHandlerChannelCapacity));
    int got = 0, ahead = 0;
    std::uint64_t lagged = 0;
    while (got < kBurst) {
        auto waited = rt::wait(rt::timeout(10s, out_rx.recv()));
        if (!waited) break;  // what was lost never comes
        auto item = std::move(*waited);
        if (item) {
            EXPECT_EQ((*item)->at(0), static_cast<std::uint8_t>(got)) << "out of order";
            ahead = std::max(ahead, stepped->load() - got);
            ++got;
        } else if (item.error().is_lagged()) {
            lagged += item.error().lagged;
        } else {
            break;
        }
    }
    EXPECT_EQ(lagged, 0u);
    EXPECT_EQ(got, kBurst);
    // Read, in the output and one computed: never more than an output's worth beyond the reader.
    EXPECT_LE(ahead, static_cast<int>(kHandlerChannelCapacity) + 2);
}

// Publishing into a subscription's own channel, a handler never waits for a reader that is not
// reading (as no forwarder did): it works off the whole burst, and the reader is told how many
// it missed and then gets the newest in order. Nothing goes unreported.
TEST(HandlerLoop, IntoASubscriptionChannelNeverWaitsAndTheReaderCountsWhatItMissed) {
    auto runtime = rt::Runtime::multi_thread("handler-loop-test", 2);
    auto [in_tx, in_rx] = rt::broadcast::channel<EncodedSample>(512);
    constexpr std::size_t kCapacity = 16;
    auto [out_tx, out_rx] = rt::broadcast::channel<EncodedSample>(kCapacity);
    constexpr int kBurst = 200;
    for (int k = 0; k < kBurst; ++k) ASSERT_TRUE(in_tx.send(make_sample({static_cast<std::uint8_t>(k)})));
    auto stepped = std::make_shared<std::atomic<int>>(0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    runtime.handle().spawn_detached(run_handler_loop(std::move(in_rx), std::move(out_tx), HandlerTexts{"test", "burst"},
                                                     [stepped](const EncodedSample& s) {
                                                         stepped->fetch_add(1);
                                                         return std::optional(s);
                                                     },
                                                     flag, "burst"));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         stepped->load() < kBurst && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    ASSERT_EQ(stepped->load(), kBurst) << "the handler waited for the reader";
    auto first = out_rx.try_recv();
    ASSERT_FALSE(first);
    ASSERT_EQ(first.error().kind, rt::broadcast::TryRecvError::Lagged);
    EXPECT_EQ(first.error().lagged, static_cast<std::uint64_t>(kBurst - kCapacity));
    for (int k = kBurst - static_cast<int>(kCapacity); k < kBurst; ++k) {
        auto item = out_rx.try_recv();
        ASSERT_TRUE(item) << k;
        EXPECT_EQ((*item)->at(0), static_cast<std::uint8_t>(k));
    }
    EXPECT_FALSE(flag->load());  // a receiver is left and the input is open: it goes on
}

// A handler publishing into a subscription's channel raises the subscription's stop flag when
// it ends, so the hub replaces the record instead of handing out a dead one: its last receiver
// gone (seen at the next sample) or its input closed.
TEST(HandlerLoop, IntoASubscriptionChannelRaisesTheStopFlagWhenItEnds) {
    enum class End { LastReceiverGone, InputClosed };
    for (End end : {End::LastReceiverGone, End::InputClosed}) {
        SCOPED_TRACE(end == End::LastReceiverGone ? "last receiver gone" : "input closed");
        auto runtime = rt::Runtime::multi_thread("handler-loop-test", 2);
        auto [in_tx, in_rx] = rt::broadcast::channel<EncodedSample>(16);
        auto [out_tx, out_rx] = rt::broadcast::channel<EncodedSample>(16);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> running = alive;
        runtime.handle().spawn_detached(run_handler_loop(std::move(in_rx), std::move(out_tx), HandlerTexts{"test", "end"},
                                                         [alive = std::move(alive)](const EncodedSample& s) {
                                                             return std::optional(s);
                                                         },
                                                         flag, "end"));
        std::optional<SampleSender> input(std::move(in_tx));
        ASSERT_TRUE(input->send(make_sample({1})));
        auto got = rt::wait(rt::timeout(10s, out_rx.recv()));
        ASSERT_TRUE(got && *got);  // running, with the flag down
        EXPECT_FALSE(flag->load());
        std::optional<SampleReceiver> reader(std::move(out_rx));
        if (end == End::LastReceiverGone) {
            reader.reset();
            ASSERT_TRUE(input->send(make_sample({2})));
        } else {
            input.reset();
        }
        for (auto until = std::chrono::steady_clock::now() + 10s;
             !running.expired() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(running.expired()) << "the handler did not end";
        EXPECT_TRUE(flag->load());
    }
}

// A handler runs on the runtime of the device session its samples come from, and that runtime ends
// with the session: a handler it drops, before its first step or while it waits, still raises the
// flag, so the hub never hands out its record again.
TEST(HandlerLoop, DroppedWithItsRuntimeRaisesTheStopFlag) {
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "dropped while waiting" : "dropped before its first step");
        auto runtime = rt::Runtime::multi_thread("handler-drop-test", 1);
        auto [in_tx, in_rx] = rt::broadcast::channel<EncodedSample>(16);
        auto [out_tx, out_rx] = rt::broadcast::channel<EncodedSample>(16);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> frame = alive;
        auto loop = run_handler_loop(std::move(in_rx), std::move(out_tx), HandlerTexts{"test", "drop"},
                                     [alive = std::move(alive)](const EncodedSample& s) { return std::optional(s); },
                                     flag, "drop");
        if (started) {
            runtime.handle().spawn_detached(std::move(loop));
            ASSERT_TRUE(in_tx.send(make_sample({1})));
            auto got = rt::wait(rt::timeout(10s, out_rx.recv()));
            ASSERT_TRUE(got && *got);
            EXPECT_FALSE(flag->load());
            runtime.shutdown();
        } else {
            runtime.shutdown();
            runtime.handle().spawn_detached(std::move(loop));
        }
        EXPECT_TRUE(frame.expired()) << "the handler's frame is still alive";
        EXPECT_TRUE(flag->load());
    }
}

// A handler's small outputs come from its worker's pool: the reader that lets go of one (Python's
// thread) hands the storage back instead of freeing it into the worker's malloc arena.
TEST(HandlerOutput, ASmallSampleLetGoElsewhereIsMadeAgainInTheSameStorage) {
    // A fresh thread stands in for the worker: its pool holds nothing from earlier tests.
    std::thread([] {
        for (std::size_t size : {std::size_t{1}, std::size_t{200}, kPooledSampleMax}) {
            SCOPED_TRACE(size);
            EncodedSample first = make_sample(std::vector<std::uint8_t>(size, 1));
            const std::uint8_t* storage = first->data();
            // The reader lives on after letting go, as Python's thread does (a thread's exit would
            // hand its cached blocks back to their arenas anyway).
            std::promise<void> released, made;
            std::thread reader([&, s = std::move(first)]() mutable {
                s.reset();
                released.set_value();
                made.get_future().wait();
            });
            released.get_future().wait();
            EncodedSample second = make_sample(std::vector<std::uint8_t>(size, 2));
            made.set_value();
            reader.join();
            EXPECT_EQ(second->data(), storage);
            EXPECT_EQ(*second, std::vector<std::uint8_t>(size, 2));
        }
    }).join();
}

}  // namespace
}  // namespace kova::sdk
