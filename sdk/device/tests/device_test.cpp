// The device object against the simulated device profiles and a native test device: device types,
// typed GET and SET by path, the parameter-store fallback and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "kova/client/link_frame.hpp"
#include "kova/client/manager.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/command_checks.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/hand2_error.hpp"
#include "kova/sdk/log.hpp"
#include "kova/testing/paths.hpp"
#include "log_capture.hpp"
#include "sim_device.hpp"
#include "test_backend.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;
using client::MessageType;
using core::schemas::EffortLimitVec;
using core::schemas::HwVersion;
using core::schemas::JointCommand;
using core::schemas::MitParam;
using core::schemas::MitParams;

// Runs one simulator process with the given profile and connects a handle to it. Members are
// destroyed in reverse order of declaration, so the handle goes first, then the manager, and the
// process last; moving sim down would end the process while the connection still exists.
struct SimDevice {
    explicit SimDevice(const char* profile) : sim({"--profile", profile}) {
        test::private_home();
        handle = test::connect_sim(manager, sim, profile);
    }
    // Counts the GET and SET frames the simulator has received. Comparing the number before and
    // after a call shows whether the call reached the device. SUB frames are left out, so the
    // device-log task's own subscription does not disturb the comparison.
    std::size_t requests() { return sim.frames(int(MessageType::Get)).size() + sim.frames(int(MessageType::Set)).size(); }
    kova::test::SimProcess sim;
    client::ClientManager manager;
    std::shared_ptr<client::DeviceHandle> handle;
};

TEST(DeviceNew, DeviceTypesOfTheSimulatorProfiles) {
    for (auto [profile, type] : std::vector<std::pair<const char*, int>>{{"glove", 1}, {"hand2", 2}, {"example", 254}}) {
        SimDevice sim(profile);
        // The capture has to exist before device_new runs, because the warnings it looks for are
        // written while the device object is built.
        kova_test::LogCapture logs;
        Device d = device_new(sim.handle);
        EXPECT_EQ(device_type_of(d), type) << profile;
        EXPECT_EQ(d.sn, sim.handle->sn);
        EXPECT_EQ(logs.count("Device info"), 0u) << profile;  // neither device-type warning
        EXPECT_EQ(logs.count("Device type"), 0u) << profile;
        // The hub keeps its entry under the serial number independently of the local Device
        // object, so each test removes what it registered before the next one starts.
        unregister_device(d.sn);
    }
}

// Walks through the sources of a device type when the identity is unusual or absent. An identity's
// code is used if it fits one byte and is cut to its low byte with a warning if not; without an
// identity the result here is 3 for the counting backend, silently, and 0 for the direct backend,
// with a warning.
TEST(DeviceNew, FallbackTypesAndWarnings) {
    test::private_home();
    auto b = std::make_shared<test::CountingBackend>();
    struct Case {
        const char* sn;
        std::optional<client::DeviceIdentity> info;
        // Chooses how the handle is made: true builds one over a DirectBackend with no identity,
        // false takes the shared counting backend together with the info member.
        bool direct;
        int type;
        const char* warning;  // nullptr: none
    };
    client::DeviceIdentity wide;
    // 0x0101 is 257, too large for one byte. The expected type 1 is its low byte, and the warning
    // tells the user that the value was cut.
    wide.discover_code = 0x0101;
    client::DeviceIdentity top;
    // 255 is the largest value that still fits one byte, so this row marks the boundary where no
    // warning may appear.
    top.discover_code = 255;
    const std::vector<Case> cases{
        {"SN-WIDE", wide, false, 1, "Device type value exceeds supported range; virtual resource routing may be limited."},
        {"SN-255", top, false, 255, nullptr},
        {"SN-NATIVE", std::nullopt, false, 3, nullptr},
        {"SN-NOINFO", std::nullopt, true, 0,
         "Device info unavailable; using default device class. Virtual resources may not be available."},
    };
    for (const auto& c : cases) {
        std::shared_ptr<client::DeviceHandle> h;
        if (c.direct) {
            client::DiscoveredDevice where{"127.0.0.1:1", c.sn, "127.0.0.1", client::TransportType::Udp};
            // This handle is built directly from an address, skipping the manager and discovery,
            // so there is no identity from which a type could be taken.
            h = std::make_shared<client::DeviceHandle>(std::make_shared<client::DirectBackend>(nullptr), "d", c.sn, where);
        } else {
            h = test::counting_handle(b, c.sn, c.info);
        }
        kova_test::LogCapture logs;
        Device d = device_new(h);
        EXPECT_EQ(device_type_of(d), c.type) << c.sn;
        auto lines = logs.take();
        std::size_t type_warnings = 0, no_log = 0;
        for (auto& l : lines) {
            // The capture also holds lines from other targets; only those of the device module are
            // judged.
            if (l.target != "kova_sdk::device") continue;
            if (l.text.ends_with("] Device does not have /log topic, skipping log subscription")) {
                EXPECT_EQ(l.level, client::LogLevel::Debug);
                ++no_log;
                continue;
            }
            // Whatever is left from this target counts as a type warning, so an unforeseen extra
            // line fails the count below even in the rows that expect no warning and have no text
            // to compare.
            ++type_warnings;
            EXPECT_EQ(l.level, client::LogLevel::Warn);
            if (c.warning) EXPECT_EQ(l.text, c.warning);
        }
        EXPECT_EQ(type_warnings, c.warning ? 1u : 0u) << c.sn;
        EXPECT_EQ(no_log, 1u) << c.sn;  // none of these devices has a log topic
        unregister_device(c.sn);
    }
}

// Two handles with one serial number stand for a reconnect. The log state belongs to the serial
// number and is the same object in both devices, while the hub's entry follows the latest
// connection: asked for the parameter store, it returns that of the second device.
TEST(DeviceNew, SecondConnectionReplacesTheEntryAndSharesTheLogState) {
    test::private_home();
    auto b = std::make_shared<test::CountingBackend>();
    Device a = device_new(test::counting_handle(b, "SN-TWICE"));
    Device c = device_new(test::counting_handle(b, "SN-TWICE"));
    EXPECT_EQ(a.log_state, c.log_state);
    EXPECT_NE(a.handle, c.handle);
    EXPECT_EQ(hub_param_store("SN-TWICE"), c.param_store);
    unregister_device("SN-TWICE");
}

TEST(TypedGetSet, Hand2ValuesRoundTrip) {
    SimDevice sim("hand2");
    Device d = device_new(sim.handle);
    EXPECT_EQ(get_typed<HwVersion>(d, "hw_version"), (HwVersion{1, 0, 2}));

    auto mit = get_typed<MitParams>(d, "mit_params");
    ASSERT_TRUE(mit) << mit.error();
    // The size is asserted before joints[3] is touched; a shorter reply would otherwise be indexed
    // past its end.
    ASSERT_EQ(mit->joints.size(), 20u);
    // 12.5 and 0.25, like 1.75 further down, are exact in binary floating point, so the values
    // read back can be compared for equality without a tolerance.
    mit->joints[3].kp = 12.5f;
    mit->joints[3].kd = 0.25f;
    ASSERT_TRUE(set_typed(d, "mit_params", *mit));
    // The whole record is compared, not just joint 3, so a SET that disturbed one of the other 19
    // joints would fail here too.
    EXPECT_EQ(get_typed<MitParams>(d, "mit_params"), *mit);

    auto effort = get_typed<EffortLimitVec>(d, "effort_limit");
    ASSERT_TRUE(effort) << effort.error();
    effort->joints.assign(20, 1.75f);
    ASSERT_TRUE(set_typed(d, "effort_limit", *effort));
    EXPECT_EQ(get_typed<EffortLimitVec>(d, "effort_limit"), *effort);

    EXPECT_EQ(get_typed<std::string>(d, "ip_address"), std::string("192.168.1.60"));
    // The type is named because a string literal would otherwise be deduced as a character array
    // and not as std::string.
    ASSERT_TRUE(set_typed<std::string>(d, "ip_address", "10.1.2.3"));
    EXPECT_EQ(get_typed<std::string>(d, "ip_address"), std::string("10.1.2.3"));
    unregister_device(d.sn);
}

TEST(TypedGetSet, RefusalsHaveExactTextsAndSendNothing) {
    SimDevice sim("hand2");
    Device d = device_new(sim.handle);
    // Taken after device_new, so requests made while the device object was built are not counted
    // as sent by the refused calls.
    const std::size_t before = sim.requests();
    struct Case {
        const char* what;
        SdkResult<> result;
        const char* text;
    };
    // Drops the value of a successful GET and keeps its error, so that GET and SET rows share one
    // result type in the table.
    auto as_void = [](auto r) -> SdkResult<> {
        if (r) return {};
        return std::unexpected(r.error());
    };
    // Every call runs while this table is built, before the first result is checked, so the
    // request count after the loop covers all rows. Several rows are wrong in two ways to fix the
    // order of checks: 19 limits of -5 report the count and not the sign, and a MIT pair of NaN
    // and -1 reports the non-finite value and not the negative one.
    const std::vector<Case> cases{
        {"leading slash", as_void(get_typed<HwVersion>(d, "/hw_version")),
         "Invalid path format '/hw_version': param path must not start with '/'. Use '.' to separate node levels, e.g., "
         "'sensor.gain' instead of '/sensor/gain'."},
        {"empty", set_typed<std::string>(d, "", "x"), "Invalid path format '': path cannot be empty"},
        {"read only", set_typed(d, "hw_version", HwVersion{1, 2, 3}),
         "Access denied for 'hw_version': resource does not support SET operation"},
        {"schema", as_void(get_typed<HwVersion>(d, "effort_limit")),
         "Schema mismatch at 'effort_limit': expected 0x011b, got 0x0144"},
        {"not stored", as_void(get_typed<std::string>(d, "calibration.hand_model_path")),
         "Path not found: calibration.hand_model_path"},
        // Values a hand must not receive, whatever road they take.
        {"negative effort", set_typed(d, "effort_limit", EffortLimitVec{std::vector<float>(20, -5.0f)}),
         "Invalid configuration: invalid parameter: effort_limit[0] must be a non-negative finite value, got -5"},
        {"NaN MIT", set_typed(d, "mit_params", MitParams{std::vector<MitParam>(20, MitParam{NAN, -1.0f})}),
         "Invalid configuration: invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
        // One entry per joint, counted before the values are looked at, as the typed members do.
        {"short effort vector", set_typed(d, "effort_limit", EffortLimitVec{std::vector<float>(19, -5.0f)}),
         "Invalid configuration: invalid parameter: effort_limit expects 20 joints (flat-20), got 19"},
        {"long MIT vector", set_typed(d, "mit_params", MitParams{std::vector<MitParam>(21, MitParam{1.0f, 0.1f})}),
         "Invalid configuration: invalid parameter: mit_params expects 20 joints (flat-20), got 21"},
        {"joint effort", set_typed<float>(d, "thumb/S1/effort_limit", -3.0f),
         "Invalid configuration: invalid parameter: effort_limit must be a non-negative finite value, got -3"},
        // One joint's forms: the rules of the whole hand's.
        {"joint effort f64", set_typed<double>(d, "index.S2.effort_limit", NAN),
         "Invalid configuration: invalid parameter: effort_limit must be a non-negative finite value, got NaN"},
        // beyond what the f32 form holds: its infinity there, refused in either width
        {"joint effort f64 beyond f32", set_typed<double>(d, "index/S2/effort_limit", 1e39),
         "Invalid configuration: invalid parameter: effort_limit must be a non-negative finite value, got 1e+39"},
        {"joint MIT", set_typed(d, "thumb/S1/mit_param", MitParam{-5.0f, INFINITY}),
         "Invalid configuration: invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
        {"joint command", set_typed(d, "thumb/S1/command", JointCommand{0.0f, NAN, 0.0f}),
         "Invalid configuration: invalid parameter: joint_command velocity must be finite (no NaN/Infinity), got NaN"},
        // A device path the device lacks is not found, never taken or answered by the store.
        {"device path set", set_typed<float>(d, "thumb/S1/gain", 1.0f), "Path not found: thumb/S1/gain"},
        {"device path get", as_void(get_typed<float>(d, "thumb/S1/gain")), "Path not found: thumb/S1/gain"},
        {"named device path", set_typed<float>(d, "gain", 1.0f, StoreFallback::Never), "Path not found: gain"},
    };
    for (const auto& c : cases) {
        // Asserted first because the next line reads the error, which exists only in a failed
        // result.
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().to_string(), c.text) << c.what;
    }
    EXPECT_EQ(sim.requests(), before);  // nothing reached the device
    unregister_device(d.sn);
}

// What a hand's resource carries decides its check, whatever type the firmware declares there;
// a device of no known class keeps its types' own rules at any length.
TEST(CommandChecks, WhatAResourceCarriesDecidesInEveryDeclaredType) {
    using core::schemas::JointCommandFrame;
    using F = std::vector<float>;
    // An accepted command becomes the empty string, so acceptance and refusal can both be compared
    // as text in one table.
    auto text = [](std::expected<void, Hand2Error> r) { return r ? std::string() : r.error().to_string(); };
    // The first argument tells the check that the device is a hand; the path then decides what the
    // value has to be, whatever its C++ type.
    auto hand = [&](std::string_view path, const auto& v) { return text(check_command_at(true, path, v)); };
    // With false only the value's own type and the path's form are left to judge by: an
    // EffortLimitVec of six is accepted at any length but refused when negative, while a bare f32
    // list of -1 passes because nothing marks it as limits.
    auto other = [&](std::string_view path, const auto& v) { return text(check_command_at(false, path, v)); };
    auto refused = [](const std::string& s) { return "invalid parameter: " + s; };
    const std::string ok;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The smallest normal, the smallest denormal and the largest finite float, together with -0.0,
    // are the edges of what counts as non-negative and finite; all of them have to be accepted.
    const float fmax = std::numeric_limits<float>::max(), fmin = std::numeric_limits<float>::min();
    const float denorm = std::numeric_limits<float>::denorm_min();
    // Lays out kp and kd of one joint after the other, so n joints give 2n values: 20 joints make
    // a valid list of 40, and 19 joints make 38 values, which are reported as 19 joints.
    auto flat_mit = [](float kp, float kd, std::size_t n) {
        F out;
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), {kp, kd});
        return out;
    };
    // Three values per joint for 20 joints make 60. Index 4 is 1 * 3 + 1, the second value of
    // joint 1, which is why the refusal names joints[1].velocity.
    F one_nan(60, 0.0f);
    one_nan[4] = nan;  // joint 1's velocity
    // The text for a single limit, to which the rows append the value. A whole-hand list uses
    // another text that names the element, as in effort_limit[0].
    const std::string limit_at = "effort_limit must be a non-negative finite value, got ";
    struct Case {
        const char* what;
        std::string got, want;
    };
    // For flat lists the grouping is tested before the number of joints. 57 command values divide
    // by 3 and are reported as 19 joints, but 20 values do not, so the message gives the 20 values
    // instead of a joint count. The same holds for 39 MIT values, which leave one without a
    // partner. A u8 list of 80 has the byte size of 20 floats, yet it is counted as 80 limits and
    // refused: elements count, not bytes.
    const std::vector<Case> cases{
        // effort limits as a list of f32, and of integers
        {"f32 list", hand("effort_limit", F(20, 1.5f)), ok},
        {"f32 list extremes", hand("effort_limit", F{0, -0.0f, fmin, denorm, fmax, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                     14, 15}), ok},
        {"f32 list NaN", hand("effort_limit", F(20, nan)),
         refused("effort_limit[0] must be a non-negative finite value, got NaN")},
        {"f32 list negative", hand("effort_limit", F(20, -5.0f)),
         refused("effort_limit[0] must be a non-negative finite value, got -5")},
        {"f32 list short", hand("effort_limit", F(3, 1.0f)),
         refused("effort_limit expects 20 joints (flat-20), got 3")},
        {"i16 list", hand("effort_limit", std::vector<std::int16_t>(20, 3)), ok},
        {"i16 list negative", hand("effort_limit", std::vector<std::int16_t>(20, -1)),
         refused("effort_limit[0] must be a non-negative finite value, got -1")},
        {"u8 list of 80", hand("effort_limit", std::vector<std::uint8_t>(80, 0)),
         refused("effort_limit expects 20 joints (flat-20), got 80")},
        // one joint's limit in any number type
        {"i16 joint", hand("thumb/S1/effort_limit", std::int16_t{2}), ok},
        {"i16 joint zero", hand("thumb/S1/effort_limit", std::int16_t{0}), ok},
        {"i16 joint negative", hand("thumb/S1/effort_limit", std::int16_t{-5}), refused(limit_at + "-5")},
        {"i64 dotted joint negative", hand("index.S2.effort_limit", std::int64_t{-1}), refused(limit_at + "-1")},
        {"u32 joint", hand("index/S2/effort_limit", std::uint32_t{4000000000u}), ok},
        // one joint's limit in a list type: a list of one, whatever list type or record
        {"joint f32 list of one", hand("thumb/S1/effort_limit", F{1.5f}), ok},
        {"joint f32 list of one dotted", hand("thumb.S1.effort_limit", F{0.0f}), ok},
        {"joint f32 list of 20", hand("thumb/S1/effort_limit", F(20, 1.5f)),
         refused("effort_limit takes one joint's limit, got 20 values")},
        {"joint f32 list empty", hand("ring/S4/effort_limit", F{}), refused("effort_limit takes one joint's limit, got 0 values")},
        {"joint f32 list negative", hand("thumb/S1/effort_limit", F{-1.5f}), refused(limit_at + "-1.5")},
        {"joint f32 list NaN", hand("pinky/S4/effort_limit", F{nan}), refused(limit_at + "NaN")},
        {"joint i16 list of one", hand("thumb/S2/effort_limit", std::vector<std::int16_t>{2}), ok},
        {"joint u8 list of two", hand("thumb/S2/effort_limit", std::vector<std::uint8_t>{2, 3}),
         refused("effort_limit takes one joint's limit, got 2 values")},
        {"joint record of one", hand("index/S3/effort_limit", EffortLimitVec{F{1.5f}}), ok},
        {"joint record of 20", hand("index/S3/effort_limit", EffortLimitVec{F(20, 1.5f)}),
         refused("effort_limit takes one joint's limit, got 20 values")},
        {"joint record infinite", hand("index/S3/effort_limit", EffortLimitVec{F{inf}}), refused(limit_at + "inf")},
        {"joint str limit", hand("index/S3/effort_limit", std::string("1.5")),
         refused("effort_limit takes effort limits, which a str value cannot hold")},
        // a type that cannot carry what the place holds, before any value is read
        {"type alone refused", text(check_hand2_type<bool>(hand2_value_at("thumb/S1/effort_limit"))),
         refused("effort_limit takes effort limits, which a bool value cannot hold")},
        {"type alone carried", text(check_hand2_type<std::vector<std::uint16_t>>(hand2_value_at("thumb/S1/effort_limit"))), ok},
        {"record type elsewhere", text(check_hand2_type<EffortLimitVec>(hand2_value_at("mit_params"))),
         refused("mit_params takes MIT parameters, which a EffortLimitVec value cannot hold")},
        // beside a joint, "effort_limit" is the whole hand's
        {"no joint f32 list", hand("thumb/S5/effort_limit", F{1.5f}), refused("effort_limit expects 20 joints (flat-20), got 1")},
        {"whole-hand scalar NaN", hand("effort_limit", nan), refused(limit_at + "NaN")},
        {"whole-hand scalar", hand("effort_limit", 1.5f), ok},
        {"str limit", hand("effort_limit", std::string("1.5")),
         refused("effort_limit takes effort limits, which a str value cannot hold")},
        {"bool limit", hand("thumb/S1/effort_limit", true),
         refused("effort_limit takes effort limits, which a bool value cannot hold")},
        {"MIT parameters as limits", hand("effort_limit", MitParams{std::vector<MitParam>(20, MitParam{1, 1})}),
         refused("effort_limit takes effort limits, which a MitParams value cannot hold")},
        // MIT parameters as a list of f32, (kp, kd) of one joint after the other
        {"MIT f32 list", hand("mit_params", flat_mit(10.0f, 0.5f, 20)), ok},
        {"MIT f32 list negative", hand("mit_params", F(40, -5.0f)),
         refused("MitParam fields (kp, kd) must be non-negative")},
        {"MIT f32 list infinite", hand("mit_params", flat_mit(inf, 0.5f, 20)),
         refused("MitParam fields must be finite (no NaN/Infinity)")},
        {"MIT f32 list 19 joints", hand("mit_params", flat_mit(1, 1, 19)),
         refused("mit_params expects 20 joints (flat-20), got 19")},
        {"MIT f32 list odd", hand("mit_params", F(39, 1.0f)),
         refused("mit_params takes (kp, kd) per joint, got 39 values")},
        {"joint MIT f32 pair", hand("thumb/S1/mit_param", F{5.0f, 0.1f}), ok},
        {"joint MIT f32 pair negative", hand("thumb.S1.mit_param", F{5.0f, -0.1f}),
         refused("MitParam fields (kp, kd) must be non-negative")},
        {"joint MIT three values", hand("thumb/S1/mit_param", F{1, 1, 1}),
         refused("mit_param takes (kp, kd), got 3 values")},
        {"MIT scalar", hand("mit_params", 1.0f),
         refused("mit_params takes MIT parameters, which a f32 value cannot hold")},
        // joint commands as a list of f32, (position, velocity, effort) of one joint after the other
        {"commands f32 list", hand("joint_command", F(60, 0.25f)), ok},
        {"commands f32 list NaN", hand("joint_command", one_nan),
         refused("joint_command joints[1].velocity must be finite (no NaN/Infinity), got NaN")},
        {"commands f32 list short", hand("joint_command", F(57, 0.0f)),
         refused("joint_command expects 20 joints (flat-20), got 19")},
        {"commands f32 list uneven", hand("joint_command", F(20, 0.0f)),
         refused("joint_command takes (position, velocity, effort) per joint, got 20 values")},
        {"joint command f32 list", hand("ring/S3/command", F{0.0f, 0.0f, -inf}),
         refused("joint_command effort must be finite (no NaN/Infinity), got -inf")},
        {"frame", hand("joint_command", JointCommandFrame{}), ok},
        // "command" elsewhere than under a joint is no joint command
        {"other command", hand("fan/command", std::uint8_t{3}), ok},
        {"no joint", hand("thumb/S5/command", std::uint8_t{3}), ok},
        // a device of no known class: the types' rules, any length
        {"no class six limits", other("gripper/effort_limit", EffortLimitVec{F(6, 0.5f)}), ok},
        {"no class six MIT", other("gripper/mit_params", MitParams{std::vector<MitParam>(6, MitParam{1, 0.1f})}), ok},
        {"no class negative", other("effort_limit", EffortLimitVec{F(6, -1.0f)}),
         refused("effort_limit[0] must be a non-negative finite value, got -1")},
        {"no class f32 list", other("effort_limit", F(3, -1.0f)), ok},
        {"no class joint f32", other("thumb/S1/effort_limit", -3.0f), refused(limit_at + "-3")},
        {"hand six limits", hand("effort_limit", EffortLimitVec{F(6, 0.5f)}),
         refused("effort_limit expects 20 joints (flat-20), got 6")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(TypedGetSet, DottedPathsWithoutAResourceUseTheParameterStore) {
    test::private_home();
    auto b = std::make_shared<test::CountingBackend>();
    Device d = device_new(test::counting_handle(b, "SN-PARAMS"));
    // No resource of the device matches this path, so the value goes to the parameter store, and
    // the type used for writing does not bind the type used for reading.
    ASSERT_TRUE(set_typed<std::uint16_t>(d, "limits.wide", 300));
    // 300 does not fit a u8, so the read fails instead of returning the low byte, 44.
    auto narrow = get_typed<std::uint8_t>(d, "limits.wide");
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().kind(), SdkError::Kind::Internal);
    EXPECT_EQ(narrow.error().to_string(), "Internal error: SdkParamStore type conversion failed for 'limits.wide': "
                                          "invalid value: integer `300`, expected u8");
    // The failed read has left the stored value as it was; read with a type wide enough, it is
    // still 300.
    EXPECT_EQ(get_typed<std::uint16_t>(d, "limits.wide"), std::uint16_t{300});
    ASSERT_TRUE(set_typed<std::int64_t>(d, "limits.three", 3));
    // A stored integer can be read as a float when it converts, so 3 comes back as 3.0.
    EXPECT_EQ(get_typed<float>(d, "limits.three"), 3.0f);
    // A NaN survives the store as a NaN, but its sign does not: a negative one goes in and the
    // sign bit is clear when it is read back.
    ASSERT_TRUE(set_typed<float>(d, "limits.nan", -std::numeric_limits<float>::quiet_NaN()));
    auto nan = get_typed<float>(d, "limits.nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_FALSE(std::signbit(*nan));
    // Records take the same road as single numbers and come back equal field by field.
    ASSERT_TRUE(set_typed(d, "hand.version", HwVersion{1, 2, 0}));
    EXPECT_EQ(get_typed<HwVersion>(d, "hand.version"), (HwVersion{1, 2, 0}));
    EXPECT_TRUE(b->calls().empty());  // the device saw none of it
    unregister_device(d.sn);
}

TEST(TypedGetSet, LeBytesFailsAfterTheReplyOnGetAndBeforeAnySendOnSet) {
    test::private_home();
    auto b = std::make_shared<test::CountingBackend>();
    Device d = device_new(test::counting_handle(b, "SN-LE"));
    // An i64 has no raw-byte form here. A GET can find that out only when it decodes the reply, so
    // the backend has already been asked; a SET has to encode first and fails before anything is
    // sent.
    auto got = get_typed<std::int64_t>(d, "le_value");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Deserialization error: from client");
    EXPECT_EQ(b->calls(), (std::vector<std::string>{"get le_value"}));  // asked, then refused
    auto set = set_typed<std::int64_t>(d, "le_value", 5);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().to_string(), "Serialization error");
    EXPECT_EQ(b->calls().size(), 1u);  // no SET was sent
    // Dotted and '/' forms reach the same resource; errors name the caller's path.
    auto denied = get_typed<std::int64_t>(d, "write.only");
    EXPECT_EQ(denied.error().to_string(), "Path not found: write.only");  // "write/only" is no resource either
    // Here the name itself matches a resource, so the answer is a denied operation. The dotted
    // spelling above turns into another path, and is therefore reported as not found.
    auto denied2 = get_typed<std::int64_t>(d, "write_only");
    EXPECT_EQ(denied2.error().to_string(), "Access denied for 'write_only': resource does not support GET operation");
    unregister_device(d.sn);
}

TEST(TypedGetSet, LeBytesByteListsComeBackUnchanged) {
    test::private_home();
    auto b = std::make_shared<test::CountingBackend>();
    Device d = device_new(test::counting_handle(b, "SN-LEB"));
    kova_test::LogCapture logs;
    ASSERT_TRUE(set_typed(d, "le_bytes", std::vector<std::uint8_t>{9, 8}));
    // The backend answers with its own fixed bytes and does not store what was SET, so 1, 2, 3 is
    // expected here and not 9, 8.
    EXPECT_EQ(get_typed<std::vector<std::uint8_t>>(d, "le_bytes"), (std::vector<std::uint8_t>{1, 2, 3}));
    // The byte list travels raw in both directions. The recorded SET ends in 2, the length of the
    // list {9, 8}; a postcard count in front would make it three bytes.
    EXPECT_EQ(b->calls(), (std::vector<std::string>{"set le_bytes 2", "get le_bytes"}));
    // Log lines about the device carry its name, not its serial number.
    EXPECT_EQ(logs.count("[dev-SN-LEB] SET le_bytes"), 1u);
    EXPECT_EQ(logs.count("[dev-SN-LEB] GET le_bytes"), 1u);
    EXPECT_EQ(logs.count("[SN-LEB]"), 0u);
    unregister_device(d.sn);
}

TEST(TopicOnTheSimulator, TwoSubscribersShareOneDeviceStreamAndOneCancel) {
    SimDevice sim("hand2");
    Device d = device_new(sim.handle);
    // The device-log task subscribes "log" first; wait for it so the count below is of ours.
    for (int i = 0; i < 300 && sim.sim.frames(int(MessageType::Sub)).empty(); ++i) std::this_thread::sleep_for(10ms);
    // Exactly one SUB so far, that of the log task. The later count of 2 is this one plus a single
    // shared SUB for both subscribers.
    ASSERT_EQ(sim.sim.frames(int(MessageType::Sub)).size(), 1u);
    using core::schemas::RealtimeStreamFrame;
    auto a = subscribe_typed<RealtimeStreamFrame>(d, "realtime_stream");
    ASSERT_TRUE(a) << a.error();
    auto b = subscribe_typed<RealtimeStreamFrame>(d, "realtime_stream");
    ASSERT_TRUE(b) << b.error();
    // Equal stream ids show that the second subscriber joined the first one's stream and did not
    // open its own.
    EXPECT_EQ(a->stream_id(), b->stream_id());
    EXPECT_EQ(sim.sim.frames(int(MessageType::Sub)).size(), 2u);
    // Both subscribers read in every round, so each frame has to be delivered to both and not to
    // whichever asks first.
    for (int i = 0; i < 5; ++i) {
        auto fa = a->recv_blocking();
        ASSERT_TRUE(fa) << fa.error();
        EXPECT_EQ(fa->joints.size(), 20u);
        ASSERT_TRUE(b->recv_blocking());
    }
    // The stream still has a reader in b, so closing a must not cancel it on the device.
    a->close();
    // That no frame is sent can only be seen by waiting; the pause gives a wrong CANCEL time to
    // reach the simulator before the count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.sim.frames(int(MessageType::Cancel)).size(), 0u);
    b->close();
    bool cancelled = false;
    // The last close ends the stream, but the CANCEL arrives some time later, so the test polls
    // for up to 300 * 10 ms = 3 s.
    for (int i = 0; i < 300 && !cancelled; ++i) {
        cancelled = sim.sim.frames(int(MessageType::Cancel)).size() == 1;
        if (!cancelled) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(cancelled);
    unregister_device(d.sn);
}

// A SUB the device never answers keeps its subscriber waiting, by whichever road it came, but
// not the device: another thread's GET is answered meanwhile (before, it queued behind the SUB
// until its time-out). A disconnect meanwhile ends (its stream goodbyes wait for the SUB), and the
// handle left behind refuses calls.
TEST(TopicOnTheSimulator, UnansweredSubscribeHoldsNoOtherCallUp) {
    test::private_home();
    // Connected by hand and not through SimDevice, because this test needs its own time-out in the
    // connection options.
    kova::test::SimProcess sim({"--profile", "hand2"});
    client::ClientManager manager;
    auto options = test::fast_options();
    // Has to stay well above the 1 s limit checked below: a GET that queued behind the SUB would
    // take about this long, and only the gap between the two tells the cases apart.
    options.timeout_ms = 1500;  // the SUB's wait
    client::DiscoveredDevice where{"127.0.0.1:" + std::to_string(sim.udp_port), "CALLER-SN", "127.0.0.1",
                                   client::TransportType::Udp};
    auto handle = client::create_protocol_connection(manager, "hand2", "CALLER-SN", where, options);
    ASSERT_TRUE(handle) << handle.error().to_string();
    Device d = device_new(*handle);
    // The device-log task's own SUB is answered first.
    for (int i = 0; i < 300 && sim.frames(int(MessageType::Sub)).empty(); ++i) std::this_thread::sleep_for(10ms);
    // Set only after the log task's SUB has arrived, so that one is still answered. The rule names
    // the SUB type alone; GET requests keep getting replies.
    sim.rules({{{"action", "ignore"}, {"msg_type", int(MessageType::Sub)}}});
    using core::schemas::RealtimeStreamFrame;
    // An empty string stands for success, so a subscription that was accepted by mistake fails the
    // comparison with the time-out text.
    const auto text = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
    // The three ways to subscribe, wrapped alike so each can block on a thread of its own. They
    // hold references to d and text, which must outlive the threads; every thread is joined before
    // the test ends.
    const std::vector<std::pair<std::string, std::function<std::string()>>> roads{
        {"hub", [&] { return text(subscribe_topic(d.sn, "realtime_stream", d.handle)); }},
        {"typed", [&] { return text(subscribe_typed<RealtimeStreamFrame>(d, "realtime_stream")); }},
        {"raw", [&] { return text(client::client_subscribe_raw(*d.handle, "realtime_stream")); }},
    };
    // Returns once the simulator has seen the given number of SUB frames, so the next call surely
    // runs while that SUB is pending. A failed ASSERT leaves the lambda only, so the caller still
    // gets to its join.
    const auto waiting = [&](std::size_t subs) {
        for (int i = 0; i < 300 && sim.frames(int(MessageType::Sub)).size() < subs; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(sim.frames(int(MessageType::Sub)).size(), subs);
    };
    for (const auto& [name, subscribe] : roads) {
        SCOPED_TRACE(name);
        // Read before the thread starts; afterwards the new SUB might already be included and the
        // wait would be for one too many.
        const auto subs = sim.frames(int(MessageType::Sub)).size() + 1;
        // The flag is read while the thread runs and so has to be atomic. The error string is
        // plain because it is read only after join, which orders the thread's write before the
        // read.
        std::atomic<bool> ended{false};
        std::string error;
        std::thread a([&] {
            error = subscribe();
            ended = true;
        });
        waiting(subs);
        const auto start = std::chrono::steady_clock::now();
        auto got = get_typed<HwVersion>(d, "hw_version");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(ended);  // answered while the SUB still waits
        // Joined before the results are judged. No ASSERT stands directly between start and join,
        // since leaving the scope with a joinable thread would terminate the program.
        a.join();
        EXPECT_TRUE(got) << got.error();
        // Waiting for the pending SUB would cost roughly 1.5 s, so a bound of 1 s separates an
        // independent reply from a queued one.
        EXPECT_LT(took, 1s);
        EXPECT_EQ(error, "Operation timeout - device not responding");
    }

    // Disconnected while a SUB waits: the subscriber gets its error, nothing hangs, and the
    // handle and device left behind refuse calls with the disconnect's text.
    const auto subs = sim.frames(int(MessageType::Sub)).size() + 1;
    std::string error;
    // Uses the first entry, the hub's way, so reordering the list changes what this part covers.
    std::thread a([&] { error = roads[0].second(); });
    waiting(subs);
    // The connection is known to the manager by its name, not by its serial number. The result is
    // kept and checked only after the join, so a failure cannot leave the thread behind.
    auto gone = manager.disconnect("hand2");
    a.join();
    EXPECT_TRUE(gone) << gone.error().to_string();
    // The waiting subscriber ends with its own time-out text; only calls made after the disconnect
    // get the disconnect text.
    EXPECT_EQ(error, "Operation timeout - device not responding");
    // The Device still holds its handle, so the object is alive but closed: a GET on it and a new
    // subscription through the hub are both refused at once with the same text.
    auto after = get_typed<HwVersion>(d, "hw_version");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "Device disconnected");
    auto again = subscribe_topic(d.sn, "realtime_stream", d.handle);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Device disconnected");
    unregister_device(d.sn);
}

// Collects log lines in memory for the test to inspect. Lines are written from other threads while
// the test counts them, so each access to the vector holds mu; both members are public because the
// test also clears and copies the list under that lock.
class DeviceLogLines final : public LogWriter {
public:
    void write(std::string_view line) override {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
    }
    std::size_t count(std::string_view part) {
        std::lock_guard lk(mu);
        // Counts the lines that contain the part, so a line in which it occurs twice counts once.
        return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

// The glove streams its firmware log; a symbol file set on the serial number's state before the
// device object exists decodes it without asking any service, and the day's file gets every
// record whole.
TEST(DeviceLogOnTheSimulator, SymbolFileSetBeforeConnectDecodesTheGlovesLog) {
    ::unsetenv("KOVA_FIRMWARE_SERVICE");
    // The logger is installed once per process.
    static DeviceLogLines* sink = [] {
        // The logger takes ownership of the sink, and this bare pointer only serves to read from
        // it. If the installation is refused the lambda returns null, which the assertion below
        // turns into a failure.
        auto* s = new DeviceLogLines;
        auto logger = std::make_unique<Logger>();
        logger->filter = LogFilter::parse("device_log=info");  // only decoded device lines
        logger->sink.reset(s);
        return install_logger(std::move(logger)) ? s : nullptr;
    }();
    ASSERT_NE(sink, nullptr);
    {
        // The sink lives as long as the process, so lines from an earlier run of this test would
        // otherwise count towards this one.
        std::lock_guard lk(sink->mu);
        sink->lines.clear();
    }
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kova-device-log-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    using kova::testing::shell_quote;
    // The command is run by a shell, so each path is quoted to survive spaces and other special
    // characters.
    const std::string make = shell_quote(KOVA_PYTHON) + " " + shell_quote(kova::testing::from_binary(KOVA_MAKE_ELF)) + " " +
                             shell_quote((dir / "fw.elf").string());
    ASSERT_EQ(std::system(make.c_str()), 0);

    SimDevice sim("glove");
    // The state is looked up by serial number before a device object exists. device_new later
    // picks up the same state, so the directory and the symbol file are in place when the first
    // record arrives.
    auto state = device_log_state(sim.handle->sn);
    state->log_dir = dir / "logs";
    // A Device put together by hand, with a null third member, just to reach the state through
    // set_device_log_elf; it is not registered with the hub.
    Device before{sim.handle->sn, sim.handle, nullptr, state};
    // A missing file is tried first, to show that a failed attempt is reported and does not stop a
    // valid file from being set afterwards.
    auto bad = set_device_log_elf(before, dir / "missing.elf");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to set ELF: ")) << bad.error();
    ASSERT_TRUE(set_device_log_elf(before, dir / "fw.elf"));

    kova_test::LogCapture client_logs;
    Device d = device_new(sim.handle);
    EXPECT_EQ(client_logs.count("[glove] Loading device log"), 1u);
    // Records arrive in their own time, so the test polls for up to 500 * 10 ms = 5 s until three
    // warning lines are there; the info lines are then checked without a further wait.
    for (int i = 0; i < 500 && sink->count("[glove] [Warn] value=") < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(sink->count("[glove] [Info] msg"), 3u);
    // Stop the task (as a restart does) and let it end before reading the file: its stream's
    // cancel reaches the device only after the task has closed the file.
    begin_device_log_task(*state);
    // Allows up to 1000 * 10 ms = 10 s for the CANCEL, the sign that the file is closed. Reading
    // it earlier could find a record half written.
    for (int i = 0; i < 1000 && sim.sim.frames(int(MessageType::Cancel)).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sim.sim.frames(int(MessageType::Cancel)).size(), 1u);

    std::vector<std::string> lines;
    {
        std::lock_guard lk(sink->mu);
        // Copied under the lock and after the task has ended, so the number of lines is final and
        // can be compared with the number of records in the file.
        lines = sink->lines;
    }
    std::size_t decoded = 0;
    for (auto& l : lines) {
        // The info line is fixed text and is matched to its very end, newline included; the
        // warning carries a value, so only the part before it is compared.
        const bool info = l.ends_with("[glove] [Info] msg\n"), warn = l.find("[glove] [Warn] value=") != std::string::npos;
        EXPECT_TRUE(info || warn) << l;  // nothing else passes the device_log filter
        decoded += info || warn;
    }
    // The file is named after the local date. The text takes 10 characters and a terminator, which
    // fits the 16 bytes.
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    const auto file = dir / "logs" / (std::string("device_") + day + ".bin");
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0, records = 0;
    std::uint64_t last_ts = 0;
    // Walks the file record by record: 8 bytes of timestamp, 2 bytes of length, both
    // little-endian, then the payload. The condition stops the loop when no complete header is
    // left.
    while (pos + 10 <= bytes.size()) {
        std::uint64_t ts = 0;
        // Starts at the highest byte and shifts the others in below it. The cast to an unsigned
        // byte matters because a plain char of 0x80 or more may be negative and would fill the
        // upper bits with ones.
        for (int i = 7; i >= 0; --i) ts = (ts << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
        // The low byte comes first: 03 00 is a length of 3, so the whole record takes 10 + 3 = 13
        // bytes.
        const std::size_t len = static_cast<std::uint8_t>(bytes[pos + 8]) | (static_cast<std::uint8_t>(bytes[pos + 9]) << 8);
        EXPECT_GE(ts, last_ts);
        EXPECT_TRUE(len == 2 || len == 3) << len;  // site 1, or site 2 with its byte
        last_ts = ts;
        pos += 10 + len;
        ++records;
    }
    // A cut header would leave pos short of the end, and a cut payload would carry it past the
    // end; equality excludes both.
    EXPECT_EQ(pos, bytes.size());  // whole records only
    // One record per decoded line: nothing was shown without being stored, and nothing stored
    // without being shown.
    EXPECT_EQ(records, decoded);
    unregister_device(d.sn);
    std::filesystem::remove_all(dir);
}

TEST(DeviceLogOnTheSimulator, RefusedLogSubscriptionWarnsAndEndsTheTask) {
    SimDevice sim("hand2");
    // The rule has to be in place before device_new, which starts the log task and with it the SUB
    // to be refused. The status 4 given here is the one that shows up in the expected warning.
    sim.sim.rules({{{"action", "status"}, {"msg_type", int(MessageType::Sub)}, {"status", 4}}});
    kova_test::LogCapture logs;
    Device d = device_new(sim.handle);
    for (int i = 0; i < 300 && !logs.count("Failed to load device log"); ++i) std::this_thread::sleep_for(10ms);
    // The wait above ends at the first warning; this pause leaves time for a second one or for the
    // loop's closing line, neither of which may appear.
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> warns;
    for (auto& l : logs.take()) {
        // Keeps the warnings of the device module only, so that messages from other parts do not
        // change the count.
        if (l.level == client::LogLevel::Warn && l.target == "kova_sdk::device") warns.push_back(l.text);
        EXPECT_EQ(l.text.find("Log subscription task ended"), std::string::npos);  // the task ends before its loop
    }
    // Asserted, not just expected, because the next line reads warns[0].
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], "[hand2] Failed to load device log: Protocol error: SUB failed: status_code=4");
    unregister_device(d.sn);
}

TEST(Hand2Error, Texts) {
    // These two errors become the list inside the partial failure. Its text does not count them: 2
    // and 20 are passed separately, so the caller must keep the number and the list in step.
    std::vector<Hand2Error> inner{Hand2Error::joint_timeout("thumb/S1"), Hand2Error::joint_offline("index/S2")};
    const std::vector<std::pair<Hand2Error, std::string>> cases{
        {Hand2Error::joint_timeout("thumb/S1"), "joint timeout: thumb/S1"},
        {Hand2Error::joint_offline("pinky/S4"), "joint offline: pinky/S4"},
        {Hand2Error::calibration_failed("ring/S3", "overrange"), "calibration failed: ring/S3 (result: overrange)"},
        {Hand2Error::joint_fault("index/S1", 7), "joint fault: index/S1, code=7"},
        {Hand2Error::invalid_joint_index(20), "invalid joint index: 20 (valid: 0..=19)"},
        {Hand2Error::invalid_control_mode(9), "invalid control mode: 9"},
        {Hand2Error::no_handedness(0), "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)"},
        {Hand2Error::invalid_parameter("kp must be finite"), "invalid parameter: kp must be finite"},
        {Hand2Error::partial_failure(inner, 2, 20), "partial failure: 2 of 20 operations failed"},
        {Hand2Error::sdk(SdkError::of(SdkError::Kind::Disconnected)), "sdk error: Device disconnected"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
    EXPECT_TRUE(Hand2Error::invalid_parameter("x").is_value_error());
    EXPECT_FALSE(Hand2Error::joint_timeout("x").is_value_error());
    // Index 8 is the partial-failure row of the table, so inserting a row above it means changing
    // this index. It checks that the nested errors are kept although the text shows only their
    // number.
    EXPECT_EQ(cases[8].first.errors().size(), 2u);
}

TEST(Paths, RulesAndResourcePath) {
    // Dots become slashes and slashes stay, so both spellings name the same resource.
    EXPECT_EQ(to_resource_path("sensor.gain"), "sensor/gain");
    EXPECT_EQ(to_resource_path("sensor/gain"), "sensor/gain");
    // A slash within the path is allowed; just the leading one is refused.
    EXPECT_TRUE(validate_param_path("sensor/gain"));
    // Topic paths follow the same rule as parameter paths but have their own wording and example,
    // so the two texts have to be kept apart.
    EXPECT_EQ(validate_topic_path("/tactile_matrix").error().to_string(),
              "Invalid path format '/tactile_matrix': topic path must not start with '/'. Use 'sensor/tactile_matrix' "
              "instead of '/sensor/tactile_matrix'.");
    EXPECT_EQ(validate_topic_path("").error().to_string(), "Invalid path format '': path cannot be empty");
}

}  // namespace
}  // namespace kova::sdk
