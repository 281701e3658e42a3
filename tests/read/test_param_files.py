"""Parameter files shared by processes on one home directory: a save keeps what another process
saved since this one loaded, and nothing is written that the next connect would refuse."""
import json
import os
import string
import subprocess
import sys
import textwrap

import pytest

from read_support import PRELUDE, glove_sim, rows_sim, run_child, run_ok, simulator  # noqa: F401

SN = "KOVAROWS00000001"
I = "Internal error: "

# A connected device in a child of its own, driven line by line: each line is Python code run with
# the device as `d`; the child answers with the result as JSON.
DRIVEN = PRELUDE + textwrap.dedent("""
    d = connect(sys.argv[1])
    print("READY", flush=True)
    for line in sys.stdin:
        print(json.dumps(outcome(lambda: eval(line))), flush=True)
    """)


class Driven:
    def __init__(self, home, address):
        env = dict(os.environ, HOME=str(home), KOVA_TELEMETRY_DISABLE="1")
        self.proc = subprocess.Popen([sys.executable, "-c", DRIVEN, address], env=env, cwd=home, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == "READY"

    def send(self, code):
        self.proc.stdin.write(code + "\n")
        self.proc.stdin.flush()

    def answer(self):
        return json.loads(self.proc.stdout.readline())

    def __call__(self, code):
        self.send(code)
        return self.answer()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def saved_keys(home, address):
    [got] = run_ok(home, f"""
        d = connect({address!r})
        emit({{k: d.get(k) for k in ["calib", "app", "both", "keep", "blob"]}} | {{
              "loop": sorted(k for p in ("a", "b") for k, v in (d.get(p) or {{}}).items())}})
        """)
    return got


# (name, what A does, what B does, in order after both connected)
ORDERS = [
    ("A saves, then B", [("A", "d.set('calib', 1)"), ("A", "d.save_params()"),
                         ("B", "d.set('app', 2)"), ("B", "d.save_params()")]),
    ("B saves, then A", [("B", "d.set('app', 2)"), ("B", "d.save_params()"),
                         ("A", "d.set('calib', 1)"), ("A", "d.save_params()")]),
    ("both set before either saves", [("A", "d.set('calib', 1)"), ("B", "d.set('app', 2)"),
                                      ("B", "d.save_params()"), ("A", "d.save_params()")]),
    ("a key both set: the later save wins", [("A", "d.set('calib', 1)"), ("A", "d.set('both', 'A')"),
                                             ("B", "d.set('app', 2)"), ("B", "d.set('both', 'B')"),
                                             ("A", "d.save_params()"), ("B", "d.save_params()")]),
]


def test_two_processes_lose_no_saved_value(tmp_path, rows_sim):
    params = tmp_path / ".kova/sdk/params"
    for name, steps in ORDERS:
        (params / f"{SN}.toml").unlink(missing_ok=True)
        a, b = Driven(tmp_path, rows_sim.address), Driven(tmp_path, rows_sim.address)
        try:
            for who, code in steps:
                assert (a if who == "A" else b)(code) == ["ok", "NoneType", None], (name, who, code)
        finally:
            a.close()
            b.close()
        got = saved_keys(tmp_path, rows_sim.address)
        assert (got["calib"], got["app"]) == (1, 2), name
        assert got["both"] == ("B" if any("'both'" in code for _, code in steps) else None), name

    # At once: each saves after every key it sets.
    (params / f"{SN}.toml").unlink()
    a, b = Driven(tmp_path, rows_sim.address), Driven(tmp_path, rows_sim.address)
    loop = "[[d.set(f'{p}.k{i}', i), d.save_params()] for i in range(20)] and None"
    try:
        a.send(loop.replace("{p}", "a"))
        b.send(loop.replace("{p}", "b"))
        assert a.answer() == b.answer() == ["ok", "NoneType", None]
    finally:
        a.close()
        b.close()
    got = saved_keys(tmp_path, rows_sim.address)
    assert got["loop"] == sorted(f"k{i}" for _ in "ab" for i in range(20))


def test_a_value_set_again_is_saved_over_another_processes(tmp_path, rows_sim, glove_sim):
    # A sets and saves, B saves another value, A sets its value again and saves: the file, A and the
    # next connect hold A's value, although it equals what A had loaded.
    for sim, key, mine, theirs in [(rows_sim, "k", 1, 2),
                                   (glove_sim, "calibration.hand_profile", "vedozuvi", "vedozuvi2")]:
        a, b = Driven(tmp_path, sim.address), Driven(tmp_path, sim.address)
        try:
            for who, code in [(a, f"d.set({key!r}, {mine!r})"), (a, "d.save_params()"),
                              (b, f"d.set({key!r}, {theirs!r})"), (b, "d.save_params()"),
                              (a, f"d.set({key!r}, {mine!r})"), (a, "d.save_params()")]:
                assert who(code) == ["ok", "NoneType", None], (key, code)
            assert a(f"d.get({key!r})")[2] == mine, key
        finally:
            a.close()
            b.close()
        [reloaded] = run_ok(tmp_path, f"emit(connect({sim.address!r}).get({key!r}))")
        assert reloaded == mine, key


def test_a_save_past_the_file_limit_is_refused_and_the_file_reloads(tmp_path, rows_sim):
    [refused] = run_ok(tmp_path, f"""
        d = connect({rows_sim.address!r})
        d.set("keep", 1)
        d.save_params()
        d.set("blob", "x" * (33 << 20))
        emit(outcome(d.save_params))
        """)
    path = tmp_path / f".kova/sdk/params/{SN}.toml"
    assert refused[:2] == ["raise", "KovaException"]
    assert refused[2].startswith(I + f"param file {path} left unchanged: the file would be "), refused
    assert refused[2].endswith(" bytes, over the limit of 33554432 bytes"), refused
    got = saved_keys(tmp_path, rows_sim.address)
    assert (got["keep"], got["blob"]) == (1, None)
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]  # nothing moved aside, no temporary


def test_a_child_forked_during_a_save_keeps_no_lock(tmp_path, rows_sim):
    # A thread saves a 30 MiB value; the main thread forks while that save holds the directory's
    # lock, and the child only waits. The save goes through, the parent's next save is not kept
    # out by the child (the lock's wait would end in "timed out waiting to lock param directory"),
    # and the child then saves a device of its own.
    [got] = run_ok(tmp_path, f"""
        import fcntl, os, pathlib, threading
        d = connect({rows_sim.address!r})
        d.set("blob", "x" * (30 << 20))
        d.save_params()
        d.set("blob", "y" * (30 << 20))
        result = []
        saver = threading.Thread(target=lambda: result.append(outcome(d.save_params)))
        saver.start()
        probe = os.open(pathlib.Path.home() / ".kova/sdk/params", os.O_RDONLY)
        while saver.is_alive():  # until the saver holds the lock
            try:
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                break
            fcntl.flock(probe, fcntl.LOCK_UN)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(w)
            os.read(r, 1)
            own = connect({rows_sim.address!r}, "child")
            own.set("child", 1)
            os._exit(0 if outcome(own.save_params)[0] == "ok" else 1)
        os.close(r)
        os.close(probe)
        saver.join()
        d.set("parent", 1)
        t = time.monotonic()
        again = outcome(d.save_params)
        took = time.monotonic() - t
        os.close(w)
        _, status = os.waitpid(pid, 0)
        emit({{"saved": result[0], "again": again, "took": took, "child": status}})
        """)
    print(f"the parent's next save took {got['took']:.2f} s")
    assert got["saved"] == got["again"] == ["ok", "NoneType", None], got
    assert got["child"] == 0
    [back] = run_ok(tmp_path, f"""
        d = connect({rows_sim.address!r})
        blob = d.get("blob")
        emit([len(blob), set(blob) == {{"y"}}, d.get("parent"), d.get("child")])
        """)
    assert back == [30 << 20, True, 1, 1]


def stored_name(sn):
    """The name a serial number has in stored files: a safe one (1 to 64 bytes of letters, digits,
    '.', '_', '-', neither "." nor "..") as it is; any other with each byte outside those, and a
    leading '.', written '%' and two upper-case hexadecimal digits."""
    safe = set((string.ascii_letters + string.digits + "._-").encode())
    raw = sn.encode()
    if sn not in (".", "..") and all(c in safe for c in raw):
        return sn
    return "".join(chr(c) if c in safe and not (i == 0 and c == ord(".")) else f"%{c:02X}" for i, c in enumerate(raw))


# Plain and 16 characters, a space, '#', dots, underscores, a non-ASCII letter.
SERIAL_NUMBERS = ["KOVA0000PLAIN001", "KOVA 0000 SP01", "KOVA#0000HASH01", "KOVA.0000.DOT01", "KOVA_0000_UND01",
                  "KOVA\u00e9_TK.02"]


@pytest.mark.parametrize("sn", SERIAL_NUMBERS)
def test_every_serial_number_keeps_its_parameters(tmp_path, sn):
    """What one process saves for the device, the next one loads, in the one file the serial number's
    name gives; a file already there under that name (today's for a safe serial number) is loaded."""
    params = tmp_path / ".kova/sdk/params"
    params.mkdir(parents=True)
    (params / f"{stored_name(sn)}.toml").write_text("earlier = 1\n")
    with simulator("rows", "--serial-number", sn) as sim:
        r, saved = run_child(tmp_path, f"""
            d = connect({sim.address!r})
            emit([d.get("earlier"), outcome(lambda: d.set("k", {sn!r})), outcome(d.save_params)])
            """)
        assert r.returncode == 0, r.stderr[-4000:]
        assert saved == [[1, ["ok", "NoneType", None], ["ok", "NoneType", None]]], saved
        assert "Failed to load SdkParamStore" not in r.stderr
        [back] = run_ok(tmp_path, f"""
            d = connect({sim.address!r})
            emit([d.get("earlier"), d.get("k")])
            """)
    assert back == [1, sn]
    # A 16-byte serial number may begin longer ones that shared a file of an earlier version: the
    # file's bytes before this version first saved over it are kept beside it.
    shared = [f"{stored_name(sn)}.toml.earlier"] if len(sn.encode()) == 16 else []
    assert sorted(p.name for p in params.iterdir()) == sorted([f"{stored_name(sn)}.toml"] + shared)
    if shared:
        assert (params / shared[0]).read_text() == "earlier = 1\n"
    sdk = tmp_path / ".kova/sdk"
    assert sorted(str(p.relative_to(sdk)) for p in sdk.rglob("*") if p.is_file() and p.parent != params) == ["storage.json"]


# Longer than the 16 bytes a DISCOVER reply holds: two share those bytes, and one has a character
# that those bytes cut. A device that reports its serial number keeps it whole.
LONG_SERIAL_NUMBERS = ["KOVA0123456789ABCDEF", "K" * 16 + "A" * 48, "K" * 16 + "B" * 48, "KOVA00000000000\u00e9"]


def test_longer_serial_numbers_keep_parameters_of_their_own(tmp_path):
    """Each device's handle carries its whole serial number, and what one process saves for it the
    next one loads from the file of that serial number alone, even beside a device whose serial
    number begins with the same 16 bytes."""
    params = tmp_path / ".kova/sdk/params"
    for sn in LONG_SERIAL_NUMBERS:
        with simulator("example", "--serial-number", sn) as sim:
            [saved] = run_ok(tmp_path, f"""
                d = connect({sim.address!r})
                emit([d.serial_number, d.get("serial_number"), outcome(lambda: d.set("k", {sn!r})),
                      outcome(d.save_params)])
                """)
            assert saved == [sn, sn, ["ok", "NoneType", None], ["ok", "NoneType", None]], saved
    assert sorted(p.name for p in params.iterdir()) == sorted(f"{stored_name(sn)}.toml" for sn in LONG_SERIAL_NUMBERS)
    for sn in LONG_SERIAL_NUMBERS:
        with simulator("example", "--serial-number", sn) as sim:
            [back] = run_ok(tmp_path, f"""
                d = connect({sim.address!r})
                emit([d.serial_number, d.get("k")])
                """)
        assert back == [sn, sn]
