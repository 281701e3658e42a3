// The Python thread state of a native thread that calls into the interpreter many times (callback
// threads, the future completer). Made on the first entry and kept for the thread's life: making
// and dropping one per call maps and unmaps 16 KiB each time, which dominates a fast stream.
#pragma once

#include <Python.h>

#include "kit/kit.hpp"

namespace kova::pymod {

using pyk::interpreter_finalizing;

// Owned by the native thread it serves (never shared, never moved across threads). The caller
// makes sure the interpreter is not finalising before enter() (the callback gate, or the check
// in the completer). release() gives the state back to the interpreter; it must run while the
// interpreter is alive, so the thread's owner calls it under the same gate. A state never
// released is left to the interpreter, which frees every thread state when it finalises.
class PythonThread {
public:
    PythonThread() = default;
    PythonThread(const PythonThread&) = delete;
    PythonThread& operator=(const PythonThread&) = delete;

    // Takes the interpreter lock with this thread's state, making the state on the first call.
    void enter();
    // Gives up the interpreter lock; the state stays with the thread.
    void leave();
    // Under a gate that keeps the interpreter alive: deletes the state (not inside).
    void release();

private:
    bool made_ = false;
    PyGILState_STATE first_{};
    PyThreadState* saved_ = nullptr;  // while the thread is outside the interpreter
};

}  // namespace kova::pymod
