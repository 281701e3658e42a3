// The composite's routing, GET replies, SET and PUBLISH refusals, error conversion, realtime
// controller slot, self reference and disconnect, through a kind-2 client handle where it can.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "hand_rig.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "log_capture.hpp"

namespace kova::sdk::kova_hand::testing {
namespace {

using K = HandPathRoute::Kind;
using NK = NativeError::Kind;
using CK = ClientError::Kind;
namespace schemas = core::schemas;

// Builds an encoded command with a chosen number of positions, so a caller can make a valid one
// (20) or one that is too short or too long. Position i is 0.01 * i, which makes each joint
// recognisable: joint 13 asks for 0.13. The remaining fields keep their defaults.
Bytes8 command_bytes(std::size_t count) {
    schemas::HandJointCommand cmd;
    cmd.seq = 7;
    for (std::size_t i = 0; i < count; ++i) cmd.position.push_back(0.01 * static_cast<double>(i));
    return core::postcard_to_vec(cmd);
}

// Matching is exact and case-sensitive. After the word tactile either a slash or a dot separates
// the rest, but joint/state is accepted with a slash only. The rest is filled in only for
// TactilePath, and it may be empty: "tactile/" is still a tactile path, while a bare "tactile" is
// unknown.
TEST(Route, Table) {
    struct Case {
        std::string_view path;
        K kind;
        std::string_view rest;
    } cases[] = {
        {"tactile/status", K::StatusPath, ""},
        {"tactile.status", K::StatusPath, ""},
        {"tactile/pressure_frame", K::TactilePath, "pressure_frame"},
        {"tactile.device_info", K::TactilePath, "device_info"},
        {"tactile/", K::TactilePath, ""},
        {"tactile/status/x", K::TactilePath, "status/x"},
        {"tactile", K::UnknownPath, ""},
        {"Tactile/status", K::UnknownPath, ""},
        {"joint/state", K::JointStatePath, ""},
        {"joint.state", K::UnknownPath, ""},
        {"joint/target_position", K::JointTargetPath, ""},
        {"joint_command", K::JointTargetPath, ""},
        {"input_voltage", K::HandScalarPath, ""},
        {"temperature", K::HandScalarPath, ""},
        {"handedness", K::HandScalarPath, ""},
        {"firmware_version", K::HandScalarPath, ""},
        {"product_sn", K::HandScalarPath, ""},
        {"/input_voltage", K::UnknownPath, ""},
        {"", K::UnknownPath, ""},
    };
    for (const auto& c : cases) {
        const auto r = route_path(c.path);
        EXPECT_EQ(r.kind, c.kind) << c.path;
        EXPECT_EQ(r.rest, c.rest) << c.path;
    }
}

// Only a closed session becomes the Disconnected kind. A lost USB device or glove stays a Protocol
// error with the text "device disconnected", so callers must not treat the two alike. Busy,
// timeout and unsupported have fixed wording, and the other kinds listed here get "native: " in
// front of their own text.
TEST(NativeErrors, ConvertToClientErrors) {
    struct Case {
        NativeError in;
        CK kind;
        std::string text;
    } cases[] = {
        {NativeError::of(NK::SessionClosed), CK::Disconnected, ""},
        {NativeError::usb_not_found(0x483, 0x2000, std::nullopt), CK::Protocol, "device disconnected"},
        {NativeError::with_message(NK::UsbIo, "pipe"), CK::Protocol, "device disconnected"},
        {NativeError::of(NK::TactileConnectionLost), CK::Protocol, "device disconnected"},
        {NativeError::of(NK::UsbBusy), CK::Protocol, "device busy"},
        {NativeError::timeout(500), CK::Protocol, "timeout"},
        {NativeError::of(NK::TactileFrameTimeout), CK::Protocol, "timeout"},
        {NativeError::with_message(NK::FeatureUnsupported, "effort feedback"), CK::Protocol, "unsupported: effort feedback"},
        {NativeError::with_message(NK::InvalidArg, "x"), CK::Protocol, "native: invalid argument: x"},
        {NativeError::of(NK::ControllerAlive), CK::Protocol,
         "native: cannot close hand session while a realtime controller is still alive"},
        {NativeError::with_message(NK::InitFailed, "boom"), CK::Protocol, "native: hand init failed: boom"},
        {NativeError::bad_status(hand_native::TactileWireStatus::BadCrc), CK::Protocol,
         "native: tactile bad wire status: BadCrc"},
        {NativeError::with_message(NK::Internal, "odd"), CK::Protocol, "native: internal native error: odd"},
    };
    // The native text labels each failure, because several rows expect the same client text and
    // could not be told apart by it.
    for (const auto& c : cases) {
        const auto e = native_to_client_error(c.in);
        EXPECT_EQ(e.kind(), c.kind) << c.in.to_string();
        EXPECT_EQ(e.text(), c.text) << c.in.to_string();
    }
}

TEST(Connect, ResourceTableAndHandedness) {
    const auto cap = kova_hand_capability();
    const char* paths[] = {"input_voltage",         "temperature",         "handedness",        "firmware_version",
                           "product_sn",            "joint/state",         "joint/target_position", "joint_command",
                           "tactile/status",        "tactile/pressure_frame", "tactile/device_info", "tactile/handedness",
                           "tactile/diagnostics"};
    // The size is asserted first, since the loop below indexes both the list and the local array
    // up to 13.
    ASSERT_EQ(cap.resource_list.size(), 13u);
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(cap.resource_list[i].path, paths[i]);
        // Resource ids start at 1 and follow the table order, so joint/state at index 5 has id 6.
        // Inserting a resource in the middle would shift the ids after it.
        EXPECT_EQ(cap.resource_list[i].resource_id, i + 1);
    }
    EXPECT_EQ(cap.resource_list[5].schema_id, 0x211);
    EXPECT_TRUE(cap.resource_list[5].can_sub());
    // The two joint target resources split the verbs: joint/target_position takes SET and not PUB,
    // while joint_command takes PUB.
    EXPECT_TRUE(cap.resource_list[6].can_set());
    EXPECT_FALSE(cap.resource_list[6].can_pub());
    EXPECT_TRUE(cap.resource_list[7].can_pub());
    EXPECT_EQ(cap.resource_list[9].access, cap.resource_list[8].access) << "pressure frames: GET and SUB, like tactile/status";

    // The composite numbers the hands the other way round from the device byte: 0 becomes 1 and 1
    // becomes 0. Any other byte is an error that names the value instead of falling back to a
    // side.
    EXPECT_EQ(composite_handedness(0), 1);
    EXPECT_EQ(composite_handedness(1), 0);
    EXPECT_EQ(composite_handedness(2).error(), "invalid handedness from device: 2");
}

// The fixture's teardown disconnects each connected composite and waits for its stream threads, so
// a test that stops early at an ASSERT still ends its streams.
class Composite : public HandTest {};

TEST_F(Composite, GetRepliesThroughTheHandle) {
    sim::HandConfig cfg;
    cfg.handedness = 1;  // left
    cfg.temperature = 36.5f;
    auto r = connect(true, cfg);
    // The value 300 comes back below as the firmware_version reply. As a varint its low seven bits
    // are 0x2C, sent as 0xAC with the continuation bit, and the remaining 2 follows as 0x02.
    r.sim_hand->set_object(0x5201, 1, 300);
    // The device byte 1 shows up here as 0, yet the GET of handedness below still replies 1. The
    // accessor and the resource use different numberings.
    EXPECT_EQ(r.composite->handedness(), 0);

    // Replies are compared as encoded bytes, so a changed field order or width fails even when a
    // decoder would still accept it. In device_info the leading 11 is the length of the string
    // TG-SIM-0001.
    struct Case {
        std::string_view path;
        Bytes8 bytes;
    } cases[] = {
        {"firmware_version", {0xAC, 0x02}},
        {"input_voltage", {0x00, 0x00, 0xC0, 0x41}},
        {"temperature", core::postcard_to_vec(36.5f)},
        {"handedness", {0x01}},
        {"product_sn", core::postcard_to_vec(std::string("KH2026SIM0001"))},
        {"tactile/handedness", {0x01}},
        {"tactile/device_info", {11, 'T', 'G', '-', 'S', 'I', 'M', '-', '0', '0', '0', '1', 1, 2, 0, 0, 2, 5, 1, 0}},
        {"tactile/diagnostics", core::postcard_to_vec(schemas::TactileDiagnostics{123456, 9876543210ull, 3, 2, 1})},
    };
    for (const auto& c : cases) {
        auto got = client::device_get_raw(*r.handle, c.path);
        ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.bytes) << c.path;
    }
    // The dotted spelling must give the same bytes as the slash spelling, since both lead to the
    // same tactile resource.
    EXPECT_EQ(*r.composite->get("tactile.handedness"), *r.composite->get("tactile/handedness"));
    EXPECT_EQ(client::device_get<std::string>(*r.handle, "product_sn").value(), "KH2026SIM0001");
}

// Two kinds of refusal are kept apart. The status streams answer with a Protocol error that points
// to subscribe(), while the target paths, unknown names and pressure_frame answer PathNotFound.
// Tactile names are reported in dotted form whichever separator was used, so tactile/foo comes
// back as tactile.foo.
TEST_F(Composite, GetRefusals) {
    auto r = connect(true);
    struct Case {
        std::string_view path;
        CK kind;
        std::string text;
    } cases[] = {
        {"joint/state", CK::Protocol, "joint/state is SUB-only; use subscribe()"},
        {"tactile/status", CK::Protocol, "tactile/status is SUB-only; use subscribe()"},
        {"tactile.status", CK::Protocol, "tactile/status is SUB-only; use subscribe()"},
        {"joint/target_position", CK::PathNotFound, "joint/target_position"},
        {"joint_command", CK::PathNotFound, "joint_command"},
        {"nothing", CK::PathNotFound, "nothing"},
        {"tactile/foo", CK::PathNotFound, "tactile.foo"},
        {"tactile/pressure_frame", CK::PathNotFound, "tactile.pressure_frame"},
    };
    // These calls go straight to the composite instead of through the handle, so the kind and text
    // are the composite's own.
    for (const auto& c : cases) {
        auto got = r.composite->get(c.path);
        ASSERT_FALSE(got.has_value()) << c.path;
        EXPECT_EQ(got.error().kind(), c.kind) << c.path;
        EXPECT_EQ(got.error().text(), c.text) << c.path;
    }
    // A failing read surfaces converted.
    r.sim_glove->set_fault({sim::GloveFault::ConnectionLost});
    EXPECT_EQ(r.composite->get("tactile/diagnostics").error().text(), "device disconnected");
    // This fault and the glove's stay set when the test ends, so the fixture's teardown also
    // disconnects a device whose transports are failing.
    r.sim_hand->set_transport_error("cable pulled");
    EXPECT_EQ(r.composite->get("input_voltage").error().text(), "device disconnected");
}

// The missing glove is reported before the rest of the path is looked at. That is why tactile/foo
// gives tactile_not_present here, but PathNotFound when a glove is connected.
TEST_F(Composite, TactileWithoutGlove) {
    auto r = connect(false);
    for (auto path : {"tactile/handedness", "tactile.device_info", "tactile/foo", "tactile/"}) {
        auto got = r.composite->get(path);
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_EQ(got.error().kind(), CK::Protocol);
        EXPECT_EQ(got.error().text(), "tactile_not_present") << path;
    }
}

// Each verb has a single path that accepts it: SET for joint/target_position and PUBLISH for
// joint_command. Using the other verb is Unsupported even with a valid payload. On the right path
// the payload must decode and then hold exactly 20 positions.
TEST_F(Composite, SetAndPublishRoutes) {
    auto r = connect(false);
    const auto twenty = command_bytes(20);
    // The last two payloads break the decoder in different ways. {7} ends after the sequence
    // number, before the position count. In the other, each byte after the 7 has its continuation
    // bit set, so the count never terminates within the length a varint may have.
    struct Case {
        bool publish;
        std::string_view path;
        Bytes8 payload;
        bool ok;
        CK kind;
        std::string text;
    } cases[] = {
        {false, "joint/target_position", twenty, true, {}, ""},
        {true, "joint_command", twenty, true, {}, ""},
        {false, "joint_command", twenty, false, CK::Unsupported, "SET not supported for joint_command"},
        {false, "input_voltage", twenty, false, CK::Unsupported, "SET not supported for input_voltage"},
        {true, "joint/target_position", twenty, false, CK::Unsupported, "PUB not supported for joint/target_position"},
        {false, "joint/target_position", command_bytes(19), false, CK::Protocol,
         "native: invalid argument: expected 20 position values, got 19"},
        {true, "joint_command", command_bytes(21), false, CK::Protocol,
         "native: invalid argument: expected 20 position values, got 21"},
        {false, "joint/target_position", {7}, false, CK::Protocol, "decode: Hit the end of buffer, expected more data"},
        {true, "joint_command", {7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false,
         CK::Protocol, "decode: Found a varint that didn't terminate. Is the usize too big for this platform?"},
    };
    for (const auto& c : cases) {
        auto res = c.publish ? r.composite->publish_raw(c.path, c.payload) : r.composite->set(c.path, c.payload);
        EXPECT_EQ(res.has_value(), c.ok) << c.path;
        // Kind and text are compared only for refusals; in the accepted rows those two columns are
        // placeholders.
        if (!res) {
            EXPECT_EQ(res.error().kind(), c.kind) << c.path;
            EXPECT_EQ(res.error().text(), c.text) << c.path;
        }
    }
    // The targets reached the hand: finger k / 4, joint k % 4.
    r.sim_hand->step(1);
    auto targets = r.sim_hand->last_targets();
    // Index 13 is finger 3, joint 1, and command_bytes gave it 0.01 * 13. A swapped finger or
    // joint order would put another value here.
    EXPECT_DOUBLE_EQ(targets[13], 0.13);
}

// While a realtime controller is open, published joint targets go through it and its filter
// instead of being written to the hand directly.
TEST_F(Composite, JointTargetsRouteThroughTheOpenController) {
    auto r = connect(false);
    auto c = r.composite->composite_open_realtime_controller(5.0, true);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_TRUE(r.session->has_controller());
    schemas::HandJointCommand cmd{1, std::vector<double>(20, 0.5), {}, {}};
    // The publisher is built on clone_for_publish, which works only because connect set the
    // composite's self reference.
    ASSERT_TRUE(client::RawPublisher::new_cpp_native("joint_command", *r.composite->clone_for_publish())
                    .publish(core::postcard_to_vec(cmd))
                    .has_value());
    // With a 5 Hz cutoff the output approaches the target gradually, so many steps are run before
    // it is compared with a tolerance.
    r.sim_hand->step(2000);
    EXPECT_NEAR(r.sim_hand->last_targets()[19], 0.5, 1e-3);  // filtered toward the target
}

// The second argument decides what happens when a controller already runs at another cutoff. True
// refuses the request with InvalidArg, and false hands back the running controller with its cutoff
// unchanged.
TEST_F(Composite, StrictCutoffRefusesADifferentController) {
    auto r = connect(false);
    auto first = r.composite->composite_open_realtime_controller(1000.0, false);
    ASSERT_TRUE(first.has_value());
    auto refused = r.composite->composite_open_realtime_controller(500.0, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NK::InvalidArg);
    EXPECT_EQ(refused.error().message,
              "a realtime controller is already active at 1000 Hz; close it (and any joint/state subscription that "
              "implicitly opened it) before attaching a 500 Hz controller, or open the realtime controller before "
              "subscribing to joint/state");
    // The request for 500 Hz is not strict, so it receives the existing 1000 Hz controller.
    // Callers that depend on their cutoff have to ask strictly.
    EXPECT_EQ(r.composite->composite_open_realtime_controller(500.0, false).value(), *first);
    // A strict request at the running cutoff is no conflict and shares the same object.
    EXPECT_EQ(r.composite->composite_open_realtime_controller(1000.0, true).value(), *first);
    // The message keeps a fraction when there is one: 2.5 is printed as 2.5, while 1000.0 above is
    // printed as 1000.
    auto fractional = r.composite->composite_open_realtime_controller(2.5, true);
    EXPECT_NE(fractional.error().message.find("attaching a 2.5 Hz controller"), std::string::npos);
}

TEST_F(Composite, CloseReleasesBothSlotsAndReopens) {
    auto r = connect(false);
    // A weak pointer observes the controller without owning it, so its expiry after the close
    // shows that neither the composite nor the session still holds a reference.
    std::weak_ptr<hand_native::RealtimeController> weak;
    {
        auto c = r.composite->composite_open_realtime_controller(5.0, true);
        ASSERT_TRUE(c.has_value());
        weak = *c;
    }
    // The local handle is already gone at the end of the block. The controller stays attached
    // because the composite's slot holds it, so merely dropping a handle does not detach.
    EXPECT_TRUE(r.sim_hand->controller_attached());
    EXPECT_TRUE(r.composite->composite_close_realtime_controller().has_value());
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(r.session->has_controller());
    EXPECT_FALSE(r.sim_hand->controller_attached());
    EXPECT_TRUE(r.composite->composite_close_realtime_controller().has_value());  // nothing to close: still fine
    // A strict open at a different cutoff succeeds now, which it could not do if a trace of the 5
    // Hz controller were left in either slot.
    auto again = r.composite->composite_open_realtime_controller(7.0, true);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
}

// Closing drops the composite's reference but does not take the controller away from another
// owner. Until that owner lets go or the composite disconnects, a new controller cannot be opened,
// not even at the same cutoff.
TEST_F(Composite, ASecondOwnerKeepsTheControllerAndItsHand) {
    auto r = connect(false);
    auto held = r.composite->composite_open_realtime_controller(5.0, true);  // the Python object's reference
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(r.composite->composite_close_realtime_controller().has_value());
    // The hand allows one controller at a time: the held one still is.
    auto second = r.composite->composite_open_realtime_controller(5.0, true);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, NK::InitFailed);

    // Disconnect detaches it all the same and lets the hand go; the holder's calls fail as detached.
    kova_test::LogCapture logs;
    r.composite->disconnect();
    // Taking down a controller that someone else still holds is a normal disconnect, so no warning
    // may be logged.
    EXPECT_TRUE(logs.take().empty());
    EXPECT_FALSE(r.session->is_open());
    EXPECT_FALSE(r.sim_hand->is_open());
    EXPECT_FALSE(r.sim_hand->controller_attached());
    hand_native::Joints targets{};
    // The held object is still valid memory, but it is cut off from the hand. Calls on it return
    // an error and do not reach the closed session.
    auto set = (*held)->set_targets(targets);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().to_string(),
              "feature unsupported by current firmware or platform: RealtimeController already detached");
    EXPECT_FALSE((*held)->get_positions().has_value());
}

// Session close and composite disconnect treat a live controller differently. The close refuses
// and leaves the session open, while the disconnect detaches the controller first, even one the
// composite did not open, and then closes.
TEST_F(Composite, CloseRefusedWhileAnotherControllerLivesButDisconnectCloses) {
    auto r = connect(false);
    auto foreign = r.session->open_controller(true, 5.0);  // opened on the session, not through the composite
    ASSERT_TRUE(foreign.has_value());
    auto refused = r.session->close();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NK::ControllerAlive);
    EXPECT_TRUE(r.session->is_open());

    r.composite->disconnect();
    EXPECT_FALSE(r.session->is_open());
    EXPECT_FALSE(r.sim_hand->is_open());
    EXPECT_EQ((*foreign)->get_positions().error().kind, NK::FeatureUnsupported);
}

// The order matters because the controller drives the same joints that disable_all switches off,
// and both steps need the hand still open.
TEST_F(Composite, DisconnectOrderOnTheBus) {
    auto r = connect(true);
    ASSERT_TRUE(r.composite->composite_open_realtime_controller(5.0, true).has_value());
    // The subscription is kept in a variable, so it is still alive at the disconnect and the glove
    // has to be stopped by the disconnect itself.
    auto sub = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(r.sim_glove->streaming());
    // Earlier requests are cleared so that the writes examined below come from the disconnect
    // alone.
    r.sim_hand->clear_requests();

    kova_test::LogCapture logs;
    r.composite->disconnect();
    EXPECT_TRUE(logs.take().empty());

    // The detach (realtime switch off) comes before disable_all (every enable written 0), and the
    // hand is closed last.
    constexpr std::uint16_t kRealtimeSwitch = 15;
    // Enable ids are spaced 64 per finger and 16 per joint. Joint 6 is finger 1, joint 2, giving
    // 21 + 64 + 32 + 11 = 128.
    auto enable_id = [](int n) { return static_cast<std::uint16_t>(21 + 64 * (n / 4) + 16 * (n % 4) + 11); };
    const auto writes = r.sim_hand->writes();
    // One detach write and twenty enable writes make 21. The assertion also keeps the subtraction
    // of 20 below from wrapping around.
    ASSERT_GE(writes.size(), 21u);
    // The size stands for "not found". If no detach write exists, it remains and the order check
    // below fails. Otherwise the minimum keeps the first match.
    std::size_t detach_at = writes.size();
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (writes[i].id == kRealtimeSwitch && writes[i].value == 0) detach_at = std::min(detach_at, i);
    const std::size_t disable_from = writes.size() - 20;
    EXPECT_LT(detach_at, disable_from) << "the controller is detached before disable_all";
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(writes[disable_from + n].id, enable_id(n));
        EXPECT_EQ(writes[disable_from + n].value, 0u);
    }
    EXPECT_FALSE(r.sim_hand->controller_attached());
    EXPECT_FALSE(r.sim_glove->streaming());
    EXPECT_EQ(r.sim_glove->stop_calls(), 1u);
    EXPECT_FALSE(r.sim_hand->is_open());
    EXPECT_FALSE(r.session->is_open());

    // Every path then answers Disconnected.
    EXPECT_FALSE(r.composite->is_connected());
    EXPECT_FALSE(client::device_is_connected(*r.handle));
    // Even the unknown path answers Disconnected, so the connection check comes before routing.
    for (auto path : {"input_voltage", "joint/state", "tactile/handedness", "nothing"}) {
        EXPECT_EQ(r.composite->get(path).error().kind(), CK::Disconnected) << path;
        EXPECT_EQ(r.composite->subscribe(path).error().kind(), CK::Disconnected) << path;
    }
    EXPECT_EQ(r.composite->set("joint/target_position", command_bytes(20)).error().kind(), CK::Disconnected);
    EXPECT_EQ(r.composite->publish_raw("joint_command", command_bytes(20)).error().kind(), CK::Disconnected);
    EXPECT_EQ(client::device_get_raw(*r.handle, "input_voltage").error().kind(), CK::Disconnected);

    // A second disconnect only logs that disable_all failed.
    r.sim_hand->clear_requests();
    // The log capture is reused, and the requests were cleared just before, so whatever appears
    // next belongs to the second disconnect. It must send nothing to the hand and must not stop
    // the glove again.
    r.composite->disconnect();
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[KH2026SIM0001] kova_hand disconnect: disable_all failed: hand session is closed (device "
                             "was disconnected)");
    EXPECT_EQ(lines[0].target, kHandlerLog);
    EXPECT_EQ(lines[0].level, client::LogLevel::Warn);
    EXPECT_TRUE(r.sim_hand->requests().empty());
    EXPECT_EQ(r.sim_glove->stop_calls(), 1u);
}

// Each shutdown step logs its failure and the next one still runs. Stopping at the first error
// would leave the hand session open after a pulled cable.
TEST_F(Composite, DisconnectGoesOnPastFailures) {
    auto r = connect(true);
    ASSERT_TRUE(r.composite->subscribe("tactile/pressure_frame").has_value());
    r.sim_glove->set_fault({sim::GloveFault::ConnectionLost});
    r.sim_hand->set_transport_error("cable pulled");
    kova_test::LogCapture logs;
    r.composite->disconnect();
    // The expected text ends before the transport's own message, so only the part written by the
    // composite and the error kind is fixed.
    EXPECT_EQ(logs.count("[KH2026SIM0001] kova_hand disconnect: disable_all failed: USB I/O error: "), 1u);
    EXPECT_EQ(logs.count("[KH2026SIM0001] kova_hand disconnect: tactile close failed: tactile USB connection lost"), 1u);
    EXPECT_FALSE(r.session->is_open());  // the hand is still released
    r.sim_glove->set_fault({});
}

// The composite can hand out shared handles to itself only after set_arc_self. Before that,
// cloning fails with Unsupported, as_any_arc is empty, and subscribing fails before it opens a
// controller.
TEST_F(Composite, SelfReference) {
    sim::add_hand();
    auto session = *hand_native::HandSession::open("");
    auto bare = build_composite(session, false, /*arc_self=*/false);
    auto clone = bare->clone_for_publish();
    ASSERT_FALSE(clone.has_value());
    EXPECT_EQ(clone.error().kind(), CK::Unsupported);
    EXPECT_TRUE(clone.error().text().starts_with("clone_for_publish: arc_self not initialised"));
    EXPECT_NE(clone.error().text().find("connect_cpp_native"), std::string::npos);
    EXPECT_FALSE(bare->as_any_arc().has_value());
    EXPECT_EQ(bare->subscribe("joint/state").error().text(), "kova_hand composite arc missing");
    EXPECT_FALSE(session->has_controller());  // nothing was opened for it

    bare->set_arc_self(bare);
    // This second composite shares the session and exists only to be offered as a wrong self
    // reference. The checks below must still find the first one.
    auto other = std::make_shared<VedoZuviComposite>(kova_hand_capability(), "x", session, nullptr, 1);
    bare->set_arc_self(other);  // only the first call counts
    auto any = bare->as_any_arc();
    ASSERT_TRUE(any.has_value());
    // The cast needs the exact stored type, a shared pointer to the concrete composite. A pointer
    // to a base class inside the any would make it throw.
    EXPECT_EQ(std::any_cast<std::shared_ptr<VedoZuviComposite>>(any), bare);
    EXPECT_EQ(bare->clone_for_publish().value().get(), bare.get());
    EXPECT_EQ(&client::SharedBackend(bare).self_ref(), bare.get());
    // This composite was built without connect, so the fixture does not know it and would not
    // disconnect it.
    bare->disconnect();
}

TEST_F(Composite, WholeHandOperations) {
    auto r = connect(false);
    auto enable_id = [](int n) { return static_cast<std::uint16_t>(21 + 64 * (n / 4) + 16 * (n % 4) + 11); };
    r.sim_hand->clear_requests();
    ASSERT_TRUE(r.composite->composite_enable().has_value());
    const auto writes = r.sim_hand->writes();
    // Only the last twenty writes are compared, which allows other writes before the enables. The
    // size check keeps the subtraction in range.
    ASSERT_GE(writes.size(), 20u);
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(writes[writes.size() - 20 + n].id, enable_id(n));
        EXPECT_EQ(writes[writes.size() - 20 + n].value, 1u);
    }
    ASSERT_TRUE(r.composite->composite_clear_all_faults().has_value());
    ASSERT_TRUE(r.composite->composite_set_all_effort_limit(2.0).has_value());
    auto limits = r.composite->composite_get_all_effort_limit();
    ASSERT_TRUE(limits.has_value()) << limits.error().to_string();
    for (double v : *limits) EXPECT_DOUBLE_EQ(v, 2.0);
    EXPECT_TRUE(r.composite->composite_get_all_diagnostics().has_value());
    auto soft = r.composite->composite_get_soft_limits();
    ASSERT_TRUE(soft.has_value());
    // The check covers only the order of each pair, not particular limits, so it holds for other
    // simulated ranges.
    for (int n = 0; n < 20; ++n) EXPECT_GE(soft->upper[n], soft->lower[n]);
    EXPECT_TRUE(r.composite->composite_read_joint_positions().has_value());
    r.composite->disconnect();
    EXPECT_FALSE(r.composite->composite_enable().has_value());
}

TEST_F(Composite, NonFiniteTargetsAndEffortLimitsNeverReachTheHand) {
    auto r = connect(false);
    ASSERT_TRUE(r.composite->set("joint/target_position", command_bytes(20)).has_value());
    r.sim_hand->step(1);
    // The accepted targets, 0 to 0.19, are the baseline. The refused commands below use 0.2 for
    // the valid joints, which matches none of them, so a partly applied command would show in the
    // final comparison.
    const auto before = r.sim_hand->last_targets();
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The command has the right length and one bad value, so it passes the count check and can be
    // refused only for that value.
    auto bad_command = [](std::size_t at, double v) {
        schemas::HandJointCommand cmd{3, std::vector<double>(20, 0.2), {}, {}};
        cmd.position[at] = v;
        return core::postcard_to_vec(cmd);
    };
    struct Case {
        bool publish;
        Bytes8 payload;
        std::string text;
    } cases[] = {
        {false, bad_command(3, nan), "native: invalid argument: target position 3 must be finite, got NaN"},
        {true, bad_command(19, -inf), "native: invalid argument: target position 19 must be finite, got -inf"},
    };
    for (const auto& c : cases) {
        auto res = c.publish ? r.composite->publish_raw("joint_command", c.payload)
                             : r.composite->set("joint/target_position", c.payload);
        ASSERT_FALSE(res.has_value()) << c.text;
        EXPECT_EQ(res.error().text(), c.text);
    }
    r.sim_hand->clear_requests();
    // A negative limit is refused like the non-finite ones, although -0.5 is an ordinary number.
    for (double amps : {nan, inf, -0.5}) {
        auto res = r.composite->composite_set_all_effort_limit(amps);
        ASSERT_FALSE(res.has_value()) << amps;
        EXPECT_EQ(res.error().kind, NK::InvalidArg);
    }
    EXPECT_TRUE(r.sim_hand->writes().empty());
    // The step gives a wrongly accepted target the chance to take effect before the comparison.
    r.sim_hand->step(1);
    EXPECT_EQ(r.sim_hand->last_targets(), before);

    // The controller's own target write refuses them too.
    auto c = r.composite->composite_open_realtime_controller(5.0, true);
    ASSERT_TRUE(c.has_value());
    hand_native::Joints targets{};
    targets[7] = inf;
    auto res = (*c)->set_targets(targets);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().to_string(), "invalid argument: target position 7 must be finite, got inf");
    r.composite->release_realtime_controller(*c);
}

// Both opens return the same controller, yet each counts as a holder. The composite's own slot
// does not count, so the release of the last handle detaches.
TEST_F(Composite, ReleaseDetachesWithTheLastHolderOnly) {
    auto r = connect(false);
    auto a = r.composite->composite_open_realtime_controller(5.0, true);
    auto b = r.composite->composite_open_realtime_controller(5.0, true);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    // The release takes the pointer by reference and clears it. This is what makes a second
    // release of the same variable harmless.
    r.composite->release_realtime_controller(*a);
    EXPECT_EQ(*a, nullptr);
    EXPECT_TRUE(r.session->has_controller());
    EXPECT_TRUE(r.sim_hand->controller_attached());
    r.composite->release_realtime_controller(*a);  // already released: nothing happens
    EXPECT_TRUE(r.sim_hand->controller_attached());
    r.composite->release_realtime_controller(*b);
    EXPECT_FALSE(r.session->has_controller());
    EXPECT_FALSE(r.sim_hand->controller_attached());
}

// A joint-state stream that asks for the controller while a handle is being released either
// shares it before the count or opens a fresh one after the detach: it never keeps a detached one.
TEST_F(Composite, AStreamStartedDuringAReleaseKeepsAnAttachedController) {
    auto r = connect(false, distinct_positions());
    auto handle = r.composite->composite_open_realtime_controller(5.0, true);
    ASSERT_TRUE(handle.has_value());
    std::optional<client::RawStream> stream;
    std::thread subscriber;
    std::atomic<bool> fired{false};
    StreamTestHooks hooks;
    hooks.on_release_counted = [&] {
        // Only the first call starts the subscriber. Assigning a new thread over one that is still
        // joinable would terminate the program.
        if (fired.exchange(true)) return;
        subscriber = std::thread([&] {
            auto s = client::client_subscribe_raw(*r.handle, "joint/state");
            if (s) stream.emplace(std::move(*s));
        });
        // Room for the subscriber to reach the controller before the release goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    r.composite->set_test_hooks(std::move(hooks));
    r.composite->release_realtime_controller(*handle);
    // The join has to come before the stream is read, because the subscriber thread fills that
    // optional without a lock.
    subscriber.join();
    ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE(r.session->has_controller());
    EXPECT_TRUE(r.sim_hand->controller_attached());
    // Being attached is not enough: a delivered sample shows that the stream's own controller can
    // still be read.
    EXPECT_TRUE(next_sample(stream->receiver()).has_value());
    stream.reset();
    // The stream thread may still hold the controller for a moment after the stream is dropped, so
    // the test waits for it to end before checking the detach.
    EXPECT_TRUE(threads_end(*r.composite));
    EXPECT_FALSE(r.session->has_controller());  // the stream was the last holder
    EXPECT_FALSE(r.sim_hand->controller_attached());
}

}  // namespace
}  // namespace kova::sdk::kova_hand::testing
