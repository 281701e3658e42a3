// Which hand model a glove uses: calibrated, custom or built-in, cached per side in its store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "glove_rig.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/storage.hpp"
#include "kova/testing/process_home.hpp"
#include "kova/testing/scratch_dir.hpp"
#include "log_capture.hpp"

// The process environment, copied with another TMPDIR for the child runs further down.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace glove = kova::sdk::glove;
namespace sdk = kova::sdk;
using kova_test::LogCapture;

// The model files written below begin with this serial number, as the SDK's own names for this
// glove do.
constexpr std::string_view kSn = "GLOVE-HM";

// A private home, so the user's models directory is ours.
class HandModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set once: handler tasks of earlier tests may still read the environment.
        home_ = kova::testing::process_home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(home_);
        // The directory is taken from the SDK's path function, so the tests write where the SDK
        // itself would put alice's models.
        models_ = sdk::calibrated_hand_model_path("alice", kSn)->parent_path();
        // home_ differs per test, but this directory is the same for the whole process, so files
        // an earlier test left must go first.
        fs::remove_all(models_);
        fs::create_directories(models_);
    }
    void TearDown() override {
        fs::remove_all(home_);
        fs::remove_all(models_);
    }

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is returned.
    std::string write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    // Three kinds of user matter here: a name such as alice, an empty string for the default user,
    // and nullopt for a store bound to no user.
    sdk::ParamStorePtr store(std::optional<std::string> user = std::string("alice")) {
        return sdk::param_store_new(std::string(kSn), sdk::kDeviceTypeGlove, std::move(user), {});
    }
    static void set(sdk::SdkParamStore& s, std::string_view key, sdk::ParamValue v) {
        ASSERT_TRUE(sdk::param_store_set(s, key, std::move(v)));
    }

    // home_ holds files a user might keep anywhere; models_ is alice's managed directory.
    fs::path home_, models_;
};

// Compares the whole text, so a model of the other side does not pass.
bool is_builtin(const std::string& text, bool right) { return text == kova::algorithms::builtin_hand_urdf(right); }

// Both a custom and a calibrated path are set and readable, so a user check that came too late
// would show as another robot's text or as a "loading" line.
TEST_F(HandModelTest, DefaultAndUnboundUsersTakeTheBuiltInWithoutReadingAPath) {
    for (bool unbound : {false, true}) {
        LogCapture logs;
        auto s = store(unbound ? std::nullopt : std::optional<std::string>(""));
        set(*s, "calibration.hand_model_path", write(home_ / "custom.urdf", "<robot name='c'/>"));
        set(*s, "calibration.hand_model_paths.vedozuvi", write(models_ / "x.urdf", "<robot name='v'/>"));
        EXPECT_TRUE(is_builtin(*glove::hand_model(*s, true), true));
        EXPECT_EQ(logs.count("loading"), 0u);
        EXPECT_EQ(logs.count(unbound ? "online hand_model: SDK user unavailable (store unbound); using built-in default URDF"
                                     : "online hand_model: default SDK user uses built-in default URDF"),
                  1u);
        EXPECT_EQ(logs.count("hand_model: using built-in RIGHT hand URDF"), 1u);
        // The chosen text is also written to the store under hand_model_content, for the built-in
        // model too.
        EXPECT_EQ(*sdk::param_store_get(*s, "hand_model_content")->get<std::string>(), kova::algorithms::builtin_hand_urdf(true));
    }
}

// A good calibrated model is set beside the broken custom path, which shows that the fallback goes
// straight to the built-in one.
TEST_F(HandModelTest, UnreadableCustomPathFallsBackToTheBuiltInWithoutTryingProfiles) {
    LogCapture logs;
    auto s = store();
    const auto missing = (home_ / "nowhere" / "my_hand.urdf").string();
    set(*s, "calibration.hand_model_path", missing);
    set(*s, "calibration.hand_model_paths.vedozuvi", write(models_ / "GLOVE-HM_hand_v1.urdf", "<robot name='v'/>"));
    EXPECT_TRUE(is_builtin(*glove::hand_model(*s, false), false));
    // The reason for the failed read follows this prefix in the log, so the count matches up to
    // there.
    EXPECT_EQ(logs.count("online hand_model: failed to read custom hand_model_path (" + missing + "), trying fallback: "), 1u);
    // The calibrated key is not named in any log line: it was not consulted.
    EXPECT_EQ(logs.count("calibration.hand_model_paths.vedozuvi"), 0u);
}

TEST_F(HandModelTest, HugeFilesAreRefusedFromTheirSizeWithoutBeingRead) {
    // Sparse: 5 GiB on paper, nothing on disk. Read whole, it failed with bad_alloc under an
    // address-space limit and took seconds without one.
    const auto huge = home_ / "huge.urdf";
    { std::ofstream(huge) << ""; }
    // Growing the empty file to 5 << 30 = 5368709120 bytes sets its size without writing data
    // blocks where the file system supports holes.
    fs::resize_file(huge, 5ull << 30);
    // Both the online log line and the offline error must end in this same text.
    const std::string too_large = "file of " + std::to_string(5ull << 30) + " bytes exceeds the limit of " +
                                  std::to_string(sdk::kMaxHandModelBytes) + " bytes";
    LogCapture logs;
    auto s = store();
    set(*s, "calibration.hand_model_path", huge.string());
    const auto start = std::chrono::steady_clock::now();
    // Online, the refusal costs a warning and the built-in model is used.
    EXPECT_TRUE(is_builtin(*glove::hand_model(*s, true), true));
    EXPECT_EQ(logs.count("online hand_model: failed to read custom hand_model_path (" + huge.string() +
                         "), trying fallback: " + too_large),
              1u);
    // Offline, a path given by the caller has no fallback: the refusal comes back as an error.
    auto offline = glove::offline_hand_urdf(s.get(), huge.string(), true);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().to_string(), "Internal error: Failed to read URDF file " + huge.string() + ": " + too_large);
    // The second covers both refusals above, the online and the offline one; reading 5 GiB twice
    // would be expected to overrun it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // At the limit it is read (and refused later by the parser, not here).
    fs::resize_file(huge, sdk::kMaxHandModelBytes);
    // The limit is inclusive: a file of exactly kMaxHandModelBytes comes back whole.
    EXPECT_EQ(glove::offline_hand_urdf(s.get(), huge.string(), true)->size(), sdk::kMaxHandModelBytes);
}

// The parameter is set with two spaces before the path and one after. The log line and the
// reported source must both show the trimmed path.
TEST_F(HandModelTest, CustomPathIsLoadedAndWrittenAsContent) {
    LogCapture logs;
    auto s = store();
    const auto path = write(home_ / "mine.urdf", "<robot name='mine'/>");
    set(*s, "calibration.hand_model_path", "  " + path + " ");
    EXPECT_EQ(*glove::hand_model(*s, true), "<robot name='mine'/>");
    EXPECT_EQ(logs.count("online hand_model: loading custom hand_model_path from " + path), 1u);
    EXPECT_EQ(*sdk::param_store_get(*s, "hand_model_content")->get<std::string>(), "<robot name='mine'/>");
    // Asks for the choice without loading through hand_model, to check the path it settles on.
    auto src = glove::hand_model_source(*s, true, "offline", false);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->path, path);
}

// Two calibrated models are on offer and the profile parameter picks one. The table covers the
// accepted spellings and the ones that fall back to the first model with a warning.
TEST_F(HandModelTest, ProfileValues) {
    const auto v1 = write(models_ / "GLOVE-HM_hand_vedozuvi.urdf", "<robot name='v1'/>");
    const auto v2 = write(models_ / "GLOVE-HM_hand_vedozuvi2.urdf", "<robot name='v2'/>");
    struct Case {
        // nullopt leaves the key unset, which picks the first profile without a warning.
        std::optional<sdk::ParamValue> profile;
        std::string_view want;
        bool warns;
    } cases[] = {
        {std::nullopt, "<robot name='v1'/>", false},
        {sdk::ParamValue(" vedozuvi2 "), "<robot name='v2'/>", false},
        {sdk::ParamValue("vedozuvi1"), "<robot name='v1'/>", false},
        {sdk::ParamValue(2), "<robot name='v2'/>", false},
        {sdk::ParamValue("Vedozuvi2"), "<robot name='v1'/>", true},
        {sdk::ParamValue(3), "<robot name='v1'/>", true},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // A new store per case keeps the cached model and the profile of the case before out of
        // this one.
        auto s = store();
        set(*s, "calibration.hand_model_paths.vedozuvi", v1);
        set(*s, "calibration.hand_model_paths.vedozuvi2", v2);
        if (c.profile) set(*s, "calibration.hand_profile", *c.profile);
        EXPECT_EQ(*glove::hand_model(*s, true), c.want);
        EXPECT_EQ(logs.count("hand_model: invalid calibration.hand_profile value "), c.warns ? 1u : 0u);
    }
    // The table matched only the start of the warning; this run fixes its full text, including how
    // an integer value is shown.
    LogCapture logs;
    auto s = store();
    set(*s, "calibration.hand_profile", 3);
    (void)glove::hand_model(*s, true);
    EXPECT_EQ(logs.count("hand_model: invalid calibration.hand_profile value Integer(3); expected vedozuvi or vedozuvi2; "
                         "defaulting to vedozuvi"),
              1u);
}

// hand_model_path here holds the very path the SDK would give a calibrated model, and this makes
// it a legacy path and not a custom one.
TEST_F(HandModelTest, LegacyCalibratedPathWithAMissingProfileKey) {
    LogCapture logs;
    auto s = store();
    const auto legacy = write(*sdk::calibrated_hand_model_path("alice", kSn), "<robot name='legacy'/>");
    set(*s, "calibration.hand_model_path", legacy);
    set(*s, "calibration.hand_profile", "vedozuvi2");
    // The second profile is asked for but has no path, so the missing key is logged and the legacy
    // file is loaded.
    EXPECT_EQ(*glove::hand_model(*s, true), "<robot name='legacy'/>");
    EXPECT_EQ(logs.count("hand_model: calibration.hand_profile=vedozuvi2 but calibration.hand_model_paths.vedozuvi2 is missing"), 1u);
    EXPECT_EQ(logs.count("online hand_model: loading legacy hand_model_path from " + legacy), 1u);
}

// The first key names a file for the right hand, the second a file with both words in its name.
TEST_F(HandModelTest, OppositeHandPathsAreSkipped) {
    const auto right_file = write(models_ / "GLOVE-HM_hand_RIGHT.urdf", "<robot name='r'/>");
    const auto both = write(models_ / "GLOVE-HM_hand_left_right.urdf", "<robot name='both'/>");
    LogCapture logs;
    auto s = store();
    set(*s, "calibration.hand_model_paths.vedozuvi", right_file);
    set(*s, "calibration.hand_model_paths.hand_1", both);
    // For the left hand the first file is skipped with a warning and the search goes on to the
    // next key, not straight to the built-in model.
    EXPECT_EQ(*glove::hand_model(*s, false), "<robot name='both'/>");
    EXPECT_EQ(logs.count("online hand_model: hand_side=Left but selected URDF path looks like opposite hand (" + right_file +
                         "), ignoring it"),
              1u);
    // The same store still gives the right hand the first file, so the left hand's refusal did not
    // spill over.
    EXPECT_EQ(*glove::hand_model(*s, true), "<robot name='r'/>");
}

TEST_F(HandModelTest, OneCachePerSideEmptiedByAKeyChange) {
    auto s = store();
    const auto path = write(models_ / "GLOVE-HM_hand_a.urdf", "<robot name='a'/>");
    set(*s, "calibration.hand_model_paths.vedozuvi", path);
    auto left = glove::hand_model(*s, false);
    auto right = glove::hand_model(*s, true);
    EXPECT_EQ(*left, "<robot name='a'/>");
    // Compares pointers, not text: a fresh load would give an equal string at another address.
    EXPECT_EQ(glove::hand_model(*s, false).get(), left.get());  // served from the cache
    // The two sides are loaded from one file yet keep separate entries.
    EXPECT_NE(left.get(), right.get());

    write(path, "<robot name='b'/>");
    // A changed file on disk is not noticed by itself; it takes a parameter change to drop the
    // cached text.
    EXPECT_EQ(*glove::hand_model(*s, false), "<robot name='a'/>");  // still cached
    const auto g = s->generation.load();
    set(*s, "hand_model_content", "x");
    // hand_model writes this key itself, so if the key raised the generation, loading a model
    // would empty the cache it had just filled.
    EXPECT_EQ(s->generation.load(), g);
    set(*s, "calibration.hand_profile", "vedozuvi");
    // A calibration key raises the generation by exactly one, and both sides then read the
    // rewritten file.
    EXPECT_EQ(s->generation.load(), g + 1);
    EXPECT_EQ(*glove::hand_model(*s, false), "<robot name='b'/>");
    EXPECT_EQ(*glove::hand_model(*s, true), "<robot name='b'/>");
}

// The offline choice tries the caller's file, then the store's calibrated model, then the built-in
// one, and must leave the store as it found it.
TEST_F(HandModelTest, OfflineModelChoiceWritesNothingBack) {
    auto s = store();
    set(*s, "calibration.hand_model_paths.vedozuvi", write(models_ / "GLOVE-HM_hand_x.urdf", "<robot name='cal'/>"));
    const auto explicit_file = write(home_ / "explicit.urdf", "<robot name='explicit'/>");
    EXPECT_EQ(*glove::offline_hand_urdf(s.get(), explicit_file, true), "<robot name='explicit'/>");
    // A missing file that the caller named is an error, although the store has a calibrated model
    // that could have served.
    auto missing = glove::offline_hand_urdf(s.get(), (home_ / "missing.urdf").string(), true);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("Internal error: Failed to read URDF file ")) << missing.error().to_string();
    LogCapture logs;
    EXPECT_EQ(*glove::offline_hand_urdf(s.get(), std::nullopt, true), "<robot name='cal'/>");
    EXPECT_EQ(logs.count("offline hand_model: loading calibration.hand_model_paths.vedozuvi from "), 1u);
    // The online path would have written hand_model_content by now; the offline calls have not.
    EXPECT_FALSE(sdk::param_store_get(*s, "hand_model_content"));
    // A null store is allowed and leads to the side's built-in model.
    EXPECT_EQ(*glove::offline_hand_urdf(nullptr, std::nullopt, false), kova::algorithms::builtin_hand_urdf(false));
}

TEST_F(HandModelTest, ManagedModelPaths) {
    const fs::path dir = models_;
    // A managed path lies in the user's models directory, starts with the glove's serial number
    // and ends in .urdf. The four refusals below break one of these each, the last by being a bare
    // relative name.
    EXPECT_TRUE(glove::is_managed_model_path("alice", kSn, dir / "GLOVE-HM_hand.urdf"));
    EXPECT_TRUE(glove::is_managed_model_path("alice", kSn, dir / "GLOVE-HM_hand_vedozuvi2.urdf"));
    EXPECT_FALSE(glove::is_managed_model_path("alice", kSn, dir / "OTHER_hand.urdf"));
    EXPECT_FALSE(glove::is_managed_model_path("alice", kSn, dir / "GLOVE-HM_hand.xml"));
    EXPECT_FALSE(glove::is_managed_model_path("alice", kSn, home_ / "GLOVE-HM_hand.urdf"));
    EXPECT_FALSE(glove::is_managed_model_path("alice", kSn, "GLOVE-HM_hand.urdf"));

    // A model under the 16-byte name the previous version gave a longer serial number is that
    // device's, until a parameter file this version wrote under that name shows the name is the
    // 16-byte device's own; where that device saved over the previous version's file, the copy it
    // kept of it is the longer device's still.
    const std::string a = "ABCDEFGHIJKLMNOP", b = a + "Q";
    // a has 16 bytes and b has 17, so b cut to 16 bytes equals a, and this one file name could
    // belong to either device.
    const fs::path old_model = dir / (a + "_hand_vedozuvi_" + std::string(32, 'a') + ".urdf");
    const fs::path a_params = *sdk::param_file_path("alice", a);
    // The case starts without a parameter file for a, so nothing yet says that the short name is
    // a's own.
    fs::remove(a_params);
    EXPECT_TRUE(glove::is_managed_model_path("alice", b, old_model));
    // Text that does not come from param_store_save, so it proves nothing about who owns the name
    // and b keeps its claim.
    write(a_params, "owner = 'the previous version'\n");
    EXPECT_TRUE(glove::is_managed_model_path("alice", b, old_model));
    auto device_a = sdk::param_store_new(a, sdk::kDeviceTypeGlove, std::string("alice"), {});
    set(*device_a, "calibration.hand_model_path", sdk::ParamValue("/m/a.urdf"));
    // Saving replaces the hand-written file and keeps it as the .earlier copy. That copy upholds
    // b's claim, while a now has one as well.
    ASSERT_TRUE(sdk::param_store_save(*device_a));
    EXPECT_TRUE(fs::exists(a_params.string() + ".earlier"));
    EXPECT_TRUE(glove::is_managed_model_path("alice", b, old_model));
    EXPECT_TRUE(glove::is_managed_model_path("alice", a, old_model));
    // Without the copy, the saved file alone decides: the name is a's and b loses it.
    fs::remove(a_params.string() + ".earlier");
    EXPECT_FALSE(glove::is_managed_model_path("alice", b, old_model));  // a file this version wrote, no copy
    EXPECT_TRUE(glove::is_managed_model_path("alice", a, old_model));
    fs::remove(a_params);
}

// The side a model's path names is read from what the user or the SDK named for it: the file
// name, and the folders below the user's models directory; never the home, the user's own
// directory or other folders above it. A file named for the other side is still refused with its
// warning, and one named for both sides taken. Run here, and in a child of this test program for
// each home below (its TMPDIR puts the home under a folder of that name).
TEST_F(HandModelTest, TheSideIsReadFromTheModelsOwnNameNeverFromTheFoldersAboveIt) {
    constexpr const char* kChild = "KOVA_HAND_MODEL_HOME_CHILD";
    // The child gets this variable set and runs just the table; the parent runs the table and then
    // starts the children.
    const bool child = std::getenv(kChild) != nullptr;
    struct Row {
        fs::path path;
        bool custom;  // the user's own path (calibration.hand_model_path), else a calibrated model's key
        bool left_ok, right_ok;
    };
    const fs::path albright_models = sdk::calibrated_hand_model_path("albright", kSn)->parent_path();
    // For a custom path only the file name counts, so wright/mine.urdf suits both hands, while
    // x/Albright.urdf is refused on the left because the name itself contains "right". For
    // calibrated models, folders below the models directory count too, as in
    // right/GLOVE-HM_hand.urdf.
    const Row rows[] = {
        {models_ / "GLOVE-HM_hand.urdf", false, true, true},
        {models_ / "GLOVE-HM_hand_vedozuvi2.urdf", false, true, true},
        {models_ / "GLOVE-HM_hand_right.urdf", false, false, true},
        {models_ / "GLOVE-HM_hand_Left.urdf", false, true, false},
        {models_ / "GLOVE-HM_hand_left_right.urdf", false, true, true},
        {models_ / "right" / "GLOVE-HM_hand.urdf", false, false, true},  // a folder the SDK's models hold
        {models_ / "Left" / "GLOVE-HM_hand.urdf", false, true, false},
        {albright_models / "GLOVE-HM_hand.urdf", false, true, true},  // a user named so
        {home_ / "wright" / "mine.urdf", true, true, true},
        {home_ / "albright" / "models" / "mine.urdf", true, true, true},
        {home_ / "cartwright" / "hands" / "mine.urdf", true, true, true},
        {home_ / "cleft" / "mine.urdf", true, true, true},
        {home_ / "right_hands" / "left" / "mine.urdf", true, true, true},
        {home_ / "wright" / "my_left.urdf", true, true, false},
        {home_ / "cleft" / "RIGHT.urdf", true, false, true},
        {home_ / "x" / "Albright.urdf", true, false, true},  // the file's own name holds the word
        {home_ / "cleft" / "left_and_right.urdf", true, true, true},
        {home_ / "left" / ".." / "wright" / "mine.urdf", true, true, true},
    };
    for (const Row& r : rows)
        for (bool right : {false, true}) {
            SCOPED_TRACE(r.path.string() + (right ? ", right hand" : ", left hand"));
            // The text carries the file name, so a wrong pick shows in the failure message.
            const std::string text = "<robot name='" + r.path.filename().string() + "'/>";
            const std::string path = write(r.path, text);
            LogCapture logs;
            // The store's user must own the models directory of the row, as the folders to ignore
            // depend on that user's directory.
            auto s = store(r.path.string().starts_with(albright_models.string()) ? "albright" : "alice");
            set(*s, r.custom ? "calibration.hand_model_path" : "calibration.hand_model_paths.vedozuvi", path);
            const bool ok = right ? r.right_ok : r.left_ok;
            EXPECT_EQ(*glove::hand_model(*s, right), ok ? text : std::string(kova::algorithms::builtin_hand_urdf(right)));
            // A refusal logs exactly one warning with the full path, and an accepted path logs
            // none.
            EXPECT_EQ(logs.count(std::string("online hand_model: hand_side=") + (right ? "Right" : "Left") +
                                 " but selected URDF path looks like opposite hand (" + path + "), ignoring it"),
                      ok ? 0u : 1u);
            // Online a refused path falls back to the built-in text; here the same refusal shows
            // as no source at all.
            const auto offline = glove::hand_model_source(*s, right, "offline", false);
            EXPECT_EQ(offline.has_value(), ok);
            fs::remove(r.path);
        }
    // TearDown clears alice's directory only, so the second user's is removed here.
    fs::remove_all(albright_models);
    // Without this return each child would start children of its own without end.
    if (child) return;
    for (const char* home : {"wright", "albright", "cartwright", "cleft", "RIGHT", "Left"}) {
        SCOPED_TRACE(std::string("home under ") + home);
        kova::testing::ScratchDir scratch;
        fs::create_directories(scratch.path / home);
        std::vector<std::string> env;
        // The inherited TMPDIR is left out, because with two entries of one name it is not defined
        // which one the child sees.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
        env.push_back("TMPDIR=" + (scratch.path / home).string());
        env.push_back(std::string(kChild) + "=1");
        // The filter has to match this test's name exactly. If the test is renamed and the filter
        // is not, the child selects nothing and by default still exits with 0.
        std::vector<std::string> args{"/proc/self/exe",
                                      "--gtest_filter=HandModelTest.TheSideIsReadFromTheModelsOwnNameNeverFromTheFoldersAboveIt"};
        // The pointers are taken once args and env are complete. Growing either vector afterwards
        // could move the strings and leave these pointers dangling; both arrays also need their
        // closing null.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is
        // read.
        ASSERT_TRUE(WIFEXITED(status));
        // gtest exits with a nonzero code when a test failed, which brings the child's row
        // failures back to the parent.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the rows failed with the home under " << home;
    }
}

// The SDK names a calibrated model after the glove's serial number: a serial number that holds a
// side's word (BRIGHT7 on a left glove) is not the file naming the other side; what follows it is.
TEST_F(HandModelTest, ASerialNumberHoldingASidesWordIsNotTheFileNamingIt) {
    struct Row {
        std::string sn, suffix;
        bool left_ok, right_ok;
    };
    // BRIGHT7 contains "RIGHT" and CLEFT-2 contains "LEFT", yet with a plain suffix both hands
    // take the file. With _hand_left.urdf after BRIGHT7 the suffix decides: left takes it, right
    // refuses it.
    const Row rows[] = {
        {"BRIGHT7", "_hand.urdf", true, true},
        {"CLEFT-2", "_hand.urdf", true, true},
        {"BRIGHT7", "_hand_vedozuvi2.urdf", true, true},
        {"LEFTRIGHT", "_hand.urdf", true, true},
        {"BRIGHT7", "_hand_left.urdf", true, false},
        {"CLEFT-2", "_hand_right.urdf", false, true},
        {"KOVA0123456789AB-RIGHT", "_hand.urdf", true, true},  // longer than the earlier 16-byte names
    };
    for (const Row& r : rows)
        for (bool right : {false, true}) {
            SCOPED_TRACE(r.sn + r.suffix + (right ? ", right hand" : ", left hand"));
            const auto managed = *sdk::calibrated_hand_model_path("alice", r.sn);
            // The stem comes from the SDK's own path, so the long serial number is tested under
            // whatever name the SDK gives it.
            const fs::path file = managed.parent_path() / (managed.stem().string() + r.suffix);
            const std::string text = "<robot name='" + file.filename().string() + "'/>";
            const std::string path = write(file, text);
            LogCapture logs;
            // The store carries the row's serial number, because that is the part of the file name
            // to be left out when looking for a side.
            auto s = sdk::param_store_new(r.sn, sdk::kDeviceTypeGlove, std::string("alice"), {});
            set(*s, "calibration.hand_model_paths.vedozuvi", path);
            const bool ok = right ? r.right_ok : r.left_ok;
            EXPECT_EQ(*glove::hand_model(*s, right), ok ? text : std::string(kova::algorithms::builtin_hand_urdf(right)));
            EXPECT_EQ(logs.count(std::string("online hand_model: hand_side=") + (right ? "Right" : "Left") +
                                 " but selected URDF path looks like opposite hand (" + path + "), ignoring it"),
                      ok ? 0u : 1u);
            fs::remove(file);
        }
}

TEST(HandSide, PostcardStringsAndResolution) {
    // The first byte is the length, 5, and the five letters follow. The extra 0xAA after them is
    // ignored.
    EXPECT_EQ(*glove::postcard_decode_string(std::vector<std::uint8_t>{5, 'r', 'i', 'g', 'h', 't', 0xAA}), "right");
    // Declares five bytes but holds two.
    EXPECT_FALSE(glove::postcard_decode_string(std::vector<std::uint8_t>{5, 'r', 'i'}));
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the length is right but
    // the text is invalid.
    EXPECT_FALSE(glove::postcard_decode_string(std::vector<std::uint8_t>{2, 0xC3, 0x28}));
    // 0x80 says that more length bytes follow, and none do.
    EXPECT_FALSE(glove::postcard_decode_string(std::vector<std::uint8_t>{0x80}));
    EXPECT_EQ(*glove::postcard_decode_string(std::vector<std::uint8_t>{0}), "");

    struct Case {
        std::optional<std::vector<std::uint8_t>> value;
        std::string_view frame;
        bool right;
        // An empty warning means that no log line at all is expected.
        std::string_view warning;
    } cases[] = {
        {kova_test::pc_string("right"), "r_hand_emf_tx", true, ""},
        {kova_test::pc_string("left"), "l_hand_emf_tx", false, ""},
        {kova_test::pc_string(" right"), "hand_emf_tx", false, "Unknown hand_side value \" right\", defaulting to Left / \"hand_emf_tx\""},
        {std::vector<std::uint8_t>{9, 'x'}, "hand_emf_tx", false, "Failed to deserialize hand_side: "},
        {std::nullopt, "hand_emf_tx", false, "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\""},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // A null pointer stands for a missing dependency value.
        auto r = glove::resolve_emf_tx_frame(c.value ? &*c.value : nullptr);
        EXPECT_EQ(r.frame, c.frame);
        EXPECT_EQ(r.right, c.right);
        auto lines = logs.take();
        ASSERT_EQ(lines.size(), c.warning.empty() ? 0u : 1u);
        if (!lines.empty()) {
            // Only the start is compared, since a decoding failure adds its own detail after the
            // colon.
            EXPECT_TRUE(lines[0].text.starts_with(c.warning)) << lines[0].text;
            EXPECT_EQ(lines[0].target, glove::kSharedLog);
        }
    }
}

}  // namespace
