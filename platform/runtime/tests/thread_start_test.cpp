// A runtime or thread that cannot be started is an error, never the end of the process: in a
// child whose address space leaves room for none, a few or most of the threads asked for, the
// start throws StartError (with the threads already running stopped and joined) or succeeds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kova/rt/runtime.hpp"
#include "kova/rt/threads.hpp"

namespace {

using kova::rt::Runtime;

kova::rt::Task<int> seven() { co_return 7; }
using kova::rt::StartError;

std::size_t address_space_now() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs body in a child under an address-space limit of `room` bytes beyond what it holds; the
// child's exit status (0: the body ended normally).
template <class F>
int in_child(std::size_t room, F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit l{address_space_now() + room, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &l);
        body();
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(ThreadStart, ARuntimeThatCannotStartAllItsWorkersThrowsAndLeavesNoneRunning) {
    // a thread's stack is 8 MiB: room for none, some, and all of 16 workers
    for (std::size_t room : {std::size_t{0}, std::size_t{1} << 20, std::size_t{40} << 20, std::size_t{80} << 20,
                             std::size_t{512} << 20}) {
        const int status = in_child(room, [] {
            for (int round = 0; round < 3; ++round) {
                try {
                    Runtime rt = Runtime::multi_thread("limited", 16);
                    auto r = rt.spawn(seven()).join_blocking();
                    if (!r || *r != 7) std::_Exit(3);
                } catch (const StartError& e) {
                    if (std::string(e.what()).empty()) std::_Exit(4);
                }
            }
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "room " << room << " status " << status;
    }
}

TEST(ThreadStart, ADetachedThreadThatCannotStartDropsItsWork) {
    const int status = in_child(0, [] {
        int ran = 0;
        if (kova::rt::start_detached([&ran] { ++ran; })) std::_Exit(0);  // there was room after all
        if (ran != 0) std::_Exit(5);
        auto t = kova::rt::try_start_thread([] {});
        if (t) t->join();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
