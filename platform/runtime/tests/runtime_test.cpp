// Runtimes, tasks, block_on, timers and select.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include <thread>

#include "kova/rt/rt.hpp"
#include "kova/rt/cores.hpp"

using namespace kova;
using namespace std::chrono_literals;

namespace {

std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// Records where (and whether) a task frame was destroyed.
struct FrameProbe {
    std::atomic<bool>* destroyed;
    std::string* where;
    ~FrameProbe() {
        *where = thread_name();
        destroyed->store(true);
    }
};

rt::Task<int> add_later(int a, int b) {
    co_await rt::sleep(1ms);
    co_return a + b;
}

rt::Task<int> fails() {
    co_await rt::yield_now();
    throw std::runtime_error("sensor on fire");
}

template <class T>
T ok(std::expected<T, rt::BlockOnError> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

}  // namespace

TEST(Runtime, SpawnJoinValueAndExceptionText) {
    auto rt = rt::Runtime::multi_thread("rt-test", 2);
    auto a = rt.spawn(add_later(2, 3));
    auto b = rt.spawn(fails());
    auto ra = a.join_blocking();
    ASSERT_TRUE(ra.has_value());
    EXPECT_EQ(*ra, 5);
    auto rb = b.join_blocking();
    ASSERT_FALSE(rb.has_value());
    EXPECT_TRUE(rb.error().is_failed());
    EXPECT_EQ(rb.error().message(), "sensor on fire");
}

TEST(Runtime, NestedTasksPropagateValuesAndExceptions) {
    auto rt = rt::Runtime::multi_thread("rt-test", 1);
    auto outer = []() -> rt::Task<std::string> {
        int v = co_await add_later(20, 22);
        try {
            co_await fails();
        } catch (const std::exception& e) {
            co_return std::to_string(v) + " " + e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(ok(rt.block_on(outer())), "42 sensor on fire");
}

// A loop over awaited tasks that finish at once (a backlog of samples, each read through a
// helper task) keeps its stack flat in every build: a call and a return between frames must not
// nest, tail call or not. Run where a task is stepped: a worker, block_on, a task seen as a pollable.
TEST(Runtime, ALoopOverTasksThatFinishAtOnceKeepsItsStackFlat) {
    constexpr int kRounds = 300'000;
    static constexpr auto at_once = [](int i) -> rt::Task<int> { co_return co_await rt::Ready<int>{{}, i}; };
    static constexpr auto via = [](int i) -> rt::Task<int> { co_return co_await at_once(i) + 1; };
    static constexpr auto loop = []() -> rt::Task<long> {
        long sum = 0;
        for (int i = 0; i < kRounds; ++i) sum += co_await via(i);
        co_return sum;
    };
    constexpr long kSum = long(kRounds) * (kRounds - 1) / 2 + kRounds;
    auto mt = rt::Runtime::multi_thread("rt-test", 1);
    auto spawned = mt.spawn(loop()).join_blocking();
    ASSERT_TRUE(spawned);
    EXPECT_EQ(*spawned, kSum);
    EXPECT_EQ(ok(mt.block_on(loop())), kSum);
    auto as_branch = []() -> rt::Task<long> { co_return co_await rt::as_pollable(loop()); };
    EXPECT_EQ(ok(mt.block_on(as_branch())), kSum);
}

TEST(Runtime, WorkersCarryTheRuntimeNameAndKind) {
    auto rt = rt::Runtime::multi_thread("subscription-hub", 2);
    auto probe = []() -> rt::Task<std::string> {
        auto h = rt::Handle::current();
        co_return thread_name() + "/" + (h && h->kind() == rt::RuntimeKind::MultiThread ? "multi" : "?");
    };
    auto r = rt.spawn(probe()).join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "subscription-hu/multi");  // the kernel keeps 15 characters
    EXPECT_FALSE(rt::current_kind().has_value());
}

TEST(Runtime, DefaultWorkerCountFollowsTheCoresThisProcessMayUse) {
    // A process pinned to fewer cores than the machine has (taskset, a container's cpuset) gets one
    // worker per core it may use, not one per core of the machine.
    std::thread([] {
        cpu_set_t all;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(rt::default_worker_count(), 1u);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(rt::default_worker_count(), static_cast<std::size_t>(CPU_COUNT(&all)));
    }).join();
}

TEST(Runtime, AbortTakesEffectAtTheNextSuspensionPoint) {
    auto rt = rt::Runtime::multi_thread("abort-rt", 2);
    std::atomic<bool> started{false}, release{false}, before_await{false}, after_await{false}, destroyed{false};
    std::string where;
    auto body = [&]() -> rt::Task<void> {
        FrameProbe probe{&destroyed, &where};
        started = true;
        while (!release) std::this_thread::yield();  // running: abort cannot stop it here
        before_await = true;
        co_await rt::yield_now();
        after_await = true;
    };
    auto h = rt.spawn(body());
    while (!started) std::this_thread::yield();
    h.abort();
    EXPECT_FALSE(destroyed.load());  // never destroyed inline by the aborting thread
    release = true;
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_aborted());
    EXPECT_TRUE(before_await.load());
    EXPECT_FALSE(after_await.load());
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(where, "abort-rt");
}

TEST(Runtime, AbortOfASuspendedTaskDestroysItsFrameOnARuntimeThread) {
    auto rt = rt::Runtime::multi_thread("abort-rt", 1);
    auto [tx, rx] = rt::oneshot::channel<int>();
    std::atomic<bool> started{false}, destroyed{false};
    std::string where;
    auto body = [&](rt::oneshot::Receiver<int> r) -> rt::Task<int> {
        FrameProbe probe{&destroyed, &where};
        started = true;
        auto v = co_await r.recv();  // never sent
        co_return v.value_or(-1);
    };
    auto h = rt.spawn(body(std::move(rx)));
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // usually parked by now; aborting earlier is fine too
    h.abort();
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_aborted());
    EXPECT_EQ(where, "abort-rt");
    EXPECT_TRUE(tx.is_closed());  // the frame's receiver is gone with it
}

TEST(Runtime, AbortAfterCompletionKeepsTheValue) {
    auto rt = rt::Runtime::multi_thread("rt-test", 1);
    auto h = rt.spawn(add_later(1, 1));
    while (!h.is_finished()) std::this_thread::sleep_for(1ms);
    h.abort();
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 2);
}

TEST(Runtime, DroppedHandleLeavesTheTaskRunning) {
    auto rt = rt::Runtime::multi_thread("rt-test", 1);
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto body = [](rt::oneshot::Sender<int> s) -> rt::Task<void> {
        co_await rt::sleep(5ms);
        (void)s.send(7);
    };
    rt.spawn_detached(body(std::move(tx)));
    { auto dropped = rt.spawn(add_later(0, 0)); }
    EXPECT_EQ(rx.recv_blocking().value_or(0), 7);
}

TEST(Runtime, ShutdownDestroysUnfinishedTasks) {
    std::atomic<bool> started{false}, destroyed{false};
    std::string where;
    auto [tx, rx] = rt::oneshot::channel<int>();
    {
        auto rt = rt::Runtime::multi_thread("rt-test", 1);
        auto body = [&](rt::oneshot::Receiver<int> r) -> rt::Task<void> {
            FrameProbe probe{&destroyed, &where};
            started = true;
            (void)co_await r.recv();
        };
        rt.spawn_detached(body(std::move(rx)));
        while (!started) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(tx.is_closed());
}

// --- block_on in its three settings ---------------------------------------------------------

TEST(BlockOn, FromAPlainThreadRunsSpawnedWorkOnTheRuntime) {
    auto rt = rt::Runtime::multi_thread("rt-test", 2);
    auto body = []() -> rt::Task<int> {
        auto h = rt::spawn(add_later(4, 5));  // spawn finds the runtime being served
        auto r = co_await h.join();
        co_return r.value_or(-1);
    };
    EXPECT_EQ(ok(rt.block_on(body())), 9);
    EXPECT_EQ(ok(rt.block_on(rt::sleep(1ms))), rt::Unit{});
}

namespace interrupt {
std::atomic<int> checks{0};
std::atomic<bool> fire{false};
struct Stop {};
void check() {
    checks.fetch_add(1);
    if (fire.load()) throw Stop{};
}
}  // namespace interrupt

// Each blocking form: a wait that nothing will complete ends at its next check once the check
// fires, and leaves the channel usable.
TEST(InterruptScope, EndsEveryBlockingFormAtItsNextCheckAndOnlyOnce) {
    auto mt = rt::Runtime::multi_thread("rt-test", 1);
    auto ct = rt::Runtime::current_thread("ct");
    using Waiter = std::function<void(rt::oneshot::Receiver<int>&)>;
    const std::vector<std::pair<const char*, Waiter>> forms = {
        {"wait", [](auto& rx) { (void)rt::wait(rx.recv()); }},
        {"wait_for", [](auto& rx) { (void)rt::wait_for(rx.recv(), 60s); }},
        {"block_on multi-thread", [&](auto& rx) { (void)mt.block_on(rx.recv()); }},
        {"block_on current-thread", [&](auto& rx) { (void)ct.block_on(rx.recv()); }},
    };
    for (const auto& [name, form] : forms) {
        auto [tx, rx] = rt::oneshot::channel<int>();
        interrupt::checks = 0;
        interrupt::fire = false;
        std::thread firer([] {
            std::this_thread::sleep_for(300ms);
            interrupt::fire = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        bool stopped = false;
        {
            rt::InterruptScope scope(&interrupt::check);
            try {
                form(rx);
            } catch (const interrupt::Stop&) {
                stopped = true;
            }
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        firer.join();
        EXPECT_TRUE(stopped) << name;
        EXPECT_GE(interrupt::checks.load(), 3) << name << ": woke at least every 100 ms";
        EXPECT_LT(took, 5s) << name;
        // The abandoned wait left the channel usable; outside the scope a wait is not checked.
        const int before = interrupt::checks.load();
        ASSERT_TRUE(tx.send(7).has_value()) << name;
        EXPECT_EQ(rt::wait(rx.recv()).value_or(-1), 7) << name;
        EXPECT_EQ(interrupt::checks.load(), before) << name;
    }
}

TEST(BlockOn, CurrentThreadRuntimeRunsTasksOnlyWhileDriven) {
    auto ct = rt::Runtime::current_thread("ct");
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    auto body = [&]() -> rt::Task<void> {
        ran_on = std::this_thread::get_id();
        ran = true;
        co_return;
    };
    auto h = ct.spawn(body());
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ran.load());  // no thread of its own
    auto r = ok(ct.block_on(h.join()));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(BlockOn, InsideACurrentThreadRuntimeIsRefusedAndRunsNothing) {
    auto ct = rt::Runtime::current_thread("ct");
    auto other = rt::Runtime::multi_thread("rt-test", 1);
    std::atomic<bool> side_effect{false};
    auto inner = [&]() -> rt::Task<void> {
        side_effect = true;
        co_return;
    };
    auto outer = [&]() -> rt::Task<std::string> {
        std::string seen = rt::blocking_allowed() ? "allowed" : "refused";
        auto r1 = other.block_on(inner());
        auto r2 = rt::Handle::current()->block_on(inner());
        for (auto* r : {&r1, &r2}) {
            if (r->has_value()) co_return "ran";
            seen += std::string(" ") + rt::to_string(r->error());
        }
        co_return seen;
    };
    auto r = ok(ct.block_on(outer()));
    EXPECT_EQ(r,
              "refused Sync API not supported in current-thread runtime. Please use async API instead."
              " Sync API not supported in current-thread runtime. Please use async API instead.");
    EXPECT_FALSE(side_effect.load());
}

TEST(BlockOn, InsideAWorkerBlocksInPlaceWithoutStarvingThePool) {
    // One worker only: the blocked worker's task needs another task of the same runtime, which can
    // only run on a spare worker.
    auto rt = rt::Runtime::multi_thread("one-worker", 1);
    auto helper = [](rt::oneshot::Sender<int> s) -> rt::Task<void> {
        co_await rt::sleep(2ms);
        (void)s.send(11);
    };
    auto outer = [&]() -> rt::Task<int> {
        auto [tx, rx] = rt::oneshot::channel<int>();
        rt::spawn_detached(helper(std::move(tx)));
        auto h = rt::Handle::current();
        // A synchronous API called from async code.
        auto r = h->block_on(rx.recv());
        if (!r || !*r) co_return -1;
        co_return **r;
    };
    for (int i = 0; i < 3; ++i) {  // the spare worker is reused
        auto r = rt.spawn(outer()).join_blocking();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 11);
    }
}

// --- timers -----------------------------------------------------------------------------------

TEST(Timers, SleepWaitsAtLeastItsDuration) {
    auto rt = rt::Runtime::multi_thread("rt-test", 1);
    auto t0 = rt::Clock::now();
    ok(rt.block_on(rt::sleep(20ms)));
    EXPECT_GE(rt::Clock::now() - t0, 20ms);
    t0 = rt::Clock::now();
    rt::wait(rt::sleep(20ms));  // plain thread, no runtime
    EXPECT_GE(rt::Clock::now() - t0, 20ms);
}

TEST(Timers, TimeoutCancelsAPendingReceiveWithoutLosingTheItem) {
    auto rt = rt::Runtime::multi_thread("rt-test", 2);
    auto [mtx, mrx] = rt::mpsc::channel<int>(4);
    auto [btx, brx] = rt::broadcast::channel<int>(4);
    auto [otx, orx] = rt::oneshot::channel<int>();
    auto body = [&]() -> rt::Task<std::string> {
        std::string log;
        // Each receive is pending, then timed out (its waiter dropped)...
        log += (co_await rt::timeout(5ms, mrx.recv())).has_value() ? "m!" : "m-";
        log += (co_await rt::timeout(5ms, brx.recv())).has_value() ? "b!" : "b-";
        log += (co_await rt::timeout(5ms, orx.recv())).has_value() ? "o!" : "o-";
        // ...then the items arrive and the next receive gets them.
        (void)mtx.try_send(1);
        (void)btx.send(2);
        (void)otx.send(3);
        auto m = co_await rt::timeout(1s, mrx.recv());
        auto b = co_await rt::timeout(1s, brx.recv());
        auto o = co_await rt::timeout(1s, orx.recv());
        log += " " + std::to_string(m && *m ? **m : -1);
        log += " " + std::to_string(b && *b ? **b : -1);
        log += " " + std::to_string(o && *o ? **o : -1);
        co_return log;
    };
    EXPECT_EQ(ok(rt.block_on(body())), "m-b-o- 1 2 3");
}

TEST(Timers, TimeoutWrapsATask) {
    auto rt = rt::Runtime::multi_thread("rt-test", 1);
    auto slow = []() -> rt::Task<int> {
        co_await rt::sleep(10s);
        co_return 1;
    };
    auto r1 = ok(rt.block_on(rt::timeout(10ms, slow())));
    EXPECT_FALSE(r1.has_value());
    auto r2 = ok(rt.block_on(rt::timeout(10s, add_later(1, 2))));
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(*r2, 3);
}

TEST(Timers, MissedTickBehaviours) {
    using M = rt::MissedTick;
    const auto p = 10ms;
    struct Case {
        M mode;
        rt::Duration late;      // how late the first due tick is taken
        rt::Duration next_at;   // following tick, relative to the start
    };
    const Case cases[] = {
        {M::Burst, 0ms, 10ms},   {M::Skip, 0ms, 10ms},   {M::Delay, 0ms, 10ms},   // on time
        {M::Burst, 35ms, 10ms},  // catch up: the missed ticks follow at once
        {M::Skip, 35ms, 40ms},   // skip to the next tick of the original grid
        {M::Delay, 35ms, 45ms},  // restart one period after the late tick
        {M::Skip, 30ms, 40ms},   // exactly on a grid point: the next one
    };
    for (const auto& c : cases) {
        rt::Instant t0{};
        rt::Interval iv(t0, p, c.mode);
        EXPECT_EQ(iv.advance(t0 + c.late), t0);
        rt::Instant fired = iv.advance(t0 + c.late + 60ms);  // take the next one, whenever due
        EXPECT_EQ(fired - t0, c.next_at) << static_cast<int>(c.mode) << " late " << c.late.count();
    }
    // Burst keeps the original grid while catching up.
    rt::Interval burst(rt::Instant{}, p, M::Burst);
    std::vector<long> ticks;
    for (int i = 0; i < 4; ++i) ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(burst.advance(rt::Instant{} + 35ms) - rt::Instant{}).count());
    EXPECT_EQ(ticks, (std::vector<long>{0, 10, 20, 30}));
}

TEST(Timers, IntervalFiresAtOnceThenEveryPeriod) {
    auto rt = rt::Runtime::multi_thread("rt-test", 1);
    auto body = []() -> rt::Task<bool> {
        auto iv = rt::interval(15ms, rt::MissedTick::Burst);
        auto t0 = rt::Clock::now();
        auto a = co_await iv.tick();
        auto b = co_await iv.tick();
        auto c = co_await iv.tick();
        co_return a <= t0 + 1ms && b - a == 15ms && c - b == 15ms && rt::Clock::now() >= a + 30ms;
    };
    EXPECT_TRUE(ok(rt.block_on(body())));
}

// Wake times of a timer's waker.
struct WakeLog final : rt::WakeTarget {
    std::mutex mu;
    std::vector<rt::Instant> at;
    void wake() noexcept override {
        std::lock_guard l(mu);
        at.push_back(rt::Clock::now());
    }
    std::vector<rt::Instant> seen() {
        std::lock_guard l(mu);
        return at;
    }
};

// A timer re-armed while its wait is in flight wakes once, at the newest deadline: later (the
// wait in flight waits on) or earlier (a fresh wait); then it can be armed again after firing.
TEST(Timers, ReArmedTimerWakesOnceAtItsNewestDeadline) {
    auto rt = rt::Runtime::multi_thread("rt-test", 2);
    auto get_sched = []() -> rt::Task<rt::Scheduler*> { co_return rt::detail::current_scheduler(); };
    rt::Scheduler* sched = ok(rt.block_on(get_sched()));
    ASSERT_NE(sched, nullptr);
    struct Case {
        const char* name;
        rt::Duration first, second;
    };
    for (auto c : {Case{"later", 30ms, 120ms}, Case{"earlier", 600ms, 20ms}}) {
        auto log = std::make_shared<WakeLog>();
        rt::detail::Timer timer;
        const auto t0 = rt::Clock::now();
        timer.arm(*sched, t0 + c.first, rt::Waker(log));
        timer.arm(*sched, t0 + c.second, rt::Waker(log));
        std::this_thread::sleep_for(std::max(c.first, c.second) + 100ms);
        auto seen = log->seen();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_GE(seen[0] - t0, c.second) << c.name;
        if (c.second < c.first) EXPECT_LT(seen[0] - t0, c.first) << c.name;  // not held to the first
        // Fired: armed again for a later deadline, it wakes again.
        const auto t1 = rt::Clock::now();
        timer.arm(*sched, t1 + 10ms, rt::Waker(log));
        std::this_thread::sleep_for(100ms);
        seen = log->seen();
        ASSERT_EQ(seen.size(), 2u) << c.name;
        EXPECT_GE(seen[1] - t1, 10ms) << c.name;
    }
}

// --- select -----------------------------------------------------------------------------------

TEST(Select, BiasedPicksTheFirstReadyBranchAndLosersKeepTheirItems) {
    auto [tx1, rx1] = rt::mpsc::unbounded_channel<int>();
    auto [tx2, rx2] = rt::mpsc::unbounded_channel<int>();
    (void)tx1.try_send(1);
    (void)tx2.try_send(2);
    auto r = rt::wait(rt::select_biased(rx2.recv(), rx1.recv()));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(*std::get<0>(r), 2);
    EXPECT_EQ(rx1.try_recv().value_or(-1), 1);  // the loser took nothing
}

TEST(Select, RandomStartGivesEveryReadyBranchATurn) {
    auto [tx1, rx1] = rt::mpsc::unbounded_channel<int>();
    auto [tx2, rx2] = rt::mpsc::unbounded_channel<int>();
    int wins[2] = {0, 0};
    for (int i = 0; i < 200; ++i) {
        (void)tx1.try_send(i);
        (void)tx2.try_send(i);
        auto r = rt::wait(rt::select(rx1.recv(), rx2.recv()));
        ++wins[r.index()];
        if (r.index() == 0) (void)rx2.try_recv(); else (void)rx1.try_recv();
    }
    EXPECT_GT(wins[0], 20);
    EXPECT_GT(wins[1], 20);
}

TEST(Select, WaitsForTheFirstOfSeveralInATask) {
    auto rt = rt::Runtime::multi_thread("rt-test", 2);
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    rt::CancellationToken stop;
    auto body = [&]() -> rt::Task<std::string> {
        std::string log;
        for (;;) {
            auto r = co_await rt::select(rx.recv(), stop.cancelled(), add_later(0, 0) /* a task branch */);
            if (r.index() == 0) log += std::to_string(std::get<0>(r).value_or(-1)) + ",";
            else if (r.index() == 1) co_return log + "stop";
            else co_await rt::sleep(1ms);
        }
    };
    auto h = rt.spawn(body());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send_blocking(i).has_value());
    while (tx.try_send(99).has_value() == false) std::this_thread::sleep_for(1ms);  // wait for room
    while (rx.len() != 0) std::this_thread::sleep_for(1ms);
    stop.cancel();
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "0,1,2,3,4,99,stop");
}

TEST(BlockOn, TasksWokenJustBeforeBlockingStillRun) {
    // The step wakes a consumer task and then blocks (block_on, or a blocking receive) until that
    // consumer answers: the woken task must not stay queued behind the blocked worker.
    auto rt = rt::Runtime::multi_thread("one-worker", 1);
    auto echo = [](rt::mpsc::Receiver<rt::oneshot::Sender<int>> rx) -> rt::Task<void> {
        while (auto reply = co_await rx.recv()) (void)reply->send(5);
    };
    auto [tx, rx] = rt::mpsc::channel<rt::oneshot::Sender<int>>(4);
    rt.spawn_detached(echo(std::move(rx)));
    auto caller = [&](bool use_block_on) -> rt::Task<int> {
        co_await rt::sleep(1ms);  // let the echo task park on its receive
        auto [otx, orx] = rt::oneshot::channel<int>();
        (void)tx.try_send(std::move(otx));  // wakes the echo task from this step
        if (use_block_on) {
            auto r = rt::Handle::current()->block_on(orx.recv());
            co_return r && *r ? **r : -1;
        }
        co_return orx.recv_blocking().value_or(-1);
    };
    for (bool b : {true, false}) {
        auto r = rt.spawn(caller(b)).join_blocking();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 5) << b;
    }
}

TEST(Runtime, AYieldingTaskLetsTheTaskItWokeRunFirst) {
    // A producer working off a backlog yields after each send so that the reader it woke keeps
    // up with a small channel; the yield must not push that reader off the worker behind it.
    auto rt = rt::Runtime::multi_thread("one-worker", 1);
    auto [tx, rx] = rt::broadcast::channel<int>(4);
    std::atomic<int> got{0}, lagged{0};
    auto reader = [&](rt::broadcast::Receiver<int> r) -> rt::Task<void> {
        for (;;) {
            auto item = co_await r.recv();
            if (item) {
                ++got;
            } else if (item.error().is_lagged()) {
                lagged += static_cast<int>(item.error().lagged);
            } else {
                co_return;
            }
        }
    };
    auto done = rt.spawn(reader(std::move(rx)));
    auto producer = [&](rt::broadcast::Sender<int> s) -> rt::Task<void> {
        co_await rt::sleep(1ms);  // the reader waits on its receive by now
        for (int i = 0; i < 64; ++i) {
            (void)s.send(i);
            co_await rt::yield_now();
        }
    };
    ASSERT_TRUE(rt.spawn(producer(std::move(tx))).join_blocking().has_value());
    ASSERT_TRUE(done.join_blocking().has_value());
    EXPECT_EQ(lagged.load(), 0);
    EXPECT_EQ(got.load(), 64);
}

TEST(Runtime, AYieldApartSendsTheTaskItWokeToAnotherWorkerAndGoesOnHere) {
    // A producer that always has work hands it to a consumer and yields apart: the consumer runs
    // on the idle worker and the producer goes on on its own meanwhile.
    auto rt = rt::Runtime::multi_thread("two-workers", 2);
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    std::thread::id producer_before, producer_after, consumer_on;
    std::atomic<bool> consumer_running{false};
    bool producer_saw_it = false;
    auto consumer = [&](rt::mpsc::Receiver<int> r) -> rt::Task<void> {
        (void)co_await r.recv();
        consumer_on = std::this_thread::get_id();
        consumer_running = true;
    };
    auto done = rt.spawn(consumer(std::move(rx)));
    auto producer = [&](rt::mpsc::Sender<int> s) -> rt::Task<void> {
        co_await rt::sleep(1ms);  // the consumer waits on its receive by now
        producer_before = std::this_thread::get_id();
        (void)s.try_send(1);
        co_await rt::yield_apart();
        producer_after = std::this_thread::get_id();
        // Holds its worker: the consumer can only run on the other one.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!consumer_running.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        producer_saw_it = consumer_running.load();
    };
    ASSERT_TRUE(rt.spawn(producer(std::move(tx))).join_blocking().has_value());
    ASSERT_TRUE(done.join_blocking().has_value());
    EXPECT_TRUE(producer_saw_it);
    EXPECT_EQ(producer_after, producer_before);
    EXPECT_NE(consumer_on, producer_before);
}
