// Direct connection set-up and path operations against the simulated device, over UDP and the
// pseudo-terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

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
// is refused, the record marked out of date: before HELLO, unless the DISCOVER reply's 16 bytes
// could be the asked one's (then the device's own serial number, after HELLO, tells).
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
    const std::tuple<std::string, std::string, bool> others[] = {
        {"KOVA0000PLAIN001", "KOVA0000PLAIN002", false}, {"KOVA0000PLAIN001", "KOVA0000PLAIN00", false},
        {"KOVA0000PLAIN001", "kova0000plain001", false}, {"KOVA0000PLAIN001", "KOVA0000PLAIN001 ", true},
        {"G_1", "G.1", false},                           {"G.1", "G_1", false},
        {"KOVA\xc3\xa9_TK.02", "KOVAe_TK.02", false},  {"", "KOVA0000PLAIN001", false},
    };
    for (const auto& [answers, asked, hello] : others) {
        SCOPED_TRACE(answers + " asked as " + asked);
        sim.command({{"cmd", "identity"}, {"serial_number", answers}});
        sim.command({{"cmd", "clear_frames"}});
        auto h = create_protocol_connection(manager_, "asked", "CALLER-SN", device(sim), fast_options(), OnHeld::Refuse, asked);
        ASSERT_FALSE(h);
        EXPECT_TRUE(h.error().stale_record());
        EXPECT_EQ(h.error().text(), "The device at '" + device(sim).address + "' answers as serial number '" + answers +
                                        "', not '" + asked + "'");
        EXPECT_EQ(sim.frames(0x02).size(), hello ? 1u : 0u);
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

std::string hex_of(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// A DISCOVER reply body whose serial-number field holds the first 16 bytes of `sn`.
std::string discover_body(std::string_view sn) {
    std::string field(sn.substr(0, 16));
    field.resize(16, '\0');
    return "fe01" + hex_of("\x01\x02\x03") + "00" + hex_of(field) + "00000000";
}

// A GET reply body (two reserved bytes, then a postcard text).
std::string text_reply(std::string_view s) { return "0000" + hex_of(std::string(1, static_cast<char>(s.size()))) + hex_of(s); }

// The handle carries the serial number the device reports in its "serial_number" resource, which
// may be longer than the 16 bytes of its DISCOVER reply; the two answers must agree (the reply holds
// the serial number's first 16 bytes), or the device is refused. A device that reports none, or
// refuses to, keeps its DISCOVER reply's. Asked for by the whole serial number (a connect by serial
// number), the device must report exactly it; asked for by a discovery record's field (handedness),
// it is taken with the serial number it reports for that field.
TEST_P(ProfileConnect, TheHandleCarriesTheSerialNumberTheDeviceReports) {
    enum class Mode { None, Whole, Record };
    struct Ask {
        Mode mode;
        std::string sn;
        std::string handle;  // empty: refused with `error`
        std::string error;   // with "@" for the address
        bool stale = false, hello = false;
    };
    struct Device {
        const char* what;
        std::string profile, serial;
        std::optional<std::string> discover, get;  // DISCOVER answers this; every GET answers this text
        nlohmann::json rules = nlohmann::json::array();
        std::vector<Ask> asks;
    };
    const std::string L = "KOVA0123456789ABCDEF", L16 = L.substr(0, 16), cut = "KOVA00000000000\xc3\xa9",
                      K64 = std::string(16, 'K') + std::string(48, 'A'), A = "KOVA0000IMPA0001", C = "KOVA0000IMPC0001";
    const auto other = [](std::string asked, std::string answers, bool hello) {
        return Ask{Mode::Whole, asked, "", "The device at '@' answers as serial number '" + answers + "', not '" + asked + "'",
                   true, hello};
    };
    const auto two = [](std::string told, std::string reported) {
        return "The device at '@' answers DISCOVER as serial number '" + told + "' but reports serial number '" + reported + "'";
    };
    const Device devices[] = {
        {"plain", "example", "KOVA0000PLAIN001", {}, {}, {},
         {{Mode::None, "", "KOVA0000PLAIN001"}, {Mode::Whole, "KOVA0000PLAIN001", "KOVA0000PLAIN001"},
          {Mode::Record, "KOVA0000PLAIN001", "KOVA0000PLAIN001"}}},
        {"longer than the field", "example", L, {}, {}, {},
         {{Mode::None, "", L}, {Mode::Whole, L, L}, {Mode::Record, L16, L}, other(L16, L, true),
          other(L + "X", L, true)}},
        {"a character cut by the field", "example", cut, {}, {}, {},
         {{Mode::None, "", cut}, {Mode::Whole, cut, cut}, {Mode::Record, "KOVA00000000000\xef\xbf\xbd", cut}}},
        {"64 bytes", "example", K64, {}, {}, {},
         {{Mode::None, "", K64}, {Mode::Whole, K64, K64}, other(std::string(16, 'K') + std::string(48, 'B'), K64, true)}},
        {"another one sharing the first 16 bytes", "example", L16 + "XYZ", {}, {}, {},
         {{Mode::None, "", L16 + "XYZ"}, other(L, L16 + "XYZ", true), {Mode::Record, L16, L16 + "XYZ"}}},
        {"DISCOVER as another device", "example", C, A, {}, {},
         {{Mode::None, "", "", two(A, C)},
          {Mode::Whole, A, "", two(A, C), true, true},
          {Mode::Record, A, "", two(A, C), true, true},
          other(C, A, false)}},
        {"its resource as another device", "example", A, {}, C, {},
         {{Mode::None, "", "", two(A, C)}, {Mode::Whole, A, "", two(A, C), true, true}, other(C, A, false)}},
        {"no DISCOVER serial number", "example", "KOVA0000NODISC01", "", {}, {},
         {{Mode::None, "", "KOVA0000NODISC01"}, other("KOVA0000NODISC01", "", false)}},
        {"no serial number resource", "rows", "KOVAROWS00000001", {}, {}, {},
         {{Mode::None, "", "KOVAROWS00000001"}, {Mode::Whole, "KOVAROWS00000001", "KOVAROWS00000001"}}},
        {"longer, and no serial number resource", "rows", "KOVAROWS0000000123", {}, {}, {},
         {{Mode::None, "", "KOVAROWS00000001"}, other("KOVAROWS0000000123", "KOVAROWS00000001", true),
          {Mode::Record, "KOVAROWS00000001", "KOVAROWS00000001"}}},
        {"its resource refused", "example", "KOVA000REFUSE01", {}, {},
         {{{"action", "status"}, {"msg_type", 0x20}, {"status", 4}}},
         {{Mode::None, "", "KOVA000REFUSE01"}, {Mode::Whole, "KOVA000REFUSE01", "KOVA000REFUSE01"}}},
        {"its resource empty", "example", "KOVA000EMPTY001", {}, "", {},
         {{Mode::None, "", "KOVA000EMPTY001"}, {Mode::Whole, "KOVA000EMPTY001", "KOVA000EMPTY001"}}},
        {"its resource padded with NULs", "example", "KOVA0000NULPAD01", {}, std::string("KOVA0000NULPAD01\0\0", 18), {},
         {{Mode::None, "", "KOVA0000NULPAD01"}, {Mode::Whole, "KOVA0000NULPAD01", "KOVA0000NULPAD01"},
          {Mode::Record, "KOVA0000NULPAD01", "KOVA0000NULPAD01"}}},
        {"its resource only NULs", "example", "KOVA000NULONLY1", {}, std::string(4, '\0'), {},
         {{Mode::None, "", "KOVA000NULONLY1"}, {Mode::Whole, "KOVA000NULONLY1", "KOVA000NULONLY1"}}},
    };
    for (const auto& dev : devices) {
        for (const auto& ask : dev.asks) {
            SCOPED_TRACE(std::string(dev.what) + ", asked " + ::testing::PrintToString(ask.sn) + " mode " +
                         std::to_string(static_cast<int>(ask.mode)));
            test::SimProcess sim({"--profile", dev.profile});
            sim.command({{"cmd", "identity"}, {"serial_number", dev.serial}});
            if (dev.discover) sim.command({{"cmd", "set_reply"}, {"msg_type", 0}, {"hex", discover_body(*dev.discover)}});
            if (dev.get) sim.command({{"cmd", "set_reply"}, {"msg_type", 0x20}, {"hex", text_reply(*dev.get)}});
            if (dev.rules.is_array()) sim.rules(dev.rules);
            std::optional<AskedSerial> asked;
            if (ask.mode != Mode::None) asked.emplace(ask.sn, ask.mode == Mode::Record);
            auto h = create_protocol_connection(manager_, "t", "CALLER-SN", device(sim), fast_options(), OnHeld::Refuse, asked);
            if (!ask.handle.empty()) {
                ASSERT_TRUE(h) << h.error().to_string();
                EXPECT_EQ((*h)->sn, ask.handle);
                EXPECT_EQ(manager_.device_sn("t"), ask.handle);
                ASSERT_TRUE((*h)->device_info);
                EXPECT_EQ((*h)->device_info->serial_number, dev.profile == "rows" ? discover_serial_form(dev.serial) : ask.handle);
                EXPECT_TRUE(find_resource(**h, dev.profile == "rows" ? "u8" : "test_value"));
                ASSERT_TRUE(manager_.disconnect("t"));
                continue;
            }
            ASSERT_FALSE(h);
            std::string want = ask.error;
            want.replace(want.find('@'), 1, device(sim).address);
            EXPECT_EQ(h.error().text(), want);
            EXPECT_EQ(h.error().stale_record(), ask.stale);
            EXPECT_EQ(sim.frames(0x02).size(), ask.hello || ask.mode == Mode::None ? 1u : 0u);
            EXPECT_EQ(manager_.get_device("t"), nullptr);
        }
    }
}

// A device's identity is its whole serial number or the connect fails. Its DISCOVER field holds 16
// bytes: one of 16 may begin a longer serial number, which only the "serial_number" resource gives;
// one under 16 is the whole. Every answer that read can give, once (then the device's own) and on
// every ask, by address and asked by the whole serial number: a handle of the whole serial number
// or no connect, never one named by the field of a longer one.
TEST_P(ProfileConnect, TheWholeSerialNumberOrNoConnect) {
    struct Answer {
        std::string kind;
        std::optional<int> status;
    };
    std::vector<Answer> answers;
    const bool udp = GetParam() == Link::Udp;
    // Every status a reply can carry, and one past them; over serial a few (the same code path).
    for (int st = 1; st <= 21; ++st)
        if (udp || st == 3 || st == 12 || st == 14) answers.push_back({"status", st});
    if (udp) answers.push_back({"status", 999});
    for (const char* k : {"silent", "undecodable", "empty"}) answers.push_back({k, std::nullopt});
    // Statuses a device answers for a session it no longer has: the session is gone, no whole
    // serial number can come on it, and the connect fails however the read is retried.
    const auto session_gone = [](const Answer& a) { return a.status && (*a.status == 7 || *a.status == 17 || *a.status == 18); };
    const std::string L = "KOVA0123456789AB0001", F = L.substr(0, 16), S = "KOVA01234567890";
    auto o = fast_options();
    o.timeout_ms = 150;
    int whole = 0, failed = 0;
    for (const std::string& sn : {L, F, S}) {
        test::SimProcess sim({"--profile", "example"});
        sim.command({{"cmd", "identity"}, {"serial_number", sn}});
        const bool may_be_cut = sn.size() >= 16;
        for (const auto& a : answers) {
            for (const std::optional<int> times : {std::optional<int>(1), std::optional<int>()}) {
                for (const bool by_sn : {false, true}) {
                    SCOPED_TRACE(sn + " answered " + a.kind + (a.status ? " " + std::to_string(*a.status) : "") +
                                 (times ? " once" : " always") + (by_sn ? ", asked by serial number" : ", by address"));
                    nlohmann::json cmd = {{"cmd", "serial_number_answer"}, {"kind", a.kind}};
                    if (a.status) cmd["status"] = *a.status;
                    if (times) cmd["times"] = *times;
                    ASSERT_TRUE(sim.command(cmd)["ok"].get<bool>());
                    std::optional<AskedSerial> asked;
                    if (by_sn) asked.emplace(sn);
                    auto h = create_protocol_connection(manager_, "t", "CALLER-SN", device(sim), o, OnHeld::Refuse, asked);
                    const int gets = static_cast<int>(sim.frames(0x20).size());
                    sim.command({{"cmd", "clear_frames"}});
                    if (h) {
                        ++whole;
                        EXPECT_EQ((*h)->sn, sn);  // never the field of a longer one, never the caller's stand-in
                        EXPECT_EQ(manager_.device_sn("t"), sn);
                        EXPECT_EQ((*h)->device_info->serial_number, sn);
                        ASSERT_TRUE(manager_.disconnect("t"));
                    } else {
                        ++failed;
                        EXPECT_EQ(manager_.get_device("t"), nullptr);
                    }
                    // What must connect: a field that may be cut once the second ask gets the device's own
                    // answer; a whole field whatever the answer, unless the device goes silent (a device
                    // that stops answering fails the connect) or its session is gone. What must not: a
                    // field that may be cut, never answered with the whole serial number.
                    const bool must_connect = !session_gone(a) && (may_be_cut ? times.has_value() : a.kind != "silent");
                    if (must_connect) {
                        EXPECT_TRUE(h) << h.error().to_string();
                    } else if (may_be_cut && !times) {
                        ASSERT_FALSE(h);
                        EXPECT_GE(gets, 2) << "asked again before giving up";
                        if (!session_gone(a)) {
                            EXPECT_EQ(h.error().kind(), ClientError::Kind::Protocol);
                            EXPECT_TRUE(h.error().text().contains("answers DISCOVER as serial number '" + F +
                                                                 "', which may begin a longer one"))
                                << h.error().text();
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(failed, 0);
}

// A device that stops answering when asked its serial number fails the connect.
TEST_P(ProfileConnect, ASilentSerialNumberFailsTheConnect) {
    test::SimProcess sim({"--profile", "example"});
    sim.command({{"cmd", "identity"}, {"serial_number", "KOVA0000SILENT1"}});  // a whole field: the time-out tells
    // Never answered: a lost first copy alone is answered through its resend.
    sim.rules({{{"action", "ignore"}, {"msg_type", 0x20}}});
    auto o = fast_options();
    o.timeout_ms = 300;
    auto h = create_protocol_connection(manager_, "t", "CALLER-SN", device(sim), o);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), ClientError::Kind::OperationTimeout) << h.error().to_string();
    EXPECT_EQ(manager_.get_device("t"), nullptr);
}

// DISCOVER gives a serial number's first 16 bytes: a device held here whose serial number begins
// with them may be the one answering (at another of its addresses), and gets no second HELLO. One
// that differs within them connects beside it.
// A held device is known by its DISCOVER field where the evidence says the reply may be its own:
// reached over another transport, or advertising the address it was dialled at. Over its own
// transport at another address (another device, whatever the replies advertise) the whole serial
// number decides, once the device reports it.
TEST_P(ProfileConnect, AHeldLongerSerialNumberIsKnownByItsFirstBytes) {
    const std::string L = "KOVA0123456789ABCDEF";
    test::SimProcess held_sim({"--profile", "example"}), again({"--profile", "example"}), beside({"--profile", "example"}),
        alike({"--profile", "example"}), twin({"--profile", "example"});
    held_sim.command({{"cmd", "identity"}, {"serial_number", L}});
    again.command({{"cmd", "identity"}, {"serial_number", L}, {"ip", {127, 0, 0, 1}}, {"port", held_sim.udp_port}});
    beside.command({{"cmd", "identity"}, {"serial_number", "KOVA0123456789AZCDEF"}});
    alike.command({{"cmd", "identity"}, {"serial_number", "KOVA0123456789ABXYZ"}});
    twin.command({{"cmd", "identity"}, {"serial_number", L}});
    auto held = connect(held_sim, "held");
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ((*held)->sn, L);
    const std::string refused = "Serial number '" + L + "' already connected as 'held'";
    // Over UDP: the held one, were it serial, over the other transport; else advertising its address.
    const DiscoveredDevice other{"127.0.0.1:" + std::to_string(again.udp_port), "CALLER-SN", "127.0.0.1", TransportType::Udp};
    for (const auto& asked : {std::optional<AskedSerial>(), std::optional<AskedSerial>(AskedSerial(L.substr(0, 16), true))}) {
        auto r = create_protocol_connection(manager_, "other", "CALLER-SN", other, fast_options(), OnHeld::Refuse, asked);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), refused);
        EXPECT_TRUE(again.frames(0x02).empty());
    }
    for (auto* sim : {&beside, &alike}) {
        auto ok = connect(*sim, "other");
        ASSERT_TRUE(ok) << ok.error().to_string();
        EXPECT_EQ((*ok)->sn, sim == &beside ? "KOVA0123456789AZCDEF" : "KOVA0123456789ABXYZ");
        ASSERT_TRUE(manager_.disconnect("other"));
    }
    auto r = connect(twin, "other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), refused);
    EXPECT_EQ(manager_.list_devices().size(), 1u);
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
