// The blocking reader-writer lock and the re-entrant mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/rt/rwlock.hpp"

namespace kova::rt {
namespace {

using namespace std::chrono_literals;

// Polls f up to 2000 times with a 1 ms sleep after each failure, so a condition that stays false
// ends in a false result after two seconds or more instead of a hung test.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(SharedMutex, ReaderArrivingAfterAWaitingWriterWaitsBehindIt) {
    SharedMutex m;
    std::mutex order_mu;
    std::vector<std::string> order;
    auto note = [&](std::string s) {
        std::lock_guard l(order_mu);
        order.push_back(std::move(s));
    };
    m.lock_shared();  // the first reader
    std::thread writer([&] {
        m.lock();
        note("writer");
        m.unlock();
    });
    // The late reader may start only once the writer is counted as waiting; started earlier, it
    // could share the lock with the first reader and the order checked below would no longer hold.
    ASSERT_TRUE(eventually([&] { return m.waiting_writers() == 1; }));
    std::atomic<bool> late_reader_in{false};
    std::thread reader([&] {
        m.lock_shared();
        late_reader_in = true;
        note("late reader");
        m.unlock_shared();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(late_reader_in.load());  // held back by the queued writer, though only readers hold the lock
    EXPECT_FALSE(m.try_lock_shared());
    // Noted before the unlock, because the writer may run and add its own entry as soon as the
    // shared hold is gone.
    note("first reader leaves");
    m.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first reader leaves", "writer", "late reader"}));
    EXPECT_EQ(m.readers(), 0u);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(SharedMutex, ReadersShareAndWritersExclude) {
    RwLock<int> value(0);
    {
        auto a = value.read();
        auto b = value.read();  // no writer queued: readers share
        EXPECT_EQ(*a + *b, 0);
        // Two live read guards keep a writer out. Both end with this scope, and without that the
        // writes in the threads below would block for good.
        EXPECT_FALSE(value.raw().try_lock());
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The temporary guard lives until the end of the statement, so the increment
                // happens under the write lock. i % 4 == 0 holds for 0, 4, ..., 9996, which is
                // 2500 writes per thread and 10000 over four threads; a lost increment would lower
                // the total.
                if (i % 4 == 0) ++*value.write();
                else (void)*value.read();
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(*value.read(), 4 * 2500);
}

TEST(SharedMutex, ExceptionLeavesTheLockUsable) {
    RwLock<int> value(1);
    try {
        auto g = value.write();
        *g = 2;
        // Unwinding destroys g and so releases the write lock, while the 2 already stored stays.
        // If the lock were kept, the read below would never return.
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(*value.read(), 2);  // no poisoning
}

TEST(ReentrantMutex, OwnerRelocksOthersWaitForTheLastUnlock) {
    ReentrantMutex m;
    m.lock();
    m.lock();
    // A successful try_lock by the owner counts as another hold, so it takes three unlocks to free
    // the mutex.
    EXPECT_TRUE(m.try_lock());
    EXPECT_EQ(m.hold_count(), 3u);
    EXPECT_TRUE(m.held_by_current_thread());
    std::atomic<bool> other_in{false};
    std::thread other([&] {
        EXPECT_FALSE(m.try_lock());
        // The count is the calling thread's own: 0 here although the main thread still holds the
        // mutex.
        EXPECT_EQ(m.hold_count(), 0u);
        m.lock();
        other_in = true;
        EXPECT_EQ(m.hold_count(), 1u);
        m.unlock();
    });
    m.unlock();
    m.unlock();
    // Two of the three holds are gone; the pause gives the other thread time to get in wrongly.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(other_in.load());
    m.unlock();
    other.join();
    EXPECT_TRUE(other_in.load());
    EXPECT_FALSE(m.held_by_current_thread());
}

}  // namespace
}  // namespace kova::rt
