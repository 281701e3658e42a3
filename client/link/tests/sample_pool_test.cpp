/*
 * Exercises a pool that hands out byte samples as shared handles and takes their storage back when
 * the last handle goes. The tests make samples on the main thread, drop them there or on other
 * threads, then compare contents, storage addresses or the slot count. Threads are joined before
 * results are read. The last test checks no values itself, so a leak or double free there shows
 * only under a sanitizer.
 */
#include "kova/client/sample_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kova::client {
namespace {

// Values wrap at 256: bytes_of(250, 8) gives 250 to 255, then 0 and 1.
std::vector<std::uint8_t> bytes_of(std::uint8_t first, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

TEST(SamplePool, ASampleLetGoOnAnotherThreadComesBackToItsMaker) {
    auto pool = std::make_shared<SamplePool>();
    Bytes s = pool->make(bytes_of(1, 40));
    const std::uint8_t* storage = s->data();
    // Moving the handle leaves no reference on this thread, so the reset drops the last one. The
    // join makes the release finish before the next make, which the address comparison depends on.
    std::thread([s = std::move(s)]() mutable { s.reset(); }).join();
    Bytes again = pool->make(bytes_of(7, 40));
    EXPECT_EQ(again->data(), storage);
    EXPECT_EQ(*again, bytes_of(7, 40));
    EXPECT_EQ(pool->slots(), 1u);
}

TEST(SamplePool, ThreadsLettingGoWhileTheMakerMakesKeepEverySampleIntact) {
    auto pool = std::make_shared<SamplePool>();
    constexpr int kReleasers = 4, kEach = 2000;
    // Lengths run from 1 to 64 bytes, so reused slots change size: k = 63 gives 64 bytes and k =
    // 64 gives 1.
    auto expected = [](int k) { return bytes_of(static_cast<std::uint8_t>(k), 1 + k % 64); };
    std::vector<std::vector<Bytes>> handed(kReleasers);
    for (int t = 0; t < kReleasers; ++t)
        for (int k = 0; k < kEach; ++k) handed[t].push_back(pool->make(expected(k)));
    std::atomic<int> bad{0};
    std::vector<std::thread> releasers;
    for (int t = 0; t < kReleasers; ++t) {
        // t is captured by value because the loop changes it; each thread touches only handed[t],
        // so the vectors need no lock.
        releasers.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                if (*handed[t][k] != expected(k)) ++bad;
                handed[t][k].reset();
            }
        });
    }
    // The maker reuses what comes back while the others are still letting go.
    std::vector<Bytes> kept;
    for (int k = 0; k < kReleasers * kEach; ++k) kept.push_back(pool->make(expected(k)));
    for (auto& r : releasers) r.join();
    EXPECT_EQ(bad.load(), 0);
    for (int k = 0; k < static_cast<int>(kept.size()); ++k) ASSERT_EQ(*kept[k], expected(k));
    // At most 8000 samples handed out plus 8000 kept; each slot reused lowers the count.
    EXPECT_LE(pool->slots(), static_cast<std::size_t>(2 * kReleasers * kEach));
}

TEST(SamplePool, IdleSlotsBeyondTheCapAreFreed) {
    auto pool = std::make_shared<SamplePool>();
    std::vector<Bytes> held;
    // Holding every sample keeps any slot from being reused, so the count reaches the cap plus
    // 100.
    for (std::size_t k = 0; k < SamplePool::kMaxIdle + 100; ++k) held.push_back(pool->make(bytes_of(0, 4)));
    EXPECT_EQ(pool->slots(), SamplePool::kMaxIdle + 100);
    held.clear();
    EXPECT_EQ(pool->slots(), SamplePool::kMaxIdle);
}

TEST(SamplePool, SamplesOutliveThePoolHandle) {
    auto pool = std::make_shared<SamplePool>();
    Bytes s = pool->make(bytes_of(3, 16));
    pool.reset();
    EXPECT_EQ(*s, bytes_of(3, 16));
    std::thread([s = std::move(s)]() mutable { s.reset(); }).join();  // frees the pool (sanitizers watch)
}

// The handle goes while other threads let go of its samples: every slot is freed once, and the
// pool with the last of them (the sanitizers see a leak or a second free).
TEST(SamplePool, TheHandleGoingWhileOthersLetGoFreesEverySlotOnce) {
    for (int round = 0; round < 50; ++round) {
        auto pool = std::make_shared<SamplePool>();
        constexpr int kReleasers = 4, kEach = 64;
        std::vector<std::vector<Bytes>> handed(kReleasers);
        for (auto& h : handed)
            for (int k = 0; k < kEach; ++k) h.push_back(pool->make(bytes_of(static_cast<std::uint8_t>(k), 8)));
        for (int k = 0; k < kEach; ++k) handed[0][k].reset();  // some idle before the handle goes
        std::atomic<int> ready{0};
        std::vector<std::thread> releasers;
        for (int t = 1; t < kReleasers; ++t) {
            releasers.emplace_back([&, t] {
                ++ready;
                // Three releasers and the main thread each add one, so all four pass at 4 and the
                // pool reset overlaps the releases.
                while (ready.load() < kReleasers) {
                }
                for (auto& b : handed[t]) b.reset();
            });
        }
        ++ready;
        while (ready.load() < kReleasers) {
        }
        pool.reset();
        // The threads use handed and ready by reference, so they must end before the round does.
        for (auto& r : releasers) r.join();
    }
}

}  // namespace
}  // namespace kova::client
