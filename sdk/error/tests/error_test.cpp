/*
 * Checks the exact text of each SDK error kind and the translation of each client error kind. Both
 * tests walk a table of an error and its expected text, so a new kind is covered by adding a row.
 * The first builds SDK errors through their factories; the second passes client errors through
 * into_sdk_error and compares the rendered result. A few checks at the end look at the carried
 * prefix and at equality of whole error objects.
 */
#include <gtest/gtest.h>

#include "kova/sdk/error.hpp"

namespace kova::sdk {
namespace {

using K = SdkError::Kind;

// Compares whole strings, so any change of wording, punctuation or digit case in write() fails
// here and has to be made in both places.
TEST(SdkError, EveryText) {
    // Several kinds have more than one row to pin their edges: an empty device list prints "[]",
    // schema ids 9, 0xFFFF and 0 show padding and lower case, and execute codes 5, 255 and 0x12345
    // show upper case and growth past four digits. Both hands appear, which checks the round trip
    // through the number slot, and the clock jump row has a negative delta.
    const std::pair<SdkError, std::string> cases[] = {
        {SdkError::of(K::DeviceNotFound), "Device not found"},
        {SdkError::device_not_found("'SN.1' (why)"), "Device not found: 'SN.1' (why)"},
        {SdkError::device_mismatch("glove", "/imu"), "Device mismatch: expected glove device, missing resource '/imu'"},
        {SdkError::ambiguous_path("x.y", {"a", "b"}),
         "Ambiguous path 'x.y': multiple devices connected [a, b]. Use '/device_name/...' format or operate via "
         "KovaDevice handle."},
        {SdkError::ambiguous_path("x", {}),
         "Ambiguous path 'x': multiple devices connected []. Use '/device_name/...' format or operate via KovaDevice "
         "handle."},
        {SdkError::invalid_path("a..b", "empty segment"), "Invalid path format 'a..b': empty segment"},
        {SdkError::path_not_found("a.b"), "Path not found: a.b"},
        {SdkError::schema_mismatch("p", 9, 0x212), "Schema mismatch at 'p': expected 0x0009, got 0x0212"},
        {SdkError::schema_mismatch("p", 0xFFFF, 0), "Schema mismatch at 'p': expected 0xffff, got 0x0000"},
        {SdkError::profile_required("ik", "no profile"), "Profile required for 'ik': no profile"},
        {SdkError::dependency_not_met("v", "m"), "Dependency not met for virtual resource 'v': missing 'm'"},
        {SdkError::algorithm("diverged"), "Algorithm error: diverged"},
        {SdkError::of(K::Disconnected), "Device disconnected"},
        {SdkError::of(K::ConnectionTimeout),
         "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
         "configuration 3) Firewall settings"},
        {SdkError::of(K::OperationTimeout), "Operation timeout - device not responding"},
        {SdkError::of(K::Serialization), "Serialization error"},
        {SdkError::deserialization("bad"), "Deserialization error: bad"},
        {SdkError::of(K::NoData), "No data available"},
        {SdkError::of(K::StreamClosed), "Stream closed"},
        {SdkError::unsupported("x"), "Unsupported operation: x"},
        {SdkError::invalid_device_name("n/", "slash"), "Invalid device name 'n/': slash"},
        {SdkError::access_denied("/a", "SUB"), "Access denied for '/a': resource does not support SUB operation"},
        {SdkError::clock_jump(-5, 7), "Client wall clock jumped during sync: utc_delta=-5us, mono_delta=7us"},
        {SdkError::invalid_config("c"), "Invalid configuration: c"},
        {SdkError::internal("i"), "Internal error: i"},
        {SdkError::upgrade_in_progress("d"),
         "Upgrade already in progress for device 'd'. Please wait for the current upgrade to complete."},
        {SdkError::execute("op", 5, "m"), "Execute error [op] (0x0005): m"},
        {SdkError::execute("op", 255, "m"), "Execute error [op] (0x00FF): m"},
        {SdkError::execute("op", 0x12345, "m"), "Execute error [op] (0x12345): m"},
        {SdkError::multiple_devices_found(Handedness::Right, {"A1", "B2"}),
         "Multiple right devices found via scan: [A1, B2]. Connect by SN explicitly to disambiguate."},
        {SdkError::multiple_devices_found(Handedness::Left, {}),
         "Multiple left devices found via scan: []. Connect by SN explicitly to disambiguate."},
        {SdkError::of(K::SessionExists),
         "Session already exists on device (another session is active; disconnect and retry after the heartbeat "
         "timeout)"},
    };
    // Goes through to_string(), which also exercises write() starting from an empty string.
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// Covers the fallback as well as the direct matches: kinds without a mapping must still arrive as
// Internal with the client's text.
TEST(SdkError, FromClientEveryRow) {
    using client::ClientError;
    using CK = ClientError::Kind;
    // Kept in a variable because its row builds the expected text from the same object, and the
    // prefix check after the loop uses it again.
    auto transport = ClientError::transport(client::TransportError::io("boom"));
    // A session error that is neither AlreadyExists nor NotEstablished, so it has to reach the
    // Internal fallback.
    auto session_other = ClientError::session(client::SessionError::of(client::SessionError::Kind::InvalidState));
    // The one session state that is reported as a disconnect.
    auto session_gone = ClientError::session(client::SessionError::of(client::SessionError::Kind::NotEstablished));
    // Fallback rows derive the expected text from the client error's own to_string(), so a
    // rewording in the client layer doesn't break them. Mapped rows use literal text or the
    // matching SDK error. The three protocol rows fix the matching rule: the phrase alone and the
    // phrase inside a longer message both give SessionExists, while a lower-case "session" does
    // not.
    const std::pair<ClientError, std::string> cases[] = {
        {transport, "Internal error: " + transport.to_string()},
        {ClientError::protocol("Session already exists"), SdkError::of(K::SessionExists).to_string()},
        {ClientError::protocol("Device returned error: Session already exists (0x0013)"),
         SdkError::of(K::SessionExists).to_string()},
        {ClientError::protocol("session already exists"), "Internal error: " +
                                                              ClientError::protocol("session already exists").to_string()},
        {ClientError::session(client::SessionError::of(client::SessionError::Kind::AlreadyExists)),
         SdkError::of(K::SessionExists).to_string()},
        {session_other, "Internal error: " + session_other.to_string()},
        {session_gone, "Device disconnected"},
        {ClientError::of(CK::DeviceNotFound), "Device not found"},
        {ClientError::multiple_devices(2, "A, B"),
         "Internal error: " + ClientError::multiple_devices(2, "A, B").to_string()},
        {ClientError::sn_not_found("SN-1"), "Device not found"},
        {ClientError::of(CK::ConnectionTimeout), SdkError::of(K::ConnectionTimeout).to_string()},
        {ClientError::of(CK::OperationTimeout), "Operation timeout - device not responding"},
        {ClientError::of(CK::Disconnected), "Device disconnected"},
        {ClientError::schema_mismatch(9, 0x212, "p"), "Schema mismatch at 'p': expected 0x0009, got 0x0212"},
        {ClientError::path_not_found("a/b"), "Path not found: a/b"},
        {ClientError::invalid_path("x"), "Internal error: " + ClientError::invalid_path("x").to_string()},
        {ClientError::of(CK::DeserializeError), "Deserialization error: from client"},
        {ClientError::of(CK::SerializeError), "Serialization error"},
        {ClientError::of(CK::NoData), "No data available"},
        {ClientError::of(CK::CurrentThreadRuntimeNotSupported),
         "Internal error: " + ClientError::of(CK::CurrentThreadRuntimeNotSupported).to_string()},
        {ClientError::clock_jump(-3, 4), "Client wall clock jumped during sync: utc_delta=-3us, mono_delta=4us"},
        {ClientError::invalid_config("c"), "Invalid configuration: c"},
        {ClientError::unsupported("u"), "Unsupported operation: u"},
        {ClientError::lagged(7), "Internal error: " + ClientError::lagged(7).to_string()},
    };
    // into_sdk_error takes its argument by value, so each call works on a copy and `c` can still
    // be printed by debug() to name the failing row.
    for (const auto& [c, text] : cases) EXPECT_EQ(into_sdk_error(c).to_string(), text) << c.debug();
    // The client's own text is carried whole, prefix included.
    EXPECT_EQ(into_sdk_error(transport).to_string().rfind("Internal error: Transport error: ", 0), 0u)
        << into_sdk_error(transport).to_string();
    // Compares the objects instead of their texts, so kind and stored numbers must agree too. The
    // distinct values 1 and 2 would expose a swap of expected and actual, and the path moves from
    // last argument to first.
    EXPECT_EQ(into_sdk_error(ClientError::schema_mismatch(1, 2, "p")), SdkError::schema_mismatch("p", 1, 2));
}

}  // namespace
}  // namespace kova::sdk
