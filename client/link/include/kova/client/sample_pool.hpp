// Shared samples whose storage goes back to the pool that made it when the last holder lets go,
// from whatever thread that is. A sample freed on another thread would go into the maker's malloc
// arena under that arena's lock, which the maker holds while allocating its next sample: at a
// high rate the two threads then take turns sleeping on it. Returns here take no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kova/client/message.hpp"

namespace kova::client {

class SamplePool {
public:
    // Idle slots kept at most among those handed back; beyond that a returned slot is freed.
    static constexpr std::size_t kMaxIdle = 4096;
    // Bytes a new slot reserves (a datagram's worth).
    static constexpr std::size_t kReserve = 1500;

    SamplePool();
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;
    // Idle slots go at once; the rest when their samples do.
    ~SamplePool();

    // A pooled sample holding a copy of `data`.
    Bytes make(std::span<const std::uint8_t> data);
    // A pooled sample whose bytes the caller fills (their old contents and size are left as they were).
    SampleBuffer acquire();
    // Slots made so far and not freed (idle or held).
    std::size_t slots() const noexcept;

private:
    struct Core;
    Core* core_;
};

// The calling thread's own pool (for makers that run on several threads, such as hub tasks).
SamplePool& thread_sample_pool();

}  // namespace kova::client
