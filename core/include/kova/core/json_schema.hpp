// JSON Schema (draft-07) documents of the catalogue's identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kova::core {

// The document of an identifier (members in byte order of their names at every depth), or
// nothing for an identifier outside the catalogue. Built from scratch on every call.
std::optional<nlohmann::json> json_schema_for_schema_id(std::uint16_t schema_id);

// The same document as compact text, as recorded for channel schemas.
std::optional<std::string> json_schema_text(std::uint16_t schema_id);

}  // namespace kova::core
