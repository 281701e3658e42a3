// The frame walk: reads a frame's arguments in the decoder's order (format strings parsed as the
// decoder's parser does, bitfields of one argument read once) without keeping anything.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_bounds.hpp"

namespace kova::defmt::detail {
namespace {

enum class Ty : std::uint8_t {
    I8, I16, I32, I64, I128, Isize, U8, U16, U32, U64, U128, Usize, F32, F64, Bool, Char,
    Str, IStr, U8Slice, U8Array, Format, FormatSlice, FormatArray, BitField, Debug, Display, FormatSequence,
};

struct Param {
    std::size_t index = 0;
    Ty ty = Ty::Format;
    std::uint64_t len = 0;         // U8Array, FormatArray
    std::uint8_t lo = 0, hi = 0;   // BitField bits [lo, hi)
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits to a number up to `max`; none when empty or larger.
std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!digit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::size_t digits(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && digit(s[n])) ++n;
    return n;
}

std::optional<Ty> named(std::string_view s) {
    static constexpr std::pair<std::string_view, Ty> names[] = {
        {"u8", Ty::U8}, {"u16", Ty::U16}, {"u32", Ty::U32}, {"u64", Ty::U64}, {"u128", Ty::U128},
        {"usize", Ty::Usize}, {"i8", Ty::I8}, {"i16", Ty::I16}, {"i32", Ty::I32}, {"i64", Ty::I64},
        {"i128", Ty::I128}, {"isize", Ty::Isize}, {"f32", Ty::F32}, {"f64", Ty::F64}, {"bool", Ty::Bool},
        {"str", Ty::Str}, {"istr", Ty::IStr}, {"__internal_Debug", Ty::Debug}, {"__internal_Display", Ty::Display},
        {"__internal_FormatSequence", Ty::FormatSequence}, {"[u8]", Ty::U8Slice}, {"?", Ty::Format},
        {"[?]", Ty::FormatSlice}, {"char", Ty::Char},
    };
    for (const auto& [n, t] : names)
        if (n == s) return t;
    return std::nullopt;
}

// "<spaces>N]" of an array type.
std::optional<std::uint64_t> array_len(std::string_view s) {
    const auto start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    s.remove_prefix(start);
    const std::size_t n = digits(s);
    if (n == s.size() || s.substr(n) != "]") return std::nullopt;
    return number(s.substr(0, n), SIZE_MAX);
}

// One `{...}` body: optional index, optional `=type`, optional `:hint` (any hint is accepted).
bool param(std::string_view in, std::optional<std::size_t>& index, Param& p) {
    const std::size_t n = digits(in);
    if (n) {
        const auto i = number(in.substr(0, n), SIZE_MAX);
        if (!i) return false;
        index = static_cast<std::size_t>(*i);
    }
    in.remove_prefix(n);
    if (in.starts_with('=')) {
        in.remove_prefix(1);
        const std::size_t end = std::min(in.find(':'), in.size());
        const std::string_view t = in.substr(0, end);
        if (const auto ty = named(t)) {
            p.ty = *ty;
        } else if (t.starts_with("[u8;") || t.starts_with("[?;")) {
            const bool bytes = t.starts_with("[u8;");
            const auto len = array_len(t.substr(bytes ? 4 : 3));
            if (!len) return false;
            p.ty = bytes ? Ty::U8Array : Ty::FormatArray;
            p.len = *len;
        } else {  // bitfield "a..b", 0 <= a < b <= 128
            const std::size_t a = digits(t);
            const auto lo = number(t.substr(0, a), 255);
            if (!lo || t.substr(a, 2) != "..") return false;
            const std::string_view rest = t.substr(a + 2);
            const std::size_t b = digits(rest);
            const auto hi = number(rest.substr(0, b), 255);
            if (!hi || *hi <= *lo || *lo >= 128 || *hi > 128 || b != rest.size()) return false;
            p.ty = Ty::BitField;
            p.lo = static_cast<std::uint8_t>(*lo);
            p.hi = static_cast<std::uint8_t>(*hi);
        }
        in.remove_prefix(end);
    }
    if (in.starts_with(':')) return in.size() > 1;
    return in.empty();
}

// The arguments of a format string, one per index in index order with the bitfields of an index
// merged; none when the parser would refuse the string. Indices must be dense, so each is below
// the number of parameters (checked before anything is sized by an index).
std::optional<std::vector<Param>> params(std::string_view f) {
    std::vector<Param> all;
    std::size_t next = 0;
    // As the parser does: scan for `{` (skipping `{{`) and take the body up to the next `}`.
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '{') continue;
        if (i + 1 < f.size() && f[i + 1] == '{') {
            ++i;
            continue;
        }
        const auto close = f.find('}', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::optional<std::size_t> index;
        Param p;
        if (!param(f.substr(i + 1, close - i - 1), index, p)) return std::nullopt;
        p.index = index ? *index : next++;
        all.push_back(p);
    }
    std::size_t count = 0;
    for (const Param& p : all) {
        if (p.index >= all.size()) return std::nullopt;
        count = std::max(count, p.index + 1);
    }
    std::vector<std::optional<Param>> by_index(count);
    for (const Param& p : all) {
        auto& slot = by_index[p.index];
        if (!slot) {
            slot = p;
        } else if (slot->ty == Ty::BitField && p.ty == Ty::BitField) {
            slot->lo = std::min(slot->lo, p.lo);
            slot->hi = std::max(slot->hi, p.hi);
        } else if (slot->ty != p.ty || slot->len != p.len) {
            return std::nullopt;
        }
    }
    std::vector<Param> out;
    out.reserve(by_index.size());
    for (auto& p : by_index) {
        if (!p) return std::nullopt;
        out.push_back(*p);
    }
    return out;
}

class Walk {
public:
    Walk(const Formats& f, std::span<const std::uint8_t> frame) : f_(f), bytes_(frame), budget_(frame.size()) {}

    void frame() {
        const auto index = static_cast<std::uint16_t>(uint(2));
        if (f_.timestamp) format(*f_.timestamp, 0);
        const auto e = f_.entries.find(index);
        if (e == f_.entries.end()) throw DecodeError::Malformed;
        format(e->second.format, 0);
    }

private:
    std::span<const std::uint8_t> take(std::uint64_t n) {
        if (n > bytes_.size()) throw DecodeError::UnexpectedEof;
        const auto head = bytes_.first(static_cast<std::size_t>(n));
        bytes_ = bytes_.subspan(static_cast<std::size_t>(n));
        return head;
    }
    std::uint64_t uint(unsigned n) {
        std::uint64_t v = 0;
        const auto b = take(n);
        for (unsigned i = n; i-- > 0;) v = (v << 8) | b[i];
        return v;
    }
    // A format a frame names by index: it must be one without a level.
    const std::string& unleveled(std::uint64_t index) const {
        const auto e = f_.entries.find(static_cast<std::uint16_t>(index));
        if (e == f_.entries.end() || e->second.leveled) throw DecodeError::Malformed;
        return e->second.format;
    }
    // An enum's variant: the discriminant is as wide as the count of `|` needs.
    static std::string_view nth_variant(std::string_view f, std::uint64_t d) {
        for (;; --d) {
            const auto bar = f.find('|');
            if (d == 0) return f.substr(0, bar);
            if (bar == std::string_view::npos) throw DecodeError::Malformed;
            f.remove_prefix(bar + 1);
        }
    }
    std::string_view variant(std::string_view f) {
        const auto bars = static_cast<std::uint64_t>(std::count(f.begin(), f.end(), '|'));
        const unsigned width = bars <= 0xFF ? 1 : bars <= 0xFFFF ? 2 : bars <= 0xFFFFFFFF ? 4 : 8;
        return nth_variant(f, uint(width));
    }
    void elements(std::uint64_t n, std::size_t depth) {
        const std::string& f = unleveled(uint(2));
        if (n > budget_) throw DecodeError::Malformed;
        budget_ -= static_cast<std::size_t>(n);
        const bool is_enum = f.find('|') != std::string::npos;
        for (std::uint64_t i = 0; i < n; ++i) format(is_enum ? variant(f) : std::string_view(f), depth + 1);
    }

    void format(std::string_view f, std::size_t depth) {
        if (depth > kMaxDepth) throw DecodeError::Malformed;
        const auto ps = params(f);
        if (!ps) throw DecodeError::Malformed;
        for (const Param& p : *ps) {
            switch (p.ty) {
                case Ty::I8: case Ty::U8: take(1); break;
                case Ty::Bool: if (uint(1) > 1) throw DecodeError::Malformed; break;
                case Ty::I16: case Ty::U16: take(2); break;
                case Ty::I32: case Ty::U32: case Ty::Isize: case Ty::Usize: case Ty::F32: case Ty::Char: take(4); break;
                case Ty::I64: case Ty::U64: case Ty::F64: take(8); break;
                case Ty::I128: case Ty::U128: take(16); break;
                case Ty::BitField: {
                    const unsigned bytes = static_cast<unsigned>((p.hi - 1) / 8 - p.lo / 8 + 1);
                    take(bytes == 1 ? 1 : bytes == 2 ? 2 : bytes <= 4 ? 4 : bytes <= 8 ? 8 : 16);
                    break;
                }
                case Ty::Str: case Ty::U8Slice: take(uint(4)); break;
                case Ty::U8Array: take(p.len); break;
                case Ty::IStr: unleveled(uint(2)); break;
                case Ty::FormatSlice: elements(uint(4), depth); break;
                case Ty::FormatArray: elements(p.len, depth); break;
                case Ty::Format: {
                    const std::string& nested = unleveled(uint(2));
                    format(nested.find('|') != std::string::npos ? variant(nested) : std::string_view(nested), depth + 1);
                    break;
                }
                case Ty::Debug: case Ty::Display: {  // text up to a 0xFF
                    const auto end = std::find(bytes_.begin(), bytes_.end(), std::uint8_t{0xFF});
                    if (end == bytes_.end()) throw DecodeError::UnexpectedEof;
                    take(static_cast<std::uint64_t>(end - bytes_.begin()) + 1);
                    break;
                }
                case Ty::FormatSequence:  // formats by index up to index 0
                    for (std::uint64_t i; (i = uint(2)) != 0;) format(unleveled(i), depth + 1);
                    break;
            }
        }
    }

    const Formats& f_;
    std::span<const std::uint8_t> bytes_;
    std::size_t budget_;  // elements the frame's slices and arrays may still hold
};

}  // namespace

std::optional<DecodeError> check_frame(const Formats& formats, std::span<const std::uint8_t> frame) {
    try {
        Walk(formats, frame).frame();
    } catch (DecodeError e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace kova::defmt::detail
