// The bridge's USB listing over the stand-in's simulated bus (a device that cannot be opened
// shows no serial, as libusb would give none).
#pragma once

#include <cstdint>
#include <vector>

#include "kova/hand_native/bridge.hpp"
#include "vorevirarevezo/sim.hpp"

namespace kova::hand_native::testing {

inline std::vector<UsbScanRecord> sim_scan(std::uint16_t vid, std::uint16_t pid) {
    std::vector<UsbScanRecord> out;
    for (auto& d : vedozuvicpp::sim::usb_devices())
        if (d.vid == vid && d.pid == pid) out.push_back({d.vid, d.pid, d.bus, d.address, d.openable ? d.serial : ""});
    return out;
}

}  // namespace kova::hand_native::testing
