/*
 * Mirrors a URDF text across the y = 0 plane by rewriting its origin tags in place, without
 * building an XML tree. mirror_urdf_y makes two passes with mirror_pass, first over tags with xyz
 * and rpy, then over tags with xyz alone, and finally swaps the left and right robot names.
 * match_origin finds the tags, and parse_vec3 with parse_float reads the numbers strictly. Text
 * outside the matched tags and robot names is copied through byte for byte.
 */
#include "tarsel/mirror.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "../api/text_util.hpp"
#include "tarsel/urdf.hpp"

namespace tarsel {

namespace {

// Length of the Unicode White_Space character at text[i], 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Reading past the end gives 0, so a multi-byte space cut off by the end of the text does not
    // match.
    const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(i + 1) == 0x80) {
        const unsigned d = b(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// Total byte length of the run of spaces at i, which may be zero; the callers decide whether zero
// is acceptable.
std::size_t spaces(std::string_view s, std::size_t i) {
    std::size_t n = 0, k;
    while ((k = space_at(s, i + n)) != 0) n += k;
    return n;
}

// Moves i only on a match, so a failed attempt leaves the position where it was.
bool literal(std::string_view s, std::size_t& i, std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
}

// `name="([^"]+)"` at i; on success the group and i past the closing quote.
bool attribute(std::string_view s, std::size_t& i, std::string_view name, std::string_view& group) {
    std::size_t k = i;
    if (!literal(s, k, name) || !literal(s, k, "=\"")) return false;
    const std::size_t close = s.find('"', k);
    // An empty value is a mismatch, as the pattern asks for at least one character between the
    // quotes.
    if (close == std::string_view::npos || close == k) return false;
    group = s.substr(k, close - k);
    i = close + 1;
    return true;
}

// xyz and rpy are views into the scanned text, which must outlive the match. rpy stays empty when
// the tag was matched without it.
struct OriginMatch {
    std::size_t end;
    std::string_view xyz, rpy;
};

// <origin\s+xyz="([^"]+)"(\s+rpy="([^"]+)")?\s*/> anchored at i.
bool match_origin(std::string_view s, std::size_t i, bool with_rpy, OriginMatch& m) {
    if (!literal(s, i, "<origin")) return false;
    std::size_t n = spaces(s, i);
    // Required whitespace keeps a longer tag name that merely begins with "<origin" from matching.
    if (n == 0) return false;
    i += n;
    if (!attribute(s, i, "xyz", m.xyz)) return false;
    if (with_rpy) {
        n = spaces(s, i);
        if (n == 0) return false;
        i += n;
        if (!attribute(s, i, "rpy", m.rpy)) return false;
    }
    i += spaces(s, i);
    // Without with_rpy, a tag that does carry rpy fails here, because "rpy" stands where "/>" is
    // expected. This keeps the second pass away from tags the first has already mirrored.
    if (!literal(s, i, "/>")) return false;
    m.end = i;
    return true;
}

// Replaces the matching tags in one left-to-right scan. After a failed replacement the scan goes
// on, but the output is then discarded and the first error returned, so callers never get a
// half-mirrored text.
template <class Replace>
std::expected<std::string, std::string> mirror_pass(std::string_view text, bool with_rpy, Replace replace) {
    std::string out;
    std::optional<std::string> first_error;
    std::size_t copied = 0, pos = 0;
    for (;;) {
        const std::size_t at = text.find("<origin", pos);
        if (at == std::string_view::npos) break;
        OriginMatch m;
        if (!match_origin(text, at, with_rpy, m)) {
            // Only the search position moves; copied stays behind, so the unmatched tag goes out
            // with the next block of plain text.
            pos = at + 1;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        auto r = replace(m);
        if (r) {
            out.append(*r);
        } else {
            out.append(text.substr(at, m.end - at));
            if (!first_error) first_error = r.error();
        }
        copied = pos = m.end;
    }
    if (first_error) return std::unexpected(*first_error);
    out.append(text.substr(copied));
    return out;
}

// Checks the grammar by hand before converting, because from_chars refuses a leading plus and
// stops quietly at trailing characters. "+1.5e-3", ".5" and "5." pass, while "1e", "." and "--1"
// are refused.
std::expected<double, std::string> parse_float(std::string_view piece) {
    auto invalid = [&] { return std::unexpected("parse " + detail::quoted(piece) + ": invalid float literal"); };
    if (piece.empty()) return std::unexpected("parse " + detail::quoted(piece) + ": cannot parse float from empty string");
    std::string_view s = piece;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        // One sign is removed here; a second one then fails the mantissa check below.
        s.remove_prefix(1);
    }
    auto iequals = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
        return true;
    };
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], with at least one mantissa digit
    std::size_t i = 0, mantissa = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mantissa;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mantissa;
    }
    if (mantissa == 0) return invalid();
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
        if (digits == 0) return invalid();
    }
    if (i != s.size()) return invalid();
    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars leaves v untouched when the value is out of range, so strtod supplies the result:
    // "1e400" becomes infinity rather than an error.
    if (r.ec == std::errc::result_out_of_range) {
        v = std::strtod(std::string(s).c_str(), nullptr);  // ±inf or a denormal/zero, as decimal rounding gives
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return invalid();
    }
    return negative ? -v : v;
}

}  // namespace

// Looks for the exact tag text that mirror_urdf_y swaps; different spacing or quoting, or a
// further attribute before the bracket, does not count.
bool is_left_hand_urdf(std::string_view text) { return text.find("<robot name=\"left_hand\">") != std::string_view::npos; }

// Splits on runs of whitespace, so leading, trailing or repeated spaces create no empty pieces.
// Anything other than three pieces is an error, and so is a piece that parse_float refuses.
std::expected<Vec3, std::string> parse_vec3(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = space_at(text, i);
        if (n) {
            i += n;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && space_at(text, i) == 0) ++i;
        pieces.push_back(text.substr(start, i - start));
    }
    if (pieces.size() != 3)
        return std::unexpected("expected 3 components, got " + std::to_string(pieces.size()) + ": " + detail::quoted(text));
    Vec3 v;
    for (int k = 0; k < 3; ++k) {
        auto x = parse_float(pieces[k]);
        if (!x) return std::unexpected(x.error());
        v[k] = *x;
    }
    return v;
}

std::expected<std::string, std::string> mirror_urdf_y(std::string_view text) {
    auto pass1 = mirror_pass(text, true, [](const OriginMatch& m) -> std::expected<std::string, std::string> {
        auto xyz = parse_vec3(m.xyz);
        auto rpy = parse_vec3(m.rpy);
        if (!xyz) return std::unexpected(xyz.error());
        if (!rpy) return std::unexpected(rpy.error());
        // Reflection in y negates the y coordinate and reverses turns about x and z, while pitch
        // keeps its sign. An xyz of (1, 2, 3) becomes (1, -2, 3), and an rpy of (0.1, 0.2, 0.3)
        // becomes (-0.1, 0.2, -0.3).
        return "<origin xyz=\"" + format_triple({xyz->x(), -xyz->y(), xyz->z()}) + "\" rpy=\"" +
               format_triple({-rpy->x(), rpy->y(), -rpy->z()}) + "\" />";
    });
    if (!pass1) return pass1;
    auto pass2 = mirror_pass(*pass1, false, [](const OriginMatch& m) -> std::expected<std::string, std::string> {
        auto xyz = parse_vec3(m.xyz);
        if (!xyz) return std::unexpected(xyz.error());
        return "<origin xyz=\"" + format_triple({xyz->x(), -xyz->y(), xyz->z()}) + "\" />";
    });
    if (!pass2) return pass2;
    // The swap needs a temporary name. Renaming right to left directly would let the next step
    // turn those same tags back to right.
    std::string out = detail::replace_all(*pass2, "<robot name=\"right_hand\">", "<robot name=\"__KOVA_MIRROR_TMP__\">");
    out = detail::replace_all(out, "<robot name=\"left_hand\">", "<robot name=\"right_hand\">");
    return detail::replace_all(out, "<robot name=\"__KOVA_MIRROR_TMP__\">", "<robot name=\"left_hand\">");
}

}  // namespace tarsel
