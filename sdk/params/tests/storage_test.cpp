#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "kova/sdk/os.hpp"
#include "kova/sdk/storage.hpp"
#include "test_home.hpp"

namespace kova::sdk {
namespace {

class Storage : public testing::TempHome {};

template <class T>
std::string err_of(const SdkResult<T>& r) {
    return r ? "" : r.error().to_string();
}

TEST(StorageIds, UserIdRules) {
    const std::string ok80(80, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"", true},          {ok80, true},      {ok80 + "b", false}, {".", false},  {"..", false},
        {"...", true},       {".hidden", true}, {"end.", true},      {"a/b", false}, {"a b", false},
        {"Zz09-_.", true},   {"caf\xc3\xa9", false}, {"a\\b", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(validate_storage_user_id(id).has_value(), ok) << id;
    EXPECT_EQ(err_of(validate_storage_user_id("../x\"\t\n\x01\xc3\xa9")),
              "Internal error: invalid SDK user id for storage: \"../x\\\"\\t\\n\\u{1}\xc3\xa9\"");
}

TEST(StorageIds, SerialRules) {
    const std::string ok64(64, '7');
    const std::pair<std::string, bool> cases[] = {
        {"", false},  {ok64, true}, {ok64 + "7", false}, {".", false},     {"..", false},
        {"...", true}, {"a/b", false}, {"SN.1_2-3", true}, {"\xe2\x82\xac", false},
    };
    for (const auto& [sn, ok] : cases) EXPECT_EQ(validate_storage_device_sn(sn).has_value(), ok) << sn;
    EXPECT_EQ(err_of(validate_storage_device_sn("a/b")),
              "Internal error: invalid device serial number 'a/b'; expected a non-empty safe device serial name");
}

TEST_F(Storage, PathBuilders) {
    const path base = home_ / ".kova" / "sdk";
    EXPECT_EQ(sdk_base_dir(), base);
    EXPECT_EQ(user_registry_path(), base / "users" / "registry.toml");
    EXPECT_EQ(*param_file_path("", "S1"), base / "params" / "S1.toml");
    EXPECT_EQ(*param_file_path("u_1", "S1"), base / "users" / "u_1" / "params" / "S1.toml");
    EXPECT_EQ(*calibrated_hand_model_path("", "S1"), base / "models" / "S1_hand.urdf");
    EXPECT_EQ(*calibrated_hand_model_path("u_1", "S1"), base / "users" / "u_1" / "models" / "S1_hand.urdf");
    EXPECT_EQ(*sdk_user_dir("u_1"), base / "users" / "u_1");
    // A registry entry may be hand-edited: no id reaches a directory path unchecked.
    EXPECT_EQ(err_of(sdk_user_dir("../..")),
              "Internal error: invalid SDK user id for storage: \"../..\"");
    // Both bad: the user id is reported.
    EXPECT_NE(err_of(param_file_path("a/b", "")).find("user id"), std::string::npos);
    EXPECT_NE(err_of(calibrated_hand_model_path("u", "")).find("serial"), std::string::npos);
}

// The serial number a name stands for, read back by the rule alone: "%" and two hexadecimal digits
// give that byte. Empty when the name is no such form.
std::optional<std::string> decoded_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out += name[i];
            continue;
        }
        if (i + 2 >= name.size()) return std::nullopt;
        const std::string hex(name.substr(i + 1, 2));
        if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return out;
}

bool safe_byte(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }

std::string sha256_hex(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

// Every serial number's stored name: the one for a safe serial number is that serial number (the
// files of today load), one of up to 64 bytes is a name no safe serial number has, that gives the
// serial number back; a longer one is a bounded name, its readable beginning then '~' and the
// digest of the whole. Each names nothing but a file in the folder and no other serial number shares it.
void expect_storage_name_rules(const std::string& sn, std::set<std::string>& names_seen) {
    SCOPED_TRACE(::testing::PrintToString(sn));
    const path base = sdk_base_dir();
    auto name = device_sn_storage_name(sn);
    if (sn.empty()) {
        ASSERT_FALSE(name);
        EXPECT_FALSE(param_file_path("", sn));
        EXPECT_FALSE(calibrated_hand_model_path("u_1", sn));
        return;
    }
    ASSERT_TRUE(name) << name.error().to_string();
    const bool safe = sn.size() <= 64 && sn != "." && sn != ".." && std::ranges::all_of(sn, [](char c) { return safe_byte(c); });
    if (safe) {
        EXPECT_EQ(*name, sn);
    } else {
        EXPECT_FALSE(name->starts_with('.'));
        EXPECT_TRUE(std::ranges::all_of(*name, [](char c) { return safe_byte(c) || c == '%' || c == '~'; })) << *name;
    }
    if (sn.size() <= 64) {
        if (!safe) EXPECT_NE(name->find('%'), std::string::npos);
        EXPECT_EQ(name->find('~'), std::string::npos);
        EXPECT_EQ(decoded_name(*name), sn);
        EXPECT_LE(name->size(), 192u);
    } else {
        const auto tilde = name->find('~');
        ASSERT_NE(tilde, std::string::npos) << *name;
        EXPECT_EQ(decoded_name(name->substr(0, tilde)), sn.substr(0, 32));
        EXPECT_EQ(name->substr(tilde + 1), sha256_hex(sn));
        // A file name holds 255 bytes: the longest a model file adds is "_hand_vedozuvi2_" + 32 + ".urdf".
        EXPECT_LE(name->size(), 161u);
    }
    EXPECT_TRUE(names_seen.insert(*name).second) << "shared: " << *name;
    EXPECT_EQ(*param_file_path("", sn), base / "params" / (*name + ".toml"));
    EXPECT_EQ(*calibrated_hand_model_path("u_1", sn), base / "users" / "u_1" / "models" / (*name + "_hand.urdf"));
    EXPECT_EQ(param_file_path("", sn)->parent_path(), base / "params");
}

TEST_F(Storage, SerialNumberNames) {
    const std::string all64(64, '\xff');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"S1", "S1"},
        {"KOVA0000PLAIN001", "KOVA0000PLAIN001"},
        {"SN.1_2-3", "SN.1_2-3"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {std::string(64, '7'), std::string(64, '7')},
        {"KOVA 0000 SP01", "KOVA%200000%20SP01"},
        {"KOVA#0000HASH01", "KOVA%230000HASH01"},
        {"KOVA\xc3\xa9_TK.02", "KOVA%C3%A9_TK.02"},
        {".", "%2E"},
        {"..", "%2E."},
        {".\xc3\xa9", "%2E%C3%A9"},
        {"a/b", "a%2Fb"},
        {"../x", "%2E.%2Fx"},
        {"%41", "%2541"},
        {"KOVA%2000", "KOVA%252000"},
        {std::string("a\0b", 3), "a%00b"},
        {"tab\tnl\n", "tab%09nl%0A"},
        {all64, [&] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "%FF";
             return s;
         }()},
        {"", std::nullopt},
        {std::string(65, '7'), std::string(32, '7') + "~" + sha256_hex(std::string(65, '7'))},
        {std::string(65, ' '), [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "%20";
             return s + "~" + sha256_hex(std::string(65, ' '));
         }()},
        {"." + std::string(199, 'K'), "%2E" + std::string(31, 'K') + "~" + sha256_hex("." + std::string(199, 'K'))},
        // Sharing their first 32 bytes, told apart by the digest of the whole.
        {std::string(64, 'K') + "1", std::string(32, 'K') + "~" + sha256_hex(std::string(64, 'K') + "1")},
        {std::string(64, 'K') + "2", std::string(32, 'K') + "~" + sha256_hex(std::string(64, 'K') + "2")},
    };
    std::set<std::string> seen;
    for (const auto& [sn, want] : cases) {
        auto got = device_sn_storage_name(sn);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, want) << ::testing::PrintToString(sn);
        expect_storage_name_rules(sn, seen);
    }
    // Refused as a serial number a storage name cannot hold, with the message of before.
    EXPECT_EQ(err_of(param_file_path("", "")),
              "Internal error: invalid device serial number ''; expected a non-empty safe device serial name");
}

// Every serial number of up to three bytes over letters, separators, a dot, '%', a space, a
// non-ASCII lead byte and NUL; then random byte strings of every length up to 200 (fixed seed).
TEST_F(Storage, EverySmallSerialNumberHasAStorageNameOfItsOwn) {
    const std::string alphabet("a.%/ _\xc3\0", 8);
    std::set<std::string> seen;
    std::vector<std::string> level{""};
    for (int len = 1; len <= 3; ++len) {
        std::vector<std::string> next;
        for (const auto& s : level) {
            for (char c : alphabet) next.push_back(s + c);
        }
        for (const auto& s : next) expect_storage_name_rules(s, seen);
        level = std::move(next);
    }
    EXPECT_EQ(seen.size(), 8u + 64u + 512u);
    std::mt19937 rng(102);
    std::set<std::string> drawn;
    for (int i = 0; i < 4000; ++i) {
        // Past 64 bytes to 200, one in four: the bounded names.
        std::string s(1 + (rng() % 4 == 0 ? 64 + rng() % 137 : rng() % 64), '\0');
        for (auto& c : s) c = static_cast<char>(rng() % 4 == 0 ? "aZ9._-"[rng() % 6] : rng() % 256);
        if (s.size() <= 3 || !drawn.insert(s).second) continue;  // enumerated above, or drawn before
        expect_storage_name_rules(s, seen);
    }
}

// The previous version named a device by the 16 bytes of its DISCOVER reply. Where today's file is
// missing, that name's is read; today's wins once it exists.
TEST_F(Storage, EarlierNamesOfLongSerialNumbers) {
    const std::string field = "KOVA0123456789AB";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"KOVA012345678AB", std::nullopt},   // 15 bytes: the whole serial number was the name
        {field, std::nullopt},               // 16
        {field + "C", field},                // 17
        {field + "CDEF", field},             // 20
        {field + std::string(48, 'x'), field},
        {field + std::string(49, 'x'), field},
        {field + std::string(184, 'x'), field},
        {field + " 1", field},               // the rest unsafe: the field alone was stored
        // An unsafe field was named escaped, as a 16-byte serial number of its text is today.
        {"KOVA 123456789AB" + std::string(4, 'C'), "KOVA%20123456789AB"},
        {"KOVA\xc3\xa9" + std::string(20, 'C'), "KOVA%C3%A9CCCCCCCCCC"},
        {"/KOVA/../..%2E." + std::string(4, 'C'), "%2FKOVA%2F..%2F..%252E.C"},
        {std::string("KOVA0123456789A\0XYZ", 19), "KOVA0123456789A"},  // the reply's NUL padding cut
        {std::string("KOVA0123456789\0\0XYZ", 19), "KOVA0123456789"},
        {std::string(16, '\0') + "XYZ", std::nullopt},  // a field of padding alone named nothing
        {"", std::nullopt},
    };
    const path params = sdk_base_dir() / "params";
    for (const auto& [sn, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(sn));
        EXPECT_EQ(earlier_device_sn_storage_name(sn), want);
        auto p = earlier_param_file_path("", sn);
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, want ? std::optional(params / (*want + ".toml")) : std::nullopt);
        auto m = earlier_calibrated_hand_model_path("u_1", sn);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, want ? std::optional(sdk_base_dir() / "users/u_1/models" / (*want + "_hand.urdf")) : std::nullopt);
        if (sn.empty()) continue;
        // Neither file: today's. Only the earlier one: it. Both: today's.
        EXPECT_EQ(*param_file_read_path("", sn), *param_file_path("", sn));
        std::filesystem::create_directories(params);
        if (want) spit(params / (*want + ".toml"), "k = 1\n");
        EXPECT_EQ(*param_file_read_path("", sn), want ? params / (*want + ".toml") : *param_file_path("", sn));
        spit(*param_file_path("", sn), "k = 2\n");
        EXPECT_EQ(*param_file_read_path("", sn), *param_file_path("", sn));
        std::filesystem::remove_all(params);
    }
    EXPECT_FALSE(earlier_param_file_path("a/b", field + "C"));
}

TEST_F(Storage, HomeFallbacks) {
    setenv("HOME", "", 1);
    auto h = home_dir();
    // The account record's home directory (root's on CI), never the empty text.
    if (h) EXPECT_FALSE(h->empty());
    else EXPECT_EQ(sdk_base_dir(), path(".") / ".kova" / "sdk");
}

TEST_F(Storage, EnsureParentDir) {
    EXPECT_TRUE(ensure_parent_dir(home_ / "a" / "b" / "f.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(home_ / "a" / "b"));
    EXPECT_TRUE(ensure_parent_dir("plain-name"));
    spit(home_ / "file", "x");
    EXPECT_EQ(err_of(ensure_parent_dir(home_ / "file" / "sub" / "f")),
              "Internal error: failed to create directory " + (home_ / "file" / "sub").string() +
                  ": Not a directory (os error 20)");
}

// One run per (owner, kind, whole serial number): the same three refused while held and free
// again once let go; every other combination is a lock of its own, serial numbers alike in their
// first 16 bytes and unsafe ones included, and all stay inside their owner's locks/.
TEST_F(Storage, DeviceRunLocksAreKeyedByOwnerKindAndTheWholeSerialNumber) {
    ASSERT_TRUE(ensure_owner_subdir("", sdk_users_dir()));
    std::filesystem::create_directories(sdk_users_dir() / "u1");
    struct Key {
        std::string user, kind, sn;
    };
    const std::vector<Key> keys{{"", "upgrade", "KOVAUPGRADE0000000LONG"}, {"", "upgrade", "KOVAUPGRADE0000000LONH"},
                                {"", "calibrate", "KOVAUPGRADE0000000LONG"}, {"u1", "upgrade", "KOVAUPGRADE0000000LONG"},
                                {"", "upgrade", ".."},                       {"", "upgrade", "a/b c"}};
    std::vector<DirectoryLock> held;
    for (const auto& k : keys) {
        auto l = lock_device_run(k.user, k.kind, k.sn);
        ASSERT_TRUE(l) << k.kind << " " << k.sn << ": " << l.error().text;
        held.push_back(std::move(*l));
    }
    for (const auto& k : keys) {
        auto again = lock_device_run(k.user, k.kind, k.sn);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().err, EWOULDBLOCK) << again.error().text;
    }
    held.clear();
    for (const auto& k : keys) EXPECT_TRUE(lock_device_run(k.user, k.kind, k.sn)) << k.sn;
    std::size_t dirs = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
        if (e.path().parent_path().filename() != "locks") continue;
        ++dirs;
        const auto owner = e.path().parent_path().parent_path();
        EXPECT_TRUE(owner == sdk_base_dir() || owner == sdk_users_dir() / "u1") << e.path();
    }
    EXPECT_EQ(dirs, keys.size());
    // A named user without a directory gets none made: no lock can be had there.
    auto gone = lock_device_run("u2", "calibrate", "KOVAUPGRADE00001");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().err, EWOULDBLOCK);
    EXPECT_FALSE(std::filesystem::exists(sdk_users_dir() / "u2"));
}

// A child forked while this process holds a directory lock does not hold it: while this process
// does, the child is kept out like any other; once this process lets go, or dies without letting
// go, the lock is free although the child lives on, and the child takes it for itself.
TEST_F(Storage, ForkedChildDoesNotKeepADirectoryLock) {
    const path dir = home_ / "locked";
    std::filesystem::create_directories(dir);
    const auto exit_code = [](pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };

    {
        SCOPED_TRACE("this process lets go");
        int go[2], tried[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(tried), 0);
        auto first = lock_directory(dir, 1);
        ASSERT_TRUE(first);
        std::optional<DirectoryLock> held(std::move(*first));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            const bool kept_out = !lock_directory(dir, 1);
            (void)!write(tried[1], "t", 1);
            char c;
            (void)!read(go[0], &c, 1);
            _exit(!kept_out ? 1 : lock_directory(dir, 500) ? 0 : 2);
        }
        close(go[0]);
        close(tried[1]);
        char c;
        ASSERT_EQ(read(tried[0], &c, 1), 1);
        held.reset();
        EXPECT_TRUE(lock_directory(dir, 1));
        close(go[1]);
        EXPECT_EQ(exit_code(child), 0) << "1: the child took the held lock; 2: it could not lock for itself";
        close(tried[0]);
    }
    {
        SCOPED_TRACE("this process dies holding it");
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the grandchild is reaped here
        int go[2], said[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(said), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(go[1]);
            auto held = lock_directory(dir, 1);
            if (!held) _exit(1);
            if (fork() == 0) {
                const pid_t self = getpid();  // up, past the fork's handlers
                (void)!write(said[1], &self, sizeof self);
                char c;
                (void)!read(go[0], &c, 1);
                _exit(0);
            }
            _exit(0);  // no release runs
        }
        close(go[0]);
        close(said[1]);
        pid_t lives_on = -1;
        ASSERT_EQ(read(said[0], &lives_on, sizeof lives_on), static_cast<ssize_t>(sizeof lives_on));
        EXPECT_EQ(exit_code(holder), 0);
        EXPECT_EQ(kill(lives_on, 0), 0);
        EXPECT_TRUE(lock_directory(dir, 1));
        close(go[1]);
        EXPECT_EQ(exit_code(lives_on), 0);
        close(said[0]);
    }
}

TEST(StorageTime, TimestampDigits) {
    EXPECT_EQ(format_timestamp(1782993785, 0), "2026-07-02T12:03:05+00:00");
    EXPECT_EQ(format_timestamp(1782993785, 250000000), "2026-07-02T12:03:05.250+00:00");
    EXPECT_EQ(format_timestamp(1782993785, 1000), "2026-07-02T12:03:05.000001+00:00");
    EXPECT_EQ(format_timestamp(1782993785, 1), "2026-07-02T12:03:05.000000001+00:00");
    EXPECT_EQ(format_timestamp(0, 120000), "1970-01-01T00:00:00.000120+00:00");
}

// A child forked from a thread that has drawn ids draws other ones than that thread draws next.
TEST(StorageIds, AForkedChildDrawsIdsOfItsOwn) {
    (void)random_uuid_hex();
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string drawn;
        for (int i = 0; i < 4; ++i) drawn += random_uuid_hex();
        _exit(write(ids[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size()) ? 0 : 1);
    }
    close(ids[1]);
    std::set<std::string> parent;
    for (int i = 0; i < 4; ++i) parent.insert(random_uuid_hex());
    std::string child(4 * 32, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < child.size() && (n = read(ids[0], child.data() + got, child.size() - got)) > 0;) got += n;
    close(ids[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, child.size());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(parent.contains(child.substr(32 * i, 32))) << child.substr(32 * i, 32);
}

TEST(StorageText, TrimUnicodeSpace) {
    EXPECT_EQ(trim_whitespace("  a b \t\n"), "a b");
    EXPECT_EQ(trim_whitespace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic and no-break space
    EXPECT_EQ(trim_whitespace("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(trim_whitespace(" \xe2\x80\x83 "), "");
}

}  // namespace
}  // namespace kova::sdk
