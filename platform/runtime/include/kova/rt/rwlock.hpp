// Blocking locks for short critical sections of plain threads: a reader-writer lock in which a
// waiting writer holds back new readers (so a steady flow of readers cannot starve it), and a
// re-entrant mutex that its owner thread may take again.
//
// Neither poisons: an exception leaving a guard's scope unlocks and leaves the data as it is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace kova::rt {

// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock work on it).
// Not re-entrant: a thread that holds it shared and asks again while a writer waits deadlocks.
class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() {
        std::unique_lock l(mu_);
        ++writers_waiting_;
        writer_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        writer_ = true;
    }
    bool try_lock() {
        std::lock_guard l(mu_);
        if (writer_ || readers_ != 0) return false;
        writer_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard l(mu_);
            writer_ = false;
        }
        // A queued writer goes first; readers re-check and wait while one is queued.
        writer_cv_.notify_one();
        readers_cv_.notify_all();
    }
    void lock_shared() {
        std::unique_lock l(mu_);
        readers_cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
        ++readers_;
    }
    bool try_lock_shared() {
        std::lock_guard l(mu_);
        if (writer_ || writers_waiting_ != 0) return false;
        ++readers_;
        return true;
    }
    void unlock_shared() {
        bool wake;
        {
            std::lock_guard l(mu_);
            wake = --readers_ == 0 && writers_waiting_ != 0;
        }
        if (wake) writer_cv_.notify_one();
    }

    // For tests and diagnostics.
    std::size_t waiting_writers() const {
        std::lock_guard l(mu_);
        return writers_waiting_;
    }
    std::size_t readers() const {
        std::lock_guard l(mu_);
        return readers_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable readers_cv_, writer_cv_;
    std::size_t readers_ = 0;
    std::size_t writers_waiting_ = 0;
    bool writer_ = false;
};

// A value behind a SharedMutex: read() for shared access, write() for exclusive access.
template <class T>
class RwLock {
public:
    template <class... A>
    explicit RwLock(A&&... a) : value_(std::forward<A>(a)...) {}

    class ReadGuard {
    public:
        explicit ReadGuard(const RwLock& l) : l_(l.mu_), v_(&l.value_) {}
        const T& operator*() const noexcept { return *v_; }
        const T* operator->() const noexcept { return v_; }

    private:
        std::shared_lock<SharedMutex> l_;
        const T* v_;
    };
    class WriteGuard {
    public:
        explicit WriteGuard(RwLock& l) : l_(l.mu_), v_(&l.value_) {}
        T& operator*() const noexcept { return *v_; }
        T* operator->() const noexcept { return v_; }

    private:
        std::unique_lock<SharedMutex> l_;
        T* v_;
    };

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }
    SharedMutex& raw() const noexcept { return mu_; }

private:
    mutable SharedMutex mu_;
    T value_;
};

// A mutex its owner may lock again; it is free once unlocked as often as locked.
class ReentrantMutex {
public:
    ReentrantMutex() = default;
    ReentrantMutex(const ReentrantMutex&) = delete;
    ReentrantMutex& operator=(const ReentrantMutex&) = delete;

    void lock() {
        const auto me = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++count_;
            return;
        }
        mu_.lock();
        owner_.store(me, std::memory_order_relaxed);
        count_ = 1;
    }
    bool try_lock() {
        const auto me = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++count_;
            return true;
        }
        if (!mu_.try_lock()) return false;
        owner_.store(me, std::memory_order_relaxed);
        count_ = 1;
        return true;
    }
    // Only the owner may unlock.
    void unlock() {
        if (--count_ == 0) {
            owner_.store(std::thread::id(), std::memory_order_relaxed);
            mu_.unlock();
        }
    }
    bool held_by_current_thread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // The owner's hold count (0 when the calling thread does not own it).
    std::size_t hold_count() const noexcept { return held_by_current_thread() ? count_ : 0; }

private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
    std::size_t count_ = 0;  // touched by the owner only
};

}  // namespace kova::rt
