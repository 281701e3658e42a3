// Skeleton documents: the nominal right-hand geometry every calibration starts from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarsel/hand_model.hpp"

namespace tarsel {

struct JsonEmfBase {
    Vec3 pos = Vec3::Zero();
    Vec3 rpy = Vec3::Zero();
};
struct JsonMetacarpal {
    Vec3 pos = Vec3::Zero();
    Vec3 rpy = Vec3::Zero();
};
struct JsonBones {
    double proximal = 0, middle = 0, distal = 0;
};
struct JsonCouplingK {
    double k_flex = 0, k_abd = 0, k_cross = 0;
};
struct JsonFinger {
    JsonMetacarpal metacarpal;
    JsonBones bones;
    Vec3 coil_offset = Vec3::Zero();
    std::optional<Vec3> coil_rpy;  // key coilRPY, also read under coilRpy
};
struct JsonThumbFinger : JsonFinger {
    std::optional<double> cmc_rot_offset;
    std::optional<JsonCouplingK> coupling_k;
};
struct JsonFingerSet {
    JsonThumbFinger thumb;
    JsonFinger index, middle, ring, pinky;
};
struct JsonOverrides {
    JsonEmfBase emf_base;
    JsonFingerSet fingers;
};
struct JsonMeta {
    std::string hand;
    std::optional<std::string> data_dir;
};
struct JsonSkeleton {
    JsonOverrides overrides;
    std::optional<JsonMeta> meta;
    std::optional<std::string> metadata;  // the value's JSON text, kept as read
};

enum class HandProfile : std::uint8_t { VedoZuvi = 0, VedoZuvi2 = 1 };

std::string_view default_skeleton_json(HandProfile profile);
// The reader's message ("... at line L column C") on failure.
std::expected<JsonSkeleton, std::string> parse_skeleton_json(std::string_view text);
HandModel hand_model_from_skeleton(const JsonSkeleton& skeleton);

}  // namespace tarsel
