// A hand whose transport the library reports lost (the cable pulled): no road that commands the
// hand reports success, no joint/state sample passes the library's cache off as fresh, and the
// hand is not reported connected. Beside it what must go on working: a request that fails while
// the transport stands (a short glitch) and a transport the library reports back.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "hand_rig.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "log_capture.hpp"

namespace kova::sdk::kova_hand::testing {
namespace {

using NK = NativeError::Kind;
namespace schemas = core::schemas;

constexpr const char* kLost = "LIBUSB_ERROR_NO_DEVICE";
constexpr const char* kReadFailed = "kova_hand joint/state realtime read failed: ";

Bytes8 command(double v) {
    schemas::HandJointCommand cmd;
    cmd.position.assign(20, v);
    return core::postcard_to_vec(cmd);
}

hand_native::JointRows rows_of(double v) {
    hand_native::JointRows r;
    for (auto& row : r) row.fill(v);
    return r;
}

// One way of commanding the hand; the text of its failure, or nothing on success.
struct Road {
    std::string name;
    std::function<std::optional<std::string>()> write;
};

std::optional<std::string> failure(const std::expected<void, ClientError>& r) {
    if (r) return std::nullopt;
    return r.error().to_string();
}
std::optional<std::string> failure(const hand_native::NativeResult<void>& r) {
    if (r) return std::nullopt;
    return r.error().to_string();
}

// The SUB paths of the hand that are not the hand's own state: the glove module is a USB device
// of its own, with a transport of its own.
const std::set<std::string> kNotHandState = {"tactile/status", "tactile/pressure_frame"};

// Every road that commands the hand: those of its resource table (SET and PUB, whatever paths the
// table has), the hand session's target write and, when a controller is held, its set targets.
std::vector<Road> roads(Rig& r, const std::shared_ptr<hand_native::RealtimeController>& held) {
    std::vector<Road> out;
    for (const auto& res : kova_hand_capability().resource_list) {
        if (!res.can_set() && !res.can_pub()) continue;
        // A path of another type needs a payload of its own here before it can be checked.
        EXPECT_EQ(res.schema_id, 0x212) << res.path << ": no command payload for its type";
        const std::string path = res.path;
        if (res.can_set())
            out.push_back({"SET " + path, [&r, path] { return failure(r.composite->set(path, command(0.25))); }});
        if (res.can_pub())
            out.push_back({"PUB " + path, [&r, path] { return failure(r.composite->publish_raw(path, command(0.25))); }});
    }
    out.push_back({"apply_joint_command", [&r] {
                       const std::vector<double> p(20, 0.25);
                       return failure(r.composite->apply_joint_command(p));
                   }});
    out.push_back({"session set_target_position", [&r] { return failure(r.session->set_target_position(rows_of(0.25))); }});
    if (held) {
        out.push_back({"controller set_targets", [held] {
                           hand_native::Joints t;
                           t.fill(0.25);
                           return failure(held->set_targets(t));
                       }});
        out.push_back({"controller get_positions", [held]() -> std::optional<std::string> {
                           auto p = held->get_positions();
                           if (p) return std::nullopt;
                           return p.error().to_string();
                       }});
    }
    return out;
}

struct LinkCase {
    std::string name;
    bool firmware_filter;  // the joints filter: the controller passes targets straight on
    bool controller;       // a controller held and a joint/state stream running
};

class Transport : public HandTest, public ::testing::WithParamInterface<LinkCase> {
protected:
    static sim::HandConfig config(bool firmware_filter) {
        sim::HandConfig cfg = distinct_positions();
        if (firmware_filter) cfg.joint_firmware = sim::HandConfig::filled(vedozuvicpp::data::FirmwareVersionData{6, 4, 0, 74});
        return cfg;
    }
};

// Waits until the state stream has failed a read since `logs` began (so every sample it sent
// before is queued already), then empties the receiver.
bool drain_after_failed_read(kova_test::LogCapture& logs, client::SampleReceiver& rx) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logs.count(kReadFailed) == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (rx.try_recv()) {
    }
    return true;
}

TEST_P(Transport, ALostTransportFailsEveryRoadAndStopsTheState) {
    const LinkCase& s = GetParam();
    auto r = connect(false, config(s.firmware_filter));
    std::shared_ptr<hand_native::RealtimeController> held;
    std::optional<client::SampleReceiver> state;
    if (s.controller) {
        held = r.composite->composite_open_realtime_controller(5.0, true).value();
        auto sub = r.composite->subscribe("joint/state");
        ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
        state = std::move(sub->second);
        ASSERT_TRUE(next_sample(*state));
    }
    for (const auto& res : kova_hand_capability().resource_list) {
        if (res.can_sub() && !kNotHandState.contains(res.path)) EXPECT_EQ(res.path, "joint/state") << "a state stream unchecked here";
    }
    const auto all = roads(r, held);
    for (const auto& road : all) EXPECT_EQ(road.write(), std::nullopt) << road.name << " (healthy)";
    EXPECT_TRUE(r.composite->is_connected());

    kova_test::LogCapture logs;
    r.sim_hand->set_transport_error(kLost);
    sim::remove_hand(r.sim_hand);
    for (const auto& road : all) {
        auto got = road.write();
        if (!got) {
            ADD_FAILURE() << road.name << " reported success on a lost hand";
            continue;
        }
        EXPECT_TRUE(got->find("device disconnected") != std::string::npos || got->find(kLost) != std::string::npos)
            << road.name << ": " << *got;
    }
    EXPECT_FALSE(r.composite->is_connected());
    EXPECT_FALSE(client::device_is_connected(*r.handle));
    if (state) {
        ASSERT_TRUE(drain_after_failed_read(logs, *state));
        EXPECT_FALSE(next_sample(*state, std::chrono::milliseconds(100))) << "a sample from the cache of a lost hand";
        // One line for the outage, not one per failed read.
        EXPECT_EQ(logs.count(kReadFailed), 1u);
    }

    // The library reports the transport back: everything works again, and the stream is fresh.
    r.sim_hand->set_transport_error("");
    for (const auto& road : all) EXPECT_EQ(road.write(), std::nullopt) << road.name << " (recovered)";
    EXPECT_TRUE(r.composite->is_connected());
    if (state) {
        auto sample = next_sample(*state);
        ASSERT_TRUE(sample);
        const auto typed = core::decode_postcard<schemas::HandJointState>(**sample);
        ASSERT_TRUE(typed.has_value());
        EXPECT_EQ(typed->position.size(), 20u);
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, Transport,
                         ::testing::Values(LinkCase{"Direct", false, false}, LinkCase{"Filtered", false, true},
                                           LinkCase{"FirmwareFilterDirect", true, false},
                                           LinkCase{"FirmwareFilterController", true, true}),
                         [](const auto& info) { return info.param.name; });

// What the library recovers from by itself is no lost hand: requests that fail while the
// transport stands leave the hand connected, commanded and streaming.
TEST_F(HandTest, FailedRequestsOnAStandingTransportKeepTheHand) {
    auto r = connect(false, distinct_positions());
    auto sub = r.composite->subscribe("joint/state");
    ASSERT_TRUE(sub.has_value());
    struct Glitch {
        std::string name;
        std::function<void(bool)> set;
    } glitches[] = {
        {"one joint silent", [&](bool on) { r.sim_hand->set_joint_responding(7, !on); }},
        {"every joint silent", [&](bool on) {
             for (int j = 0; j < 20; ++j) r.sim_hand->set_joint_responding(j, !on);
         }},
        {"an object failing", [&](bool on) { r.sim_hand->set_object_failing(sim::joint_index(1, 3, 0x40), 0, on); }},
    };
    for (const auto& g : glitches) {
        g.set(true);
        EXPECT_FALSE(r.composite->composite_enable().has_value()) << g.name;  // the request does fail
        EXPECT_TRUE(r.composite->is_connected()) << g.name;
        for (const auto& road : roads(r, nullptr)) EXPECT_EQ(road.write(), std::nullopt) << g.name << ": " << road.name;
        while (sub->second.try_recv()) {
        }
        EXPECT_TRUE(next_sample(sub->second)) << g.name;
        g.set(false);
        EXPECT_TRUE(r.composite->composite_enable().has_value()) << g.name;
    }
}

// The realtime exchanges of the bridge itself, beside the requests that failed before already.
TEST_F(HandTest, BridgeRealtimeExchangesFailOnALostTransport) {
    auto r = connect(false);
    auto c = r.session->open_controller(true, 5.0).value();
    hand_native::Joints t{};
    ASSERT_TRUE(c->set_targets(t).has_value());
    ASSERT_TRUE(c->get_positions().has_value());
    EXPECT_FALSE(r.session->transport_lost());
    r.sim_hand->set_transport_error(kLost);
    EXPECT_TRUE(r.session->transport_lost());
    EXPECT_EQ(c->set_targets(t).error().kind, NK::UsbIo);
    EXPECT_EQ(c->get_positions().error().kind, NK::UsbIo);
    EXPECT_EQ(c->get_positions().error().message, kLost);
    r.sim_hand->set_transport_error("");
    EXPECT_TRUE(c->get_positions().has_value());
}

}  // namespace
}  // namespace kova::sdk::kova_hand::testing
