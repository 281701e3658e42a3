"""Host-side SDK for the Kova robot hands and data glove."""
from kova_sdk._kova_sdk import *  # noqa: F401,F403
from kova_sdk._kova_sdk import FatalError, __version__  # noqa: F401

import atexit as _atexit
import os as _os
import sys as _sys

from kova_sdk import _kova_sdk as _native

# Callback threads must stop entering the interpreter before it is torn down.
_atexit.register(_native._cleanup_callback_subscriptions)


# A multiprocessing child started by fork or forkserver ends with os._exit once its target has
# returned: atexit never runs there, so the exit's clean-up (finish the recordings, stop the
# callbacks, say goodbye to the devices) is handed to multiprocessing's own finalisers instead.
_cleaned_pid = None
_armed_pid = None
_after_fork_hooked = False


def _exit_cleanup():
    global _cleaned_pid
    if _cleaned_pid == _os.getpid():
        return
    _cleaned_pid = _os.getpid()
    # The order of the atexit hooks (last registered runs first).
    manager_exit = getattr(_native, "_manager_exit", None)
    if manager_exit is not None:
        manager_exit()
    _native._cleanup_callback_subscriptions()
    _native._stop_running_calibrations()
    _native._stop_running_recordings()


def _arm_child(_=None):
    global _armed_pid
    if _armed_pid == _os.getpid():
        return
    _armed_pid = _os.getpid()
    import multiprocessing
    from multiprocessing import util
    # A spawned child leaves through sys.exit: atexit does the clean-up there.
    if multiprocessing.get_start_method(allow_none=True) == "spawn":
        return
    util.Finalize(None, _exit_cleanup, exitpriority=0)


def _hook_after_fork():
    # Runs in the child of every multiprocessing fork or forkserver start (the list of these
    # hooks is inherited, so once per process image is enough).
    global _after_fork_hooked
    if _after_fork_hooked or "multiprocessing" not in _sys.modules:
        return
    _after_fork_hooked = True
    from multiprocessing import util
    util.register_after_fork(_arm_child, _arm_child)


def _import_time_arming():
    if "multiprocessing" not in _sys.modules:
        # multiprocessing may come later: a fork made by it then finds it loaded.
        _os.register_at_fork(after_in_child=_hook_after_fork)
        return
    _hook_after_fork()
    from multiprocessing import process
    if process.parent_process() is not None:
        # Imported by the child's target itself, after its start.
        _arm_child()


_import_time_arming()
