// TOML text of a parameter tree: the file form of the parameter store.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/param_value.hpp"

namespace kova::param {

// The TOML document of a root table. Floats are written so that they read back to the same double.
std::string to_toml_text(const Table& root);

// Parses a TOML document; the error text is the parser's description with its position.
std::expected<Table, std::string> parse_toml_text(std::string_view text);

// The reader refuses a value nested deeper than this: a value inside 255 arrays or inline tables.
// Tables written as sections start again at 1; the store bounds their nesting by the same number.
inline constexpr std::size_t kMaxNestedValues = 256;

// The reader refuses, before parsing, a document in which a value lies under more than this many
// keys and arrays: the parts of its table header, of its dotted key and of every key and array of
// the inline values around it. What the store writes stays far below (256 sections, 256 levels).
inline constexpr std::size_t kMaxTomlPath = 1024;
// ... or more values than this, however short their text: an array element counts one, each part of
// a key and each table header kTomlKeyWeight (the store's own keys in [meta] nothing). Read and
// converted, an element costs some 150 bytes at most and a key or table some 300, so the values of
// any file cost at most some 150 MB beside its text; a list of a million numbers still reads.
inline constexpr std::size_t kMaxTomlValues = 1'000'000;
inline constexpr std::size_t kTomlKeyWeight = 2;

// The values of a text as the bound counts them (once past kMaxTomlValues, some number past it),
// and those of the text to_toml_text writes of `root`: never more than any text that reads as root.
std::size_t toml_values(std::string_view text);
std::size_t toml_values(const Table& root);

// "more than 1000000 values (...)": the refusal of a text past kMaxTomlValues.
std::string values_refusal();

// Nothing, or why parse_toml_text refuses the text before parsing it (the two bounds above): the
// check a writer makes so that what it writes reads back, however many values it gathered.
std::expected<void, std::string> check_toml_shape(std::string_view text);

// Whether a document holding `value` under the nested keys `keys` (outermost first) reads back:
// nothing, or why the reader would refuse it. The nesting is checked first, without descending
// past the bound, so a value of any depth can be checked.
std::expected<void, std::string> check_readable(const std::vector<std::string>& keys, const Value& value);

}  // namespace kova::param
