// Library-side bridge functions of the hand and its realtime controller.
#include <exception>

#include "bridge_internal.hpp"
#include "kova/hand_native/command_checks.hpp"

namespace kova::hand_native {

using vedozuvicpp::device::Hand;

// Deleting the handle gives up its share of the Hand. The library object itself goes only when the
// last ControllerHandle holding it is gone too.
void HandHandleDeleter::operator()(HandHandle* h) const noexcept { delete h; }
void ControllerHandleDeleter::operator()(ControllerHandle* h) const noexcept { delete h; }

// Lists records with the hand's product id only; gloves have their own listing under
// kGloveProduct.
std::unique_ptr<UsbDeviceInfoVec> bridge_list_hand_devices() {
    auto v = std::make_unique<UsbDeviceInfoVec>();
    try {
        for (auto& r : usb_scan(kVendor, kHandProduct)) v->items.push_back({r.vid, r.pid, r.serial, r.bus, r.address});
    } catch (const std::exception&) {
        // The scan never fails; a listing that breaks half-way reports what it found.
    }
    return v;
}

std::size_t usb_device_info_vec_len(const UsbDeviceInfoVec& v) { return v.items.size(); }
// The index is checked: at throws std::out_of_range when i is not below the length, and nothing
// here turns that into a BridgeResult.
const UsbDeviceInfo& usb_device_info_vec_at(const UsbDeviceInfoVec& v, std::size_t i) { return v.items.at(i); }
std::uint16_t usb_device_info_vid(const UsbDeviceInfo& d) { return d.vid; }
std::uint16_t usb_device_info_pid(const UsbDeviceInfo& d) { return d.pid; }
std::string usb_device_info_serial(const UsbDeviceInfo& d) { return d.serial; }
std::uint8_t usb_device_info_bus(const UsbDeviceInfo& d) { return d.bus; }
std::uint8_t usb_device_info_address(const UsbDeviceInfo& d) { return d.address; }

// The wording is a format, not just a message: parse_native_error reads back the hex after vid=0x
// and pid=0x and the serial between sn=Some(" and the next quote. Serial AB12 ends the text with
// sn=Some("AB12"), an empty serial with sn=None, which parses to no serial.
std::string usb_not_found_text(std::uint16_t pid, std::string_view serial) {
    // The ids are spelled out as literals, so they must be changed together with kVendor,
    // kHandProduct and kGloveProduct. Any pid other than the hand's gets the glove text.
    std::string s = pid == kHandProduct ? "usb_not_found: vid=0x0483 pid=0x2000 sn=" : "usb_not_found: vid=0x0483 pid=0x5700 sn=";
    if (serial.empty()) return s + "None";
    return s + "Some(\"" + std::string(serial) + "\")";
}

// Scans first, so a missing hand is reported as not found without constructing a Hand. Failures
// leave as tagged text that parse_native_error can sort into UsbNotFound, UsbBusy or InitFailed.
BridgeResult<HandHandlePtr> bridge_open_hand(std::string_view serial) {
    try {
        const std::string sn(serial);
        const auto not_found = usb_not_found_text(kHandProduct, sn);
        const auto found = usb_scan(kVendor, kHandProduct);
        // A given serial must match a scanned one exactly; with no serial, one scanned hand of any
        // kind is enough.
        if (!sn.empty()) {
            bool listed = false;
            for (auto& r : found) listed = listed || r.serial == sn;
            if (!listed) return std::unexpected(not_found);
        } else if (found.empty()) {
            return std::unexpected(not_found);
        }
        try {
            auto hand = std::make_shared<Hand>(sn.empty() ? nullptr : sn.c_str());
            return HandHandlePtr(new HandHandle{std::move(hand)});
        } catch (const std::exception& e) {
            const std::string_view m = e.what();
            // The library's failure is sorted by words in its message, matched with case. A
            // message holding both "not found" and "busy" counts as not found, because this test
            // comes first.
            if (m.find("not found") != m.npos || m.find("not responding") != m.npos) return std::unexpected(not_found);
            if (m.find("busy") != m.npos || m.find("claimed") != m.npos) return std::unexpected(std::string("usb_busy"));
            return std::unexpected("init_failed: " + std::string(m));
        }
    } catch (const std::exception& e) {
        // Catches what the scan throws; failures of the Hand constructor are already handled by
        // the inner block.
        return std::unexpected("init_failed: " + std::string(e.what()));
    }
}

// Like the requests below, this relies on tagged to turn a library exception into "usb_io:
// <message>", which parse_native_error maps to UsbIo with the message kept.
BridgeResult<std::uint8_t> bridge_read_handedness(HandHandle& h) {
    return tagged("usb_io", [&] { return h.hand->read_handedness(); });
}
BridgeResult<std::uint32_t> bridge_read_firmware_version(HandHandle& h) {
    return tagged("usb_io", [&] { return h.hand->read_firmware_version(); });
}
BridgeResult<std::string> bridge_read_product_sn(HandHandle& h) {
    return tagged("usb_io", [&] { return h.hand->read_product_sn(); });
}
BridgeResult<float> bridge_read_input_voltage(HandHandle& h) {
    return tagged("usb_io", [&] { return h.hand->read_input_voltage(); });
}
BridgeResult<float> bridge_read_temperature(HandHandle& h) {
    return tagged("usb_io", [&] { return h.hand->read_temperature(); });
}
BridgeResult<Joints> bridge_read_joint_positions(HandHandle& h) {
    return tagged("usb_io", [&] { return h.hand->read_joint_positions(); });
}
BridgeResult<void> bridge_write_enabled(HandHandle& h, std::int32_t value) {
    return tagged("usb_io", [&] { h.hand->write_enabled(value); });
}
BridgeResult<void> bridge_clear_all_faults(HandHandle& h) {
    return tagged("usb_io", [&] { h.hand->clear_all_faults(); });
}
BridgeResult<void> bridge_set_effort_limit(HandHandle& h, double amps) {
    return tagged("usb_io", [&] { h.hand->set_effort_limit(amps); });
}
BridgeResult<Joints> bridge_get_effort_limits(HandHandle& h) {
    return tagged("usb_io", [&] { return h.hand->get_effort_limits(); });
}
BridgeResult<JointDiagnosticsWords> bridge_get_diagnostics(HandHandle& h) {
    return tagged("usb_io", [&] {
        const auto d = h.hand->get_diagnostics();
        // Filled by position, so this order must follow the field order of JointDiagnosticsWords.
        return JointDiagnosticsWords{d.bus_voltage, d.temperature, d.error_code};
    });
}
BridgeResult<SoftLimitValues> bridge_get_soft_limits(HandHandle& h) {
    return tagged("usb_io", [&] {
        const auto s = h.hand->get_soft_limits();
        // The upper limits come first; swapping the two would still compile if both have the same
        // type.
        return SoftLimitValues{s.upper, s.lower};
    });
}
namespace {

// A realtime exchange touches only the handler's cache, which keeps answering after the link is
// gone: a target would go nowhere and a position would be the last the hand sent. So once the
// library reports its transport lost, before or during the exchange, the exchange fails.
template <class F>
auto realtime_exchange(Hand& hand, F&& f) {
    return tagged("usb_io", [&] {
        // Stops a target from being handed to a cache whose link is already gone.
        hand.handler().throw_if_transport_error();
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            hand.handler().throw_if_transport_error();
        } else {
            auto r = f();
            // The result waits in r until the link is checked again, so a position read while the
            // transport was failing is dropped, not returned.
            hand.handler().throw_if_transport_error();
            return r;
        }
    });
}

}  // namespace

// Sends straight to the hand, with no controller involved; bridge_controller_set_targets is the
// way through one.
BridgeResult<void> bridge_realtime_set_targets(HandHandle& h, const Joints& targets) {
    return realtime_exchange(*h.hand, [&] { h.hand->realtime_set_targets(targets); });
}

bool bridge_hand_transport_lost(HandHandle& h) noexcept {
    try {
        return h.hand->handler().has_transport_error();
    } catch (...) {
        return true;  // a library that cannot say is not one to trust with the hand
    }
}

// The HandHandle holds one reference and each ControllerHandle another, so a use count of 3 means
// two controllers. A copy of h.hand kept anywhere else would be counted as a controller.
bool bridge_hand_has_controllers(const HandHandle& h) { return h.hand.use_count() > 1; }
std::size_t bridge_hand_controller_count(const HandHandle& h) {
    return static_cast<std::size_t>(h.hand.use_count() - 1);  // each controller holds the hand once
}

// The cutoff is checked before the library is called, so a bad value comes back as invalid_arg and
// a failure in the library as init_failed.
BridgeResult<ControllerHandlePtr> bridge_open_controller(HandHandle& h, bool upstream, double cutoff_hz) {
    if (auto refusal = cutoff_refusal(cutoff_hz); !refusal.empty()) return std::unexpected("invalid_arg: " + refusal);
    return tagged("init_failed", [&] {
        auto op = h.hand->open_controller(upstream, cutoff_hz);
        // Copying h.hand here is what raises the count read by bridge_hand_has_controllers. When
        // open_controller throws, no handle is made and the count stays as it was.
        return ControllerHandlePtr(new ControllerHandle{h.hand, std::move(op)});
    });
}

BridgeResult<void> bridge_controller_set_targets(ControllerHandle& c, const Joints& targets) {
    return realtime_exchange(*c.hand, [&] { c.op->set_target_positions(targets); });
}

// Fails once the transport is lost, even though the operator could still answer from its cache.
BridgeResult<Joints> bridge_controller_get_positions(ControllerHandle& c) {
    return realtime_exchange(*c.hand, [&] { return c.op->get_actual_positions(); });
}

}  // namespace kova::hand_native
