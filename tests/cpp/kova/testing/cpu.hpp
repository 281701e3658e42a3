// Pins the calling thread to one core, for races that need a thread preempted mid-step.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace kova::testing {

// Pins the calling thread (and the threads it starts meanwhile) to the highest core it may use,
// until the guard goes; ok() is false when the affinity could not be read or set.
class PinnedToOneCore {
public:
    PinnedToOneCore() {
        if (pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_) != 0) return;
        int core = CPU_SETSIZE - 1;
        while (core > 0 && !CPU_ISSET(core, &allowed_)) --core;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        ok_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~PinnedToOneCore() {
        if (ok_) pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
    }
    PinnedToOneCore(const PinnedToOneCore&) = delete;
    PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    cpu_set_t allowed_{};
    bool ok_ = false;
};

}  // namespace kova::testing
