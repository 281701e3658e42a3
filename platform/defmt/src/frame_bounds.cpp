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
    std::uint64_t pad = 0;         // columns a hint asks for (zero padding, flag names)
    bool hinted = false;
};

// One `{...}` of a format string in its order, with the literal text before it.
struct Ref {
    std::size_t index;
    std::uint64_t pad;
    bool hinted;
    std::uint64_t literal_before;
};

struct Parsed {
    std::vector<Param> by_index;  // one per index, in index order
    std::vector<Ref> refs;
    std::uint64_t literal_after = 0;
};

constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return std::min(kHuge, a + std::min(b, kHuge)); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b && a > kHuge / b ? kHuge : std::min(kHuge, a * b); }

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
    if (in.starts_with(':')) {
        // As the decoder reads a hint: "#", then "0" and a width, then the rest.
        std::string_view h = in.substr(1);
        p.hinted = true;
        if (h.starts_with('#')) h.remove_prefix(1);
        if (h.starts_with('0')) {
            const std::size_t n = digits(h.substr(1));
            p.pad = number(h.substr(1, n), kHuge).value_or(kHuge);
        }
        if (h.find("__internal_bitflags_") != std::string_view::npos) p.pad = add(p.pad, 1024);
        return in.size() > 1;
    }
    return in.empty();
}

// The arguments of a format string, one per index in index order with the bitfields of an index
// merged; none when the parser would refuse the string. Indices must be dense, so each is below
// the number of parameters (checked before anything is sized by an index).
std::optional<Parsed> params(std::string_view f) {
    Parsed out;
    std::vector<Param> all;
    std::size_t next = 0, literal_from = 0;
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
        out.refs.push_back(Ref{p.index, p.pad, p.hinted, i > literal_from ? i - literal_from : 0});
        literal_from = std::max(literal_from, close + 1);
    }
    out.literal_after = f.size() - std::min(f.size(), literal_from);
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
            slot->pad = std::max(slot->pad, p.pad);
        } else if (slot->ty != p.ty || slot->len != p.len) {
            return std::nullopt;
        } else {
            slot->pad = std::max(slot->pad, p.pad);
            slot->hinted = slot->hinted || p.hinted;
        }
    }
    out.by_index.reserve(by_index.size());
    for (auto& p : by_index) {
        if (!p) return std::nullopt;
        out.by_index.push_back(*p);
    }
    return out;
}

// What the crate's parser spends on a format string: its length, and for each `{` the bytes up to
// the next `}` (it resumes right after the `{`, so a hint holding `{`s is read again for each).
// Reckoned in one pass; past the bound the sum is left as it stands.
std::uint64_t parse_cost(std::string_view f) {
    std::uint64_t cost = f.size();
    std::size_t close = std::string_view::npos;
    for (std::size_t i = 0; i < f.size() && cost <= kMaxFormatCost; ++i) {
        if (f[i] != '{') continue;
        if (i + 1 < f.size() && f[i + 1] == '{') {
            ++i;
            continue;
        }
        if (close == std::string_view::npos || close <= i) {
            close = f.find('}', i + 1);
            if (close == std::string_view::npos) break;  // the parser stops here
        }
        cost += close - i;
    }
    return cost;
}

}  // namespace

struct Prepared {
    std::optional<Parsed> whole;                  // none: refused by the parser, or too costly
    std::vector<std::optional<Parsed>> variants;  // of an enum (a format with a `|`), by discriminant
    unsigned width = 1;                           // bytes of an enum's discriminant
    std::uint64_t cost = 0;                       // one parse by the crate (and an enum's split)
    bool is_enum = false;
};

namespace {

Prepared prepare_one(std::string_view f) {
    Prepared p;
    p.cost = parse_cost(f);
    p.is_enum = f.find('|') != std::string_view::npos;
    if (p.cost > kMaxFormatCost) return p;
    p.whole = params(f);
    if (p.is_enum) {
        p.cost = add(p.cost, f.size());  // the split that picks a variant
        const auto bars = static_cast<std::uint64_t>(std::count(f.begin(), f.end(), '|'));
        p.width = bars <= 0xFF ? 1 : bars <= 0xFFFF ? 2 : bars <= 0xFFFFFFFF ? 4 : 8;
        for (std::string_view rest = f;;) {
            const auto bar = rest.find('|');
            p.variants.push_back(params(rest.substr(0, bar)));
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
    }
    return p;
}

// Reads the frame and bounds what each format renders to: each argument's length is reckoned once
// and counted at every place the format shows it, so the walk stays linear in the frame however
// often formats repeat their arguments.
class Walk {
public:
    Walk(const Formats& f, std::span<const std::uint8_t> frame)
        : f_(f), bytes_(frame), budget_(frame.size()),
          parse_left_(add(kFrameFormatAllowance, mul(kFrameFormatPerByte, frame.size()))) {}

    // The rendered length of the message up to and including each of its parameters.
    std::vector<std::uint64_t> frame() {
        const auto index = static_cast<std::uint16_t>(uint(2));
        if (f_.timestamp) format(whole(f_.timestamp_parsed.get()), 0, 0);
        const auto e = f_.entries.find(index);
        if (e == f_.entries.end()) throw DecodeError::Malformed;
        std::vector<std::uint64_t> upto;
        format(whole(e->second.parsed.get()), 0, 0, &upto);
        return upto;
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
    const Formats::Entry& unleveled(std::uint64_t index) const {
        const auto e = f_.entries.find(static_cast<std::uint16_t>(index));
        if (e == f_.entries.end() || e->second.leveled) throw DecodeError::Malformed;
        return e->second;
    }
    // Every parse the crate makes for this frame is paid from its allowance.
    void charge(const Prepared& p) {
        if (p.cost > parse_left_) throw DecodeError::Malformed;
        parse_left_ -= p.cost;
    }
    const Parsed& whole(const Prepared* p) {
        if (!p) throw DecodeError::Malformed;
        charge(*p);
        if (!p->whole) throw DecodeError::Malformed;
        return *p->whole;
    }
    // An enum's variant: the discriminant is as wide as the count of `|` needs.
    const Parsed& variant(const Prepared& p) {
        charge(p);
        const std::uint64_t d = uint(p.width);
        if (d >= p.variants.size() || !p.variants[d]) throw DecodeError::Malformed;
        return *p.variants[d];
    }
    const Parsed& nested(std::uint64_t index) {
        const Prepared* p = unleveled(index).parsed.get();
        if (!p) throw DecodeError::Malformed;
        return p->is_enum ? variant(*p) : whole(p);
    }
    std::uint64_t elements(std::uint64_t n, std::size_t depth, std::uint64_t pad) {
        const Prepared* p = unleveled(uint(2)).parsed.get();
        if (!p) throw DecodeError::Malformed;
        if (n > budget_) throw DecodeError::Malformed;
        budget_ -= static_cast<std::size_t>(n);
        std::uint64_t len = 2;  // "[" "]"
        for (std::uint64_t i = 0; i < n; ++i)
            len = add(len, add(2, format(p->is_enum ? variant(*p) : whole(p), depth + 1, pad)));
        return len;
    }
    // Room for any hint: an integer in binary with its prefix and sign, or a date.
    static std::uint64_t integer(unsigned bits) { return std::max(bits + 3u, 32u); }

    std::uint64_t format(const Parsed& ps, std::size_t depth, std::uint64_t parent_pad,
                         std::vector<std::uint64_t>* upto = nullptr) {
        if (depth > kMaxDepth) throw DecodeError::Malformed;
        std::vector<std::uint64_t> len(ps.by_index.size());
        for (const Param& p : ps.by_index) {
            // A parameter without a hint of its own takes its parent's.
            const std::uint64_t pad = std::max(p.pad, p.hinted ? 0 : parent_pad);
            std::uint64_t n = 0;
            switch (p.ty) {
                case Ty::I8: case Ty::U8: take(1); n = integer(8); break;
                case Ty::Bool: if (uint(1) > 1) throw DecodeError::Malformed; n = 5; break;
                case Ty::I16: case Ty::U16: take(2); n = integer(16); break;
                case Ty::I32: case Ty::U32: case Ty::Isize: case Ty::Usize: take(4); n = integer(32); break;
                case Ty::F32: case Ty::Char: take(4); n = 32; break;
                case Ty::I64: case Ty::U64: take(8); n = integer(64); break;
                case Ty::F64: take(8); n = 32; break;
                case Ty::I128: case Ty::U128: take(16); n = integer(128); break;
                case Ty::BitField: {
                    const unsigned bytes = static_cast<unsigned>((p.hi - 1) / 8 - p.lo / 8 + 1);
                    take(bytes == 1 ? 1 : bytes == 2 ? 2 : bytes <= 4 ? 4 : bytes <= 8 ? 8 : 16);
                    n = integer(p.hi - p.lo);
                    break;
                }
                // Text shown quoted may escape each byte into six.
                case Ty::Str: n = add(2, mul(6, take(uint(4)).size())); break;
                case Ty::U8Slice: n = add(2, mul(12, take(uint(4)).size())); break;  // "0b11111111, "
                case Ty::U8Array: take(p.len); n = add(2, mul(12, p.len)); break;
                case Ty::IStr: n = add(2, mul(6, unleveled(uint(2)).format.size())); break;
                case Ty::FormatSlice: n = elements(uint(4), depth, pad); break;
                case Ty::FormatArray: n = elements(p.len, depth, pad); break;
                case Ty::Format: n = format(nested(uint(2)), depth + 1, pad); break;
                case Ty::Debug: case Ty::Display: {  // text up to a 0xFF
                    const auto end = std::find(bytes_.begin(), bytes_.end(), std::uint8_t{0xFF});
                    if (end == bytes_.end()) throw DecodeError::UnexpectedEof;
                    n = add(2, mul(6, take(static_cast<std::uint64_t>(end - bytes_.begin()) + 1).size()));
                    break;
                }
                case Ty::FormatSequence:  // formats by index up to index 0
                    for (std::uint64_t i; (i = uint(2)) != 0;)
                        n = add(n, format(whole(unleveled(i).parsed.get()), depth + 1, pad));
                    break;
            }
            len[p.index] = add(n, pad);
        }
        std::uint64_t total = 0;
        for (const Ref& r : ps.refs) {
            total = add(total, add(r.literal_before, len[r.index]));
            if (upto) upto->push_back(total);
        }
        return add(total, ps.literal_after);
    }

    const Formats& f_;
    std::span<const std::uint8_t> bytes_;
    std::size_t budget_;  // elements the frame's slices and arrays may still hold
    std::uint64_t parse_left_;  // format bytes the crate may still parse for this frame
};

}  // namespace

void prepare(Formats& f) {
    if (f.timestamp) f.timestamp_parsed = std::make_shared<const Prepared>(prepare_one(*f.timestamp));
    for (auto& [index, e] : f.entries) e.parsed = std::make_shared<const Prepared>(prepare_one(e.format));
}

std::expected<std::size_t, DecodeError> check_frame(const Formats& formats, std::span<const std::uint8_t> frame,
                                                    std::uint64_t max_len) {
    try {
        const auto upto = Walk(formats, frame).frame();
        const auto fit = static_cast<std::size_t>(std::upper_bound(upto.begin(), upto.end(), max_len) - upto.begin());
        return fit == upto.size() ? SIZE_MAX : fit;
    } catch (DecodeError e) {
        return std::unexpected(e);
    }
}

}  // namespace kova::defmt::detail
