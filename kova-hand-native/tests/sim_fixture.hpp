// Test fixture: an empty simulated bus, manual realtime stepping, and the bridge's USB scan
// pointed at the simulated bus.
#pragma once

#include <gtest/gtest.h>

#include "kova/hand_native/bridge.hpp"
#include "sim_scan.hpp"
#include "vorevirarevezo/sim.hpp"

namespace kova::hand_native::testing {

namespace sim = vedozuvicpp::sim;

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
