// Values a hand must never receive. Every road that carries these types to a device (typed
// members, generic set and publish, the SDK manager, every backend) runs the same check before
// anything is encoded, so a new road cannot skip it and every road gives the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// A second-generation hand takes its whole-hand vectors with one entry per joint; other devices
// may carry these types with other lengths.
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

// What a resource of the second-generation hand carries, by its name ("effort_limit",
// "thumb/S1/effort_limit", "mit_params", "thumb/S1/mit_param", "joint_command", "thumb/S1/command";
// '.' or '/' between levels). A value written there is read as that, whatever type the firmware
// declares for it, and gets the hand's checks; a value that cannot be read as it is refused. A
// joint's effort limit is one value, in a list type too.
enum class HandValue : std::uint8_t { None, EffortLimits, MitParams, MitParam, JointCommands, JointCommand, JointEffortLimit };
HandValue hand2_value_at(std::string_view path);
// Whether the place holds one value whatever list type its firmware declares.
inline bool holds_one_value(HandValue what) { return what == HandValue::JointEffortLimit; }

// The values of a list in a plain type read as what the hand's resource carries: one effort limit
// per entry (a joint's: exactly one); (kp, kd) or (position, velocity, effort) per joint, one after
// the other.
template <class N>
core::schemas::EffortLimitVec effort_limits_of(const std::vector<N>& values) {
    return core::schemas::EffortLimitVec{std::vector<float>(values.begin(), values.end())};
}
std::expected<void, Hand2Error> check_flat_count(HandValue what, std::size_t count);
template <class N>
std::expected<core::schemas::MitParams, Hand2Error> mit_params_of(HandValue what, const std::vector<N>& values) {
    if (auto ok = check_flat_count(what, values.size()); !ok) return std::unexpected(ok.error());
    core::schemas::MitParams out;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2)
        out.joints.push_back({static_cast<float>(values[i]), static_cast<float>(values[i + 1])});
    return out;
}
template <class N>
std::expected<std::vector<core::schemas::JointCommand>, Hand2Error> joint_commands_of(HandValue what,
                                                                                      const std::vector<N>& values) {
    if (auto ok = check_flat_count(what, values.size()); !ok) return std::unexpected(ok.error());
    std::vector<core::schemas::JointCommand> out;
    for (std::size_t i = 0; i + 2 < values.size(); i += 3)
        out.push_back({static_cast<float>(values[i]), static_cast<float>(values[i + 1]), static_cast<float>(values[i + 2])});
    return out;
}
// The list form of the hand's whole-hand values, as a firmware declaring a list of f32 takes them
// (a frame without its sequence number).
std::vector<float> flat_form(const core::schemas::MitParams& params);
std::vector<float> flat_form(const core::schemas::JointCommandFrame& frame);

namespace detail {
template <class T>
struct is_number_list : std::false_type {};
template <class N>
struct is_number_list<std::vector<N>> : std::bool_constant<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>> {};
template <class T>
inline constexpr bool is_number_v = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
std::expected<void, Hand2Error> refuse_as(HandValue what, std::string_view type);
std::expected<void, Hand2Error> check_commands(HandValue what, const std::vector<core::schemas::JointCommand>& joints);
// One joint's limit in a list: exactly one entry, and the joint's rule on it.
template <class N>
std::expected<void, Hand2Error> check_one_limit(const std::vector<N>& values) {
    if (auto ok = check_flat_count(HandValue::JointEffortLimit, values.size()); !ok) return ok;
    if constexpr (std::is_floating_point_v<N>) return check_joint_effort_limit(values.front());
    else return check_joint_effort_limit(static_cast<double>(values.front()));
}
template <class T>
std::string type_text() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::string>) return "str";
    else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "f32" : "f64";
    else if constexpr (std::is_integral_v<T>) return (std::is_signed_v<T> ? "i" : "u") + std::to_string(8 * sizeof(T));
    else if constexpr (core::meta::is_vector<T>::value) return "list[" + type_text<typename T::value_type>() + "]";
    else if constexpr (core::meta::is_record_v<T>) return std::string(core::meta::RecordMeta<T>::name);
    else return "value";
}
}  // namespace detail

// Whether a value of the type T can be read as what the hand's resource carries (the checks below
// then look at the value): a type that cannot is refused whatever its value, before one is read.
template <class T>
constexpr bool hand2_type_carries(HandValue what) {
    namespace s = core::schemas;
    using H = HandValue;
    const bool limits = what == H::EffortLimits || what == H::JointEffortLimit;
    const bool mit = what == H::MitParams || what == H::MitParam;
    const bool commands = what == H::JointCommands || what == H::JointCommand;
    if constexpr (std::is_same_v<T, s::EffortLimitVec>) return limits;
    else if constexpr (std::is_same_v<T, s::MitParams> || std::is_same_v<T, s::MitParam>) return mit;
    else if constexpr (std::is_same_v<T, s::JointCommandFrame> || std::is_same_v<T, s::JointCommand>) return commands;
    else if constexpr (detail::is_number_v<T>) return limits;
    else if constexpr (detail::is_number_list<T>::value) return limits || mit || commands;
    else return false;
}
template <class T>
std::expected<void, Hand2Error> check_hand2_type(HandValue what) {
    if (hand2_type_carries<T>(what)) return {};
    return detail::refuse_as(what, detail::type_text<T>());
}

// A value of the type T read as what the hand's resource carries, and the hand's checks on it.
template <class T>
std::expected<void, Hand2Error> check_hand2_value(HandValue what, const T& v) {
    namespace s = core::schemas;
    using H = HandValue;
    if (auto ok = check_hand2_type<T>(what); !ok) return ok;
    const bool mit = what == H::MitParams || what == H::MitParam;
    const bool commands = what == H::JointCommands || what == H::JointCommand;
    if constexpr (std::is_same_v<T, s::EffortLimitVec>) {
        if (holds_one_value(what)) return detail::check_one_limit(v.joints);
        if (auto ok = check_hand2_joint_count(v); !ok) return ok;
        return check_command(v);
    } else if constexpr (std::is_same_v<T, s::MitParams>) {
        if (auto ok = check_hand2_joint_count(v); !ok) return ok;
        return check_command(v);
    } else if constexpr (std::is_same_v<T, s::MitParam> || std::is_same_v<T, s::JointCommandFrame> ||
                         std::is_same_v<T, s::JointCommand>) {
        return check_command(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return check_joint_effort_limit(v);
    } else if constexpr (detail::is_number_v<T>) {
        return check_joint_effort_limit(static_cast<double>(v));
    } else if constexpr (detail::is_number_list<T>::value) {
        if (holds_one_value(what)) return detail::check_one_limit(v);
        if (what == H::EffortLimits) {
            const auto vec = effort_limits_of(v);
            if (auto ok = check_hand2_joint_count(vec); !ok) return ok;
            return check_command(vec);
        }
        if (mit) {
            auto params = mit_params_of(what, v);
            if (!params) return std::unexpected(params.error());
            if (what == H::MitParam) return check_command(params->joints.front());
            if (auto ok = check_hand2_joint_count(*params); !ok) return ok;
            return check_command(*params);
        }
        if (commands) {
            auto joints = joint_commands_of(what, v);
            if (!joints) return std::unexpected(joints.error());
            return detail::check_commands(what, *joints);
        }
    }
    return {};
}

inline bool is_effort_limit_path(std::string_view path) {
    return path.ends_with("/effort_limit") || path.ends_with(".effort_limit");
}

// The check of a value written at `path` on a device (`hand2`: a second-generation hand). On the
// hand, what its resource carries decides, and the count comes first, as in the typed members.
// On any other device a type's own rules hold (finite, sign; a joint's effort limit travels as a
// bare f32 or f64), at any length: the hand's joint count is the hand's.
template <class T>
std::expected<void, Hand2Error> check_command_at(bool hand2, std::string_view path, const T& value) {
    if (hand2) {
        if (const auto what = hand2_value_at(path); what != HandValue::None) return check_hand2_value(what, value);
    }
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        if (is_effort_limit_path(path)) return check_joint_effort_limit(value);
        return {};
    } else {
        if (hand2) {
            if (auto ok = check_hand2_joint_count(value); !ok) return ok;
        }
        return check_command(value);
    }
}

}  // namespace kova::sdk
