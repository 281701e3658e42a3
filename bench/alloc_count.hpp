// Heap allocation counter shared by all benchmarks of kova_bench (operator new is replaced
// once, in alloc_count.cpp). Use it to show that a hot path allocates nothing.
#pragma once
#include <cstddef>

namespace kova::bench {
std::size_t alloc_count() noexcept;  // allocations since process start, all threads
}
