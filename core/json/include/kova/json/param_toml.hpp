// TOML text of a parameter tree: the file form of the parameter store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kova/json/param_value.hpp"

namespace kova::param {

// The TOML document of a root table. Floats are written so that they read back to the same double.
std::string to_toml_text(const Table& root);

// Parses a TOML document; the error text is the parser's description with its position.
std::expected<Table, std::string> parse_toml_text(std::string_view text);

}  // namespace kova::param
