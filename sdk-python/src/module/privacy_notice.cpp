// The one-time privacy notice and its record in <home>/.kova/sdk/storage.json.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kova/sdk/log.hpp"
#include "kova/sdk/os.hpp"
#include "kova/sdk/storage.hpp"
#include "module/module.hpp"

namespace kova::pymod {

namespace {

constexpr const char* kNotice =
    "\n\x1b[1mPrivacy Notice\x1b[0m\n"
    "Kova SDK collects anonymous usage data to improve the product.\n"
    "No personal or sensitive information is collected.\n"
    "Privacy Policy: https://www.kovarobotics.com/privacy-policy\n"
    "\n";

constexpr const char* kShownKey = "privacy_notice_shown";

// Deeper documents are treated as unreadable, as other JSON readers of this file would refuse
// them; it also keeps the recursive writer's stack bounded.
constexpr int kMaxDepth = 128;
// The record holds a flag or two; a larger file is treated as unreadable.
constexpr std::uint64_t kMaxStateBytes = 1 << 20;

// The state: the parsed file, or an empty object when it is missing, unreadable, not UTF-8 or
// not JSON.
nlohmann::json read_state(const std::filesystem::path& file) {
    auto text = sdk::read_text_file(file, kMaxStateBytes);
    if (!text) return nlohmann::json::object();
    bool too_deep = false;
    nlohmann::json state = nlohmann::json::parse(
        *text,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxDepth) too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep || state.is_discarded()) return nlohmann::json::object();
    return state;
}

bool shown(const nlohmann::json& state) {
    if (!state.is_object()) return false;
    auto it = state.find(kShownKey);
    return it != state.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void show_privacy_notice_once() {
    const auto home = sdk::home_dir();
    if (!home) return;
    const std::filesystem::path dir = *home / ".kova" / "sdk";
    const std::filesystem::path file = dir / "storage.json";
    nlohmann::json state = read_state(file);
    if (shown(state)) return;
    sdk::write_stderr(kNotice);
    if (state.is_null()) state = nlohmann::json::object();
    // Another top-level value is not ours to replace: leave it, and show the notice next time too.
    if (!state.is_object()) return;
    state[kShownKey] = true;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string text;
    try {
        text = state.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    // Replaced whole (temporary file, then rename): an interrupted write never leaves a cut file.
    const std::filesystem::path tmp = dir / ("." + file.filename().string() + "." + sdk::random_uuid_hex() + ".tmp");
    (void)sdk::replace_file_atomically(file, tmp, text);
}

}  // namespace kova::pymod
