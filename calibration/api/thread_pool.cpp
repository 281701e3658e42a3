#include "thread_pool.hpp"

#include <pthread.h>

namespace tarsel {

IkThreadPool::IkThreadPool(std::size_t workers, const std::string& name_prefix) {
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            const std::string name = name_prefix + std::to_string(i);
            threads_.emplace_back([this] { worker_loop(); });
            // Named from here so the name is in place when the constructor returns.
            pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
        }
    } catch (...) {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

IkThreadPool::~IkThreadPool() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

// Claims and runs tasks of b until none is left to claim.
void IkThreadPool::help(Batch& b) {
    for (;;) {
        const std::size_t i = b.next.fetch_add(1);
        if (i >= b.count) break;
        (*b.fn)(i);
        b.remaining.fetch_sub(1);
    }
}

void IkThreadPool::worker_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        Batch* b = queue_.front();
        if (b->next.load() >= b->count) {
            queue_.pop_front();
            continue;
        }
        // The batch lives on its caller's stack: the caller waits until no worker is inside it.
        ++b->active;
        lock.unlock();
        help(*b);
        lock.lock();
        // Only the last one out of a finished batch wakes its caller, which otherwise wakes once
        // per worker to find the batch still running.
        if (--b->active == 0 && b->remaining.load() == 0) done_cv_.notify_all();
    }
}

void IkThreadPool::run(std::size_t count, const std::function<void(std::size_t)>& fn) {
    if (count == 0) return;
    Batch b;
    b.fn = &fn;
    b.count = count;
    b.remaining.store(count);
    {
        std::lock_guard lock(mu_);
        queue_.push_back(&b);
    }
    work_cv_.notify_all();
    // The caller takes a share itself instead of sleeping until the workers are done.
    help(b);
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return b.remaining.load() == 0 && b.active == 0; });
    // Workers drop exhausted batches lazily; make sure ours is gone before it leaves scope.
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (*it == &b) {
            queue_.erase(it);
            break;
        }
}

}  // namespace tarsel
