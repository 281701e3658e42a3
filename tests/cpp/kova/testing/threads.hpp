// Where another thread of this process is: the system call it waits in, as /proc shows it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kova::testing {

// True while thread `tid` of this process waits inside system call `nr` (SYS_openat, SYS_futex, ...).
inline bool waits_in_system_call(pid_t tid, long nr) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long got = -1;
    return static_cast<bool>(f >> got) && got == nr;
}

}  // namespace kova::testing
