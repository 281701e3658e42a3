// Get, set, save and user switches on one store from several threads at once (run under
// ThreadSanitizer by scripts/test.d/sdk-tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kova/sdk/users.hpp"
#include "test_home.hpp"

namespace kova::sdk {
namespace {

class ParamStoreStress : public testing::TempHome {
protected:
    void TearDown() override {
        // The test's source captures its local store by reference, so it must be unset before
        // another test in this process can switch users.
        set_connected_stores_source(nullptr);
        TempHome::TearDown();
    }
};

TEST_F(ParamStoreStress, GetSetSaveAndSwitch) {
    {
        // The block's end lets go of the registry lock before any thread below starts.
        auto lock = acquire_user_registry_lock();
        ASSERT_TRUE(lock);
        auto reg = load_user_registry();
        ASSERT_TRUE(reg);
        reg->users.push_back(UserInfo{"u1", "One", std::nullopt, false, "t", "t", std::nullopt});
        ASSERT_TRUE(save_user_registry(*reg));
        std::filesystem::create_directories(*sdk_user_dir("u1"));  // as create_user makes it
    }
    auto store = param_store_new("STRESS-1", 1, "", {});
    // Through this source a user switch reaches the live store and replaces its contents while the
    // other threads use it.
    set_connected_stores_source([&] { return std::vector<ConnectedParamStore>{{"STRESS-1", store}}; });

    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    // Each round starts one setter and one reader: round 0 sets the rate divider to a growing
    // integer, round 1 alternates two hand profiles.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (std::int64_t i = 0; !stop; ++i) {
                auto r = param_store_set(*store, t ? "calibration.hand_profile" : "algorithms.emf_poses.rate_divider",
                                         t ? ParamValue(i % 2 ? "vedozuvi" : "vedozuvi2") : ParamValue(i));
                if (!r) ++errors;
                (void)param_store_set(*store, "hand_model_content", ParamValue("urdf"));
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                (void)param_store_get(*store, "algorithms.emf_poses.rate_divider");
                (void)param_store_get(*store, "hand_model_content");
                (void)store->generation.load();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            auto r = param_store_save(*store);
            // A switch between capture and save is reported, never written to the wrong user.
            if (!r && r.error().text().find("SDK user changed during operation") == std::string::npos) ++errors;
        }
    });
    threads.emplace_back([&] {
        // Even i asks for u1 and odd i for the other user, so no two calls in a row name the same
        // one.
        for (int i = 0; i < 40; ++i) {
            if (!switch_sdk_user(i % 2 ? "" : "u1")) ++errors;
        }
        // The switches set the length of the run: the other loops end only here, and a failed
        // switch is counted without skipping this.
        stop = true;
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, 0);
    // Each of the 40 switches replaces the store's contents, which raises the generation by one;
    // profile sets raise it too, hence a lower bound.
    EXPECT_GE(store->generation.load(), 40u);
}

}  // namespace
}  // namespace kova::sdk
