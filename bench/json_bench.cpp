// JSON encode/decode of the two hot stream types; time per iteration is per message value.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kova/core/schemas.hpp"
#include "kova/json/reader.hpp"
#include "kova/json/writer.hpp"

namespace {

using kova::core::schemas::ImuData;
using kova::core::schemas::TactileGloveFrame;

TactileGloveFrame glove_frame() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pressure(0.0f, 250.0f);
    TactileGloveFrame f{};
    f.handedness = 1;
    f.sequence = 123456;
    f.timestamp_ms = 987654321;
    // 768 values, so number formatting and parsing make up the bulk of this message.
    f.pressure.resize(24 * 32);
    for (auto& p : f.pressure) p = pressure(rng);
    return f;
}

ImuData imu() {
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> d(-10.0, 10.0);
    ImuData m{};
    m.header.seq = 42;
    m.header.timestamp_us = 1765000000123456ull;
    m.header.frame_id = "imu_link";
    // Four random values between -1 and 1, not normalised, so this is no valid rotation; it serves
    // to give the JSON code numbers with many digits.
    m.orientation = {d(rng) / 10, d(rng) / 10, d(rng) / 10, d(rng) / 10};
    m.angular_velocity = {d(rng), d(rng), d(rng)};
    m.linear_acceleration = {d(rng), d(rng), 9.81};
    // In a 3x3 matrix stored as nine values, k % 4 == 0 picks 0, 4 and 8, the diagonal; the rest
    // are plain zeros, which are short to write.
    for (auto* c : {&m.orientation_covariance, &m.angular_velocity_covariance, &m.linear_acceleration_covariance})
        for (std::size_t k = 0; k < 9; ++k) (*c)[k] = k % 4 == 0 ? 0.01 : 0.0;
    return m;
}

template <class T>
void encode(benchmark::State& st, const T& v) {
    std::string out;
    out.reserve(128);
    for (auto _ : st) {
        // Clearing keeps the capacity, so growth beyond the reserved 128 bytes is paid in the
        // first round and later rounds measure the encoding itself.
        out.clear();
        kova::json::to_json(v, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
    st.counters["bytes"] = static_cast<double>(out.size());
}

template <class T>
void decode(benchmark::State& st, const T& v) {
    const std::string text = kova::json::to_json(v);
    // Reused between iterations, so the decoder writes over an already filled value after the
    // first round.
    T back{};
    for (auto _ : st) {
        bool ok = kova::json::from_json_into(text, back);
        benchmark::DoNotOptimize(ok);
    }
    // Checked once after the loop to keep the comparison out of the timing. Equality is exact, so
    // the text must carry enough digits to restore each floating-point value.
    if (!(back == v)) st.SkipWithError("round trip changed the value");
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
    st.counters["bytes"] = static_cast<double>(text.size());
}

void BM_JsonEncode_TactileGloveFrame(benchmark::State& st) { encode(st, glove_frame()); }
void BM_JsonDecode_TactileGloveFrame(benchmark::State& st) { decode(st, glove_frame()); }
void BM_JsonEncode_ImuData(benchmark::State& st) { encode(st, imu()); }
void BM_JsonDecode_ImuData(benchmark::State& st) { decode(st, imu()); }

BENCHMARK(BM_JsonEncode_TactileGloveFrame)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_JsonDecode_TactileGloveFrame)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_JsonEncode_ImuData)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_JsonDecode_ImuData)->Unit(benchmark::kNanosecond);

}  // namespace
