/*
 * Measures the throughput of a checksum over 1500 bytes and of a plain memcpy of the same amount,
 * so the first can be judged against the second.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kova/core/frame.hpp"

namespace {

std::vector<std::uint8_t> random_frame(std::size_t n) {
    // The fixed seed gives both benchmarks the same bytes in every run, which keeps results
    // comparable.
    std::mt19937 rng(1);
    std::vector<std::uint8_t> f(n);
    for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    return f;
}

void BM_FrameCrc16_1500(benchmark::State& st) {
    auto f = random_frame(1500);
    for (auto _ : st) benchmark::DoNotOptimize(kova::core::frame_crc16(f));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * 1500);
}
BENCHMARK(BM_FrameCrc16_1500);

void BM_Memcpy_1500(benchmark::State& st) {
    auto f = random_frame(1500);
    std::vector<std::uint8_t> out(1500);
    for (auto _ : st) {
        std::memcpy(out.data(), f.data(), f.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * 1500);
}
BENCHMARK(BM_Memcpy_1500);

}  // namespace
