/*
 * Reads JSON from a byte buffer on demand: it decodes numbers and strings, skips unwanted values,
 * steps through arrays and objects and words the errors. The methods share the cursor i_ into p_,
 * and a failure fills err_ and returns false or -1. For a container the caller asks next_element
 * or next_key before each item until it gets 0, then closes with finish_seq or finish_map. Type
 * and field errors start without a position, which fix_position adds from the cursor.
 */
#include "kova/json/reader.hpp"

#include "kova/core/debug_text.hpp"
#include "kova/core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kova/json/float_text.hpp"

namespace kova::json {

std::string Error::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Expected::to_string() const {
    switch (kind) {
        case Struct: return "struct " + std::string(text);
        case Array: return "an array of length " + std::to_string(n);
        default: return std::string(text);
    }
}

// Differs from to_string only for a struct, where the field count is added, as in "struct P with 1
// element".
std::string Expected::length_string() const {
    if (kind == Struct) {
        return "struct " + std::string(text) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    }
    return to_string();
}

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";

// Takes an int so that the negative result of peek at the end of input simply counts as no digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::size_t utf8_valid_up_to(const unsigned char* s, std::size_t n) { return core::utf8_valid_up_to(s, n); }

// Writes n as one to four UTF-8 bytes: 0x20AC becomes E2 82 AC. Surrogates are not tested here;
// parse_unicode_escape must pair or refuse them first.
void push_code_point(std::string& out, std::uint32_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else if (n < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (n >> 6)));
        out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
    } else if (n < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (n >> 12)));
        out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (n >> 18)));
        out.push_back(static_cast<char>(0x80 | ((n >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
    }
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 10^22 is the largest power of ten a double holds exactly, and 10^10 the largest for a float. The
// exponent limits in finish_float must match the lengths of these tables, which it indexes without
// another check.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

}  // namespace

// ---- errors ----

void Reader::position_of(std::size_t index) {
    std::size_t start_of_line = 0, line = 1;
    for (std::size_t k = 0; k < index; ++k) {
        if (p_[k] == '\n') {
            ++line;
            start_of_line = k + 1;
        }
    }
    err_.line = line;
    err_.column = index - start_of_line;
}

// For a byte already consumed: i_ is one past it, so the column comes out as that byte's position
// counted from 1.
bool Reader::error_at_index(std::string_view msg) {
    err_.message.assign(msg);
    position_of(i_);
    return false;
}

// For a byte only looked at: one is added to i_ to get the same column as if it had been consumed,
// but never beyond the end of the buffer.
bool Reader::peek_error(std::string_view msg) {
    err_.message.assign(msg);
    position_of(i_ + 1 < len_ ? i_ + 1 : len_);
    return false;
}

bool Reader::custom_error(std::string msg) {
    err_.message = std::move(msg);
    err_.line = 0;
    err_.column = 0;
    return false;
}

void Reader::fix_position() noexcept {
    // A syntax error already has its position and keeps it; only an error from custom_error takes
    // the cursor's.
    if (err_.line == 0) position_of(i_);
}

// ---- numbers ----

bool Reader::parse_ident(const char* rest) {
    // The caller has consumed the first letter and passes the others. A wrong byte is consumed
    // before the error, so that the position names it.
    for (; *rest; ++rest) {
        if (i_ >= len_) return error_at_index(kEofValue);
        if (p_[i_++] != static_cast<unsigned char>(*rest)) return error_at_index("expected ident");
    }
    return true;
}

// Expects the cursor on the first digit, with any minus sign already taken and passed as positive
// = false. The result is U64, I64 or F64, depending on sign, size and whether a fraction or
// exponent follows.
bool Reader::parse_integer(bool positive, Number& out) {
    if (i_ >= len_) return error_at_index(kEofValue);
    const std::size_t start = i_;
    const unsigned char c = p_[i_++];
    if (c == '0') {
        // JSON allows no leading zeros, so 01 is an error while 0, 0.5 and 0e1 go on.
        if (is_digit(peek())) return peek_error(kInvalidNumber);
        return parse_number(positive, 0, out);
    }
    if (c < '1' || c > '9') return error_at_index(kInvalidNumber);
    std::uint64_t sig = c - '0';
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (;;) {
        int nx = peek();
        if (!is_digit(nx)) return parse_number(positive, sig, out);
        std::uint64_t d = static_cast<std::uint64_t>(nx - '0');
        // Tests before multiplying, since sig * 10 + d would wrap. The limit is
        // 18446744073709551615: after 1844674407370955161 a 5 still fits and a 6 does not.
        if (sig >= kMax / 10 && (sig > kMax / 10 || d > kMax % 10)) {
            // Too long for 64 bits: read as a float from the text.
            while (is_digit(peek())) ++i_;
            // The significand is passed as 0 because the long path ignores it and converts the
            // digits from start again.
            return parse_float_tail(positive, start, 0, false, out);
        }
        ++i_;
        sig = sig * 10 + d;
    }
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
    int c = peek();
    if (c == '.' || c == 'e' || c == 'E') {
        // The mantissa's first digit sits just before the digits consumed so far; recompute it.
        std::size_t start = i_;
        while (start > 0 && is_digit(p_[start - 1])) --start;
        return parse_float_tail(positive, start, significand, true, out);
    }
    if (positive) {
        out.kind = Number::U64;
        out.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // Minus zero becomes a float because an integer would lose the sign. A magnitude above
        // 2^63 has no signed 64-bit form, so it becomes a float too, rounded if need be.
        out.kind = Number::F64;
        out.f = -static_cast<double>(significand);
    } else {
        out.kind = Number::I64;
        // Negates in unsigned arithmetic, so that 2^63 becomes the smallest int64 without signed
        // overflow.
        out.i = static_cast<std::int64_t>(~significand + 1);
    }
    return true;
}

// At '.', 'e', 'E' or the end of a long integer. `start` indexes the mantissa's first digit.
// On the short path `significand` holds the integer digits read so far (exactly).
bool Reader::parse_float_tail(bool positive, std::size_t start, std::uint64_t significand, bool short_path,
                              Number& out) {
    std::int64_t exponent = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (peek() == '.') {
        ++i_;
        bool any = false;
        while (is_digit(peek())) {
            std::uint64_t d = static_cast<std::uint64_t>(p_[i_] - '0');
            // Once another digit would overflow, the short path is given up for good: significand
            // and exponent stop being updated, and finish_float works from the text.
            if (short_path && significand >= kMax / 10 && (significand > kMax / 10 || d > kMax % 10)) short_path = false;
            if (short_path) {
                significand = significand * 10 + d;
                // Each fraction digit joins the significand and lowers the exponent by one, so
                // 12.34 is held as 1234 and -2.
                --exponent;
            }
            ++i_;
            any = true;
        }
        if (!any) return peek() >= 0 ? peek_error(kInvalidNumber) : peek_error(kEofValue);
    }
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        bool positive_exp = true;
        if (peek() == '+') ++i_;
        else if (peek() == '-') {
            ++i_;
            positive_exp = false;
        }
        if (i_ >= len_) return error_at_index(kEofValue);
        unsigned char c = p_[i_++];
        if (!is_digit(c)) return error_at_index(kInvalidNumber);
        std::int32_t e = c - '0';
        constexpr std::int32_t kMaxExp = std::numeric_limits<std::int32_t>::max();
        while (is_digit(peek())) {
            std::int32_t d = p_[i_++] - '0';
            // The exponent no longer fits 32 bits. With a minus sign the value becomes zero, and
            // so does a zero mantissa with any exponent: 0e99999999999 is 0, but 1e99999999999 is
            // out of range. A mantissa that has left the short path is never zero, hence the test
            // on short_path.
            if (e >= kMaxExp / 10 && (e > kMaxExp / 10 || d > kMaxExp % 10)) {
                const bool zero = short_path && significand == 0;
                if (!zero && positive_exp) return error_at_index(kOutOfRange);
                while (is_digit(peek())) ++i_;
                out.kind = Number::F64;
                out.f = positive ? 0.0 : -0.0;
                return true;
            }
            e = e * 10 + d;
        }
        // Combines the written exponent with the shift from the fraction: 12.34e5 has -2 + 5 = 3,
        // that is 1234 * 10^3. The sum is done in 64 bits and then clamped to the 32-bit range.
        exponent = positive_exp ? exponent + e : exponent - e;
        exponent = std::clamp<std::int64_t>(exponent, std::numeric_limits<std::int32_t>::min(), kMaxExp);
    }
    return finish_float(positive, start, short_path, significand, exponent, out);
}

bool Reader::finish_float(bool positive, std::size_t start, bool short_path, std::uint64_t sig,
                          std::int64_t exponent, Number& out) {
    // Holds the magnitude only. The text from start has no sign, and the sign is applied in the
    // last step, which also turns a zero into -0.0.
    double f = 0;
    bool done = false;
    // Integers up to 2^53 are exact doubles, and up to 2^24 exact floats. With an exact power of
    // ten a single division or multiplication rounds just once: 1.25 is 125 / 100. Beyond these
    // limits both operand and result could round, so the text is converted instead.
    if (short_path) {
        if (sig == 0) {
            done = true;
        } else if (single_ && sig <= (1u << 24) && exponent >= -10 && exponent <= 10) {
            // Exact operands: one correctly rounded operation.
            float v = static_cast<float>(sig);
            f = exponent < 0 ? v / kPow10f[-exponent] : v * kPow10f[exponent];
            done = true;
        } else if (!single_ && sig <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
            double v = static_cast<double>(sig);
            f = exponent < 0 ? v / kPow10[-exponent] : v * kPow10[exponent];
            done = true;
        }
    }
    if (!done) {
        // The decimal text as written: one correctly rounded conversion to the target precision.
        const char* first = reinterpret_cast<const char*>(p_ + start);
        const char* last = reinterpret_cast<const char*>(p_ + i_);
        std::errc ec;
        if (single_) {
            // Converts straight to float; going through double would round twice and could miss
            // the nearest float.
            float v = 0;
            ec = std::from_chars(first, last, v).ec;
            f = v;
        } else {
            ec = std::from_chars(first, last, f).ec;
        }
        // from_chars reports the same code for too large and too small and leaves the value unset,
        // so mag is worked out as the power of ten of the first nonzero digit.
        if (ec == std::errc::result_out_of_range) {
            // Overflow or underflow: tell them apart by the decimal magnitude.
            std::int64_t mag = 0;
            if (short_path) {
                // For 123 with exponent -400 this gives 3 - 1 - 400 = -398, an underflow.
                mag = static_cast<std::int64_t>(std::to_string(sig).size()) - 1 + exponent;
            } else {
                std::int64_t int_digits = 0, first_nonzero = -1, pos = 0, exp_val = 0;
                const char* p = first;
                bool in_frac = false;
                for (; p < last && *p != 'e' && *p != 'E'; ++p) {
                    if (*p == '.') {
                        in_frac = true;
                        continue;
                    }
                    if (!in_frac) ++int_digits;
                    // pos counts digits without the point. In 0.0012 the first nonzero digit is at
                    // 3 and there is one integer digit, so mag is 1 - 1 - 3 = -3, before any
                    // exponent.
                    if (*p != '0' && first_nonzero < 0) first_nonzero = pos;
                    ++pos;
                }
                if (p < last) exp_val = std::strtoll(std::string(p + 1, last).c_str(), nullptr, 10);
                mag = int_digits - 1 - first_nonzero + exp_val;
            }
            // Too large is an error, while too small quietly becomes zero.
            if (mag >= 0) return error_at_index(kOutOfRange);
            f = 0;
        }
    }
    if (std::isinf(f)) return error_at_index(kOutOfRange);
    out.kind = Number::F64;
    out.f = positive ? f : -f;
    return true;
}

// ---- strings ----

bool Reader::decode_hex_escape(std::uint16_t& out) {
    // With fewer than four bytes left the cursor moves to the end, so the error is placed at the
    // end of the input.
    if (len_ - i_ < 4) {
        i_ = len_;
        return error_at_index(kEofString);
    }
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(p_[i_ + k]);
        // A bad digit does not stop the loop: all four bytes are consumed first, so the error
        // position is the end of the group, whichever digit was wrong.
        if (h < 0) ok = false;
        v = v * 16 + (h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return error_at_index(kInvalidEscape);
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool Reader::parse_unicode_escape() {
    std::uint16_t n;
    if (!decode_hex_escape(n)) return false;
    // A value from the trailing range cannot start a pair, and encoding it alone would give
    // invalid UTF-8.
    if (n >= 0xDC00 && n <= 0xDFFF) return error_at_index("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        push_code_point(scratch_, n);
        return true;
    }
    // A leading surrogate must be followed by \u and a trailing surrogate.
    for (char want : {'\\', 'u'}) {
        if (i_ >= len_) return error_at_index(kEofString);
        if (p_[i_] != static_cast<unsigned char>(want)) {
            ++i_;
            return error_at_index("unexpected end of hex escape");
        }
        ++i_;
    }
    std::uint16_t n2;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error_at_index("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
    push_code_point(scratch_, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// Called with the cursor just past the backslash. Every success appends at least one byte to
// scratch_, which parse_str relies on to know whether it has met an escape.
bool Reader::parse_escape() {
    if (i_ >= len_) return error_at_index(kEofString);
    switch (p_[i_++]) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': return parse_unicode_escape();
        default: return error_at_index(kInvalidEscape);
    }
}

// Starts just past the opening quote and consumes the closing one. The result points into the
// input if there was no escape, else into scratch_, which the next call clears; a caller that
// needs the text longer must copy it first.
bool Reader::parse_str(std::string_view& out) {
    scratch_.clear();
    std::size_t start = i_;
    for (;;) {
        while (i_ < len_) {
            unsigned char c = p_[i_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == len_) return error_at_index(kEofString);
        const unsigned char c = p_[i_];
        if (c == '"') {
            const unsigned char* s;
            std::size_t n;
            // An empty scratch_ means no escape so far, so the bytes can be used in place without
            // a copy.
            if (scratch_.empty()) {
                s = p_ + start;
                n = i_ - start;
            } else {
                scratch_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
                s = reinterpret_cast<const unsigned char*>(scratch_.data());
                n = scratch_.size();
            }
            ++i_;
            // UTF-8 is checked once on the finished text, as the scan above lets every byte from
            // 0x80 up pass.
            std::size_t valid = utf8_valid_up_to(s, n);
            if (valid != n) {
                err_.message = "invalid unicode code point";
                position_of(i_);
                std::size_t back = n - valid;
                // Steps back from the closing quote by the bytes from the first invalid one on.
                // They are counted in the decoded text, so an escape among them, being longer in
                // the source, makes the column approximate.
                err_.column = err_.column > back ? err_.column - back : 0;
                return false;
            }
            out = std::string_view(reinterpret_cast<const char*>(s), n);
            return true;
        }
        if (c == '\\') {
            // Saves the plain run before the backslash; start is then set past the escape, so that
            // the next run begins there.
            scratch_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
            ++i_;
            if (!parse_escape()) return false;
            start = i_;
            continue;
        }
        ++i_;
        return error_at_index(kControlChar);
    }
}

bool Reader::ignore_escape() {
    if (i_ >= len_) return error_at_index(kEofString);
    switch (p_[i_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
        case 'u': {
            std::uint16_t n;
            return decode_hex_escape(n);
        }
        default: return error_at_index(kInvalidEscape);
    }
}

// Finds the closing quote without building the text. scratch_ stays untouched, so a view from an
// earlier parse_str survives the skip; the bytes are not checked as UTF-8.
bool Reader::ignore_str() {
    for (;;) {
        while (i_ < len_) {
            unsigned char c = p_[i_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == len_) return error_at_index(kEofString);
        const unsigned char c = p_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (!ignore_escape()) return false;
            continue;
        }
        return error_at_index(kControlChar);
    }
}

// ---- skipping ----

bool Reader::ignore_integer() {
    // At the end of input c is 0, which is no digit, so a lone minus sign ends in "invalid
    // number". The exponent below uses the same substitute.
    int c = i_ < len_ ? p_[i_++] : 0;
    if (c == '0') {
        if (is_digit(peek())) return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++i_;
    } else {
        return error_at_index(kInvalidNumber);
    }
    if (peek() == '.') {
        ++i_;
        bool any = false;
        while (is_digit(peek())) {
            ++i_;
            any = true;
        }
        if (!any) return peek_error(kInvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        int d = i_ < len_ ? p_[i_++] : 0;
        if (!is_digit(d)) return error_at_index(kInvalidNumber);
        while (is_digit(peek())) ++i_;
    }
    return true;
}

// Skips one whole value with a loop instead of recursion: each outer container costs one byte in
// stack_, so deep nesting cannot exhaust the call stack, and depth_ is not used.
bool Reader::ignore_value() {
    stack_.clear();
    // The bracket of the innermost open container, or 0 at top level; stack_ holds only those
    // outside it. In [1,{"a":2}] the '[' is pushed when '{' opens and popped when '}' closes.
    int enclosing = 0;
    bool after_comma = false;  // a comma was just taken: a closing bracket now is a trailing comma
    for (;;) {
        int c = ws();
        if (c < 0) return peek_error(kEofValue);
        if (after_comma && c == ']') return peek_error(kTrailingComma);
        after_comma = false;
        int frame = 0;
        switch (c) {
            case 'n': ++i_; if (!parse_ident("ull")) return false; break;
            case 't': ++i_; if (!parse_ident("rue")) return false; break;
            case 'f': ++i_; if (!parse_ident("alse")) return false; break;
            case '-': ++i_; if (!ignore_integer()) return false; break;
            case '"': ++i_; if (!ignore_str()) return false; break;
            case '[': case '{':
                if (enclosing) stack_.push_back(static_cast<char>(enclosing));
                enclosing = 0;
                ++i_;
                // A nonzero frame here means a container was just opened: it may close at once or
                // start its first item, but a comma is not accepted yet.
                frame = c;
                break;
            default:
                if (is_digit(c)) {
                    if (!ignore_integer()) return false;
                    break;
                }
                return peek_error(kExpectedValue);
        }
        bool accept_comma;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else {
            // A scalar with no container around it was the whole value.
            return true;
        }
        // Closes as many containers as end here: for "]]" it goes round twice. It leaves on a
        // comma, or when a new container has a first item.
        for (;;) {
            int nx = ws();
            if (nx == ',' && accept_comma) {
                ++i_;
                after_comma = true;
                break;
            }
            const bool closes = (nx == ']' && frame == '[') || (nx == '}' && frame == '{');
            if (!closes) {
                if (nx < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
                if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            ++i_;
            // Nothing is left outside the container just closed, so the skipped value is complete.
            if (stack_.empty()) return true;
            frame = static_cast<unsigned char>(stack_.back());
            stack_.pop_back();
            accept_comma = true;
        }
        // In an object the key and colon are consumed here, so that the outer loop always starts
        // at a value.
        if (frame == '{') {
            int k = ws();
            if (k == '"') ++i_;
            else if (k == '}' && after_comma) return peek_error(kTrailingComma);
            else if (k >= 0) return peek_error(kKeyMustBeString);
            else return peek_error(kEofObject);
            if (!ignore_str()) return false;
            k = ws();
            if (k == ':') ++i_;
            else if (k >= 0) return peek_error("expected `:`");
            else return peek_error(kEofObject);
            // The comma has been followed by a key, so it is no longer a trailing one when the
            // value is read.
            after_comma = false;
        }
        enclosing = frame;
    }
}

// ---- containers ----

bool Reader::enter() {
    // The budget is lowered first and fails on reaching zero: starting from 3, two nested
    // containers are entered and the third is refused.
    if (--depth_ == 0) return peek_error("recursion limit exceeded");
    return true;
}

// Returns 1 with the cursor at an element, 0 at the closing bracket, which is left for end_seq,
// and -1 after an error. first must be true before the first call; it is cleared here and makes
// later calls require a comma.
int Reader::next_element(bool& first) {
    int c = ws();
    // The comma operator fills err_ through peek_error, then yields -1 as the result.
    if (c < 0) return peek_error(kEofList), -1;
    if (c == ']') return 0;
    if (first) {
        first = false;
        return 1;
    }
    if (c != ',') return peek_error("expected `,` or `]`"), -1;
    ++i_;
    c = ws();
    if (c == ']') return peek_error(kTrailingComma), -1;
    if (c < 0) return peek_error(kEofValue), -1;
    return 1;
}

// Works like next_element, but 1 also promises that the next byte is the key's opening quote,
// still unread.
int Reader::next_key(bool& first) {
    int c = ws();
    if (c < 0) return peek_error(kEofObject), -1;
    if (c == '}') return 0;
    if (first) {
        first = false;
        if (c == '"') return 1;
        return peek_error(kKeyMustBeString), -1;
    }
    if (c != ',') return peek_error("expected `,` or `}`"), -1;
    ++i_;
    c = ws();
    if (c == '"') return 1;
    if (c == '}') return peek_error(kTrailingComma), -1;
    if (c < 0) return peek_error(kEofValue), -1;
    return peek_error(kKeyMustBeString), -1;
}

bool Reader::parse_object_colon() {
    int c = ws();
    if (c == ':') {
        ++i_;
        return true;
    }
    if (c < 0) return peek_error(kEofObject);
    return peek_error("expected `:`");
}

bool Reader::end_seq() {
    int c = ws();
    if (c == ']') {
        ++i_;
        return true;
    }
    if (c == ',') {
        ++i_;
        // Reached when the caller stops before the array does: reading two elements of [1,2,3]
        // leaves ",3]", and the error points at the 3.
        return ws() == ']' ? peek_error(kTrailingComma) : peek_error(kTrailingChars);
    }
    if (c < 0) return peek_error(kEofList);
    return peek_error(kTrailingChars);
}

bool Reader::end_map() {
    int c = ws();
    if (c == '}') {
        ++i_;
        return true;
    }
    if (c == ',') return peek_error(kTrailingComma);
    if (c < 0) return peek_error(kEofObject);
    return peek_error(kTrailingChars);
}

bool Reader::finish_seq(bool visit_ok) {
    if (visit_ok) return end_seq();
    // After a failed visit end_seq still runs for its effect on the cursor: a closing bracket that
    // comes next is consumed, which moves the position fix_position would give. Its own error must
    // not replace the first one, so that is kept aside and put back.
    Error kept = std::move(err_);
    end_seq();
    err_ = std::move(kept);
    return false;
}

bool Reader::finish_map(bool visit_ok) {
    if (visit_ok) return end_map();
    Error kept = std::move(err_);
    end_map();
    err_ = std::move(kept);
    return false;
}

bool Reader::end() {
    // Only whitespace may follow the top-level value.
    if (ws() >= 0) return peek_error(kTrailingChars);
    return true;
}

// ---- type mismatches ----

std::string Reader::describe(const Number& n) {
    switch (n.kind) {
        case Number::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::I64: return "integer `" + std::to_string(n.i) + "`";
        default: {
            char buf[kFloatTextMax];
            return "floating point `" + std::string(buf, format_f64(buf, n.f)) + "`";
        }
    }
}

std::string Reader::describe_str(std::string_view s) { return "string " + core::debug_quoted(s); }

bool Reader::invalid_type_number(const Number& n, const Expected& exp) {
    return custom_error("invalid type: " + describe(n) + ", expected " + exp.to_string());
}

bool Reader::invalid_value_number(const Number& n, const Expected& exp) {
    return custom_error("invalid value: " + describe(n) + ", expected " + exp.to_string());
}

bool Reader::invalid_length(std::size_t len, const Expected& exp) {
    // Uses length_string, so that for a struct the message also names the number of fields
    // expected.
    return custom_error("invalid length " + std::to_string(len) + ", expected " + exp.length_string());
}

bool Reader::missing_field(std::string_view name) { return custom_error("missing field `" + std::string(name) + "`"); }

bool Reader::duplicate_field(std::string_view name) {
    return custom_error("duplicate field `" + std::string(name) + "`");
}

// Reads the scalar found in order to name it in the message. If that scalar is itself malformed,
// its syntax error is returned instead of the mismatch.
bool Reader::peek_invalid_type(const Expected& exp) {
    std::string unexpected;
    switch (peek()) {
        case 'n':
            ++i_;
            if (!parse_ident("ull")) return false;
            unexpected = "null";
            break;
        case 't':
            ++i_;
            if (!parse_ident("rue")) return false;
            unexpected = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (!parse_ident("alse")) return false;
            unexpected = "boolean `false`";
            break;
        case '-': {
            ++i_;
            Number n;
            if (!parse_integer(false, n)) return false;
            unexpected = describe(n);
            break;
        }
        case '"': {
            ++i_;
            std::string_view s;
            if (!parse_str(s)) return false;
            unexpected = describe_str(s);
            break;
        }
        // Containers are named by their bracket alone and not entered, so the cursor stays in
        // front of them.
        case '[': unexpected = "sequence"; break;
        case '{': unexpected = "map"; break;
        default: {
            if (is_digit(peek())) {
                Number n;
                if (!parse_integer(true, n)) return false;
                unexpected = describe(n);
                break;
            }
            return peek_error(kExpectedValue);
        }
    }
    custom_error("invalid type: " + unexpected + ", expected " + exp.to_string());
    // Sets the position at once: the end of a scalar, or the place just before a bracket.
    fix_position();
    return false;
}

}  // namespace kova::json
