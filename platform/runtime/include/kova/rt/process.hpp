// Processes: a forked child has copies of the parent's objects, but not the threads that served
// them (nor the locks those threads held).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace kova::rt {

// Forks between the first process and this one; every fork after the library is loaded counts.
std::uint64_t fork_generation() noexcept;

// Calendar fields of a moment. The C library's conversions take its time-zone lock, and a child
// forked while another thread was inside one inherits it held: its first conversion never returns.
// UTC is worked out here without that lock (years -32767 to 32767). Local time needs the zone's
// rules, hence the lock; a fork of this process waits until a conversion made here has left it.
std::tm utc_calendar(std::int64_t unix_seconds) noexcept;
std::tm local_calendar(std::time_t t) noexcept;

// A process-wide object whose threads (or locks held by them) a fork does not copy: made on first
// use in each process. The parent's copy is left alone in a child, never used nor destroyed.
template <class T>
class PerProcess {
public:
    template <class Make>
    T& get(Make make) {
        for (;;) {
            Slot* cur = slot_.load(std::memory_order_acquire);
            const std::uint64_t gen = fork_generation();
            if (cur && cur->gen == gen) return *cur->value;
            auto* fresh = new Slot{make(), gen};
            if (slot_.compare_exchange_strong(cur, fresh, std::memory_order_acq_rel)) return *fresh->value;
            delete fresh->value;  // another thread made it first
            delete fresh;
        }
    }

private:
    struct Slot {
        T* value;
        std::uint64_t gen;
    };
    std::atomic<Slot*> slot_{nullptr};
};

}  // namespace kova::rt
