/*
 * Holds what the glove handlers have in common: reading the hand side from postcard bytes, reading
 * typed parameters, and finding the URDF text of the hand model. The model search goes from
 * parameters to candidate paths to the first usable file, with the built-in URDF as the last
 * resort. hand_model caches its result per side in the store and records the text as a parameter,
 * while the peek and offline variants write nothing. The store's user and cache fields have
 * separate mutexes, and neither is held while a file is read.
 */
#include "kova/glove/shared.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "kova/algorithms/hand_models.hpp"
#include "kova/client/log.hpp"
#include "kova/core/utf8.hpp"
#include "kova/sdk/storage.hpp"

namespace kova::sdk::glove {

using client::LogLevel;
using sdk::ParamValue;

// The pointer leads into params itself, so it holds only as long as the map and that entry do.
// Null means the name is missing.
const std::vector<std::uint8_t>* dep_params_get(const DepParams& params, std::string_view name) {
    auto it = params.find(std::string(name));
    return it == params.end() ? nullptr : &it->second;
}

// Reads a varint length, low seven bits first, then that many bytes of text. The byte 04 followed
// by the letters of left gives "left"; a length written AC 02 is 0x2C + (2 << 7) = 300. Bytes
// after the text are ignored.
std::expected<std::string, std::string> postcard_decode_string(std::span<const std::uint8_t> bytes) {
    std::uint64_t len = 0;
    std::size_t i = 0;
    for (;; ++i) {
        if (i >= bytes.size()) return std::unexpected("unexpected end of input");
        if (i >= 10) return std::unexpected("bad varint");
        const std::uint8_t b = bytes[i];
        // Nine bytes carry 63 bits, so the tenth may add just one more; a larger value would not
        // fit the 64-bit length.
        if (i == 9 && b > 1) return std::unexpected("bad varint");
        len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) break;
    }
    ++i;
    // Written as a subtraction because i + len could wrap for a huge length, while i is at most
    // the size at this point.
    if (len > bytes.size() - i) return std::unexpected("unexpected end of input");
    std::string_view text(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(len));
    if (!core::valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return std::unexpected("invalid utf-8");
    return std::string(text);
}

// The match is exact, so "Left" with a capital counts as Unknown. The detail carries the decode
// error or the unknown text on to the log.
HandSide decode_hand_side(const std::vector<std::uint8_t>* value) {
    if (!value) return {HandSide::Outcome::Absent, {}};
    auto text = postcard_decode_string(*value);
    if (!text) return {HandSide::Outcome::Undecodable, text.error()};
    if (*text == "left") return {HandSide::Outcome::Left, {}};
    if (*text == "right") return {HandSide::Outcome::Right, {}};
    return {HandSide::Outcome::Unknown, std::move(*text)};
}

// Gives a name for any outcome, with one warning when it has to fall back. The undecodable and
// unknown texts need one placeholder for the detail; the absent text takes none.
std::string side_frame_name(const HandSide& side, std::string_view right_name, std::string_view left_name,
                            std::string_view fallback, const FallbackTexts& texts, std::string_view log_target) {
    switch (side.outcome) {
    case HandSide::Outcome::Right: return std::string(right_name);
    case HandSide::Outcome::Left: return std::string(left_name);
    case HandSide::Outcome::Absent: client::log(LogLevel::Warn, log_target, texts.absent); break;
    case HandSide::Outcome::Undecodable: client::log(LogLevel::Warn, log_target, texts.undecodable, side.detail); break;
    case HandSide::Outcome::Unknown: client::log(LogLevel::Warn, log_target, texts.unknown, side.detail); break;
    }
    return std::string(fallback);
}

// Takes the frame name and the side from one decode. For a missing or unusable value the name is
// the unprefixed hand_emf_tx, not l_hand_emf_tx.
EmfTxFrame resolve_emf_tx_frame(const std::vector<std::uint8_t>* value, std::string_view log_target) {
    const HandSide side = decode_hand_side(value);
    static constexpr FallbackTexts kTexts{
        "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\"",
        "Failed to deserialize hand_side: {}, defaulting to Left / \"hand_emf_tx\"",
        "Unknown hand_side value \"{}\", defaulting to Left / \"hand_emf_tx\""};
    return {side_frame_name(side, "r_hand_emf_tx", "l_hand_emf_tx", "hand_emf_tx", kTexts, log_target), side.right()};
}

// ---- parameters ----

std::uint64_t param_rate_divider(const sdk::SdkParamStore& store) {
    // The result is at least 1, so callers can divide by it. An integer 5 gives 5, 2.9 is cut to
    // 2, and 0.5 is cut to 0 and then raised to 1. A missing key or a value of another type leaves
    // the default of 1.
    auto v = sdk::param_store_get(store, "algorithms.emf_poses.rate_divider");
    std::int64_t d = 1;
    if (v) {
        if (auto i = v->get<std::int64_t>()) {
            d = *i;
        } else if (auto f = v->get<double>()) {
            // Saturating truncation toward zero; NaN reads as 0.
            if (std::isnan(*f)) d = 0;
            else if (*f >= 9.223372036854775e18) d = std::numeric_limits<std::int64_t>::max();
            else if (*f <= -9.223372036854775e18) d = std::numeric_limits<std::int64_t>::min();
            else d = static_cast<std::int64_t>(*f);
        }
    }
    return d < 1 ? 1 : static_cast<std::uint64_t>(d);
}

std::optional<algorithms::Vec3f> param_vec3(const sdk::SdkParamStore& store, std::string_view key) {
    auto v = sdk::param_store_get(store, key);
    if (!v) return std::nullopt;
    auto arr = v->get<param::Array>();
    if (!arr) return std::nullopt;
    std::vector<float> nums;
    for (const auto& e : *arr) {
        // Both number types are taken, so [0, 0.05, 1] works as written. Entries of other types
        // are skipped, and the size test below counts the numbers that remain.
        if (auto i = e.get<std::int64_t>()) nums.push_back(static_cast<float>(*i));
        else if (auto f = e.get<double>()) nums.push_back(static_cast<float>(*f));
    }
    if (nums.size() != 3) return std::nullopt;
    return algorithms::Vec3f{nums[0], nums[1], nums[2]};
}

namespace {
// The result is a view into the argument and must not outlive it. For "  a b " the first kept
// index is 2 and the last is 4, which gives the three characters "a b". Text of whitespace alone
// gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

// A blank string reads the same as a missing key, so clearing a path parameter to "" switches it
// off.
std::optional<std::string> read_param_string(const sdk::SdkParamStore& store, std::string_view key) {
    auto v = sdk::param_store_get(store, key);
    if (!v) return std::nullopt;
    auto s = v->get<std::string>();
    if (!s) return std::nullopt;
    auto t = trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// ---- hand model ----

std::optional<HandProfile> parse_hand_profile(std::string_view text) {
    // Apart from outer whitespace the match is exact and case-sensitive. Both vedozuvi and
    // vedozuvi1 name the first profile, which to_string writes back as vedozuvi.
    auto t = trim(text);
    if (t == "vedozuvi" || t == "vedozuvi1") return HandProfile::Vedozuvi;
    if (t == "vedozuvi2") return HandProfile::Vedozuvi2;
    return std::nullopt;
}

std::string_view to_string(HandProfile p) noexcept { return p == HandProfile::Vedozuvi2 ? "vedozuvi2" : "vedozuvi"; }

// Tells a model file named by the SDK for this device from one the user chose. It must sit
// directly in the managed folder, start with the managed stem and end in .urdf: with a managed
// models/AB12.urdf, models/AB12_right.urdf matches and models/old/AB12.urdf does not.
bool is_managed_model_path(std::string_view user_id, std::string_view sn, const std::filesystem::path& path) {
    const auto is = [&path](const std::filesystem::path& managed) {
        // The folders are compared as written, without normalising, so another spelling of the
        // same folder does not match.
        if (!path.has_parent_path() || path.parent_path() != managed.parent_path()) return false;
        const std::string name = path.filename().string();
        if (!core::valid_utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) return false;
        return name.starts_with(managed.stem().string()) && name.ends_with(".urdf");
    };
    auto managed = sdk::calibrated_hand_model_path(user_id, sn);
    // When no managed path can be formed the answer is no, and hand_model_source then treats the
    // path as a custom one.
    if (!managed) return false;
    if (is(*managed)) return true;
    // A model the previous version calibrated, under the name it gave the device, unless a file
    // under that name says it is another device's.
    auto earlier = sdk::earlier_calibrated_hand_model_path(user_id, sn);
    // The lookup itself can fail, or succeed without an earlier path; both mean there is nothing
    // further to match.
    if (!earlier || !*earlier || !is(**earlier)) return false;
    auto own = sdk::earlier_name_is_this_devices(user_id, sn);
    return own && *own;
}

namespace {

constexpr std::string_view kKeyModelPath = "calibration.hand_model_path";
constexpr std::string_view kKeyProfile = "calibration.hand_profile";
constexpr std::string_view kKeyContent = "hand_model_content";

// Renders a parameter value for a warning. Dates, arrays and tables show only their kind, which
// keeps the log line short.
std::string value_debug(const ParamValue& v) {
    switch (v.kind()) {
    case ParamValue::String: return "String(\"" + *v.get<std::string>() + "\")";
    case ParamValue::Integer: return "Integer(" + std::to_string(*v.get<std::int64_t>()) + ")";
    case ParamValue::Float: return "Float(" + algorithms::number_text(*v.get<double>()) + ")";
    case ParamValue::Boolean: return std::string("Boolean(") + (*v.get<bool>() ? "true" : "false") + ")";
    case ParamValue::Date: return "Datetime(..)";
    case ParamValue::ArrayKind: return "Array(..)";
    case ParamValue::TableKind: return "Table(..)";
    }
    return "?";
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto text = sdk::read_text_file(path, sdk::kMaxHandModelBytes);
    if (!text) return std::unexpected(sdk::read_error_text(text.error()));
    return std::move(*text);
}

// What a model's path says of its side is what the user or the SDK named: the file, and the
// folders below the user's models directory, never the folders above (a home such as /home/wright).
// The part of a file name the SDK made from the serial number says nothing of the side either (a
// serial number such as BRIGHT7 on a left glove).
bool opposite_hand(const std::string& path, bool is_right, const std::optional<std::filesystem::path>& models_dir,
                   const std::vector<std::string>& sn_stems) {
    // Example for a right glove with the models folder /m and the stem BRIGHT7:
    // /m/left/BRIGHT7_a.urdf gives folders "left" and name "_a.urdf", so "left/_a.urdf" is
    // searched and the path is refused.
    const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    std::string name = p.filename().string();
    std::string folders;
    if (models_dir) {
        const std::filesystem::path rel = p.lexically_relative(models_dir->lexically_normal());
        // A path outside the models folder has a relative form that is empty or starts with "..".
        // Then its folders are left out and the whole file name is searched.
        if (!rel.empty() && *rel.begin() != "..") {
            folders = rel.parent_path().string();
            for (const auto& stem : sn_stems) {
                if (!stem.empty() && name.starts_with(stem)) {
                    name.erase(0, stem.size());
                    break;
                }
            }
        }
    }
    std::string lower = folders + "/" + name;
    // The unsigned char parameter matters: passing a negative char to tolower is undefined, and
    // UTF-8 bytes above 0x7F may be negative.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool has_left = lower.find("left") != std::string::npos;
    const bool has_right = lower.find("right") != std::string::npos;
    // Only a clear contradiction counts. A path that names both sides, or neither, is accepted.
    return is_right ? (has_left && !has_right) : (has_right && !has_left);
}

}  // namespace

// Returns the first candidate file that can be read and does not name the other hand, or nothing,
// in which case the callers here use the built-in URDF. The text is not checked to be a valid URDF
// at this stage. With write_content set, it is also stored as a parameter.
std::optional<HandModelFile> hand_model_source(sdk::SdkParamStore& store, bool is_right, std::string_view label_in,
                                               bool write_content) {
    const std::string_view label = label_in.empty() ? "online" : label_in;
    std::optional<std::string> user;
    {
        // The user id is copied out so the lock is released before the logging and file reads
        // below.
        std::shared_lock lock(store.user_mu);
        user = store.user_id;
    }
    if (!user) {
        client::log(LogLevel::Warn, kSharedLog, "{} hand_model: SDK user unavailable (store unbound); using built-in default URDF",
                    label);
        return std::nullopt;
    }
    // An empty id is the default user and a normal case, hence Info; an id that was never set gets
    // the warning above. Neither looks at the path parameters.
    if (user->empty()) {
        client::log(LogLevel::Info, kSharedLog, "{} hand_model: default SDK user uses built-in default URDF", label);
        return std::nullopt;
    }

    std::vector<std::pair<std::string, std::string>> candidates;  // label, path
    const auto model_path = read_param_string(store, kKeyModelPath);
    // A path the user chose is the sole candidate: if it proves unusable, the profile paths are
    // not tried. A path the SDK manages does not override the profile and is handled in the other
    // branch.
    if (model_path && !is_managed_model_path(*user, store.device_sn, *model_path)) {
        candidates.emplace_back("custom hand_model_path", *model_path);
    } else {
        HandProfile profile = HandProfile::Vedozuvi;
        const auto raw = sdk::param_store_get(store, kKeyProfile);
        if (raw) {
            std::optional<HandProfile> p;
            // The profile may be the number 1 or 2, or a name. Anything else, such as 3 or an
            // unknown word, warns and keeps the first profile.
            if (auto i = raw->get<std::int64_t>()) {
                if (*i == 1) p = HandProfile::Vedozuvi;
                if (*i == 2) p = HandProfile::Vedozuvi2;
            } else if (auto s = raw->get<std::string>()) {
                p = parse_hand_profile(*s);
            }
            if (p) profile = *p;
            else
                client::log(LogLevel::Warn, kSharedLog, "hand_model: invalid {} value {}; expected vedozuvi or vedozuvi2; defaulting to {}",
                            kKeyProfile, value_debug(*raw), "vedozuvi");
        }
        // Each profile has two keys, by name and by number. If both are set, both become
        // candidates, the named one first.
        const std::array<std::string_view, 2> keys =
            profile == HandProfile::Vedozuvi2
                ? std::array<std::string_view, 2>{"calibration.hand_model_paths.vedozuvi2", "calibration.hand_model_paths.hand_2"}
                : std::array<std::string_view, 2>{"calibration.hand_model_paths.vedozuvi", "calibration.hand_model_paths.hand_1"};
        for (auto k : keys) {
            if (auto p = read_param_string(store, k)) candidates.emplace_back(std::string(k), *p);
        }
        // Warns only when a profile was set explicitly; with neither profile nor path, using the
        // built-in model is the ordinary case.
        if (candidates.empty() && raw)
            client::log(LogLevel::Warn, kSharedLog, "hand_model: {}={} but {} is missing", kKeyProfile, to_string(profile), keys[0]);
        // The managed path comes last, so a path set for the profile wins over it.
        if (model_path) candidates.emplace_back("legacy hand_model_path", *model_path);
    }

    // If the managed path cannot be formed, models_dir stays empty and opposite_hand judges by the
    // file name alone.
    std::optional<std::filesystem::path> models_dir;
    std::vector<std::string> sn_stems;
    if (auto managed = sdk::calibrated_hand_model_path(*user, store.device_sn)) {
        models_dir = managed->parent_path();
        sn_stems.push_back(managed->stem().string());
    }
    if (auto earlier = sdk::earlier_calibrated_hand_model_path(*user, store.device_sn); earlier && *earlier)
        sn_stems.push_back((*earlier)->stem().string());
    // The order of the candidates is their priority. One that names the other hand or cannot be
    // read is logged and passed over, and the next is tried.
    for (const auto& [cand, path] : candidates) {
        if (opposite_hand(path, is_right, models_dir, sn_stems)) {
            client::log(LogLevel::Warn, kSharedLog,
                        "{} hand_model: hand_side={} but selected URDF path looks like opposite hand ({}), ignoring it", label,
                        is_right ? "Right" : "Left", path);
            continue;
        }
        client::log(LogLevel::Info, kSharedLog, "{} hand_model: loading {} from {}", label, cand, path);
        auto text = read_text_file(path);
        if (!text) {
            client::log(LogLevel::Warn, kSharedLog, "{} hand_model: failed to read {} ({}), trying fallback: {}", label, cand, path,
                        text.error());
            continue;
        }
        // Must come before the return, which moves the text away. A failed write is ignored, as
        // the model can still be used without it.
        if (write_content) (void)sdk::param_store_set(store, kKeyContent, ParamValue(*text));
        return HandModelFile{std::move(*text), path};
    }
    return std::nullopt;
}

// Returns the cached text for the side, loading it on first use. The result is never null, and the
// left and right hands have separate slots, 0 and 1.
std::shared_ptr<const std::string> hand_model(sdk::SdkParamStore& store, bool is_right) {
    const std::size_t slot = is_right ? 1 : 0;
    // The returned pointer aims at the urdf member but shares ownership of the whole HandModel, so
    // callers may keep the text even after the cache slot lets go of it.
    auto view = [](std::shared_ptr<const sdk::HandModel> m) { return std::shared_ptr<const std::string>(m, &m->urdf); };
    {
        std::shared_lock lock(store.cache_mu);
        if (store.hand_model_cache[slot]) return view(store.hand_model_cache[slot]);
    }
    std::string text;
    // Loading runs without the cache lock, so a slow disk does not block other readers. Two
    // callers may therefore load at the same time.
    if (auto found = hand_model_source(store, is_right, "", true)) {
        text = std::move(found->urdf);
    } else {
        client::log(LogLevel::Info, kSharedLog, "hand_model: using built-in {} hand URDF", is_right ? "RIGHT" : "LEFT");
        text = std::string(algorithms::builtin_hand_urdf(is_right));
        (void)sdk::param_store_set(store, kKeyContent, ParamValue(text));
    }
    auto model = std::make_shared<const sdk::HandModel>(sdk::HandModel{std::move(text)});
    std::unique_lock lock(store.cache_mu);
    // Another caller may have filled the slot during the load. Its model wins and this one is
    // dropped, so both callers share one text.
    if (store.hand_model_cache[slot]) return view(store.hand_model_cache[slot]);
    store.hand_model_cache[slot] = model;
    return view(std::move(model));
}

// Gives the text hand_model would use without its side effects: a cached model is copied, but a
// fresh load is neither cached nor written to the parameters.
std::string hand_model_peek(sdk::SdkParamStore& store, bool is_right, std::string_view label) {
    {
        std::shared_lock lock(store.cache_mu);
        if (const auto& m = store.hand_model_cache[is_right ? 1 : 0]) return m->urdf;
    }
    if (auto found = hand_model_source(store, is_right, label, false)) return std::move(found->urdf);
    return std::string(algorithms::builtin_hand_urdf(is_right));
}

sdk::SdkResult<std::string> offline_hand_urdf(sdk::SdkParamStore* store, const std::optional<std::string>& explicit_path,
                                              bool is_right) {
    // A file the caller named is binding: if it cannot be read, the result is an error, not
    // another model. Its name is not checked for the opposite hand.
    if (explicit_path) {
        auto text = read_text_file(*explicit_path);
        if (!text) return std::unexpected(sdk::SdkError::internal("Failed to read URDF file " + *explicit_path + ": " + text.error()));
        return std::move(*text);
    }
    // The store may be null; the built-in URDF is then used without any search.
    if (store) {
        if (auto found = hand_model_source(*store, is_right, "offline", false)) return std::move(found->urdf);
    }
    return std::string(algorithms::builtin_hand_urdf(is_right));
}

// Goes through hand_model, so a first call loads and caches the model. The local pointer keeps the
// text alive while the transform is read from it.
sdk::SdkResult<algorithms::RigidTransform> wrist_to_emf_tx(sdk::SdkParamStore& store, bool is_right) {
    auto urdf = hand_model(store, is_right);
    auto t = algorithms::wrist_to_emf_tx_from_urdf(*urdf);
    if (!t) return std::unexpected(sdk::SdkError::internal(std::move(t.error())));
    return *t;
}

std::uint64_t wall_clock_us() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, since a negative count cast to unsigned would become a huge
    // time.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace kova::sdk::glove
