"""The objective NLopt calls: a Python objective behind a native frame that keeps the interrupts
NLopt would lose."""

cdef extern from "objective_call.hpp" namespace "kova::retargeting":
    object call_objective(object f, object x, object grad)


cdef class Objective:
    """Calls `fn(x, grad)`. NLopt turns whatever an objective raises into its own failure: an
    interrupt raised in `fn` (KeyboardInterrupt, SystemExit: not an Exception) is kept in
    `interrupt` so the caller can raise it again."""
    cdef object fn
    cdef public object interrupt

    def __init__(self, fn):
        self.fn = fn
        self.interrupt = None

    def __call__(self, x, grad):
        try:
            return call_objective(self.fn, x, grad)
        except BaseException as exc:
            if self.interrupt is None and not isinstance(exc, Exception):
                self.interrupt = exc
            raise
