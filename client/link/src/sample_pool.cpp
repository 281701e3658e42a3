#include "kova/client/sample_pool.hpp"

#include <cstring>

namespace kova::client {

// The control block lives in the slot; its deallocation hands the slot back.
template <class T>
struct SamplePool::InSlot {
    using value_type = T;
    std::shared_ptr<SamplePool> pool;
    Slot* slot;
    InSlot(std::shared_ptr<SamplePool> p, Slot* s) noexcept : pool(std::move(p)), slot(s) {}
    template <class U>
    InSlot(const InSlot<U>& o) noexcept : pool(o.pool), slot(o.slot) {}
    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= kBlockSize && alignof(T) <= alignof(std::max_align_t));
        if (n != 1) throw std::bad_alloc();
        return reinterpret_cast<T*>(slot->block);
    }
    // Called once the control block is gone: only then may the slot be reused.
    void deallocate(T*, std::size_t) noexcept { pool->give_back(slot); }
    template <class U>
    bool operator==(const InSlot<U>& o) const noexcept {
        return slot == o.slot;
    }
};

SamplePool::~SamplePool() {
    for (Slot* s = returned_.load(std::memory_order_acquire); s;) delete std::exchange(s, s->next);
    for (Slot* s = local_; s;) delete std::exchange(s, s->next);
}

Bytes SamplePool::make(std::span<const std::uint8_t> data) {
    auto b = acquire();
    b.bytes->assign(data.begin(), data.end());
    return std::move(b.sample);
}

SampleBuffer SamplePool::acquire() {
    Slot* s = nullptr;
    {
        std::lock_guard l(take_mu_);
        if (!local_) local_ = returned_.exchange(nullptr, std::memory_order_acquire);
        if (local_) {
            s = std::exchange(local_, local_->next);
            idle_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    if (!s) {
        s = new Slot;
        s->data.reserve(kReserve);
        slots_.fetch_add(1, std::memory_order_relaxed);
    }
    s->next = nullptr;
    return SampleBuffer{Bytes(&s->data, Keep{}, InSlot<char>(shared_from_this(), s)), &s->data};
}

void SamplePool::give_back(Slot* s) noexcept {
    if (idle_.fetch_add(1, std::memory_order_relaxed) >= kMaxIdle) {
        idle_.fetch_sub(1, std::memory_order_relaxed);
        slots_.fetch_sub(1, std::memory_order_relaxed);
        delete s;
        return;
    }
    // Pushing alone needs no guard against reuse: acquire takes the whole list at once.
    Slot* head = returned_.load(std::memory_order_relaxed);
    do {
        s->next = head;
    } while (!returned_.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
}

SamplePool& thread_sample_pool() {
    thread_local std::shared_ptr<SamplePool> pool = std::make_shared<SamplePool>();
    return *pool;
}

}  // namespace kova::client
