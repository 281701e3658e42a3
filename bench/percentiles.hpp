// Median and 99th percentile of per-iteration times (microseconds) as benchmark counters.
#pragma once

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

namespace kova_bench {

inline void report_percentiles(benchmark::State& st, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    st.counters["p50_us"] = us[us.size() / 2];
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace kova_bench
