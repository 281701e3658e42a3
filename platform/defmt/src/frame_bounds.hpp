// Bounds on a deferred-format frame, checked before the crate's decoder sees it. The decoder
// reserves a slice's elements before reading them (a count of 0xFFFFFFFF asks for well over
// 100 GB) and recurses once per nested format without a limit; an allocation failure aborts and a
// stack overflow kills the process, neither can be caught. The walk reads a frame the way the
// decoder does, allocating nothing per element, and refuses it when a count or the nesting is past
// the bounds below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "kova/defmt/decoder.hpp"

namespace kova::defmt::detail {

// Formats nested in formats (struct in struct, slice of enums, ...). Firmware types nest a handful
// deep; each level costs the decoder and its formatter a few stack frames.
inline constexpr std::size_t kMaxDepth = 32;

// What the rendering of one message may cost, by the upper bounds of its parameters: the message
// is cut at kMaxMessage as actually rendered, and a parameter that could render past this bound
// is left out unformatted (a zero-padded number fits; a format doubled at every nesting does not).
inline constexpr std::size_t kMaxRendered = 256 * 1024;

// Reading a symbol file's names costs the crate's table reader every name once per symbol that
// points at it, and every `.defmt` section once per symbol: a file whose names would cost more than
// this many bytes per byte of file, plus the allowance, is refused before it is read.
inline constexpr std::uint64_t kNameCostPerByte = 8;
inline constexpr std::uint64_t kNameCostAllowance = 64ull << 20;

// What parsing a format string costs the crate's parser (each `{` reads up to the next `}`), past
// which the format is left unparsed and every frame naming it refused; and what the formats one
// frame names may cost together, the crate parsing them for every frame: the allowance plus this
// many bytes per byte of frame.
inline constexpr std::uint64_t kMaxFormatCost = 1ull << 20;
inline constexpr std::uint64_t kFrameFormatAllowance = 1ull << 20;
inline constexpr std::uint64_t kFrameFormatPerByte = 16;

struct Prepared;  // a format string parsed once, with its variants (frame_bounds.cpp)

// The table's format strings by index, read from the ELF's symbols as the crate reads them (the
// crate keeps its own private). Only indices a frame can name (16 bits) are kept.
struct Formats {
    struct Entry {
        bool leveled;  // a log site; nested formats and interned strings have no level
        std::string format;
        std::shared_ptr<const Prepared> parsed;  // by prepare()
    };
    std::optional<std::string> timestamp;
    std::shared_ptr<const Prepared> timestamp_parsed;
    std::unordered_map<std::uint16_t, Entry> entries;
};

struct FormatsError {
    bool costly;  // refused for what reading its names would cost
    std::string text;
};
std::expected<Formats, FormatsError> read_formats(std::span<const std::uint8_t> elf);

// Parses every format string of the table once, for check_frame.
void prepare(Formats& f);

// Walks one frame without its rzCOBS framing: site index, the table's timestamp, the arguments.
// Every count (slice or array length, from the frame or from the table) and all counts of the
// frame together are bounded by the frame's length; elements that take bytes run out of frame on
// the way, elements that take none (a unit struct) cost only their count. Gives how many of the
// message's parameters (in the order the message shows them) fit, with the text before them, in
// `max_len` bytes as rendered, by an upper bound on each one's length; SIZE_MAX when all do.
std::expected<std::size_t, DecodeError> check_frame(const Formats& formats, std::span<const std::uint8_t> frame,
                                                    std::uint64_t max_len);

}  // namespace kova::defmt::detail
