/*
 * Runs the get helpers between two real sessions on loopback. One session answers on two keys
 * under kova/Q, and the other asks with a wildcard that matches both. All replies, a single reply,
 * no reply and a refused key are checked in turn.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include "kova/client/zenoh/query.hpp"
#include "test_support.hpp"

using namespace kova::client;
using namespace kova::client::testing;
using namespace std::chrono_literals;
namespace z = kova::zenoh;
namespace lb = kova::zenoh::loopback;

TEST(ZenohGets, EveryReplyOrOnlyTheFirst) {
    auto [device, port] = lb::listening_peer();
    auto host = z::Session::open(lb::peer_config({}, {lb::endpoint(port)})).value();
    std::vector<z::Queryable> qs;
    for (std::string leaf : {"a", "b"}) {
        qs.push_back(device.declare_queryable("kova/Q/" + leaf, [leaf](z::Query q) {
            (void)q.reply("kova/Q/" + leaf, z::as_bytes(leaf));
        }).value());
    }
    z::GetOptions o;
    o.timeout = 5s;
    std::vector<z::Reply> all;
    // Queryables become known to the other session with some delay, so the get is repeated until
    // both answer.
    ASSERT_TRUE(eventually([&] {
        all = run(zenoh_get_all(host, "kova/Q/*", o)).value();
        return all.size() == 2;
    }));
    std::vector<std::string> keys = {all[0].key, all[1].key};
    // Replies come in no fixed order, which is also why either key is accepted as the first one.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"kova/Q/a", "kova/Q/b"}));

    auto first = run(zenoh_get_first(host, "kova/Q/*", o));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->key == "kova/Q/a" || (*first)->key == "kova/Q/b");

    // With nobody to answer, the get succeeds and holds an empty optional; an error is kept for
    // gets that cannot be made, like the key with a trailing slash below.
    auto none = run(zenoh_get_first(host, "kova/NOBODY/x", o));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto bad = run(zenoh_get_all(host, "kova/SN1/", o));
    EXPECT_FALSE(bad);
}
