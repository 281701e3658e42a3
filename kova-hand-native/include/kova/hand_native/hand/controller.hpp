// SDK side of a realtime controller: owns its handle for its whole life; the last owner's
// release detaches it from the hand.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "kova/hand_native/bridge.hpp"
#include "kova/hand_native/error.hpp"

namespace kova::hand_native {

using JointRows = std::array<std::array<double, 4>, 5>;

class RealtimeController {
public:
    explicit RealtimeController(ControllerHandlePtr handle) : handle_(std::move(handle)) {}
    RealtimeController(const RealtimeController&) = delete;
    RealtimeController& operator=(const RealtimeController&) = delete;

    // realtime_controller_set_targets: 20 targets in walk order.
    NativeResult<void> set_targets(const Joints& targets);
    // realtime_controller_get_positions: the actual positions as 5 rows of 4.
    NativeResult<JointRows> get_positions();
    // Detaches the controller from the hand now, whoever still holds this object; later calls
    // fail as detached instead of reaching the hand.
    void detach();

private:
    std::mutex mu_;
    ControllerHandlePtr handle_;  // empty once detached
};

}  // namespace kova::hand_native
