#pragma once
#include <cstddef>

namespace kova::rt {

// Worker count of a runtime with one worker per processor core: the cores this process may run on
// (a process pinned to two cores gets two workers, not one per core of the machine); at least 1.
std::size_t default_worker_count() noexcept;

class Handle;

// Worker threads of a runtime: those of a multi-threaded one (not counting spares standing in for
// blocked workers); 1 for a current-thread runtime.
std::size_t worker_count(const Handle& runtime) noexcept;

}  // namespace kova::rt
