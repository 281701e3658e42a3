#include "kova/rt/process.hpp"

#include <pthread.h>

namespace kova::rt {
namespace {
std::atomic<std::uint64_t> g_generation{0};
void on_fork_child() { g_generation.fetch_add(1); }
// At load: a fork before the first use must count too.
const bool g_registered = pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
}  // namespace

std::uint64_t fork_generation() noexcept {
    (void)g_registered;
    return g_generation.load(std::memory_order_acquire);
}

}  // namespace kova::rt
