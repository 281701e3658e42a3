#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "kova/json/param_toml.hpp"
#include "kova/sdk/param_store.hpp"
#include "kova/testing/build.hpp"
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
              "last_modified = \"" + stamp + "\"\n"
              "named_by_whole_sn = true\n");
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

// Every descriptor of the process in use until this ends: a read of any file fails with EMFILE.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1024);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
    }
    ~NoFreeDescriptors() {
        for (int fd : fds_) close(fd);
        setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    rlimit old_{};
    std::vector<int> fds_;
};

// What the test does after each read of a parameter file (a program rewriting it meanwhile).
std::function<void(const path&, int)> g_after_read;
void after_read(const path& p, int attempt) {
    if (g_after_read) g_after_read(p, attempt);
}
struct AfterRead {
    explicit AfterRead(std::function<void(const path&, int)> f) {
        g_after_read = std::move(f);
        set_param_file_read_observer(&after_read);
    }
    ~AfterRead() {
        set_param_file_read_observer(nullptr);
        g_after_read = nullptr;
    }
};

// A file is moved aside only when its own bytes, read whole and unchanging, no reader takes. A read
// that failed for a reason of the system, or caught a rewrite in progress, leaves it where it is,
// and a save of the store that connect then builds empty merges with it: nothing is lost.
//
// Where a parameter file is read, and may be moved aside or written over (every source file that
// calls the readers or savers is listed; tests/manager/test_param_file_places.py keeps it whole):
// | file                                            | place                                                  |
// |-------------------------------------------------|--------------------------------------------------------|
// | sdk/params/src/param_store.cpp                  | read_param_tree, set_aside_param_file, save_param_file |
// | sdk/device/src/device.cpp                       | connect: a failed load, then set_aside_param_file      |
// | sdk/device/src/device_ops.cpp                   | save_params: save_param_file's merge read              |
// | sdk/execute/src/executors/calibrate/outputs.cpp | calibration params: set_many's save                    |
// | sdk/params/src/users.cpp                        | user switch, delete of the current user: fails         |
// | sdk-python/src/offline_pipeline_ext/offline.cpp | offline pipeline's load: fails                         |
// Every one reads through read_param_tree (a save over the previous version's file under a 16-byte
// name also takes its bytes, to keep them beside it), and only set_aside_param_file moves a file.
TEST_F(ParamStoreFiles, OnlyAStableDamagedFileIsSetAside) {
    const path file = *param_file_path("", "G1");
    const std::string whole = "title = \"mine\"\nlist = [1, 2, 3]\n";
    const std::string part = whole.substr(0, 12);  // a rewrite in place caught half way
    ASSERT_FALSE(param::parse_toml_text(part));
    auto expect_left = [&](const std::string& text) {
        EXPECT_EQ(slurp(file), text);
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
            EXPECT_FALSE(e.path().filename().string().contains("unreadable")) << e.path();
    };
    // The store connect builds after a failed load: its save keeps every value of the file.
    auto save_new_key = [&](const std::string& text) {
        auto store = param_store_new("G1", kHand, "", {});
        ASSERT_TRUE(param_store_set(*store, "new", V(2)));
        auto r = param_store_save(*store);
        ASSERT_TRUE(r) << r.error().to_string();
        auto back = parse(slurp(file));
        back.erase("meta");
        ParamTree want = parse(text);
        want.emplace("new", V(2));
        EXPECT_EQ(back, want);
    };

    SCOPED_TRACE("valid file: loads, never moved");
    spit(file, whole);
    ASSERT_TRUE(load_device_param_store("G1", kHand));
    EXPECT_EQ(set_aside_param_file("G1", ""), SdkResult<std::optional<path>>(std::nullopt));
    expect_left(whole);

    {
        SCOPED_TRACE("no free descriptor (EMFILE)");
        spit(file, "keep = 1\n");
        std::optional<SdkResult<ParamStorePtr>> load;
        std::optional<SdkResult<std::optional<path>>> aside;
        {
            NoFreeDescriptors none;
            load = load_device_param_store("G1", kHand);
            aside = set_aside_param_file("G1", "");
        }
        ASSERT_FALSE(*load);
        EXPECT_TRUE(load->error().to_string().contains("Too many open files")) << load->error().to_string();
        ASSERT_FALSE(*aside);
        EXPECT_TRUE(aside->error().to_string().contains("left in place")) << aside->error().to_string();
        expect_left("keep = 1\n");
        save_new_key("keep = 1\n");
    }
    {
        SCOPED_TRACE("a directory in its place (EISDIR)");
        std::filesystem::remove(file);
        std::filesystem::create_directories(file);
        EXPECT_FALSE(load_device_param_store("G1", kHand));
        EXPECT_FALSE(set_aside_param_file("G1", ""));
        EXPECT_TRUE(std::filesystem::is_directory(file));
        std::filesystem::remove(file);
    }
    {
        SCOPED_TRACE("a rewrite in place finishes after the first read: the load retries and takes it");
        spit(file, part);
        AfterRead finish([&](const path& p, int attempt) {
            if (attempt == 0) std::ofstream(p, std::ios::binary | std::ios::trunc) << whole;
        });
        auto store = load_device_param_store("G1", kHand);
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_EQ(param_store_get(**store, "title"), V("mine"));
        spit(file, part);
        EXPECT_EQ(set_aside_param_file("G1", ""), SdkResult<std::optional<path>>(std::nullopt));
        expect_left(whole);
        spit(file, part);
        save_new_key(whole);  // the save's own read caught the rewrite half way
    }
    {
        SCOPED_TRACE("a file that changes at every read: never taken as damaged");
        spit(file, part);
        int n = 0;
        AfterRead change([&](const path& p, int) {
            std::ofstream(p, std::ios::binary | std::ios::trunc) << part << std::string(++n, ' ') << "[";
        });
        auto load = load_device_param_store("G1", kHand);
        ASSERT_FALSE(load);
        EXPECT_TRUE(load.error().to_string().contains("kept changing")) << load.error().to_string();
        EXPECT_FALSE(set_aside_param_file("G1", ""));
        auto store = param_store_new("G1", kHand, "", {});
        ASSERT_TRUE(param_store_set(*store, "new", V(2)));
        EXPECT_FALSE(param_store_save(*store));
        g_after_read = nullptr;
        expect_left(slurp(file));
        EXPECT_TRUE(slurp(file).starts_with(part));
    }
    {
        SCOPED_TRACE("damaged and unchanging: moved aside, as before");
        spit(file, part);
        auto aside = set_aside_param_file("G1", "");
        ASSERT_TRUE(aside && *aside);
        EXPECT_EQ(slurp(**aside), part);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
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

    auto bad_sn = param_store_new("", kHand, "", {});
    std::unique_lock lock2(bad_sn->values_mu);
    EXPECT_EQ(save_param_file(*bad_sn, "", bad_sn->values).error().to_string(),
              "Internal error: invalid device serial number ''; expected a non-empty safe device serial name");
}

// Every serial number a device may have keeps its parameters, for the default user and a named one:
// what a store saves, a process that starts afresh loads (one file, in the user's folder, named as
// the rule gives); a safe serial number's file keeps today's name, so one written before loads.
TEST_F(ParamStoreFiles, EverySerialNumberKeepsItsParameters) {
    const std::pair<std::string, std::string> cases[] = {
        {"KOVA0000PLAIN001", "KOVA0000PLAIN001"},  {"KOVA 0000 SP01", "KOVA%200000%20SP01"},
        {"KOVA#0000HASH01", "KOVA%230000HASH01"},  {"KOVA.0000.DOT01", "KOVA.0000.DOT01"},
        {"KOVA_0000_UND01", "KOVA_0000_UND01"},    {"KOVA\xc3\xa9_TK.02", "KOVA%C3%A9_TK.02"},
        {"..", "%2E."},                            {"a/b", "a%2Fb"},
        {[] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "\xc3\xa9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "%C3%A9";
             return s;
         }()},
    };
    std::filesystem::create_directories(*sdk_user_dir("u_1"));  // as create_user makes it
    for (const std::string user : {"", "u_1"}) {
        const path dir = user.empty() ? home_ / ".kova/sdk/params" : home_ / ".kova/sdk/users" / user / "params";
        for (const auto& [sn, name] : cases) {
            SCOPED_TRACE(::testing::PrintToString(sn) + " user " + user);
            auto store = param_store_new(sn, kHand, user, {});
            ASSERT_TRUE(param_store_set(*store, "k", V(sn)));
            ASSERT_TRUE(param_store_save(*store));
            EXPECT_TRUE(std::filesystem::is_regular_file(dir / (name + ".toml")));
            EXPECT_TRUE(tmp_files(dir).empty());
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto back = read_param_file(sn, user);
                _exit(back && param_tree_find(*back, "k") && *param_tree_find(*back, "k") == V(sn) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process did not read it back";
        }
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename().string());
        EXPECT_EQ(files.size(), std::size(cases));
    }
    // Nothing but the two folders was written.
    std::vector<std::string> top;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
        if (e.is_regular_file()) top.push_back(e.path().parent_path().filename().string());
    }
    EXPECT_EQ(top, std::vector<std::string>(2 * std::size(cases), "params"));

    spit(home_ / ".kova/sdk/params/S-OLD.1.toml", "kept = 7\n");
    auto old = read_param_file("S-OLD.1", "");
    ASSERT_TRUE(old) << old.error().to_string();
    EXPECT_EQ(*param_tree_find(*old, "kept"), V(7));
}

// A device whose serial number is longer than the 16-byte DISCOVER field had its files named by
// that field before; after the upgrade it still reads them (values and model keys alike), writes
// today's file at its next save with everything it had, and leaves the old file as it was for any
// other device of that prefix. Read back in another process.
TEST_F(ParamStoreFiles, UpgradeReadsWhatTheEarlierNameHolds) {
    const std::string field = "KOVA0123456789AB";
    const std::string sns[] = {field + "C", field + "CDEF", field + std::string(48, 'x'), field + std::string(49, 'x'),
                               field + std::string(184, 'x'), field + "0001", field + "0002"};
    std::filesystem::create_directories(*sdk_user_dir("u_1"));  // as create_user makes it
    for (const std::string user : {"", "u_1"}) {
        const path dir = user.empty() ? home_ / ".kova/sdk/params" : home_ / ".kova/sdk/users" / user / "params";
        const path models = dir.parent_path() / "models";
        const std::string model = (models / (field + "_hand_vedozuvi_0123456789abcdef0123456789abcdef.urdf")).string();
        const std::string old_text = "[user]\ngain = 2.5\n\n[calibration.hand_model_paths]\nvedozuvi = \"" + model +
                                     "\"\n\n[meta]\ndevice_sn = \"" + field + "\"\n";
        spit(dir / (field + ".toml"), old_text);
        for (const auto& sn : sns) {
            SCOPED_TRACE(std::to_string(sn.size()) + " bytes, user " + user);
            auto store = param_store_new(sn, kGlove, user, *read_param_file(sn, user));
            EXPECT_EQ(param_store_get(*store, "user.gain"), V(2.5));
            EXPECT_EQ(param_store_get(*store, "calibration.hand_model_paths.vedozuvi"), V(model));
            ASSERT_TRUE(param_store_set(*store, "calibration.hand_profile", V("vedozuvi")));
            ASSERT_TRUE(param_store_save(*store));
            const path today = *param_file_path(user, sn);
            ASSERT_NE(today, dir / (field + ".toml"));
            ParamTree saved = parse(slurp(today));
            EXPECT_EQ(*param_tree_find(saved, "user.gain"), V(2.5));
            EXPECT_EQ(*param_tree_find(saved, "calibration.hand_model_paths.vedozuvi"), V(model));
            EXPECT_EQ(*param_tree_find(saved, "meta.device_sn"), V(sn));
            EXPECT_EQ(slurp(dir / (field + ".toml")), old_text);  // the old file stays
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto back = read_param_file(sn, user);
                _exit(back && param_tree_find(*back, "user.gain") && *param_tree_find(*back, "user.gain") == V(2.5) &&
                              param_tree_find(*back, "calibration.hand_profile")
                          ? 0
                          : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process did not read it back";
            // Today's file, once there, is the one read: the old one no longer shows through.
            spit(today, "[user]\ngain = 4.0\n");
            EXPECT_EQ(*param_tree_find(*read_param_file(sn, user), "user.gain"), V(4.0));
        }
        // The 16-byte device is named as before and reads its own file.
        EXPECT_EQ(*param_file_path(user, field), dir / (field + ".toml"));
        EXPECT_EQ(*param_tree_find(*read_param_file(field, user), "user.gain"), V(2.5));
    }
}

// The previous version kept one file for a 16-byte serial number and every longer one beginning
// with it. Until a device has saved its own file it reads what that file held, whoever saved
// before it; each saves its own values into its own file and nobody else's. Every interleaving of
// the loads and saves of the 16-byte device and one or two longer ones (the 16-byte one changing a
// shared value), for the default user (and with one longer device, a named one); a longer device that never loads nor saves
// reads the old values at the end, and the old file's bytes are kept whole beside the 16-byte one's.
TEST_F(ParamStoreFiles, AnEarlierSharedFileIsEachDevicesUntilItSavesItsOwn) {
    const std::string field = "KOVA0123456789AB";
    const std::string longer[] = {field + "0001", field + std::string(60, 'x')};
    std::filesystem::create_directories(*sdk_user_dir("u_1"));
    int sequences = 0;
    for (const std::string user : {"", "u_1"}) {
        const path dir = user.empty() ? home_ / ".kova/sdk/params" : home_ / ".kova/sdk/users" / user / "params";
        const std::string model = (dir.parent_path() / "models" / (field + "_hand_vedozuvi_0123456789abcdef0123456789abcdef.urdf")).string();
        const std::string old_text = "[user]\ngain = 2.5\n\n[calibration.hand_model_paths]\nvedozuvi = \"" + model +
                                     "\"\n\n[meta]\ndevice_sn = \"" + field + "\"\n";
        for (int n_long = 1; n_long <= (user.empty() ? 2 : 1); ++n_long) {  // a named user: the same paths below it
            std::vector<std::string> devices{field};
            for (int i = 0; i < n_long; ++i) devices.push_back(longer[i]);
            // Each device's load (2k) comes before its save (2k+1): every interleaving of those.
            std::vector<int> events;
            for (int k = 0; k < static_cast<int>(devices.size()); ++k) events.insert(events.end(), {2 * k, 2 * k + 1});
            std::sort(events.begin(), events.end());
            do {
                bool ordered = true;
                std::vector<int> seen(devices.size(), 0);
                for (int e : events) {
                    if (e % 2 == 1 && !seen[e / 2]) ordered = false;
                    seen[e / 2] = 1;
                }
                if (!ordered) continue;
                ++sequences;
                std::string trace;
                for (int e : events) trace += (e % 2 ? " save " : " load ") + std::to_string(e / 2);
                SCOPED_TRACE("user '" + user + "':" + trace);
                std::filesystem::remove_all(dir);
                spit(dir / (field + ".toml"), old_text);
                std::vector<ParamStorePtr> stores(devices.size());
                for (int e : events) {
                    const std::string& sn = devices[e / 2];
                    if (e % 2 == 0) {
                        // Not saved yet: the old values, whatever the others saved.
                        auto tree = read_param_file(sn, user);
                        ASSERT_TRUE(tree) << tree.error().to_string();
                        auto& store = stores[e / 2] = param_store_new(sn, kHand, user, std::move(*tree));
                        EXPECT_EQ(param_store_get(*store, "user.gain"), V(2.5)) << sn;
                        EXPECT_EQ(param_store_get(*store, "calibration.hand_model_paths.vedozuvi"), V(model)) << sn;
                        if (sn != field) EXPECT_TRUE(*earlier_name_is_this_devices(user, sn)) << sn;
                        ASSERT_TRUE(param_store_set(*store, "owner", V(sn)));
                        if (sn == field) ASSERT_TRUE(param_store_set(*store, "user.gain", V(9.0)));
                    } else {
                        auto r = param_store_save(*stores[e / 2]);
                        ASSERT_TRUE(r) << r.error().to_string();
                    }
                }
                // Read back as another process would: each its own, the old values where it changed none.
                for (const std::string& sn : devices) {
                    auto back = read_param_file(sn, user);
                    ASSERT_TRUE(back) << back.error().to_string();
                    EXPECT_EQ(*param_tree_find(*back, "owner"), V(sn));
                    EXPECT_EQ(*param_tree_find(*back, "user.gain"), V(sn == field ? 9.0 : 2.5)) << sn;
                    EXPECT_EQ(*param_tree_find(*back, "calibration.hand_model_paths.vedozuvi"), V(model)) << sn;
                    EXPECT_EQ(*param_tree_find(*back, "meta.device_sn"), V(sn));
                }
                const std::string never = field + "never";
                auto untouched = read_param_file(never, user);
                ASSERT_TRUE(untouched);
                EXPECT_EQ(*param_tree_find(*untouched, "user.gain"), V(2.5));
                EXPECT_FALSE(param_tree_find(*untouched, "owner"));
                EXPECT_TRUE(*earlier_name_is_this_devices(user, never));
                EXPECT_EQ(slurp(dir / (field + ".toml.earlier")), old_text);
            } while (std::next_permutation(events.begin(), events.end()));
        }
    }
    EXPECT_EQ(sequences, 6 + 90 + 6);
}

// The 16-byte device's save over the shared file keeps the copy whatever the save does to the file:
// an emptied store removes it, and the file may later be damaged. A longer device that has not
// saved reads the copy, and its first save keeps those values.
TEST_F(ParamStoreFiles, TheKeptCopyOutlivesWhatTheSixteenByteDeviceDoesToTheFile) {
    const std::string field = "KOVA0123456789AB", sn = field + "0001";
    const path dir = home_ / ".kova/sdk/params";
    const std::string old_text = "[user]\ngain = 2.5\n\n[meta]\ndevice_sn = \"" + field + "\"\n";
    for (const std::string_view then : {"emptied", "damaged", "saved"}) {
        SCOPED_TRACE(std::string(then));
        std::filesystem::remove_all(dir);
        spit(dir / (field + ".toml"), old_text);
        auto shorter = param_store_new(field, kHand, "", *read_param_file(field, ""));
        if (then == "emptied") {
            std::unique_lock l(shorter->values_mu);
            shorter->values.clear();
            shorter->dirty.store(true);
        } else {
            ASSERT_TRUE(param_store_set(*shorter, "user.gain", V(9.0)));
        }
        ASSERT_TRUE(param_store_save(*shorter));
        if (then == "damaged") spit(dir / (field + ".toml"), "[user\ngain = ");
        EXPECT_EQ(slurp(dir / (field + ".toml.earlier")), old_text);
        auto tree = read_param_file(sn, "");
        ASSERT_TRUE(tree) << tree.error().to_string();
        auto longer = param_store_new(sn, kHand, "", std::move(*tree));
        EXPECT_EQ(param_store_get(*longer, "user.gain"), V(2.5));
        ASSERT_TRUE(param_store_set(*longer, "owner", V(sn)));
        ASSERT_TRUE(param_store_save(*longer));
        auto back = read_param_file(sn, "");
        ASSERT_TRUE(back);
        EXPECT_EQ(*param_tree_find(*back, "user.gain"), V(2.5));
        EXPECT_EQ(*param_tree_find(*back, "owner"), V(sn));
    }
}

// Beside it, what stays: a 16-byte device whose file this version wrote keeps no copy, nor does an
// ordinary shorter serial number over a file of the previous version; each reads and saves its own.
TEST_F(ParamStoreFiles, OnlyThe16ByteNameOfAnEarlierFileKeepsItsCopy) {
    const std::string field = "KOVA0123456789AB", shorter = "KOVA01234567890";
    const path dir = home_ / ".kova/sdk/params";
    spit(dir / (shorter + ".toml"), "gain = 1.5\n");
    for (const std::string& sn : {shorter, field}) {
        auto store = param_store_new(sn, kHand, "", *read_param_file(sn, ""));
        ASSERT_TRUE(param_store_set(*store, "k", V(1)));
        ASSERT_TRUE(param_store_save(*store));
        ASSERT_TRUE(param_store_set(*store, "k", V(2)));
        ASSERT_TRUE(param_store_save(*store));  // over its own marked file
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{shorter + ".toml", field + ".toml"}));
    EXPECT_EQ(*param_tree_find(*read_param_file(shorter, ""), "gain"), V(1.5));
    EXPECT_FALSE(param_tree_find(*read_param_file(field + "X", ""), "k"));
}

// A store of the upgraded device that has emptied keeps today's file, holding only meta: the old
// file would be read again in its place. With no old file, an empty store leaves no file.
TEST_F(ParamStoreFiles, EmptiedUpgradedStoreDoesNotFallBackToTheOldFile) {
    const std::string field = "KOVA0123456789AB", sn = field + "CDEF";
    const path old_file = home_ / ".kova/sdk/params" / (field + ".toml");
    spit(old_file, "gain = 2.5\n");
    auto store = param_store_new(sn, kHand, "", *read_param_file(sn, ""));
    {
        std::unique_lock l(store->values_mu);
        store->values.clear();
        store->dirty.store(true);
    }
    ASSERT_TRUE(param_store_save(*store));
    EXPECT_TRUE(std::filesystem::exists(*param_file_path("", sn)));
    EXPECT_FALSE(param_tree_find(*read_param_file(sn, ""), "gain"));
    EXPECT_EQ(slurp(old_file), "gain = 2.5\n");
    // Once more, from the file holding only meta: still no fallback.
    auto again = param_store_new(sn, kHand, "", *read_param_file(sn, ""));
    ASSERT_TRUE(param_store_save(*again));
    EXPECT_FALSE(param_tree_find(*read_param_file(sn, ""), "gain"));

    std::filesystem::remove(old_file);
    auto plain = param_store_new(sn, kHand, "", *read_param_file(sn, ""));
    ASSERT_TRUE(param_store_save(*plain));
    EXPECT_FALSE(std::filesystem::exists(*param_file_path("", sn)));
}

// A damaged old file is never moved or changed; the next save writes today's without it.
TEST_F(ParamStoreFiles, DamagedOldFileStaysAndTodaysIsWritten) {
    const std::string field = "KOVA0123456789AB", sn = field + "CDEF";
    const path old_file = home_ / ".kova/sdk/params" / (field + ".toml");
    spit(old_file, "a = [");
    EXPECT_FALSE(read_param_file(sn, ""));
    auto store = param_store_new(sn, kHand, "", {});
    ASSERT_TRUE(param_store_set(*store, "k", V(1)));
    ASSERT_TRUE(param_store_save(*store));
    EXPECT_EQ(slurp(old_file), "a = [");
    EXPECT_EQ(*param_tree_find(*read_param_file(sn, ""), "k"), V(1));
}

// A save that cannot go through leaves what is in the file's place as it was, no temporary file,
// and the store dirty.
TEST_F(ParamStoreFiles, FailedStepLeavesOldFileAndNoTemporary) {
    auto store = param_store_new("S4", kHand, "", {});
    ASSERT_TRUE(param_store_set(*store, "v", V(1)));
    ASSERT_TRUE(param_store_save(*store));
    const path file = *param_file_path("", "S4");
    const std::string old = slurp(file);

    // The write fails: a file size limit below the new text (root ignores directory modes).
    ASSERT_TRUE(param_store_set(*store, "v", V(std::string(4096, 'x'))));
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = was;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = param_store_save(*store);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Internal error: failed to write temporary param file ", 0), 0u)
        << r.error().to_string();
    EXPECT_EQ(slurp(file), old);
    EXPECT_TRUE(tmp_files(file.parent_path()).empty());
    EXPECT_TRUE(store->dirty);

    // A directory in the file's place cannot be read to merge with: refused, and left where it is.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "occupied");
    r = param_store_save(*store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Internal error: failed to read param file " + file.string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(tmp_files(file.parent_path()).empty());
    EXPECT_TRUE(store->dirty);
    EXPECT_TRUE(std::filesystem::is_directory(file / "occupied"));
}

// What the loader refuses is never written: a save whose file would pass the limit is refused on
// both roads that save, and the file from before reloads whole.
TEST_F(ParamStoreFiles, SaveRefusesAFilePastTheLoadersLimit) {
    // As param_store_set, without its check of the value (it writes and reads the value back, about
    // a second for 32 MiB).
    const auto put = [](SdkParamStore& s, std::string_view key, V value) {
        std::unique_lock lock(s.values_mu);
        ASSERT_TRUE(param_tree_insert(s.values, key, std::move(value)));
        s.dirty = true;
    };
    const path file = *param_file_path("", "S6");
    auto store = param_store_new("S6", kHand, "", {});
    put(*store, "blob", V(""));
    ASSERT_TRUE(param_store_save(*store));
    // A blob of n bytes makes a file of base + n bytes; the time of the save varies by a few.
    const std::size_t base = std::filesystem::file_size(file);
    // Just under the limit: saved and loaded (a minute's work in the sanitizer builds; the optimised
    // build checks it).
    if (!kova::testing::kSanitized) {
        put(*store, "blob", V(std::string(kMaxParamFileBytes - base - 64, 'x')));
        ASSERT_TRUE(param_store_save(*store));
        auto big = load_device_param_store("S6", kHand);
        ASSERT_TRUE(big) << big.error();
    }

    // A new file of the same layout (the 32 MiB one is not read again for the merge).
    const path other = *param_file_path("", "S7");
    store = param_store_new("S7", kHand, "", {});
    put(*store, "blob", V("small"));
    put(*store, "keep", V(1));
    ASSERT_TRUE(param_store_save(*store));
    const std::string before = slurp(other);
    const std::string refusal = "Internal error: param file " + other.string() + " left unchanged: the file would be ";
    {
        put(*store, "blob", V(std::string(kMaxParamFileBytes - base + 64, 'x')));
        auto r = param_store_save(*store);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind(refusal, 0), 0u) << r.error().to_string().substr(0, 200);
        EXPECT_NE(r.error().to_string().find(" bytes, over the limit of 33554432 bytes"), std::string::npos);
        EXPECT_TRUE(store->dirty);
        auto many = param_store_set_many(*store, "", {{"keep", V(2)}});
        ASSERT_FALSE(many);
        EXPECT_EQ(many.error().to_string().rfind(refusal, 0), 0u);
        EXPECT_EQ(slurp(other), before);
        EXPECT_TRUE(tmp_files(other.parent_path()).empty());
        auto back = load_device_param_store("S7", kHand);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(param_store_get(**back, "keep"), V(1));
        EXPECT_EQ(param_store_get(**back, "blob"), V("small"));
        EXPECT_EQ(param_store_get(*store, "keep"), V(1));  // the refused batch changed nothing
    }
}

// The same for the reader's value bound: keys set one by one, each fine, that together pass it.
TEST_F(ParamStoreFiles, SaveRefusesAFilePastTheLoadersValueBound) {
    // Half a million values take seconds here and minutes in the sanitizer builds.
    if (kova::testing::kSanitized) GTEST_SKIP() << "optimised build only";
    const path file = *param_file_path("", "S8");
    auto store = param_store_new("S8", kHand, "", {});
    ASSERT_TRUE(param_store_set(*store, "keep", V(1)));
    ASSERT_TRUE(param_store_save(*store));
    const std::string before = slurp(file);
    {
        std::unique_lock lock(store->values_mu);
        for (std::size_t i = 0; i < param::kMaxTomlValues / param::kTomlKeyWeight + 5; ++i)
            ASSERT_TRUE(param_tree_insert(store->values, "k" + std::to_string(i), V(std::int64_t{1})));
        store->dirty = true;
    }
    auto r = param_store_save(*store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Internal error: param file " + file.string() + " left unchanged: " + param::values_refusal());
    EXPECT_EQ(slurp(file), before);
    auto back = load_device_param_store("S8", kHand);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(param_store_get(**back, "keep"), V(1));
    // A few values fewer (the file's meta table counts nothing) are written and read back.
    {
        std::unique_lock lock(store->values_mu);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(param_tree_remove(store->values, "k" + std::to_string(i)));
    }
    ASSERT_TRUE(param_store_save(*store));
    auto full = load_device_param_store("S8", kHand);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(param_store_get(**full, "k10"), V(std::int64_t{1}));
}

// Every file the reader takes, in each form a user writes it, and everything sets accept, is saved
// and read back: a trailing comma counted as a value once made a loaded file unsaveable, and
// lists set one by one made a save fail that each set had passed.
TEST_F(ParamStoreFiles, WhatLoadsAndWhatSetsAcceptSavesAndLoadsAgain) {
    if (kova::testing::kSanitized) GTEST_SKIP() << "optimised build only";
    const auto lines = [](std::size_t n, const std::function<std::string(std::size_t)>& line) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += line(i);
        return out;
    };
    const auto k = [](std::size_t i) { return "k" + std::to_string(i); };
    // Near the reader's bound, 1,000,000 counted values; the other forms a user writes are counted
    // against what the writer makes of them in kova_json_tests.
    const std::pair<const char*, std::string> files[] = {
        {"249,000 keys of two-element arrays", lines(249'000, [&](std::size_t i) { return k(i) + " = [1, 2]\n"; })},
    };
    const path file = *param_file_path("", "S9");
    std::filesystem::create_directories(file.parent_path());
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(param::check_toml_shape(text));
        spit(file, text);
        auto store = load_device_param_store("S9", kHand);
        ASSERT_TRUE(store) << store.error().to_string();
        ASSERT_TRUE(param_store_set(**store, "set_after_load", V(1)));
        ASSERT_TRUE(param_store_save(**store)) << "saved";
        auto back = load_device_param_store("S9", kHand);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(param_store_get(**back, "set_after_load"), V(1));
        std::filesystem::remove(file);
    }
    // Lists of numbers set one by one: each set that is accepted is saved; the one that would take
    // the file past the bound is refused, the store as it was.
    const auto floats = [](std::size_t n) {
        Array a;
        for (std::size_t i = 0; i < n; ++i) a.push_back(V(0.001 * static_cast<double>(i)));
        return V(std::move(a));
    };
    auto store = param_store_new("S9", kHand, "", {});
    ASSERT_TRUE(param_store_set(*store, "one", floats(600'000)));
    ASSERT_TRUE(param_store_set(*store, "two", floats(300'000)));
    ASSERT_TRUE(param_store_set(*store, "two", floats(350'000)));  // replaces the 300,000
    auto over = param_store_set(*store, "three", floats(60'000));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "Internal error: cannot store SDK parameter 'three': the param file would hold " +
                                            param::values_refusal());
    auto deeper = param_store_set(*store, "new.table.three", V(Array{V(1), V(2)}));
    ASSERT_TRUE(deeper);  // 600,000 + 350,000 and a few keys: still within
    ASSERT_FALSE(param_store_set(*store, "new.more", floats(50'000)));
    EXPECT_FALSE(param_store_get(*store, "three"));
    EXPECT_FALSE(param_store_get(*store, "new.more"));
    EXPECT_EQ(param_store_get(*store, "new.table.three"), V(Array{V(1), V(2)}));
    ASSERT_FALSE(param_store_set(*store, "two", floats(400'001)));
    EXPECT_EQ(param_store_get(*store, "two"), floats(350'000));  // the refused set left the old value
    ASSERT_TRUE(param_store_save(*store));
    auto back = load_device_param_store("S9", kHand);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(param_store_get(**back, "one"), floats(600'000));
    EXPECT_EQ(param_store_get(**back, "two"), floats(350'000));
}

// Two stores of one device, as two processes (or one device connected twice) hold them: each
// loaded the file before the other saved. A save merges its own changes since it loaded into the
// file as it is now: keys of both stay, a key both changed takes the later save's value, and a
// key one store no longer has is gone. A key the store set is its change whatever the value, the
// one it loaded included.
TEST_F(ParamStoreFiles, SaveMergesWhatAnotherStoreSaved) {
    using Edit = std::function<void(SdkParamStore&)>;
    const auto set = [](std::string key, V value) -> Edit {
        return [=](SdkParamStore& s) { ASSERT_TRUE(param_store_set(s, key, value)); };
    };
    const auto batch = [](std::string key, V value) -> Edit {  // as the calibration saves
        return [=](SdkParamStore& s) { ASSERT_TRUE(param_store_set_many(s, "", {{key, value}})); };
    };
    const auto then = [](Edit first, Edit second) -> Edit {
        return [=](SdkParamStore& s) {
            first(s);
            second(s);
        };
    };
    const std::string sensitivity = "algorithms.tactile_binary.sensitivity", profile = "calibration.hand_profile";
    struct Case {
        const char* name;
        std::uint8_t type;
        const char* file;  // before both load
        Edit a, b;         // a saves first, then b
        const char* after;
    } cases[] = {
        {"different keys", kHand, "", set("calib", V(1)), set("app", V(2)), "app = 2\ncalib = 1"},
        {"one table, different keys", kHand, "t = { old = 0 }", set("t.a", V(1)), set("t.b", V(2)),
         "t = { a = 1, b = 2, old = 0 }"},
        {"the same key: the later save wins", kHand, "k = 0", set("k", V(1)), set("k", V(2)), "k = 2"},
        {"an untouched key keeps the other's change", kHand, "k = 0\nm = 0", set("k", V(1)), set("m", V(2)),
         "k = 1\nm = 2"},
        {"a key b drops (the default sensitivity)", kGlove,
         "algorithms.tactile_binary.sensitivity = 2.0\ncalibration.hand_profile = 'vedozuvi'",
         set("algorithms.emf_poses.rate_divider", V(3)), set("algorithms.tactile_binary.sensitivity", V(1.0)),
         "algorithms.emf_poses.rate_divider = 3\ncalibration.hand_profile = 'vedozuvi'"},
        {"a key a dropped stays dropped", kGlove, "algorithms.tactile_binary.sensitivity = 2.0",
         set("algorithms.tactile_binary.sensitivity", V(1.0)), set("calibration.hand_profile", V("vedozuvi2")),
         "calibration.hand_profile = 'vedozuvi2'"},
        {"a value where b makes a table: b wins", kHand, "t = 1", set("t", V(5)), set("t", V(parse("x = 2"))),
         "t = { x = 2 }"},
        {"a table where b sets a value: b wins", kHand, "", set("t.x", V(1)), set("t", V(2)), "t = 2"},
        {"-0.0 and NaN are changes of their own", kHand, "z = 0.0\nn = 1.0", set("n", V(std::nan(""))),
         set("z", V(-0.0)), "z = -0.0\nn = nan"},
        {"a legacy key on disk is moved before b's change", kGlove,
         "calibration.hand_model_paths.hand_1 = '/old'", set("calibration.hand_profile", V("vedozuvi2")),
         set("calibration.hand_model_paths.vedozuvi", V("/b")),
         "calibration.hand_profile = 'vedozuvi2'\ncalibration.hand_model_paths.vedozuvi = '/b'"},
        {"quoted keys holding dots", kHand, "'a.b' = 0", set("c", V(1)), set("d", V(2)), "'a.b' = 0\nc = 1\nd = 2"},
        // b sets again what it loaded, after a saved another value.
        {"b sets back the value it loaded", kHand, "k = 1", set("k", V(2)), set("k", V(1)), "k = 1"},
        {"b sets another value, then the loaded one", kHand, "k = 1", set("k", V(2)),
         then(set("k", V(5)), set("k", V(1))), "k = 1"},
        {"b sets the value a saved", kHand, "k = 1", set("k", V(2)), set("k", V(2)), "k = 2"},
        {"NaN set again", kHand, "n = nan", set("n", V(1.0)), set("n", V(std::nan(""))), "n = nan"},
        {"-0.0 set again", kHand, "z = -0.0", set("z", V(0.0)), set("z", V(-0.0)), "z = -0.0"},
        {"an integer set again where a saved the same float", kHand, "i = 1", set("i", V(1.0)), set("i", V(1)),
         "i = 1"},
        {"a nested key set again", kHand, "t = { x = 1 }", set("t.x", V(2)), set("t.x", V(1)), "t = { x = 1 }"},
        {"a whole table set again: b's table wins", kHand, "t = { x = 1 }", set("t.y", V(2)),
         set("t", V(parse("x = 1"))), "t = { x = 1 }"},
        {"the glove's profile set again", kGlove, "calibration.hand_profile = 'vedozuvi2'", set(profile, V("vedozuvi")),
         set(profile, V("vedozuvi2")), "calibration.hand_profile = 'vedozuvi2'"},
        {"the glove's profile set again as its number", kGlove, "calibration.hand_profile = 'vedozuvi2'",
         set(profile, V("vedozuvi")), set(profile, V(2)), "calibration.hand_profile = 'vedozuvi2'"},
        {"the profile set again in one batch", kGlove, "calibration.hand_profile = 'vedozuvi2'",
         set(profile, V("vedozuvi")), batch(profile, V("vedozuvi2")), "calibration.hand_profile = 'vedozuvi2'"},
        // Setting the default sensitivity removes the key.
        {"b removes a key it never had", kGlove, "", set(sensitivity, V(3.0)), set(sensitivity, V(1.0)), ""},
        {"b removes a key, then sets the loaded value", kGlove, "algorithms.tactile_binary.sensitivity = 2.0",
         set(sensitivity, V(3.0)), then(set(sensitivity, V(1.0)), set(sensitivity, V(2.0))),
         "algorithms.tactile_binary.sensitivity = 2.0"},
    };
    const path file = *param_file_path("", "M1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (*c.file) spit(file, c.file);
        auto a = load_device_param_store("M1", c.type), b = load_device_param_store("M1", c.type);
        ASSERT_TRUE(a && b);
        c.a(**a);
        ASSERT_TRUE(param_store_save(**a));
        c.b(**b);
        ASSERT_TRUE(param_store_save(**b));
        ParamTree want = parse(c.after), got = parse(slurp(file));
        got.erase("meta");
        EXPECT_TRUE(got == want) << "file:\n" << param::to_toml_text(got) << "wanted:\n" << c.after;
        // b holds what it wrote; a sees the merge at its next load.
        ParamTree held = (*b)->values;
        held.erase("meta");
        EXPECT_TRUE(held == want) << "b holds:\n" << param::to_toml_text(held);
    }
}

// A store's own sets stay its changes through a save that failed, and end where its contents are
// replaced: a set before a user switch is lost, never carried into the other user's file.
TEST_F(ParamStoreFiles, OwnSetsLastUntilSavedOrReplaced) {
    const path file = *param_file_path("", "M4");
    spit(file, "k = 1\n");
    auto a = load_device_param_store("M4", kHand), b = load_device_param_store("M4", kHand);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(param_store_set(**a, "k", V(2)));
    ASSERT_TRUE(param_store_save(**a));

    ASSERT_TRUE(param_store_set(**b, "k", V(1)));
    const path kept = file.string() + ".kept";
    std::filesystem::rename(file, kept);
    std::filesystem::create_directory(file);  // the merge cannot read it
    ASSERT_FALSE(param_store_save(**b));
    std::filesystem::remove(file);
    std::filesystem::rename(kept, file);
    ASSERT_TRUE(param_store_save(**b));
    EXPECT_EQ(param_store_get(**b, "k"), V(1));
    EXPECT_EQ(param_store_get(**load_device_param_store("M4", kHand), "k"), V(1));

    // b sets k, then is switched to alice, whose file another store changes before b saves.
    spit(*param_file_path("alice", "M4"), "k = 5\n");
    ASSERT_TRUE(param_store_set(**b, "k", V(3)));
    param_store_replace_for_user(**b, "alice", *read_param_file("M4", "alice"));
    auto c = param_store_new("M4", kHand, "alice", *read_param_file("M4", "alice"));
    ASSERT_TRUE(param_store_set(*c, "k", V(7)));
    ASSERT_TRUE(param_store_save(*c));
    ASSERT_TRUE(param_store_set(**b, "m", V(1)));
    ASSERT_TRUE(param_store_save(**b));
    ParamTree got = parse(slurp(*param_file_path("alice", "M4")));
    got.erase("meta");
    EXPECT_EQ(got, parse("k = 7\nm = 1"));
    EXPECT_EQ(param_store_get(**load_device_param_store("M4", kHand), "k"), V(1));
}

// A file that no longer reads when a save comes is moved aside as a load does, and the store's
// tree is written in its place; the file's bytes are kept.
TEST_F(ParamStoreFiles, SaveMovesADamagedFileAside) {
    const path file = *param_file_path("", "M2");
    const std::string damaged[] = {"a = [\n", "a = \"\xff\"\n", "past the limit"};
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        std::filesystem::remove_all(file.parent_path());
        spit(file, "k = 1\n");
        auto store = load_device_param_store("M2", kHand);
        ASSERT_TRUE(store);
        spit(file, text);
        if (text == "past the limit") std::filesystem::resize_file(file, kMaxParamFileBytes + 1);
        ASSERT_TRUE(param_store_set(**store, "m", V(2)));
        ASSERT_TRUE(param_store_save(**store));
        ParamTree got = parse(slurp(file));
        got.erase("meta");
        EXPECT_EQ(got, parse("k = 1\nm = 2"));
        std::vector<path> kept;
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
            if (e.path().filename().string().starts_with("M2.toml.unreadable-")) kept.push_back(e.path());
        }
        ASSERT_EQ(kept.size(), 1u);
        std::string head(text.size(), '\0');
        std::ifstream(kept[0], std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
        EXPECT_EQ(head, text);
        EXPECT_EQ(std::filesystem::file_size(kept[0]), text == "past the limit" ? kMaxParamFileBytes + 1 : text.size());
    }
}

// Processes saving different keys of one device at the same time: every key is in the file.
TEST_F(ParamStoreFiles, ProcessesSavingAtOnceLoseNoKey) {
    constexpr int kProcs = 3, kKeys = 20;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            auto store = load_device_param_store("M3", kHand);
            if (!store) _exit(2);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(3);  // all loaded before anyone saves
            for (int i = 0; i < kKeys; ++i) {
                if (!param_store_set(**store, "p" + std::to_string(p) + ".k" + std::to_string(i), V(i))) _exit(4);
                if (!param_store_save(**store)) _exit(5);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto back = load_device_param_store("M3", kHand);
    ASSERT_TRUE(back);
    for (int p = 0; p < kProcs; ++p) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "p" + std::to_string(p) + ".k" + std::to_string(i);
            EXPECT_EQ(param_store_get(**back, key), V(i)) << key;
        }
    }
}

// A child forked while a thread saves keeps no lock of the parameter directory: the save goes
// through whole, the next saves of this process come at once, and the child, whose thread holds
// nothing, saves a store of its own afterwards; the file holds what all of them saved.
TEST_F(ParamStoreFiles, ChildForkedDuringASaveKeepsNoLock) {
    const path file = *param_file_path("", "F1");
    const path dir = file.parent_path();
    auto store = param_store_new("F1", kHand, "", {});
    const std::string blob(4 << 20, 'x');
    {
        std::unique_lock lock(store->values_mu);  // as param_store_set, without its slow check of the value
        ASSERT_TRUE(param_tree_insert(store->values, "blob", V(blob)));
        store->dirty = true;
    }
    ASSERT_TRUE(param_store_save(*store));
    ASSERT_TRUE(param_store_set(*store, "blob", V(blob + "y")));

    std::promise<SdkResult<>> saved;
    auto result = saved.get_future();
    std::thread saver([&] { saved.set_value(param_store_save(*store)); });
    // Fork while the saver holds the directory's lock (it does for the tens of milliseconds of its
    // file work; this finds it busy within microseconds).
    const int probe = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    while (flock(probe, LOCK_EX | LOCK_NB) == 0) {
        flock(probe, LOCK_UN);
        if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        std::this_thread::yield();
    }
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);
        auto own = load_device_param_store("F1", kHand);
        if (!own || !param_store_set(**own, "child", V(1))) _exit(1);
        _exit(param_store_save(**own) ? 0 : 2);
    }
    close(go[0]);
    close(probe);
    auto r = result.get();
    saver.join();
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(lock_directory(dir, 1)) << "the child kept the lock";
    ASSERT_TRUE(param_store_set(*store, "parent", V(1)));
    auto again = param_store_save(*store);
    EXPECT_TRUE(again) << again.error();
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto back = load_device_param_store("F1", kHand);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(param_store_get(**back, "blob"), V(blob + "y"));
    EXPECT_EQ(param_store_get(**back, "parent"), V(1));
    EXPECT_EQ(param_store_get(**back, "child"), V(1));
}

TEST_F(ParamStoreFiles, BatchIsAllOrNothingForItsUser) {
    std::filesystem::create_directories(*sdk_user_dir("alice"));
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

namespace kova::sdk {
namespace {

// A file this version wrote is never taken under the earlier 16-byte name by another device: the
// device whose whole serial number is those 16 bytes owns it. An unmarked file there (the previous
// version's) still upgrades. Beside it: serial numbers of 1 to 64 bytes and longer keep their own
// values, files with and without the mark load the same values and save unchanged otherwise.
TEST_F(ParamStoreFiles, AFileWrittenForAnotherDeviceIsNeverTakenByTheEarlierName) {
    const std::string a = "ABCDEFGHIJKLMNOP";
    for (const std::string& user : {std::string(), std::string("u_1")}) {
        SCOPED_TRACE("user '" + user + "'");
        std::filesystem::remove_all(sdk_base_dir());
        if (!user.empty()) std::filesystem::create_directories(*sdk_user_dir(user));
        auto device_a = param_store_new(a, kHand, user, {});
        ASSERT_TRUE(param_store_set(*device_a, "owner", V("A")));
        ASSERT_TRUE(param_store_save(*device_a));
        for (const std::string& b : {a + "Q", a + "QRSTUVWXYZ", a + std::string(48, 'x'), a + std::string(60, 'y')}) {
            SCOPED_TRACE(b);
            auto loaded = read_param_file(b, user);
            ASSERT_TRUE(loaded) << loaded.error().to_string();
            EXPECT_TRUE(loaded->empty());
            EXPECT_EQ(*param_file_to_read(user, b), *param_file_path(user, b));
            auto own = earlier_name_is_this_devices(user, b);
            ASSERT_TRUE(own);
            EXPECT_FALSE(*own);
            auto store = param_store_new(b, kHand, user, std::move(*loaded));
            ASSERT_TRUE(param_store_set(*store, "x", V(1)));
            ASSERT_TRUE(param_store_save(*store));
            auto back = parse(slurp(*param_file_path(user, b)));
            back.erase("meta");
            EXPECT_EQ(back, (ParamTree{{"x", V(1)}}));
        }
        EXPECT_EQ(*param_tree_find(*read_param_file(a, user), "owner"), V("A"));

        // The previous version's file under that name, unmarked: the long serial number's own.
        const path old_file = *param_file_path(user, a);
        for (const std::string text : {"owner = \"old B\"\n\n[meta]\ndevice_sn = \"ABCDEFGHIJKLMNOP\"\n", "owner = \"old B\"\n"}) {
            SCOPED_TRACE(text);
            spit(old_file, text);
            const std::string b = a + "R";
            std::filesystem::remove(*param_file_path(user, b));
            EXPECT_TRUE(*earlier_name_is_this_devices(user, b));
            EXPECT_EQ(*param_tree_find(*read_param_file(b, user), "owner"), V("old B"));
            auto store = param_store_new(b, kHand, user, *read_param_file(b, user));
            ASSERT_TRUE(param_store_set(*store, "x", V(2)));
            ASSERT_TRUE(param_store_save(*store));
            auto saved = parse(slurp(*param_file_path(user, b)));
            EXPECT_EQ(*param_tree_find(saved, "owner"), V("old B"));
            EXPECT_EQ(*param_tree_find(saved, "meta.named_by_whole_sn"), V(true));
            EXPECT_EQ(slurp(old_file), text);  // read, never changed
            // The same values, marked or not: the mark is dropped on load like all of meta.
            auto a_store = param_store_new(a, kHand, user, *read_param_file(a, user));
            EXPECT_EQ(a_store->values, (ParamTree{{"owner", V("old B")}}));
        }
        {
            SCOPED_TRACE("the 16-byte device saves between the longer one's load and its first save");
            spit(old_file, "owner = \"old\"\n");
            const std::string b = a + "S";
            auto store = param_store_new(b, kHand, user, *read_param_file(b, user));
            auto a_store = param_store_new(a, kHand, user, *read_param_file(a, user));
            ASSERT_TRUE(param_store_set(*a_store, "a", V(1)) && param_store_save(*a_store));
            ASSERT_TRUE(param_store_set(*store, "x", V(3)) && param_store_save(*store));
            auto saved = parse(slurp(*param_file_path(user, b)));
            saved.erase("meta");
            EXPECT_EQ(saved, (ParamTree{{"owner", V("old")}, {"x", V(3)}}));
        }
    }
    // Short serial numbers have no earlier name.
    for (const std::string sn : {std::string("S"), std::string(16, 'z')}) EXPECT_FALSE(*earlier_name_is_this_devices("", sn));
}

}  // namespace
}  // namespace kova::sdk
