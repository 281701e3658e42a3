/*
 * Checks that SharedBackend passes calls to the backend it holds and hands back the answers,
 * errors included. A recording fake sits behind the wrapper: some operations append to one log,
 * while others expose the fake's own objects so that identity can be compared. The log is compared
 * whole at the end, so a dropped, repeated or reordered logged call fails the test.
 */
#include <gtest/gtest.h>

#include "kova/client/backend.hpp"

namespace kova::client {
namespace {

// Records what reached it; answers with fixed values.
class FakeBackend : public CppNativeBackend, public std::enable_shared_from_this<FakeBackend> {
public:
    std::vector<std::string> calls;
    bool connected = true;
    std::pair<rt::mpsc::Sender<NativeStreamCommand>, rt::mpsc::Receiver<NativeStreamCommand>> commands =
        rt::mpsc::channel<NativeStreamCommand>(8);
    // Only the sender is kept; subscribe() makes each receiver from it.
    rt::broadcast::Sender<EncodedSample> samples = rt::broadcast::channel<EncodedSample>(64).first;

    std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view path) override {
        calls.push_back("get " + std::string(path));
        // The call is logged before this check, so a failed get still leaves "get missing" in the
        // log.
        if (path == "missing") return std::unexpected(ClientError::path_not_found("missing"));
        return std::vector<std::uint8_t>{1, 2};
    }
    std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> p) override {
        calls.push_back("set " + std::string(path) + " " + std::to_string(p.size()));
        return {};
    }
    std::expected<std::pair<std::uint16_t, SampleReceiver>, ClientError> subscribe(std::string_view path) override {
        calls.push_back("subscribe " + std::string(path));
        return std::pair<std::uint16_t, SampleReceiver>{1, samples.subscribe()};
    }
    std::expected<void, ClientError> publish_raw(std::string_view path, std::span<const std::uint8_t>) override {
        calls.push_back("publish " + std::string(path));
        return std::unexpected(ClientError::unsupported("publish"));
    }
    void disconnect() override {
        calls.push_back("disconnect");
        connected = false;
    }
    bool is_connected() const override { return connected; }
    StreamCommandSender stream_channel() override { return commands.first; }
    std::expected<std::shared_ptr<CppNativeBackend>, ClientError> clone_for_publish() override {
        // Needs the fake to be owned by a shared_ptr, otherwise shared_from_this() throws
        // std::bad_weak_ptr.
        return std::static_pointer_cast<CppNativeBackend>(shared_from_this());
    }
    // The any holds shared_ptr<FakeBackend>, not a pointer to the base; std::any_cast matches only
    // that exact type.
    std::any as_any_arc() override { return shared_from_this(); }
};

TEST(SharedBackend, ForwardsEveryOperation) {
    auto fake = std::make_shared<FakeBackend>();
    SharedBackend shared(fake);
    EXPECT_EQ(*shared.get("joint/state"), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(shared.get("missing").error(), ClientError::path_not_found("missing"));
    const std::uint8_t payload[3] = {};
    EXPECT_TRUE(shared.set("joint/target_position", payload));
    auto sub = shared.subscribe("tactile/status");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->first, 1);
    EXPECT_EQ(shared.publish_raw("joint_command", payload).error().kind(), ClientError::Kind::Unsupported);
    // The inherited self_ref() would give the wrapper's own address here, so this proves the
    // override forwards.
    EXPECT_EQ(&shared.self_ref(), fake.get());
    EXPECT_TRUE(shared.stream_channel().same_channel(fake->commands.first));
    EXPECT_EQ(shared.clone_for_publish()->get(), fake.get());
    auto any = shared.as_any_arc();
    // The pointer form of any_cast gives null on a type mismatch instead of throwing.
    auto* typed = std::any_cast<std::shared_ptr<FakeBackend>>(&any);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->get(), fake.get());
    EXPECT_TRUE(shared.is_connected());
    shared.disconnect();
    EXPECT_FALSE(shared.is_connected());
    // The 3 is the payload size recorded by set(); is_connected() and the identity calls leave no
    // entry.
    const std::vector<std::string> expected = {"get joint/state", "get missing", "set joint/target_position 3",
                                               "subscribe tactile/status", "publish joint_command", "disconnect"};
    EXPECT_EQ(fake->calls, expected);
}

}  // namespace
}  // namespace kova::client
