/*
 * Gives callers a session on one hand in which bridge failures come back as error values. The
 * session mutex orders the work on the hand, a second lock guards the controller slot, and a third
 * guards the handle's lifetime so that transport state can be asked for during a long call.
 * Targets go through the controller in the slot if there is one, otherwise straight to the hand.
 * Controllers must be detached before the hand is released, and the two ways of closing differ in
 * whether they refuse or force this.
 */
#include "kova/hand_native/hand/session.hpp"

#include <utility>

#include "kova/hand_native/command_checks.hpp"

namespace kova::hand_native {

namespace {

NativeError detached_controller() {
    return NativeError::with_message(NativeError::Kind::FeatureUnsupported, "RealtimeController already detached");
}

}  // namespace

NativeResult<void> RealtimeController::set_targets(const Joints& targets) {
    // Checked before the lock is taken, so bad targets are refused even on a detached controller.
    if (auto ok = check_targets(targets); !ok) return ok;
    std::lock_guard l(mu_);
    if (!handle_) return std::unexpected(detached_controller());
    return native_result_from_bridge(bridge_controller_set_targets(*handle_, targets));
}

// Turns the flat result into rows of four, so value 6 lands in row 1, column 2.
NativeResult<JointRows> RealtimeController::get_positions() {
    std::lock_guard l(mu_);
    if (!handle_) return std::unexpected(detached_controller());
    auto r = native_result_from_bridge(bridge_controller_get_positions(*handle_));
    if (!r) return std::unexpected(std::move(r.error()));
    JointRows rows;
    for (std::size_t n = 0; n < 20; ++n) rows[n / 4][n % 4] = (*r)[n];
    return rows;
}

// A second call finds no handle and does nothing. Later calls to set targets or get positions
// return the detached error.
void RealtimeController::detach() {
    std::lock_guard l(mu_);
    handle_.reset();  // the operator's destructor runs the detach sequence, under the lock
}

std::vector<UsbDeviceInfo> HandSession::list_devices() {
    auto list = bridge_list_hand_devices();
    std::vector<UsbDeviceInfo> out;
    for (std::size_t i = 0; i < usb_device_info_vec_len(*list); ++i) {
        const auto& d = usb_device_info_vec_at(*list, i);
        out.push_back({usb_device_info_vid(d), usb_device_info_pid(d), usb_device_info_serial(d),
                       usb_device_info_bus(d), usb_device_info_address(d)});
    }
    return out;
}

NativeResult<std::shared_ptr<HandSession>> HandSession::open(std::string_view serial) {
    auto h = native_result_from_bridge(bridge_open_hand(serial));
    if (!h) return std::unexpected(std::move(h.error()));
    return std::make_shared<HandSession>(std::move(*h));
}

// The pointer is borrowed and ends with drop_handle(), so a caller must hold the session mutex for
// as long as it uses it.
NativeResult<HandHandle*> HandSession::hand_handle_from_bridge() {
    if (!handle_) return std::unexpected(NativeError::of(NativeError::Kind::SessionClosed));
    return handle_.get();
}

NativeResult<void> HandSession::write_enabled(bool enable) {
    return with_hand([&](HandHandle& h) { return bridge_write_enabled(h, enable ? 1 : 0); });
}
NativeResult<std::uint8_t> HandSession::read_handedness() {
    return with_hand([](HandHandle& h) { return bridge_read_handedness(h); });
}
NativeResult<std::string> HandSession::read_serial() {
    return with_hand([](HandHandle& h) { return bridge_read_product_sn(h); });
}
NativeResult<std::uint32_t> HandSession::read_firmware_version() {
    return with_hand([](HandHandle& h) { return bridge_read_firmware_version(h); });
}
NativeResult<float> HandSession::read_input_voltage() {
    return with_hand([](HandHandle& h) { return bridge_read_input_voltage(h); });
}
NativeResult<float> HandSession::read_temperature() {
    return with_hand([](HandHandle& h) { return bridge_read_temperature(h); });
}
NativeResult<Joints> HandSession::read_joint_positions() {
    return with_hand([](HandHandle& h) { return bridge_read_joint_positions(h); });
}
NativeResult<void> HandSession::clear_all_faults() {
    return with_hand([](HandHandle& h) { return bridge_clear_all_faults(h); });
}
// The limit is checked before the hand is touched, so a bad value is reported even on a closed
// session.
NativeResult<void> HandSession::set_effort_limit(double amps) {
    if (auto ok = check_effort_limit(amps); !ok) return ok;
    return with_hand([&](HandHandle& h) { return bridge_set_effort_limit(h, amps); });
}
NativeResult<Joints> HandSession::get_effort_limits() {
    return with_hand([](HandHandle& h) { return bridge_get_effort_limits(h); });
}
NativeResult<JointDiagnosticsWords> HandSession::get_diagnostics() {
    return with_hand([](HandHandle& h) { return bridge_get_diagnostics(h); });
}
NativeResult<SoftLimitValues> HandSession::get_soft_limits() {
    return with_hand([](HandHandle& h) { return bridge_get_soft_limits(h); });
}

NativeResult<void> HandSession::set_target_position(const JointRows& targets) {
    Joints flat;
    for (std::size_t n = 0; n < 20; ++n) flat[n] = targets[n / 4][n % 4];
    if (auto ok = check_targets(flat); !ok) return ok;
    // Held for the whole call, so the hand cannot be closed between choosing the route and sending
    // the targets.
    std::lock_guard l(mu_);
    std::shared_ptr<RealtimeController> c;
    {
        std::lock_guard sl(slot_mu_);
        // Copying the pointer keeps the controller alive while the slot lock is already free. The
        // extra owner cannot upset the use count in close(), which needs the session mutex held
        // here.
        c = slot_;
    }
    if (c) return c->set_targets(flat);
    auto h = hand_handle_from_bridge();
    if (!h) return std::unexpected(std::move(h.error()));
    return native_result_from_bridge(bridge_realtime_set_targets(**h, flat));
}

NativeResult<std::shared_ptr<RealtimeController>> HandSession::open_controller(bool upstream, double cutoff_hz) {
    std::lock_guard l(mu_);
    auto h = hand_handle_from_bridge();
    if (!h) return std::unexpected(std::move(h.error()));
    auto c = native_result_from_bridge(bridge_open_controller(**h, upstream, cutoff_hz));
    if (!c) return std::unexpected(std::move(c.error()));
    auto controller = std::make_shared<RealtimeController>(std::move(*c));
    // Weak pointers do not keep controllers alive; dropping the expired ones first stops the list
    // from growing with every open.
    std::erase_if(opened_, [](const auto& w) { return w.expired(); });
    // Noted only so that close_detaching_controllers() can find it. The slot stays as it is until
    // attach_controller() is called.
    opened_.push_back(controller);
    return controller;
}

// Lock order: the session mutex, then the slot lock. A replaced controller is released after
// both (its release may detach it from the hand).
void HandSession::attach_controller(std::shared_ptr<RealtimeController> controller) {
    // Must stay declared above both guards: locals are destroyed in reverse order, so this one
    // goes after the locks are released.
    std::shared_ptr<RealtimeController> old;
    std::lock_guard l(mu_);
    std::lock_guard sl(slot_mu_);
    old = std::exchange(slot_, std::move(controller));
}

void HandSession::clear_controller_slot() {
    std::shared_ptr<RealtimeController> old;
    std::lock_guard l(mu_);
    std::lock_guard sl(slot_mu_);
    old = std::move(slot_);
}

// Takes the slot lock alone, so it need not wait for a call that holds the session mutex.
bool HandSession::has_controller() const {
    std::lock_guard sl(slot_mu_);
    return slot_ != nullptr;
}

// Refuses while a controller is in use outside the slot. On a session already closed, with an
// empty slot, it succeeds and changes nothing.
NativeResult<void> HandSession::close() {
    std::lock_guard l(mu_);
    std::shared_ptr<RealtimeController> last;
    {
        std::lock_guard sl(slot_mu_);
        // Everything is checked before anything changes: a refused close leaves the slot as it was.
        if (slot_ && slot_.use_count() > 1) return std::unexpected(NativeError::of(NativeError::Kind::ControllerAlive));
        // The controller in the slot is allowed for: a count of 1 passes with a filled slot but is
        // refused with an empty one, and 2 is refused either way.
        const std::size_t in_slot = slot_ ? 1 : 0;
        if (handle_ && bridge_hand_controller_count(*handle_) > in_slot)
            return std::unexpected(NativeError::of(NativeError::Kind::ControllerAlive));
        last = std::move(slot_);
    }
    last.reset();  // the last owner: detaches before the hand goes
    drop_handle();
    return {};
}

// Never refuses: controllers still held elsewhere are detached too, and their holders get the
// detached error from then on. Detaching comes before drop_handle(), since it still needs the
// hand.
void HandSession::close_detaching_controllers() {
    std::shared_ptr<RealtimeController> last;
    std::lock_guard l(mu_);
    {
        std::lock_guard sl(slot_mu_);
        last = std::move(slot_);
    }
    // The list is swapped for an empty one, and lock() skips controllers that are already gone.
    for (auto& w : std::exchange(opened_, {}))
        if (auto c = w.lock()) c->detach();
    last.reset();
    drop_handle();
}

void HandSession::drop_handle() {
    HandHandlePtr gone;
    {
        // Exclusive, so it waits for a running transport_lost() to finish with the handle before
        // taking it away.
        std::unique_lock life(handle_life_mu_);
        gone = std::move(handle_);
    }
    // Destroyed outside the lifetime lock: the hand's close may wait for the library's threads.
}

// Avoids the session mutex, so it can answer while a long request is under way. After closing it
// returns false.
bool HandSession::transport_lost() const {
    std::shared_lock life(handle_life_mu_);
    return handle_ && bridge_hand_transport_lost(*handle_);
}

bool HandSession::is_open() const {
    std::lock_guard l(mu_);
    return handle_ != nullptr;
}

}  // namespace kova::hand_native
