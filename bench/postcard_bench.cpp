/*
 * Times encoding and decoding of three message frames and sets them beside plain copies of the
 * same byte counts. The frames are built once at start-up and handed by const reference to the
 * encode and decode templates, which deduce the frame type from them. The copy runs take just a
 * length, got by encoding the same frame, so their throughput compares directly with the codec's.
 * The glove frame also gets a copy that allocates.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "alloc_count.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"

using namespace kova::core;
using namespace kova::core::schemas;

namespace {

JointCommandFrame joint_command_frame() {
    JointCommandFrame f{};
    f.seq = 123456;
    for (int i = 0; i < 20; ++i) f.joints[i] = JointCommand{0.1f * i, -0.2f * i, 0.3f};
    return f;
}

RealtimeStreamFrame realtime_frame() {
    RealtimeStreamFrame f{};
    // Set apart from the entries pushed below, so a change to the loop bound has to be made here
    // too.
    f.num_joints = 20;
    for (int i = 0; i < 20; ++i) {
        RealtimeStreamEntry e{};
        e.nid = static_cast<std::uint8_t>(i + 1);
        e.status_word = 0x1234u * i;
        e.pos_rad_jnt_fb = 0.5f * i;
        f.joints.push_back(e);
    }
    return f;
}

TactileGloveFrame glove_frame() {
    TactileGloveFrame f{};
    f.handedness = 1;
    f.sequence = 99;
    f.timestamp_ms = 123456;
    // The loop below writes by index, so the elements must exist first.
    f.pressure.resize(768);
    for (int i = 0; i < 768; ++i) f.pressure[i] = 0.001f * i;
    return f;
}

template <class T>
void encode(benchmark::State& st, const T& v) {
    std::vector<std::uint8_t> region(4096);
    // The length comes from the encoder that returns a vector, run before the allocation count is
    // taken so that its own allocations stay out of it.
    const std::size_t n = postcard_to_vec(v).size();
    const std::size_t allocs_before = kova::bench::alloc_count();
    for (auto _ : st) {
        auto r = postcard_slice_write(region, v);
        // The result and the bytes written to region are otherwise unused; these two calls keep
        // the compiler from dropping the write.
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // The fixed-region writer must allocate nothing.
    st.counters["allocs_per_write"] =
        static_cast<double>(kova::bench::alloc_count() - allocs_before) / static_cast<double>(st.iterations());
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
    st.counters["bytes"] = static_cast<double>(n);
}

template <class T>
void decode(benchmark::State& st, const T& v) {
    const auto bytes = postcard_to_vec(v);
    for (auto _ : st) {
        // The decoded value is destroyed at the end of each pass, so building and freeing what it
        // owns are both timed.
        auto r = decode_postcard<T>(bytes);
        benchmark::DoNotOptimize(r);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
}

void memcpy_same(benchmark::State& st, std::size_t n) {
    // Both buffers are filled here, so their pages are already touched when timing starts.
    std::vector<std::uint8_t> a(n, 1), b(n);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

// memcpy into a freshly allocated buffer: the fair baseline for a decode that must own its data.
void memcpy_alloc(benchmark::State& st, std::size_t n) {
    std::vector<std::uint8_t> a(n, 1);
    for (auto _ : st) {
        std::vector<std::uint8_t> b(a.begin(), a.end());
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

const auto kJcf = joint_command_frame();
const auto kRt = realtime_frame();
const auto kGlove = glove_frame();

BENCHMARK_CAPTURE(encode, JointCommandFrame, kJcf);
BENCHMARK_CAPTURE(decode, JointCommandFrame, kJcf);
BENCHMARK_CAPTURE(memcpy_same, JointCommandFrame_bytes, postcard_to_vec(kJcf).size());
BENCHMARK_CAPTURE(encode, RealtimeStreamFrame20, kRt);
BENCHMARK_CAPTURE(decode, RealtimeStreamFrame20, kRt);
BENCHMARK_CAPTURE(memcpy_same, RealtimeStreamFrame20_bytes, postcard_to_vec(kRt).size());
BENCHMARK_CAPTURE(encode, TactileGloveFrame, kGlove);
BENCHMARK_CAPTURE(decode, TactileGloveFrame, kGlove);
BENCHMARK_CAPTURE(memcpy_same, TactileGloveFrame_bytes, postcard_to_vec(kGlove).size());
BENCHMARK_CAPTURE(memcpy_alloc, TactileGloveFrame_bytes, postcard_to_vec(kGlove).size());


}  // namespace
