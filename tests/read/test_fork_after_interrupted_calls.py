"""A forked child owns nothing its parent's threads were doing: a child forked while a call of the
parent waits (a disconnect of a device that stopped answering, a connect to one, a user switch
behind another program's registry lock), or right after Ctrl-C ended that wait with its work still
running, or while another thread of the parent tears a session down, behaves as a fresh process:
each call the child makes returns or raises within its own time-out. The parent's interrupted
disconnect still finishes its teardown there.

The process-wide objects of the binding are the table in sdk-python/src/kit/process_state.hpp: a
static or namespace-scope variable missing there, or one said to be made anew in a child that is no
PerProcess, fails here."""
import contextlib
import os
import re
import signal

import pytest

from read_support import ROOT, run_child, simulator

TABLE = ROOT / "sdk-python" / "src" / "kit" / "process_state.hpp"
BINDING = ROOT / "sdk-python" / "src"

# A variable declaration at namespace scope (no indentation: namespaces are not indented here) or
# a function-local static one.
DECL = re.compile(r"^(?P<ind>\s*)(?P<q>(?:static |inline |thread_local |const )*)(?P<type>[A-Za-z_][\w:]*"
                  r"(?:<[^;]*>)?(?:\s*\*+)?)\s+\*?(?P<name>\w+)(?:\[\])?\s*(?:\{[^;]*\}|=[^;]*)?;\s*$")
# The interpreter's own objects (copied whole with it), type words that open no variable, constants.
NOT_STATE = re.compile(r"^(PyObject|PyMethodDef|PyTypeObject|PyGetSetDef|PyType_Slot|PyInterpreterState|"
                       r"LoopFutureType|struct|class|enum|return|using|namespace|delete|throw|goto|case|typedef)\b")


def process_wide_variables():
    found = set()
    for f in sorted(BINDING.rglob("*.[ch]pp")):
        rel = str(f.relative_to(ROOT))
        if rel.endswith("process_state.hpp"):
            continue
        for line in f.read_text().splitlines():
            code = line.split("//")[0].rstrip()
            m = DECL.match(code)
            if not m or "constexpr" in code or NOT_STATE.match(m["type"]):
                continue
            quals = m["q"].split()
            if "const" in quals or m["type"].startswith("const"):
                continue  # never written after it is made
            if m["ind"] == "" or "static" in quals or "thread_local" in quals:
                found.add((m["name"], rel, code.strip()))
    return found


def table_rows():
    return re.findall(r'\{"([^"]+)", "([^"]+)", "([a-z-]+): [^"]*"\}', TABLE.read_text())


def test_every_process_wide_state_is_in_the_table():
    rows = table_rows()
    assert rows, "the table of process-wide state is empty"
    found = process_wide_variables()
    listed = {(name, file) for name, file, _ in rows}
    missing = sorted(f"{file}: {code}" for name, file, code in found if (name, file) not in listed)
    assert not missing, f"process-wide, but not in {TABLE.name}: {missing}"
    declared = {(name, file): code for name, file, code in found}
    gone = sorted(k for k in listed if k not in declared)
    assert not gone, f"in {TABLE.name}, but not declared there: {gone}"
    for name, file, kind in rows:
        assert kind in ("anew", "lock-holder", "lineage"), (name, file, kind)
        if kind == "anew":
            assert "PerProcess" in declared[(name, file)], (name, file, declared[(name, file)])


# What the parent is doing when it forks, and how the call ends there. `call` runs on the main
# thread; `during` forks from another thread while it waits, else the fork follows its end.
# `interrupt`: a real SIGINT half a second into the call.
SCENARIOS = {
    "after a Ctrl-C'd disconnect": ("disconnect", "d.disconnect()", True, False),
    "during a disconnect, Ctrl-C'd later": ("disconnect", "d.disconnect()", True, True),
    "after a Ctrl-C'd manager disconnect": ("disconnect", "m.disconnect('st')", True, False),
    "after a Ctrl-C'd connect": ("connect", "connect(SILENT, 'late')", True, False),
    "during a connect, Ctrl-C'd later": ("connect", "connect(SILENT, 'late')", True, True),
    "after a Ctrl-C'd switch_user": ("switch_user", "m.switch_user(USER)", True, False),
    "during a switch_user, Ctrl-C'd later": ("switch_user", "m.switch_user(USER)", True, True),
    "during an uninterrupted teardown on another thread": ("teardown", None, False, True),
}

# Every call of the child, each with its own time-out (seconds): the calls that wait for work an
# interrupted call left running, and the ones around them.
CHILD_CALLS = {
    "connect": ("c = connect(FREE, 'c')", 30),
    "get": ("c.get('firmware_version')", 15),
    "handle disconnect": ("c.disconnect()", 15),
    "connect under the parent's name": ("c = connect(FREE, 'st')", 30),
    "manager disconnect": ("m.disconnect('st')", 15),
    "connect again": ("c = connect(FREE, 'c')", 30),
    "disconnect_all": ("m.disconnect_all()", 15),
    "switch_user": ("m.switch_user(USER)", 15),
    "switch_to_default_user": ("m.switch_to_default_user()", 15),
    "offline_pipeline": ("kova_sdk.KovaGlove.offline_pipeline(FREE_SN, 'left')", 15),
}

PARENT = """
import faulthandler, os, signal, subprocess, threading
m = SdkManager.instance()
USER = m.create_user('Ann')['user_id']
d = connect(STOPPED, 'st')
sub = d.imu_data_palm().subscribe()  # its end is one of the requests a disconnect waits for
LOCK = [os.path.join(r, 'registry.lock') for r, _, fs in os.walk(os.environ['HOME']) if 'registry.toml' in fs][0]

def child_calls():
    out = {}
    for name, (code, limit) in CHILD_CALLS.items():
        faulthandler.dump_traceback_later(limit, exit=True)  # a call that hangs ends the child
        print('CHILD CALL', name, flush=True)
        t = time.monotonic()
        try:
            exec(compile(code, name, 'exec'), globals())
            got = 'returned'
        except BaseException as e:
            got = type(e).__name__ + ': ' + str(e)[:200]
        faulthandler.cancel_dump_traceback_later()
        out[name] = [got, round(time.monotonic() - t, 3)]
    with open('forked.json', 'w') as f:
        json.dump(out, f)
    os._exit(0)

forked = []
def fork_in(seconds):
    time.sleep(seconds)
    pid = os.fork()
    if pid == 0:
        child_calls()
    forked.append(pid)

if KIND == 'disconnect' or KIND == 'teardown':
    os.kill(STOPPED_PID, signal.SIGSTOP)  # the device stops answering
elif KIND == 'connect':
    os.kill(SILENT_PID, signal.SIGSTOP)
else:
    # Another program holds the user registry: the switch waits for it.
    open(LOCK, 'w').close()

ended = None
if KIND == 'teardown':
    t = threading.Thread(target=lambda: outcome(lambda: d.disconnect()))
    t.start()
    fork_in(1.0)
else:
    if DURING:
        threading.Thread(target=fork_in, args=(0.25,)).start()
    subprocess.Popen(['sh', '-c', 'sleep 0.6; kill -INT %d' % os.getpid()])
    try:
        # A code object: exec of a text marks a KeyboardInterrupt out of it as the exit's cause.
        exec(compile(CALL, 'call', 'exec'))
        ended = 'returned'
    except KeyboardInterrupt:
        ended = 'KeyboardInterrupt'
    if KIND == 'switch_user' and not DURING:
        os.remove(LOCK)  # the other program is done: the child's switches take the registry at once
    if not DURING:
        fork_in(0)
while not forked:
    time.sleep(0.05)
pid = forked[0]
deadline = time.monotonic() + 240
status = None
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.1)
else:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    status = 'killed'
# The parent goes on: its devices answer again, the lock is let go.
for p in (STOPPED_PID, SILENT_PID):
    os.kill(p, signal.SIGCONT)
if os.path.exists(LOCK):
    os.remove(LOCK)
if KIND == 'teardown':
    t.join(60)
parent = {'call': ended}
if KIND in ('disconnect', 'teardown'):
    # The interrupted teardown finishes in the parent: a later disconnect waits for it.
    parent['later disconnect'] = outcome(lambda: d.disconnect())[:2]
    parent['names'] = sorted(n for n, _ in m.get_connected_devices())
    parent['reaches'] = outcome(lambda: d.get('firmware_version'))[:2]
else:
    parent['get'] = outcome(lambda: d.get('firmware_version'))[:2]
emit([status, parent])
"""


@pytest.fixture(scope="module")
def sims():
    with contextlib.ExitStack() as stack:
        stopped = stack.enter_context(simulator("glove"))
        silent = stack.enter_context(simulator("glove", "--serial-number", "KOVASILENT000001"))
        free = stack.enter_context(simulator("glove", "--serial-number", "KOVAFREE00000001"))
        yield stopped, silent, free


@pytest.mark.parametrize("case", SCENARIOS)
def test_forked_child_owns_nothing_of_the_parents_calls(case, sims, tmp_path):
    kind, call, interrupt, during = SCENARIOS[case]
    stopped, silent, free = sims
    closes_before = len(stopped.command(cmd="clock")["closes"])
    code = (f"STOPPED = {stopped.address!r}\nSTOPPED_PID = {stopped.proc.pid}\nSILENT = {silent.address!r}\n"
            f"SILENT_PID = {silent.proc.pid}\nFREE = {free.address!r}\nFREE_SN = 'KOVAFREE00000001'\n"
            f"KIND = {kind!r}\nCALL = {call!r}\nDURING = {during!r}\nCHILD_CALLS = {CHILD_CALLS!r}\n" + PARENT)
    try:
        r, got = run_child(tmp_path, code, timeout=400, env={"KOVA_LOG": "warn"})
    finally:
        for s in sims:
            os.kill(s.proc.pid, signal.SIGCONT)
    assert r.returncode == 0 and len(got) == 1, (r.returncode, r.stdout[-2000:], r.stderr[-4000:])
    status, parent = got[0]
    calls = [line for line in r.stdout.splitlines() if line.startswith("CHILD CALL")]
    if status != 0:
        print(r.stderr[-8000:])
    assert status == 0, (status, calls[-1:], r.stderr[-4000:])
    child = __import__("json").loads((tmp_path / "forked.json").read_text())
    print(case, child)
    assert list(child) == list(CHILD_CALLS), child
    # A fresh process's outcomes: its own device connects, answers and goes; the user switch waits
    # only for a registry lock that is still there (the parent's, at the fork) and says so.
    locked = kind == "switch_user" and during
    for name, (_, limit) in CHILD_CALLS.items():
        got, took = child[name]
        assert took < limit, (name, child)
        if name == "offline_pipeline":
            assert got == "returned" or got.startswith("KovaException"), (name, child)
        elif locked and "switch" in name:
            assert got == "returned" or "registry lock" in got, (name, child)
        else:
            assert got == "returned", (name, child)
    if interrupt:
        assert parent["call"] == "KeyboardInterrupt", parent
    if kind in ("disconnect", "teardown"):
        # The parent's teardown finished there: the device got its goodbye, nothing is connected.
        assert parent["later disconnect"] == ["ok", "NoneType"], parent
        assert parent["names"] == [] and parent["reaches"][:2] == ["raise", "KovaException"], parent
        assert len(stopped.command(cmd="clock")["closes"]) > closes_before, parent
    else:
        assert parent["get"][0] == "ok", parent
