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

class SamplePool : public std::enable_shared_from_this<SamplePool> {
public:
    // Idle slots kept at most; beyond that a returned slot is freed.
    static constexpr std::size_t kMaxIdle = 4096;
    // Bytes a new slot reserves (a datagram's worth).
    static constexpr std::size_t kReserve = 1500;

    SamplePool() = default;
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;
    ~SamplePool();

    // A pooled sample holding a copy of `data`.
    Bytes make(std::span<const std::uint8_t> data);
    // A pooled sample whose bytes the caller fills (their old contents and size are left as they were).
    SampleBuffer acquire();
    // Slots made so far and not freed (idle or held).
    std::size_t slots() const noexcept { return slots_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kBlockSize = 128;
    struct Slot {
        alignas(std::max_align_t) std::byte block[kBlockSize];  // the shared pointer's control block
        std::vector<std::uint8_t> data;
        Slot* next = nullptr;
    };
    template <class T>
    struct InSlot;
    struct Keep {
        void operator()(const std::vector<std::uint8_t>*) const noexcept {}
    };
    void give_back(Slot* s) noexcept;

    std::atomic<Slot*> returned_{nullptr};  // pushed by any thread, taken whole by acquire
    std::atomic<std::size_t> idle_{0};      // slots in returned_ and local_
    std::atomic<std::size_t> slots_{0};
    std::mutex take_mu_;     // acquirers only: returns never touch it
    Slot* local_ = nullptr;  // under take_mu_
};

// The calling thread's own pool (for makers that run on several threads, such as hub tasks).
SamplePool& thread_sample_pool();

}  // namespace kova::client
