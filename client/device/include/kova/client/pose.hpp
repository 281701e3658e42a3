// The identity pose: no rotation, no displacement.
#pragma once

#include "kova/core/schemas.hpp"

namespace kova::client {

inline core::schemas::Pose pose_identity() noexcept {
    core::schemas::Pose p;
    p.position = {0.0f, 0.0f, 0.0f};
    p.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    return p;
}

}  // namespace kova::client
