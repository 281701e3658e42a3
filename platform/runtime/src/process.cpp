#include "kova/rt/process.hpp"

#include <pthread.h>

#include <chrono>
#include <mutex>

namespace kova::rt {
namespace {
std::atomic<std::uint64_t> g_generation{0};
// Held by each local-time conversion and across each fork: no child gets the C library's
// time-zone lock from one of them.
std::mutex g_local_time_mu;
void before_fork() { g_local_time_mu.lock(); }
void after_fork_parent() { g_local_time_mu.unlock(); }
void after_fork_child() {
    g_generation.fetch_add(1);
    g_local_time_mu.unlock();
}
// At load: a fork before the first use must count too.
const bool g_registered = pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child) == 0;
}  // namespace

std::uint64_t fork_generation() noexcept {
    (void)g_registered;
    return g_generation.load(std::memory_order_acquire);
}

std::tm utc_calendar(std::int64_t unix_seconds) noexcept {
    using namespace std::chrono;
    const sys_seconds t{seconds{unix_seconds}};
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{t - day};
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_hour = static_cast<int>(time.hours().count());
    tm.tm_min = static_cast<int>(time.minutes().count());
    tm.tm_sec = static_cast<int>(time.seconds().count());
    tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    tm.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    tm.tm_zone = "GMT";  // as the C library names it
    return tm;
}

std::tm local_calendar(std::time_t t) noexcept {
    (void)g_registered;
    std::tm tm{};
    std::lock_guard l(g_local_time_mu);
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace kova::rt
