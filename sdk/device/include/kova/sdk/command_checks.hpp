// Values a hand must never receive. Every road that carries these types to a device (typed
// members, generic set and publish, the SDK manager, every backend) runs the same check before
// anything is encoded, so a new road cannot skip it and every road gives the same text.
#pragma once

#include <expected>
#include <string_view>

#include "kova/core/schemas.hpp"
#include "kova/sdk/hand2_error.hpp"

namespace kova::sdk {

template <class T>
std::expected<void, Hand2Error> check_command(const T&) {
    return {};
}
std::expected<void, Hand2Error> check_command(const core::schemas::JointCommandFrame& frame);
std::expected<void, Hand2Error> check_command(const core::schemas::EffortLimitVec& limits);
std::expected<void, Hand2Error> check_command(const core::schemas::MitParams& params);

// One joint's effort limit: a finite value of at least 0.
std::expected<void, Hand2Error> check_joint_effort_limit(float limit);

// The check of a value written at `path`: a joint's effort limit travels as a bare f32.
template <class T>
std::expected<void, Hand2Error> check_command_at(std::string_view path, const T& value) {
    if constexpr (std::is_same_v<T, float>) {
        if (path.ends_with("/effort_limit") || path.ends_with(".effort_limit")) return check_joint_effort_limit(value);
        return {};
    } else {
        return check_command(value);
    }
}

}  // namespace kova::sdk
