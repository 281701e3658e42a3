// The C++ wrapper against the real zenoh implementation: two sessions on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kova/zenoh/loopback.hpp"
#include "kova/zenoh/zenoh.hpp"

namespace z = kova::zenoh;
using namespace std::chrono_literals;

namespace {

// Carries values from zenoh's callbacks to the waiting test thread. An Inbox captured by reference
// must be declared before the handle whose callback uses it, so that it is destroyed later.
template <class T>
class Inbox {
public:
    void push(T v) {
        {
            std::lock_guard l(mu_);
            q_.push_back(std::move(v));
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        cv_.notify_all();
    }
    std::optional<T> pop(std::chrono::milliseconds within = 10s) {
        std::unique_lock l(mu_);
        // The predicate covers both a value pushed before the wait began and spurious wake-ups;
        // nullopt means the time ran out.
        if (!cv_.wait_for(l, within, [&] { return !q_.empty(); })) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

// Polls f every 20 ms until it returns true. f may run many times, so it has to start afresh on
// each call.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = 10s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last try after the deadline, so a condition met during the final sleep still counts.
    return f();
}

std::string text(const z::Bytes& b) { return {b.begin(), b.end()}; }

// Session a listens on a loopback port and b connects to it, so what the tests exchange crosses a
// real link.
class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        auto [listener, port] = z::loopback::listening_peer();
        a = std::move(listener);
        auto sb = z::Session::open(z::loopback::peer_config({}, {z::loopback::endpoint(port)}));
        ASSERT_TRUE(sb) << sb.error();
        // Copies the handle; b keeps the session alive once sb is gone.
        b = *sb;
    }
    // Gets until a reply comes: declarations reach the other session a moment after they return.
    std::vector<z::Reply> get_until_reply(const z::Session& s, const std::string& key, const z::GetOptions& o) {
        std::vector<z::Reply> out;
        eventually([&] {
            Inbox<std::vector<z::Reply>> done;
            // Both callbacks share the vector: replies append to it, and on_done pushes a copy of
            // the finished list.
            auto acc = std::make_shared<std::vector<z::Reply>>();
            auto r = s.get(key, o, [acc](z::Reply r) { acc->push_back(std::move(r)); },
                           [acc, &done] { done.push(*acc); });
            EXPECT_TRUE(r) << r.error();
            // A get that ended without replies and a pop that timed out both give an empty list,
            // which makes eventually ask again.
            out = done.pop().value_or(std::vector<z::Reply>{});
            return !out.empty();
        });
        return out;
    }
    z::Session a, b;
};

}  // namespace

TEST(ZenohChecks, KeyExpressionsAndEndpoints) {
    EXPECT_TRUE(z::check_key_expr("kova/SN1/@alive"));
    EXPECT_TRUE(z::check_key_expr("kova/*/@alive"));
    // Covers a trailing slash, an empty chunk, an empty key, a leading slash and an embedded NUL.
    // The last needs its explicit length of 8, as a view built from the bare literal would stop at
    // "kova/a" and pass.
    for (std::string_view bad : {std::string_view("kova/SN1/"), std::string_view("kova//x"), std::string_view(""),
                                 std::string_view("/kova"), std::string_view("kova/a\0b", 8)}) {
        auto r = z::check_key_expr(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) EXPECT_FALSE(r.error().empty());
    }
    EXPECT_TRUE(z::check_endpoint("tcp/127.0.0.1:7447"));
    EXPECT_TRUE(z::check_endpoint("udp/192.168.1.20:7447"));
    // Refused because the protocol part, such as "tcp/", is missing.
    EXPECT_FALSE(z::check_endpoint("127.0.0.1:7447"));
    EXPECT_FALSE(z::check_endpoint(""));
}

TEST(ZenohConfig, InsertAndReadBack) {
    auto c = z::Config::defaults();
    ASSERT_TRUE(c.insert_json5("transport/link/tx/lease", "3000"));
    EXPECT_EQ(c.get_json("transport/link/tx/lease").value_or(""), "3000");
    auto copy = c;
    ASSERT_TRUE(copy.insert_json5("transport/link/tx/lease", "10000"));
    EXPECT_EQ(c.get_json("transport/link/tx/lease").value_or(""), "3000");  // copies are independent
    // Bad input is refused at insertion, not first when a session opens: a text where a number
    // belongs, an unknown key, and a malformed endpoint.
    EXPECT_FALSE(c.insert_json5("transport/link/tx/lease", "\"soon\""));
    EXPECT_FALSE(c.insert_json5("no/such/key", "1"));
    EXPECT_FALSE(c.insert_json5("connect/endpoints", "[\"nonsense\"]"));
}

TEST_F(Pair, PublisherReachesSubscriberAndReportsMatching) {
    auto pub = b.declare_publisher("kova/SN1/joint/state", /*express=*/true);
    ASSERT_TRUE(pub) << pub.error();
    // The fallback is the opposite of the expected value, so a failed call fails the check too.
    EXPECT_EQ(pub->matching_status().value_or(true), false);

    Inbox<bool> changes;
    // Registered before the subscriber exists, so the change to true cannot be missed.
    auto listener = pub->matching_listener([&](bool m) { changes.push(m); });
    ASSERT_TRUE(listener) << listener.error();

    Inbox<z::Sample> got;
    auto sub = a.declare_subscriber("kova/SN1/**", [&](const z::SampleView& v) { got.push(z::Sample::from(v)); });
    ASSERT_TRUE(sub) << sub.error();
    // Also a synchronisation point: once b knows of the subscriber, the puts below have somewhere
    // to go.
    EXPECT_EQ(changes.pop(), std::optional<bool>(true));
    EXPECT_EQ(pub->matching_status().value_or(false), true);

    ASSERT_TRUE(pub->put(z::as_bytes("abc")));
    ASSERT_TRUE(b.put("kova/SN1/other", {}));  // an empty payload arrives as empty
    auto s1 = got.pop();
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->key, "kova/SN1/joint/state");
    EXPECT_EQ(text(s1->payload), "abc");
    EXPECT_EQ(s1->kind, z::SampleKind::Put);
    auto s2 = got.pop();
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->key, "kova/SN1/other");
    EXPECT_TRUE(s2->payload.empty());

    // Releasing the only subscriber turns matching back to false.
    sub->reset();
    EXPECT_EQ(changes.pop(), std::optional<bool>(false));
}

TEST_F(Pair, QueryCarriesParametersAndTellsAbsentFromEmptyPayload) {
    auto q = a.declare_queryable("kova/SN1/**", [](z::Query q) {
        // The handler echoes key, parameters and payload state joined by "|", so one string shows
        // all that crossed the link.
        auto p = q.payload();
        std::string desc = std::string(q.key()) + "|" + std::string(q.parameters()) + "|" +
                           (!p ? "absent" : p->empty() ? "empty" : std::string(p->begin(), p->end()));
        // The parameter text chooses the reply path, which lets one queryable serve both the
        // success and the error cases.
        if (q.parameters() == "fail") {
            (void)q.reply_err(z::as_bytes(desc));
        } else {
            (void)q.reply(q.key(), z::as_bytes(desc));
        }
    });
    ASSERT_TRUE(q) << q.error();

    struct Case {
        std::string params;
        std::optional<z::Bytes> payload;
        bool ok;
        std::string expect;
    };
    // In the third row, parameters "a=1;b=x y" and payload "hi" must come back as
    // "kova/SN1/joint/state|a=1;b=x y|hi".
    for (const auto& c : std::vector<Case>{
             {"", std::nullopt, true, "kova/SN1/joint/state||absent"},
             {"", z::Bytes{}, true, "kova/SN1/joint/state||empty"},
             {"a=1;b=x y", z::Bytes{'h', 'i'}, true, "kova/SN1/joint/state|a=1;b=x y|hi"},
             {"fail", std::nullopt, false, "kova/SN1/joint/state|fail|absent"},
         }) {
        z::GetOptions o;
        o.parameters = c.params;
        o.payload = c.payload;
        auto replies = get_until_reply(b, "kova/SN1/joint/state", o);
        ASSERT_EQ(replies.size(), 1u) << c.expect;
        EXPECT_EQ(replies[0].ok, c.ok);
        EXPECT_EQ(text(replies[0].payload), c.expect);
        // The key is compared for successful replies only, since reply_err is given none.
        if (c.ok) EXPECT_EQ(replies[0].key, "kova/SN1/joint/state");
    }
}

TEST_F(Pair, GetWithoutAnswerEnds) {
    Inbox<int> done;
    auto t0 = std::chrono::steady_clock::now();
    z::GetOptions o;
    // No queryable matches this key, so on_done has to come without any reply.
    o.timeout = 300ms;
    ASSERT_TRUE(b.get("kova/NOBODY/x", o, [](z::Reply) { ADD_FAILURE() << "unexpected reply"; }, [&] { done.push(1); }));
    EXPECT_TRUE(done.pop(10s));
    // Far above the 300 ms timeout to allow for a slow machine, yet below the 10 s that pop would
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST_F(Pair, LivelinessTokensSubscriberWithHistoryAndGet) {
    auto t1 = a.declare_liveliness_token("kova/A_B/@alive");
    ASSERT_TRUE(t1) << t1.error();
    // The existing token shows in a liveliness query and in the subscriber's history.
    std::vector<z::Reply> replies;
    ASSERT_TRUE(eventually([&] {
        Inbox<int> done;
        auto acc = std::make_shared<std::vector<z::Reply>>();
        EXPECT_TRUE(b.liveliness_get("kova/*/@alive", 2s, [acc](z::Reply r) { acc->push_back(std::move(r)); },
                                     [&] { done.push(1); }));
        // Waits for on_done before reading *acc, so that the list is complete and no longer being
        // appended to.
        done.pop();
        replies = *acc;
        return !replies.empty();
    }));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].key, "kova/A_B/@alive");

    Inbox<z::Sample> events;
    // t1 was declared before this subscriber, so the first event can only come from history.
    auto sub = b.declare_liveliness_subscriber("kova/*/@alive", /*history=*/true,
                                               [&](const z::SampleView& v) { events.push(z::Sample::from(v)); });
    ASSERT_TRUE(sub) << sub.error();
    auto e1 = events.pop();
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->key, "kova/A_B/@alive");
    EXPECT_EQ(e1->kind, z::SampleKind::Put);

    auto t2 = a.declare_liveliness_token("kova/C/@alive");
    ASSERT_TRUE(t2);
    auto e2 = events.pop();
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->key, "kova/C/@alive");
    // Withdraws only the first token; t2 stays declared, so the next event must be a Delete for
    // A_B.
    t1->reset();
    auto e3 = events.pop();
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3->key, "kova/A_B/@alive");
    EXPECT_EQ(e3->kind, z::SampleKind::Delete);
}

TEST_F(Pair, ClosingTheSessionReleasesCallbacks) {
    Inbox<int> released;
    // Reports its own destruction, which shows when the last copy of the callback's captures is
    // gone.
    struct Flag {
        explicit Flag(Inbox<int>* i) : in(i) {}
        ~Flag() { in->push(1); }
        Inbox<int>* in;
    };
    auto flag = std::make_shared<Flag>(&released);
    auto sub = b.declare_liveliness_subscriber("kova/*/@alive", true, [flag](const z::SampleView&) {});
    ASSERT_TRUE(sub);
    // Drops the test's own reference, leaving the subscriber's callback as the only holder.
    flag.reset();
    // Nothing within 100 ms shows that the callback is still held while the session is open.
    EXPECT_FALSE(released.pop(100ms));
    ASSERT_TRUE(b.close());
    EXPECT_TRUE(b.is_closed());
    // The context must be dropped by close() itself, as the sub handle is still alive here.
    EXPECT_TRUE(released.pop());
    // b still holds its pointer, so this refusal comes from the bridge and not from the
    // empty-handle check.
    EXPECT_FALSE(b.declare_liveliness_token("kova/X/@alive"));
}

TEST(ZenohSession, RefusesInvalidKeysWithZenohsReason) {
    auto s = z::Session::open(z::loopback::peer_config({}, {}));
    ASSERT_TRUE(s) << s.error();
    // One session is enough, because a malformed key is refused without another peer taking part.
    auto t = s->declare_liveliness_token("kova/SN1/");
    ASSERT_FALSE(t);
    EXPECT_FALSE(t.error().empty());
    EXPECT_FALSE(s->put("kova/SN1/", {}));
    EXPECT_FALSE(s->declare_subscriber("", [](const z::SampleView&) {}));
    EXPECT_FALSE(s->get("kova//x", {}, [](z::Reply) {}));
}

TEST(ZenohSession, EmptyHandlesFailInsteadOfCrashing) {
    z::Session none;
    EXPECT_FALSE(none.valid());
    // An empty session reports itself closed, yet close() on it is still an error.
    EXPECT_TRUE(none.is_closed());
    EXPECT_FALSE(none.put("kova/SN1/x", {}));
    EXPECT_FALSE(none.declare_liveliness_token("kova/SN1/@alive"));
    EXPECT_FALSE(none.close());
    z::Publisher p;
    // Fails for want of a publisher, not because the payload is empty.
    EXPECT_FALSE(p.put({}));
}
