// The outputs of a calibration: fitted URDF files in the user's models directory, the parameter
// batch, the clean-up of older model files and the result object, on recordings made by forward
// kinematics of a known hand.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/wait.h>
#include <unistd.h>

#include "calib_fixture.hpp"
#include "fitter.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/execute/calibrate.hpp"
#include "kova/testing/build.hpp"
#include "log_capture.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/urdf.hpp"

namespace kova::sdk::calibrate {
namespace {

namespace fs = std::filesystem;
// Runs finish_calibration on synthetic recordings and checks what it leaves in the result JSON,
// the parameter store, the user's saved parameters and the models directory. The fixture gives
// each test its own home directory and a store for user alice; run() feeds that store to the
// calibration, and param() and files() read the outcome back. Repeated runs in one test share the
// store and the directory, which is how the clean-up of older files is exercised. The last test
// checks the file name rule by itself.
constexpr std::string_view kSn = "GLOVE7";

// Turns the fixture's recordings, three frames for each pose name, into the SDK's own pose arrays.
// Positions and quaternions are copied component by component with the quaternion in x, y, z, w
// order.
PoseRecordings recordings(bool mirror) {
    PoseRecordings out;
    for (const auto& [name, frames] : tarsel_test::synthetic_recordings(tarsel_test::truth_model(), mirror, 3)) {
        for (const auto& f : frames) {
            EmfPoseArray a;
            for (const auto& p : f.poses) {
                core::schemas::EmfPose e;
                e.pose.position = {p.pose.position.x, p.pose.position.y, p.pose.position.z};
                e.pose.orientation = {p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w};
                e.confidence = 1;
                a.poses.push_back(e);
            }
            out[name].push_back(a);
        }
    }
    return out;
}

// A fit computed ahead: the profile's starting hand, written, re-rooted and mirrored as the library
// writes a fit, every pose explained, after the library's own checks of its input. A real fit costs
// a minute or more in the sanitizer builds, and what these cases check comes after it; the
// optimised build runs them all on real fits.
std::expected<tarsel::CalibrationResult, tarsel::CalibrationError> fit_ahead(tarsel::Recordings recordings, bool mirror_left,
                                                                            std::uint8_t profile, const tarsel::CalibrateOptions&) {
    // Bad recordings come back as an error value here, before any model is written, so a caller
    // sees them as a failed fit. The later steps depend on a built-in model instead of the input,
    // and throw if they fail.
    const auto observed = tarsel::transform_poses(recordings, mirror_left);
    if (!observed) return std::unexpected(observed.error());
    // Profile 1 selects VedoZuvi2 and any other number VedoZuvi, in step with the 0 and 1 that
    // run() passes.
    auto tx = tarsel::write_calibrated_urdf(
        tarsel_test::default_model(profile == 1 ? tarsel::HandProfile::VedoZuvi2 : tarsel::HandProfile::VedoZuvi));
    if (!tx) throw std::runtime_error(tx.error());
    auto wrist = tarsel::reroot_to_wrist_base(*tx);
    if (!wrist) throw std::runtime_error(wrist.error().message());
    tarsel::CalibrationResult r;
    r.urdf_xml = std::move(*wrist);
    if (mirror_left) {
        // Mirroring takes the text already re-rooted to the wrist, so it has to stay after that
        // step.
        auto mirrored = tarsel::mirror_urdf_y(r.urdf_xml);
        if (!mirrored) throw std::runtime_error(mirrored.error());
        r.urdf_xml = std::move(*mirrored);
    }
    r.quality.grade = "A";
    // One entry for each observed pose, under the same name: a fit that leaves poses unexplained
    // is refused later on.
    for (const auto& o : *observed) r.quality.per_pose.push_back({o.name, 0.5, 1.0, 0});
    return r;
}

// Gives each test a fresh home directory, an empty parameter store for alice and, in sanitizer
// builds, the fit computed ahead. TearDown undoes the fitter and removes the directory.
class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        if (kova::testing::kSanitized) detail::set_fitter(&fit_ahead);
        // The process id and the test name keep tests that run at the same time from deleting each
        // other's directories.
        home_ = fs::temp_directory_path() / ("kova_execute_home_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        store_ = param_store_new(std::string(kSn), kDeviceTypeGlove, std::string("alice"), {});
        // Asked for after HOME is set, so that a path derived from it falls inside this test's
        // directory.
        models_ = calibrated_hand_model_path("alice", kSn)->parent_path();
        // Makes only the parent; the models directory itself is left for the calibration to
        // create.
        fs::create_directories(models_.parent_path());  // alice's own, as create_user makes it
    }
    void TearDown() override {
        // Clears the fitter whether SetUp or the test itself installed it, so it does not carry
        // over into the next test.
        detail::set_fitter(nullptr);
        fs::remove_all(home_);
    }

    // With no requested profile both 0 and 1 are fitted, otherwise only the requested one. The
    // input names alice whatever user the store holds at that moment, which the user change test
    // relies on. The call blocks until the calibration has finished.
    SdkResult<std::string> run(std::optional<std::uint8_t> requested, PoseRecordings rec = recordings(true)) {
        FinishInput in{Device{std::string(kSn), nullptr, store_, nullptr},
                       "alice",
                       UserInfo{"alice", "Alice", std::string("lab"), false, "", "", std::nullopt},
                       std::move(rec),
                       requested ? std::vector<std::uint8_t>{*requested} : std::vector<std::uint8_t>{0, 1},
                       requested,
                       true,
                       0};  // the full fit: a cut-short one is refused as not explaining its poses
        return rt::wait(rt::as_pollable(finish_calibration(std::move(in))));
    }
    // A missing key and a value that is not a string both give nullopt.
    std::optional<std::string> param(std::string_view key) {
        auto v = param_store_get(*store_, key);
        if (!v || !v->get<std::string>()) return std::nullopt;
        return *v->get<std::string>();
    }
    // Collects bare file names in a set, so comparisons do not depend on directory order. The
    // iterator throws if the models directory does not exist, so call this after a run that
    // succeeded.
    std::set<std::string> files() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(models_)) out.insert(e.path().filename().string());
        return out;
    }

    fs::path home_, models_;
    ParamStorePtr store_;
};

TEST_F(Outputs, BothProfilesFittedWrittenPersistedAndReported) {
    kova_test::LogCapture logs;
    const auto gen0 = store_->generation.load();
    auto r = run(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    auto j = nlohmann::json::parse(*r);
    // Keys in byte order, compact text.
    std::vector<std::string> keys;
    // The parsed object iterates in sorted order by itself, so this list shows which keys exist;
    // the raw text checked below shows how they were written.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active_hand_model_path", "active_hand_profile", "calibrated_urdf",
                                              "calibrated_urdfs", "device_sn", "frames_per_pose", "generated_hand_profiles",
                                              "hand_profile", "poses_collected", "sdk_user"}));
    EXPECT_TRUE(r->starts_with("{\"active_hand_model_path\":null,\"active_hand_profile\":\"vedozuvi\",")) << *r;
    // The search starts at the last key, whose values contain no spaces, so a space found there
    // could only be formatting.
    EXPECT_EQ(r->find(' ', r->find("\"sdk_user\"")), std::string::npos);
    EXPECT_EQ(j["generated_hand_profiles"], (nlohmann::json{"vedozuvi", "vedozuvi2"}));
    // Stays null because no profile was requested, although vedozuvi became the active one.
    EXPECT_EQ(j["hand_profile"], nullptr);
    EXPECT_EQ(j["device_sn"], kSn);
    EXPECT_EQ(j["poses_collected"], 6);
    EXPECT_EQ(j["frames_per_pose"]["flat_open"], 3);
    EXPECT_EQ(j["sdk_user"], (nlohmann::json{{"description", "lab"}, {"display_name", "Alice"}, {"is_default", false},
                                             {"user_id", "alice"}}));
    const std::string v1 = j["calibrated_urdfs"]["vedozuvi"], v2 = j["calibrated_urdfs"]["vedozuvi2"];
    EXPECT_EQ(j["calibrated_urdf"], v1);
    // Both profile names match through the optional 2, followed by 32 lower-case hex digits.
    const std::regex name("GLOVE7_hand_vedozuvi2?_[0-9a-f]{32}\\.urdf");
    for (const auto& p : {v1, v2}) {
        EXPECT_EQ(fs::path(p).parent_path(), models_);
        EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), name)) << p;
        // The external checker runs only where it is installed; elsewhere the other checks stand
        // alone.
        if (access("/usr/bin/check_urdf", X_OK) == 0) {
            EXPECT_EQ(std::system(("/usr/bin/check_urdf '" + p + "' > /dev/null 2>&1").c_str()), 0) << p;
        }
    }
    EXPECT_EQ(param("calibration.hand_model_paths.vedozuvi"), v1);
    EXPECT_EQ(param("calibration.hand_model_paths.vedozuvi2"), v2);
    EXPECT_EQ(param("calibration.hand_profile"), "vedozuvi");
    std::ifstream in(v1);
    // This key holds the whole text of the active model file, not its path.
    EXPECT_EQ(param("hand_model_content"), std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_GT(store_->generation.load(), gen0);
    // The batch reached the user's file.
    auto saved = read_param_file(kSn, "alice");
    ASSERT_TRUE(saved);
    EXPECT_NE(param_tree_find(*saved, "calibration.hand_model_paths.vedozuvi2"), nullptr);
    EXPECT_EQ(logs.count("[calibrate] SdkParamStore updated; online IK resources will reload automatically"), 1u);
}

TEST_F(Outputs, SecondRunCleansOnlyThisDevicesUnreferencedFiles) {
    auto first = run(std::nullopt);
    ASSERT_TRUE(first) << first.error();
    const auto j1 = nlohmann::json::parse(*first);
    const std::string old_v1 = j1["calibrated_urdfs"]["vedozuvi"], old_v2 = j1["calibrated_urdfs"]["vedozuvi2"];
    // A legacy base-named file of this device, and files of devices whose serial begins with ours.
    std::ofstream(models_ / "GLOVE7_hand.urdf") << "<robot name='old'/>";
    // This name belongs to a device called GLOVE7_hand2. A clean-up that only compared the prefix
    // GLOVE7_hand would delete it, and the next file too.
    std::ofstream(models_ / "GLOVE7_hand2_hand.urdf") << "<robot name='other'/>";
    std::ofstream(models_ / "GLOVE7_handX_hand_vedozuvi_0123456789abcdef0123456789abcdef.urdf") << "<robot/>";

    // Only vedozuvi2 this time: the vedozuvi file still named by its key stays.
    auto second = run(std::uint8_t{1});
    ASSERT_TRUE(second) << second.error();
    const auto j2 = nlohmann::json::parse(*second);
    const std::string new_v2 = j2["calibrated_urdfs"]["vedozuvi2"];
    EXPECT_EQ(j2["hand_profile"], "vedozuvi2");
    EXPECT_EQ(j2["calibrated_urdf"], new_v2);
    EXPECT_EQ(param("calibration.hand_profile"), "vedozuvi2");
    // Five files existed before this run and it added one. The old vedozuvi2 file and the legacy
    // file went, which leaves these four.
    EXPECT_EQ(files(), (std::set<std::string>{fs::path(old_v1).filename().string(), fs::path(new_v2).filename().string(),
                                              "GLOVE7_hand2_hand.urdf",
                                              "GLOVE7_handX_hand_vedozuvi_0123456789abcdef0123456789abcdef.urdf"}));

    // Both again: the first run's vedozuvi file goes too.
    auto third = run(std::nullopt);
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(fs::exists(old_v1));
    EXPECT_FALSE(fs::exists(new_v2));
    // The two files of the third run and the two of other devices.
    EXPECT_EQ(files().size(), 4u);
}

TEST_F(Outputs, CustomPathKeepsTheActiveModelUnset) {
    const auto custom = (home_ / "mine.urdf").string();
    std::ofstream(custom) << "<robot name='mine'/>";
    // The path is stored with spaces around it, and the result below must show it without them.
    ASSERT_TRUE(param_store_set(*store_, "calibration.hand_model_path", ParamValue("  " + custom + " ")));
    auto r = run(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    auto j = nlohmann::json::parse(*r);
    EXPECT_EQ(j["active_hand_model_path"], custom);
    EXPECT_EQ(j["active_hand_profile"], nullptr);
    EXPECT_EQ(j["calibrated_urdf"], nullptr);
    // The fitted files are still recorded under their profile keys; only the choice of an active
    // profile is held back by the custom path.
    EXPECT_TRUE(param("calibration.hand_model_paths.vedozuvi2"));
    EXPECT_FALSE(param("calibration.hand_profile"));
    EXPECT_FALSE(param("hand_model_content"));

    // With a requested profile: its name is written, the content is not; its file is the one shown.
    auto v = run(std::uint8_t{0});
    ASSERT_TRUE(v) << v.error();
    auto jv = nlohmann::json::parse(*v);
    EXPECT_EQ(param("calibration.hand_profile"), "vedozuvi");
    EXPECT_FALSE(param("hand_model_content"));
    EXPECT_EQ(jv["calibrated_urdf"], jv["calibrated_urdfs"]["vedozuvi"]);
}

TEST_F(Outputs, UserChangeAndFailedFitLeaveNothingBehind) {
    // The store now belongs to bob while the input still names alice, so the run must stop with an
    // error.
    param_store_replace_for_user(*store_, "bob", {});
    auto r = run(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Execute error [calibrate] (0x4209): SDK user changed during calibration: Internal error: SDK user changed "
              "during operation: expected 'alice', current 'bob'");
    // Back to alice with an empty tree, so the failed fit below starts from a store without
    // calibration keys.
    param_store_replace_for_user(*store_, "alice", {});

    auto rec = recordings(true);
    rec.erase("flat_open");
    auto f = run(std::nullopt, rec);
    ASSERT_FALSE(f);
    // The message names vedozuvi, the first of the two profiles asked for.
    EXPECT_NE(f.error().to_string().find("(0x4203): Calibration failed for hand_profile=vedozuvi: "), std::string::npos)
        << f.error();
    // A directory that was never created counts as empty; existence is tested first because
    // is_empty throws on a missing path.
    EXPECT_TRUE(!fs::exists(models_) || fs::is_empty(models_));
    EXPECT_FALSE(param("calibration.hand_model_paths.vedozuvi"));
}

// Every serial number a device may have keeps its calibrated models: the files go to the user's
// models folder under the serial number's stored name, its keys name them, a second calibration
// removes the first one's, and a process that starts afresh finds the model through the saved keys.
TEST_F(Outputs, EverySerialNumberKeepsItsCalibratedModels) {
    detail::set_fitter(&fit_ahead);  // what is checked here is where the fit goes, not the fit
    // Each pair is a serial number and its stored name. Letters, digits, dots and underscores
    // stay, while other bytes become a percent sign and two hex digits: a space gives %20, and the
    // two UTF-8 bytes of the accented letter give %C3%A9.
    const std::pair<std::string, std::string> cases[] = {
        {"KOVA0000PLAIN001", "KOVA0000PLAIN001"}, {"KOVA 0000 SP01", "KOVA%200000%20SP01"},
        {"KOVA#0000HASH01", "KOVA%230000HASH01"}, {"KOVA.0000.DOT01", "KOVA.0000.DOT01"},
        {"KOVA_0000_UND01", "KOVA_0000_UND01"},   {"KOVA\xc3\xa9_TK.02", "KOVA%C3%A9_TK.02"},
    };
    for (const auto& [sn, stored] : cases) {
        SCOPED_TRACE(sn);
        auto store = param_store_new(sn, kDeviceTypeGlove, std::string("alice"), {});
        // Builds a new input for each call, since the input is moved away, but keeps the same
        // store, so the second run finds the keys of the first.
        const auto once = [&] {
            FinishInput in{Device{sn, nullptr, store, nullptr}, "alice", UserInfo{"alice", "Alice", std::nullopt, false, "", "", std::nullopt},
                           recordings(true), {0, 1}, std::nullopt, true, 0};
            return rt::wait(rt::as_pollable(finish_calibration(std::move(in))));
        };
        auto first = once();
        ASSERT_TRUE(first) << first.error();
        auto second = once();
        ASSERT_TRUE(second) << second.error();
        const auto j = nlohmann::json::parse(*second);
        std::set<std::string> mine;
        for (const auto& e : fs::directory_iterator(models_)) {
            const std::string name = e.path().filename().string();
            // The models directory is shared by all the serial numbers in the loop, so only this
            // one's files are picked out.
            if (name.starts_with(stored + "_hand_")) mine.insert(name);
        }
        const std::string v1 = j["calibrated_urdfs"]["vedozuvi"], v2 = j["calibrated_urdfs"]["vedozuvi2"];
        EXPECT_EQ(mine, (std::set<std::string>{fs::path(v1).filename().string(), fs::path(v2).filename().string()}));
        for (const auto& v : {v1, v2}) {
            EXPECT_EQ(fs::path(v).parent_path(), models_);
            EXPECT_TRUE(is_device_model_file_name(fs::path(v).filename().string(), sn)) << v;
        }
        std::ifstream in(v1);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        // The child builds its store only from the saved parameters, as a new process would. The
        // expected text is read before the fork.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto tree = read_param_file(sn, "alice");
            if (!tree) _exit(1);
            auto fresh = param_store_new(sn, kDeviceTypeGlove, std::string("alice"), std::move(*tree));
            auto found = sdk::glove::hand_model_source(*fresh, false, "", false);
            // The exit code tells which step failed: 1 no saved parameters, 2 no model found, 3
            // another path, 4 other text. Using _exit keeps the child from going on into the test
            // framework and TearDown, which would delete the directory the parent still uses.
            _exit(!found ? 2 : found->path != v1 ? 3 : found->urdf != text ? 4 : 0);
        }
        int status = 0;
        // Waiting here also ensures that the child is done reading before the next serial number
        // runs or the directory is removed.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next process: " << WEXITSTATUS(status);
    }
}

TEST(ModelFiles, OnlyThisDevicesNamesAreItsFiles) {
    EXPECT_TRUE(is_device_model_file_name("S1_hand.urdf", "S1"));
    EXPECT_TRUE(is_device_model_file_name("S1_hand_vedozuvi2_0123456789abcdef0123456789abcdef.urdf", "S1"));
    // Differs from the accepted name above only in its last digit, an upper-case F.
    EXPECT_FALSE(is_device_model_file_name("S1_hand_vedozuvi2_0123456789abcdef0123456789abcdeF.urdf", "S1"));
    EXPECT_FALSE(is_device_model_file_name("S1_hand2_hand.urdf", "S1"));
    EXPECT_FALSE(is_device_model_file_name("S1_hand_other_0123456789abcdef0123456789abcdef.urdf", "S1"));
    EXPECT_FALSE(is_device_model_file_name("S1_hand.xml", "S1"));
    // A serial number that is no safe name has its files under its stored name only.
    EXPECT_TRUE(is_device_model_file_name("KOVA%201_hand.urdf", "KOVA 1"));
    EXPECT_TRUE(is_device_model_file_name("KOVA%201_hand_vedozuvi_0123456789abcdef0123456789abcdef.urdf", "KOVA 1"));
    EXPECT_FALSE(is_device_model_file_name("KOVA 1_hand.urdf", "KOVA 1"));
    // The percent sign is not kept as it is in a stored name, so a serial number that already
    // looks encoded cannot claim the files of KOVA 1.
    EXPECT_FALSE(is_device_model_file_name("KOVA%201_hand.urdf", "KOVA%201"));
    // An empty serial number owns no files, even where the rest of the name fits.
    EXPECT_FALSE(is_device_model_file_name("_hand.urdf", ""));
}

}  // namespace
}  // namespace kova::sdk::calibrate
