// Every worker of a runtime blocked until released: a machine so busy that none of the runtime's
// tasks run, for tests of what happens meanwhile elsewhere.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "kova/rt/cores.hpp"
#include "kova/rt/runtime.hpp"

namespace kova::testing {

class HeldRuntime {
public:
    // Returns once every worker is blocked.
    explicit HeldRuntime(const rt::Handle& h) : n_(rt::worker_count(h)) {
        for (std::size_t i = 0; i < n_; ++i) h.spawn_detached(block(state_));
        std::unique_lock l(state_->mu);
        state_->cv.wait(l, [&] { return state_->blocked == n_; });
    }
    HeldRuntime(const HeldRuntime&) = delete;
    HeldRuntime& operator=(const HeldRuntime&) = delete;
    ~HeldRuntime() { release(); }
    void release() {
        std::lock_guard l(state_->mu);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t blocked = 0;
        bool released = false;
    };
    static rt::Task<void> block(std::shared_ptr<State> s) {
        std::unique_lock l(s->mu);
        ++s->blocked;
        s->cv.notify_all();
        s->cv.wait(l, [&] { return s->released; });
        co_return;
    }
    std::size_t n_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kova::testing
