/*
 * Replaces global new and delete with malloc and free, recording the number of requests and the
 * largest one.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace kova::test {
std::atomic<std::size_t> g_alloc_count{0};
std::atomic<std::size_t> g_alloc_max{0};
}  // namespace kova::test

void* operator new(std::size_t n) {
    kova::test::g_alloc_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t cur = kova::test::g_alloc_max.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends once the stored maximum is at least n.
    while (n > cur && !kova::test::g_alloc_max.compare_exchange_weak(cur, n)) {
    }
    // malloc(0) may return null, which would look like exhaustion.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
