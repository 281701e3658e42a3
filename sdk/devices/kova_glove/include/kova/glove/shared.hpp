// What the glove's handler factories share: reading dependency values, the glove's hand side,
// the parameters they read and the choice of the hand model.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/algorithms/frame_math.hpp"
#include "kova/sdk/error.hpp"
#include "kova/sdk/param_store.hpp"
#include "kova/sdk/virtual_handler.hpp"

namespace kova::sdk {
// The URDF text a glove's kinematics run on, cached per side in the parameter store.
struct HandModel {
    std::string urdf;
};
}  // namespace kova::sdk

namespace kova::sdk::glove {

inline constexpr std::string_view kSharedLog = "kova_sdk::devices::kova_glove::handlers::shared";

const std::vector<std::uint8_t>* dep_params_get(const DepParams& params, std::string_view name);

// A postcard string: varint length, then that many UTF-8 bytes; trailing bytes are ignored.
std::expected<std::string, std::string> postcard_decode_string(std::span<const std::uint8_t> bytes);

// How the glove's hand side came out of its dependency value.
struct HandSide {
    enum class Outcome : std::uint8_t { Left, Right, Absent, Undecodable, Unknown } outcome;
    std::string detail;  // decode error or the unknown text
    bool right() const noexcept { return outcome == Outcome::Right; }
    bool known() const noexcept { return outcome == Outcome::Left || outcome == Outcome::Right; }
};
HandSide decode_hand_side(const std::vector<std::uint8_t>* value);

// Name of a side-dependent frame: right_name / left_name for a known side, else `fallback` with
// one warning built from `texts` (absent, undecodable "{}", unknown "{}").
struct FallbackTexts {
    std::string_view absent;
    std::string_view undecodable;
    std::string_view unknown;
};
std::string side_frame_name(const HandSide& side, std::string_view right_name, std::string_view left_name,
                            std::string_view fallback, const FallbackTexts& texts, std::string_view log_target);

struct EmfTxFrame {
    std::string frame;
    bool right = false;
};
// EMF transmitter frame and right-hand flag of a hand-side value, warning under `log_target`
// when the side is absent, undecodable or unknown (left is taken then).
EmfTxFrame resolve_emf_tx_frame(const std::vector<std::uint8_t>* value, std::string_view log_target = kSharedLog);

// ---- parameters ----

// Output divider of emf_poses, at least 1.
std::uint64_t param_rate_divider(const sdk::SdkParamStore& store);
// Exactly three numbers of an array parameter, as f32; none otherwise.
std::optional<algorithms::Vec3f> param_vec3(const sdk::SdkParamStore& store, std::string_view key);
// A string parameter trimmed at both ends; none when absent, another kind, or blank.
std::optional<std::string> read_param_string(const sdk::SdkParamStore& store, std::string_view key);

// ---- hand model ----

enum class HandProfile : std::uint8_t { Vedozuvi, Vedozuvi2 };
std::optional<HandProfile> parse_hand_profile(std::string_view text);
std::string_view to_string(HandProfile p) noexcept;

// Whether `path` is a calibrated model of this device: <name>_hand*.urdf in the user's models
// directory, under its storage name or the earlier one.
bool is_managed_model_path(std::string_view user_id, std::string_view sn, const std::filesystem::path& path);

struct HandModelFile {
    std::string urdf;
    std::string path;
};
// The calibrated or custom model of the store's user, uncached; none means the built-in model.
// An empty label stands for "online".
std::optional<HandModelFile> hand_model_source(sdk::SdkParamStore& store, bool is_right, std::string_view label,
                                               bool write_content);
// The model the online pipeline uses, cached per side in the store; never fails.
std::shared_ptr<const std::string> hand_model(sdk::SdkParamStore& store, bool is_right);
// The same model for a reader that only follows it: the store's cached one, else resolved (logged
// under `label`) without filling the cache or writing the content key back.
std::string hand_model_peek(sdk::SdkParamStore& store, bool is_right, std::string_view label);

// The model of the offline pipeline: an explicit file when given (its read failure is the error),
// else the calibrated or custom model of the store's user (label "offline", nothing written
// back), else the built-in model of the side. No store: the built-in model.
sdk::SdkResult<std::string> offline_hand_urdf(sdk::SdkParamStore* store, const std::optional<std::string>& explicit_path,
                                              bool is_right);

// Wrist -> EMF transmitter of the glove's current hand model.
sdk::SdkResult<algorithms::RigidTransform> wrist_to_emf_tx(sdk::SdkParamStore& store, bool is_right);

// The tf output of one fused palm sample (parameters read from the store now).
core::schemas::FrameTransforms tf_frame(const core::schemas::ImuData& palm, bool right_hand, std::string_view wrist_frame,
                                        const sdk::SdkParamStore& store);

// Microseconds since the Unix epoch by the system clock; 0 before it.
std::uint64_t wall_clock_us();

}  // namespace kova::sdk::glove
