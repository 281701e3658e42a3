"""Ctrl-C into a disconnect of a device that stopped answering: once a disconnect has begun,
whatever ends the call, the session ends. KeyboardInterrupt comes at once; from then on no handle
reaches the device, and a later disconnect of it returns only once the session is closed on the
device. The verdict is the state after each call; the bounds only catch a hang."""
import contextlib
import os
import signal

import pytest

from read_support import run_child, simulator

# Every road that disconnects a device, as the child calls it (`d` the handle, `m` the manager).
ROADS = {
    "handle": "d.disconnect()",
    "manager by name": "m.disconnect('st')",
    "manager, every device": "m.disconnect_all()",
}

CHILD = """
import os, signal, subprocess
m = SdkManager.instance()
d = connect({address!r}, 'st')
sub = d.imu_data_palm().subscribe()
other = connect({other!r}, 'other') if {other!r} else None

def names():
    return sorted(n for n, _ in m.get_connected_devices())

def reaches():
    try:
        d.get('firmware_version')
    except KovaException as e:
        return str(e)
    return 'reached the device'

out = {{}}
if {interrupt!r}:
    os.kill({sim_pid}, signal.SIGSTOP)  # the device stops answering
    subprocess.Popen(['sh', '-c', 'sleep 0.5; kill -INT %d' % os.getpid()])
try:
    {call}
    out['call'] = 'returned'
except KeyboardInterrupt:
    out['call'] = 'KeyboardInterrupt'
# Right after the call, before the device answers again.
out['after'] = [names(), d.is_connected, reaches()]
if {interrupt!r}:
    os.kill({sim_pid}, signal.SIGCONT)
    # A later disconnect by the same road ends what is left of the session before it returns.
    {call}
out['later'] = [names(), d.is_connected, reaches()]
if other is not None:
    out['other'] = [other.is_connected, other.get('firmware_version')]
if {reconnect!r}:
    d2 = connect({address!r}, 'st')
    out['reconnected'] = [names(), d2.is_connected, d2.get('firmware_version')]
emit(out)
"""

# (road, interrupted, with a second device and a reconnect under the same name afterwards)
CASES = {
    **{f"Ctrl-C into {r} disconnect of a silent device": (r, True, False) for r in ROADS},
    "Ctrl-C into a disconnect, then a second device and a reconnect": ("handle", True, True),
    "Ctrl-C into a disconnect by name, then a second device and a reconnect": ("manager by name", True, True),
    **{f"{r} disconnect, no Ctrl-C": (r, False, False) for r in ROADS},
    "disconnect without Ctrl-C, then a second device and a reconnect": ("handle", False, True),
}


@pytest.mark.parametrize("case", CASES)
def test_disconnect_ends_the_session(case, tmp_path):
    road, interrupt, more = CASES[case]
    with contextlib.ExitStack() as stack:
        sim = stack.enter_context(simulator("glove"))
        other = stack.enter_context(simulator("glove", "--serial-number", "KOVAOTHER0000001")) if more else None
        # The child resumes the device itself; should it die first, the device is resumed here.
        stack.callback(lambda: os.kill(sim.proc.pid, signal.SIGCONT))
        code = CHILD.format(address=sim.address, other=other.address if more else "", sim_pid=sim.proc.pid,
                            interrupt=interrupt, call=ROADS[road], reconnect=more)
        r, results = run_child(tmp_path, code, timeout=120, env={"KOVA_LOG": "warn"})
        assert r.returncode == 0 and len(results) == 1, (r.returncode, r.stderr[-4000:])
        out = results[0]
        gone = [["other"] if more else [], False, "Device disconnected"]
        assert out["call"] == ("KeyboardInterrupt" if interrupt else "returned"), out
        # From the end of the call on, no handle reaches the device, whatever ended it.
        assert out["after"] == gone, out
        assert out["later"] == gone, out
        # The session is closed on the device itself: it got the goodbye.
        assert sim.command(cmd="clock")["closes"], out
        if more:
            assert out["other"][0] is True, out
            assert out["reconnected"][:2] == [["other", "st"], True], out
