// The one place the library turns JSON text into a tree.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarsel::detail {

std::expected<nlohmann::json, std::string> parse_json_tree(std::string_view text);

}  // namespace tarsel::detail
