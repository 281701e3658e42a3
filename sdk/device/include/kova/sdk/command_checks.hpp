// Values a hand must never receive. Every road that carries these types to a device (typed
// members, generic set and publish, the SDK manager, every backend) runs the same check before
// anything is encoded, so a new road cannot skip it and every road gives the same text.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <type_traits>

#include "kova/core/schemas.hpp"
#include "kova/sdk/hand2_error.hpp"

namespace kova::sdk {

inline constexpr std::size_t kHand2JointCount = 20;

template <class T>
std::expected<void, Hand2Error> check_command(const T&) {
    return {};
}
std::expected<void, Hand2Error> check_command(const core::schemas::JointCommandFrame& frame);
std::expected<void, Hand2Error> check_command(const core::schemas::EffortLimitVec& limits);
std::expected<void, Hand2Error> check_command(const core::schemas::MitParams& params);
// One joint's forms take the same rules as the whole-hand ones.
std::expected<void, Hand2Error> check_command(const core::schemas::JointCommand& command);
std::expected<void, Hand2Error> check_command(const core::schemas::MitParam& param);

// A second-generation hand takes its whole-hand vectors with one entry per joint. Other devices
// may carry these types with other lengths; a hand's own resource ("effort_limit", "mit_params")
// holds one entry per joint on whatever device announces it.
template <class T>
std::expected<void, Hand2Error> check_hand2_joint_count(const T&) {
    return {};
}
std::expected<void, Hand2Error> check_hand2_joint_count(const core::schemas::EffortLimitVec& limits);
std::expected<void, Hand2Error> check_hand2_joint_count(const core::schemas::MitParams& params);

// A joint command frame has one command per joint: checked on the value that becomes the frame,
// whose fixed array cannot hold another count.
std::expected<void, Hand2Error> check_joint_command_count(std::size_t count);

// One joint's effort limit: a finite value of at least 0; in f64 also one the f32 form could hold.
std::expected<void, Hand2Error> check_joint_effort_limit(float limit);
std::expected<void, Hand2Error> check_joint_effort_limit(double limit);

// The types whose values have a check (the overloads above), and the values a check reaches at
// `path`: roads that otherwise pass values on untyped (JSON) take these as typed values.
template <class T>
inline constexpr bool kCommandChecked = false;
template <>
inline constexpr bool kCommandChecked<core::schemas::JointCommandFrame> = true;
template <>
inline constexpr bool kCommandChecked<core::schemas::JointCommand> = true;
template <>
inline constexpr bool kCommandChecked<core::schemas::EffortLimitVec> = true;
template <>
inline constexpr bool kCommandChecked<core::schemas::MitParams> = true;
template <>
inline constexpr bool kCommandChecked<core::schemas::MitParam> = true;
inline bool is_effort_limit_path(std::string_view path) {
    return path.ends_with("/effort_limit") || path.ends_with(".effort_limit");
}
// Whether `path` ends in the whole-hand resource `leaf` ("j/effort_limit", "z.j.effort_limit").
inline bool names_hand_resource(std::string_view path, std::string_view leaf) {
    if (!path.ends_with(leaf)) return false;
    path.remove_suffix(leaf.size());
    return path.empty() || path.back() == '/' || path.back() == '.';
}
template <class T>
bool counted_at(std::string_view path) {
    if constexpr (std::is_same_v<T, core::schemas::EffortLimitVec>) return names_hand_resource(path, "effort_limit");
    else if constexpr (std::is_same_v<T, core::schemas::MitParams>) return names_hand_resource(path, "mit_params");
    else return false;
}

template <class T>
bool command_checked_at(std::string_view path) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return is_effort_limit_path(path);
    else return kCommandChecked<T>;
}

// The check of a value written at `path` on a device (`hand2`: a second-generation hand): a
// joint's effort limit travels as a bare f32 or f64; the count comes first, as in the typed members.
template <class T>
std::expected<void, Hand2Error> check_command_at(bool hand2, std::string_view path, const T& value) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        if (is_effort_limit_path(path)) return check_joint_effort_limit(value);
        return {};
    } else {
        if (hand2 || counted_at<T>(path)) {
            if (auto ok = check_hand2_joint_count(value); !ok) return ok;
        }
        return check_command(value);
    }
}

}  // namespace kova::sdk
