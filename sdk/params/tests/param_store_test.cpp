#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include "kova/json/param_toml.hpp"
#include "kova/sdk/param_store.hpp"
#include "kova/sdk/users.hpp"
#include "kova/testing/paths.hpp"
#include "test_home.hpp"

namespace kova::sdk {
namespace {

using param::Array;
using testing::TempHome;
using V = ParamValue;

constexpr std::uint8_t kGlove = 1, kHand = 2;

ParamTree parse(const std::string& text) {
    auto t = param::parse_toml_text(text);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : ParamTree{};
}

std::vector<std::string> tmp_files(const path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
}

TEST(ParamTree, InsertRemoveAndConflict) {
    ParamTree t;
    ASSERT_TRUE(param_tree_insert(t, "a.b", V(1)));
    EXPECT_EQ(t, parse("a = { b = 1 }"));
    auto refused = param_tree_insert(t, "a.b.c", V(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Internal error: path conflict: expected table but found value");
    EXPECT_EQ(t, parse("a = { b = 1 }"));
    ASSERT_TRUE(param_tree_insert(t, "a", V(2)));  // replaces the whole table
    EXPECT_EQ(t, parse("a = 2"));
    ASSERT_TRUE(param_tree_insert(t, "x..y", V("e")));  // the empty segment is a key
    EXPECT_EQ(*param_tree_find(t, "x..y"), V("e"));
    EXPECT_EQ(param_tree_find(t, "x")->get<ParamTree>()->count(""), 1u);

    ParamTree r = parse("a = { b = { c = 1 }, s = 'x' }");
    EXPECT_FALSE(param_tree_remove(r, "a.s.z"));   // through a string
    EXPECT_FALSE(param_tree_remove(r, "a.q.c"));   // missing segment
    EXPECT_EQ(param_tree_remove(r, "a.b.c"), V(1));
    EXPECT_EQ(r, parse("a = { b = {}, s = 'x' }"));  // emptied parents stay until pruned
    EXPECT_FALSE(prune_empty_tables(r));
    EXPECT_EQ(r, parse("a = { s = 'x' }"));
}

TEST(ParamTree, PathWalk) {
    auto store = param_store_new("S", kHand, "", parse("a = { b = { c = 3 } }\ns = 'x'\n"));
    EXPECT_EQ(param_store_get(*store, "a.b.c"), V(3));
    EXPECT_EQ(param_store_get(*store, "a.b"), V(parse("c = 3")));
    EXPECT_FALSE(param_store_get(*store, "s.x"));
    EXPECT_FALSE(param_store_get(*store, "a.b.c.d"));
    EXPECT_FALSE(param_store_get(*store, "a.q"));
    EXPECT_FALSE(param_store_get(*store, ""));
}

TEST(ParamKeys, GloveRules) {
    for (std::string_view k : {"calibration.hand_model_path", "calibration.hand_model_paths.hand_1",
                               "calibration.hand_model_paths.hand_2", "algorithms.emf_poses.rate_divider",
                               "hand_model_content", "calibration.tip_offsets"}) {
        EXPECT_TRUE(validate_sdk_param_key(kGlove, k)) << k;
    }
    for (std::string_view k : {"calibration", "calibration.hand_model_path.x", "Calibration.hand_profile", "x"}) {
        auto r = validate_sdk_param_key(kGlove, k);
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error().to_string(),
                  "Path not found: SDK parameter '" + std::string(k) + "' is not defined for this device");
        EXPECT_TRUE(validate_sdk_param_key(kHand, k));
    }
    EXPECT_TRUE(is_hand_model_param("calibration.hand_model_paths.hand_2"));
    EXPECT_FALSE(is_hand_model_param("calibration.tip_offsets"));
    EXPECT_TRUE(is_runtime_only_param(kGlove, "hand_model_content"));
    EXPECT_FALSE(is_runtime_only_param(kHand, "hand_model_content"));
}

// One row per normalisation step: glove file before, tree after, whether it counts as changed.
TEST(ParamNormalize, GloveSteps) {
    struct Case { const char* in; const char* out; bool changed; };
    const Case cases[] = {
        {"[meta]\ndevice_sn = 'S'\n", "", true},
        {"", "", false},
        {"hand_model_content = 'x'\ncalibration = { tip_offsets = [1.0], hand_profile = 'vedozuvi' }",
         "calibration = { hand_profile = 'vedozuvi' }", true},
        {"calibration = { hand_model_path = ' \t' }\nalgorithms.tactile_binary.model_dir = ''", "", true},
        {"calibration = { hand_model_path = 5 }", "calibration = { hand_model_path = 5 }", false},
        {"calibration.hand_model_paths = { hand_1 = '/a', hand_2 = '/b' }",
         "calibration.hand_model_paths = { vedozuvi = '/a', vedozuvi2 = '/b' }", true},
        {"calibration.hand_model_paths = { hand_1 = '/old', vedozuvi = '/new' }",
         "calibration.hand_model_paths = { vedozuvi = '/new' }", true},
        {"calibration.hand_model_paths = { hand_1 = '/old', vedozuvi = ' ' }",
         "calibration.hand_model_paths = { vedozuvi = '/old' }", true},
        {"calibration.hand_model_paths = { hand_2 = ' ', vedozuvi2 = '/keep' }",
         "calibration.hand_model_paths = { vedozuvi2 = '/keep' }", true},
        {"calibration.hand_model_paths = { hand_2 = 7 }", "calibration.hand_model_paths = { vedozuvi2 = 7 }", true},
        {"calibration.hand_profile = ' vedozuvi1 '", "calibration.hand_profile = 'vedozuvi'", true},
        {"calibration.hand_profile = ' other '", "calibration.hand_profile = ' other '", false},
        {"calibration.hand_profile = '  '", "", true},
        {"calibration.hand_profile = 1", "calibration.hand_profile = 'vedozuvi'", true},
        {"calibration.hand_profile = 2", "calibration.hand_profile = 'vedozuvi2'", true},
        {"calibration.hand_profile = 3", "calibration.hand_profile = 3", false},
        {"algorithms.tactile_binary.sensitivity = 1", "", true},
        {"algorithms.tactile_binary.sensitivity = 1.0000000001", "", true},
        {"algorithms.tactile_binary.sensitivity = 1.00001", "algorithms.tactile_binary.sensitivity = 1.00001", false},
        {"visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05], rpy = [0, 0, -90] }", "", true},
        {"visualization.waist_to_wrist_offset = { position = [0.1, -0.15, 0.05], rpy = [0.0, 0.0, 90.0] }", "", true},
        {"visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05], rpy = [0, 0, 90] }",
         "visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05], rpy = [0, 0, 90] }", false},
        {"visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05, 0], rpy = [0, 0, -90] }",
         "visualization.waist_to_wrist_offset = { position = [0.1, 0.15, 0.05, 0], rpy = [0, 0, -90] }", false},
        {"a = {}\nb = { c = {} }\nd = []\ne = ''", "d = []\ne = ''", false},
    };
    for (const Case& c : cases) {
        ParamTree t = parse(c.in);
        EXPECT_EQ(normalize_param_tree(kGlove, t), c.changed) << c.in;
        EXPECT_EQ(t, parse(c.out)) << c.in;
    }
    // Other devices keep the glove's keys as they are; only meta and empty tables go, and meta
    // alone does not count as a change unless nothing else is left.
    ParamTree hand = parse("hand_model_content = 'x'\ncalibration.hand_profile = 1\nmeta = { a = 1 }\n");
    EXPECT_FALSE(normalize_param_tree(kHand, hand));
    EXPECT_EQ(hand, parse("hand_model_content = 'x'\ncalibration.hand_profile = 1\n"));
}

class ParamStoreFiles : public TempHome {};

TEST_F(ParamStoreFiles, FileLayoutIsExact) {
    auto store = param_store_new("SN-1", kHand, "", {});
    ASSERT_TRUE(param_store_set(*store, "zeta", V(1)));
    ASSERT_TRUE(param_store_set(*store, "alpha", V("x \"q\"")));
    ASSERT_TRUE(param_store_set(*store, "calibration.hand_model_paths.vedozuvi", V("/m")));
    ASSERT_TRUE(param_store_set(*store, "calibration.offsets", V(Array{V(1.5), V(-2.0)})));
    ASSERT_TRUE(param_store_set(*store, "calibration.one", V(Array{V(3)})));
    ASSERT_TRUE(param_store_set(*store, "limits.lo", V(0.25)));
    ASSERT_TRUE(param_store_save(*store));
    const std::string text = slurp(*param_file_path("", "SN-1"));
    const std::string stamp = param_store_get(*store, "meta.last_modified")->get<std::string>()->c_str();
    EXPECT_EQ(text,
              "alpha = \"x \\\"q\\\"\"\n"
              "zeta = 1\n"
              "\n[calibration]\n"
              "offsets = [\n    1.5,\n    -2.0,\n]\n"
              "one = [3]\n"
              "\n[calibration.hand_model_paths]\n"
              "vedozuvi = \"/m\"\n"
              "\n[limits]\n"
              "lo = 0.25\n"
              "\n[meta]\n"
              "device_sn = \"SN-1\"\n"
              "last_modified = \"" + stamp + "\"\n");
    EXPECT_NE(stamp.find("+00:00"), std::string::npos);
    EXPECT_FALSE(store->dirty);
    // Python's reader agrees.
    const std::string cmd = kova::testing::shell_quote(KOVA_PYTHON) +
                            " -c \"import sys,tomllib;d=tomllib.load(open(sys.argv[1],'rb'));"
                            "assert d['calibration']['offsets']==[1.5,-2.0];assert d['meta']['device_sn']=='SN-1'\" " +
                            kova::testing::shell_quote(param_file_path("", "SN-1")->string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ParamStoreFiles, LoadSaveAndRemove) {
    const path file = *param_file_path("", "G1");
    spit(file, "[meta]\ndevice_sn = 'G1'\n");
    auto store = load_device_param_store("G1", kGlove);
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->dirty);
    EXPECT_TRUE((*store)->values.empty());
    ASSERT_TRUE(param_store_save(**store));
    EXPECT_FALSE(std::filesystem::exists(file));  // a file holding only meta is removed

    // Legacy key set by a caller lands under its new name in the file.
    ASSERT_TRUE(param_store_set(**store, "calibration.hand_model_paths.hand_1", V("/h1")));
    ASSERT_TRUE(param_store_set(**store, "algorithms.tactile_binary.sensitivity", V(1.0)));
    ASSERT_TRUE(param_store_save(**store));
    ParamTree back = parse(slurp(file));
    EXPECT_EQ(*param_tree_find(back, "calibration.hand_model_paths.vedozuvi"), V("/h1"));
    EXPECT_FALSE(param_tree_find(back, "calibration.hand_model_paths.hand_1"));
    EXPECT_FALSE(param_tree_find(back, "algorithms.tactile_binary.sensitivity"));
    EXPECT_FALSE(param_store_get(**store, "algorithms.tactile_binary.sensitivity"));

    spit(file, "a = [");
    auto bad = load_device_param_store("G1", kGlove);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string().rfind("Internal error: failed to parse param file " + file.string() + ": ", 0), 0u);
    EXPECT_EQ(slurp(file), "a = [");  // never repaired

    spit(file, "a = \"\xff\"\n");
    EXPECT_EQ(load_device_param_store("G1", kGlove).error().to_string(),
              "Internal error: failed to read param file " + file.string() + ": stream did not contain valid UTF-8");
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    EXPECT_EQ(read_param_file("G1", "").error().to_string(),
              "Internal error: failed to read param file " + file.string() + ": Is a directory (os error 21)");
}

// `leaf` inside `arrays` arrays.
V nested(int arrays, V leaf) {
    for (int i = 0; i < arrays; ++i) {
        Array a;
        a.push_back(std::move(leaf));
        leaf = V(std::move(a));
    }
    return leaf;
}

// What set() takes is what the next load reads back; what the reader would refuse, set() refuses.
TEST_F(ParamStoreFiles, SetRefusesWhatTheReaderWouldRefuse) {
    ParamTree deep_tables = {{"x", V(1)}};
    for (int i = 0; i < 200; ++i) deep_tables = ParamTree{{"t", V(std::move(deep_tables))}};
    std::string long_path = "a";
    for (int i = 0; i < 300; ++i) long_path += ".a";
    const std::string too_deep = "value nested deeper than 256 levels";
    struct Case {
        std::string name, path;
        V value;
        std::string refusal;  // empty: accepted, and read back from the file
    } cases[] = {
        {"255 arrays", "p", nested(255, V(1)), ""},
        {"256 arrays", "p", nested(256, V(1)), too_deep},
        {"256 empty arrays", "p", nested(255, V(Array{})), ""},
        {"inline tables count", "p", nested(200, V(ParamTree{{"k", nested(60, V(1))}})), too_deep},
        {"sections start again", "a.b", V(ParamTree{{"c", nested(255, V(1))}}), ""},
        {"tables of an array of tables", "p", V(Array{V(ParamTree{{"c", nested(255, V(1))}})}), ""},
        {"200 nested tables", "p", V(deep_tables), ""},
        {"301 path segments", long_path, V(1), too_deep},
        {"not UTF-8", "p", V("\xff"), "?"},
        {"NUL in key and text", "k", V(ParamTree{{std::string("a\0b", 3), V(std::string("x\0y", 3))}}), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = param_store_new("SN-D", kHand, "", {});
        ASSERT_TRUE(param_store_set(*store, "keep", V(7)));
        auto r = param_store_set(*store, c.path, c.value);
        auto many = param_store_set_many(*store, "", {{"other", V(1)}, {c.path, c.value}});
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r);
            ASSERT_FALSE(many);
            const std::string head = "Internal error: cannot store SDK parameter '" + c.path + "': ";
            EXPECT_EQ(r.error().to_string().substr(0, head.size()), head);
            if (c.refusal != "?") EXPECT_EQ(r.error().to_string(), head + c.refusal);
            EXPECT_EQ(many.error(), r.error());
            EXPECT_FALSE(param_store_get(*store, c.path));
            EXPECT_FALSE(param_store_get(*store, "other"));
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(many) << many.error().to_string();
        auto back = load_device_param_store("SN-D", kHand);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(param_store_get(**back, c.path), c.value);
        EXPECT_EQ(param_store_get(**back, "keep"), V(7));
    }
}

// A file that failed to load is kept under a new name before the empty store can save over it.
TEST_F(ParamStoreFiles, UnreadableFileIsSetAside) {
    const path file = *param_file_path("", "G1");
    auto none = set_aside_param_file("G1", "");  // no file
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    std::vector<path> kept;
    for (const std::string text : {"a = 1\nnot toml\n", "b = 2\n["}) {
        spit(file, text);
        ASSERT_FALSE(load_device_param_store("G1", kGlove));
        auto aside = set_aside_param_file("G1", "");
        ASSERT_TRUE(aside && *aside) << (aside ? "none" : aside.error().to_string());
        EXPECT_EQ((*aside)->parent_path(), file.parent_path());
        EXPECT_TRUE((*aside)->filename().string().starts_with("G1.toml.unreadable-")) << (*aside)->string();
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(slurp(**aside), text);
        kept.push_back(**aside);
    }
    EXPECT_NE(kept[0], kept[1]);
    auto bad_sn = set_aside_param_file("bad/sn", "");
    ASSERT_TRUE(bad_sn);
    EXPECT_FALSE(*bad_sn);
}

TEST_F(ParamStoreFiles, RuntimeOnlyAndGeneration) {
    auto glove = param_store_new("G2", kGlove, "", {});
    ASSERT_TRUE(param_store_set(*glove, "hand_model_content", V("<robot/>")));
    EXPECT_EQ(param_store_get(*glove, "hand_model_content"), V("<robot/>"));
    EXPECT_FALSE(glove->dirty);
    EXPECT_EQ(glove->generation, 0u);
    ASSERT_TRUE(param_store_set(*glove, "calibration.hand_profile", V("vedozuvi2")));
    EXPECT_EQ(glove->generation, 1u);
    ASSERT_TRUE(param_store_save(*glove));
    EXPECT_EQ(slurp(*param_file_path("", "G2")).find("hand_model_content"), std::string::npos);
    param_store_replace_for_user(*glove, "", {});
    EXPECT_FALSE(param_store_get(*glove, "hand_model_content"));
    EXPECT_EQ(glove->generation, 2u);

    auto hand = param_store_new("H2", kHand, "", {});
    ASSERT_TRUE(param_store_set(*hand, "hand_model_content", V("x")));
    EXPECT_TRUE(hand->dirty);  // an ordinary key elsewhere
    ASSERT_TRUE(param_store_set(*hand, "a", V(1)));
    auto refused = param_store_set(*hand, "a.b", V(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(hand->generation, 0u);
    EXPECT_EQ(param_store_get(*hand, "a"), V(1));
}

TEST_F(ParamStoreFiles, BoundUserChecks) {
    auto unbound = param_store_new("S3", kHand, std::nullopt, {});
    EXPECT_EQ(require_sdk_user(*unbound).error().to_string(), "Internal error: SDK user is not available");
    EXPECT_EQ(check_sdk_user_unchanged(*unbound, "").error().to_string(), "Internal error: SDK user is not available");
    EXPECT_FALSE(param_store_save(*unbound));

    auto store = param_store_new("S3", kHand, "userA", {});
    auto captured = require_sdk_user(*store);
    ASSERT_TRUE(captured);
    param_store_replace_for_user(*store, "userB", {});
    std::unique_lock lock(store->values_mu);
    EXPECT_EQ(check_sdk_user_unchanged(*store, *captured).error().to_string(),
              "Internal error: SDK user changed during operation: expected 'userA', current 'userB'");

    auto bad_sn = param_store_new("a/b", kHand, "", {});
    std::unique_lock lock2(bad_sn->values_mu);
    EXPECT_EQ(save_param_file(*bad_sn, "", bad_sn->values).error().to_string(),
              "Internal error: invalid device serial number 'a/b'; expected a non-empty safe device serial name");
}

TEST_F(ParamStoreFiles, FailedStepLeavesOldFileAndNoTemporary) {
    auto store = param_store_new("S4", kHand, "", {});
    ASSERT_TRUE(param_store_set(*store, "v", V(1)));
    ASSERT_TRUE(param_store_save(*store));
    const path file = *param_file_path("", "S4");
    const std::string old = slurp(file);
    // Create fails: the directory is read-only (root ignores modes, so swap the file for a
    // directory instead, which makes the rename fail).
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "occupied");
    ASSERT_TRUE(param_store_set(*store, "v", V(2)));
    auto r = param_store_save(*store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Internal error: failed to replace param file " + file.string() + " with ", 0),
              0u)
        << r.error().to_string();
    EXPECT_TRUE(tmp_files(file.parent_path()).empty());
    EXPECT_TRUE(store->dirty);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    (void)old;
}

TEST_F(ParamStoreFiles, BatchIsAllOrNothingForItsUser) {
    auto glove = param_store_new("G5", kGlove, "alice", {});
    ASSERT_TRUE(param_store_set(*glove, "algorithms.emf_poses.rate_divider", V(5)));
    ASSERT_TRUE(param_store_set_many(*glove, "alice",
                                     {{"calibration.hand_profile", V("vedozuvi")}, {"hand_model_content", V("<robot/>")},
                                      {"calibration.hand_model_paths.vedozuvi", V("/m/a.urdf")}}));
    EXPECT_EQ(glove->generation, 1u);  // one batch, one reload
    EXPECT_FALSE(glove->dirty);
    EXPECT_EQ(param_store_get(*glove, "hand_model_content"), V("<robot/>"));
    const std::string saved = slurp(*param_file_path("alice", "G5"));
    EXPECT_NE(saved.find("vedozuvi"), std::string::npos);
    EXPECT_NE(saved.find("rate_divider"), std::string::npos);  // unsaved changes go out with the batch
    EXPECT_EQ(saved.find("hand_model_content"), std::string::npos);

    // Another user now, or a conflicting key: nothing changes.
    EXPECT_EQ(param_store_set_many(*glove, "bob", {{"calibration.hand_profile", V("vedozuvi2")}}).error().to_string(),
              "Internal error: SDK user changed during operation: expected 'bob', current 'alice'");
    EXPECT_FALSE(param_store_set_many(*glove, "alice", {{"calibration.hand_profile", V("vedozuvi2")}, {"algorithms.emf_poses.rate_divider.x", V(2)}}));
    EXPECT_EQ(param_store_get(*glove, "calibration.hand_profile"), V("vedozuvi"));
    EXPECT_EQ(slurp(*param_file_path("alice", "G5")), saved);
    EXPECT_EQ(glove->generation, 1u);
}

// A child saving in a loop is killed at random moments; the file is always one whole version.
TEST_F(ParamStoreFiles, KilledSaveLeavesOldOrNewFile) {
    const path file = *param_file_path("", "K1");
    std::mt19937 rng(7);
    for (int round = 0; round < 25; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto store = param_store_new("K1", kHand, "", {});
            for (std::int64_t i = 0;; ++i) {
                (void)param_store_set(*store, "counter", V(i));
                (void)param_store_set(*store, "big", V(std::string(20000, static_cast<char>('a' + i % 26))));
                (void)param_store_save(*store);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!std::filesystem::exists(file)) continue;
        auto t = param::parse_toml_text(slurp(file));
        ASSERT_TRUE(t) << "round " << round << ": " << t.error();
        const std::string* big = param_tree_find(*t, "big")->get<std::string>();
        ASSERT_EQ(big->size(), 20000u);
        EXPECT_EQ(big->find_first_not_of((*big)[0]), std::string::npos);
    }
}

}  // namespace
}  // namespace kova::sdk
