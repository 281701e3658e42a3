/*
 * Runs liveliness_watcher_task against two loopback sessions: one declares and drops liveliness
 * tokens in the role of the devices, the other hosts the watcher. What the watcher does is seen by
 * two routes, the process-wide log kept by LogCapture and the callbacks recorded in Calls. Both
 * are filled while the test thread goes on, so the tests poll with eventually before they compare
 * exact contents. The later tests cover how a watcher ends or survives: abort, a closed session, a
 * refused start and a callback that throws.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/client/zenoh/watcher.hpp"
#include "test_support.hpp"

using namespace kova::client;
using namespace kova::client::testing;
using namespace std::chrono_literals;
namespace z = kova::zenoh;
namespace lb = kova::zenoh::loopback;
namespace rt = kova::rt;

namespace {

// A complete captured line up to the device's serial. LogCapture::count compares whole lines, so
// level, target and text must all match what the watcher logs.
const std::string kUp = "INFO kova_client::zenoh::watcher Bridge up: device ";
const std::string kDown = "WARN kova_client::zenoh::watcher Bridge down: device ";

// Records callbacks as "tag serial", in the order they arrive. The function returned by callback
// captures this, so it writes into this very object.
struct Calls {
    std::mutex mu;
    std::vector<std::string> v;
    WatcherCallback callback(std::string tag) {
        return [this, tag](const std::string& sn) {
            std::lock_guard l(mu);
            v.push_back(tag + " " + sn);
        };
    }
    // Returns a copy made under the lock, so the caller can sort or compare it while callbacks
    // continue.
    std::vector<std::string> get() {
        std::lock_guard l(mu);
        return v;
    }
};

class Watcher : public ::testing::Test {
protected:
    // The listening peer comes first because the host's configuration needs the port it was given.
    void SetUp() override {
        auto [peer, port] = lb::listening_peer();
        devices = std::move(peer);
        host = z::Session::open(lb::peer_config({}, {lb::endpoint(port)})).value();
    }
    // Two results are involved: the outer one says whether the watcher could start, and the handle
    // inside it stands for the running task.
    rt::JoinHandle<void> start(WatcherCallback down, WatcherCallback up = {}) {
        auto h = run(liveliness_watcher_task(host, std::move(down), std::move(up)));
        EXPECT_TRUE(h) << h.error();
        return std::move(*h);
    }
    // Declared before the sessions, so the sink is installed before they open and removed after
    // they are destroyed.
    LogCapture logs;
    z::Session devices, host;
};

}  // namespace

TEST_F(Watcher, TokenAppearingAndDisappearing) {
    Calls calls;
    auto h = start(calls.callback("down"));
    auto token = devices.declare_liveliness_token(alive_key("AB_1")).value();
    ASSERT_TRUE(eventually([&] { return LogCapture::count(kUp + "AB_1") == 1; }));
    EXPECT_TRUE(calls.get().empty());  // no up callback given: only logged
    token.reset();
    ASSERT_TRUE(eventually([&] { return LogCapture::count(kDown + "AB_1") == 1; }));
    // The watcher logs before it calls back: the call may come a moment after the line.
    ASSERT_TRUE(eventually([&] { return !calls.get().empty(); }));
    // Comparing the whole vector also shows that the earlier appearance caused no call.
    EXPECT_EQ(calls.get(), std::vector<std::string>{"down AB_1"});
    // Keys that merely look similar never reach the watcher.
    auto other = devices.declare_liveliness_token("kova/AB_1/@status").value();
    auto deeper = devices.declare_liveliness_token("kova/AB_1/@alive/x").value();
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
    // match time to show.
    std::this_thread::sleep_for(300ms);
    // The two lines are the up and down of AB_1. The snapshot is unfiltered, so any further log
    // line fails this.
    EXPECT_EQ(LogCapture::snapshot().size(), 2u);
    h.abort();
}

// Counts the replies to one liveliness query until its channel ends. A query that cannot start
// counts as 0, so a polling caller simply tries again.
std::size_t alive_seen_by(const z::Session& s) {
    auto rx = zenoh_start_liveliness_get(s, alive_wildcard_key(), 2s);
    if (!rx) return 0;
    std::size_t n = 0;
    while (rx->recv_blocking()) ++n;
    return n;
}

TEST_F(Watcher, HistoryComesFirstAndEveryWatcherSeesEveryDevice) {
    std::vector<z::LivelinessToken> alive;
    for (auto sn : {"SN_1", "SN_2", "SN_3"}) alive.push_back(devices.declare_liveliness_token(alive_key(sn)).value());
    // The tokens must be visible to the host before a watcher starts; otherwise they could arrive
    // as live changes and the history would go untested.
    ASSERT_TRUE(eventually([&] { return alive_seen_by(host) == 3; }));

    Calls a, b;
    auto ha = start(a.callback("a-down"));
    auto hb = start(b.callback("b-down"), b.callback("b-up"));
    ASSERT_TRUE(eventually([&] { return b.get().size() == 3; }));
    auto first = b.get();
    // Sorted because the test does not rely on the order in which existing devices are reported.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"b-up SN_1", "b-up SN_2", "b-up SN_3"}));
    // Both watchers log to the same sink, so each device has two lines. For the first watcher,
    // which has no up callback, they are the sign that it handled the history.
    ASSERT_TRUE(eventually([&] {
        return LogCapture::count(kUp + "SN_1") == 2 && LogCapture::count(kUp + "SN_2") == 2 &&
               LogCapture::count(kUp + "SN_3") == 2;
    }));

    alive[0].reset();
    // The second watcher is at 4 calls: three ups and one down.
    ASSERT_TRUE(eventually([&] { return a.get().size() == 1 && b.get().size() == 4; }));
    EXPECT_EQ(a.get(), std::vector<std::string>{"a-down SN_1"});
    EXPECT_EQ(b.get().back(), "b-down SN_1");

    // Aborting a watcher stops it; the other keeps going.
    ha.abort();
    // Joining waits until the aborted task has really ended, before the next token is dropped.
    EXPECT_TRUE(ha.join_blocking().error().is_aborted());
    alive[1].reset();
    ASSERT_TRUE(eventually([&] { return b.get().size() == 5; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.get().size(), 1u);
    // One line, from the remaining watcher; a second would mean that the aborted one was still
    // running.
    EXPECT_EQ(LogCapture::count(kDown + "SN_2"), 1u);
    hb.abort();
}

TEST_F(Watcher, EndsQuietlyWhenTheSessionCloses) {
    Calls calls;
    auto h = start(calls.callback("down"));
    ASSERT_TRUE(host.close());
    // The time limit turns a stuck watcher into a failure instead of a hang. The outer result is
    // the wait, the inner one how the task ended.
    auto r = rt::wait_for(h.join(), 10s);
    ASSERT_TRUE(r) << "watcher still running after the session closed";
    EXPECT_TRUE(r->has_value());
    EXPECT_TRUE(calls.get().empty());
}

// A closed session is reported by the start itself, as an error text in place of a handle.
TEST_F(Watcher, RefusedSubscriptionStartsNothing) {
    ASSERT_TRUE(host.close());
    auto h = run(liveliness_watcher_task(host, [](const std::string&) {}));
    ASSERT_FALSE(h);
    EXPECT_FALSE(h.error().empty());
}

TEST_F(Watcher, ThrowingCallbackDoesNotStopTheWatcher) {
    Calls calls;
    auto h = start([&](const std::string& sn) {
        // The call is recorded before the throw, so both devices are counted although each
        // callback fails.
        calls.callback("down")(sn);
        throw std::runtime_error("owner failed");
    });
    for (auto sn : {"X_1", "X_2"}) {
        auto t = devices.declare_liveliness_token(alive_key(sn)).value();
        // Waiting for the up line ensures the watcher knows the device before its token is
        // dropped. X_2 can be reported only if the watcher survived the throw for X_1.
        ASSERT_TRUE(eventually([&] { return LogCapture::count(kUp + sn) == 1; }));
        t.reset();
    }
    ASSERT_TRUE(eventually([&] { return calls.get().size() == 2; }));
    EXPECT_EQ(LogCapture::count("ERROR kova_client::zenoh::watcher Watcher callback failed for device X_1: owner failed"), 1u);
    h.abort();
}
