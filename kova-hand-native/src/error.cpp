/*
 * Converts between the bridge's tagged error texts and NativeError, and renders a NativeError as a
 * message for people. The bridge can only hand over a string, so parse_native_error recovers the
 * kind from its prefix and the details from the rest; the factories each fill just the fields
 * their kind uses, and to_string reads those same fields back. The prefixes and separators must
 * therefore stay in step with the sources that build the texts. Text that fits no known form is
 * kept whole as an Internal error.
 */
#include "kova/hand_native/error.hpp"

#include <array>

namespace kova::hand_native {

namespace {

// The position is the numeric value of TactileWireStatus, and parse_native_error also matches
// these names in bridge texts. Reordering or renaming an entry changes both directions.
constexpr std::array<std::string_view, 5> kStatusNames{"Ok", "BadLength", "BadCrc", "UnknownCmd", "BadPayload"};

// On a mismatch rest keeps its earlier value, so callers use it only after a true result.
bool starts_with(std::string_view s, std::string_view p, std::string_view& rest) {
    if (!s.starts_with(p)) return false;
    rest = s.substr(p.size());
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Value of the hex run after `key`; 0 when missing, empty or wider than 16 bits.
std::uint16_t hex_after(std::string_view s, std::string_view key) {
    const auto at = s.find(key);
    if (at == std::string_view::npos) return 0;
    std::uint32_t v = 0;
    bool any = false;
    // Reading stops at the first character that is not hex: in "vid=0x0483 pid=0x2000" the key
    // "vid=0x" yields 0x0483 and ends at the space.
    for (std::size_t i = at + key.size(); i < s.size() && is_hex(s[i]); ++i) {
        const char c = s[i];
        // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both give
        // 11.
        const std::uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * 16 + d;
        // Testing after every digit keeps v small enough that the 32-bit multiplication can't
        // wrap, however long the run is.
        if (v > 0xFFFF) return 0;
        any = true;
    }
    return any ? static_cast<std::uint16_t>(v) : 0;
}

// Unsigned 32-bit decimal: an optional '+', then digits only, no overflow; otherwise 0.
std::uint32_t parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // v was at most 0xFFFFFFFF before this digit, so the 64-bit step can't overflow before the
        // test.
        if (v > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Only quotes and backslashes are escaped; control characters go through unchanged.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// Always four digits with leading zeros, so 0x0483 prints as "0483".
std::string hex4(std::uint16_t v) {
    static constexpr char d[] = "0123456789abcdef";
    return {d[v >> 12 & 15], d[v >> 8 & 15], d[v >> 4 & 15], d[v & 15]};
}

}  // namespace

std::string_view to_string(TactileWireStatus s) noexcept {
    // A value outside the table reads as "Unknown" instead of indexing past its end.
    const auto i = static_cast<std::size_t>(s);
    return i < kStatusNames.size() ? kStatusNames[i] : std::string_view("Unknown");
}

NativeError NativeError::usb_not_found(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> sn) {
    NativeError e;
    e.kind = Kind::UsbNotFound;
    e.vid = vid;
    e.pid = pid;
    e.sn = std::move(sn);
    return e;
}

// For kinds that carry no details; the other fields keep their defaults.
NativeError NativeError::of(Kind k) {
    NativeError e;
    e.kind = k;
    return e;
}

NativeError NativeError::with_message(Kind k, std::string message) {
    NativeError e;
    e.kind = k;
    e.message = std::move(message);
    return e;
}

NativeError NativeError::timeout(std::uint32_t ms) {
    NativeError e;
    e.kind = Kind::Timeout;
    e.ms = ms;
    return e;
}

NativeError NativeError::firmware_too_old(std::string current, std::string required) {
    NativeError e;
    e.kind = Kind::FirmwareTooOld;
    e.current = std::move(current);
    e.required = std::move(required);
    return e;
}

NativeError NativeError::bad_status(TactileWireStatus s) {
    NativeError e;
    e.kind = Kind::TactileBadStatus;
    e.status = s;
    return e;
}

NativeError NativeError::multiple_devices(std::vector<std::string> sns) {
    NativeError e;
    e.kind = Kind::TactileMultipleDevices;
    e.sns = std::move(sns);
    return e;
}

// Each case reads only the fields its factory sets, so an error built by hand must fill the fields
// of its kind.
std::string NativeError::to_string() const {
    switch (kind) {
        case Kind::UsbNotFound: {
            std::string s = "USB device not found (vid=" + hex4(vid) + ", pid=" + hex4(pid) + ", sn=";
            // An absent serial prints as None and a present one in quotes, so an empty but present
            // serial still shows as different from none.
            if (sn) {
                s += "Some(";
                append_quoted(s, *sn);
                s += ")";
            } else {
                s += "None";
            }
            return s + ")";
        }
        case Kind::UsbBusy: return "USB device busy (already claimed by another process)";
        case Kind::SessionClosed: return "hand session is closed (device was disconnected)";
        case Kind::ControllerAlive: return "cannot close hand session while a realtime controller is still alive";
        case Kind::UsbIo: return "USB I/O error: " + message;
        case Kind::Timeout: return "operation timed out after " + std::to_string(ms) + "ms";
        case Kind::InitFailed: return "hand init failed: " + message;
        case Kind::FirmwareTooOld: return "firmware too old: " + current + " < required " + required;
        case Kind::FeatureUnsupported: return "feature unsupported by current firmware or platform: " + message;
        case Kind::InvalidArg: return "invalid argument: " + message;
        case Kind::TactileConnectionLost: return "tactile USB connection lost";
        case Kind::TactileFrameTimeout: return "tactile frame timeout";
        case Kind::TactileBadStatus: return "tactile bad wire status: " + std::string(hand_native::to_string(status));
        case Kind::TactileMultipleDevices: {
            std::string s = "multiple tactile devices on bus, specify sn: [";
            for (std::size_t i = 0; i < sns.size(); ++i) {
                if (i) s += ", ";
                append_quoted(s, sns[i]);
            }
            return s + "]";
        }
        case Kind::TactileBootloaderInvalidMagic: return "invalid bootloader magic";
        case Kind::Internal: return "internal native error: " + message;
    }
    // Reached only if kind holds a value that none of the cases covers.
    return "internal native error: " + message;
}

// Fixed texts are compared whole and the others by prefix. s and rest are views into text, so text
// must stay unchanged until the last return.
NativeError parse_native_error(std::string text) {
    using K = NativeError::Kind;
    const std::string_view s = text;
    std::string_view rest;
    if (starts_with(s, "usb_not_found: ", rest)) {
        std::optional<std::string> sn;
        constexpr std::string_view open = "sn=Some(\"";
        // The serial is taken only when its closing quote is found as well; otherwise the error
        // carries none.
        if (const auto at = rest.find(open); at != std::string_view::npos) {
            const auto from = at + open.size();
            if (const auto close = rest.find('"', from); close != std::string_view::npos)
                sn = std::string(rest.substr(from, close - from));
        }
        return NativeError::usb_not_found(hex_after(rest, "vid=0x"), hex_after(rest, "pid=0x"), std::move(sn));
    }
    if (s == "usb_busy") return NativeError::of(K::UsbBusy);
    if (starts_with(s, "usb_io: ", rest)) return NativeError::with_message(K::UsbIo, std::string(rest));
    // "timeout: 250" gives 250 ms, while a number that does not parse gives 0 and the kind is
    // still Timeout.
    if (starts_with(s, "timeout: ", rest)) return NativeError::timeout(parse_u32(rest));
    if (starts_with(s, "init_failed: ", rest)) return NativeError::with_message(K::InitFailed, std::string(rest));
    if (starts_with(s, "firmware_too_old: ", rest)) {
        constexpr std::string_view sep = " < ";
        const auto at = rest.find(sep);
        // Without the separator the whole remainder is taken as the current version.
        if (at == std::string_view::npos) return NativeError::firmware_too_old(std::string(rest), "");
        auto second = rest.substr(at + sep.size());
        // A further separator ends the required version: "1.0 < 1.2 < 1.3" gives current 1.0 and
        // required 1.2.
        if (const auto next = second.find(sep); next != std::string_view::npos) second = second.substr(0, next);
        return NativeError::firmware_too_old(std::string(rest.substr(0, at)), std::string(second));
    }
    if (starts_with(s, "invalid_arg: ", rest)) return NativeError::with_message(K::InvalidArg, std::string(rest));
    if (s == "tactile_connection_lost") return NativeError::of(K::TactileConnectionLost);
    if (s == "tactile_frame_timeout") return NativeError::of(K::TactileFrameTimeout);
    if (starts_with(s, "tactile_bad_status: ", rest)) {
        // The index found is the enum value. The glove side sends names, not raw bytes: wire byte
        // 17 arrives as "BadCrc" and becomes value 2.
        for (std::size_t i = 0; i < kStatusNames.size(); ++i)
            if (rest == kStatusNames[i]) return NativeError::bad_status(static_cast<TactileWireStatus>(i));
        return NativeError::with_message(K::Internal, "unknown tactile status: " + std::string(rest));
    }
    if (starts_with(s, "tactile_multiple_devices: ", rest)) {
        std::vector<std::string> sns;
        for (;;) {
            const auto comma = rest.find(',');
            // When no comma is left, substr with npos takes the whole remainder, so the last
            // serial is added before the loop ends. "A1, B2" gives A1 and B2.
            sns.emplace_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        return NativeError::multiple_devices(std::move(sns));
    }
    if (s == "tactile_bootloader_invalid_magic") return NativeError::of(K::TactileBootloaderInvalidMagic);
    // The prefix has no trailing blank, so a text that ends right after the colon still matches;
    // blanks before the detail are skipped.
    if (starts_with(s, "feature_unsupported:", rest)) {
        const auto first = rest.find_first_not_of(" \t\n\r\v\f");
        return NativeError::with_message(K::FeatureUnsupported,
                                         first == std::string_view::npos ? "" : std::string(rest.substr(first)));
    }
    // Moving text leaves s and rest unusable, so this has to be the last step.
    return NativeError::with_message(K::Internal, std::move(text));
}

}  // namespace kova::hand_native
