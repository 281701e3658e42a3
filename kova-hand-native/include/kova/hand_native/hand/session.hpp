// SDK-side session of one first-generation hand. Shared among its users; every operation runs
// under the session mutex, and the controller slot has its own lock taken inside it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kova/hand_native/bridge.hpp"
#include "kova/hand_native/error.hpp"
#include "kova/hand_native/hand/controller.hpp"

namespace kova::hand_native {

class HandSession {
public:
    // The hands on USB, in scan order.
    static std::vector<UsbDeviceInfo> list_devices();
    // Opens the hand with this serial (empty: any).
    static NativeResult<std::shared_ptr<HandSession>> open(std::string_view serial);

    explicit HandSession(HandHandlePtr handle) : handle_(std::move(handle)) {}
    HandSession(const HandSession&) = delete;
    HandSession& operator=(const HandSession&) = delete;

    NativeResult<void> write_enabled(bool enable);  // hand_write_enabled
    NativeResult<std::uint8_t> read_handedness();
    NativeResult<std::string> read_serial();  // product serial number, empty when the hand has none
    NativeResult<std::uint32_t> read_firmware_version();
    NativeResult<float> read_input_voltage();
    NativeResult<float> read_temperature();
    NativeResult<Joints> read_joint_positions();
    NativeResult<void> clear_all_faults();
    NativeResult<void> set_effort_limit(double amps);
    NativeResult<Joints> get_effort_limits();
    NativeResult<JointDiagnosticsWords> get_diagnostics();
    NativeResult<SoftLimitValues> get_soft_limits();

    // Through the controller in the slot when there is one, else straight to the hand.
    NativeResult<void> set_target_position(const JointRows& targets);

    // Opens a realtime controller on this hand (not yet in the slot).
    NativeResult<std::shared_ptr<RealtimeController>> open_controller(bool upstream, double cutoff_hz);
    void attach_controller(std::shared_ptr<RealtimeController> controller);
    void clear_controller_slot();
    bool has_controller() const;

    // Refused with ControllerAlive while a controller opened on the hand has other owners.
    NativeResult<void> close();
    // Closes whatever still holds a controller: every controller opened on the hand is detached
    // first (its holders then get the detached error), so the hand and its USB claim go now.
    void close_detaching_controllers();
    bool is_open() const;
    // Whether the library reports the open hand's transport lost. Takes no session mutex, so it
    // never waits for a request in flight on another thread.
    bool transport_lost() const;

    // Runs f(HandHandle&) under the session mutex; SessionClosed when the hand is gone.
    template <class F>
    auto with_hand(F&& f) -> decltype(native_result_from_bridge(f(std::declval<HandHandle&>()))) {
        std::lock_guard l(mu_);
        auto h = hand_handle_from_bridge();
        if (!h) return std::unexpected(std::move(h.error()));
        return native_result_from_bridge(f(**h));
    }

private:
    NativeResult<HandHandle*> hand_handle_from_bridge();
    void drop_handle();  // under mu_

    mutable std::mutex mu_;  // session mutex
    HandHandlePtr handle_;
    // Taken exclusively (inside mu_) where the handle is dropped, shared by transport_lost.
    mutable std::shared_mutex handle_life_mu_;
    mutable std::mutex slot_mu_;
    std::shared_ptr<RealtimeController> slot_;
    // Every controller opened on the hand that may still be alive (under the session mutex).
    std::vector<std::weak_ptr<RealtimeController>> opened_;
};

}  // namespace kova::hand_native
