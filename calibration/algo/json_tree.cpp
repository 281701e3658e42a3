/*
 * Runs the throwing JSON parser and returns its exception text as an error value for callers to
 * test.
 */
#include "json_tree.hpp"

namespace tarsel::detail {

std::expected<nlohmann::json, std::string> parse_json_tree(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tarsel::detail
