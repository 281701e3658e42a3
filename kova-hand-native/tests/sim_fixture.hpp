// Test fixture: an empty simulated bus, manual realtime stepping, and the bridge's USB scan
// pointed at the simulated bus.
#pragma once

#include <gtest/gtest.h>

#include "kova/hand_native/bridge.hpp"
#include "vorevirarevezo/sim.hpp"

namespace kova::hand_native::testing {

namespace sim = vedozuvicpp::sim;

inline std::vector<UsbScanRecord> sim_scan(std::uint16_t vid, std::uint16_t pid) {
    std::vector<UsbScanRecord> out;
    for (auto& d : sim::usb_devices())
        if (d.vid == vid && d.pid == pid) out.push_back({d.vid, d.pid, d.bus, d.address, d.openable ? d.serial : ""});
    return out;
}

class SimBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        set_usb_scan(&sim_scan);
    }
    void TearDown() override {
        set_usb_scan(nullptr);
        sim::reset();
    }
};

}  // namespace kova::hand_native::testing
