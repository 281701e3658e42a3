// Errors of the device client: ClientError and the transport, protocol and session errors below it.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "kova/core/frame.hpp"
#include "kova/core/status.hpp"

namespace kova::client {

struct TransportError {
    enum class Kind : std::uint8_t { Io, ConnectionClosed, SendFailed, RecvFailed, InvalidAddress };
    Kind kind = Kind::Io;
    std::string text;  // Io, InvalidAddress

    static TransportError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static TransportError from_errno(int err) { return io(std::generic_category().message(err)); }
    static TransportError from(const std::error_code& ec) { return io(ec.message()); }
    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const TransportError&, const TransportError&) = default;
};

struct ProtocolError {
    enum class Kind : std::uint8_t {
        FrameDecode, InvalidMagic, InvalidMsgType, UnexpectedResponse, CrcFailed,
        SerializeError, DeserializeError, ServerError, IncompatibleVersion,
    };
    Kind kind = Kind::FrameDecode;
    core::FrameError frame = core::FrameError::BufferTooSmall;  // FrameDecode
    std::uint8_t a = 0;       // InvalidMsgType; UnexpectedResponse expected; IncompatibleVersion device
    std::uint8_t b = 0;       // UnexpectedResponse got; IncompatibleVersion sdk
    std::uint16_t status = 0; // ServerError

    static ProtocolError frame_decode(core::FrameError e) { return {Kind::FrameDecode, e}; }
    static ProtocolError invalid_msg_type(std::uint8_t t) { return {Kind::InvalidMsgType, {}, t}; }
    static ProtocolError unexpected_response(std::uint8_t expected, std::uint8_t got) {
        return {Kind::UnexpectedResponse, {}, expected, got};
    }
    static ProtocolError server_error(std::uint16_t s) { return {Kind::ServerError, {}, 0, 0, s}; }
    static ProtocolError incompatible_version(std::uint8_t device, std::uint8_t sdk) {
        return {Kind::IncompatibleVersion, {}, device, sdk};
    }
    static ProtocolError of(Kind k) { ProtocolError e; e.kind = k; return e; }
    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

struct SessionError {
    enum class Kind : std::uint8_t { NotEstablished, AlreadyExists, InvalidState, SessionIdMismatch, HeartbeatTimeout };
    Kind kind = Kind::NotEstablished;
    std::string expected_text, got_text;     // InvalidState
    std::uint32_t expected_id = 0, got_id = 0;  // SessionIdMismatch

    static SessionError of(Kind k) { SessionError e; e.kind = k; return e; }
    static SessionError invalid_state(std::string e, std::string g) { return {Kind::InvalidState, std::move(e), std::move(g)}; }
    static SessionError id_mismatch(std::uint32_t e, std::uint32_t g) { return {Kind::SessionIdMismatch, {}, {}, e, g}; }
    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const SessionError&, const SessionError&) = default;
};

class ClientError {
public:
    enum class Kind : std::uint8_t {
        Transport, Protocol, Session, DeviceNotFound, MultipleDevicesFound, SnNotFound, ConnectionTimeout,
        OperationTimeout, Disconnected, SchemaMismatch, PathNotFound, InvalidPath, DeserializeError,
        SerializeError, NoData, CurrentThreadRuntimeNotSupported, ClockJump, InvalidConfig, Unsupported, Lagged,
    };

    ClientError() = default;
    static ClientError of(Kind k) { ClientError e; e.kind_ = k; return e; }
    static ClientError transport(TransportError t) { auto e = of(Kind::Transport); e.transport_ = std::move(t); return e; }
    static ClientError protocol(std::string text) { return with_text(Kind::Protocol, std::move(text)); }
    // The only way a ProtocolError leaves the link layer: as its display text.
    static ClientError from_protocol(const ProtocolError& p) { return protocol(p.to_string()); }
    static ClientError session(SessionError s) { auto e = of(Kind::Session); e.session_ = std::move(s); return e; }
    static ClientError multiple_devices(std::uint64_t count, std::string sns) {
        auto e = with_text(Kind::MultipleDevicesFound, std::move(sns)); e.count_ = count; return e;
    }
    static ClientError sn_not_found(std::string sn) { return with_text(Kind::SnNotFound, std::move(sn)); }
    static ClientError schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path) {
        auto e = with_text(Kind::SchemaMismatch, std::move(path)); e.expected_ = expected; e.actual_ = actual; return e;
    }
    static ClientError path_not_found(std::string p) { return with_text(Kind::PathNotFound, std::move(p)); }
    static ClientError invalid_path(std::string p) { return with_text(Kind::InvalidPath, std::move(p)); }
    static ClientError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
        auto e = of(Kind::ClockJump); e.d1_ = utc_delta_us; e.d2_ = mono_delta_us; return e;
    }
    static ClientError invalid_config(std::string t) { return with_text(Kind::InvalidConfig, std::move(t)); }
    static ClientError unsupported(std::string t) { return with_text(Kind::Unsupported, std::move(t)); }
    static ClientError lagged(std::uint64_t n) { auto e = of(Kind::Lagged); e.count_ = n; return e; }

    // Marks a connect's failure as showing that the record it connected by no longer leads to the
    // device the record names (another device answers there, or nothing does): a caller may look
    // for the device again. Kind and text stay those of the failure.
    ClientError&& as_stale_record() && { stale_record_ = true; return std::move(*this); }
    bool stale_record() const noexcept { return stale_record_; }
    // The whole serial number of the device that answered at the record's address instead of the
    // one asked for (empty when not known): a record of a field it shares with the asked one
    // still leads to that device.
    ClientError&& answered_as(std::string sn) && { answered_sn_ = std::move(sn); return std::move(*this); }
    const std::string& answered_sn() const noexcept { return answered_sn_; }

    Kind kind() const noexcept { return kind_; }
    const TransportError& transport_error() const noexcept { return transport_; }
    const SessionError& session_error() const noexcept { return session_; }
    const std::string& text() const noexcept { return text_; }  // Protocol, paths, sn, sns, config texts
    std::uint64_t count() const noexcept { return count_; }
    std::uint16_t expected() const noexcept { return expected_; }
    std::uint16_t actual() const noexcept { return actual_; }
    std::int64_t utc_delta_us() const noexcept { return d1_; }   // ClockJump
    std::int64_t mono_delta_us() const noexcept { return d2_; }  // ClockJump

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const ClientError&, const ClientError&) = default;

private:
    static ClientError with_text(Kind k, std::string t) { auto e = of(k); e.text_ = std::move(t); return e; }
    Kind kind_ = Kind::Disconnected;
    TransportError transport_;
    SessionError session_;
    std::string text_;
    std::uint64_t count_ = 0;
    std::uint16_t expected_ = 0, actual_ = 0;
    std::int64_t d1_ = 0, d2_ = 0;
    bool stale_record_ = false;
    std::string answered_sn_;
};

// Debug (variant) names of the core enumerations, as logs print them.
std::string_view frame_error_name(core::FrameError e) noexcept;

// Whether a failure may pass by itself (worth retrying the same call later).
bool client_error_is_transient(const ClientError& e) noexcept;

}  // namespace kova::client
