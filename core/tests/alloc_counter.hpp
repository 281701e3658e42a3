// Counts heap allocations in the test binary (global operator new is replaced in alloc_counter.cpp).
#pragma once
#include <atomic>
#include <cstddef>

namespace kova::test {
extern std::atomic<std::size_t> g_alloc_count;
extern std::atomic<std::size_t> g_alloc_max;  // largest single request since the last reset

inline void reset_alloc_stats() {
    g_alloc_count = 0;
    g_alloc_max = 0;
}
}  // namespace kova::test
