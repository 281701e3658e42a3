// Deferred-format log decoding: RAII over the bridge crate's table reader and frame decoder.
// The crate reads the format-string table from the ELF image and decodes rzCOBS frames; this
// class carries bytes, results and errors across, and keeps frames past its bounds (counts,
// nesting) from the crate's decoder, which trusts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct kd_table;

namespace kova::defmt {
namespace detail {
struct Formats;
}

enum class ParseError : std::uint8_t { Failed, NoTable };
struct TableError {
    ParseError kind;
    std::string text;  // the parser's text (Failed)
};

enum class DecodeError : std::uint8_t { Rzcobs, Malformed, UnexpectedEof, Internal };

enum class Level : std::int8_t { None = -1, Trace, Debug, Info, Warn, Error };

// A message is rendered up to this many bytes; the rest is left out, unformatted, and the
// marker put in its place, so one frame costs at most this much whatever its formats repeat.
inline constexpr std::size_t kMaxMessage = 8 * 1024;
inline constexpr std::string_view kCutMarker = " [...cut: message over 8 KiB]";

struct Frame {
    Level level = Level::None;
    std::string message;
};

class Table {
public:
    static std::expected<Table, TableError> parse(std::span<const std::uint8_t> elf);

    // One rzCOBS-encoded frame without its 0x00 delimiter. A frame past the bounds (see
    // frame_bounds.hpp) is refused as Malformed or UnexpectedEof before the crate decodes it.
    std::expected<Frame, DecodeError> decode(std::span<const std::uint8_t> data) const;

private:
    struct Free {
        void operator()(kd_table* t) const noexcept;
    };
    Table(kd_table* t, std::shared_ptr<const detail::Formats> f) : t_(t), formats_(std::move(f)) {}
    std::unique_ptr<kd_table, Free> t_;
    std::shared_ptr<const detail::Formats> formats_;
};

// "Trace" .. "Error"; "" for None.
const char* level_name(Level l) noexcept;

}  // namespace kova::defmt
