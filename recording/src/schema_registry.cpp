/*
 * Looks up JSON Schema text by schema id. The first lookup walks the core catalogue and serializes
 * its documents into a map; later lookups only search that map and return a copy of the text.
 */
#include <map>
#include <mutex>

#include "kova/core/json_schema.hpp"
#include "kova/core/schemas.hpp"
#include "kova/recording/engine.hpp"
#include "log.hpp"

namespace kova::recording {

namespace {
const std::map<std::uint16_t, std::string>& registry() {
    // Initialised once even when threads race for the first call, and const afterwards, so lookups
    // need no lock.
    static const std::map<std::uint16_t, std::string> m = [] {
        std::map<std::uint16_t, std::string> out;
        for (const auto& info : core::schemas::kCatalogue) {
            auto doc = core::json_schema_for_schema_id(info.schema_id);
            // An id skipped here or in the catch below makes schema_text return nullopt; the other
            // ids still load.
            if (!doc) continue;
            try {
                out[info.schema_id] = doc->dump();
            } catch (const std::exception& e) {
                log(LogLevel::Warn, log_target::kSchemaRegistry,
                    "Failed to serialize JSON Schema to string, skipping schema_id=0x{:04X} error={}", info.schema_id,
                    std::string(e.what()));
            }
        }
        return out;
    }();
    return m;
}
}  // namespace

std::optional<std::string> schema_text(std::uint16_t schema_id) {
    const auto& m = registry();
    auto it = m.find(schema_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

}  // namespace kova::recording
