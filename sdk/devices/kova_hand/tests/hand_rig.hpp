// A first-generation hand connected the way the SDK manager's native connect builds it: hand
// session, handedness, the 13-resource table, an optional glove, the composite as a shared handle
// with set_arc_self right after, and a kind-2 client handle over it; all on the simulated bus.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kova/client/device_handle.hpp"
#include "kova/sdk/devices/kova_hand/composite.hpp"
#include "sim_fixture.hpp"

namespace kova::sdk::kova_hand::testing {

namespace sim = vedozuvicpp::sim;
using client::ClientError;
using Bytes8 = std::vector<std::uint8_t>;

struct Rig {
    std::shared_ptr<sim::SimHand> sim_hand;
    std::shared_ptr<sim::SimGlove> sim_glove;
    std::shared_ptr<hand_native::HandSession> session;
    std::shared_ptr<VedoZuviComposite> composite;
    std::shared_ptr<client::DeviceHandle> handle;
};

inline std::shared_ptr<VedoZuviComposite> build_composite(const std::shared_ptr<hand_native::HandSession>& session,
                                                          bool with_glove, bool arc_self = true) {
    auto byte = session->read_handedness();
    EXPECT_TRUE(byte.has_value());
    auto handedness = composite_handedness(*byte);
    EXPECT_TRUE(handedness.has_value());
    auto sn = session->read_serial();
    std::unique_ptr<hand_native::GloveSession> glove;
    if (with_glove) {
        auto g = hand_native::GloveSession::open("");
        EXPECT_TRUE(g.has_value());
        glove = std::move(*g);
    }
    auto c = std::make_shared<VedoZuviComposite>(kova_hand_capability(), *sn, session, std::move(glove), *handedness);
    if (arc_self) c->set_arc_self(c);
    return c;
}

// Positions that differ joint by joint, so a swapped or shifted joint shows.
inline sim::HandConfig distinct_positions() {
    sim::HandConfig cfg;
    for (int n = 0; n < 20; ++n) cfg.positions[n] = 0.1 + 0.01 * n;
    return cfg;
}

// A glove frame whose taxel n reads n + offset.
inline vedozuvicpp::tactile::Frame glove_frame(std::uint16_t sequence, std::uint32_t timestamp_ms, float offset) {
    vedozuvicpp::tactile::Frame f;
    f.handedness = 1;
    f.sequence = sequence;
    f.timestamp_ms = timestamp_ms;
    for (int row = 0; row < 24; ++row)
        for (int col = 0; col < 32; ++col) f.pressure[row][col] = static_cast<float>(row * 32 + col) + offset;
    return f;
}

class HandTest : public hand_native::testing::SimBus {
public:
    Rig connect(bool with_glove, sim::HandConfig cfg = {}) {
        Rig r;
        r.sim_hand = sim::add_hand(std::move(cfg));
        if (with_glove) r.sim_glove = sim::add_glove();
        auto s = hand_native::HandSession::open("");
        EXPECT_TRUE(s.has_value()) << s.error().to_string();
        r.session = *s;
        r.composite = build_composite(r.session, with_glove);
        client::DiscoveredDevice d{"native", r.composite->sn(), std::nullopt, client::TransportType::CppNative};
        r.handle = std::make_shared<client::DeviceHandle>(std::static_pointer_cast<client::CppNativeBackend>(r.composite),
                                                          "kova_hand", r.composite->sn(), d, std::nullopt,
                                                          kova_hand_capability());
        rigs_.push_back(r.composite);
        return r;
    }

    // Waits until every stream thread of the composite has finished.
    static bool threads_end(const VedoZuviComposite& c, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (c.stream_threads_alive() != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void TearDown() override {
        for (auto& c : rigs_) {
            c->disconnect();
            EXPECT_TRUE(threads_end(*c));
        }
        rigs_.clear();
        SimBus::TearDown();
    }

    std::vector<std::shared_ptr<VedoZuviComposite>> rigs_;
};

// Next sample within the limit, or nothing.
inline std::optional<client::EncodedSample> next_sample(client::SampleReceiver& rx,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = rx.try_recv();
        if (r) return *r;
        if (r.error().kind == rt::broadcast::TryRecvError::Closed) return std::nullopt;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace kova::sdk::kova_hand::testing
