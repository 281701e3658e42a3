// Test fixture: an empty simulated bus, manual realtime stepping, and the bridge's USB scan
// pointed at the simulated bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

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

using Writes = std::vector<std::pair<std::uint16_t, std::uint64_t>>;

// Register id of entry `off` of joint j of finger f.
constexpr std::uint16_t jid(int f, int j, int off) { return static_cast<std::uint16_t>(21 + 64 * f + 16 * j + off); }

inline Writes writes_of(const sim::SimHand& h) {
    Writes w;
    for (auto& r : h.writes()) w.emplace_back(r.id, r.value);
    return w;
}

// `value` to one entry of every joint, in walk order.
inline void all_joints(Writes& w, int off, std::uint64_t value) {
    for (int f = 0; f < 5; ++f)
        for (int j = 0; j < 4; ++j) w.emplace_back(jid(f, j, off), value);
}

}  // namespace kova::hand_native::testing
