// The locks of the fork handlers. A fork runs every prepare handler, each taking its locks, one
// handler after another (in reverse order of registration, which follows the link order), and
// holds them all until its parent and child handlers let go. A thread that held one of them while
// waiting for another, taken first by the fork, would never be let go, nor would the fork.
// So: every lock a prepare handler takes is, everywhere else, taken with no other of them held
// (recorder.cpp's two are taken one at a time, and by its handler in one order); and each parent
// and child handler lets go of every lock its prepare took, so no lock stays held in either
// process across that thread's later locks. ThreadSanitizer checks the lock order over the uses
// below; the other trees check that none of them hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_source.hpp"
#include "kova/client/serial_ports.hpp"
#include "kova/recording/engine.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/process.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/storage.hpp"
#include "kova/testing/paths.hpp"
#include "test_home.hpp"

namespace kova::sdk {
namespace {

namespace fs = std::filesystem;

struct ForkHandler {
    std::string file;     // from the checkout's root
    std::string prepare;  // "" for none
    std::vector<std::string> locks;  // as the prepare handler names them, in its order
};

// Every pthread_atfork of the SDK's sources, with what its prepare handler locks. The next test
// reads them from the sources: a handler added, or a lock added to one, fails it until listed here
// and, where it is a lock, taken by a use in ForkBesideEveryLockHolder.
const std::vector<ForkHandler> kForkHandlers = {
    {"client/link/src/serial_ports.cpp", "before_fork", {"registry().mu"}},
    {"platform/runtime/src/process.cpp", "before_fork", {"g_local_time_mu"}},
    {"recording/src/recorder.cpp", "before_fork", {"g_files_mu", "g_fds_mu"}},
    {"sdk-python/src/kit/kit.cpp", "", {}},
    {"sdk/params/src/storage.cpp", "lock_fork_prepare", {"g_lock_open_mu"}},
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The body of `void name() { ... }` in text, braces matched; empty when there is none.
std::string function_body(const std::string& text, const std::string& name) {
    const std::regex head("void\\s+" + name + "\\s*\\(\\s*\\)\\s*(noexcept\\s*)?\\{");
    std::smatch m;
    if (!std::regex_search(text, m, head)) return {};
    std::size_t i = static_cast<std::size_t>(m.position(0) + m.length(0));
    const std::size_t start = i;
    for (int depth = 1; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) return text.substr(start, i - start);
    }
    return {};
}

std::vector<ForkHandler> fork_handlers_in_sources(const fs::path& root) {
    std::vector<ForkHandler> out;
    const std::regex call("pthread_atfork\\s*\\(\\s*(&\\s*(\\w+)|nullptr|NULL|0)\\s*,");
    const std::regex lock("([A-Za-z_][\\w]*(\\(\\))?(\\.\\w+)*)\\.lock\\(\\)");
    for (const char* top : {"calibration", "client", "core", "kova-hand-native", "platform", "recording", "sdk",
                            "sdk-python"}) {
        for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path& p = it->path();
            if (it->is_directory() && (p.filename() == "tests" || p.filename() == "target")) {
                it.disable_recursion_pending();  // test helpers fork for their own ends
                continue;
            }
            const std::string ext = p.extension().string();
            if (!it->is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c" && ext != ".cc"))
                continue;
            const std::string text = read_file(p);
            if (text.find("pthread_atfork") == std::string::npos) continue;
            for (auto c = std::sregex_iterator(text.begin(), text.end(), call); c != std::sregex_iterator(); ++c) {
                ForkHandler h{fs::relative(p, root).generic_string(), "", {}};
                if ((*c)[2].matched) {
                    h.prepare = (*c)[2].str();
                    const std::string body = function_body(text, h.prepare);
                    for (auto l = std::sregex_iterator(body.begin(), body.end(), lock); l != std::sregex_iterator(); ++l)
                        h.locks.push_back((*l)[1].str());
                    if (body.empty()) h.locks.push_back("<no body found for " + h.prepare + ">");
                }
                out.push_back(std::move(h));
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    return out;
}

TEST(ForkLocks, EveryPrepareHandlerAndItsLocksAreListed) {
    const fs::path root = kova::testing::from_binary(KOVA_REPO_ROOT);
    ASSERT_TRUE(fs::exists(root / "CMakeLists.txt")) << root;
    const auto found = fork_handlers_in_sources(root);
    const auto text = [](const std::vector<ForkHandler>& v) {
        std::string s;
        for (const auto& h : v) {
            s += h.file + " prepare=" + (h.prepare.empty() ? "none" : h.prepare) + " locks:";
            for (const auto& l : h.locks) s += " " + l;
            s += "\n";
        }
        return s;
    };
    EXPECT_EQ(text(found), text(kForkHandlers));
}

// ---- the uses -----------------------------------------------------------------------------

// Each takes, through the public calls, the lock of one handler (or several, or none) once.
using Use = bool (*)(const fs::path& dir);  // false: the use failed

bool convert_local_time(const fs::path&) {
    const std::tm tm = rt::local_calendar(std::time(nullptr));
    return tm.tm_year > 100;
}

bool log_a_line(const fs::path&) {
    std::string line;
    format_log_record(line, LogLevel::Info, "a line");
    return line.find("a line") != std::string::npos;
}

bool use_a_serial_port(const fs::path& dir) {
    const std::string port = (dir / "tty").string();
    {
        auto probe = client::claim_serial_port_for_probe(port);
        if (!probe) return false;
    }
    auto held = client::hold_serial_port(port, std::chrono::milliseconds(0));
    return client::serial_port_held(port);
}

bool lock_a_directory(const fs::path& dir) { return lock_directory(dir, 1).has_value(); }

// A start claims its output file and lists its descriptor; the encoder's end lets go of both. On
// threads of a runtime: this process's only (a child under ThreadSanitizer can start none). A file
// of its own each time: a child forked a moment before holds a copy of the file's lock until its
// own handlers have run, and a start on that file meanwhile is refused as already recording.
bool record_a_file(const fs::path& dir) {
    static auto* runtime = new rt::Runtime(rt::Runtime::multi_thread("fork-locks", 2));
    static std::atomic<int> files{0};
    recording::RecordingConfig cfg;
    recording::ChannelSpec channel;
    channel.topic = "a";
    channel.schema_id = 0x0105;
    cfg.channels = {channel};
    std::vector<recording::testing::Feed> feeds;
    recording::SubscriptionFactories f;
    f.global = [&](std::uint16_t, std::string_view, const recording::LossCounter&) -> recording::Result<recording::FrameSource> {
        feeds.push_back(recording::testing::make_feed());
        return std::move(feeds.back().fn);
    };
    const fs::path file = dir / ("file" + std::to_string(files.fetch_add(1)) + ".mcap");
    auto h = recording::start_recording(runtime->handle(), file, cfg, {}, f);
    if (!h) return false;
    feeds.front().frame(R"({"x":1})");
    auto s = runtime->block_on(recording::stop_recording(std::move(*h)));
    std::error_code ec;
    fs::remove(file, ec);
    return s && *s;
}

// Every use but the recording: a child's (see record_a_file).
bool every_use(const fs::path& dir) {
    return convert_local_time(dir) && log_a_line(dir) && use_a_serial_port(dir) && lock_a_directory(dir);
}

// The status a child reports: 0 or 1, a use that failed.
int child_uses_the_sdk(const fs::path& dir) { return every_use(dir) ? 0 : 1; }

// Waits for a child; a child still running long past any load is taken for hung and killed.
int wait_bounded(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

enum class Child { ExitsAtOnce, UsesTheSdk, ForksAgain };

// The child's work; its exit status says what failed (see the assertion's message).
[[noreturn]] void run_child(Child kind, const fs::path& dir) {
    switch (kind) {
    case Child::ExitsAtOnce: _exit(0);
    case Child::UsesTheSdk: _exit(child_uses_the_sdk(dir / "child"));
    case Child::ForksAgain: {
        if (child_uses_the_sdk(dir / "child") != 0) _exit(1);
        const pid_t grandchild = fork();
        if (grandchild < 0) _exit(2);
        if (grandchild == 0) _exit(child_uses_the_sdk(dir / "grandchild") == 0 ? 0 : 3);
        const int got = wait_bounded(grandchild);
        _exit(got == 0 ? (child_uses_the_sdk(dir / "child") == 0 ? 0 : 4) : got == -2 ? 5 : 3);
    }
    }
    _exit(9);
}

class ForkLocksUses : public testing::TempHome {};

// GCC 12's sanitizer runtimes take none of their allocators' locks around a fork: a child forked
// while another thread is inside one can wait there for ever (seen under ThreadSanitizer too, in a
// child handler's allocation), which tells nothing of these locks. There each holder stands still
// at each fork, and no recording runs (its runtime's threads allocate when they please); the
// Release tree forks amid the uses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kForkAtRest = true;
#else
constexpr bool kForkAtRest = false;
#endif

// A fork with no other thread, and beside a thread that takes one handler's locks (or a thread
// for each) over and over; each kind of child. A child reports 1 when a use failed in it, 3 in its own child, 4 when
// it failed after that child, 5 when that child hung; -2 here is a child that hung.
TEST_F(ForkLocksUses, ForkBesideEveryLockHolder) {
    const std::vector<std::pair<const char*, std::vector<Use>>> holders = {
        {"no other thread", {}},
        {"local time", {convert_local_time}},
        {"log line", {log_a_line}},
        {"serial port", {use_a_serial_port}},
        {"directory lock", {lock_a_directory}},
        {"recording", {record_a_file}},
        {"each on a thread", {convert_local_time, log_a_line, use_a_serial_port, lock_a_directory, record_a_file}},
    };
    const auto recording = [](const std::vector<Use>& uses) {
        return std::find(uses.begin(), uses.end(), Use{record_a_file}) != uses.end();
    };
    const std::vector<std::pair<const char*, Child>> children = {
        {"exits at once", Child::ExitsAtOnce},
        {"uses the SDK", Child::UsesTheSdk},
        {"forks again", Child::ForksAgain},
    };
    constexpr int kForks = 8;
    int row = 0;
    for (const auto& [holder_name, uses] : holders) {
        for (const auto& [child_name, kind] : children) {
            SCOPED_TRACE(std::string(holder_name) + " / " + child_name);
            if (kForkAtRest && recording(uses)) continue;
            const fs::path dir = home_ / ("row" + std::to_string(row++));
            for (const char* sub : {"", "child", "grandchild"}) fs::create_directories(dir / sub);
            std::atomic<bool> stop{false};
            std::atomic<int> failed{0};
            std::atomic<std::size_t> started{0};
            std::mutex forking;  // with kForkAtRest: held by each use and by each fork
            std::vector<std::thread> threads;
            for (std::size_t u = 0; u < uses.size(); ++u) {
                const fs::path own = dir / ("holder" + std::to_string(u));
                fs::create_directories(own);
                threads.emplace_back([&, use = uses[u], own] {
                    for (bool first = true; !stop.load(); first = false) {
                        {
                            std::unique_lock at_rest(forking, std::defer_lock);
                            if (kForkAtRest) at_rest.lock();
                            if (!use(own)) failed.fetch_add(1);
                        }
                        if (first) started.fetch_add(1);
                        if (kForkAtRest) std::this_thread::yield();
                    }
                });
            }
            while (started.load() < uses.size()) std::this_thread::yield();  // forks land amid the uses
            for (int i = 0; i < kForks; ++i) {
                std::unique_lock at_rest(forking, std::defer_lock);
                if (kForkAtRest) at_rest.lock();
                const pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) run_child(kind, dir);
                if (at_rest.owns_lock()) at_rest.unlock();
                EXPECT_EQ(wait_bounded(pid), 0) << "fork " << i;
                EXPECT_TRUE(every_use(dir / "child")) << "this process after fork " << i;
            }
            stop.store(true);
            for (auto& t : threads) t.join();
            EXPECT_EQ(failed.load(), 0) << "the holder's uses that failed";
        }
    }
}

}  // namespace
}  // namespace kova::sdk
