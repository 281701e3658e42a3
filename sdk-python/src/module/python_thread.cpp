#include "module/python_thread.hpp"

namespace kova::pymod {

void PythonThread::enter() {
    if (!made_) {
        // The state made here keeps a count of one while the thread is outside, so the
        // interpreter's own ensure/release pairs on this thread never drop it.
        first_ = PyGILState_Ensure();
        made_ = true;
        return;
    }
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
}

void PythonThread::leave() { saved_ = PyEval_SaveThread(); }

void PythonThread::release() {
    if (!made_) return;
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
    made_ = false;
    PyGILState_Release(first_);  // the last count: the state is cleared and deleted
}

}  // namespace kova::pymod
