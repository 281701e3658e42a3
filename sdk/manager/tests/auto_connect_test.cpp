// Auto-connect under a name that already holds a working device, against simulators: the records
// stand in for what discovery would find, so nothing is broadcast. A failed auto-connect must
// leave the held device connected and serving; a successful one takes its place.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kova/client/manager.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova/sdk/manager.hpp"
#include "sim_process.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;
using client::DiscoveredDevice;
using client::TransportType;
using kova::test::SimProcess;

std::unique_ptr<SimProcess> sim(const std::string& sn) {
    auto s = std::make_unique<SimProcess>(std::vector<std::string>{"--profile", "example", "--no-serial"});
    s->command({{"cmd", "identity"}, {"serial_number", sn}});
    return s;
}

std::string address(const SimProcess& s) { return "127.0.0.1:" + std::to_string(s.udp_port); }

DiscoveredDevice record(const SimProcess& s, const std::string& sn) {
    return {address(s), sn, "127.0.0.1", TransportType::Udp};
}

ConnectOptions direct_only() {
    ConnectOptions o;
    o.enable_bridge = false;
    o.auto_time_sync_interval_ms = std::nullopt;
    return o;
}

// True once the subscription yields a sample (10 Hz on the simulator), within a generous bound.
bool delivers(Subscription<std::uint32_t>& sub) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        auto r = sub.try_recv();
        if (r) return true;
        if (r.error().kind() != SdkError::Kind::NoData) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Drains what arrived so far, then waits for a fresh sample.
bool still_delivers(Subscription<std::uint32_t>& sub) {
    for (;;) {
        auto r = sub.try_recv();
        if (!r) break;
    }
    return delivers(sub);
}

// True once the subscription reports its device gone, within a generous bound.
bool ends(Subscription<std::uint32_t>& sub) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        auto r = sub.try_recv();
        if (!r && r.error().kind() != SdkError::Kind::NoData) return true;
        if (!r) std::this_thread::sleep_for(10ms);
    }
    return false;
}

// One working device under `name`, reached by address, with a subscription running.
struct Held {
    std::unique_ptr<SimProcess> sim;
    Device device;
    Subscription<std::uint32_t> sub;
};

Held hold(const std::string& name, const std::string& sn) {
    auto s = sim(sn);
    auto d = sdk_manager_connect(ConnectTarget::address(address(*s)), name, direct_only());
    EXPECT_TRUE(d) << d.error().to_string();
    auto sub = subscribe_typed<std::uint32_t>(*d, "test_sub");
    EXPECT_TRUE(sub) << sub.error().to_string();
    EXPECT_TRUE(delivers(*sub));
    return Held{std::move(s), std::move(*d), std::move(*sub)};
}

void expect_still_held(const std::string& name, Held& held) {
    auto now = sdk_manager_get_device(name);
    ASSERT_TRUE(now) << name << " is gone";
    EXPECT_EQ(now->handle, held.device.handle);
    EXPECT_TRUE(client::device_is_connected(*held.device.handle));
    EXPECT_EQ(client::client_manager().get_device(name), held.device.handle);
    auto v = get_typed<std::uint32_t>(*now, "test_value");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, 42u);
    EXPECT_TRUE(still_delivers(held.sub));
}

enum class Failure { NothingFound, SeveralFound, HelloRefused, Silent, SerialHeldElsewhere };

struct FailureCase {
    Failure failure;
    const char* label;
};

class AutoConnectFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AutoConnectFailure, LeavesTheHeldDeviceConnectedAndServing) {
    const std::string name = std::string("f_") + GetParam().label;
    Held held = hold(name, std::string("KOVA0000OLD") + GetParam().label);
    std::vector<std::unique_ptr<SimProcess>> others;
    std::vector<DiscoveredDevice> found;
    std::string error;
    switch (GetParam().failure) {
    case Failure::NothingFound: error = "Device not found"; break;
    case Failure::SeveralFound: {
        others.push_back(sim("KOVA0000TWO00001"));
        others.push_back(sim("KOVA0000TWO00002"));
        found = {record(*others[0], "KOVA0000TWO00001"), record(*others[1], "KOVA0000TWO00002")};
        error = "Internal error: Found 2 devices, please specify SN to connect. Available: " + address(*others[0]) +
                ", " + address(*others[1]);
        break;
    }
    case Failure::HelloRefused:
        others.push_back(sim("KOVA0000REF00001"));
        others.back()->command({{"cmd", "set_rules"}, {"rules", {{{"action", "status"}, {"status", 16}, {"msg_type", 2}}}}});
        found = {record(*others.back(), "KOVA0000REF00001")};
        break;
    case Failure::Silent:
        others.push_back(sim("KOVA0000SIL00001"));
        others.back()->command({{"cmd", "set_rules"}, {"rules", {{{"action", "ignore"}}}}});
        found = {record(*others.back(), "KOVA0000SIL00001")};
        break;
    case Failure::SerialHeldElsewhere: {
        others.push_back(sim("KOVA0000ELS00001"));
        ASSERT_TRUE(sdk_manager_connect(ConnectTarget::address(address(*others.back())), "elsewhere", direct_only()));
        found = {record(*others.back(), "KOVA0000ELS00001")};
        error = "Internal error: Protocol error: Serial number 'KOVA0000ELS00001' already connected as 'elsewhere'";
        break;
    }
    }
    const auto before = sdk_manager_entries(name);

    auto r = sdk_manager_auto_connect_to(name, found);
    ASSERT_FALSE(r);
    if (!error.empty()) EXPECT_EQ(r.error().to_string(), error);
    EXPECT_EQ(sdk_manager_entries(name), before);
    expect_still_held(name, held);
    if (GetParam().failure == Failure::SerialHeldElsewhere) {
        EXPECT_TRUE(sdk_manager_get_device("elsewhere"));
        ASSERT_TRUE(sdk_manager_disconnect("elsewhere"));
    }
    held.sub.close();
    ASSERT_TRUE(sdk_manager_disconnect(name));
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoConnectFailure,
                         ::testing::Values(FailureCase{Failure::NothingFound, "nothing"},
                                           FailureCase{Failure::SeveralFound, "several"},
                                           FailureCase{Failure::HelloRefused, "refused"},
                                           FailureCase{Failure::Silent, "silent"},
                                           FailureCase{Failure::SerialHeldElsewhere, "elsewhere"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The new device takes the name; the old one is disconnected, its handle and stream report so.
// The same device found again is a reconnect: its serial number keys the hub, which must still
// know it afterwards (a new subscription works).
TEST(AutoConnect, SuccessReplacesTheHeldDevice) {
    for (bool same : {false, true}) {
        SCOPED_TRACE(same ? "same device" : "another device");
        const std::string name = same ? "s_same" : "s_other";
        const std::string old_sn = same ? "KOVA0000SAM00001" : "KOVA0000OLD00009";
        Held held = hold(name, old_sn);
        auto fresh = same ? nullptr : sim("KOVA0000NEW00001");
        const std::string new_sn = same ? old_sn : "KOVA0000NEW00001";
        const DiscoveredDevice found = same ? record(*held.sim, old_sn) : record(*fresh, new_sn);

        auto r = sdk_manager_auto_connect_to(name, {found});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->sn, new_sn);
        EXPECT_NE(r->handle, held.device.handle);
        EXPECT_FALSE(client::device_is_connected(*held.device.handle));
        EXPECT_FALSE(get_typed<std::uint32_t>(held.device, "test_value"));
        EXPECT_TRUE(ends(held.sub));
        // Another device's session ends with its goodbye; the same device's session is the new
        // connection's too, so it gets none.
        EXPECT_EQ(held.sim->frames(0x06).size(), same ? 0u : 1u);

        auto now = sdk_manager_get_device(name);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->handle, r->handle);
        EXPECT_EQ(client::client_manager().get_device(name), r->handle);
        EXPECT_EQ(sdk_manager_entries(name), (ManagerEntries{true, false, false, false}));
        auto v = get_typed<std::uint32_t>(*now, "test_value");
        ASSERT_TRUE(v) << v.error().to_string();
        // Type and host-computed resources come from the hub's record of the serial number.
        EXPECT_EQ(device_type_of(*now), 254);
        bool host_computed = false;
        for (const auto& res : list_resources(*now)) host_computed = host_computed || res.path == "example";
        EXPECT_TRUE(host_computed);
        auto sub = subscribe_typed<std::uint32_t>(*now, "test_sub");
        ASSERT_TRUE(sub) << sub.error().to_string();
        EXPECT_TRUE(delivers(*sub));
        sub->close();
        held.sub.close();
        ASSERT_TRUE(sdk_manager_disconnect(name));
    }
}

}  // namespace
}  // namespace kova::sdk
