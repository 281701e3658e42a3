// Every display text of the client errors, once, in one table.
#include <gtest/gtest.h>

#include "kova/client/errors.hpp"

namespace kova::client {
namespace {

using K = ClientError::Kind;
using core::FrameError;

// Compares whole strings, so a change of wording, punctuation or number format in a nested error
// also fails here. Wrapped errors are built from the outside in: a ClientError prefix, then the
// text of the inner error, and for frame decoding a third level after that.
TEST(ClientErrors, DisplayTexts) {
    // Number formats differ by error and are part of what is checked. Schema values are hex padded
    // to four digits, so 0x13A reads 0x013A, and protocol versions take two digits. Message types
    // are decimal: 0x99 reads 153, and 0x21 and 0x23 read 33 and 35. A device status shows its
    // name and its number, so 99 reads Internal error but keeps 0x0063. Kinds built with an empty
    // detail, such as ConnectionClosed, print no trailing colon. Clock deltas keep their sign.
    const std::pair<ClientError, std::string> cases[] = {
        {ClientError::transport(TransportError::io("broken pipe")), "Transport error: IO error: broken pipe"},
        {ClientError::transport({TransportError::Kind::ConnectionClosed, ""}), "Transport error: Connection closed"},
        {ClientError::transport({TransportError::Kind::SendFailed, ""}), "Transport error: Send failed"},
        {ClientError::transport({TransportError::Kind::RecvFailed, ""}), "Transport error: Receive failed"},
        {ClientError::transport({TransportError::Kind::InvalidAddress, "x:y"}), "Transport error: Invalid address: x:y"},
        {ClientError::protocol("boom"), "Protocol error: boom"},
        {ClientError::session(SessionError::of(SessionError::Kind::NotEstablished)),
         "Session error: Session not established"},
        {ClientError::session(SessionError::of(SessionError::Kind::AlreadyExists)),
         "Session error: Session already exists"},
        {ClientError::session(SessionError::invalid_state("Established", "Idle")),
         "Session error: Invalid session state: expected Established, got Idle"},
        {ClientError::session(SessionError::id_mismatch(7, 9)), "Session error: Session ID mismatch: expected 7, got 9"},
        {ClientError::session(SessionError::of(SessionError::Kind::HeartbeatTimeout)), "Session error: Heartbeat timeout"},
        {ClientError::of(K::DeviceNotFound), "No device found"},
        {ClientError::multiple_devices(2, "A, B"), "Found 2 devices, please specify SN to connect. Available: A, B"},
        {ClientError::sn_not_found("KV1"), "Device with SN 'KV1' not found"},
        {ClientError::of(K::ConnectionTimeout),
         "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
         "configuration 3) Firewall settings"},
        {ClientError::of(K::OperationTimeout), "Operation timeout - device not responding"},
        {ClientError::of(K::Disconnected), "Disconnected"},
        {ClientError::schema_mismatch(0x0120, 0x13A, "joint/state"),
         "Schema mismatch for 'joint/state': expected 0x0120, got 0x013A"},
        {ClientError::path_not_found("a/b"), "Resource path not found: a/b"},
        {ClientError::invalid_path("/a"), "Invalid path format: /a"},
        {ClientError::of(K::DeserializeError), "Deserialize error"},
        {ClientError::of(K::SerializeError), "Serialize error"},
        {ClientError::of(K::NoData), "No data available"},
        {ClientError::of(K::CurrentThreadRuntimeNotSupported),
         "Sync API not supported in current-thread runtime. Please use async API instead."},
        {ClientError::clock_jump(-5, -12), "Client wall clock jumped during sync: utc_delta=-5us, mono_delta=-12us"},
        {ClientError::invalid_config("x"), "Invalid configuration: x"},
        {ClientError::unsupported("y"), "Operation not supported by backend: y"},
        {ClientError::lagged(17), "Subscription lagged by 17 messages"},
        // Protocol errors reach callers only as text inside ClientError::Protocol.
        {ClientError::from_protocol(ProtocolError::frame_decode(FrameError::ChecksumError)),
         "Protocol error: Frame decode error: Checksum error"},
        {ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::InvalidMagic)),
         "Protocol error: Invalid magic byte"},
        {ClientError::from_protocol(ProtocolError::invalid_msg_type(0x99)), "Protocol error: Invalid message type: 153"},
        {ClientError::from_protocol(ProtocolError::unexpected_response(0x21, 0x23)),
         "Protocol error: Unexpected response type: expected 33, got 35"},
        {ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::CrcFailed)), "Protocol error: CRC check failed"},
        {ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::SerializeError)),
         "Protocol error: Payload serialize error"},
        {ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::DeserializeError)),
         "Protocol error: Payload deserialize error"},
        {ClientError::from_protocol(ProtocolError::server_error(3)),
         "Protocol error: Device returned error: Resource not found (0x0003)"},
        {ClientError::from_protocol(ProtocolError::server_error(99)),
         "Protocol error: Device returned error: Internal error (0x0063)"},
        {ClientError::from_protocol(ProtocolError::incompatible_version(0x20, 0x10)),
         "Protocol error: Incompatible protocol version: device=0x20, sdk=0x10"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all the
    // texts that differ. The failure message prints both strings, which identifies the row.
    for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text);
}

// The debug form names the variant instead of explaining it, so it is checked apart from the
// display text and the two can change independently.
TEST(ClientErrors, DebugForms) {
    // A kind without data is the bare variant name, with no brackets.
    EXPECT_EQ(ClientError::of(K::OperationTimeout).debug(), "OperationTimeout");
    // The wrapped error appears in its own debug form, with its string in escaped quotes, where
    // the display text would read Transport error: IO error: x.
    EXPECT_EQ(ClientError::transport(TransportError::io("x")).debug(), "Transport(Io(\"x\"))");
    // Fields are named and numbers are plain: 1 stays 1 here, while the display text would pad it
    // to 0x0001.
    EXPECT_EQ(ClientError::schema_mismatch(1, 2, "p").debug(), "SchemaMismatch { expected: 1, actual: 2, path: \"p\" }");
    // The decode error is shown by its enumerator name, not by a sentence such as the Checksum
    // error text in the table above.
    EXPECT_EQ(ProtocolError::frame_decode(FrameError::BufferTooSmall).debug(), "FrameDecode(BufferTooSmall)");
    // The raw status 12 is turned into its name and the number is dropped, unlike the display
    // text, which keeps the number in hex.
    EXPECT_EQ(ProtocolError::server_error(12).debug(), "ServerError { status: DeviceBusy }");
}

}  // namespace
}  // namespace kova::client
