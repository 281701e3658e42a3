/*
 * Turns a JSON table of joint ranges in degrees into per-finger limits in radians, and offers a
 * lower-bound check and a left-right mirror on them. The built-in document goes through the same
 * parser as a caller's, so both meet the same checks. Finger and joint positions in the result
 * follow the angle order finger_fk expects, with the thumb first.
 */
#include "tarsel/joint_limits.hpp"

#include <numbers>
#include <string>

#include "json_tree.hpp"
#include "tarsel/hand_model.hpp"

namespace tarsel {

namespace {

constexpr std::string_view kDocument = R"json({
  "description": "统一关节限位。覆盖所有标定结果的 theta 范围 + 10° margin。",
  "unit": "degrees",
  "four_finger": {
    "mcp_flex": {"lower": -10, "upper": 89.5},
    "mcp_abd": {"lower": -35, "upper": 45},
    "pip": {"lower": 0.5, "upper": 89.5},
    "dip": {"lower": 0.5, "upper": 89.5}
  },
  "thumb": {
    "cmc_rot": {"lower": -45, "upper": 45},
    "cmc_flex": {"lower": -35, "upper": 50},
    "cmc_abd": {"lower": -65, "upper": 60},
    "mcp": {"lower": -15, "upper": 100},
    "ip": {"lower": -15, "upper": 95}
  }
})json";

constexpr double kDegToRad = 0.017453292519943295;

// A missing key or a non-object yields a shared null instead of an error, so lookups can be
// chained and number() reports the failure. The null is static because a reference to it is
// returned.
const nlohmann::json& member(const nlohmann::json& v, const char* key) {
    static const nlohmann::json null_value;
    if (!v.is_object()) return null_value;
    auto it = v.find(key);
    return it == v.end() ? null_value : *it;
}

double number(const nlohmann::json& row, const char* key) {
    const auto& v = member(row, key);
    if (!v.is_number()) internal_error(std::string("joint limit row lacks numeric \"") + key + "\"");
    return v.get<double>();
}

LimitRange parse_limit_range(const nlohmann::json& row) {
    const double lower = number(row, "lower");
    const double upper = number(row, "upper");
    return {lower * kDegToRad, upper * kDegToRad};
}

}  // namespace

std::string_view default_joint_limits_json() { return kDocument; }

JointLimits joint_limits_from_json(std::string_view document) {
    auto doc = detail::parse_json_tree(document);
    if (!doc) internal_error("joint limit document does not parse: " + doc.error());
    const auto& four = member(*doc, "four_finger");
    std::vector<LimitRange> finger;
    // Key order here sets the joint index: mcp_flex is 0 and dip is 3. An upper value of 89.5
    // becomes about 1.562 rad.
    for (const char* key : {"mcp_flex", "mcp_abd", "pip", "dip"}) finger.push_back(parse_limit_range(member(four, key)));
    const auto& thumb_doc = member(*doc, "thumb");
    std::vector<LimitRange> thumb;
    // cmc_rot may be absent and then defaults to ±45°; if present but malformed, it still throws.
    const bool has_cmc_rot = thumb_doc.is_object() && thumb_doc.contains("cmc_rot");
    thumb.push_back(has_cmc_rot ? parse_limit_range(member(thumb_doc, "cmc_rot"))
                                : LimitRange{-std::numbers::pi / 4, std::numbers::pi / 4});
    for (const char* key : {"cmc_flex", "cmc_abd", "mcp", "ip"}) thumb.push_back(parse_limit_range(member(thumb_doc, key)));
    return {thumb, finger, finger, finger, finger};
}

JointLimits default_joint_limits() { return joint_limits_from_json(kDocument); }

// Returns zero or a negative shortfall: a limit of 0.0087 and an angle of 0 give -0.0087. The
// upper limit plays no part.
double lower_limit_violation(const JointLimits& limits, std::size_t finger, std::size_t joint, double angle) {
    if (finger >= limits.size() || joint >= limits[finger].size())
        internal_error("index out of range: joint limit " + std::to_string(finger) + "/" + std::to_string(joint));
    const double lower = limits[finger][joint].lower;
    return angle < lower ? angle - lower : 0.0;
}

// Mirroring reverses turns about x and z but not about y, so the y-axis joints, thumb 2 and finger
// 1, keep their range. For the others the ends swap as well as change sign, which keeps lower
// below upper: -10° to 89.5° becomes -89.5° to 10°.
JointLimits mirror_joint_limits(const JointLimits& limits) {
    static constexpr bool thumb_flags[5] = {true, true, false, true, true};
    static constexpr bool finger_flags[4] = {true, false, true, true};
    JointLimits out = limits;
    for (std::size_t f = 0; f < out.size(); ++f) {
        const bool* flags = f == 0 ? thumb_flags : finger_flags;
        const std::size_t cap = f == 0 ? 5 : 4;
        for (std::size_t j = 0; j < out[f].size() && j < cap; ++j)
            if (flags[j]) out[f][j] = {-limits[f][j].upper, -limits[f][j].lower};
    }
    return out;
}

}  // namespace tarsel
