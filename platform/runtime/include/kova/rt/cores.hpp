#pragma once
#include <cstddef>

namespace kova::rt {

// Worker count of a runtime with one worker per processor core: the cores this process may run on
// (a process pinned to two cores gets two workers, not one per core of the machine); at least 1.
std::size_t default_worker_count() noexcept;

}  // namespace kova::rt
