// Fixed pool of named workers that run one batch of indexed tasks at a time per caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarsel {

class IkThreadPool {
public:
    // Throws std::system_error when a worker cannot be started (already started ones are joined).
    IkThreadPool(std::size_t workers, const std::string& name_prefix);
    ~IkThreadPool();
    IkThreadPool(const IkThreadPool&) = delete;
    IkThreadPool& operator=(const IkThreadPool&) = delete;

    // Runs fn(0) .. fn(count - 1) on the workers and returns when all are done. The caller takes
    // part in the work, so a batch finishes even while every worker is busy with another.
    void run(std::size_t count, const std::function<void(std::size_t)>& fn);

private:
    struct Batch {
        const std::function<void(std::size_t)>* fn;
        std::size_t count;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> remaining;
        std::size_t active = 0;  // workers inside help(); guarded by mu_
    };
    void worker_loop();
    static void help(Batch& b);

    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<Batch*> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tarsel
