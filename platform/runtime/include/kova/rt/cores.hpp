#pragma once
#include <cstddef>

namespace kova::rt {

// Worker count of a runtime with one worker per processor core: the cores this process may run on
// (a process pinned to two cores gets two workers, not one per core of the machine); at least 1.
std::size_t default_worker_count() noexcept;

// One worker per core, but no more than `most`: a runtime whose work is waiting on devices and
// handing samples on gains nothing from more, and each worker costs a thread, its stack and, once
// it allocates, an allocator arena (a session's address space and thread count stay small).
std::size_t bounded_worker_count(std::size_t most) noexcept;
// The bounds of the runtimes that serve devices: the process-wide ones (the module's, the hub's,
// the native backend's) and the one each device on the Zenoh network gets.
inline constexpr std::size_t kSharedRuntimeWorkers = 4;
inline constexpr std::size_t kDeviceRuntimeWorkers = 2;

class Handle;

// Worker threads of a runtime: those of a multi-threaded one (not counting spares standing in for
// blocked workers); 1 for a current-thread runtime.
std::size_t worker_count(const Handle& runtime) noexcept;

}  // namespace kova::rt
