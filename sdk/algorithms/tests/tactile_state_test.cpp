// Length states, the zones cache and its selection rule, and the latest contact scores.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/algorithms/tactile_state.hpp"
#include "log_capture.hpp"

namespace {

using namespace kova::algorithms;
using kova::core::schemas::TactileZones;

// The tests cover the tactile length check, the per-device zones cache and the stores for contact
// scores, joint angles and snapshots. Frames built by zones() carry a chosen timestamp and six
// zone lengths, and pass through accept_tactile_zones, or go straight to store when only selection
// or timing matters. The acceptance path works on a cache and a TactileLengthStates together, and
// the states decide whether a rejected frame logs a line. Most tests use local objects, while the
// fork test feeds the process-wide stores and must therefore do so before it forks.
TactileZonesCache::Frame zones(std::uint64_t ts, std::array<std::size_t, 6> len = kExpectedZoneLengths) {
    auto f = std::make_shared<TactileZones>();
    f->header.timestamp_us = ts;
    f->palm.resize(len[0]);
    f->thumb.resize(len[1]);
    f->index.resize(len[2]);
    f->middle.resize(len[3]);
    f->ring.resize(len[4]);
    f->pinky.resize(len[5]);
    return f;
}

TEST(TactileLength, OneLinePerChangeOfState) {
    kova_test::LogCapture logs;
    TactileLengthStates st;
    const std::string legacy =
        "tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). sn=A topic=tactile "
        "schema_id=0x0100 actual=768 \u2014 rejecting (not derived/rendered/recorded as new contract)";
    // The first 768 logs, the second repeats the state and is silent, and 744 is accepted without
    // a line. That return to a good state makes the next 768 log again, and the 767 on the other
    // topic adds the third line.
    EXPECT_FALSE(tactile_length_check(st, "tactile", 0x0100, 768, "A"));
    EXPECT_FALSE(tactile_length_check(st, "tactile", 0x0100, 768, "A"));
    EXPECT_TRUE(tactile_length_check(st, "tactile", 0x0100, 744, "A"));
    EXPECT_FALSE(tactile_length_check(st, "tactile", 0x0100, 768, "A"));
    EXPECT_FALSE(tactile_length_check(st, "tactile_binary", 0x8101, 767, "A"));
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, legacy);
    EXPECT_EQ(lines[0].target, "kova_sdk::devices::kova_glove::handlers::shared");
    EXPECT_EQ(lines[1].text, legacy);
    EXPECT_EQ(lines[2].text,
              "tactile_len_mismatch: corrupt/unsupported tactile length. sn=A topic=tactile_binary schema_id=0x8101 "
              "actual=767 expected=744 \u2014 rejecting");
}

TEST(TactileLength, CurrentTactileBesideLegacyZonesLogsOnce) {
    kova_test::LogCapture logs;
    TactileLengthStates st;
    TactileZonesCache cache;
    // The two topics need separate states. With one shared state, each round would switch from
    // good to legacy and back, giving five lines instead of one.
    for (int k = 0; k < 5; ++k) {
        EXPECT_TRUE(tactile_length_check(st, "tactile", 0x0100, 744, "G"));
        EXPECT_EQ(accept_tactile_zones(cache, st, "G", zones(k + 1, kLegacyZoneLengths)), ZonesVerdict::Legacy);
    }
    EXPECT_EQ(logs.count("tactile_len_mismatch"), 1u);
}

TEST(TactileZonesCache, KeepsTheLast64AndRejectsWrongLayouts) {
    kova_test::LogCapture logs;
    TactileLengthStates st;
    TactileZonesCache cache;
    // The 65th frame pushes out the first, leaving timestamps 2 to 65.
    for (std::uint64_t t = 1; t <= 65; ++t) EXPECT_EQ(accept_tactile_zones(cache, st, "A", zones(t)), ZonesVerdict::Stored);
    EXPECT_EQ(cache.frames("A"), 64u);
    EXPECT_EQ(cache.select("A", 1)->header.timestamp_us, 65u);  // frame 1 was evicted: none qualifies
    EXPECT_EQ(cache.select("A", 30)->header.timestamp_us, 30u);
    accept_tactile_zones(cache, st, "B", zones(7));
    EXPECT_EQ(cache.select("B", 100)->header.timestamp_us, 7u);  // devices never mix

    EXPECT_EQ(accept_tactile_zones(cache, st, "A", zones(66, kLegacyZoneLengths)), ZonesVerdict::Legacy);
    // A wrong layout empties the device's cache as well as being refused, so older frames cannot
    // be selected after it.
    EXPECT_EQ(cache.frames("A"), 0u);
    EXPECT_FALSE(cache.select("A", 0));
    // This repeats the legacy state of frame 66 and logs nothing. The good frame 68 then resets
    // the state, so frame 69 logs again.
    accept_tactile_zones(cache, st, "A", zones(67, kLegacyZoneLengths));
    EXPECT_EQ(accept_tactile_zones(cache, st, "A", zones(68)), ZonesVerdict::Stored);
    // Alternating wrong layouts log every time; empty vectors are corrupt.
    accept_tactile_zones(cache, st, "A", zones(69, kLegacyZoneLengths));
    EXPECT_EQ(accept_tactile_zones(cache, st, "A", zones(70, {0, 0, 0, 0, 0, 0})), ZonesVerdict::Corrupt);
    accept_tactile_zones(cache, st, "A", zones(71, kLegacyZoneLengths));
    auto lines = logs.take();
    // The lines come from frames 66, 69, 70 and 71, so lines[2] below is the empty layout of frame
    // 70.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text,
              "tactile_len_mismatch: legacy 768 TactileZones [308, 60, 54, 60, 54, 55], expected [308, 50, 45, 60, 54, "
              "55] (24x31). sn=A topic=tactile_zones schema_id=0x0102 \u2014 rejecting (not cached/derived)");
    EXPECT_EQ(lines[2].text,
              "tactile_len_mismatch: corrupt/unsupported TactileZones [0, 0, 0, 0, 0, 0], expected [308, 50, 45, 60, 54, "
              "55] (24x31). sn=A topic=tactile_zones \u2014 rejecting");
    // Device A's rejected frames cleared only A's cache.
    EXPECT_EQ(cache.frames("B"), 1u);
}

TEST(TactileZonesCache, SelectionByTimestamp) {
    TactileZonesCache c;
    EXPECT_FALSE(c.select("X", 5));
    for (std::uint64_t t : {10, 0, 20, 30}) c.store("X", zones(t));
    struct Case { std::uint64_t ts, want; };
    // The newest frame at or before the requested time wins: 25 gives 20, and 20 matches itself. A
    // request of 0, or one with no match, falls back to the newest frame, 30. The frame stamped 0
    // is no match, so 5 gives 30 and not 0.
    for (Case k : {Case{0, 30}, {25, 20}, {20, 20}, {15, 10}, {5, 30}, {99, 30}})
        EXPECT_EQ(c.select("X", k.ts)->header.timestamp_us, k.want) << k.ts;
    // A reader keeps its frame after eviction.
    auto held = c.select("X", 15);
    // The held pointer shares ownership, so dropping the device's frames leaves this one alive.
    c.remove("X");
    EXPECT_EQ(held->header.timestamp_us, 10u);
}

// A link that batches: `per_batch` frames of a `period_us` stream come back to back (1 us apart)
// once per batch. The bound is at least twice the gap between batches, whatever the rate: the
// batches' own microsecond gaps may not push those gaps out of the cache's memory.
TEST(TactileZonesCache, ABatchingLinkKeepsTheBoundItsBatchesJustifyAtEveryRate) {
    struct Case {
        std::uint64_t per_batch, period_us;
    };
    const Case cases[] = {{2, 10'000}, {8, 1'000}, {32, 1'000}, {100, 1'000}, {200, 1'000}, {400, 1'000},
                          {300, 2'000}, {20, 10'000}, {50, 10'000}};
    for (const Case k : cases) {
        TactileZonesCache c;
        // Arrival times are passed in rather than read from a clock, so the result does not depend
        // on how fast the test runs.
        const auto t0 = TactileZonesCache::TimePoint{} + std::chrono::hours(1);
        const std::uint64_t batch_us = k.per_batch * k.period_us;
        std::uint32_t seq = 0;
        std::uint64_t stamp = 1'000'000;
        // This covers at least three seconds of stream: batches of 400 ms give 7 + 2 = 9 rounds,
        // and batches of 20 ms give 152.
        for (std::uint64_t b = 0; b < 3'000'000 / batch_us + 2; ++b)
            for (std::uint64_t i = 0; i < k.per_batch; ++i) {
                // Casting away const is allowed here because zones() created the object as
                // non-const, and nothing else holds it yet.
                auto f = std::const_pointer_cast<TactileZones>(zones(stamp));
                f->header.seq = ++seq;
                // The sender's stamps advance evenly by the period, while the arrival times below
                // bunch up 1 us apart.
                stamp += k.period_us;
                c.store("A", f, t0 + std::chrono::microseconds(b * batch_us + i));
            }
        // This is the time from the last arrival of one batch to the first of the next: 400 frames
        // at 1 ms give 400000 - 399 = 399601 us.
        const std::uint64_t gap = batch_us - (k.per_batch - 1);
        // The bound is twice the gap, at most one second and at least five periods, with a period
        // counted as 10 ms or more. A gap of 399601 gives 799202. Eight frames at 1 ms have a gap
        // of 7993, and its double is below the floor, so 50000 applies. With 300 frames at 2 ms
        // the double is 1199402, cut to 1000000.
        const std::uint64_t want = std::max<std::uint64_t>(5 * std::max<std::uint64_t>(k.period_us, 10'000),
                                                           std::min<std::uint64_t>(2 * gap, 1'000'000));
        EXPECT_EQ(c.current_within_us("A"), want) << k.per_batch << " frames every " << batch_us << " us";
    }
}

TEST(LatestContactScores, StoreGetRemoveAcrossThreads) {
    LatestContactScores s;
    std::thread w([&] {
        for (std::uint32_t k = 0; k < 1000; ++k) {
            // Each store gets a new object that is filled in beforehand, so the reader never sees
            // a score while it is being written.
            auto v = std::make_shared<kova::core::schemas::TactileResidual>();
            v->header.seq = k;
            s.store("A", v);
        }
    });
    // The reader may run before the first store, so an empty result is accepted; a value that is
    // present must be one the writer stored.
    for (int k = 0; k < 1000; ++k)
        if (auto v = s.get("A")) EXPECT_LT(v->header.seq, 1000u);
    // Joining first makes the last store, 999, certain to be visible to the check below.
    w.join();
    EXPECT_EQ(s.get("A")->header.seq, 999u);
    s.remove("A");
    EXPECT_FALSE(s.get("A"));
}

// The process-wide stores hold what this process's devices fed: a forked child starts with none of
// the parent's (its devices of the same serial number must not read the parent's last values), and
// the child's feeding leaves the parent's untouched.
TEST(TactileStores, AForkedChildHasStoresOfItsOwn) {
    const std::string sn = "FORKSTORES";
    // Each store is filled before the fork, so the child begins with a memory copy that contains
    // the parent's values.
    latest_contact_scores().store(sn, std::make_shared<kova::core::schemas::TactileResidual>());
    ASSERT_EQ(accept_tactile_zones(tactile_zones_cache(), tactile_length_states(), sn, zones(5)), ZonesVerdict::Stored);
    LatestJointAngles::instance().store(sn, std::make_shared<kova::core::schemas::HandJointAngles>());
    fk_snapshot_share_for(sn)->publish(std::make_shared<FkSnapshot>());
    const pid_t pid = fork();
    if (pid == 0) {
        // The child reports through bits in its exit status, since a failed test assertion would
        // be recorded only in its own copy of the test framework. A status of 5 means that scores
        // and joint angles were both still present.
        int bad = 0;
        if (latest_contact_scores().get(sn)) bad |= 1;
        if (tactile_zones_cache().frames(sn) != 0) bad |= 2;
        if (LatestJointAngles::instance().get(sn)) bad |= 4;
        if (fk_snapshot_share_for(sn)->latest()) bad |= 8;
        if (!tactile_length_states().note(sn, "tactile_zones", TactileLengthState::Ok)) bad |= 16;  // first note
        latest_contact_scores().store(sn, std::make_shared<kova::core::schemas::TactileResidual>());
        // If the stores were shared, this second frame would raise the parent's count to 2, which
        // the check after the wait would catch.
        tactile_zones_cache().store(sn, zones(6));
        // _exit skips exit handlers and static destructors, and keeps the child from going on to
        // run the remaining tests.
        _exit(bad);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status is meaningful only after a normal exit; a child killed by a signal fails
    // here instead.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 scores, 2 zones, 4 joint angles, 8 snapshot, 16 length state";
    EXPECT_TRUE(latest_contact_scores().get(sn));
    EXPECT_EQ(tactile_zones_cache().frames(sn), 1u);
    EXPECT_TRUE(LatestJointAngles::instance().get(sn));
    latest_contact_scores().remove(sn);
    tactile_zones_cache().remove(sn);
}

}  // namespace
