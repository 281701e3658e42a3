// Y-mirror of hand URDF texts (left hands are mirrored right hands).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tarsel/hand_model.hpp"
#include "tarsel/joint_limits.hpp"

namespace tarsel {

// True when the text contains `<robot name="left_hand">` anywhere.
bool is_left_hand_urdf(std::string_view text);
// Mirrors every `<origin xyz=".." rpy=".."/>` and `<origin xyz=".."/>` across y = 0 and swaps
// the robot names right_hand/left_hand. Fails with the first triple-parse message.
std::expected<std::string, std::string> mirror_urdf_y(std::string_view text);
std::expected<Vec3, std::string> parse_vec3(std::string_view text);

}  // namespace tarsel
