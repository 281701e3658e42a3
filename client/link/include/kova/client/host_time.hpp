// The host's wall clock as both time synchronisations (direct and Zenoh) read it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kova::client {

// Microseconds since the Unix epoch; 0 while the clock reads earlier than the epoch.
inline std::int64_t host_time_us() noexcept {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace kova::client
