// The execute builder's validation and plain ACTION path, one table of cases on a native device
// that records every request it receives.
#include <gtest/gtest.h>

#include "kova/client/capability.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/execute/builder.hpp"
#include "test_backend.hpp"

namespace kova::sdk {
namespace {

// Resources that each exercise one rule: read_only lacks the exec access an ACTION needs, and
// Calibrate differs only in case from the calibrate operation.
client::Capability action_table() {
    using namespace client;
    NodeType t{1,
               {{"reboot", 1, 0, kAccessExec, 2, false},
                {"lead", 2, 0, kAccessExec, 2, false},
                {"read_only", 3, 0x0003, kAccessGet, 2, false},
                {"Calibrate", 4, 0, kAccessExec, 2, false}}};
    auto cap = build_capability({t}, {{"", 0, 1}});
    for (auto& r : cap.resource_list)
        if (r.path == "lead") r.path = "/lead";
    return cap;
}

// One native device on a recording backend. With no type the handle gets no device information at
// all, which is how the undeterminable-type case arises.
struct Rig {
    Rig(std::string sn, std::optional<std::uint16_t> type) : backend(std::make_shared<test::CountingBackend>()) {
        test::private_home();
        std::optional<client::DeviceIdentity> info;
        if (type) {
            info.emplace();
            info->serial_number = sn;
            info->discover_code = *type;
        }
        client::DiscoveredDevice d{"native", sn, std::nullopt, client::TransportType::CppNative};
        auto h = std::make_shared<client::DeviceHandle>(std::static_pointer_cast<client::CppNativeBackend>(backend), "dev-" + sn,
                                                        sn, d, std::move(info), action_table());
        device = device_new(h);
    }
    // Takes the device out by serial number, so a finished case leaves no registration for the
    // next.
    ~Rig() { unregister_device(device.sn); }
    std::size_t sets() {
        // Adds 1 for each recorded call that begins with "set ", the form in which the table's
        // ACTION requests are counted.
        std::size_t n = 0;
        for (const auto& c : backend->calls()) n += c.starts_with("set ");
        return n;
    }
    // Shared with the device handle, so the test can read the calls after the operation has run.
    std::shared_ptr<test::CountingBackend> backend;
    Device device;
};

TEST(Builder, TableOfValidationAndActionCases) {
    const TypedValueMap none;
    // Both parameters calibrate allows, so cases using them get past the parameter check and fail
    // on a later one.
    const TypedValueMap calib{{"skip_constraints", typed_bool(true)}, {"hand_profile", typed_str("vedozuvi")}};
    struct Case {
        const char* what;
        std::string op;
        TypedValueMap params;
        std::optional<std::uint16_t> type;
        std::string error;  // empty: success
        std::size_t sets;
    };
    // Operation names match exactly: Calibrate misses the operation table and runs as a plain
    // action, which refuses parameters but sends one request without them. The refused parameters
    // are expected in sorted order, hence b is given before a. Type 10 shows that the message
    // prints the device in hex, 0x0A, but the supported list in decimal.
    const std::vector<Case> cases{
        {"missing required", "upgrade", none, 1, "Internal error: Missing required parameter 'file_path' for operation 'upgrade'", 0},
        {"unknown parameter", "calibrate", {{"speed", typed_u32(1)}}, 1,
         "Internal error: Unknown parameter 'speed' for operation 'calibrate', allowed: [\"skip_constraints\", \"hand_profile\"]", 0},
        {"parameters on a plain action", "reboot", {{"b", typed_bool(true)}, {"a", typed_u32(1)}}, 1,
         "Internal error: Operation 'reboot' does not accept parameters, got: [\"a\", \"b\"]", 0},
        {"wrong device type", "calibrate", calib, 2,
         "Internal error: Operation 'calibrate' is not supported by device 0x02. Supported devices: [1]", 0},
        {"type shown in hex", "calibrate", calib, 10,
         "Internal error: Operation 'calibrate' is not supported by device 0x0A. Supported devices: [1]", 0},
        {"no device information", "calibrate", calib, std::nullopt,
         "Internal error: Cannot determine device type for operation 'calibrate'. Device info unavailable.", 0},
        {"a glove starts the executor (default user refused)", "calibrate", calib, 1,
         "Execute error [calibrate] (0x4108): Default SDK user cannot run calibrate; create or switch to a named SDK user "
         "before calibration", 0},
        {"case differs, with parameters", "Calibrate", calib, 1,
         "Internal error: Operation 'Calibrate' does not accept parameters, got: [\"hand_profile\", \"skip_constraints\"]", 0},
        {"case differs, plain action", "Calibrate", none, 1, "", 1},
        {"plain action", "reboot", none, 2, "", 1},
        {"listed with a leading slash", "lead", none, 2, "", 1},
        {"no such resource", "nothing_here", none, 2, "Path not found: nothing_here", 0},
        {"no ACTION access sends nothing", "read_only", none, 2,
         "Access denied for 'read_only': resource does not support ACTION operation", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new serial number per case keeps the devices apart, and the rig goes at the end of
        // each round.
        Rig rig("BUILDER-" + std::to_string(n++), c.type);
        auto r = rt::wait(rt::as_pollable(
            run_execute_operation(rig.device, c.op, c.params, rt::CancellationToken{}, nullptr)));
        if (c.error.empty()) {
            // The streamed error is evaluated only if the expectation fails, so a success never
            // reads it.
            EXPECT_TRUE(r) << c.what << ": " << r.error();
            // A plain action succeeds with an empty optional; the check is guarded because
            // EXPECT_TRUE lets the test go on after a failure.
            if (r) EXPECT_FALSE(r->has_value()) << c.what;
        } else {
            // ASSERT leaves the whole test here, so the error below is not read from a success;
            // the remaining cases are then not run.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().to_string(), c.error) << c.what;
        }
        // Checked on both outcomes: a refused operation must have sent nothing, a successful one
        // exactly one request.
        EXPECT_EQ(rig.sets(), c.sets) << c.what;
    }
}

TEST(Builder, TableLookupIsExact) {
    EXPECT_TRUE(find_operation_spec("upgrade"));
    EXPECT_TRUE(find_operation_spec("calibrate"));
    // No trimming, case folding or slash removal for operation names, unlike resource paths, where
    // lead finds /lead.
    for (const char* n : {"", "Upgrade", "calibrate ", "/calibrate"}) EXPECT_FALSE(find_operation_spec(n)) << n;
    auto up = *find_operation_spec("upgrade");
    EXPECT_TRUE(up.device_types.empty());
    // The upgrade executor reads four parameters: file_path, slave_bitmap, upgrade_self and
    // device_type. One added there without a table entry would be refused as unknown before the
    // executor starts.
    EXPECT_EQ(up.allowed_params.size(), 4u);
}

}  // namespace
}  // namespace kova::sdk
