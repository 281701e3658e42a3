// Direct connection set-up and path operations against the simulated device, over UDP and the
// pseudo-terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kova/client/manager.hpp"
#include "kova/core/schemas.hpp"
#include "sim_process.hpp"

namespace kova::client {
namespace {

using namespace std::chrono_literals;
using core::schemas::ImuData;
using core::schemas::JointCommandFrame;
using core::schemas::RealtimeStreamFrame;

enum class Link { Udp, Serial };

ClientConnectOptions fast_options() {
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.timeout_ms = 5000;
    o.link_timeout_ms = 100;
    o.heartbeat_failure_threshold = 3;
    return o;
}

std::optional<ManagerEvent> next_event(rt::broadcast::Receiver<ManagerEvent>& rx, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto e = rx.try_recv()) return *e;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

std::vector<std::string> payloads(test::SimProcess& sim, int type) {
    std::vector<std::string> out;
    for (auto& f : sim.frames(type)) out.push_back(f["payload"].get<std::string>());
    return out;
}

class ProfileConnect : public ::testing::TestWithParam<Link> {
protected:
    DiscoveredDevice device(test::SimProcess& sim) const {
        if (GetParam() == Link::Udp) {
            return {"127.0.0.1:" + std::to_string(sim.udp_port), "CALLER-SN", "127.0.0.1", TransportType::Udp};
        }
        return {sim.pty, "CALLER-SN", std::nullopt, TransportType::Usb};
    }
    std::expected<std::shared_ptr<DeviceHandle>, ClientError> connect(test::SimProcess& sim, const std::string& name) {
        return create_protocol_connection(manager_, name, "CALLER-SN", device(sim), fast_options());
    }
    ClientManager manager_;
};

TEST_P(ProfileConnect, GlovePagesRegistersAndReachesTheDevice) {
    test::SimProcess sim({"--profile", "glove"});
    sim.command({{"cmd", "identity"}, {"serial_number", "KOVA-REPORTED-1"}});
    auto events = manager_.subscribe_events();
    auto h = connect(sim, "glove");
    ASSERT_TRUE(h) << h.error().to_string();
    auto& handle = **h;
    EXPECT_EQ(handle.sn, "KOVA-REPORTED-1");
    EXPECT_EQ(handle.name, "glove");
    EXPECT_EQ(handle.kind(), BackendKind::Direct);
    ASSERT_TRUE(handle.device_info);
    EXPECT_EQ(handle.device_info->discover_code, 1);
    EXPECT_EQ(manager_.get_device("glove"), *h);
    auto e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (ManagerEvent{ManagerEvent::Kind::DeviceConnected, device(sim).transport_type,
                                CloseReason::UserInitiated, "glove", "KOVA-REPORTED-1"}));

    // Two node-type pages, then one node-list page; the request number runs on across phases.
    EXPECT_EQ(payloads(sim, 0x08), (std::vector<std::string>{"010100", "010201"}));
    EXPECT_EQ(payloads(sim, 0x0A), (std::vector<std::string>{"010300"}));
    EXPECT_EQ(handle.capability_request_counter.load(), 4);
    for (auto p : {"hand_side", "emf_raw_data", "emf_calib_data", "imu_raw/palm", "tactile", "data_port"}) {
        EXPECT_TRUE(find_resource(handle, p)) << p;
    }

    EXPECT_EQ(*device_get<std::string>(handle, "/hand_side"), "left");
    EXPECT_EQ(*device_get<std::string>(handle, "serial_number"), "KOVA-REPORTED-1");
    ASSERT_TRUE(device_set<std::string>(handle, "ip_address", "10.1.2.3"));
    EXPECT_EQ(*device_get<std::string>(handle, "ip_address"), "10.1.2.3");
    ASSERT_TRUE(device_set<std::uint16_t>(handle, "data_port", 9100));
    EXPECT_EQ(*device_get<std::uint16_t>(handle, "data_port"), 9100);
    EXPECT_EQ(device_set<std::uint16_t>(handle, "serial_number", 1).error().kind(), ClientError::Kind::SchemaMismatch);
    EXPECT_EQ(device_get_raw(handle, "nothing/here").error().to_string(), "Resource path not found: nothing/here");

    {
        auto stream = client_subscribe_raw(handle, "imu_raw/palm");
        ASSERT_TRUE(stream) << stream.error().to_string();
        auto sample = stream->receiver().recv_blocking();
        ASSERT_TRUE(sample);
        auto imu = core::decode_postcard<ImuData>(**sample);
        ASSERT_TRUE(imu);
        EXPECT_EQ(imu->header.frame_id, "palm");
        EXPECT_DOUBLE_EQ(imu->linear_acceleration.z, 9.81);
    }
    {
        // Tactile frames are larger than one frame: they come in fragments.
        auto stream = client_subscribe_raw(handle, "tactile");
        ASSERT_TRUE(stream) << stream.error().to_string();
        auto sample = stream->receiver().recv_blocking();
        ASSERT_TRUE(sample);
        auto frame = core::decode_postcard<core::schemas::TactileFrame>(**sample);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data.size(), 744u);
    }
    // Dropping a stream cancels it on the device.
    for (int i = 0; i < 200 && sim.command({{"cmd", "streams"}})["cancels"].size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim.command({{"cmd", "streams"}})["cancels"].size(), 2u);

    ASSERT_TRUE(manager_.disconnect("glove"));
    e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ManagerEvent::Kind::DeviceDisconnected);
    EXPECT_EQ(e->reason, CloseReason::UserInitiated);
    EXPECT_EQ(e->sn, "KOVA-REPORTED-1");
    EXPECT_FALSE(device_is_connected(handle));
    EXPECT_EQ(sim.frames(0x06).size(), 1u);
    // A handle still held after the disconnect refuses, and sends nothing.
    sim.command({{"cmd", "clear_frames"}});
    auto sub = client_subscribe_raw(handle, "tactile");
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().to_string(), "Session error: Session not established");
    EXPECT_EQ(device_get_raw(handle, "hand_side").error().kind(), ClientError::Kind::Session);
    EXPECT_TRUE(sim.all_frames().empty());
}

TEST_P(ProfileConnect, Hand2StreamsAndPublisher) {
    test::SimProcess sim({"--profile", "hand2"});
    auto h = connect(sim, "hand");
    ASSERT_TRUE(h) << h.error().to_string();
    auto& handle = **h;
    EXPECT_EQ(handle.device_info->discover_code, 2);
    EXPECT_EQ(find_resource(handle, "thumb/S1/clear_fault")->can_exec(), true);
    EXPECT_EQ(find_resource(handle, "pinky/S4/enable")->node_id, 20);
    EXPECT_EQ(device_get<core::schemas::HwVersion>(handle, "hw_version"), (core::schemas::HwVersion{1, 0, 2}));
    auto mit = device_get<core::schemas::MitParams>(handle, "mit_params");
    ASSERT_TRUE(mit);
    EXPECT_EQ(mit->joints.size(), 20u);
    ASSERT_TRUE(device_get<core::schemas::HandCommunicationDiagnostics>(handle, "comm_diag/hand"));

    {
        auto stream = client_subscribe_raw(handle, "realtime_stream");
        ASSERT_TRUE(stream) << stream.error().to_string();
        std::optional<std::uint32_t> prev;
        for (int i = 0; i < 50; ++i) {
            auto sample = stream->receiver().recv_blocking();
            ASSERT_TRUE(sample);
            auto frame = core::decode_postcard<RealtimeStreamFrame>(**sample);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->joints.size(), 20u);
            EXPECT_EQ(frame->joints[19].nid, 20);
            if (prev) EXPECT_GT(frame->header.seq, *prev);
            prev = frame->header.seq;
        }
    }

    auto pub = open_publisher<JointCommandFrame>(handle, "joint_command");
    ASSERT_TRUE(pub) << pub.error().to_string();
    JointCommandFrame f;
    f.seq = 7;
    ASSERT_TRUE(pub->send(f));
    nlohmann::json received;
    for (int i = 0; i < 200; ++i) {
        received = sim.command({{"cmd", "streams"}})["received"];
        if (!received.empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["stream_id"].get<int>(), pub->stream_id());
    EXPECT_EQ(received[0]["len"].get<int>(), 1 + 20 * 12);
}

TEST_P(ProfileConnect, AliasHeldByConnectedDeviceRefusesTheNewConnection) {
    test::SimProcess a({"--profile", "example"});
    test::SimProcess b({"--profile", "example"});
    auto first = connect(a, "dev");
    ASSERT_TRUE(first);
    auto second = connect(b, "dev");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Alias 'dev' already in use by a connected device");
    // Refused from the table: nothing was sent to the second device (no DISCOVER, HELLO or capability query).
    for (int type : {0x00, 0x02, 0x08}) EXPECT_EQ(b.frames(type).size(), 0u) << type;
    EXPECT_EQ(manager_.get_device("dev"), *first);
    EXPECT_TRUE(device_is_connected(**first));
}

TEST_P(ProfileConnect, SilentDeviceGivesHeartbeatTimeoutEvent) {
    test::SimProcess sim({"--profile", "example"});
    auto events = manager_.subscribe_events();
    auto h = connect(sim, "ex");
    ASSERT_TRUE(h);
    ASSERT_EQ(next_event(events)->kind, ManagerEvent::Kind::DeviceConnected);
    sim.rules({{{"action", "ignore"}}});
    auto e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ManagerEvent::Kind::DeviceDisconnected);
    EXPECT_EQ(e->reason, CloseReason::HeartbeatTimeout);
    EXPECT_EQ(e->name, "ex");
    EXPECT_FALSE(device_is_connected(**h));
}

// Asked for by serial number, a device is taken only when it answers as that serial number: every
// form of serial number passes; a device answering as any other, down to one byte or the key form,
// is refused before HELLO, the record marked out of date.
TEST_P(ProfileConnect, AskedBySerialNumberOnlyThatDeviceIsTaken) {
    test::SimProcess sim({"--profile", "example"});
    for (const std::string sn : {"KOVA0000PLAIN001", "KOVA 0000 SP01", "KOVA#0000HASH01", "KOVA.0000.DOT01", "KOVA_0000_UND01",
                                 "KOVA\xc3\xa9_TK.02", "G.1", "G_1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}) {
        SCOPED_TRACE(sn);
        sim.command({{"cmd", "identity"}, {"serial_number", sn}});
        auto h = create_protocol_connection(manager_, "asked", "CALLER-SN", device(sim), fast_options(), OnHeld::Refuse, sn);
        ASSERT_TRUE(h) << h.error().to_string();
        EXPECT_EQ((*h)->sn, sn);
        ASSERT_TRUE(manager_.disconnect("asked"));
    }
    const std::pair<std::string, std::string> others[] = {
        {"KOVA0000PLAIN001", "KOVA0000PLAIN002"}, {"KOVA0000PLAIN001", "KOVA0000PLAIN00"},
        {"KOVA0000PLAIN001", "kova0000plain001"}, {"KOVA0000PLAIN001", "KOVA0000PLAIN001 "},
        {"G_1", "G.1"},                           {"G.1", "G_1"},
        {"KOVA\xc3\xa9_TK.02", "KOVAe_TK.02"},  {"", "KOVA0000PLAIN001"},
    };
    for (const auto& [answers, asked] : others) {
        SCOPED_TRACE(answers + " asked as " + asked);
        sim.command({{"cmd", "identity"}, {"serial_number", answers}});
        sim.command({{"cmd", "clear_frames"}});
        auto h = create_protocol_connection(manager_, "asked", "CALLER-SN", device(sim), fast_options(), OnHeld::Refuse, asked);
        ASSERT_FALSE(h);
        EXPECT_TRUE(h.error().stale_record());
        EXPECT_EQ(h.error().text(), "The device at '" + device(sim).address + "' answers as serial number '" + answers +
                                        "', not '" + asked + "'");
        EXPECT_TRUE(sim.frames(0x02).empty());
        EXPECT_EQ(manager_.get_device("asked"), nullptr);
    }
}

// A record of another serial number at the address of a device held here is out of date: refused
// with nothing sent to the held device. Its own serial number under another name is refused as held.
TEST_P(ProfileConnect, RecordAtAHeldDevicesAddressSendsItNothing) {
    test::SimProcess sim({"--profile", "example"});
    sim.command({{"cmd", "identity"}, {"serial_number", "KOVA0000HELD0001"}});
    auto held = connect(sim, "held");
    ASSERT_TRUE(held) << held.error().to_string();
    sim.command({{"cmd", "clear_frames"}});
    auto r = create_protocol_connection(manager_, "other", "KOVA0000WANT0001", device(sim), fast_options(), OnHeld::Refuse,
                                        std::string("KOVA0000WANT0001"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().stale_record());
    EXPECT_EQ(r.error().text(), "The address '" + device(sim).address +
                                    "' of 'KOVA0000WANT0001' is held by device 'KOVA0000HELD0001' as 'held'");
    auto own = create_protocol_connection(manager_, "other", "KOVA0000HELD0001", device(sim), fast_options(), OnHeld::Refuse,
                                          std::string("KOVA0000HELD0001"));
    ASSERT_FALSE(own);
    EXPECT_FALSE(own.error().stale_record());
    EXPECT_EQ(own.error().text(), "Serial number 'KOVA0000HELD0001' already connected as 'held'");
    EXPECT_TRUE(sim.frames(0x00).empty());
    EXPECT_TRUE(sim.frames(0x02).empty());
    EXPECT_EQ(manager_.get_device("held"), *held);
    EXPECT_TRUE(device_is_connected(**held));
    // Beside it, a device asked for at its own address connects.
    test::SimProcess want({"--profile", "example"});
    want.command({{"cmd", "identity"}, {"serial_number", "KOVA0000WANT0001"}});
    auto ok = create_protocol_connection(manager_, "other", "KOVA0000WANT0001", device(want), fast_options(), OnHeld::Refuse,
                                         std::string("KOVA0000WANT0001"));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ((*ok)->sn, "KOVA0000WANT0001");
    ASSERT_TRUE(manager_.disconnect("other"));
    ASSERT_TRUE(manager_.disconnect("held"));
}

INSTANTIATE_TEST_SUITE_P(Links, ProfileConnect, ::testing::Values(Link::Udp, Link::Serial),
                         [](const auto& i) { return i.param == Link::Udp ? "Udp" : "Serial"; });

// -- negotiation failures (UDP only) ----------------------------------------------------------

struct NegotiationCase {
    const char* what;
    nlohmann::json setup;  // simulator commands
    ClientError::Kind kind;
    std::string text;
    std::size_t node_type_requests;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, FailsTheConnection) {
    const auto& c = GetParam();
    test::SimProcess sim({"--profile", "bench"});
    for (const auto& cmd : c.setup) sim.command(cmd);
    ClientManager m;
    auto events = m.subscribe_events();
    auto r = create_protocol_connection(m, "b", "SN", {"127.0.0.1:" + std::to_string(sim.udp_port), "SN", "127.0.0.1",
                                                       TransportType::Udp},
                                        fast_options());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    EXPECT_EQ(sim.frames(0x08).size(), c.node_type_requests) << c.what;
    EXPECT_TRUE(m.list_devices().empty());
    EXPECT_FALSE(events.try_recv());
}

const std::vector<NegotiationCase> kNegotiationCases = {
    {"status 4 on a node-type page",
     {{{"cmd", "set_rules"}, {"rules", {{{"action", "status"}, {"msg_type", 8}, {"status", 4}}}}}},
     ClientError::Kind::Protocol, "Protocol error: Device returned error: Access denied (0x0004)", 1},
    {"a page that never ends",
     {{{"cmd", "set_reply"}, {"msg_type", 8}, {"hex", "0002000000"}}},
     ClientError::Kind::Protocol, "Protocol error: Capability negotiation: node types not ended after 256 pages", 256},
    {"an empty page",
     {{{"cmd", "set_reply"}, {"msg_type", 8}, {"hex", ""}}},
     ClientError::Kind::Protocol, "Protocol error: Payload deserialize error", 1},
    {"a page that does not decode",
     {{{"cmd", "set_reply"}, {"msg_type", 8}, {"hex", "00010001070105"}}},
     ClientError::Kind::Protocol, "Protocol error: Payload deserialize error", 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, Negotiation, ::testing::ValuesIn(kNegotiationCases));

TEST(NegotiationCounter, RequestNumberIsAVarintAndContinues) {
    test::SimProcess sim({"--profile", "example"});
    auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(sim.udp_port), "127.0.0.1", fast_options());
    ASSERT_TRUE(s);
    DeviceHandle h(std::make_shared<DirectBackend>(std::move(*s)), "x", "SN", {"", "SN", std::nullopt, TransportType::Udp});
    h.capability_request_counter = 300;
    ASSERT_TRUE(capability_negotiation(h));
    ASSERT_TRUE(capability_negotiation(h));
    EXPECT_EQ(payloads(sim, 0x08), (std::vector<std::string>{"01ac0200", "01ae0200"}));
    EXPECT_EQ(payloads(sim, 0x0A), (std::vector<std::string>{"01ad0200", "01af0200"}));
    EXPECT_TRUE(find_resource(h, "test_sub"));
    EXPECT_EQ(*device_get<std::uint32_t>(h, "test_value"), 42u);
}

TEST(NegotiationOnAHandle, FailureKeepsTheTableAndEmptyPagesEmptyIt) {
    test::SimProcess sim({"--profile", "example"});
    auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(sim.udp_port), "127.0.0.1", fast_options());
    ASSERT_TRUE(s);
    DeviceHandle h(std::make_shared<DirectBackend>(std::move(*s)), "x", "SN", {"", "SN", std::nullopt, TransportType::Udp});
    ASSERT_TRUE(capability_negotiation(h));
    ASSERT_EQ(device_resources(h).size(), 4u);

    sim.rules({{{"action", "status"}, {"msg_type", 0x0A}, {"status", 4}}});
    auto failed = capability_negotiation(h);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Protocol error: Device returned error: Access denied (0x0004)");
    EXPECT_EQ(device_resources(h).size(), 4u);  // left as it was

    sim.rules(nlohmann::json::array());
    sim.command({{"cmd", "set_reply"}, {"msg_type", 0x08}, {"hex", "00010000"}});
    sim.command({{"cmd", "set_reply"}, {"msg_type", 0x0A}, {"hex", "00010000"}});
    ASSERT_TRUE(capability_negotiation(h));
    EXPECT_TRUE(device_resources(h).empty());
    EXPECT_TRUE(h.lock_resource_table().table.nodes.empty());
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (auto* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The count once it has not changed for 100 ms (threads ending after their work is done).
std::size_t settled_thread_count() {
    auto n = thread_count();
    for (int same = 0, i = 0; same < 10 && i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto m = thread_count();
        same = m == n ? same + 1 : 0;
        n = m;
    }
    return n;
}

TEST(DirectConnect, UnreachablePortFailsAtOnceLeavingNothing) {
    // A port that was just free: nothing listens there.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    close(fd);

    ClientManager m;
    auto opts = fast_options();
    opts.timeout_ms = 60000;  // the refusal, not a time-out, has to end the attempt
    auto attempt = [&] {
        return create_protocol_connection(
            m, "none", "SN", {"127.0.0.1:" + std::to_string(port), "SN", "127.0.0.1", TransportType::Udp}, opts);
    };
    // A first attempt lets process-wide helpers (a sanitizer's background thread) start, so the
    // count below sees only what an attempt leaves behind. Its link's threads may still be ending as
    // the error returns: count once they have.
    ASSERT_FALSE(attempt());
    const auto before = settled_thread_count();
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Transport) << r.error().to_string();
    EXPECT_LE(settled_thread_count(), before);
    EXPECT_TRUE(m.list_devices().empty());
}

TEST(DirectConnect, NativeTargetIsRefused) {
    ClientManager m;
    auto r = create_protocol_connection(m, "n", "SN", {"native", "SN", std::nullopt, TransportType::CppNative});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Cannot create protocol connection for CppNative transport. Use SdkManager::connect with "
              "ConnectTarget::CppNative instead.");
}

}  // namespace
}  // namespace kova::client
