// Shared device-topic subscriptions through the hub, against a native test device that counts
// stream opens and cancels.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kova/sdk/device.hpp"
#include "log_capture.hpp"
#include "test_backend.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;

// Runs the condition at once and then about every millisecond, up to 5000 tries, so a condition
// that never holds costs at least five seconds. Polling stops at the first true result. Conditions
// that send a sample rely on this: refused sends are retried and exactly one accepted sample goes
// out.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 5000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// gtest builds a new fixture for each test, so the open and cancel counters start at zero. The
// serial number carries the test's name, which keeps one test's hub records apart from another's
// in the same process.
class TopicSubscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        test::private_home();
        sn_ = std::string("SN-SUB-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        device_ = device_new(test::counting_handle(backend_, sn_));
    }
    // Runs after the test body's local subscriptions are gone, and also when an ASSERT has left
    // the body early.
    void TearDown() override { unregister_device(sn_); }
    // Must be owned by a shared_ptr, because the backend hands itself out through
    // shared_from_this. The test keeps its own reference to read the counters while the device
    // handle uses the same object.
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

    // The backend refuses a sample while no open stream takes it, hence the polling. One accepted
    // send must then reach both subscribers.
    ASSERT_TRUE(eventually([&] { return backend_->send("topic/a", test::sample({42})); }));
    EXPECT_EQ(a->recv_blocking(), std::uint8_t{42});
    EXPECT_EQ(b->recv_blocking(), std::uint8_t{42});

    a->close();
    // Cancels are counted on the backend's drain thread, so a wrong one would arrive late. The
    // pause gives it time to show up before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(backend_->cancels.load(), 0u);  // the other subscriber still holds it
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
    b->close();
    // The last release removes the record, so the count is an empty optional and not zero.
    EXPECT_FALSE(topic_ref_count(sn_, "topic/a"));
    EXPECT_TRUE(eventually([&] { return backend_->cancels.load() == 1; }));
}

TEST_F(TopicSubscriptions, CreationRaceEndsWithOneStreamAndCountTwo) {
    backend_->hold_until_opens = 2;  // both first subscribers reach the device before either inserts
    // The async policy is needed here. Deferred calls would run one after the other inside get(),
    // and the first would wait in the backend for a second open that could not come.
    auto first = std::async(std::launch::async, [&] { return subscribe_typed<std::uint8_t>(device_, "topic/c"); });
    auto second = std::async(std::launch::async, [&] { return subscribe_typed<std::uint8_t>(device_, "topic/c"); });
    kova_test::LogCapture logs;
    auto x = first.get();
    auto y = second.get();
    ASSERT_TRUE(x && y);
    // Both calls opened a device stream, yet they end up on one shared stream with a count of two.
    // The surplus stream accounts for the first cancel below and the last close for the second, so
    // cancels finally equal opens.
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
    // Encodes an integer as a varint, seven bits per byte with the lowest first and the top bit
    // set on all but the last. For 300 the loop pushes 0xac, leaves 2, and the result is ac 02.
    // Zero skips the loop and gives a single zero byte.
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
        // Samples 0 to 999 have been sent at this point. Reading them now leaves the fast
        // subscriber at most 1000 behind, and 500 in the second batch, both under the 1024 that
        // are held.
        if (i == 1000) {
            for (int k = 0; k < 1000; ++k) ASSERT_EQ(fast->recv_blocking(), k);
        }
        ASSERT_TRUE(backend_->send("topic/a", encode(i)));
    }
    // Reading up to 1499 also proves that the whole run has passed through the hub. Without that,
    // the slow subscriber's lag would depend on timing and the exact numbers below would not hold.
    for (int k = 1000; k < kSent; ++k) ASSERT_EQ(fast->recv_blocking(), k);
    kova_test::LogCapture logs;
    auto next = slow->recv_blocking();
    ASSERT_TRUE(next) << next.error();
    // With 1500 sent and 1024 held, 1500 - 1024 = 476 is the oldest left. Samples 0 to 475 are
    // lost, which is the 476 in the warning.
    EXPECT_EQ(*next, kSent - 1024);  // the oldest still held
    EXPECT_EQ(logs.count("Subscription for 'topic/a' lagged 476 messages"), 1u);
    EXPECT_EQ(logs.count("lagged"), 1u);
    // The next value is 477, so after the jump the subscriber goes on sample by sample.
    EXPECT_EQ(slow->recv_blocking(), kSent - 1023);
}

// Threads of this process whose name begins with `prefix`.
std::size_t threads_named(std::string_view prefix) {
    std::size_t n = 0;
    // Linux lists one directory per thread here, and its comm file holds the thread's name.
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        // A thread may end between the listing and the read. Its file then yields no line and it
        // is not counted.
        if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
    }
    return n;
}

// A device that notes how many hub workers run when its stream is opened.
class NotingBackend : public test::CountingBackend {
public:
    // Takes the count before the base class opens the stream, so workers started after the open
    // cannot make the test pass.
    std::expected<std::pair<std::uint16_t, client::SampleReceiver>, client::ClientError> subscribe(std::string_view path) override {
        workers_at_open = threads_named("subscription-hu");  // the kernel keeps 15 characters
        return CountingBackend::subscribe(path);
    }
    // Stays 0 if the stream is never opened, which fails the check for a positive count as well.
    std::size_t workers_at_open = 0;
};

// The first subscription of a process starts the hub's workers before the device stream: their
// start, tens of milliseconds under a sanitizer and more on a busy machine, would otherwise lie
// between the stream's first samples and the forwarder, and a 1 kHz stream overran its device
// channel of 64 samples meanwhile (the first samples lost). Run in a process of its own, which
// has no worker yet.
TEST(FirstSubscription, FindsTheHubWorkersRunningWhenTheDeviceStreamOpens) {
    // Tells the two roles apart: the process without this variable starts the child, and the
    // child, which has it, runs the real test.
    constexpr const char* kChild = "KOVA_FIRST_SUBSCRIPTION_CHILD";
    if (!std::getenv(kChild)) {
        // Must repeat the suite and test name exactly, or the child would not run this test.
        std::string filter = "--gtest_filter=FirstSubscription.FindsTheHubWorkersRunningWhenTheDeviceStreamOpens";
        // These strings are named locals because argv and envp hold bare pointers into them, which
        // must stay valid until the spawn call returns.
        std::string self = "/proc/self/exe", marker = std::string(kChild) + "=1";
        std::vector<char*> argv{self.data(), filter.data(), nullptr}, envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        // The child gets the parent's whole environment plus the marker. The list must end with a
        // null pointer, as argv does.
        envp.push_back(marker.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn returns the error number itself, so zero is success and errno is not
        // consulted.
        ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failure is printed above";
        // The parent ends here, and everything below runs in the child.
        return;
    }
    test::private_home();
    // Guards the precondition: with workers already running, the check after the open would pass
    // without proving anything.
    ASSERT_EQ(threads_named("subscription-hu"), 0u) << "not the first subscription of this process";
    auto backend = std::make_shared<NotingBackend>();
    Device device = device_new(test::counting_handle(backend, "SN-FIRST"));
    auto s = subscribe_typed<std::uint8_t>(device, "topic/a");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(backend->opens.load(), 1u);
    EXPECT_GT(backend->workers_at_open, 0u) << "the device stream opened before the hub's workers ran";
    ASSERT_TRUE(eventually([&] { return backend->send("topic/a", test::sample({7})); }));
    EXPECT_EQ(s->recv_blocking(), std::uint8_t{7});
    s->close();
    // This test has no fixture, so it removes its device itself.
    unregister_device("SN-FIRST");
}

TEST_F(TopicSubscriptions, CloseThenDropReleasesOnce) {
    // Holds the topic's record open during the test. Without it the first close would remove the
    // record, and a second release could not be seen in the count.
    auto keep = subscribe_typed<std::uint8_t>(device_, "topic/a");
    {
        auto s = subscribe_typed<std::uint8_t>(device_, "topic/a");
        ASSERT_TRUE(s);
        EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 2u);
        s->close();
        // A repeated close must change nothing. If it released again, the count would fall from 2
        // past 1.
        s->close();
        EXPECT_EQ(s->recv_blocking().error().to_string(), "Stream closed");
        EXPECT_EQ(s->try_recv().error().to_string(), "Stream closed");
        EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
    }
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);  // the drop after close released nothing more
    // The remaining subscriber reports an empty queue and not a closed stream, so its stream is
    // still alive.
    EXPECT_EQ(keep->try_recv().error().to_string(), "No data available");
}

TEST_F(TopicSubscriptions, UnregisterWakesAWaitingReceiveWithDisconnected) {
    auto s = subscribe_typed<std::uint8_t>(device_, "topic/a");
    // A second topic means a second device stream, hence the two cancels expected after the device
    // is unregistered.
    auto other = subscribe_typed<std::uint8_t>(device_, "topic/c");
    ASSERT_TRUE(s && other);
    auto waiting = std::async(std::launch::async, [&] { return s->recv_blocking(); });
    // A timeout is the wanted result here: it shows that the receive is still waiting when the
    // device is unregistered.
    if (waiting.wait_for(50ms) != std::future_status::timeout) FAIL() << waiting.get().error();
    unregister_device(sn_);
    // Checked before get(), which would wait without limit if the receive were not woken.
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
    // The old subscription has the same serial number and topic as the fresh one. A release
    // matched by those names alone would take away the fresh subscriber's reference.
    s->close();
    EXPECT_EQ(topic_ref_count(sn_, "topic/a"), 1u);
}

TEST_F(TopicSubscriptions, EndedStreamIsReplacedAndItsSubscribersSeeTheClose) {
    auto old = subscribe_typed<std::uint8_t>(device_, "topic/a");
    ASSERT_TRUE(old);
    // Erasing the topic drops its sender, which ends the streams made from it. A later subscribe
    // on the backend creates a new sender.
    backend_->close_topic("topic/a");
    // Once the forwarder has seen the end, the next subscribe opens a new device stream.
    ASSERT_TRUE(eventually([&] {
        // While the ended stream's record is still in place, a try can join it and opens stays at
        // 1. The subscription is dropped at the end of each try.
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
    // The single reference is the fresh one, so neither the polling subscriptions nor the old one
    // count here.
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
        // The backend's table gives topic/b a schema of its own, so the element type is checked.
        // The topics with schema 0 are read as several different types in these tests.
        auto s = subscribe_typed<std::uint8_t>(device_, c.path);
        ASSERT_FALSE(s) << c.path;
        EXPECT_EQ(s.error().to_string(), c.text);
    }
    // Each refusal comes before the device is asked for a stream and leaves no record in the hub.
    EXPECT_EQ(backend_->opens.load(), 0u);
    // This count is not tied to one serial number, so topics left behind by an earlier test in the
    // process would fail it too.
    EXPECT_EQ(hub_counts().topics, 0u);
}

TEST_F(TopicSubscriptions, UndecodableSampleFailsAndTheNextDecodes) {
    auto s = subscribe_typed<std::string>(device_, "topic/a");
    ASSERT_TRUE(s);
    // The length 2 is right, but 0xff and 0xfe never occur in UTF-8, so the failure lies in the
    // text and not in the framing.
    ASSERT_TRUE(eventually([&] { return backend_->send("topic/a", test::sample({2, 0xff, 0xfe})); }));
    ASSERT_TRUE(backend_->send("topic/a", test::sample({2, 'o', 'k'})));
    EXPECT_EQ(s->recv_blocking().error().to_string(),
              "Deserialization error: Failed to deserialize alloc::string::String: Tried to parse invalid utf-8");
    // The error used up its own sample and nothing more, so the subscription goes on with the next
    // one.
    EXPECT_EQ(s->recv_blocking(), std::string("ok"));
}

}  // namespace
}  // namespace kova::sdk
