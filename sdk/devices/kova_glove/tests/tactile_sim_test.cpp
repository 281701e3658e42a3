// The tactile handlers on the simulated glove: its tactile and tactile_zones streams through the hub
// into the handlers (the skeleton is fed by hand: its handler lives elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/core/postcard.hpp"
#include "kova/client/manager.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/glove_tactile.hpp"
#include "kova/sdk/subscription_hub.hpp"
#include "log_capture.hpp"
#include "sim_device.hpp"
#include "sim_process.hpp"
#include "test_backend.hpp"

namespace {

using namespace std::chrono_literals;
namespace schemas = kova::core::schemas;
namespace alg = kova::algorithms;
namespace sdk = kova::sdk;
using kova::sdk::SampleReceiver;

// Cells the simulated glove marks invalid.
constexpr std::size_t kInvalidCells[] = {0, 30, 372, 713, 743};

struct SimGlove {
    explicit SimGlove(const char* side, std::vector<std::string> extra = {}) : sim(with(side, std::move(extra))) {
        sdk::test::private_home();
        device = sdk::device_new(sdk::test::connect_sim(manager, sim, "glove"));
    }
    ~SimGlove() { sdk::unregister_device(device.sn); }

    SampleReceiver topic(const char* name) {
        auto sub = sdk::subscribe_topic(device.sn, name, device.handle);
        if (!sub) throw std::runtime_error(sub.error().to_string());
        return std::move(sub->receiver);
    }
    void legacy(bool on) { sim.command({{"cmd", "tactile_layout"}, {"legacy", on}}); }
    static std::vector<std::string> with(const char* side, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--profile", "glove", "--side", side});
        return extra;
    }

    kova::test::SimProcess sim;
    kova::client::ClientManager manager;
    sdk::Device device;
};

// The next sample, decoded; none on a timeout or a closed channel. The default bound is only
// reached by a stream that stopped (a loaded machine holds samples back for seconds).
template <class T>
std::optional<T> next(SampleReceiver& rx, std::chrono::milliseconds within = 30000ms) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        auto r = rx.try_recv();
        if (r) {
            auto v = kova::core::decode_postcard<T>(**r);
            EXPECT_TRUE(v.has_value());
            return v ? std::optional<T>(std::move(*v)) : std::nullopt;
        }
        if (r.error().kind == kova::rt::broadcast::TryRecvError::Closed) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

void drain(SampleReceiver& rx) {
    while (rx.try_recv() || rx.try_recv().error().kind == kova::rt::broadcast::TryRecvError::Lagged) {
    }
}

TEST(TactileOnSimGlove, ResidualAndBinaryFollowTheStreamAndRefuseTheLegacyLayout) {
    SimGlove glove("left");
    const auto& rt = sdk::hub_runtime_handle();
    auto residual = sdk::glove::new_tactile_residual_handler(glove.topic("tactile"), glove.device.param_store, {}, rt);
    ASSERT_TRUE(residual);
    auto binary = sdk::glove::new_tactile_binary_handler(residual->resubscribe(), glove.device.param_store, {}, rt);
    ASSERT_TRUE(binary);

    // No joint angles: the zero output, with the glove's invalid cells at -1.
    auto r = next<schemas::TactileResidual>(*residual);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 744u);
    EXPECT_EQ(r->header.frame_id, "tactile");
    EXPECT_GT(r->header.timestamp_us, 0u);
    for (std::size_t i = 0; i < r->data.size(); ++i) {
        const bool invalid = std::find(std::begin(kInvalidCells), std::end(kInvalidCells), i) != std::end(kInvalidCells);
        ASSERT_EQ(r->data[i], invalid ? -1.0f : 0.0f) << i;
    }
    auto b = next<schemas::TactileBinary>(*binary);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data.size(), 744u);
    EXPECT_EQ(b->data[30], -1.0f);
    EXPECT_EQ(b->data[31], 0.0f);  // the default model never reports contact

    kova_test::LogCapture logs;
    glove.legacy(true);
    // Frames of the current layout may still be on their way: once a legacy one was refused, none
    // is. Both outputs are read meanwhile (at a full output a handler waits for its reader).
    for (int i = 0; i < 3000 && logs.count("tactile_len_mismatch") == 0; ++i) {
        drain(*residual);
        drain(*binary);
        std::this_thread::sleep_for(10ms);
    }
    drain(*residual);
    EXPECT_FALSE(next<schemas::TactileResidual>(*residual, 300ms));
    EXPECT_EQ(logs.count("tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). sn=" +
                         glove.device.sn + " topic=tactile schema_id=0x0100 actual=768"),
              1u);
    glove.legacy(false);
    EXPECT_TRUE(next<schemas::TactileResidual>(*residual));
    EXPECT_EQ(logs.count("tactile_len_mismatch"), 1u);
}

TEST(TactileOnSimGlove, ZonesCacheFeedsThePointCloud) {
    for (const char* side : {"left", "right"}) {
        SCOPED_TRACE(side);
        SimGlove glove(side);
        const auto& rt = sdk::hub_runtime_handle();
        auto zones = sdk::glove::new_tactile_zones_cache_handler(glove.topic("tactile_zones"), glove.device.param_store, {}, rt);
        ASSERT_TRUE(zones);
        auto [sk_tx, sk_rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(16);
        sdk::DepParams deps{{"hand_side", kova::core::postcard_to_vec(std::string(side))}};
        auto cloud = sdk::glove::new_tactile_point_cloud_handler(std::move(sk_rx), glove.device.param_store, deps, rt);
        ASSERT_TRUE(cloud);

        auto z = next<schemas::TactileZones>(*zones);
        ASSERT_TRUE(z);
        EXPECT_EQ(z->palm.size(), 308u);
        EXPECT_EQ(z->pinky.size(), 55u);

        schemas::HandSkeleton sk;
        sk.header.seq = 77;
        sk.header.timestamp_us = 0;  // the newest cached frame
        sk.joints.resize(21);
        for (std::size_t j = 0; j < 21; ++j) sk.joints[j].pose.position = {0.004f * j, 0.0f, 0.001f * j};
        ASSERT_TRUE(sk_tx.send(sdk::make_sample(kova::core::postcard_to_vec(sk))));
        auto pc = next<schemas::PointCloud>(*cloud);
        ASSERT_TRUE(pc);
        EXPECT_EQ(pc->header.seq, 77u);
        EXPECT_GT(pc->header.timestamp_us, 0u);
        EXPECT_EQ(pc->frame_id, std::string(side) == "right" ? "r_wrist" : "l_wrist");
        ASSERT_EQ(pc->data.size(), 8416u);

        // The legacy layout empties the cache: the cloud waits again.
        kova_test::LogCapture logs;
        glove.legacy(true);
        // The zones are read meanwhile: at a full output the handler waits for its reader and
        // takes no frame (on a slow machine the output filled while the cloud was awaited).
        for (int i = 0; i < 3000 && alg::tactile_zones_cache().frames(glove.device.sn) != 0; ++i) {
            drain(*zones);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(alg::tactile_zones_cache().frames(glove.device.sn), 0u);
        std::this_thread::sleep_for(100ms);
        drain(*zones);
        ASSERT_TRUE(sk_tx.send(sdk::make_sample(kova::core::postcard_to_vec(sk))));
        EXPECT_FALSE(next<schemas::PointCloud>(*cloud, 300ms));
        EXPECT_EQ(logs.count("tactile_len_mismatch: legacy 768 TactileZones [308, 60, 54, 60, 54, 55]"), 1u);
        EXPECT_EQ(logs.count("tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts=0)"), 1u);
        EXPECT_FALSE(next<schemas::TactileZones>(*zones, 200ms));
    }
}

TEST(TactileOnSimGlove, ZonesCacheThroughTheHub) {
    SimGlove glove("left");
    auto sub = sdk::subscribe_typed<schemas::TactileZones>(glove.device, "tactile_zones_cache");
    ASSERT_TRUE(sub) << sub.error().to_string();
    std::optional<schemas::TactileZones> got;
    for (int i = 0; i < 15000 && !got; ++i) {
        auto r = sub->try_recv();
        if (r) got = std::move(*r);
        else std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->palm.size(), 308u);
    EXPECT_EQ(got->thumb.size(), 50u);
    for (int i = 0; i < 3000 && alg::tactile_zones_cache().frames(glove.device.sn) < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(alg::tactile_zones_cache().frames(glove.device.sn), 3u);
}

// Polls a typed subscription until a value comes or `within` passes.
template <class T>
std::optional<T> poll(sdk::Subscription<T>& sub, std::chrono::milliseconds within = 30000ms) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        auto r = sub.try_recv();
        if (r) return std::move(*r);
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Points of a cloud whose pressure is NaN (not measured).
int unmeasured_points(const schemas::PointCloud& pc) {
    int n = 0;
    for (std::size_t i = 0; i + 16 <= pc.data.size(); i += 16) {
        float pressure = 0;
        std::memcpy(&pressure, pc.data.data() + i + 12, 4);
        n += std::isnan(pressure);
    }
    return n;
}

// The glove's tactile_zones stream stops while its EMF stream goes on (a failed tactile module):
// no cloud stamped more than the bound (a few periods of the zones stream) after the last zones
// frame carries that frame's pressures as current; each has every pressure NaN, its points and
// time still the skeleton's. Once the stream sends again the pressures are current, and when it
// stops a second time the bound is what it was the first time: the stop that lies in the cached
// frames does not lengthen it.
TEST(TactileOnSimGlove, ACloudAfterTheZonesStopCarriesNoOldPressures) {
    SimGlove glove("left");
    auto cloud = sdk::subscribe_typed<schemas::PointCloud>(glove.device, "tactile_point_cloud");
    ASSERT_TRUE(cloud) << cloud.error().to_string();
    auto zones = sdk::subscribe_typed<schemas::TactileZones>(glove.device, "tactile_zones");
    ASSERT_TRUE(zones) << zones.error().to_string();
    std::uint64_t last_zones = 0;
    auto zones_seen = [&] {
        bool any = false;
        while (auto z = zones->try_recv()) {
            last_zones = std::max(last_zones, z->header.timestamp_us);
            any = true;
        }
        return any;
    };
    // A current cloud (every pressure measured) while the zones come.
    auto current_cloud = [&] {
        last_zones = 0;
        for (int i = 0; i < 15000; ++i) {
            zones_seen();
            if (auto pc = cloud->try_recv(); pc && pc->data.size() == 8416u && unmeasured_points(*pc) == 0 && last_zones > 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    ASSERT_TRUE(current_cloud());

    // Stops the stream; the bound, once every clouds after it carried no pressures for a while.
    auto stop = [&](std::chrono::milliseconds watch) {
        glove.sim.command({{"cmd", "tactile_zones"}, {"on", false}});
        // Frames on their way still come: the last one is known once none came for 300 ms.
        for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet < 300ms;) {
            if (zones_seen()) quiet = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(2ms);
        }
        const std::uint64_t bound = alg::tactile_zones_cache().current_within_us(glove.device.sn);
        int after = 0;
        // The whole watch, and on past it (a slow build may publish few clouds) until enough came.
        const auto from = std::chrono::steady_clock::now();
        for (auto now = from; now < from + watch || (after <= 10 && now < from + 30s); now = std::chrono::steady_clock::now()) {
            EXPECT_FALSE(zones_seen()) << "the stopped zones stream sent a frame";
            while (auto pc = cloud->try_recv()) {
                EXPECT_EQ(pc->data.size(), 8416u);
                if (pc->header.timestamp_us <= last_zones + bound) continue;
                ++after;
                EXPECT_EQ(unmeasured_points(*pc), 526) << "cloud " << pc->header.timestamp_us - last_zones << " us after the last zones frame";
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GT(after, 10);
        return bound;
    };
    const std::uint64_t first_bound = stop(1500ms);
    glove.sim.command({{"cmd", "tactile_zones"}, {"on", true}});
    ASSERT_TRUE(current_cloud());
    // 200 ms of frames, then the second stop.
    for (const auto until = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < until;) {
        zones_seen();
        std::this_thread::sleep_for(2ms);
    }
    // Had the first stop's gap counted, the bound would be the cap; a loaded machine's late
    // arrivals may widen it some, never to that.
    EXPECT_LT(stop(800ms), std::max<std::uint64_t>(2 * first_bound, alg::TactileZonesCache::kArrivalBoundCapUs / 2));
    glove.sim.command({{"cmd", "tactile_zones"}, {"on", true}});
    EXPECT_TRUE(current_cloud());
}

// The zones stream stops, then the stamps cannot tell its last frame old: the glove's clock steps
// back 10 s (a time sync after an NTP step; the skeleton's stamps follow it, the cached frame's
// stay ahead of them), or the tactile module stamps its frames 0. Every cloud computed once the
// last zones frame is far past the bound carried that frame's pressures as current, for good. Now
// none does. Beside it, the running stream keeps its pressures through a step back or forward and
// while it is stamped 0.
TEST(TactileOnSimGlove, AStoppedZonesStreamGivesNoPressuresWhateverItsStamps) {
    SimGlove glove("right");
    auto cloud = sdk::subscribe_typed<schemas::PointCloud>(glove.device, "tactile_point_cloud");
    ASSERT_TRUE(cloud) << cloud.error().to_string();
    auto zones = sdk::subscribe_typed<schemas::TactileZones>(glove.device, "tactile_zones");
    ASSERT_TRUE(zones) << zones.error().to_string();
    auto zones_seen = [&] {
        bool any = false;
        while (zones->try_recv()) any = true;
        return any;
    };
    std::int64_t skew_us = 0;
    auto step = [&](std::int64_t back_us) {
        skew_us += back_us;
        glove.sim.command({{"cmd", "clock"}, {"skew_us", skew_us}});
    };
    // A cloud with every pressure measured, computed after this call (the first one after the
    // call may have been under way before it).
    auto measured_cloud = [&] {
        while (cloud->try_recv()) {}
        int after = 0;
        for (int i = 0; i < 15000; ++i) {
            zones_seen();
            if (auto pc = cloud->try_recv(); pc && after++ > 0 && unmeasured_points(*pc) == 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    // Stops the stream; once none came for 1 s (twenty times the bound of a 100 Hz stream, room
    // for a zones handler held back on a loaded machine) `then` runs, and every cloud computed
    // after it, for a while, has no pressure measured.
    auto stop = [&](const std::function<void()>& then) {
        glove.sim.command({{"cmd", "tactile_zones"}, {"on", false}});
        for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet < 1s;) {
            if (zones_seen()) quiet = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(2ms);
        }
        then();
        while (cloud->try_recv()) {}
        int judged = 0, first = true;
        const auto from = std::chrono::steady_clock::now();
        for (auto now = from; now < from + 1500ms || (judged <= 10 && now < from + 30s); now = std::chrono::steady_clock::now()) {
            EXPECT_FALSE(zones_seen()) << "the stopped zones stream sent a frame";
            while (auto pc = cloud->try_recv()) {
                if (std::exchange(first, false)) continue;
                ++judged;
                EXPECT_EQ(unmeasured_points(*pc), 526) << "cloud " << judged << " after the zones stopped";
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GT(judged, 10);
        glove.sim.command({{"cmd", "tactile_zones"}, {"on", true}});
    };

    // The stream's rate is learned before the first stop: until a second zones frame shows it, a
    // frame counts as current for 1.5 s (a slow stream is not blanked at its start), longer than
    // the wait below.
    ASSERT_TRUE(measured_cloud());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(measured_cloud());
    {
        SCOPED_TRACE("clock 10 s back after the stop");
        stop([&] { step(10'000'000); });
        EXPECT_TRUE(measured_cloud());
    }
    {
        SCOPED_TRACE("clock 600 s forward, then back, with the stream running");
        step(-600'000'000);
        EXPECT_TRUE(measured_cloud());
        step(600'000'000);
        EXPECT_TRUE(measured_cloud());
    }
    {
        SCOPED_TRACE("zones stamped 0");
        glove.sim.command({{"cmd", "tactile_zones"}, {"stamp_zero", true}});
        // Until every cached frame is stamped 0 (64 of them, 0.64 s at 100 Hz): a stamped one
        // left from before would still show its age.
        for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
            zones_seen();
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(measured_cloud());
        stop([] {});
        EXPECT_TRUE(measured_cloud());
        glove.sim.command({{"cmd", "tactile_zones"}, {"stamp_zero", false}});
    }
}

// A slow zones stream (2 Hz) that starts while the skeleton runs: its first frame is current until
// the second comes 500 ms later (its period is not known before), not blanked after the 100 Hz
// stream's bound; the frames after it are current within five periods. The clouds that tell are
// those 100 to 500 ms after the first frame: a slow build may publish none there, and the start is
// then made again.
TEST(TactileOnSimGlove, ASlowZonesStreamIsCurrentFromItsFirstFrame) {
    SimGlove glove("right", {"--rate", "tactile_zones=2"});
    auto skeleton = sdk::subscribe_typed<schemas::HandSkeleton>(glove.device, "hand_skeleton");
    ASSERT_TRUE(skeleton) << skeleton.error().to_string();
    auto cloud = sdk::subscribe_typed<schemas::PointCloud>(glove.device, "tactile_point_cloud");
    ASSERT_TRUE(cloud) << cloud.error().to_string();
    auto zones = sdk::subscribe_typed<schemas::TactileZones>(glove.device, "tactile_zones");
    ASSERT_TRUE(zones) << zones.error().to_string();
    ASSERT_TRUE(poll(*skeleton, 30000ms));
    int young = 0, told = 0;
    for (int attempt = 0; attempt < 10 && told == 0; ++attempt) {
        glove.sim.command({{"cmd", "tactile_zones"}, {"on", false}});
        // A frame sent before the stream went off may still be on its way; then the cache starts empty.
        std::this_thread::sleep_for(600ms);
        while (zones->try_recv()) {}
        alg::tactile_zones_cache().remove(glove.device.sn);
        while (cloud->try_recv()) {}
        glove.sim.command({{"cmd", "tactile_zones"}, {"on", true}});

        std::vector<std::uint64_t> stamps;  // of the zones frames, as sent
        for (const auto until = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < until && stamps.size() < 3;) {
            while (auto z = zones->try_recv()) stamps.push_back(z->header.timestamp_us);
            while (auto pc = cloud->try_recv()) {
                // The newest frame not newer than the cloud, and how long before it.
                std::uint64_t newest = 0;
                for (std::uint64_t t : stamps)
                    if (t <= pc->header.timestamp_us) newest = std::max(newest, t);
                const std::uint64_t age = pc->header.timestamp_us - newest;
                if (newest == 0 || age >= 500'000) continue;
                ++young;
                told += newest == stamps.front() && age >= 100'000;
                EXPECT_EQ(unmeasured_points(*pc), 0) << "cloud " << age / 1000 << " ms after zones frame " << stamps.size();
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(stamps.size(), 3u);
    }
    EXPECT_GT(told, 0) << "no cloud 100 to 500 ms after a first zones frame in ten starts (" << young << " young clouds)";
}

// The whole pipeline through the hub: joint angles from the glove's EMF stream make the hand state
// current, the skeleton poses the cloud. Its hub handlers may still be computing when the process
// exits (the taxel map they read must outlive exit; ThreadSanitizer reports it otherwise).
TEST(TactileOnSimGlove, EveryTactileTopicThroughTheHub) {
    SimGlove glove("right");
    auto residual = sdk::subscribe_typed<schemas::TactileResidual>(glove.device, "tactile_residual");
    ASSERT_TRUE(residual) << residual.error().to_string();
    auto binary = sdk::subscribe_typed<schemas::TactileBinary>(glove.device, "tactile_binary");
    ASSERT_TRUE(binary) << binary.error().to_string();
    auto cloud = sdk::subscribe_typed<schemas::PointCloud>(glove.device, "tactile_point_cloud");
    ASSERT_TRUE(cloud) << cloud.error().to_string();

    auto r = poll(*residual);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data.size(), 744u);
    EXPECT_EQ(r->data[372], -1.0f);
    auto b = poll(*binary);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data.size(), 744u);
    auto pc = poll(*cloud);
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->frame_id, "r_wrist");
    EXPECT_EQ(pc->data.size(), 8416u);
    // The joint angles reach the residual's hand state.
    bool current = false;
    for (int i = 0; i < 3000 && !current; ++i) {
        auto a = alg::LatestJointAngles::instance().get(glove.device.sn);
        current = a && a->fingers.size() >= 5 && a->header.timestamp_us > 0;
        if (!current) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(current);
}

}  // namespace
