// Calendar conversions a forked child can make whatever the parent's threads were doing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova/rt/process.hpp"
#include "kova/testing/scratch_dir.hpp"
#include "kova/testing/threads.hpp"

using namespace kova;
using namespace std::chrono_literals;

namespace {

// Every field the C library's conversion sets, zone name included.
void expect_as_the_c_library(std::int64_t s) {
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm want{};
    ASSERT_NE(gmtime_r(&t, &want), nullptr) << s;
    const std::tm got = rt::utc_calendar(s);
    EXPECT_EQ(got.tm_year, want.tm_year) << s;
    EXPECT_EQ(got.tm_mon, want.tm_mon) << s;
    EXPECT_EQ(got.tm_mday, want.tm_mday) << s;
    EXPECT_EQ(got.tm_hour, want.tm_hour) << s;
    EXPECT_EQ(got.tm_min, want.tm_min) << s;
    EXPECT_EQ(got.tm_sec, want.tm_sec) << s;
    EXPECT_EQ(got.tm_wday, want.tm_wday) << s;
    EXPECT_EQ(got.tm_yday, want.tm_yday) << s;
    EXPECT_EQ(got.tm_isdst, want.tm_isdst) << s;
    EXPECT_EQ(got.tm_gmtoff, want.tm_gmtoff) << s;
    EXPECT_STREQ(got.tm_zone, want.tm_zone) << s;
}

constexpr std::int64_t kDay = 86400;
// 0000-03-01, 1900-03-01, 2000-02-29, 2100-03-01, 9999-12-31, first of -32767 and last of 32767.
constexpr std::int64_t kYear0March = -62162035200, k1900March = -2203891200, k2000Leap = 951782400,
                       k2100March = 4107542400, k9999End = 253402214400, kFirst = -1096193865600,
                       kLast = 971890963199;

TEST(UtcCalendar, EveryFieldAsTheCLibraryAcrossTheCalendar) {
    std::vector<std::int64_t> moments = {0, -1, 1, kDay - 1, kDay, -kDay, -kDay - 1, 2147483647, 2147483648,
                                         -2147483648LL, -2147483649LL, kFirst, kLast, 1766102400 /* 2025-12-19 */};
    // Each side of the days where leap rules change things, at midnight and a second either side.
    for (std::int64_t d : {kYear0March, k1900March, k2000Leap, k2100March, k9999End})
        for (std::int64_t at : {d - kDay, d, d + kDay})
            for (std::int64_t off : std::initializer_list<std::int64_t>{-1, 0, 1, kDay - 1}) moments.push_back(at + off);
    std::mt19937_64 rng(20261219);
    std::uniform_int_distribution<std::int64_t> any(kFirst, kLast), near_now(0, 4102444800);
    for (int i = 0; i < 20000; ++i) moments.push_back(i % 2 ? any(rng) : near_now(rng));
    for (std::int64_t s : moments) expect_as_the_c_library(s);
}

// A thread already inside the C library's time-zone lock, reading a zone from a FIFO nobody
// writes, when this process forks: the child's UTC conversion returns all the same.
TEST(UtcCalendar, AForkedChildConvertsWhileAParentThreadHoldsTheTimeZoneLock) {
    kova::testing::ScratchDir dir;
    const std::string fifo = (dir.path / "zone").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const char* was = std::getenv("TZ");
    const std::string saved = was ? was : "";
    setenv("TZ", (":" + fifo).c_str(), 1);
    std::atomic<pid_t> reading{0};
    std::thread zone([&] {
        reading = static_cast<pid_t>(syscall(SYS_gettid));
        tzset();  // a changed zone is read at once, under the lock
    });
    while (!reading || !kova::testing::waits_in_system_call(reading, SYS_openat)) std::this_thread::sleep_for(1ms);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);  // a lock the child waits for forever ends it here
        const std::tm tm = rt::utc_calendar(kLast);
        _exit(tm.tm_year == 32767 - 1900 && tm.tm_yday == 364 && tm.tm_sec == 59 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(open(fifo.c_str(), O_WRONLY));  // an empty zone file: the reader goes on with UTC
    zone.join();
    if (was) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
}

// In a process of its own (the C library reads the zone at its first conversion only): a thread's
// first local conversion reads the zone from a FIFO, so it sits inside the C library's lock while
// another thread forks. The fork waits until it is out, and the child converts local time too.
[[noreturn]] void fork_beside_a_first_local_conversion() {
    kova::testing::ScratchDir dir;
    const std::string fifo = (dir.path / "zone").string();
    if (mkfifo(fifo.c_str(), 0600) != 0) _exit(10);
    setenv("TZ", (":" + fifo).c_str(), 1);
    std::atomic<pid_t> converting{0};
    std::atomic<bool> converted{false};
    std::thread local([&] {
        converting = static_cast<pid_t>(syscall(SYS_gettid));
        (void)rt::local_calendar(0);
        converted = true;
    });
    while (!converting || !kova::testing::waits_in_system_call(converting, SYS_openat)) {
        if (converted) _exit(11);  // the zone was read before: nothing held the lock
        std::this_thread::sleep_for(1ms);
    }
    std::atomic<pid_t> forker{0};
    std::atomic<int> fork_state{0};  // 1 about to fork, 2 forked
    int status = -1;
    std::thread forking([&] {
        forker = static_cast<pid_t>(syscall(SYS_gettid));
        fork_state = 1;
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(30);  // a lock the child waits for forever ends it here
            (void)rt::local_calendar(0);
            _exit(0);
        }
        fork_state = 2;
        if (pid > 0) waitpid(pid, &status, 0);
    });
    // The conversion goes on once the fork waits for it, or has been made beside it.
    while (fork_state != 2 && !(fork_state == 1 && kova::testing::waits_in_system_call(forker, SYS_futex)))
        std::this_thread::sleep_for(1ms);
    close(open(fifo.c_str(), O_WRONLY));  // an empty zone file: the reader goes on with UTC
    local.join();
    forking.join();
    if (WIFSIGNALED(status)) _exit(20 + WTERMSIG(status));
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
}

TEST(LocalCalendar, AForkWaitsUntilAConversionHasLeftTheTimeZoneLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no zone read yet
    EXPECT_EXIT(fork_beside_a_first_local_conversion(), ::testing::ExitedWithCode(0), "")
        << "exit 11: the zone was read before; 20 + n: the child was killed by signal n (14: it waited for ever)";
}

}  // namespace
