// Deferred-format log decoding: RAII over the bridge crate's table reader and frame decoder.
// The crate reads the format-string table from the ELF image and decodes rzCOBS frames; this
// class carries bytes, results and errors across.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct kd_table;

namespace kova::defmt {

enum class ParseError : std::uint8_t { Failed, NoTable };
struct TableError {
    ParseError kind;
    std::string text;  // the parser's text (Failed)
};

enum class DecodeError : std::uint8_t { Rzcobs, Malformed, UnexpectedEof, Internal };

enum class Level : std::int8_t { None = -1, Trace, Debug, Info, Warn, Error };

struct Frame {
    Level level = Level::None;
    std::string message;
};

class Table {
public:
    static std::expected<Table, TableError> parse(std::span<const std::uint8_t> elf);

    // One rzCOBS-encoded frame without its 0x00 delimiter.
    std::expected<Frame, DecodeError> decode(std::span<const std::uint8_t> data) const;

private:
    struct Free {
        void operator()(kd_table* t) const noexcept;
    };
    explicit Table(kd_table* t) : t_(t) {}
    std::unique_ptr<kd_table, Free> t_;
};

// "Trace" .. "Error"; "" for None.
const char* level_name(Level l) noexcept;

}  // namespace kova::defmt
