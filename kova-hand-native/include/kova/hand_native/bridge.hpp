// The native bridge: the only functions that call the device library. Each one catches every
// standard exception and reports it as text ("<tag>: <message>" or a bare tag).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/hand_native/error.hpp"

namespace kova::hand_native {

using Joints = std::array<double, 20>;  // finger-major: index = 4 * finger + joint
using JointWords = std::array<std::uint32_t, 20>;

struct HandHandle;
struct GloveHandle;
struct ControllerHandle;
struct HandHandleDeleter {
    void operator()(HandHandle* h) const noexcept;
};
struct GloveHandleDeleter {
    void operator()(GloveHandle* h) const noexcept;
};
struct ControllerHandleDeleter {
    void operator()(ControllerHandle* h) const noexcept;
};
using HandHandlePtr = std::unique_ptr<HandHandle, HandHandleDeleter>;
using GloveHandlePtr = std::unique_ptr<GloveHandle, GloveHandleDeleter>;
using ControllerHandlePtr = std::unique_ptr<ControllerHandle, ControllerHandleDeleter>;

struct UsbDeviceInfo {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;  // empty when the device could not be opened or has none
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};
struct UsbDeviceInfoVec {
    std::vector<UsbDeviceInfo> items;
};
struct TactileInfo {
    std::string serial;
};
struct TactileInfoVec {
    std::vector<TactileInfo> items;
};

struct JointDiagnosticsWords {
    JointWords bus_voltage{};
    JointWords temperature{};
    JointWords error_code{};
};
struct SoftLimitValues {
    Joints upper{};
    Joints lower{};
};
struct GloveDiagnostics {
    std::uint32_t uptime_ms = 0;
    std::uint64_t frame_count = 0;
    std::uint32_t crc_err_count = 0;
    std::uint32_t dropout_count = 0;
    std::uint32_t usb_reset_count = 0;
};

// ---- hand scan and open
std::unique_ptr<UsbDeviceInfoVec> bridge_list_hand_devices();
std::size_t usb_device_info_vec_len(const UsbDeviceInfoVec& v);
const UsbDeviceInfo& usb_device_info_vec_at(const UsbDeviceInfoVec& v, std::size_t i);
std::uint16_t usb_device_info_vid(const UsbDeviceInfo& d);
std::uint16_t usb_device_info_pid(const UsbDeviceInfo& d);
std::string usb_device_info_serial(const UsbDeviceInfo& d);
std::uint8_t usb_device_info_bus(const UsbDeviceInfo& d);
std::uint8_t usb_device_info_address(const UsbDeviceInfo& d);

BridgeResult<HandHandlePtr> bridge_open_hand(std::string_view serial);

// ---- hand reads and writes (tag usb_io)
BridgeResult<std::uint8_t> bridge_read_handedness(HandHandle& hand);
BridgeResult<std::uint32_t> bridge_read_firmware_version(HandHandle& hand);
BridgeResult<std::string> bridge_read_product_sn(HandHandle& hand);
BridgeResult<float> bridge_read_input_voltage(HandHandle& hand);
BridgeResult<float> bridge_read_temperature(HandHandle& hand);
BridgeResult<Joints> bridge_read_joint_positions(HandHandle& hand);
BridgeResult<void> bridge_write_enabled(HandHandle& hand, std::int32_t value);
BridgeResult<void> bridge_clear_all_faults(HandHandle& hand);
BridgeResult<void> bridge_set_effort_limit(HandHandle& hand, double amps);
BridgeResult<Joints> bridge_get_effort_limits(HandHandle& hand);
BridgeResult<JointDiagnosticsWords> bridge_get_diagnostics(HandHandle& hand);
BridgeResult<SoftLimitValues> bridge_get_soft_limits(HandHandle& hand);
// Realtime exchanges (this one and the controller's set and get) fail with usb_io while the
// library reports its transport lost.
BridgeResult<void> bridge_realtime_set_targets(HandHandle& hand, const Joints& targets);
// Whether the library reports the hand's transport lost (the cable pulled, the device gone).
// Safe beside any other call on the hand, so it needs none of the session's locks.
bool bridge_hand_transport_lost(HandHandle& hand) noexcept;
// Whether realtime controllers opened on this hand are still alive.
bool bridge_hand_has_controllers(const HandHandle& hand);
// How many controllers opened on the hand are still alive.
std::size_t bridge_hand_controller_count(const HandHandle& hand);

// ---- realtime controller
BridgeResult<ControllerHandlePtr> bridge_open_controller(HandHandle& hand, bool upstream, double cutoff_hz);
BridgeResult<void> bridge_controller_set_targets(ControllerHandle& controller, const Joints& targets);
BridgeResult<Joints> bridge_controller_get_positions(ControllerHandle& controller);

// ---- tactile glove
std::unique_ptr<TactileInfoVec> bridge_list_glove_devices();
std::size_t tactile_info_vec_len(const TactileInfoVec& v);
const TactileInfo& tactile_info_vec_at(const TactileInfoVec& v, std::size_t i);
std::string tactile_info_serial(const TactileInfo& t);

BridgeResult<GloveHandlePtr> bridge_open_glove(std::string_view serial);
// Frames go to kova_hand_native_push_tactile_frame with `context`. The library's callback holds
// `keep_alive` (the owner of what context points to): the library may call it after stop.
BridgeResult<void> glove_start_streaming(GloveHandle& glove, std::uintptr_t context,
                                         std::shared_ptr<const void> keep_alive = nullptr);
BridgeResult<void> bridge_glove_stop_streaming(GloveHandle& glove);
BridgeResult<std::string> glove_get_device_info(GloveHandle& glove, std::span<std::uint8_t> hw_revision,
                                                std::span<std::uint8_t> fw_version);
BridgeResult<std::uint8_t> bridge_glove_get_handedness(GloveHandle& glove);
BridgeResult<GloveDiagnostics> bridge_glove_get_diagnostics(GloveHandle& glove);

// ---- USB enumeration seam (libusb by default; tests list a simulated bus instead)
struct UsbScanRecord {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::string serial;
};
using UsbScanFn = std::vector<UsbScanRecord> (*)(std::uint16_t vid, std::uint16_t pid);
void set_usb_scan(UsbScanFn fn);  // nullptr restores libusb
std::vector<UsbScanRecord> libusb_scan(std::uint16_t vid, std::uint16_t pid);

}  // namespace kova::hand_native

extern "C" {
// Called on the glove library's streaming thread for every frame; context is the session's
// TactileFrameSink. pressure points at 24 x 32 floats, row after row.
void kova_hand_native_push_tactile_frame(void* context, std::uint8_t handedness, std::uint16_t sequence,
                                         std::uint32_t timestamp_ms, const float* pressure);
}
