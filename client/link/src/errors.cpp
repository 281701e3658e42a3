/*
 * Turns the client's error values into text in two forms, a sentence for people from to_string()
 * and a compact notation from debug(), and sorts errors into passing and lasting ones. A
 * ClientError that wraps a transport or session error asks that inner error for the same form and
 * puts its own words around it, so an Io error with the text gone reads "Transport error: IO
 * error: gone" or Transport(Io("gone")). Free text goes into to_string() as it stands, while
 * debug() passes it through quoted(). Nothing here changes an error or keeps state, so the calls
 * need no order.
 */
#include "kova/client/errors.hpp"

#include "kova/client/text.hpp"

namespace kova::client {

namespace {
// A text in the debug form: quotes and backslashes escaped, control characters spelled out.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // The range test below needs the unsigned value: where char is signed, a UTF-8 byte such
        // as 0xC3 would be negative, count as less than 0x20 and be escaped. As it is, bytes from
        // 0x80 up are copied unchanged and UTF-8 text stays readable.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        // Embedded NULs get here too, since the loop runs over the string's size and does not stop
        // at one.
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (u < 0x20 || u == 0x7f) {
                static const char* hex = "0123456789abcdef";
                out += "\\u{";
                if (u >= 16) out += hex[u >> 4];
                out += hex[u & 15];
                out += '}';
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}
}  // namespace

// The views point at string literals, so they stay valid for the whole run and the caller owns
// nothing. ProtocolError::debug() prints these names, while its sentence form takes the wording
// from core::to_string(); an enumerator without a case here shows up as Unknown.
std::string_view frame_error_name(core::FrameError e) noexcept {
    switch (e) {
    case core::FrameError::BufferTooSmall: return "BufferTooSmall";
    case core::FrameError::InsufficientData: return "InsufficientData";
    case core::FrameError::InvalidMagic: return "InvalidMagic";
    case core::FrameError::UnsupportedVersion: return "UnsupportedVersion";
    case core::FrameError::ChecksumError: return "ChecksumError";
    case core::FrameError::PayloadTooLarge: return "PayloadTooLarge";
    case core::FrameError::SerializeError: return "SerializeError";
    case core::FrameError::DeserializeError: return "DeserializeError";
    }
    return "Unknown";
}

// The switch has no default label, so a compiler that checks switches over enums can name a kind
// left out; at run time such a kind gives an empty string. The same holds for the other
// to_string() and debug() functions below.
std::string TransportError::to_string() const {
    switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::SendFailed: return "Send failed";
    case Kind::RecvFailed: return "Receive failed";
    case Kind::InvalidAddress: return "Invalid address: " + text;
    }
    return {};
}

std::string TransportError::debug() const {
    switch (kind) {
    case Kind::Io: return "Io(" + quoted(text) + ")";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::SendFailed: return "SendFailed";
    case Kind::RecvFailed: return "RecvFailed";
    case Kind::InvalidAddress: return "InvalidAddress(" + quoted(text) + ")";
    }
    return {};
}

std::string ProtocolError::to_string() const {
    switch (kind) {
    case Kind::FrameDecode: return format("Frame decode error: {}", core::to_string(frame));
    case Kind::InvalidMagic: return "Invalid magic byte";
    case Kind::InvalidMsgType: return format("Invalid message type: {}", a);
    case Kind::UnexpectedResponse: return format("Unexpected response type: expected {}, got {}", a, b);
    case Kind::CrcFailed: return "CRC check failed";
    case Kind::SerializeError: return "Payload serialize error";
    case Kind::DeserializeError: return "Payload deserialize error";
    case Kind::ServerError:
        // The wire number is mapped to a status for the wording, and the raw value follows in hex,
        // so the exact code received stays readable whatever it maps to: 26 ends the text with
        // (0x001A).
        return format("Device returned error: {} (0x{:04X})", core::to_string(core::status_from_wire(status)),
                           status);
    case Kind::IncompatibleVersion:
        // Two hex digits at least here, but plain decimal in debug(): a version of 16 reads 0x10
        // in this text and 16 there.
        return format("Incompatible protocol version: device=0x{:02X}, sdk=0x{:02X}", a, b);
    }
    return {};
}

std::string ProtocolError::debug() const {
    switch (kind) {
    case Kind::FrameDecode: return format("FrameDecode({})", frame_error_name(frame));
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::InvalidMsgType: return format("InvalidMsgType({})", a);
    // format() turns doubled braces into literal ones and fills only the single pairs, so with 3
    // and 7 this gives UnexpectedResponse { expected: 3, got: 7 }.
    case Kind::UnexpectedResponse: return format("UnexpectedResponse {{ expected: {}, got: {} }}", a, b);
    case Kind::CrcFailed: return "CrcFailed";
    case Kind::SerializeError: return "SerializeError";
    case Kind::DeserializeError: return "DeserializeError";
    case Kind::ServerError:
        // Only the mapped status name goes in; the raw number appears just in to_string().
        return format("ServerError {{ status: {} }}", core::status_name(core::status_from_wire(status)));
    case Kind::IncompatibleVersion:
        return format("IncompatibleVersion {{ device_version: {}, sdk_version: {} }}", a, b);
    }
    return {};
}

std::string SessionError::to_string() const {
    switch (kind) {
    case Kind::NotEstablished: return "Session not established";
    case Kind::AlreadyExists: return "Session already exists";
    case Kind::InvalidState: return format("Invalid session state: expected {}, got {}", expected_text, got_text);
    case Kind::SessionIdMismatch: return format("Session ID mismatch: expected {}, got {}", expected_id, got_id);
    case Kind::HeartbeatTimeout: return "Heartbeat timeout";
    }
    return {};
}

std::string SessionError::debug() const {
    switch (kind) {
    case Kind::NotEstablished: return "NotEstablished";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::InvalidState:
        // Both texts are quoted before formatting. format() copies an argument without scanning it
        // again, so braces or backslashes inside one come out as they are.
        return format("InvalidState {{ expected: {}, got: {} }}", quoted(expected_text), quoted(got_text));
    case Kind::SessionIdMismatch:
        return format("SessionIdMismatch {{ expected: {}, got: {} }}", expected_id, got_id);
    case Kind::HeartbeatTimeout: return "HeartbeatTimeout";
    }
    return {};
}

// What a member means depends on the kind: text_ can be a path, a serial number, a list of devices
// or a message, and count_ a number of devices or of messages. Read them only together with kind_.
std::string ClientError::to_string() const {
    switch (kind_) {
    case Kind::Transport: return "Transport error: " + transport_.to_string();
    // A protocol error is printed from text_, not from a ProtocolError, so no inner to_string()
    // runs here and debug() can only show the same text in quotes.
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::Session: return "Session error: " + session_.to_string();
    case Kind::DeviceNotFound: return "No device found";
    case Kind::MultipleDevicesFound:
        return format("Found {} devices, please specify SN to connect. Available: {}", count_, text_);
    case Kind::SnNotFound: return format("Device with SN '{}' not found", text_);
    case Kind::ConnectionTimeout:
        return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
               "configuration 3) Firewall settings";
    case Kind::OperationTimeout: return "Operation timeout - device not responding";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
        // Four hex digits at least, so 255 reads 0x00FF; debug() prints the same two values in
        // decimal.
        return format("Schema mismatch for '{}': expected 0x{:04X}, got 0x{:04X}", text_, expected_, actual_);
    case Kind::PathNotFound: return "Resource path not found: " + text_;
    case Kind::InvalidPath: return "Invalid path format: " + text_;
    case Kind::DeserializeError: return "Deserialize error";
    case Kind::SerializeError: return "Serialize error";
    case Kind::NoData: return "No data available";
    case Kind::CurrentThreadRuntimeNotSupported:
        return "Sync API not supported in current-thread runtime. Please use async API instead.";
    case Kind::ClockJump:
        return format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us", d1_, d2_);
    case Kind::InvalidConfig: return "Invalid configuration: " + text_;
    case Kind::Unsupported: return "Operation not supported by backend: " + text_;
    case Kind::Lagged: return format("Subscription lagged by {} messages", count_);
    }
    return {};
}

std::string ClientError::debug() const {
    switch (kind_) {
    case Kind::Transport: return "Transport(" + transport_.debug() + ")";
    case Kind::Protocol: return "Protocol(" + quoted(text_) + ")";
    case Kind::Session: return "Session(" + session_.debug() + ")";
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::MultipleDevicesFound:
        // The device list is one string, so the quotes enclose the whole list, not its entries.
        return format("MultipleDevicesFound {{ count: {}, sns: {} }}", count_, quoted(text_));
    case Kind::SnNotFound: return format("SnNotFound {{ sn: {} }}", quoted(text_));
    case Kind::ConnectionTimeout: return "ConnectionTimeout";
    case Kind::OperationTimeout: return "OperationTimeout";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
        return format("SchemaMismatch {{ expected: {}, actual: {}, path: {} }}", expected_, actual_, quoted(text_));
    case Kind::PathNotFound: return "PathNotFound(" + quoted(text_) + ")";
    case Kind::InvalidPath: return "InvalidPath(" + quoted(text_) + ")";
    case Kind::DeserializeError: return "DeserializeError";
    case Kind::SerializeError: return "SerializeError";
    case Kind::NoData: return "NoData";
    case Kind::CurrentThreadRuntimeNotSupported: return "CurrentThreadRuntimeNotSupported";
    case Kind::ClockJump: return format("ClockJump {{ utc_delta_us: {}, mono_delta_us: {} }}", d1_, d2_);
    case Kind::InvalidConfig: return "InvalidConfig(" + quoted(text_) + ")";
    case Kind::Unsupported: return "Unsupported(" + quoted(text_) + ")";
    case Kind::Lagged: return format("Lagged({})", count_);
    }
    return {};
}

// Tells failures that may pass, such as a timeout or a lost link, from those treated as lasting.
// The default label puts the remaining kinds, and one added later, among the lasting ones, so a
// new passing kind has to be listed here.
bool client_error_is_transient(const ClientError& e) noexcept {
    using K = ClientError::Kind;
    switch (e.kind()) {
    case K::Transport:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
    case K::Disconnected:
    case K::NoData:
    case K::ClockJump:
    case K::Lagged: return true;
    case K::Session:
        // Only a missing session or one whose heartbeat ran out counts as passing; AlreadyExists,
        // InvalidState and SessionIdMismatch give false.
        return e.session_error().kind == SessionError::Kind::NotEstablished ||
               e.session_error().kind == SessionError::Kind::HeartbeatTimeout;
    default: return false;
    }
}

}  // namespace kova::client
