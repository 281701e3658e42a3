// Compact binary form of message values, written once over the catalogue's field types.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/core/meta.hpp"
#include "kova/core/utf8.hpp"
#include "kova/core/varint.hpp"

namespace kova::core {

// Reasons a value cannot be read or written. BufferFull comes from SliceWriter; the others come
// from reading, where RejectedValue means an enumeration index without a name.
enum class PostcardError : std::uint8_t {
    UnexpectedEnd,
    BadVarint,
    BadBool,
    BadUtf8,
    BadOptionTag,
    RejectedValue,
    BufferFull,
};

std::string_view to_string(PostcardError e) noexcept;

// Up-front reservation for a decoded sequence never exceeds this many bytes.
inline constexpr std::size_t kMaxReserveBytes = 1048576;


namespace postcard_detail {

// Floats are stored low byte first, so on a little-endian host a run of them can be copied as one
// block.
inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

template <class T>
inline constexpr bool is_float_v = std::is_same_v<T, float> || std::is_same_v<T, double>;

// The 8-bit integers are left out of both varint groups on purpose: they are stored as one raw
// byte.
template <class T>
inline constexpr bool is_varint_unsigned_v =
    std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;
template <class T>
inline constexpr bool is_varint_signed_v =
    std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>;

// A cursor over the input that does not own it. Reading functions return false on failure, and err
// has a meaning only then; p is not moved back, and the output may be partly filled.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    PostcardError err{};

    std::size_t left() const { return static_cast<std::size_t>(end - p); }
    bool fail(PostcardError e) {
        err = e;
        return false;
    }
    // Moves p past the number on success. Any status other than Ok and End is reported as
    // BadVarint.
    template <class U>
    bool varint(U& out) {
        switch (varint::read(p, end, out)) {
            case varint::ReadStatus::Ok: return true;
            case varint::ReadStatus::End: return fail(PostcardError::UnexpectedEnd);
            default: return fail(PostcardError::BadVarint);
        }
    }
};

// read and read_elements call each other, which is how nested sequences, arrays and records are
// handled.
template <class T>
bool read(Reader& r, T& out);

// Fills n elements that must already exist at dst; it never allocates. If one element fails, those
// before it keep their new values.
template <class T>
bool read_elements(Reader& r, T* dst, std::size_t n) {
    if constexpr (is_float_v<T> && kLittleEndian) {
        // The product cannot wrap: a vector's count was already checked against the input, and an
        // array's size is fixed by its type.
        const std::size_t bytes = n * sizeof(T);
        if (r.left() < bytes) return r.fail(PostcardError::UnexpectedEnd);
        if (bytes) std::memcpy(dst, r.p, bytes);  // an empty vector's data() may be null
        r.p += bytes;
        return true;
    } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
        if (r.left() < n) return r.fail(PostcardError::UnexpectedEnd);
        if (n) std::memcpy(dst, r.p, n);
        r.p += n;
        return true;
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (!read(r, dst[i])) return false;
        return true;
    }
}

// Picks the stored form from the field's type at compile time. The stored bytes carry no type
// information, so reader and writer must agree on T; each branch here has its counterpart in
// write.
template <class T>
bool read(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (r.p == r.end) return r.fail(PostcardError::UnexpectedEnd);
        const std::uint8_t b = *r.p++;
        // Just 0 and 1 are accepted, so a byte of 2 is an error rather than true.
        if (b > 1) return r.fail(PostcardError::BadBool);
        out = b == 1;
        return true;
    } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
        if (r.p == r.end) return r.fail(PostcardError::UnexpectedEnd);
        out = static_cast<T>(*r.p++);
        return true;
    } else if constexpr (is_varint_unsigned_v<T>) {
        return r.varint(out);
    } else if constexpr (is_varint_signed_v<T>) {
        std::make_unsigned_t<T> u;
        if (!r.varint(u)) return false;
        // Zigzag alternates signs, so stored 0, 1, 2, 3 become 0, -1, 1, -2.
        out = varint::zigzag_decode(u);
        return true;
    } else if constexpr (is_float_v<T>) {
        return read_elements(r, &out, 1);
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::uint64_t len;
        if (!r.varint(len)) return false;
        // Compared as 64-bit values before the casts below, so a huge length is not cut down to a
        // small one where size_t is 32 bits.
        if (r.left() < len) return r.fail(PostcardError::UnexpectedEnd);
        // Checked before the assignment, so a string with bad text leaves out as it was.
        if (!valid_utf8(r.p, static_cast<std::size_t>(len))) return r.fail(PostcardError::BadUtf8);
        out.assign(reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(len));
        r.p += len;
        return true;
    } else if constexpr (meta::is_vector<T>::value) {
        using E = typename T::value_type;
        std::uint64_t count;
        if (!r.varint(count)) return false;
        out.clear();
        // Never trust the count for more than the cap, and reserve nothing the input cannot back.
        if (count <= r.left()) {
            // Limits the reservation, not the length: for double it is 1048576 / 8 = 131072
            // elements, and a longer vector still grows as it is filled. An element larger than
            // the whole limit gives 0, hence no reservation.
            const std::uint64_t cap = kMaxReserveBytes / sizeof(E);
            out.reserve(static_cast<std::size_t>(count < cap ? count : cap));
        }
        if constexpr (is_float_v<E> || std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::int8_t>) {
            // Fixed-size elements: the count is checked against the input before touching memory.
            if (count > r.left() / sizeof(E)) return r.fail(PostcardError::UnexpectedEnd);
            // read_elements writes through a plain pointer, so the elements must exist first;
            // reserve alone would not create them.
            out.resize(static_cast<std::size_t>(count));
            return read_elements(r, out.data(), out.size());
        } else {
            // These elements have no fixed stored size to check the count against, so a short
            // input is noticed by the element's own read. Elements already decoded stay in out.
            for (std::uint64_t i = 0; i < count; ++i) {
                E e{};
                if (!read(r, e)) return false;
                out.push_back(std::move(e));
            }
            return true;
        }
    } else if constexpr (meta::is_std_array<T>::value) {
        // No count is stored, since the length is part of the type. Changing it shifts everything
        // that follows in the stored form.
        return read_elements(r, out.data(), out.size());
    } else if constexpr (meta::is_optional<T>::value) {
        if (r.p == r.end) return r.fail(PostcardError::UnexpectedEnd);
        const std::uint8_t tag = *r.p++;
        if (tag == 0) {
            out.reset();
            return true;
        }
        if (tag != 1) return r.fail(PostcardError::BadOptionTag);
        // Decoded into a temporary, so out changes only once the whole inner value has been read.
        typename T::value_type v{};
        if (!read(r, v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (meta::is_enum_v<T>) {
        std::uint32_t idx;
        if (!r.varint(idx)) return false;
        // Relies on enumerators being numbered from 0 without gaps, in step with names: with three
        // names, 0 to 2 pass and 3 is refused.
        if (idx >= meta::EnumMeta<T>::names.size()) return r.fail(PostcardError::RejectedValue);
        out = static_cast<T>(idx);
        return true;
    } else if constexpr (meta::is_record_v<T>) {
        // Fields follow each other in declaration order without names, tags or a count, so
        // reordering, adding or removing one changes the stored form. The first field that fails
        // ends the read and its error is kept.
        return meta::all_fields<T>([&](const auto& f) { return read(r, f.get(out)); });
    } else {
        static_assert(sizeof(T) == 0, "type has no compact form");
    }
}

// Sinks: the fixed-region sink refuses what does not fit; the growable one always fits.
struct SliceSink {
    std::uint8_t* p;
    std::uint8_t* end;
    bool room(std::size_t n) const { return static_cast<std::size_t>(end - p) >= n; }
    // Does not check the space itself; a caller must have had true from room(n) first, or p would
    // pass end.
    std::uint8_t* take(std::size_t n) {
        std::uint8_t* q = p;
        p += n;
        return q;
    }
};

// Appends to a vector it does not own. The pointer from take is good only until the next take,
// because resizing may move the storage.
struct VecSink {
    std::vector<std::uint8_t>& v;
    static constexpr bool room(std::size_t) { return true; }
    std::uint8_t* take(std::size_t n) {
        const std::size_t at = v.size();
        v.resize(at + n);
        return v.data() + at;
    }
};

template <class Sink, class U>
bool put_varint(Sink& s, U v) {
    // The length is worked out first, so a varint is written whole or not at all. It must equal
    // what varint::write produces, as take moves the sink by exactly this much.
    const std::size_t n = varint::encoded_len(v);
    if (!s.room(n)) return false;
    varint::write(s.take(n), v);
    return true;
}

template <class Sink, class T>
bool write(Sink& s, const T& v);

// The counterpart of read_elements; a caller that needs a count writes it beforehand. A block copy
// is refused as a whole when it does not fit, while the loop may leave earlier elements written.
template <class Sink, class T>
bool write_elements(Sink& s, const T* src, std::size_t n) {
    if constexpr ((is_float_v<T> && kLittleEndian) || std::is_same_v<T, std::uint8_t> ||
                  std::is_same_v<T, std::int8_t>) {
        const std::size_t bytes = n * sizeof(T);
        if (!s.room(bytes)) return false;
        // For an empty vector src may be null, which memcpy does not allow even for zero bytes.
        if (bytes) std::memcpy(s.take(bytes), src, bytes);
        return true;
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (!write(s, src[i])) return false;
        return true;
    }
}

template <class Sink, class T>
bool write(Sink& s, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!s.room(1)) return false;
        *s.take(1) = v ? 1 : 0;
        return true;
    } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
        if (!s.room(1)) return false;
        *s.take(1) = static_cast<std::uint8_t>(v);
        return true;
    } else if constexpr (is_varint_unsigned_v<T>) {
        return put_varint(s, v);
    } else if constexpr (is_varint_signed_v<T>) {
        // Zigzag keeps small negative numbers small: -1 becomes 1 instead of the largest unsigned
        // value.
        return put_varint(s, varint::zigzag_encode(v));
    } else if constexpr (is_float_v<T>) {
        if (!s.room(sizeof(T))) return false;
        if constexpr (kLittleEndian) {
            std::memcpy(s.take(sizeof(T)), &v, sizeof(T));
        } else {
            using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
            U u;
            // Copies the bit pattern into an integer because shifts do not work on floats. 1.0f
            // has the bits 0x3F800000 and is stored as 00 00 80 3F.
            std::memcpy(&u, &v, sizeof(T));
            std::uint8_t* d = s.take(sizeof(T));
            for (std::size_t i = 0; i < sizeof(T); ++i) d[i] = static_cast<std::uint8_t>(u >> (8 * i));
        }
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // The prefix counts bytes, not characters. It is already in the sink when the text turns
        // out not to fit.
        if (!put_varint(s, static_cast<std::uint64_t>(v.size()))) return false;
        if (!s.room(v.size())) return false;
        if (!v.empty()) std::memcpy(s.take(v.size()), v.data(), v.size());
        return true;
    } else if constexpr (meta::is_vector<T>::value) {
        if (!put_varint(s, static_cast<std::uint64_t>(v.size()))) return false;
        return write_elements(s, v.data(), v.size());
    } else if constexpr (meta::is_std_array<T>::value) {
        return write_elements(s, v.data(), v.size());
    } else if constexpr (meta::is_optional<T>::value) {
        if (!s.room(1)) return false;
        *s.take(1) = v.has_value() ? 1 : 0;
        // An empty optional takes just its tag byte; nothing stands in for the missing value.
        return v.has_value() ? write(s, *v) : true;
    } else if constexpr (meta::is_enum_v<T>) {
        // The value is not checked against names here, so one outside the range is written and
        // then refused by read.
        return put_varint(s, static_cast<std::uint32_t>(v));
    } else if constexpr (meta::is_record_v<T>) {
        // Uses the same field order as read, which is what keeps the two in step. It stops at the
        // first field that does not fit.
        return meta::all_fields<T>([&](const auto& f) { return write(s, f.get(v)); });
    } else {
        static_assert(sizeof(T) == 0, "type has no compact form");
    }
}

}  // namespace postcard_detail

// Reads one value from the front of `in`; bytes after it are ignored.
template <class T>
std::expected<T, PostcardError> decode_postcard(std::span<const std::uint8_t> in) {
    postcard_detail::Reader r{in.data(), in.data() + in.size()};
    T out{};
    // A value that was partly filled before the error is dropped here; the caller gets the reason
    // alone.
    if (!postcard_detail::read(r, out)) return std::unexpected(r.err);
    return out;
}

// Like decode_postcard, also reporting how many bytes the value took.
template <class T>
std::expected<T, PostcardError> decode_postcard(std::span<const std::uint8_t> in, std::size_t& used) {
    postcard_detail::Reader r{in.data(), in.data() + in.size()};
    T out{};
    if (!postcard_detail::read(r, out)) return std::unexpected(r.err);
    // Set only on success, so after an error the caller's variable keeps its old value. The count
    // lets a caller step to the next value: a bool at the front of a six-byte input gives 1.
    used = static_cast<std::size_t>(r.p - in.data());
    return out;
}

// Writer into a caller-provided fixed region; allocates nothing. On BufferFull the region
// holds a partial value and the caller discards it.
class SliceWriter {
public:
    // Keeps pointers into the region without owning it, so the region must outlive the writer.
    explicit SliceWriter(std::span<std::uint8_t> region) : begin_(region.data()), sink_{region.data(), region.data() + region.size()} {}

    // Successive calls place values one after another. With this sink a write can fail only for
    // lack of room, hence the single error; the position is not moved back, so position() and
    // used() then include the partial bytes.
    template <class T>
    std::expected<void, PostcardError> write(const T& v) {
        if (!postcard_detail::write(sink_, v)) return std::unexpected(PostcardError::BufferFull);
        return {};
    }
    std::size_t position() const { return static_cast<std::size_t>(sink_.p - begin_); }
    std::span<const std::uint8_t> used() const { return {begin_, position()}; }

private:
    // The start is kept separately because sink_.p moves with each write; their distance is the
    // position.
    std::uint8_t* begin_;
    postcard_detail::SliceSink sink_;
};

// Writes at the start of the region and returns the number of bytes used.
template <class T>
std::expected<std::size_t, PostcardError> postcard_slice_write(std::span<std::uint8_t> region, const T& v) {
    SliceWriter w(region);
    if (auto r = w.write(v); !r) return std::unexpected(r.error());
    return w.position();
}

// Appends one value's encoding to a growable vector; cannot fail.
template <class T>
void postcard_write(std::vector<std::uint8_t>& out, const T& v) {
    // The result of write can be ignored because this sink's room is always true. Bytes already in
    // out stay in front of the new ones.
    postcard_detail::VecSink s{out};
    postcard_detail::write(s, v);
}

template <class T>
std::vector<std::uint8_t> postcard_to_vec(const T& v) {
    std::vector<std::uint8_t> out;
    postcard_write(out, v);
    return out;
}

// The le_bytes form exists only for the byte vector: the payload bytes are the vector.
inline std::vector<std::uint8_t> vec_u8_from_le_bytes(std::span<const std::uint8_t> in) {
    // No length prefix is expected or removed, unlike in the postcard form of the same vector:
    // three input bytes give three elements.
    return {in.begin(), in.end()};
}

}  // namespace kova::core
