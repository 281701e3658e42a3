#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "kova/json/param_toml.hpp"
#include "kova/rt/core.hpp"
#include "kova/sdk/param_store.hpp"
#include "kova/sdk/users.hpp"
#include "kova/testing/build.hpp"
#include "kova/testing/paths.hpp"
#include "kova/testing/threads.hpp"
#include "test_home.hpp"

namespace kova::sdk {
namespace {

using testing::TempHome;
using V = ParamValue;

class Users : public TempHome {
protected:
    void TearDown() override {
        set_connected_stores_source(nullptr);
        TempHome::TearDown();
    }
    static UserInfo user(std::string id, std::string name) {
        return UserInfo{std::move(id), std::move(name), std::nullopt, false, "2026-01-01T00:00:00+00:00",
                        "2026-01-01T00:00:00+00:00", std::nullopt};
    }
    // Adds a user the way every registry change goes: lock, load, change, save, release.
    static void add_user(const UserInfo& u) {
        auto lock = acquire_user_registry_lock();
        ASSERT_TRUE(lock) << lock.error();
        auto reg = load_user_registry();
        ASSERT_TRUE(reg) << reg.error();
        reg->users.push_back(u);
        ASSERT_TRUE(save_user_registry(*reg));
        release_user_registry_lock(std::move(*lock));
    }
    static void age(const path& p, int seconds) {
        timeval tv[2]{};
        const std::time_t then = std::time(nullptr) - seconds;
        tv[0].tv_sec = tv[1].tv_sec = then;
        ASSERT_EQ(utimes(p.c_str(), tv), 0);
    }
};

TEST_F(Users, BuiltInRegistryWithoutFile) {
    auto info = current_user_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user_id, "");
    EXPECT_EQ(info->display_name, "Default");
    EXPECT_TRUE(info->is_default);
    EXPECT_EQ(info->created_at, info->updated_at);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".kova"));
}

TEST_F(Users, LoadRepairsAndRefuses) {
    spit(user_registry_path(), "current_user_id = 'ghost'\nusers = []\n");
    auto reg = load_user_registry();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->current_user_id, "");
    ASSERT_EQ(reg->users.size(), 1u);
    EXPECT_TRUE(reg->users[0].is_default);

    spit(user_registry_path(),
         "current_user_id = 'u1'\nextra = 1\n[[users]]\nuser_id = 'u1'\ndisplay_name = 'A'\nis_default = false\n"
         "created_at = 'c'\nupdated_at = 'u'\nexternal_id = 'e'\n");
    reg = load_user_registry();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->current_user_id, "u1");
    ASSERT_EQ(reg->users.size(), 2u);  // default inserted in front
    EXPECT_TRUE(reg->users[0].is_default);
    EXPECT_FALSE(reg->users[1].description);
    EXPECT_EQ(reg->users[1].external_id, "e");

    const std::string p = user_registry_path().string();
    const std::pair<std::string, std::string> bad[] = {
        {"users = []\n", "Internal error: failed to parse SDK user registry " + p + ": missing field `current_user_id`"},
        {"current_user_id = ''\nusers = [{ user_id = 'x', display_name = 'X', created_at = 'c', updated_at = 'u' }]\n",
         "Internal error: failed to parse SDK user registry " + p + ": missing field `is_default` in `users`"},
        {"current_user_id = 3\nusers = []\n",
         "Internal error: failed to parse SDK user registry " + p + ": invalid type: integer `3`, expected a string"},
    };
    for (const auto& [text, err] : bad) {
        spit(user_registry_path(), text);
        auto r = load_user_registry();
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), err);
    }
    std::filesystem::remove(user_registry_path());
    std::filesystem::create_directories(user_registry_path());
    EXPECT_EQ(load_user_registry().error().to_string(),
              "Internal error: failed to read SDK user registry " + p + ": Is a directory (os error 21)");
    std::filesystem::remove(user_registry_path());
    spit(user_registry_path(), "current_user_id = '\n");
    EXPECT_EQ(load_user_registry().error().to_string().rfind("Internal error: failed to parse SDK user registry " + p + ": ", 0), 0u);
}

TEST_F(Users, FileLayoutAndRoundTrip) {
    UserRegistryFile reg{"u1", {default_user_info(), user("u1", "Ann")}};
    reg.users[0].created_at = reg.users[0].updated_at = "2026-07-02T14:03:05.250+00:00";
    reg.users[1].description = "left \"hand\"";
    reg.users[1].external_id = "ext-9";
    ASSERT_TRUE(save_user_registry(reg));
    EXPECT_EQ(slurp(user_registry_path()),
              "current_user_id = \"u1\"\n"
              "\n[[users]]\nuser_id = \"\"\ndisplay_name = \"Default\"\nis_default = true\n"
              "created_at = \"2026-07-02T14:03:05.250+00:00\"\nupdated_at = \"2026-07-02T14:03:05.250+00:00\"\n"
              "\n[[users]]\nuser_id = \"u1\"\ndisplay_name = \"Ann\"\ndescription = \"left \\\"hand\\\"\"\n"
              "is_default = false\ncreated_at = \"2026-01-01T00:00:00+00:00\"\n"
              "updated_at = \"2026-01-01T00:00:00+00:00\"\nexternal_id = \"ext-9\"\n");
    EXPECT_EQ(*load_user_registry(), reg);
    EXPECT_FALSE(std::filesystem::exists(user_registry_path().string() + ".tmp"));
    const std::string cmd = kova::testing::shell_quote(KOVA_PYTHON) +
                            " -c \"import sys,tomllib;d=tomllib.load(open(sys.argv[1],'rb'));"
                            "assert d['users'][1]['description']=='left \\\"hand\\\"'\" " +
                            kova::testing::shell_quote(user_registry_path().string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Users, SaveFailureKeepsOldFileAndNoTemporary) {
    ASSERT_TRUE(save_user_registry(UserRegistryFile{"", {default_user_info()}}));
    const std::string old = slurp(user_registry_path());
    // A directory in the temporary file's place makes the write step fail.
    std::filesystem::create_directories(user_registry_path().string() + ".tmp/x");
    auto r = save_user_registry(UserRegistryFile{"", {default_user_info(), user("u", "U")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Internal error: failed to write SDK user registry temp file " +
                                              user_registry_path().string() + ".tmp: ", 0),
              0u);
    EXPECT_EQ(slurp(user_registry_path()), old);

    // A failed rename removes the temporary file it wrote.
    std::filesystem::remove_all(user_registry_path().string() + ".tmp");
    std::filesystem::remove(user_registry_path());
    std::filesystem::create_directories(user_registry_path() / "x");
    r = save_user_registry(UserRegistryFile{"", {default_user_info()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Internal error: failed to replace SDK user registry " +
                                              user_registry_path().string() + ": ", 0),
              0u);
    EXPECT_FALSE(std::filesystem::exists(user_registry_path().string() + ".tmp"));
}

// What the reader refuses is never written: a registry past its limit is refused before the file
// is touched, on every road that saves it, and the registry stays readable and writable.
TEST_F(Users, RegistryPastTheReadersLimitIsNeverWritten) {
    const auto registry_with = [](std::size_t description) {
        UserInfo d = user("", "Default"), u = user("u_pad", "Pad");
        d.is_default = true;
        u.description = std::string(description, 'x');
        return UserRegistryFile{"", {d, u}};
    };
    // A description of n bytes makes a file of base + n bytes.
    const std::size_t base = user_registry_to_toml(registry_with(0)).size();
    const std::size_t fits = kMaxUserRegistryBytes - base;
    ASSERT_TRUE(save_user_registry(registry_with(fits)));  // exactly at the limit
    EXPECT_EQ(std::filesystem::file_size(user_registry_path()), kMaxUserRegistryBytes);
    if (!kova::testing::kSanitized) {  // a long parse in the sanitizer builds; the optimised build checks it
        auto at_limit = load_user_registry();
        ASSERT_TRUE(at_limit) << at_limit.error();
        EXPECT_EQ(at_limit->users[1].description->size(), fits);
    }

    ASSERT_TRUE(save_user_registry(UserRegistryFile{"", {default_user_info()}}));
    add_user(user("u_ann", "Ann"));
    const std::string before = slurp(user_registry_path());
    const std::string refusal = "Internal error: SDK user registry " + user_registry_path().string() +
                                " left unchanged: the file would be ";
    struct Case {
        const char* road;
        std::function<SdkResult<UserInfo>()> call;
    } cases[] = {
        {"save one byte over", [&]() -> SdkResult<UserInfo> {
             auto r = save_user_registry(registry_with(fits + 1));
             if (!r) return std::unexpected(r.error());
             return UserInfo{};
         }},
        {"create", [] { return create_sdk_user("Big", std::string(kMaxUserRegistryBytes, 'x'), std::nullopt); }},
        {"update", [] {
             UserUpdate up;
             up.description = std::string(kMaxUserRegistryBytes, 'x');
             return update_sdk_user("u_ann", std::move(up));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.road);
        auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind(refusal, 0), 0u) << r.error();
        EXPECT_NE(r.error().to_string().find(" bytes, over the limit of 8388608 bytes"), std::string::npos);
        EXPECT_EQ(slurp(user_registry_path()), before);
        EXPECT_FALSE(std::filesystem::exists(user_registry_path().string() + ".tmp"));
        EXPECT_FALSE(std::filesystem::exists(sdk_users_dir() / "registry.lock"));
    }
    // No directory is left for the user that was not made.
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(sdk_users_dir()))
        if (e.is_directory()) dirs.push_back(e.path().filename().string());
    EXPECT_TRUE(dirs.empty()) << dirs.size();

    // The registry still takes every change that fits.
    auto made = create_sdk_user("Carol", std::string(1 << 16, 'd'), std::nullopt);
    ASSERT_TRUE(made) << made.error();
    UserUpdate up;
    up.description = std::string(1 << 17, 'e');
    ASSERT_TRUE(update_sdk_user(made->user_id, std::move(up)));
    auto reg = load_user_registry();
    ASSERT_TRUE(reg) << reg.error();
    ASSERT_EQ(reg->users.size(), 3u);
    EXPECT_EQ(reg->users[2].description->size(), 1u << 17);
}

// A writer waiting for the lock runs the thread's interrupt check between tries: its exception ends
// the wait at once, and the other holder's lock and the registry stay as they were.
TEST_F(Users, LockWaitEndsAtTheInterruptCheck) {
    struct Interrupted {};
    static std::atomic<bool> pending{false};
    pending = false;
    add_user(user("u_ann", "Ann"));
    const std::string before = slurp(user_registry_path());
    const path lock = sdk_users_dir() / "registry.lock";
    spit(lock, "");  // held by someone else, fresh
    struct Case {
        const char* road;
        std::function<void()> call;
    } cases[] = {
        {"acquire", [] { (void)acquire_user_registry_lock(); }},
        {"create", [] { (void)create_sdk_user("Bob", std::nullopt, std::nullopt); }},
        {"update", [] { (void)update_sdk_user("u_ann", UserUpdate{.display_name = "Ann2"}); }},
        {"switch", [] { (void)switch_sdk_user("u_ann"); }},
        {"delete", [] { (void)delete_sdk_user("u_ann"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.road);
        pending = false;
        std::thread raiser([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pending = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        bool thrown = false;
        {
            rt::InterruptScope scope([] {
                if (pending) throw Interrupted{};
            });
            try {
                c.call();
            } catch (const Interrupted&) {
                thrown = true;
            }
        }
        const auto waited = std::chrono::steady_clock::now() - t0;
        raiser.join();
        EXPECT_TRUE(thrown);
        // The lock alone would keep it about 2 s; the check comes every 10 ms.
        EXPECT_LT(waited, std::chrono::milliseconds(1500));
        EXPECT_TRUE(std::filesystem::exists(lock));
        EXPECT_EQ(slurp(user_registry_path()), before);
    }
}

TEST_F(Users, LockFreshTimesOutStaleIsBroken) {
    std::filesystem::create_directories(sdk_users_dir());
    const path lock = sdk_users_dir() / "registry.lock";
    spit(lock, "");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = acquire_user_registry_lock();
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: timed out acquiring SDK user registry lock " + lock.string());
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(6));

    age(lock, 31);
    auto held = acquire_user_registry_lock();
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(std::filesystem::exists(lock));
    release_user_registry_lock(std::move(*held));
    EXPECT_FALSE(std::filesystem::exists(lock));
    // The broken lock leaves nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sdk_users_dir()), {}), 0);

    std::filesystem::create_directories(lock / "inner");
    age(lock, 31);
    auto dir = acquire_user_registry_lock();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().to_string().rfind(
                  "Internal error: failed to remove stale SDK user registry lock " + lock.string() + ": ", 0),
              0u)
        << dir.error();
    EXPECT_TRUE(std::filesystem::is_directory(lock / "inner"));
}

// Four processes each make 50 registry changes under the lock; none is lost.
TEST_F(Users, ConcurrentWritersLoseNothing) {
    constexpr int kProcs = 4, kChanges = 50;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kChanges; ++i) {
                // The lock gives up after about 2 s; a loaded machine (sanitizers, fsync) may keep
                // one writer out that long, which is not what this test is about.
                std::optional<RegistryLock> lock;
                for (int attempt = 0; !lock && attempt < 30; ++attempt) {
                    if (auto l = acquire_user_registry_lock()) lock.emplace(std::move(*l));
                }
                if (!lock) _exit(2);
                auto reg = load_user_registry();
                if (!reg) _exit(3);
                reg->users.push_back(user("p" + std::to_string(p) + "_" + std::to_string(i), "x"));
                if (!save_user_registry(*reg)) _exit(4);
                release_user_registry_lock(std::move(*lock));
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto reg = load_user_registry();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->users.size(), 1u + kProcs * kChanges);
}

// A child forked while threads of this process are inside user operations (a switch or a delete
// holds the operations' lock throughout; a create holds the registry lock) has none of them: its
// own operations run, and every user either process made is in the registry.
TEST_F(Users, ForkedChildRunsItsOwnUserOperations) {
    add_user(user("u_ann", "Ann"));
    std::atomic<bool> stop{false}, held{false};
    std::thread operating([&] {
        auto guard = lock_user_operations();
        held = true;
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // GCC 12's AddressSanitizer takes none of its allocator's locks around a fork: a child forked
    // while the creating thread was inside that allocator can wait there for ever, which tells
    // nothing of this system's locks. There the creating thread stands still at each fork (the
    // next test forks beside each lock at rest).
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool kForkAtRest = true;
#else
    constexpr bool kForkAtRest = false;
#endif
    std::mutex forking;  // with kForkAtRest: held by each create and by each fork
    std::atomic<int> created{0};
    std::thread creating([&] {
        for (int i = 0; !stop; ++i) {
            {
                std::unique_lock at_rest(forking, std::defer_lock);
                if (kForkAtRest) at_rest.lock();
                if (create_sdk_user("Parent " + std::to_string(i), std::nullopt, std::nullopt)) ++created;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a gap for the children
        }
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr int kChildren = 3;
    for (int k = 0; k < kChildren; ++k) {
        SCOPED_TRACE(k);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
        const pid_t pid = [&] {
            std::unique_lock at_rest(forking, std::defer_lock);
            if (kForkAtRest) at_rest.lock();
            return fork();
        }();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // a lock the child waits for forever ends it here
            auto made = create_sdk_user("Child " + std::to_string(k), std::nullopt, std::nullopt);
            if (!made) _exit(1);
            if (!switch_sdk_user(made->user_id)) _exit(2);
            if (!switch_sdk_user("")) _exit(3);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
    }
    stop = true;
    operating.join();
    creating.join();
    auto reg = load_user_registry();
    ASSERT_TRUE(reg) << reg.error();
    int parents = 0, children = 0;
    for (const UserInfo& u : reg->users) {
        parents += u.display_name.starts_with("Parent ");
        children += u.display_name.starts_with("Child ");
    }
    EXPECT_EQ(parents, created.load());
    EXPECT_EQ(children, kChildren);
    EXPECT_GT(created.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(sdk_users_dir() / "registry.lock"));
}

// The moments that tell: this process forks while one of its threads sits in a lock that a user
// operation, a parameter save or a time stamp can meet (blocked there, not on its way in). A lock
// of this process the child must not have: it runs every user operation and a save while the
// parent thread still sits in it. A lock the processes share (the registry's, a parameter
// directory's) it finds free once the parent thread has let go.
TEST_F(Users, ChildForkedWhileAParentThreadSitsInALockRunsEveryOperation) {
    constexpr std::uint8_t kHandDevice = 2;
    add_user(user("u_ann", "Ann"));
    const path param_dir = param_file_path("", "F1")->parent_path();
    std::filesystem::create_directories(param_dir);
    const path zone = home_ / "zone";
    ASSERT_EQ(mkfifo(zone.c_str(), 0600), 0);
    // The holder's thread: enters the lock, then stands still until let go.
    struct Holder {
        std::mutex mu;
        std::condition_variable cv;
        bool go = false, inside = false;
        std::atomic<pid_t> tid{0};
        void stand() {
            std::unique_lock l(mu);
            inside = true;
            cv.wait(l, [&] { return go; });
        }
        void let_go() {
            std::lock_guard l(mu);
            go = true;
            cv.notify_all();
        }
        bool standing() {
            std::lock_guard l(mu);
            return inside;
        }
    };
    struct Row {
        const char* name;
        bool shared;
        std::function<void(Holder&)> hold;                // on the holder's thread
        std::function<bool(Holder&)> sits = nullptr;      // default: standing, waiting on its futex
        std::function<void(Holder&)> let_go = nullptr;    // default: Holder::let_go
    };
    const Row rows[] = {
        {"a switch, inside the connected stores' source (the operations' lock)", false,
         [](Holder& h) {
             set_connected_stores_source([&h] {
                 h.stand();
                 return std::vector<ConnectedParamStore>{};
             });
             (void)switch_sdk_user("u_ann");
         }},
        {"a registry change, between its lock and its release", true,
         [](Holder& h) {
             auto lock = acquire_user_registry_lock();
             if (!lock) return;
             h.stand();
             release_user_registry_lock(std::move(*lock));
         }},
        {"a parameter save, inside its directory's lock", true,
         [&](Holder& h) {
             auto lock = lock_directory(param_dir, 1);
             if (lock) h.stand();
         }},
        {"a time conversion, inside the C library's time-zone lock", false,
         [&](Holder&) {
             setenv("TZ", (":" + zone.string()).c_str(), 1);
             tzset();  // a changed zone is read at once, under the lock: from a FIFO nobody writes
         },
         [](Holder& h) { return kova::testing::waits_in_system_call(h.tid, SYS_openat); },
         [&](Holder&) { close(open(zone.c_str(), O_WRONLY)); }},  // an empty zone: UTC
    };
    const char* tz = std::getenv("TZ");
    const std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    int k = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Holder h;
        std::thread holding([&] {
            h.tid = static_cast<pid_t>(syscall(SYS_gettid));
            row.hold(h);
        });
        const auto sits = [&] {
            if (row.sits) return row.sits(h);
            return h.standing() && kova::testing::waits_in_system_call(h.tid, SYS_futex);
        };
        while (!h.tid || !sits()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const std::string name = "Child " + std::to_string(++k);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // a lock the child waits for forever ends it here
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(9);
            auto made = create_sdk_user(name, std::nullopt, std::nullopt);
            if (!made) _exit(1);
            if (!update_sdk_user(made->user_id, UserUpdate{.description = "made in a child"})) _exit(2);
            if (!switch_sdk_user(made->user_id)) _exit(3);
            auto store = load_device_param_store("F1", kHandDevice);
            if (!store || !param_store_set(**store, "child", V(k)) || !param_store_save(**store)) _exit(4);
            if (!switch_sdk_user("")) _exit(5);
            if (!update_sdk_user(made->user_id, UserUpdate{.clear_description = true})) _exit(6);
            if (!delete_sdk_user(made->user_id)) _exit(7);
            if (!create_sdk_user(name, std::nullopt, std::nullopt)) _exit(8);
            _exit(0);
        }
        close(go[0]);
        // A shared lock is let go first: the child would wait for it (and give up, were the
        // parent slow); one of this process stays held for the child's whole run.
        const auto let_go = [&] { row.let_go ? row.let_go(h) : h.let_go(); };
        if (row.shared) let_go();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!row.shared) let_go();
        holding.join();
        set_connected_stores_source(nullptr);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
        auto reg = load_user_registry();
        ASSERT_TRUE(reg) << reg.error();
        EXPECT_EQ(std::count_if(reg->users.begin(), reg->users.end(),
                                [&](const UserInfo& u) { return u.display_name == name; }),
                  1);
    }
    if (saved_tz) setenv("TZ", saved_tz->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    EXPECT_FALSE(std::filesystem::exists(sdk_users_dir() / "registry.lock"));
}

// Two writers racing to break the same stale lock: only one may hold it.
TEST_F(Users, StaleLockBrokenByOneWriterOnly) {
    std::filesystem::create_directories(sdk_users_dir());
    const path lock = sdk_users_dir() / "registry.lock";
    for (int round = 0; round < 40; ++round) {
        spit(lock, "");
        age(lock, 40);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        std::vector<pid_t> kids;
        for (int k = 0; k < 3; ++k) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(pipefd[0]);
                auto held = acquire_user_registry_lock();
                if (!held) _exit(2);
                // Hold it long enough for the others to see it.
                const char one = 1;
                (void)!write(pipefd[1], &one, 1);
                usleep(30000);
                const char zero = 0;
                (void)!write(pipefd[1], &zero, 1);
                release_user_registry_lock(std::move(*held));
                _exit(0);
            }
            kids.push_back(pid);
        }
        close(pipefd[1]);
        int inside = 0, most = 0;
        char c;
        while (read(pipefd[0], &c, 1) == 1) {
            inside += c ? 1 : -1;
            most = std::max(most, inside);
        }
        close(pipefd[0]);
        for (pid_t pid : kids) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(most, 1) << "round " << round;
    }
}

TEST_F(Users, NormalizeOptionalText) {
    EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_optional_text(""), std::nullopt);
    EXPECT_EQ(normalize_optional_text("   "), std::nullopt);
    EXPECT_EQ(normalize_optional_text("  two words \n"), "two words");
}

TEST_F(Users, SwitchReloadsEveryStore) {
    add_user(user("u1", "Ann"));
    auto a = param_store_new("DEV-A", 2, "", {});
    auto b = param_store_new("DEV-B", 1, "", {});
    set_connected_stores_source([&] { return std::vector<ConnectedParamStore>{{"DEV-A", a}, {"DEV-B", b}}; });
    spit(*param_file_path("u1", "DEV-A"), "speed = 3\n");
    spit(*param_file_path("u1", "DEV-B"), "calibration.hand_profile = 2\n");
    ASSERT_TRUE(param_store_set(*a, "unsaved", V(1)));
    ASSERT_TRUE(param_store_set(*b, "hand_model_content", V("urdf")));

    auto switched = switch_sdk_user("u1");
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(switched->display_name, "Ann");
    EXPECT_EQ(*current_sdk_user_id(), "u1");
    EXPECT_FALSE(param_store_get(*a, "unsaved"));
    EXPECT_EQ(param_store_get(*a, "speed"), V(3));
    EXPECT_FALSE(a->dirty);
    EXPECT_EQ(param_store_get(*b, "calibration.hand_profile"), V("vedozuvi2"));
    EXPECT_TRUE(b->dirty);  // the normalisation changed it
    EXPECT_FALSE(param_store_get(*b, "hand_model_content"));
    EXPECT_EQ(a->generation, 1u);
    EXPECT_EQ(*require_sdk_user(*a), "u1");

    // Switching to the user already current reloads too.
    ASSERT_TRUE(param_store_set(*a, "speed", V(9)));
    ASSERT_TRUE(switch_sdk_user("u1"));
    EXPECT_EQ(param_store_get(*a, "speed"), V(3));
    EXPECT_EQ(a->generation, 2u);
}

// Every connected device takes the new user, whatever its serial number: one over 64 bytes has a
// file of its own, and one that no file can be named for (the empty one) holds up no other device;
// only its own save fails, naming it.
TEST_F(Users, SwitchTakesEveryDeviceWhateverItsSerialNumber) {
    add_user(user("u1", "Ann"));
    const std::string sns[] = {"KOVA01234567890", "KOVA0123456789AB", std::string(65, 'K'), std::string(200, 'K'),
                               "KOVA \xc3\xa9" + std::string(100, 'x'), ""};
    std::vector<ConnectedParamStore> stores;
    for (const auto& sn : sns) stores.push_back({sn, param_store_new(sn, 2, "", {})});
    set_connected_stores_source([&] { return stores; });
    for (const auto& [sn, store] : stores)
        if (!sn.empty()) spit(*param_file_path("u1", sn), "k = " + std::to_string(sn.size()) + "\n");

    auto switched = switch_sdk_user("u1");
    ASSERT_TRUE(switched) << switched.error();
    for (const auto& [sn, store] : stores) {
        SCOPED_TRACE(::testing::PrintToString(sn));
        EXPECT_EQ(*require_sdk_user(*store), "u1");
        EXPECT_EQ(param_store_get(*store, "k"), sn.empty() ? std::nullopt : std::optional(V(std::int64_t(sn.size()))));
        ASSERT_TRUE(param_store_set(*store, "k", V(7)));
        auto saved = param_store_save(*store);
        if (sn.empty()) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().to_string(),
                      "Internal error: invalid device serial number ''; expected a non-empty safe device serial name");
        } else {
            EXPECT_TRUE(saved) << saved.error();
            EXPECT_EQ(*param_tree_find(*read_param_file(sn, "u1"), "k"), V(7));
        }
    }
    ASSERT_TRUE(switch_sdk_user(""));
    for (const auto& [sn, store] : stores) EXPECT_EQ(*require_sdk_user(*store), "");
}

TEST_F(Users, FailedSwitchChangesNothing) {
    add_user(user("u1", "Ann"));
    auto a = param_store_new("DEV-A", 2, "", {});
    auto b = param_store_new("DEV-B", 2, "", {});
    set_connected_stores_source([&] { return std::vector<ConnectedParamStore>{{"DEV-A", a}, {"DEV-B", b}}; });
    ASSERT_TRUE(param_store_set(*a, "kept", V(1)));
    spit(*param_file_path("u1", "DEV-A"), "x = 1\n");
    spit(*param_file_path("u1", "DEV-B"), "x = [\n");
    const std::string registry = slurp(user_registry_path());

    auto r = switch_sdk_user("u1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind(
                  "Internal error: failed to parse param file " + param_file_path("u1", "DEV-B")->string(), 0),
              0u);
    EXPECT_EQ(param_store_get(*a, "kept"), V(1));
    EXPECT_EQ(a->generation, 0u);
    EXPECT_EQ(*require_sdk_user(*a), "");
    EXPECT_EQ(slurp(user_registry_path()), registry);

    auto missing = switch_sdk_user("nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Internal error: SDK user 'nobody' not found");
    EXPECT_EQ(a->generation, 0u);
}

}  // namespace
}  // namespace kova::sdk

namespace kova::sdk {
namespace {

// Nothing of a deleted user is on disk once delete_user returned, and no later write bound to that
// user brings its directory back: it fails naming the user (every such write is in the table at
// ensure_owner_subdir). Beside it, what must still pass: the default user's writes from no
// directory at all, a user's first save (params/ made inside the user's directory), saves of
// other users meanwhile, and serial numbers of 1 to 64 bytes (and longer).
TEST_F(Users, DeletedUserStaysDeleted) {
    auto alice = create_sdk_user("alice", std::nullopt, std::nullopt);
    auto bob = create_sdk_user("bob", std::nullopt, std::nullopt);
    ASSERT_TRUE(alice && bob);
    const path alice_dir = *sdk_user_dir(alice->user_id);
    const std::vector<std::string> sns = {"S", std::string(16, 'A'), std::string(17, 'A'), std::string(64, 'z'),
                                          "sn with space", std::string(80, 'L')};
    auto save = [&](const std::string& user, const std::string& sn, int v) {
        auto store = param_store_new(sn, kHand, user, {});
        EXPECT_TRUE(param_store_set(*store, "k", V(v)));
        return param_store_save(*store);
    };
    for (const auto& sn : sns) {
        SCOPED_TRACE(sn);
        for (const std::string& user : {std::string(), alice->user_id, bob->user_id}) {
            auto r = save(user, sn, 1);
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*param_tree_find(*read_param_file(sn, user), "k"), V(1));
        }
    }
    // A store bound to alice when she is deleted (here, or by another process).
    auto stale = param_store_new("S", kHand, alice->user_id, *read_param_file("S", alice->user_id));
    ASSERT_TRUE(delete_sdk_user(alice->user_id));
    EXPECT_FALSE(std::filesystem::exists(alice_dir));
    for (const auto& e : std::filesystem::directory_iterator(sdk_users_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(alice->user_id)) << e.path();

    ASSERT_TRUE(param_store_set(*stale, "k", V(2)));
    auto r = param_store_save(*stale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: SDK user '" + alice->user_id + "' has no directory " +
                                         alice_dir.string() + " (deleted, or never made by create_user); nothing was written");
    EXPECT_FALSE(param_store_set_many(*stale, alice->user_id, {{"k", V(3)}}));
    EXPECT_FALSE(ensure_owner_subdir(alice->user_id, alice_dir / "models"));  // calibrated hand models
    EXPECT_FALSE(std::filesystem::exists(alice_dir));

    for (const auto& sn : sns) {
        SCOPED_TRACE(sn);
        for (const std::string& user : {std::string(), bob->user_id}) {
            auto again = save(user, sn, 4);
            ASSERT_TRUE(again) << again.error().to_string();
        }
    }
    // The default owner's directories come from nothing, as before; a user's from the user's own.
    std::filesystem::remove_all(sdk_base_dir());
    auto fresh = save("", "S", 5);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_TRUE(ensure_owner_subdir("", sdk_base_dir() / "models"));
    auto carol = create_sdk_user("carol", std::nullopt, std::nullopt);
    ASSERT_TRUE(carol);
    EXPECT_TRUE(save(carol->user_id, "S", 6));
    EXPECT_TRUE(ensure_owner_subdir(carol->user_id, *sdk_user_dir(carol->user_id) / "models"));
}

// A thread saving the current user's parameters while the main thread deletes that user: the
// delete succeeds whatever the order, and afterwards nothing of the user is on disk. Each round's
// verdict holds for every interleaving; the saves of another user go on untouched.
TEST_F(Users, DeleteWhileSavingTheUserSucceedsAndLeavesNothing) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto victim = create_sdk_user("victim" + std::to_string(round), std::nullopt, std::nullopt);
        auto other = create_sdk_user("other" + std::to_string(round), std::nullopt, std::nullopt);
        ASSERT_TRUE(victim && other);
        auto store = param_store_new("S", kHand, victim->user_id, {});
        auto theirs = param_store_new("S", kHand, other->user_id, {});
        ASSERT_TRUE(param_store_set(*store, "k", V(0)) && param_store_save(*store));
        std::atomic<bool> stop{false};
        std::atomic<int> other_failures{0}, saves{0};
        std::thread saver([&] {
            for (int i = 0; !stop.load() || i < 2; ++i) {
                (void)param_store_set(*store, "k", V(i));
                (void)param_store_save(*store);
                (void)param_store_set(*theirs, "k", V(i));
                if (!param_store_save(*theirs)) ++other_failures;
                ++saves;
            }
        });
        while (saves.load() < 2) std::this_thread::yield();
        auto r = delete_sdk_user(victim->user_id);
        stop = true;
        saver.join();
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_FALSE(std::filesystem::exists(*sdk_user_dir(victim->user_id)));
        EXPECT_EQ(other_failures.load(), 0);
        EXPECT_TRUE(read_param_file("S", other->user_id));
    }
    for (const auto& e : std::filesystem::directory_iterator(sdk_users_dir()))
        EXPECT_FALSE(e.path().filename().string().contains("~")) << e.path();
}

}  // namespace
}  // namespace kova::sdk
