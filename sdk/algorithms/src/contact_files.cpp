// contact.npz (ZIP of NPY members, stored, deflated or bzip2-compressed) and contact.safetensors,
// their loads with the fail-closed rules, and the reload check.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include <zip.h>

#include "kova/algorithms/contact_baseline.hpp"
#include "kova/algorithms/frame_math.hpp"
#include "kova/client/log.hpp"
#include "kova/core/utf8.hpp"
#include "kova/json/float_text.hpp"
#include "kova/json/reader.hpp"
#include "kova/sdk/os.hpp"
#include "kova/sdk/param_store.hpp"

namespace kova::algorithms {
namespace {

using client::format;
using client::LogLevel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTargetBaseline = "kova_sdk::algorithms::contact_baseline";
constexpr std::string_view kTargetResidual = "kova_sdk::devices::kova_glove::handlers::tactile_residual";
constexpr std::string_view kTargetBinary = "kova_sdk::devices::kova_glove::handlers::tactile_binary";
// Checked against the declared length before any JSON is parsed, so a damaged length field cannot
// start a huge parse.
constexpr std::uint64_t kMaxSafetensorsHeader = 100'000'000;
// NPY versions 2 and 3 carry a 32-bit header length; this cap of 65536 bytes applies before the
// header string is allocated.
constexpr std::uint32_t kMaxNpyHeader = 1u << 16;

// ---- NPY ----

struct NpyHeader {
    char order = '<';  // '<', '>' or '|'
    char kind = 0;     // 'f', 'u', 'i', 'b', ...
    std::size_t item = 0;
    std::string descr;
    // Product of the dimensions. An empty shape () leaves it at 1, so a NumPy scalar counts as one
    // element.
    std::uint64_t count = 1;
};

// Returns the first index that is not a space, tab or newline. It may equal s.size(), so callers
// test the bound before they look at s[i].
std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    return i;
}

// The header dictionary as NumPy writes it: {'descr': '<f4', 'fortran_order': False, 'shape': (744,), }
std::expected<NpyHeader, std::string> parse_npy_dict(std::string_view s) {
    NpyHeader h;
    bool have_descr = false, have_shape = false, have_order = false;
    std::size_t i = skip_ws(s, 0);
    if (i >= s.size() || s[i] != '{') return std::unexpected(std::string("header is not a dictionary"));
    ++i;
    for (;;) {
        i = skip_ws(s, i);
        if (i < s.size() && s[i] == '}') break;
        if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return std::unexpected(std::string("bad header key"));
        const char q = s[i];
        // The text runs to the next quote of the same kind. Backslash escapes are not interpreted,
        // and the same holds for the descr value below.
        const std::size_t end = s.find(q, i + 1);
        if (end == std::string_view::npos) return std::unexpected(std::string("bad header key"));
        const std::string_view key = s.substr(i + 1, end - i - 1);
        i = skip_ws(s, end + 1);
        if (i >= s.size() || s[i] != ':') return std::unexpected(std::string("bad header"));
        i = skip_ws(s, i + 1);
        if (key == "descr") {
            // A plain dtype is a quoted string. A structured dtype is written as a list and
            // therefore stops here.
            if (i >= s.size() || (s[i] != '\'' && s[i] != '"'))
                return std::unexpected(std::string("unsupported structured descr"));
            const char dq = s[i];
            const std::size_t e = s.find(dq, i + 1);
            if (e == std::string_view::npos) return std::unexpected(std::string("bad descr"));
            h.descr = std::string(s.substr(i + 1, e - i - 1));
            i = e + 1;
            have_descr = true;
        } else if (key == "fortran_order") {
            // Elements are taken in stored order either way.
            if (s.substr(i, 4) == "True") i += 4;
            else if (s.substr(i, 5) == "False") i += 5;
            else return std::unexpected(std::string("bad fortran_order"));
            have_order = true;
        } else if (key == "shape") {
            if (i >= s.size() || s[i] != '(') return std::unexpected(std::string("bad shape"));
            ++i;
            h.count = 1;
            for (;;) {
                i = skip_ws(s, i);
                if (i < s.size() && s[i] == ')') { ++i; break; }
                std::uint64_t d = 0;
                const std::size_t start = i;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    // Refuses before d * 10 + 9 could exceed 64 bits, so the next line cannot wrap
                    // around.
                    if (d > (~std::uint64_t{0} - 9) / 10) return std::unexpected(std::string("shape too large"));
                    d = d * 10 + static_cast<std::uint64_t>(s[i] - '0');
                    ++i;
                }
                if (i == start) return std::unexpected(std::string("bad shape"));
                // Division tests the product before it is formed: for (24, 31) the count goes 1,
                // 24, 744. A zero dimension skips the test, which would divide by zero, and makes
                // the count 0.
                if (d != 0 && h.count > ~std::uint64_t{0} / d) return std::unexpected(std::string("shape too large"));
                h.count *= d;
                i = skip_ws(s, i);
                // For "(744,)" the comma is consumed here and the next pass finds the closing
                // bracket, so a one-element tuple needs no special case.
                if (i < s.size() && s[i] == ',') ++i;
            }
            have_shape = true;
        } else {
            return std::unexpected(format("unexpected header key {}", key));
        }
        i = skip_ws(s, i);
        // A comma leads back to the top of the loop, where a closing brace is also accepted. That
        // is how the trailing comma NumPy writes gets through.
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        i = skip_ws(s, i);
        if (i < s.size() && s[i] == '}') break;
        return std::unexpected(std::string("bad header"));
    }
    // The three keys may come in any order but all must be present; otherwise the defaults in
    // NpyHeader would pass for file content.
    if (!have_descr || !have_shape || !have_order) return std::unexpected(std::string("header lacks descr, fortran_order or shape"));
    const std::string& d = h.descr;
    // The shortest accepted form is an order character, a kind and one digit, such as "<f4". This
    // length check also makes d[0] and d[1] valid below.
    if (d.size() < 3 || (d[0] != '<' && d[0] != '>' && d[0] != '|' && d[0] != '='))
        return std::unexpected(format("unsupported descr {}", d));
    // "=" means native order and is treated as little-endian, the order values_of() expects.
    h.order = d[0] == '=' ? '<' : d[0];
    h.kind = d[1];
    std::size_t item = 0;
    for (std::size_t k = 2; k < d.size(); ++k) {
        // The size is tested before it grows, so item never passes 10249 and cannot overflow
        // however many digits follow.
        if (d[k] < '0' || d[k] > '9' || item > 1024) return std::unexpected(format("unsupported descr {}", d));
        item = item * 10 + static_cast<std::size_t>(d[k] - '0');
    }
    h.item = item;
    return h;
}

// Used for error messages only. The item size is in bytes, so "<f4" becomes float32; kinds not
// listed show their raw descr.
std::string dtype_name(const NpyHeader& h) {
    switch (h.kind) {
        case 'f': return format("float{}", h.item * 8);
        case 'u': return format("uint{}", h.item * 8);
        case 'i': return format("int{}", h.item * 8);
        case 'b': return "bool";
        default: return h.descr;
    }
}

// One ZIP member read through a bounded window.
class Member {
public:
    // Takes ownership of the open member and closes it in the destructor. Copying is deleted
    // because two owners would close the same handle twice.
    explicit Member(zip_file_t* f) : f_(f) {}
    ~Member() { if (f_) zip_fclose(f_); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Reads exactly n bytes; false with the reason in error() otherwise.
    bool read(void* out, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(out);
        std::size_t got = 0;
        // zip_fread may deliver fewer bytes than asked for, so the loop goes on until n are in. A
        // zero return before that means a truncated member and is an error.
        while (got < n) {
            const zip_int64_t r = zip_fread(f_, p + got, n - got);
            if (r < 0) { err_ = zip_file_strerror(f_); return false; }
            if (r == 0) { err_ = format("unexpected end of data after {} of {} bytes", got, n); return false; }
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // True when nothing follows; a member that inflates beyond its array is refused.
    bool at_end() {
        // Tries to read one byte past the array. A false result has two causes, a read error or
        // surplus data, and error() tells which.
        std::uint8_t b;
        const zip_int64_t r = zip_fread(f_, &b, 1);
        if (r < 0) { err_ = zip_file_strerror(f_); return false; }
        if (r > 0) { err_ = "member holds more data than its array"; return false; }
        return true;
    }
    const std::string& error() const noexcept { return err_; }

private:
    zip_file_t* f_;
    std::string err_;
};

// Owns a read-only ZIP handle over bytes held in memory. Members opened from it must be closed
// before it goes away, which read_npy_member() ensures by keeping its Member local.
class Archive {
public:
    ~Archive() { if (za_) zip_discard(za_); }
    std::string open(std::span<const std::uint8_t> bytes) {
        zip_error_t ze;
        zip_error_init(&ze);
        // The 0 tells libzip not to free the buffer. The bytes stay with the caller and must
        // outlive this Archive.
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
        if (src) {
            za_ = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
            // zip_open_from_source takes over the source only on success, so after a failure it
            // has to be freed here.
            if (!za_) zip_source_free(src);
        }
        // An empty string means success. The text is copied before zip_error_fini releases the
        // error object that holds it.
        std::string text = za_ ? "" : zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return text;
    }
    zip_t* get() const noexcept { return za_; }

private:
    zip_t* za_ = nullptr;
};

enum class Elem { F32, U8, F64 };

struct ArrayRead {
    bool present = false;
    std::uint64_t count = 0;
    Bytes data;  // count * item bytes, little-endian; empty when count exceeds the expected count
};

// Reads member "<name>.npy": header, type check, and the data when the element count is at most
// `max_count` (larger arrays are refused later by their length check, without being read).
std::expected<ArrayRead, std::string> read_npy_member(zip_t* za, std::string_view name, Elem elem,
                                                      std::string_view as_text, std::uint64_t max_count) {
    ArrayRead out;
    const std::string member = std::string(name) + ".npy";
    const zip_int64_t idx = zip_name_locate(za, member.c_str(), ZIP_FL_ENC_RAW);
    // A missing member is not an error at this level: present stays false and the caller decides
    // whether the field was required.
    if (idx < 0) return out;
    out.present = true;
    auto open_err = [&](std::string_view why) { return std::unexpected(format("npz field {}: open: {}", name, why)); };
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
    if (!zf) return open_err(zip_strerror(za));
    Member m(zf);
    // Ten bytes cover the six magic bytes, two version bytes and the two-byte header length of
    // version 1.
    std::uint8_t pre[10];
    if (!m.read(pre, sizeof pre)) return open_err(m.error());
    if (std::memcmp(pre, "\x93NUMPY", 6) != 0) return open_err("not an NPY file (bad magic)");
    const std::uint8_t major = pre[6];
    std::uint32_t hlen = 0;
    if (major == 1) {
        // The length is little-endian: bytes 0x76 0x00 give 118.
        hlen = static_cast<std::uint32_t>(pre[8] | (pre[9] << 8));
    } else if (major == 2 || major == 3) {
        // Versions 2 and 3 use four length bytes. Two are already in pre, so just the upper two
        // remain to be read.
        std::uint8_t more[2];
        if (!m.read(more, 2)) return open_err(m.error());
        hlen = static_cast<std::uint32_t>(pre[8]) | (static_cast<std::uint32_t>(pre[9]) << 8) |
               (static_cast<std::uint32_t>(more[0]) << 16) | (static_cast<std::uint32_t>(more[1]) << 24);
    } else {
        return open_err(format("unsupported NPY version {}", major));
    }
    if (hlen > kMaxNpyHeader) return open_err(format("NPY header of {} bytes is too long", hlen));
    std::string header(hlen, '\0');
    if (!m.read(header.data(), hlen)) return open_err(m.error());
    auto h = parse_npy_dict(header);
    if (!h) return open_err(h.error());

    const bool ok = elem == Elem::F32 ? (h->kind == 'f' && h->item == 4)
                  : elem == Elem::F64 ? (h->kind == 'f' && h->item == 8)
                                      : (h->kind == 'u' && h->item == 1);
    // The type is checked before the count, so an array with both wrong is reported by its dtype.
    if (!ok) {
        const char* want = elem == Elem::F32 ? "float32" : elem == Elem::F64 ? "float64" : "uint8";
        return std::unexpected(
            format("npz field {}: {}: expected dtype {}, found {} ({})", name, as_text, want, dtype_name(*h), h->descr));
    }
    out.count = h->count;
    // Returns the true count with empty data. The caller must compare count with the expected
    // length before it uses data. Leaving here also bounds the allocation below.
    if (out.count > max_count) return out;
    const std::size_t n = static_cast<std::size_t>(out.count) * h->item;
    out.data.resize(n);
    if (!m.read(out.data.data(), n)) return std::unexpected(format("npz field {}: {}: {}", name, as_text, m.error()));
    if (!m.at_end()) return open_err(m.error());
    // Reverses each element in place to get little-endian data: big-endian 1.0f, 3F 80 00 00,
    // becomes 00 00 80 3F. Single-byte items need no swap.
    if (h->order == '>' && h->item > 1) {
        for (std::size_t k = 0; k < n; k += h->item) std::reverse(out.data.begin() + k, out.data.begin() + k + h->item);
    }
    return out;
}

// "<what>: non-finite value <v> at index <i>" for the first NaN or infinity (+infinity passes
// when `plus_infinity_ok`).
template <class T>
std::optional<std::string> first_non_finite(std::string_view what, const std::vector<T>& v, bool plus_infinity_ok = false) {
    // NaN is not equal to infinity, so it is reported even when plus_infinity_ok is set, and so is
    // negative infinity.
    const auto it = std::ranges::find_if(v, [&](T x) {
        return !std::isfinite(x) && !(plus_infinity_ok && x == std::numeric_limits<T>::infinity());
    });
    if (it == v.end()) return std::nullopt;
    return format("{}: non-finite value {} at index {}", what, json::display_f64(static_cast<double>(*it)),
                  it - v.begin());
}

template <class T>
std::vector<T> values_of(const Bytes& b) {
    // Copying into a typed vector avoids reading floats through a byte pointer. The bytes are
    // taken as they are, which relies on a little-endian host. An empty buffer skips memcpy, as
    // its pointer may be null.
    std::vector<T> v(b.size() / sizeof(T));
    if (!b.empty()) std::memcpy(v.data(), b.data(), b.size());
    return v;
}

}  // namespace

std::expected<ContactCalibration, std::string> read_contact_npz(std::span<const std::uint8_t> bytes) {
    Archive ar;
    if (auto e = ar.open(bytes); !e.empty()) return std::unexpected(format("contact_baseline: open NPZ: {}", e));
    // Starting from the defaults gives the two optional fields, thr_scale_user and bias_offset,
    // their values when the file lacks them.
    ContactCalibration c = ContactCalibration::defaults();

    struct ArrayDef {
        std::string_view name;
        Elem elem;
        std::string_view as;
        std::uint64_t expected;
        bool required;
    };
    // The order matters: the code below picks entries by index, with 4 as the scalar and 5 as the
    // optional offsets. A change here must be carried through to those indices.
    static constexpr ArrayDef arrays_read[] = {
        {"z_threshold", Elem::F32, "as f32", kTactileCells, true},
        {"valid_mask", Elem::U8, "as u8", kTactileCells, true},
        {"state_mean", Elem::F64, "as f64", 2 * kHandStateJoints, true},
        {"state_std", Elem::F64, "as f64", 2 * kHandStateJoints, true},
        {"thr_scale_user", Elem::F32, "as f32 scalar", 1, false},
        {"bias_offset", Elem::F32, "as f32", kTactileCells, false},
    };
    ArrayRead arrays[6];
    // All six members are read before any length is judged, so a missing field or wrong dtype in a
    // later array is reported ahead of a wrong length in an earlier one.
    for (std::size_t k = 0; k < 6; ++k) {
        const ArrayDef& s = arrays_read[k];
        auto r = read_npy_member(ar.get(), s.name, s.elem, s.as, s.expected);
        if (!r) return std::unexpected(std::move(r.error()));
        if (!r->present && s.required) return std::unexpected(format("npz field {}: missing", s.name));
        arrays[k] = std::move(*r);
    }
    if (arrays[4].present) {
        // An empty array is refused too, which makes the [0] below valid. Any shape with one
        // element passes, such as () or (1,).
        if (arrays[4].count != 1)
            return std::unexpected(
                format("npz field thr_scale_user: expected scalar (len 1), got len {}", arrays[4].count));
        const float v = values_of<float>(arrays[4].data)[0];
        if (!std::isfinite(v))
            return std::unexpected(format("npz field thr_scale_user: non-finite scalar {}", json::display_f64(v)));
        // A finite value out of range is pulled in rather than refused: 5.0 becomes 2.0 and 0.1
        // becomes 0.3.
        c.thr_scale_user = std::clamp(v, 0.3f, 2.0f);
    }
    // Index 4 is left out because it was checked above. These checks must precede the conversions,
    // since an oversized array arrives with empty data.
    for (std::size_t k : {0u, 1u, 2u, 3u, 5u}) {
        if (!arrays[k].present) continue;  // bias_offset keeps its zeros
        if (arrays[k].count != arrays_read[k].expected)
            return std::unexpected(format("contact_baseline: {} length {} != {}", arrays_read[k].name, arrays[k].count,
                                          arrays_read[k].expected));
    }
    c.z_threshold = values_of<float>(arrays[0].data);
    c.valid_mask = std::move(arrays[1].data);
    c.state_mean = values_of<double>(arrays[2].data);
    c.state_std = values_of<double>(arrays[3].data);
    if (arrays[5].present) c.bias_offset = values_of<float>(arrays[5].data);
    // A NaN or infinite parameter can only give NaN or stuck cells: such a model is not loaded. A
    // threshold of +infinity is the default's own "never in contact", kept for cells a model turns off.
    if (auto e = first_non_finite("npz field z_threshold", c.z_threshold, true)) return std::unexpected(std::move(*e));
    if (auto e = first_non_finite("npz field state_mean", c.state_mean)) return std::unexpected(std::move(*e));
    if (auto e = first_non_finite("npz field state_std", c.state_std)) return std::unexpected(std::move(*e));
    if (auto e = first_non_finite("npz field bias_offset", c.bias_offset)) return std::unexpected(std::move(*e));
    return c;
}

// ---- safetensors ----

namespace {

// Header entry of one tensor. begin and end are byte offsets into the data section after the
// header, not into the file, and end is exclusive.
struct TensorInfo {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0, end = 0;
};

std::size_t dtype_size(std::string_view d) {
    // Sizes in bytes. A name not in the table gives 0, which parse_safetensors() treats as an
    // unknown dtype and so never divides by.
    static const std::map<std::string_view, std::size_t> sizes = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
        {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8}};
    auto it = sizes.find(d);
    return it == sizes.end() ? 0 : it->second;
}

std::string shape_text(const std::vector<std::uint64_t>& s) {
    std::string t = "[";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

bool read_u64_list(json::Reader& r, std::vector<std::uint64_t>& out) { return json::read_value(r, out); }

// {"dtype": "F32", "shape": [256, 40], "data_offsets": [0, 40960]}
bool read_tensor_info(json::Reader& r, TensorInfo& t) {
    if (r.ws() != '{') return r.peek_invalid_type(json::Expected::plain("a tensor description"));
    if (!r.enter()) return false;
    r.eat();
    bool have_dtype = false, have_shape = false, have_offsets = false;
    bool ok = [&] {
        for (bool first = true;;) {
            // A negative result is a failure and 0 is the end of the object, so the two must be
            // kept apart.
            const int more = r.next_key(first);
            if (more < 0) return false;
            if (more == 0) break;
            r.eat();
            std::string_view kv;
            if (!r.parse_str(kv)) return false;
            const std::string key(kv);
            if (!r.parse_object_colon()) return false;
            // Keys may come in any order, and values under other names are skipped. The three
            // flags record what was seen, because a zero offset or an empty shape can be a real
            // value.
            if (key == "dtype") {
                if (!json::read_value(r, t.dtype)) return false;
                have_dtype = true;
            } else if (key == "shape") {
                if (!read_u64_list(r, t.shape)) return false;
                have_shape = true;
            } else if (key == "data_offsets") {
                std::array<std::uint64_t, 2> off{};
                if (!json::read_value(r, off)) return false;
                t.begin = off[0];
                t.end = off[1];
                have_offsets = true;
            } else if (!r.ignore_value()) {
                return false;
            }
        }
        if (!have_dtype) return r.missing_field("dtype");
        if (!have_shape) return r.missing_field("shape");
        if (!have_offsets) return r.missing_field("data_offsets");
        return true;
    }();
    // Runs on success and failure alike, which is why the loop sits in a lambda: its early returns
    // cannot bypass this call, which pairs with enter() above.
    r.leave();
    return r.finish_map(ok);
}

}  // namespace

// Parsed header plus the data section. data is a view into the caller's bytes, so those must
// outlive this object. The transparent std::less<> lets tensors be looked up by string_view
// without building a string.
struct SafeTensors {
    std::map<std::string, TensorInfo, std::less<>> tensors;
    std::span<const std::uint8_t> data;
};

namespace {

std::expected<SafeTensors, std::string> parse_safetensors(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::unexpected(format("file of {} bytes has no header length", bytes.size()));
    std::uint64_t n = 0;
    // Builds the little-endian length from its highest byte down: 10 01 followed by six zero bytes
    // gives 272.
    for (int i = 7; i >= 0; --i) n = n << 8 | bytes[static_cast<std::size_t>(i)];
    if (n > kMaxSafetensorsHeader)
        return std::unexpected(format("header length {} exceeds the limit of {} bytes", n, kMaxSafetensorsHeader));
    // Written as a subtraction because 8 + n could overflow; the size is already known to be at
    // least 8.
    if (n > bytes.size() - 8)
        return std::unexpected(format("header length {} beyond the file size of {} bytes", n, bytes.size()));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 8), static_cast<std::size_t>(n));
    SafeTensors st;
    // Tensor offsets count from here, so a tensor with begin 0 starts right after the header.
    st.data = bytes.subspan(8 + static_cast<std::size_t>(n));
    json::Reader r(text);
    if (r.ws() != '{') {
        r.peek_invalid_type(json::Expected::plain("a map of tensors"));
        r.fix_position();
        return std::unexpected("invalid header: " + r.take_error().to_string());
    }
    bool ok = r.enter();
    if (ok) {
        r.eat();
        ok = [&] {
            for (bool first = true;;) {
                const int more = r.next_key(first);
                if (more < 0) return false;
                if (more == 0) return true;
                r.eat();
                std::string_view kv;
                if (!r.parse_str(kv)) return false;
                std::string key(kv);
                if (!r.parse_object_colon()) return false;
                // This entry is free-form metadata, not a tensor. Reading it as one would fail for
                // want of a dtype.
                if (key == "__metadata__") {
                    if (!r.ignore_value()) return false;
                    continue;
                }
                // A repeated name is refused rather than letting one entry silently win over the
                // other.
                if (st.tensors.contains(key)) return r.duplicate_field(key);
                TensorInfo t;
                if (!read_tensor_info(r, t)) return false;
                st.tensors.emplace(std::move(key), std::move(t));
            }
        }();
        r.leave();
        ok = r.finish_map(ok) && r.end();
    }
    if (!ok) {
        r.fix_position();
        return std::unexpected("invalid header: " + r.take_error().to_string());
    }
    // Every listed tensor is checked, including those the network does not use, so one bad entry
    // refuses the whole file.
    for (const auto& [name, t] : st.tensors) {
        const std::size_t item = dtype_size(t.dtype);
        if (item == 0) return std::unexpected(format("tensor {}: unknown dtype {}", name, t.dtype));
        // Testing begin against end first keeps the unsigned subtraction below from wrapping. An
        // empty tensor, with begin equal to end, is allowed.
        if (t.begin > t.end || t.end > st.data.size())
            return std::unexpected(format("tensor {}: data offsets [{}, {}] outside the {} data bytes", name, t.begin,
                                          t.end, st.data.size()));
        // The element count must match the byte span, or a reader would run past the tensor.
        std::uint64_t count = 1;
        for (auto d : t.shape) {
            if (d != 0 && count > ~std::uint64_t{0} / d) return std::unexpected(format("tensor {}: shape too large", name));
            count *= d;
        }
        // The division comes first so that count * item cannot overflow when it is evaluated. For
        // [256, 40] of F32, 10240 elements times 4 must equal a span of 40960 bytes.
        if (count > (t.end - t.begin) / item || count * item != t.end - t.begin)
            return std::unexpected(format("tensor {}: {} data bytes do not hold shape {} of {}", name, t.end - t.begin,
                                          shape_text(t.shape), t.dtype));
    }
    return st;
}

std::expected<std::vector<float>, std::string> load_baseline_tensor(const SafeTensors& st, std::string_view name,
                                                                    std::vector<std::uint64_t> shape) {
    auto it = st.tensors.find(name);
    if (it == st.tensors.end()) return std::unexpected(format("baseline_mlp_fast: tensor {}: tensor not found", name));
    const TensorInfo& t = it->second;
    // The shape must match in every dimension. A transposed matrix has the same byte count and
    // would otherwise load with its weights in the wrong places.
    if (t.shape != shape)
        return std::unexpected(
            format("baseline_mlp_fast: tensor {} shape {} != expected {}", name, shape_text(t.shape), shape_text(shape)));
    if (t.dtype != "F32") return std::unexpected(format("baseline_mlp_fast: tensor {} dtype {} != F32", name, t.dtype));
    const std::uint64_t len = t.end - t.begin;
    if (len % 4 != 0)
        return std::unexpected(format("baseline_mlp_fast: tensor {} byte length {} not divisible by 4", name, len));
    std::vector<float> v(static_cast<std::size_t>(len / 4));
    // The offsets were checked against the data section in parse_safetensors(), so p stays in
    // range through the loop.
    const std::uint8_t* p = st.data.data() + t.begin;
    for (std::size_t i = 0; i < v.size(); ++i, p += 4) {
        // Assembling the value by shifts works on any host byte order and needs no alignment,
        // which the data section does not promise.
        const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        std::memcpy(&v[i], &u, 4);
    }
    if (auto e = first_non_finite(format("baseline_mlp_fast: tensor {}", name), v)) return std::unexpected(std::move(*e));
    return v;
}

}  // namespace

std::expected<std::shared_ptr<const BaselineMlp>, std::string> read_baseline_safetensors(
    std::span<const std::uint8_t> bytes) {
    auto st = parse_safetensors(bytes);
    if (!st) return std::unexpected("baseline_mlp_fast: parse safetensors: " + st.error());
    constexpr std::uint64_t I = BaselineMlp::kInputs, H = BaselineMlp::kHidden, O = BaselineMlp::kOutputs;
    auto m = std::make_shared<BaselineMlp>();
    // Ties a tensor name to the member that receives it and the shape it must have, so one loop
    // can load all eight.
    struct Slot {
        std::string_view name;
        std::vector<float> BaselineMlp::*field;
        std::vector<std::uint64_t> shape;
    };
    const Slot slots[] = {
        {"fc1.weight", &BaselineMlp::fc1_w, {H, I}},        {"fc1.bias", &BaselineMlp::fc1_b, {H}},
        {"fc2.weight", &BaselineMlp::fc2_w, {H, H}},        {"fc2.bias", &BaselineMlp::fc2_b, {H}},
        {"mu_head.weight", &BaselineMlp::mu_w, {O, H}},     {"mu_head.bias", &BaselineMlp::mu_b, {O}},
        {"log_sigma_head.weight", &BaselineMlp::log_sigma_w, {O, H}},
        {"log_sigma_head.bias", &BaselineMlp::log_sigma_b, {O}},
    };
    // The first failure returns and drops the partly filled network, so a caller never gets one
    // with missing layers. Extra tensors in the file are ignored.
    for (const Slot& s : slots) {
        auto v = load_baseline_tensor(*st, s.name, s.shape);
        if (!v) return std::unexpected(std::move(v.error()));
        (*m).*(s.field) = std::move(*v);
    }
    return std::shared_ptr<const BaselineMlp>(std::move(m));
}

// ---- locating, loading, reloading ----

namespace {

// Gives the modification time with nanoseconds, or nothing when stat fails. Comparing two such
// results therefore also notices a file that appears or vanishes.
std::optional<FileTime> mtime_of(const std::filesystem::path& p) {
    struct stat sb;
    if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
    return FileTime{static_cast<std::int64_t>(sb.st_mtim.tv_sec), static_cast<std::int64_t>(sb.st_mtim.tv_nsec)};
}

// Tells only that stat succeeds, so a directory counts as well; whether the content can be used is
// settled when it is read.
bool file_exists(const std::filesystem::path& p) {
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0;
}

std::expected<std::string, std::string> read_bounded(const std::filesystem::path& p, std::uint64_t limit) {
    auto bytes = sdk::read_regular_file(p, limit);
    if (!bytes) return std::unexpected(format("read {}: {}", p.string(), sdk::read_error_text(bytes.error())));
    return std::move(*bytes);
}

// The result points into the string, which has to stay alive and unchanged while the span is in
// use.
std::span<const std::uint8_t> byte_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Load means read the files, Default means no usable pair exists, and Interrupted means the pair
// looks half published and must not be used.
enum class Gate { Load, Default, Interrupted };

// Steps shared by both loads: where the files are, whether both exist, whether a publish is half done.
Gate gate(const std::optional<std::string>& dir, ContactModelPaths& paths) {
    auto p = contact_model_paths(dir);
    if (!p) return Gate::Default;
    paths = *p;
    // One missing file is handled like no model at all: the defaults are used and nothing is
    // logged as incompatible.
    if (!file_exists(paths.weights) || !file_exists(paths.npz)) return Gate::Default;
    const auto tw = mtime_of(paths.weights), tn = mtime_of(paths.npz);
    // Relies on the weights being written last. An npz at 100 s beside weights at 99 s is refused,
    // while equal times pass. If a time cannot be read, Load is returned and the read itself
    // reports the problem.
    if (tw && tn && *tn > *tw) return Gate::Interrupted;
    return Gate::Load;
}

// Error texts quote names and types from the files; a damaged file must not put invalid UTF-8 into
// the log.
std::string lossy(std::string_view t) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
        std::size_t bad = 0;
        // A length of 0 marks an invalid sequence, with bad set to the number of bytes to step
        // over.
        const std::size_t len = core::utf8_sequence(p, t.size(), i, bad);
        if (len) {
            out.append(t.substr(i, len));
            i += len;
        } else {
            // These three bytes are U+FFFD, the replacement character, in UTF-8.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

void log_incompatible(bool residual, std::string_view sn, const std::string& why) {
    // The text of the Internal kind of SdkError.
    const std::string err = "Internal error: " + lossy(why);
    if (residual) {
        client::log(LogLevel::Error, kTargetResidual,
                    "tactile_residual: contact model INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). Fail-closed: "
                    "NOT publishing residual until a 744-dim contact model is provided (no all-zero 'no contact' output).",
                    sn, err, kTactileCells);
    } else {
        client::log(LogLevel::Error, kTargetBinary,
                    "tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). "
                    "Fail-closed: NOT publishing binary until a 744-dim contact model is provided (no all-zero 'no "
                    "contact' output).",
                    sn, err, kTactileCells);
    }
}

std::string interrupted_text(const ContactModelPaths& p, bool calibration) {
    return format("contact_baseline: npz newer than weights at {} (interrupted publish?); skipping {}load",
                  p.weights.string(), calibration ? "calibration " : "");
}

}  // namespace

std::optional<ContactModelPaths> contact_model_paths(const std::optional<std::string>& dir) {
    // Only an absolute path is accepted, so the result does not depend on the working directory. A
    // relative one such as "models" counts as no directory, which leads to the default model.
    if (!dir || dir->empty() || dir->front() != '/') return std::nullopt;
    const std::filesystem::path d(*dir);
    return ContactModelPaths{d / "contact.safetensors", d / "contact.npz"};
}

std::optional<std::string> read_model_dir_param(const sdk::SdkParamStore& store) {
    auto v = sdk::param_store_get(store, kModelDirParam);
    if (!v) return std::nullopt;
    const std::string* s = v->get<std::string>();
    // A value of another type or an empty string is treated like an unset parameter.
    if (!s || s->empty()) return std::nullopt;
    return *s;
}

namespace {

// Floats and integers count; anything else, or no value, is 1.0.
float raw_sensitivity(const sdk::SdkParamStore& store) {
    if (auto v = sdk::param_store_get(store, kSensitivityParam)) {
        // The integer case below is needed because a parameter set to 2 is held as an integer
        // rather than a double.
        if (const double* d = v->get<double>()) return static_cast<float>(*d);
        if (const std::int64_t* i = v->get<std::int64_t>()) return static_cast<float>(*i);
    }
    return 1.0f;
}

float effective(float s) { return std::clamp(std::isfinite(s) ? s : 1.0f, 0.5f, 3.0f); }

}  // namespace

float effective_sensitivity(const sdk::SdkParamStore& store) { return effective(raw_sensitivity(store)); }

float SensitivityReader::next(const sdk::SdkParamStore& store) {
    // After a read, nine calls reuse the cached value and the tenth reads the store again, so a
    // changed setting can take up to ten frames to show. The raw value is cached and limited on
    // return.
    if (++counter_ > 9) {
        cached_ = raw_sensitivity(store);
        counter_ = 0;
    }
    return effective(cached_);
}

// The flag in the result is true when a model was found but refused. The caller still gets a
// default ContactBaseline then, but must not publish its output as a measurement.
std::pair<ContactBaseline, bool> load_contact_model(const std::optional<std::string>& dir, std::string_view sn) {
    ContactModelPaths paths;
    switch (gate(dir, paths)) {
        // Without a model the defaults are a valid answer, hence the flag is false and nothing is
        // logged.
        case Gate::Default: return {ContactBaseline::defaults(), false};
        case Gate::Interrupted:
            // Fail closed: publishing the default model would report "no contact" from a broken model.
            log_incompatible(true, sn, interrupted_text(paths, false));
            return {ContactBaseline::defaults(), true};
        case Gate::Load: break;
    }
    // The lambda gathers every read and parse failure into one result, so the log call and the
    // fail-closed return exist once. Both files are read before either is parsed.
    auto result = [&]() -> std::expected<ContactBaseline, std::string> {
        auto weights = read_bounded(paths.weights, kMaxContactWeightsBytes);
        if (!weights) return std::unexpected(std::move(weights.error()));
        auto npz = read_bounded(paths.npz, kMaxContactNpzBytes);
        if (!npz) return std::unexpected(std::move(npz.error()));
        auto cal = read_contact_npz(byte_span(*npz));
        if (!cal) return std::unexpected(std::move(cal.error()));
        auto net = read_baseline_safetensors(byte_span(*weights));
        if (!net) return std::unexpected(std::move(net.error()));
        return ContactBaseline(std::move(*cal), std::move(*net));
    }();
    if (!result) {
        log_incompatible(true, sn, result.error());
        return {ContactBaseline::defaults(), true};
    }
    client::log(LogLevel::Info, kTargetBaseline, "contact_baseline: loaded trained model from {}", paths.weights.string());
    return {std::move(*result), false};
}

// Reads only the npz, but gate() still wants both files present and in order. This keeps its
// verdict on a half-published pair the same as in load_contact_model().
std::pair<ContactCalibration, bool> load_contact_calibration(const std::optional<std::string>& dir,
                                                             std::string_view sn) {
    ContactModelPaths paths;
    switch (gate(dir, paths)) {
        case Gate::Default: return {ContactCalibration::defaults(), false};
        case Gate::Interrupted:
            log_incompatible(false, sn, interrupted_text(paths, true));
            return {ContactCalibration::defaults(), true};
        case Gate::Load: break;
    }
    auto npz = read_bounded(paths.npz, kMaxContactNpzBytes);
    // A read failure is passed on as a calibration failure, so both end in the same log line and
    // return value.
    auto cal = npz ? read_contact_npz(byte_span(*npz)) : std::unexpected(std::move(npz.error()));
    if (!cal) {
        log_incompatible(false, sn, cal.error());
        return {ContactCalibration::defaults(), true};
    }
    return {std::move(*cal), false};
}

bool ModelFilesFingerprint::same_files(const ModelFilesFingerprint& o) const {
    // path equality compares component by component
    return dir == o.dir && weights_mtime == o.weights_mtime && npz_mtime == o.npz_mtime;
}

// The directory is recorded even when it is not a usable path. A change from one unusable setting
// to another therefore still counts as a change.
ModelFilesFingerprint new_model_files_fingerprint(const std::optional<std::string>& dir) {
    ModelFilesFingerprint fp;
    if (dir) fp.dir = std::filesystem::path(*dir);
    if (auto p = contact_model_paths(dir)) {
        fp.weights_mtime = mtime_of(p->weights);
        fp.npz_mtime = mtime_of(p->npz);
    }
    return fp;
}

// The outer optional says whether to reload; the inner one is the directory to load from and may
// be empty, which means going back to the defaults. Callers must not merge the two.
std::optional<std::optional<std::string>> check_model_reload(ModelFilesFingerprint& fp,
                                                             const std::optional<std::string>& dir) {
    // The files are looked at on every 30th call; the other 29 cost one increment and no stat.
    if (++fp.frames <= 29) return std::nullopt;
    fp.frames = 0;
    ModelFilesFingerprint now = new_model_files_fingerprint(dir);
    if (now.same_files(fp)) return std::nullopt;
    // The new state is stored before the caller loads anything. A model that fails to load is
    // therefore not tried again until its files or the directory change.
    fp = now;
    return dir;
}

std::optional<std::optional<std::string>> check_model_reload(ModelFilesFingerprint& fp,
                                                             const sdk::SdkParamStore& store) {
    // Counts here so that the parameter store is read only when a check is due. At 29 the counter
    // is left alone, because the call below raises it to 30 itself.
    if (fp.frames + 1 <= 29) {
        ++fp.frames;
        return std::nullopt;
    }
    return check_model_reload(fp, read_model_dir_param(store));
}

// Quotes and backslashes get a backslash, so /a"b prints as Some("/a\"b"). Other characters,
// including control characters, are copied unchanged.
std::string debug_dir_text(const std::optional<std::string>& dir) {
    if (!dir) return "None";
    std::string t = "Some(\"";
    for (char c : *dir) {
        if (c == '"' || c == '\\') t += '\\';
        t += c;
    }
    return t + "\")";
}

}  // namespace kova::algorithms
