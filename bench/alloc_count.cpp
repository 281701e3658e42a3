/*
 * Replaces the global allocation operators with malloc and free versions and adds one to a shared
 * relaxed atomic for each scalar or array new, so the difference between two alloc_count readings
 * is the number of allocations in between.
 */
#include "alloc_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocs{0};
}

namespace kova::bench {
std::size_t alloc_count() noexcept { return g_allocs.load(std::memory_order_relaxed); }
}  // namespace kova::bench

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for zero bytes, so such a request asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
