"""set_log_level, _log_python_crash, KovaError and KovaException.

The logger set-up and the first use of KovaException happen once per process, so those cases run
in a fresh interpreter through the kit's test module, which holds its own copies of the logging
state and of the exception type (its start_sdk_logger stands in for SdkManager.instance())."""
import json
import re

import pytest

import kova_sdk._kova_sdk as k
from fresh import run_fresh

LEVEL_ERROR = "Invalid log level: '{}'. Allowed: trace, debug, info, warn, error, off"


@pytest.mark.parametrize("args, kwargs", [
    (("DEBUG",), {}), (("Warning",), {}), ((), {"level": "off"}), (("TRACE",), {}), (("info",), {}),
    (("eRRor",), {}), (("warn",), {}),
])
def test_set_log_level_accepts(args, kwargs):
    assert k.set_log_level(*args, **kwargs) is None


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("verbose",), {}, ValueError, "^" + LEVEL_ERROR.format("verbose") + "$"),
    (("Verbose",), {}, ValueError, "^" + LEVEL_ERROR.format("Verbose") + "$"),
    (("",), {}, ValueError, "^" + LEVEL_ERROR.format("") + "$"),
    ((" info",), {}, ValueError, "^" + LEVEL_ERROR.format(" info") + "$"),
    (("warnings",), {}, ValueError, "^" + LEVEL_ERROR.format("warnings") + "$"),
    ((3,), {}, TypeError, "^argument 'level': "),
    ((), {"level": None}, TypeError, "^argument 'level': "),
    ((), {}, TypeError, r"^set_log_level\(\) missing 1 required positional argument: 'level'$"),
    ((), {"lvl": "info"}, TypeError, r"^set_log_level\(\) got an unexpected keyword argument 'lvl'$"),
    (("info", "x"), {}, TypeError, r"^set_log_level\(\) takes 1 positional arguments but 2 were given$"),
])
def test_set_log_level_refuses(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        k.set_log_level(*args, **kwargs)


def test_module_functions_are_bound_to_the_module():
    for f in (k.set_log_level, k._log_python_crash):
        assert f.__self__ is k and f.__module__ == k.__name__
    assert k.set_log_level.__text_signature__ == "(level)"
    assert k.set_log_level.__doc__.startswith("Set SDK log level")
    assert k._log_python_crash.__text_signature__ == "(message)"
    assert k._log_python_crash("no logger yet") is None
    with pytest.raises(TypeError, match="^argument 'message': "):
        k._log_python_crash(message=b"bytes")


def sdk_log(home):
    # Every day's file: a run that crosses midnight writes two.
    return "".join(p.read_text() for p in sorted((home / ".kova" / "logs").glob("sdk_*.log")))


TRACEBACK = 'Traceback (most recent call last):\n  File "x.py", line 1, in <module>\nValueError: boom'


@pytest.mark.parametrize("before, crash_logged, info_logged", [
    (["trace", "error"], True, False),   # the last level before the set-up wins
    (["error", "trace"], True, True),
    (["trace", "off"], False, False),
    ([], True, True),                    # info by default
])
def test_pending_level_is_used_by_the_logger_set_up(tmp_path, kit_module_path, before, crash_logged, info_logged):
    run_fresh(f"""
        for level in {before!r}:
            kt.set_log_level(level)
        kt.start_sdk_logger()
        kt._log_python_crash({TRACEBACK!r})
    """, tmp_path, kt_path=kit_module_path)
    log = sdk_log(tmp_path)
    assert ("] Python crash:\n" + TRACEBACK.replace("\n", "\\n") + "\n" in log) == crash_logged, log
    assert ("SDK log file: " in log) == info_logged, log


def test_crash_record_after_set_up_follows_the_level_at_once(tmp_path, kit_module_path):
    r = run_fresh(f"""
        kt.start_sdk_logger()
        kt.set_log_level("off")
        kt._log_python_crash("while off")
        kt.set_log_level("ERROR")
        kt._log_python_crash(message={TRACEBACK!r})
    """, tmp_path, kt_path=kit_module_path)
    log = sdk_log(tmp_path)
    assert "while off" not in log
    assert log.count("Python crash:") == 1
    # One record at error level; the traceback's line breaks are escaped like any log text.
    assert re.search(r"(^|\n)\[\S+ ERROR \S+\] Python crash:\n" + re.escape(TRACEBACK.replace("\n", "\\n")) + r"\n",
                     log), log
    assert r.stderr.decode().count("Python crash:") == 1  # standard error too


def test_crash_record_cannot_forge_a_record_or_carry_terminal_codes(tmp_path, kit_module_path):
    # The last line of a traceback is the exception's text, which a device may have written.
    forged = "refused\n[2026-01-01T00:00:00 ERROR kova_sdk] FORGED by the device\x1b[31m\r\x00"
    tb = "Traceback (most recent call last):\n  File \"x.py\", line 1\nkova_sdk.KovaException: " + forged + "\n"
    r = run_fresh(f"""
        kt.start_sdk_logger()
        kt._log_python_crash({tb!r})
    """, tmp_path, kt_path=kit_module_path)
    escaped = (tb.replace("\n", "\\n").replace("\x1b", "\\u{1b}").replace("\r", "\\r").replace("\x00", "\\0"))
    for text in (sdk_log(tmp_path), r.stderr.decode()):
        records = [line for line in text.splitlines() if line.startswith("[")]
        assert not any("FORGED" in line for line in records), text
        crash = text[text.index("] Python crash:\n"):]
        assert crash == "] Python crash:\n" + escaped + "\n", repr(text)


def test_kova_error_repr_and_str(kt):
    e = kt.kova_error("Timeout", "Request timed out", 26)
    assert repr(e) == "KovaError(type=Timeout, code=0x001A, message=Request timed out)"
    assert str(e) == "Request timed out"
    assert (e.error_type, e.message, e.error_code) == ("Timeout", "Request timed out", 26)
    assert repr(kt.kova_error("Internal", "it's", 0xDEADBEEF)) == "KovaError(type=Internal, code=0xDEADBEEF, message=it's)"
    assert repr(kt.kova_error("X", "", 0x12345)) == "KovaError(type=X, code=0x12345, message=)"
    with pytest.raises(AttributeError):
        e.message = "changed"
    with pytest.raises(TypeError):
        k.KovaError()
    assert k.KovaError.__doc__ == "Python binding for an SDK error" and k.KovaError.__module__ == "builtins"


def test_kova_exception_type():
    t = k.KovaException
    assert issubclass(t, Exception) and t.__bases__ == (Exception,)
    assert (t.__module__, t.__name__, t.__qualname__, t.__doc__) == ("kova_sdk", "KovaException", "KovaException", None)


def test_native_errors_raise_kova_exception(kt):
    t = kt.kova_exception_type()
    with pytest.raises(t) as info:
        kt.raise_kova("Device not found: é")
    assert info.value.args == ("Device not found: é",) and str(info.value) == "Device not found: é"
    assert isinstance(info.value, Exception)
    with pytest.raises(t, match="^Operation timeout - device not responding$"):
        kt.raise_sdk_timeout()
    assert kt.kova_exception_type() is t


def test_kova_exception_first_used_from_many_threads_at_once(tmp_path, kit_module_path):
    r = run_fresh("""
        import json, threading
        n = 8
        barrier = threading.Barrier(n)
        seen = [None] * n

        def body(i):
            barrier.wait()
            try:
                kt.raise_kova(f"from {i}")
            except Exception as e:
                seen[i] = (type(e), e.args)

        threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        t = kt.kova_exception_type()
        print(json.dumps({
            "alive": any(th.is_alive() for th in threads),
            "same": all(s is not None and s[0] is t for s in seen),
            "args": [list(s[1]) for s in seen],
            "name": [t.__module__, t.__name__],
        }))
    """, tmp_path, kt_path=kit_module_path)
    got = json.loads(r.stdout)
    assert got == {"alive": False, "same": True, "args": [[f"from {i}"] for i in range(8)],
                   "name": ["kova_sdk", "KovaException"]}
