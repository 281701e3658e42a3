/*
 * Builds and parses the Zenoh keys of a device and decides which serial numbers may stand in them.
 * The builders share one helper that joins prefix, serial number and suffix with slashes; the
 * parsers split a key at its slashes and compare the fixed segments. Builders neither convert nor
 * check the serial number, so callers run dots_to_underscores and sn_key_safe first: a slash in it
 * would shift the segments that the parsers count. The functions keep no state.
 */
#include "kova/client/zenoh/keys.hpp"

#include <array>

#include "kova/core/utf8.hpp"

namespace kova::client {

namespace {

std::string device_key(std::string_view sn, std::string_view suffix) {
    std::string k;
    // The 2 is for the two slashes, so the appends below need no second allocation.
    k.reserve(kZenohKeyPrefix.size() + sn.size() + suffix.size() + 2);
    k.append(kZenohKeyPrefix).append(1, '/').append(sn).append(1, '/').append(suffix);
    return k;
}

// Splits at every '/', keeping empty segments; false when there are not exactly N.
template <std::size_t N>
bool split_exact(std::string_view key, std::array<std::string_view, N>& out) noexcept {
    std::size_t n = 0, start = 0;
    for (;;) {
        std::size_t slash = key.find('/', start);
        // Tested before the write, so out is not overrun: with N = 3, "a/b/c/d" fails on its
        // fourth segment. "a//c" gives "a", "" and "c". The views point into key.
        if (n == N) return false;
        out[n++] = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return n == N;
}

}  // namespace

std::string status_key(std::string_view sn) { return device_key(sn, "@status"); }
// The suffix has a slash of its own, so these keys have four segments, as parse_node_key expects.
// The star stands for one segment.
std::string node_wildcard_key(std::string_view sn) { return device_key(sn, "@node/*"); }
std::string time_sync_key(std::string_view sn) { return device_key(sn, "@time_sync"); }
std::string capability_key(std::string_view sn) { return device_key(sn, "@capability"); }
std::string alive_key(std::string_view sn) { return device_key(sn, "@alive"); }
std::string bridge_key(std::string_view sn) { return device_key(sn, "@bridge"); }

std::string resource_key(std::string_view sn, std::string_view path) {
    // A path of slashes alone gives npos, and substr would throw on that, so it is handled apart.
    std::size_t skip = path.find_first_not_of('/');
    return device_key(sn, skip == std::string_view::npos ? std::string_view{} : path.substr(skip));
}

// The result is a view into key and lives no longer than it. It is the serial number in its key
// form, unchecked, and may be empty.
std::optional<std::string_view> parse_alive_key(std::string_view key) noexcept {
    std::array<std::string_view, 3> seg;
    if (!split_exact(key, seg)) return std::nullopt;
    if (seg[0] != kZenohKeyPrefix || seg[2] != "@alive") return std::nullopt;
    return seg[1];
}

std::optional<std::uint32_t> parse_node_key(std::string_view key) noexcept {
    std::array<std::string_view, 4> seg;
    if (!split_exact(key, seg)) return std::nullopt;
    if (seg[0] != kZenohKeyPrefix || seg[2] != "@node") return std::nullopt;
    std::string_view id = seg[3];
    // One plus sign is accepted, so "+7" gives 7, while "+" alone is left empty and rejected.
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v is at most 32 bits wide before the next multiplication
        // and cannot overflow 64 bits. "4294967295" passes, "4294967296" does not.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// This cannot be undone: "G.1" and "G_1" both give "G_1".
std::string dots_to_underscores(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '.') c = '_';
    }
    return out;
}

bool sn_key_safe(std::string_view sn) noexcept {
    // A segment starting with '@' is never matched by a wildcard: a scan would not see the device.
    if (sn.empty() || sn.front() == '@') return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(sn.data());
    for (std::size_t i = 0; i < sn.size();) {
        std::size_t bad = 0;
        const std::size_t len = core::utf8_sequence(s, sn.size(), i, bad);
        if (len == 0) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. E3 80 80 starts as 3 and becomes 0x3000, a space that is rejected below.
        char32_t cp = len == 1 ? s[i] : s[i] & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        i += len;
        if (cp == '*' || cp == '$' || cp == '?' || cp == '#' || cp == '/') return false;
        // Control code points (C0, DEL, C1) and every Unicode whitespace.
        if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
            cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000) {
            return false;
        }
    }
    return true;
}

std::string sn_not_key_safe_text(std::string_view sn) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const std::uint8_t*>(sn.data());
    std::string shown;
    for (std::size_t i = 0; i < sn.size();) {
        std::size_t bad = 0;
        const std::size_t len = core::utf8_sequence(s, sn.size(), i, bad);
        // Control bytes and invalid UTF-8 are shown escaped, so the text stays printable UTF-8.
        if (len == 0 || (len == 1 && (s[i] < 0x20 || s[i] == 0x7F))) {
            // An invalid run is escaped byte by byte, a control character as one byte: a line feed
            // shows as \x0a.
            for (std::size_t k = 0; k < (len == 0 ? bad : 1); ++k) {
                shown += "\\x";
                shown += kHex[s[i + k] >> 4];
                shown += kHex[s[i + k] & 15];
            }
            i += len == 0 ? bad : 1;
        } else {
            shown.append(sn.substr(i, len));
            i += len;
        }
    }
    return "Serial number '" + shown +
           "' cannot be used in a Zenoh key (it must be valid UTF-8, not be empty nor start with '@', and not contain "
           "'*', '$', '?', '#', '/', whitespace or control characters)";
}

}  // namespace kova::client
