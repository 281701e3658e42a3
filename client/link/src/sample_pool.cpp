#include "kova/client/sample_pool.hpp"

namespace kova::client {

// The pool's state. It outlives the handle while any of its samples is held: `live` counts the
// slots plus one for the handle, and whoever brings it to zero frees it. `live` changes only when
// a slot is made or freed, and the two sides of the pool sit on lines of their own, so a sample
// made on one thread and let go on another touches no line of the pool but the returned list.
struct SamplePool::Core {
    static constexpr std::size_t kBlockSize = 128;
    struct Slot {
        alignas(std::max_align_t) std::byte block[kBlockSize];  // the shared pointer's control block
        std::vector<std::uint8_t> data;
        Slot* next = nullptr;
    };

    // The control block lives in the slot; its deallocation hands the slot back.
    template <class T>
    struct InSlot {
        using value_type = T;
        Core* core;
        Slot* slot;
        InSlot(Core* c, Slot* s) noexcept : core(c), slot(s) {}
        template <class U>
        InSlot(const InSlot<U>& o) noexcept : core(o.core), slot(o.slot) {}
        T* allocate(std::size_t n) {
            static_assert(sizeof(T) <= kBlockSize && alignof(T) <= alignof(std::max_align_t));
            if (n != 1) throw std::bad_alloc();
            return reinterpret_cast<T*>(slot->block);
        }
        // Called once the control block is gone: only then may the slot be reused.
        void deallocate(T*, std::size_t) noexcept { core->give_back(slot); }
        template <class U>
        bool operator==(const InSlot<U>& o) const noexcept {
            return slot == o.slot;
        }
    };
    struct Keep {
        void operator()(const std::vector<std::uint8_t>*) const noexcept {}
    };

    // Marks the returned list of a pool whose handle is gone: slots handed back then are freed.
    static Slot* closed() noexcept {
        static Slot mark;
        return &mark;
    }

    // Pushed by any thread, taken whole by the maker.
    alignas(64) std::atomic<Slot*> returned{nullptr};
    std::atomic<std::size_t> returned_n{0};  // about how many: a take races the pushes it misses
    // The maker's side.
    alignas(64) std::mutex take_mu;
    Slot* local = nullptr;  // under take_mu
    std::atomic<std::size_t> live{1};

    void release() noexcept {
        if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    void free_slot(Slot* s) noexcept {
        delete s;
        release();
    }
    void give_back(Slot* s) noexcept {
        Slot* head = returned.load(std::memory_order_acquire);
        if (head != closed() && returned_n.fetch_add(1, std::memory_order_relaxed) >= kMaxIdle) {
            returned_n.fetch_sub(1, std::memory_order_relaxed);
            free_slot(s);
            return;
        }
        // Pushing alone needs no guard against reuse: the maker takes the whole list at once.
        for (;;) {
            if (head == closed()) {
                free_slot(s);
                return;
            }
            s->next = head;
            if (returned.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_acquire)) return;
        }
    }
};

SamplePool::SamplePool() : core_(new Core) {}

SamplePool::~SamplePool() {
    Core* c = core_;
    Core::Slot* back = c->returned.exchange(Core::closed(), std::memory_order_acq_rel);
    for (Core::Slot* s = back; s;) c->free_slot(std::exchange(s, s->next));
    {
        std::lock_guard l(c->take_mu);
        for (Core::Slot* s = c->local; s;) c->free_slot(std::exchange(s, s->next));
        c->local = nullptr;
    }
    c->release();
}

Bytes SamplePool::make(std::span<const std::uint8_t> data) {
    auto b = acquire();
    b.bytes->assign(data.begin(), data.end());
    return std::move(b.sample);
}

SampleBuffer SamplePool::acquire() {
    Core* c = core_;
    Core::Slot* s = nullptr;
    {
        std::lock_guard l(c->take_mu);
        if (!c->local && c->returned.load(std::memory_order_relaxed)) {
            c->returned_n.exchange(0, std::memory_order_relaxed);
            c->local = c->returned.exchange(nullptr, std::memory_order_acquire);
        }
        if (c->local) s = std::exchange(c->local, c->local->next);
    }
    if (!s) {
        s = new Core::Slot;
        s->data.reserve(kReserve);
        c->live.fetch_add(1, std::memory_order_relaxed);
    }
    s->next = nullptr;
    return SampleBuffer{Bytes(&s->data, Core::Keep{}, Core::InSlot<char>(c, s)), &s->data};
}

std::size_t SamplePool::slots() const noexcept { return core_->live.load(std::memory_order_relaxed) - 1; }

SamplePool& thread_sample_pool() {
    thread_local SamplePool pool;
    return pool;
}

}  // namespace kova::client
