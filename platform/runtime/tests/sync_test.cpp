// Semaphore, async mutex, cancellation tokens and the poisoning mutex.
#include <gtest/gtest.h>

#include <thread>

#include "kova/rt/rt.hpp"

using namespace kova;
using namespace std::chrono_literals;

TEST(Semaphore, LargeRequestAtTheHeadIsNotOvertaken) {
    rt::Semaphore sem(1);
    auto big = sem.acquire(2);
    auto small = sem.acquire(1);
    // The futures are polled by hand with an empty waker, so nothing reports progress and the test
    // has to poll again after each change.
    rt::Context cx(rt::Waker{}, nullptr);
    EXPECT_FALSE(big.poll(cx).has_value());    // takes the 1 free permit, waits for another
    EXPECT_FALSE(small.poll(cx).has_value());  // queued behind, although permits were free before
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_FALSE(sem.try_acquire(1).has_value());
    // One of the two new permits completes big, which already has 1 of its 2, and the other goes
    // to small.
    sem.add_permits(2);
    auto b = big.poll(cx);
    ASSERT_TRUE(b && b->has_value());
    EXPECT_EQ((*b)->count(), 2u);
    auto s = small.poll(cx);
    ASSERT_TRUE(s && s->has_value());
}

TEST(Semaphore, CancelledWaiterGivesBackWhatItWasHanded) {
    rt::Semaphore sem(1);
    {
        auto big = sem.acquire(3);
        rt::Context cx(rt::Waker{}, nullptr);
        EXPECT_FALSE(big.poll(cx).has_value());
        sem.add_permits(1);  // now holds 2 of 3
        EXPECT_EQ(sem.available_permits(), 0u);
    }  // dropped while waiting
    // The dropped acquire held the initial permit and the added one, 1 + 1 = 2, and its
    // destruction returns both.
    EXPECT_EQ(sem.available_permits(), 2u);
    { auto p = sem.try_acquire(2); ASSERT_TRUE(p.has_value()); }
    EXPECT_EQ(sem.available_permits(), 2u);  // permits return on drop
    auto p = sem.try_acquire(1);
    ASSERT_TRUE(p.has_value());
    p->forget();
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
    rt::Semaphore sem(0);
    // No permit is ever added, so only the close can end the wait below. The delay makes it likely
    // that the waiter is already queued by then.
    std::thread t([&] { std::this_thread::sleep_for(5ms); sem.close(); });
    EXPECT_FALSE(rt::wait(sem.acquire()).has_value());
    t.join();
    // Closing is permanent: an acquire that starts afterwards fails as well instead of waiting.
    EXPECT_FALSE(rt::wait(sem.acquire()).has_value());
}

TEST(AsyncMutex, GrantsTheLockInArrivalOrderAcrossSuspensions) {
    // A current-thread runtime runs its tasks in spawn order, so they queue in a known order.
    auto ct = rt::Runtime::current_thread("mutex");
    rt::Mutex<std::vector<int>> m;
    // Taken before any worker is spawned, so that all four have to queue; with a free mutex the
    // first would get it at once.
    auto holder = m.lock_blocking();
    // The mutex pointer and the id are parameters because a coroutine copies those into its frame,
    // whereas lambda captures would stay in the lambda object.
    auto worker = [](rt::Mutex<std::vector<int>>* mx, int id) -> rt::Task<void> {
        auto g = co_await mx->lock();
        // While the owner sleeps the runtime can run the other workers, so one that could overtake
        // the queue would have its chance here.
        co_await rt::sleep(1ms);  // held across a suspension
        g->push_back(id);
    };
    std::vector<rt::JoinHandle<void>> hs;
    for (int i = 0; i < 4; ++i) hs.push_back(ct.spawn(worker(&m, i)));
    ASSERT_TRUE(ct.block_on(rt::sleep(5ms)).has_value());  // runs them: all four queue behind the holder
    { auto release = std::move(holder); }
    // The outer result comes from block_on and the inner one from the joined task, and both have
    // to be good.
    for (auto& h : hs) ASSERT_TRUE(ct.block_on(h.join())->has_value());
    // The temporary guard is released at the end of this statement; otherwise the try_lock below
    // would fail.
    EXPECT_EQ(*m.lock_blocking(), (std::vector<int>{0, 1, 2, 3}));
    auto g = m.try_lock();
    EXPECT_TRUE(g.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
}

TEST(CancellationToken, ParentsCancelChildrenNotTheOtherWay) {
    rt::CancellationToken root;
    auto child = root.child_token();
    auto grandchild = child.child_token();
    auto sibling = root.child_token();
    // Cancelled while the root is still live, to show that a cancel travels neither up to the
    // parent nor across to another child.
    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    // Reaches the grandchild through child, two levels down.
    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationToken, WakesWaitingTasksAndThreads) {
    auto rt = rt::Runtime::multi_thread("cancel", 1);
    rt::CancellationToken root;
    auto child = root.child_token();
    auto body = [](rt::CancellationToken t) -> rt::Task<bool> {
        co_await t.cancelled();
        co_return t.is_cancelled();
    };
    auto h = rt.spawn(body(child));
    std::thread waiter([c = child] { rt::wait(c.cancelled()); });
    // Gives the task and the thread time to start waiting, so that the cancel has to wake them.
    // Both wait on the child, though only the root is cancelled.
    std::this_thread::sleep_for(5ms);
    root.cancel();
    waiter.join();
    // A failed join counts as false, so a task that ended without a result fails the test too.
    EXPECT_TRUE(h.join_blocking().value_or(false));
}

TEST(PoisonMutex, ExceptionThroughAGuardPoisonsTheLock) {
    rt::PoisonMutex<int> m(1);
    {
        auto g = m.lock();
        ASSERT_TRUE(g.has_value());
        **g = 2;
    }
    EXPECT_FALSE(m.is_poisoned());
    try {
        auto g = m.lock();
        **g = 3;
        // The guard is destroyed while this exception unwinds, which marks the lock as poisoned;
        // the 3 is not rolled back. The scope above ended normally and left no mark.
        throw std::runtime_error("half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    // On a poisoned lock the result is an error, but that error carries the guard, which is moved
    // out below to reach the value.
    auto g = m.lock();
    ASSERT_FALSE(g.has_value());
    EXPECT_STREQ(g.error().what(), "poisoned lock: another task failed inside");
    auto inner = std::move(g.error()).into_guard();  // the data is still reachable
    EXPECT_EQ(*inner, 3);
}

TEST(PoisonMutex, ClearPoisonAndExceptionsCaughtInsideTheScope) {
    rt::PoisonMutex<int> m(0);
    {
        auto g = m.lock();
        try {
            throw std::runtime_error("handled");
        } catch (...) {
        }
    }
    EXPECT_FALSE(m.is_poisoned());  // the exception never left the guard's scope
    try {
        auto g = m.lock();
        // An int rather than a std::exception: poisoning depends on the unwinding, not on the type
        // thrown.
        throw 1;
    } catch (int) {
    }
    ASSERT_TRUE(m.is_poisoned());
    // Without this the next lock() would return the poison error again, since the mark outlives
    // the guard that caused it.
    m.clear_poison();
    EXPECT_TRUE(m.lock().has_value());
}
