// Errors of the native hand and glove bridge. Failures cross the bridge as text only
// ("<tag>: <detail>" or a bare tag); parse_native_error turns such a text into a NativeError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::hand_native {

// Status byte that the tactile module answered a failed exchange with.
enum class TactileWireStatus : std::uint8_t { Ok = 0, BadLength = 1, BadCrc = 2, UnknownCmd = 3, BadPayload = 4 };

std::string_view to_string(TactileWireStatus s) noexcept;

struct NativeError {
    enum class Kind : std::uint8_t {
        UsbNotFound,
        UsbBusy,
        SessionClosed,
        ControllerAlive,
        UsbIo,
        Timeout,
        InitFailed,
        FirmwareTooOld,
        FeatureUnsupported,
        InvalidArg,
        TactileConnectionLost,
        TactileFrameTimeout,
        TactileBadStatus,
        TactileMultipleDevices,
        TactileBootloaderInvalidMagic,
        Internal,
    };

    Kind kind = Kind::Internal;
    std::uint16_t vid = 0;              // UsbNotFound
    std::uint16_t pid = 0;              // UsbNotFound
    std::optional<std::string> sn;      // UsbNotFound
    std::string message;                // UsbIo, InitFailed, FeatureUnsupported, InvalidArg, Internal
    std::uint32_t ms = 0;               // Timeout
    std::string current, required;      // FirmwareTooOld
    TactileWireStatus status{};         // TactileBadStatus
    std::vector<std::string> sns;       // TactileMultipleDevices

    static NativeError usb_not_found(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> sn);
    static NativeError of(Kind k);  // the variants without fields
    static NativeError with_message(Kind k, std::string message);
    static NativeError timeout(std::uint32_t ms);
    static NativeError firmware_too_old(std::string current, std::string required);
    static NativeError bad_status(TactileWireStatus s);
    static NativeError multiple_devices(std::vector<std::string> sns);

    // The fixed message of the value, with its fields filled in.
    std::string to_string() const;

    friend bool operator==(const NativeError&, const NativeError&) = default;
};

// Never fails: unknown or malformed texts become Internal.
NativeError parse_native_error(std::string text);

// Outcome of one bridge call: its outputs, or the failure text.
template <class T>
using BridgeResult = std::expected<T, std::string>;

template <class T>
using NativeResult = std::expected<T, NativeError>;

template <class T>
NativeResult<T> native_result_from_bridge(BridgeResult<T>&& r) {
    if (r) {
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*r);
    }
    return std::unexpected(parse_native_error(std::move(r.error())));
}

}  // namespace kova::hand_native
