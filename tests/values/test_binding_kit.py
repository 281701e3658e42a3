"""The binding kit's rules that only later classes use, through the test-only module: thread-bound
instances, borrow conflicts, boolean arguments and the fatal-error exception."""
import sys
import threading

import numpy as np
import pytest

import kova_sdk._kova_sdk as k

SENT = "_kova_kit_test::Bound is unsendable, but sent to another thread"
DROPPED = "_kova_kit_test::Bound is unsendable, but is being dropped on another thread"


def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B036 - the fatal error is a BaseException on purpose
            # Without its frames: they would hold the thread-bound instance in a cycle that a later
            # collection on some other thread would drop.
            out["error"] = e.with_traceback(None)

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return out


def test_fatal_error_is_not_an_exception(kt):
    assert issubclass(k.FatalError, BaseException) and not issubclass(k.FatalError, Exception)
    with pytest.raises(k.FatalError, match="^broken$"):
        try:
            kt.fatal("broken")
        except Exception:  # an ordinary handler must not catch it
            pytest.fail("caught by except Exception")


def test_thread_bound_instance_refuses_other_threads(kt):
    b = kt.Bound()
    assert b.touch() == 7 and b.value == 7

    def use():
        try:
            return b.touch()
        except Exception:
            return "caught by except Exception"

    for fn in (use, lambda: b.value, lambda: setattr(b, "value", 1)):
        out = run_in_thread(fn)
        assert "value" not in out
        assert type(out["error"]) is k.FatalError and str(out["error"]) == SENT
    assert b.touch() == 7  # still usable on its own thread, borrow released


def test_thread_bound_instance_dropped_elsewhere_reports_unraisable(kt, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((type(u.exc_value), str(u.exc_value))))
    holder = [kt.Bound()]
    out = run_in_thread(lambda: holder.clear())  # the last reference dies on the other thread
    assert "error" not in out
    assert seen == [(RuntimeError, DROPPED)]
    seen.clear()
    b = kt.Bound()
    del b  # on its own thread: no report
    assert seen == []


def test_conflicting_borrows(kt):
    c = kt.Cell()
    errors = []

    def inner(fn):
        def cb():
            try:
                fn()
            except RuntimeError as e:
                errors.append(str(e))
        return cb

    c.hold_shared(inner(lambda: c.set_flag(True)))
    c.hold_shared(inner(lambda: setattr(c, "value", 3)))
    c.hold_exclusive(inner(lambda: c.value))
    c.hold_exclusive(inner(lambda: c.hold_shared(lambda: None)))
    c.hold_exclusive(inner(lambda: c.hold_exclusive(lambda: None)))
    assert errors == ["Already borrowed", "Already borrowed", "Already mutably borrowed",
                      "Already mutably borrowed", "Already borrowed"]
    # shared borrows nest; every borrow is released, also when the callback raised
    assert c.hold_shared(lambda: c.hold_shared(lambda: c.value)) == 0
    with pytest.raises(ZeroDivisionError):
        c.hold_exclusive(lambda: 1 / 0)
    c.value = 5
    assert c.value == 5


def test_boolean_arguments(kt):
    c = kt.Cell()
    c.set_flag(np.bool_(True))
    assert c.flag is True
    c.set_flag(flag=False)
    assert c.flag is False
    for bad in (1, 0, None, "yes", np.int64(1)):
        with pytest.raises(TypeError, match="^argument 'flag': "):
            c.set_flag(bad)
    with pytest.raises(TypeError, match=r"^set_flag\(\) missing 1 required positional argument: 'flag'$"):
        c.set_flag()
    c.flag = np.bool_(True)
    assert c.flag is True
    with pytest.raises(TypeError):
        c.flag = 1


def test_unsigned_8_bit_property_range(kt):
    c = kt.Cell()
    c.value = 255
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        c.value = 256
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        c.value = -1
    c.value = np.uint8(7)  # any object with an integer index
    assert c.value == 7


def test_class_with_two_members_of_one_name_is_refused(kt):
    # A later member would silently hide an earlier one of the same name.
    assert kt.twice_type_error() == "SystemError: class Twice has two members named value"
