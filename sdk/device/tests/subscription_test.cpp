// Shared device-topic subscriptions through the hub, against a native test device that counts
// stream opens and cancels.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kova/sdk/device.hpp"
#include "log_capture.hpp"
#include "test_backend.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f) {
    for (int i = 0; i < 5000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class TopicSubscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        test::private_home();
        sn_ = std::string("SN-SUB-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        device_ = device_new(test::counting_handle(backend_, sn_));
    }
    void TearDown() override { unregister_device(sn_); }
    std::shared_ptr<test::CountingBackend> backend_ = std::make_shared<test::CountingBackend>();
    std::string sn_;
    Device device_;
};

TEST_F(TopicSubscriptions, TwoSubscribersShareOneStreamAndTheLastReleaseCancelsIt) {
    auto a = subscribe_typed<std::uint8_t>(device_, "topic/a");
    ASSERT_TRUE(a) << a.error();
    auto b = subscribe_typed<std::uint8_t>(device_, "topic/a");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(backend_->opens.load(), 1u);
    EXPECT_EQ(a->stream_id(), b->stream_id());
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 2u);

    ASSERT_TRUE(eventually([&] { return backend_->send("topic/a", test::sample({42})); }));
    EXPECT_EQ(a->recv_blocking(), std::uint8_t{42});
    EXPECT_EQ(b->recv_blocking(), std::uint8_t{42});

    a->close();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(backend_->cancels.load(), 0u);  // the other subscriber still holds it
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
    b->close();
    EXPECT_FALSE(topic_ref_count(sn_, "topic/a"));
    EXPECT_TRUE(eventually([&] { return backend_->cancels.load() == 1; }));
}

TEST_F(TopicSubscriptions, CreationRaceEndsWithOneStreamAndCountTwo) {
    backend_->hold_until_opens = 2;  // both first subscribers reach the device before either inserts
    auto first = std::async(std::launch::async, [&] { return subscribe_typed<std::uint8_t>(device_, "topic/c"); });
    auto second = std::async(std::launch::async, [&] { return subscribe_typed<std::uint8_t>(device_, "topic/c"); });
    kova_test::LogCapture logs;
    auto x = first.get();
    auto y = second.get();
    ASSERT_TRUE(x && y);
    EXPECT_EQ(backend_->opens.load(), 2u);
    EXPECT_EQ(topic_ref_count(sn_, "topic/c"), 2u);
    EXPECT_EQ(x->stream_id(), y->stream_id());
    EXPECT_TRUE(eventually([&] { return backend_->cancels.load() == 1; }));  // the loser's stream
    backend_->hold_until_opens = 0;
    x->close();
    y->close();
    EXPECT_TRUE(eventually([&] { return backend_->cancels.load() == 2; }));
}

TEST_F(TopicSubscriptions, LaggingSubscriberWarnsOnceAndGoesOnWithTheOldestHeld) {
    auto slow = subscribe_typed<std::uint16_t>(device_, "topic/a");
    auto fast = subscribe_typed<std::uint16_t>(device_, "topic/a");
    ASSERT_TRUE(slow && fast);
    constexpr int kSent = 1500;
    auto encode = [](int i) {
        std::vector<std::uint8_t> v;
        auto u = static_cast<unsigned>(i);
        while (u >= 0x80) {
            v.push_back(static_cast<std::uint8_t>(u | 0x80));
            u >>= 7;
        }
        v.push_back(static_cast<std::uint8_t>(u));
        return test::sample(v);
    };
    // Two batches the fast subscriber keeps up with; the slow one reads nothing meanwhile.
    ASSERT_TRUE(eventually([&] { return backend_->send("topic/a", encode(0)); }));
    for (int i = 1; i < kSent; ++i) {
        if (i == 1000) {
            for (int k = 0; k < 1000; ++k) ASSERT_EQ(fast->recv_blocking(), k);
        }
        ASSERT_TRUE(backend_->send("topic/a", encode(i)));
    }
    for (int k = 1000; k < kSent; ++k) ASSERT_EQ(fast->recv_blocking(), k);
    kova_test::LogCapture logs;
    auto next = slow->recv_blocking();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, kSent - 1024);  // the oldest still held
    EXPECT_EQ(logs.count("Subscription for 'topic/a' lagged 476 messages"), 1u);
    EXPECT_EQ(logs.count("lagged"), 1u);
    EXPECT_EQ(slow->recv_blocking(), kSent - 1023);
}

TEST_F(TopicSubscriptions, CloseThenDropReleasesOnce) {
    auto keep = subscribe_typed<std::uint8_t>(device_, "topic/a");
    {
        auto s = subscribe_typed<std::uint8_t>(device_, "topic/a");
        ASSERT_TRUE(s);
        EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 2u);
        s->close();
        s->close();
        EXPECT_EQ(s->recv_blocking().error().to_string(), "Stream closed");
        EXPECT_EQ(s->try_recv().error().to_string(), "Stream closed");
        EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
    }
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);  // the drop after close released nothing more
    EXPECT_EQ(keep->try_recv().error().to_string(), "No data available");
}

TEST_F(TopicSubscriptions, UnregisterWakesAWaitingReceiveWithDisconnected) {
    auto s = subscribe_typed<std::uint8_t>(device_, "topic/a");
    auto other = subscribe_typed<std::uint8_t>(device_, "topic/c");
    ASSERT_TRUE(s && other);
    auto waiting = std::async(std::launch::async, [&] { return s->recv_blocking(); });
    if (waiting.wait_for(50ms) != std::future_status::timeout) FAIL() << waiting.get().error();
    unregister_device(sn_);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Device disconnected");
    EXPECT_TRUE(eventually([&] { return backend_->cancels.load() == 2; }));
    {
        kova_test::LogCapture logs;
        other->close();  // finds nothing and says nothing
        EXPECT_TRUE(logs.take().empty());
    }
    // A reconnect creates a new record; the old subscription's late release leaves it alone.
    device_ = device_new(test::counting_handle(backend_, sn_));
    auto fresh = subscribe_typed<std::uint8_t>(device_, "topic/a");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
    s->close();
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
}

TEST_F(TopicSubscriptions, EndedStreamIsReplacedAndItsSubscribersSeeTheClose) {
    auto old = subscribe_typed<std::uint8_t>(device_, "topic/a");
    ASSERT_TRUE(old);
    backend_->close_topic("topic/a");
    // Once the forwarder has seen the end, the next subscribe opens a new device stream.
    ASSERT_TRUE(eventually([&] {
        auto again = subscribe_typed<std::uint8_t>(device_, "topic/a");
        return again && backend_->opens.load() == 2;
    }));
    auto fresh = subscribe_typed<std::uint8_t>(device_, "topic/a");
    ASSERT_TRUE(fresh);
    auto r = old->recv_blocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Device disconnected");
    ASSERT_TRUE(eventually([&] { return backend_->send("topic/a", test::sample({5})); }));
    EXPECT_EQ(fresh->recv_blocking(), std::uint8_t{5});
    old->close();  // its record is gone: the new one keeps its count
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
}

TEST_F(TopicSubscriptions, SubscribeRefusals) {
    struct Case {
        const char* path;
        const char* text;
    };
    for (auto c : std::vector<Case>{
             {"", "Invalid path format '': path cannot be empty"},
             {"/topic/a", "Invalid path format '/topic/a': topic path must not start with '/'. Use 'sensor/tactile_matrix' "
                          "instead of '/sensor/tactile_matrix'."},
             {"topic.a", "Path not found: topic.a"},  // topic paths keep their dots
             {"no_sub", "Access denied for 'no_sub': resource does not support SUB operation"},
             {"topic/b", "Schema mismatch at 'topic/b': expected 0x0001, got 0x0009"},
         }) {
        auto s = subscribe_typed<std::uint8_t>(device_, c.path);
        ASSERT_FALSE(s) << c.path;
        EXPECT_EQ(s.error().to_string(), c.text);
    }
    EXPECT_EQ(backend_->opens.load(), 0u);
    EXPECT_EQ(hub_counts().topics, 0u);
}

TEST_F(TopicSubscriptions, UndecodableSampleFailsAndTheNextDecodes) {
    auto s = subscribe_typed<std::string>(device_, "topic/a");
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return backend_->send("topic/a", test::sample({2, 0xff, 0xfe})); }));
    ASSERT_TRUE(backend_->send("topic/a", test::sample({2, 'o', 'k'})));
    EXPECT_EQ(s->recv_blocking().error().to_string(),
              "Deserialization error: Failed to deserialize alloc::string::String: Tried to parse invalid utf-8");
    EXPECT_EQ(s->recv_blocking(), std::string("ok"));
}

}  // namespace
}  // namespace kova::sdk
