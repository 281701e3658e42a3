"""Ctrl-C in blocking calls: SIGINT one second into a call that would block for seconds raises
KeyboardInterrupt in the caller at the next 100 ms check, prints nothing but its traceback, and
leaves nothing behind."""
import contextlib
import json
import pathlib
import shutil
import socket
import textwrap
import time

import pytest

from conftest import namespaces_available
from read_support import (glove_sim, hand2_sim, interrupt_child, only_keyboard_interrupt, rows_sim, run_child,  # noqa: F401
                          simulator)

READ_DIR = pathlib.Path(__file__).resolve().parent

# A wait that let the signal pass would keep the call for its own time-out: a request's 60 s (the
# device stays up and never answers), a scan of the child's empty network 24 s, a name server's
# 150 s. The KeyboardInterrupt must come within a tenth of that: far longer than a busy machine takes
# to deliver a signal and reach the next check, far shorter than any time-out the call could wait out.
REQUEST_TIMEOUT_MS = 60000
BOUND_S = 6.0


# Every call that waits on a device, on a device that stopped answering (None: no device at all).
# Their own waits run 24 s or more: a request's time-out and retries, a scan.
BLOCKING_CALLS = {
    "resource get": ("glove", "d.sn().get()"),
    "resource set": ("glove", "d.port().set(9001)"),
    "subscribe by path": ("glove", "d.subscribe('tactile')"),
    "subscribe by resource": ("glove", "d.tactile().subscribe()"),
    "subscribe with callback": ("glove", "d.tactile().subscribe_with_callback(lambda m: None)"),
    "manager subscribe": ("glove", "m.subscribe('dev/tactile')"),
    "sync_time": ("glove", "d.sync_time()"),
    "disconnect": ("glove", "d.disconnect()"),
    "manager disconnect": ("glove", "m.disconnect('dev')"),
    "publish by path": ("hand2", "d.publish('joint_command')"),
    "manager publish": ("hand2", "m.publish('dev/joint_command')"),
    "joint command publish": ("hand2", "d.joint_command().publish()"),
    "enable": ("hand2", "d.enable()"),
    "joint enable": ("hand2", "d.joint(0).enable()"),
    "emergency_stop": ("hand2", "d.emergency_stop()"),
    "effort_limit": ("hand2", "d.effort_limit().get()"),
    "mit_params": ("hand2", "d.mit_params().get()"),
    "online_joints_count": ("hand2", "d.online_joints_count().get()"),
    "hw_version": ("hand2", "d.hw_version().get()"),
    "connect by serial number": (None, "m.connect(sn='KOVANOPE00000001', device_name='dev')"),
    "first-generation connect_sn": (None, "kova_sdk.VedoZuvi.connect_sn('KOVANOPE00000001')"),
    "connect by handedness": (None, "m.connect(handedness=kova_sdk.Handedness.Left, device_name='dev')"),
    "scan": (None, "m.scan()"),
    "auto_connect": (None, "m.auto_connect('dev')"),
}


# Right after connect, while the device log's loading waits for its subscription, which the device
# never answers: a call on the device must not queue behind that request.
RIGHT_AFTER_CONNECT = {
    "resource get right after connect": ("glove", "d.sn().get()"),
    "resource set right after connect": ("glove", "d.port().set(9001)"),
    "sync_time right after connect": ("glove", "d.sync_time()"),
    "disconnect right after connect": ("glove", "d.disconnect()"),
    "enable right after connect": ("hand2", "d.enable()"),
}

SUB = 0x32

# Every request but the heartbeat (0x04) goes unanswered: the link stays up however late the
# signal comes, so the call itself is what waits.
UNANSWERED = [{"action": "ignore", "msg_type": t} for t in (0x00, 0x02, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x20, 0x22,
                                                             0x30, 0x32, 0x34)]


# Another Python thread counting while the call waits: the call lets go of the interpreter lock.
TICKER = """
import threading
_ticks = []
def _tick():
    while True:
        _ticks.append(time.monotonic())
        time.sleep(0.01)
threading.Thread(target=_tick, daemon=True).start()
"""
# In the child, right after the KeyboardInterrupt: the ticks of the last second of the call (it
# began at least one second before the signal).
TICKS_DURING_CALL = """
_end = time.monotonic()
emit(sum(_end - 1.0 <= t <= _end - 0.02 for t in _ticks))
"""
MIN_TICKS = 10
# The calls whose wait lets go of the interpreter lock.
UNLOCKED_WAITS = {"connect by serial number", "first-generation connect_sn", "connect by handedness", "scan",
                  "auto_connect"}

# The child's network holds no device: loopback, with 60 addresses of its own that the UDP scan
# broadcasts from in turn, waiting 0.4 s for replies on each, so that discovery alone takes 24 s.
EMPTY_NETWORK = """
import subprocess
subprocess.run(['ip', '-batch', '-'], check=True, text=True,
               input='link set lo up\\n' + ''.join(f'addr add 10.77.{i}.1/24 dev lo\\n' for i in range(60)))
"""


@pytest.mark.parametrize("case", [*BLOCKING_CALLS, *RIGHT_AFTER_CONNECT])
def test_every_blocking_call(case, tmp_path):
    with contextlib.ExitStack() as stack:
        _blocking_call(case, tmp_path, stack)


def _blocking_call(case, tmp_path, stack):
    # SIGINT one second in: KeyboardInterrupt at the next check, the user's own excepthook called,
    # nothing else on standard error, and an exit within the exit hook's bound.
    just_connected = case in RIGHT_AFTER_CONNECT
    profile, call = (RIGHT_AFTER_CONNECT if just_connected else BLOCKING_CALLS)[case]
    prefix = ()
    if profile:
        # A simulator of its own: an earlier case's child leaves its session open there, unclosed.
        sim = stack.enter_context(simulator(profile))
        setup = (f"d = m.connect(address='{sim.address}', device_name='dev', "
                 f"options=ConnectOptions(timeout_ms={REQUEST_TIMEOUT_MS}, enable_bridge=False))")
        if just_connected:
            sim.command(cmd="set_rules", rules=[{"action": "ignore", "msg_type": SUB}])
        else:
            # The device falls silent once the connect's own background requests are answered: the
            # call itself is what waits.
            setup += "\ntime.sleep(0.5)"
        prepare = lambda: sim.command(cmd="set_rules", rules=UNANSWERED)  # noqa: E731
    else:
        # The scan looks for devices on the child's own network only.
        if not namespaces_available():
            pytest.skip("needs unshare -n (root)")
        setup, prepare, prefix = EMPTY_NETWORK, None, ("unshare", "-n", "--")
    try:
        took, err, [ticks], ended = interrupt_child(tmp_path, setup + TICKER, call, prepare=prepare, prefix=prefix,
                                                    user_hook=True, after=TICKS_DURING_CALL)
    finally:
        if profile:
            sim.command(cmd="set_rules", rules=[])
    print(f"{case}: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT, exit {ended * 1000:.0f} ms after it, "
          f"{ticks} ticks of another thread in its last second")
    assert took < BOUND_S, case
    if case in UNLOCKED_WAITS:
        assert ticks >= MIN_TICKS, case
    only_keyboard_interrupt(err)
    assert "user excepthook: KeyboardInterrupt" in err
    # An exit hook that waited out the devices' requests would take a request time-out or more.
    assert ended < BOUND_S, case


# Calls that wait for the registry's lock file while another process holds it, and a parameter save
# waiting for the flock another process holds on its directory.
LOCK_WAITS = {
    "create_user": "m.create_user('Bob')",
    "update_user": "m.update_user(uid, display_name='Bob')",
    "switch_user": "m.switch_user(uid)",
    "delete_user": "m.delete_user(uid)",
    "switch_to_default_user": "m.switch_to_default_user()",
    "save_params": "d.save_params()",
}
# How long each wait lasts at the least before it gives up: 200 tries of the lock file 10 ms apart,
# 1000 tries of the flock 10 ms apart. These are fixed, so the test proves the interrupt by time
# measured from the call's start, which a busy machine can only lengthen.
LOCK_GIVES_UP_S = {case: 9.99 if case == "save_params" else 2.0 for case in LOCK_WAITS}
LOCK_SETUP = """
import pathlib
users = pathlib.Path.home() / '.kova' / 'sdk' / 'users'
params = pathlib.Path.home() / '.kova' / 'sdk' / 'params'
uid = m.create_user('Ann')['user_id']
d = m.connect(address={address!r}, device_name='dev', options=ConnectOptions(enable_bridge=False))
d.set('a', 1)
d.save_params()
d.set('b', 2)
"""
# Right after the KeyboardInterrupt: nothing was changed or left behind, and once the other holder
# lets go the same calls go through.
LOCK_AFTER = """
emit([(users / 'registry.lock').exists(), [u['display_name'] for u in m.list_users()],
      sorted(p.name for p in params.iterdir()), 'b = 2' in (params / 'KOVAROWS00000001.toml').read_text()])
(users / 'registry.lock').unlink()
emit([m.create_user('Later')['display_name'], m.switch_user(uid)['display_name']])
"""


@pytest.mark.parametrize("case", LOCK_WAITS)
def test_lock_waits(case, tmp_path, rows_sim):
    import fcntl
    import os

    users, params = tmp_path / ".kova/sdk/users", tmp_path / ".kova/sdk/params"
    held = []

    def hold():
        (users / "registry.lock").touch()  # another process's lock, fresh
        if case == "save_params":
            held.append(os.open(params, os.O_RDONLY))
            fcntl.flock(held[0], fcntl.LOCK_EX)

    try:
        took, err, [ticks, state, later], _ = interrupt_child(
            tmp_path, LOCK_SETUP.format(address=rows_sim.address) + TICKER, LOCK_WAITS[case], prepare=hold,
            after=TICKS_DURING_CALL + LOCK_AFTER, outlasts=LOCK_GIVES_UP_S[case])
    finally:
        for fd in held:
            os.close(fd)
    print(f"{case}: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT, {ticks} ticks of another thread in its "
          "last second")
    assert ticks >= MIN_TICKS, case
    only_keyboard_interrupt(err)
    assert state == [True, ["Default", "Ann"], ["KOVAROWS00000001.toml"], False], case
    assert later == ["Later", "Ann"]


@pytest.fixture
def silent_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))  # takes datagrams, never answers
        yield s.getsockname()[1]


def test_connect_to_a_silent_address(tmp_path, silent_port):
    took, err, [ticks, *after], _ = interrupt_child(
        tmp_path, TICKER,
        f"m.connect(address='127.0.0.1:{silent_port}', device_name='dev', "
        f"options=ConnectOptions(timeout_ms={REQUEST_TIMEOUT_MS}, enable_bridge=False))",
        after=TICKS_DURING_CALL + "emit([len(m.get_connected_devices()), m.get_device('dev') is None])")
    print(f"connect: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT, {ticks} ticks of another thread in its "
          "last second")
    assert took < BOUND_S
    assert ticks >= MIN_TICKS
    only_keyboard_interrupt(err)
    assert after == [[0, True]]  # nothing left connected


# A name server that never answers, seen only by the child: in a mount and network namespace of its
# own, its resolv.conf names a UDP socket on its loopback (bound in the child) that answers nothing.
SILENT_NAME_SERVER = ("unshare", "-m", "-n", "--", "sh", "-c",
                      'ip link set lo up && mount --bind "$KOVA_TEST_RESOLV" /etc/resolv.conf && exec "$0" "$@"')


@pytest.mark.skipif(not namespaces_available() or not shutil.which("mount"), reason="needs unshare -m -n and ip (root)")
def test_connect_by_a_host_name_whose_name_server_is_silent(tmp_path):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
    setup = TICKER + """
import socket
_name_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
_name_server.bind(("127.0.0.1", 53))
"""
    took, err, [ticks, *after], _ = interrupt_child(
        tmp_path, setup, "m.connect(address='kova-glove.lan:7000', device_name='dev', "
        f"options=ConnectOptions(timeout_ms={REQUEST_TIMEOUT_MS}, enable_bridge=False))",
        after=TICKS_DURING_CALL + "emit([len(m.get_connected_devices()), m.get_device('dev') is None])",
        env={"KOVA_TEST_RESOLV": str(resolv)}, prefix=SILENT_NAME_SERVER)
    print(f"connect by host name: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT, {ticks} ticks of another thread")
    assert took < BOUND_S
    assert ticks >= MIN_TICKS
    only_keyboard_interrupt(err)
    assert after == [[0, True]]


def test_manager_used_by_other_threads_while_a_connect_waits(tmp_path, silent_port, glove_sim):
    # One thread waits in a connect to a silent address; meanwhile the main thread lists the
    # devices and connects and reads another: nothing waits for the silent connect, nothing locks up.
    r, results = run_child(tmp_path, f"""
        import threading
        m = SdkManager.instance()
        silent = []
        def wait_silent():
            t = time.monotonic()
            try:
                m.connect(address='127.0.0.1:{silent_port}', device_name='silent',
                          options=ConnectOptions(timeout_ms=3000, enable_bridge=False))
                silent.append(["connected", time.monotonic() - t])
            except BaseException as e:
                silent.append([type(e).__name__, time.monotonic() - t])
        th = threading.Thread(target=wait_silent)
        th.start()
        time.sleep(0.3)
        listed = 0
        t = time.monotonic()
        g = connect({glove_sim.address!r}, "glove")
        sn = g.sn().get()
        while not silent and time.monotonic() - t < 20:
            m.get_connected_devices()
            listed += 1
            time.sleep(0.01)
        th.join(20)
        emit({{"sn": sn, "listed": listed, "silent": silent, "names": [n for n, _ in m.get_connected_devices()]}})
        """, timeout=90)
    assert r.returncode == 0 and results, r.stderr[-4000:]
    [got] = results
    print(f"beside a silent connect: {got}")
    assert got["sn"] == "KOVAGLOVE0000001"
    assert got["silent"] and got["silent"][0][0] == "KovaException"
    assert got["listed"] >= 10  # listed while the silent connect still waited
    assert got["names"] == ["glove"]


def test_get_and_set_on_a_device_that_stopped_answering(tmp_path):
    with simulator("writes") as sim:
        for call in ("d.get('p/u8')", "d.set('p/u8', 5)"):
            took, err, after, _ = interrupt_child(
                tmp_path,
                f"d = connect_opts = m.connect(address='{sim.address}', device_name='dev', "
                f"options=ConnectOptions(timeout_ms={REQUEST_TIMEOUT_MS}, enable_bridge=False))",
                f"{call}",
                prepare=lambda: sim.command(cmd="set_rules", rules=[{"action": "ignore", "msg_type": 0x20},
                                                                    {"action": "ignore", "msg_type": 0x22}]),
                after="emit(1)")
            sim.command(cmd="set_rules", rules=[])
            print(f"{call}: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT")
            assert took < BOUND_S, call
            only_keyboard_interrupt(err)


@pytest.mark.skipif(not namespaces_available() or not shutil.which("tc"), reason="needs unshare -n, ip and tc (root)")
def test_publisher_send_on_a_link_that_stopped_draining(tmp_path):
    # A direct stream's send returns once the link has taken the frames. In a network namespace of
    # the child's own, loopback all but stops after the publisher is open: the socket's send buffer
    # fills with queued fragments and the next send waits for room (until the request time-out of
    # 60 s: a send deaf to the signal was seen to wait it out).
    took, err, after, _ = interrupt_child(
        tmp_path,
        f"""
        import subprocess
        sys.path.insert(0, {str(READ_DIR)!r})
        from read_support import simulator
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        running = simulator("writes")  # held: the device stops when this goes
        sim = running.__enter__()
        d = m.connect(address=sim.address, device_name="dev",
                      options=ConnectOptions(timeout_ms={REQUEST_TIMEOUT_MS}, enable_bridge=False))
        pub = d.publish("p/list_u8")
        pub.send(bytes(100))
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8bit", "burst", "1600",
                        "limit", "100000000"], check=True)
        """,
        "while True: pub.send(bytes(4000))",
        # The interrupted send let go of the publisher: once the link drains again it sends.
        after="""
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
        emit(outcome(lambda: pub.send(bytes(10))))
        """,
        prefix=("unshare", "-n", "--"))
    print(f"Publisher.send: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT")
    assert took < BOUND_S
    only_keyboard_interrupt(err)
    assert after == [["ok", "NoneType", None]]


SILENT_SUBSCRIBERS = """
m = SdkManager.instance()
opts = ConnectOptions(timeout_ms=8000, enable_bridge=False)
g = m.connect(address='{glove}', device_name='glove', options=opts)
h = m.connect(address='{hand2}', device_name='hand', options=opts)
subs = [g.tactile().subscribe(), g.subscribe('imu_raw/palm'), h.imu().subscribe(), h.subscribe('tactile_data')]
for s in subs:
    s.recv()
"""


def test_exit_after_ctrl_c_with_subscriptions_on_silent_devices(tmp_path, glove_sim, hand2_sim):
    # The exit hook says goodbye to both devices (stream cancels and CLOSE) that no longer answer:
    # its whole wait is bounded (1 s), not one request time-out (8 s here) per stream and goodbye;
    # a second Ctrl-C ends it at once.
    setup = SILENT_SUBSCRIBERS.format(glove=glove_sim.address, hand2=hand2_sim.address)
    sims = (glove_sim, hand2_sim)

    def silent():
        for sim in sims:
            sim.command(cmd="set_rules", rules=[{"action": "ignore"}])
            sim.command(cmd="clear_frames")

    def once_the_goodbyes_wait():
        # The second Ctrl-C is meant for the hook's wait: it is sent once a device got a goodbye
        # (a stream cancel or CLOSE), not at a fixed delay a busy machine may not have reached.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if any(sim.command(cmd="frames", msg_type=t)["frames"] for sim in sims for t in (0x34, 0x06)):
                return
            time.sleep(0.005)
        raise AssertionError("no goodbye reached a device within 20 s of the Ctrl-C")

    try:
        for again in (None, once_the_goodbyes_wait):
            took, err, _, ended = interrupt_child(tmp_path, setup, "time.sleep(30)", prepare=silent, user_hook=True,
                                                  again=again)
            print(f"second Ctrl-C {again and 'in the wait'}: exit {ended * 1000:.0f} ms after the last SIGINT")
            only_keyboard_interrupt(err)
            assert "user excepthook: KeyboardInterrupt" in err
            # A second Ctrl-C that did nothing would leave most of the 1 s wait (0.9 s or more).
            assert ended < (2.0 if again is None else 0.6), again
            for sim in sims:
                sim.command(cmd="set_rules", rules=[])
    finally:
        for sim in sims:
            sim.command(cmd="set_rules", rules=[])


FORKED = ("the devices and their sessions belong to the process that connected them: a forked child cannot use them "
          "(start the child with the 'spawn' method)")


def test_forked_child_exits_and_leaves_the_parents_devices(tmp_path, glove_sim, hand2_sim):
    # A forked child does not own the sessions it inherited: using them is refused at once, and its
    # exit neither waits for them nor closes them; the parent goes on with its devices.
    r, results = run_child(tmp_path, SILENT_SUBSCRIBERS.format(glove=glove_sim.address, hand2=hand2_sim.address) +
                         textwrap.dedent("""
        import os
        pid = os.fork()
        if pid == 0:
            print("CHILD " + json.dumps([outcome(lambda: g.sn().get()), outcome(lambda: subs[0].recv())[:2],
                                         outcome(lambda: h.hw_version().get())[:2],
                                         outcome(lambda: m.get_device('hand'))]),
                  flush=True)
            sys.exit(0)  # a normal exit: the exit hook and the finalisers run
        start = time.monotonic()
        while not (ended := os.waitpid(pid, os.WNOHANG)[0]) and time.monotonic() - start < 10:
            time.sleep(0.01)
        took = time.monotonic() - start
        stuck = not ended
        if stuck:
            os.kill(pid, 9)
        emit({"took": took, "stuck": stuck, "sn": g.sn().get(), "hw": str(h.hw_version().get()),
              "recv": [type(s.recv()).__name__ for s in subs]})
        """), timeout=60)
    assert r.returncode == 0 and results, (r.stdout[-2000:], r.stderr[-4000:])
    [got] = results
    [child] = [json.loads(line[6:]) for line in r.stdout.splitlines() if line.startswith("CHILD ")]
    print(f"forked child ended {got['took'] * 1000:.0f} ms after the fork: {child}")
    assert not got["stuck"] and got["took"] < 1.0
    assert got["sn"] == "KOVAGLOVE0000001" and got["hw"]
    assert len(got["recv"]) == 4
    assert [c[:2] for c in child[:3]] == [["raise", "KovaException"]] * 3
    assert child[3] == ["ok", "NoneType", None]  # the child's manager holds devices of its own only
    assert child[0][2] == FORKED



# In the child's own network namespace (loopback, and a veth pair beside it or not): a Zenoh peer
# process, scouted by multicast on loopback, whose 30 devices never answer their capability queries.
SILENT_PEER = """
import atexit
import subprocess
for cmd in [["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
            ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]] + EXTRA:
    subprocess.run(cmd, check=True)
peer = subprocess.Popen([sys.executable, {helper!r}], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
atexit.register(peer.kill)
assert peer.stdout.readline().strip() == "up"
"""
VETH = [["ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1"], ["ip", "link", "set", "kv0", "up"]]


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
@pytest.mark.parametrize("veth", [False, True], ids=["loopback", "veth"])
def test_scan_with_silent_zenoh_devices(veth, tmp_path):
    pytest.importorskip("zenoh")
    setup = f"EXTRA = {VETH if veth else []!r}\n" + SILENT_PEER.format(helper=str(READ_DIR / "silent_zenoh_peer.py"))
    took, err, _, ended = interrupt_child(tmp_path, setup, "m.scan()", prefix=("unshare", "-n", "--"))
    print(f"scan: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT, exit {ended * 1000:.0f} ms after it")
    assert took < 0.5
    only_keyboard_interrupt(err)


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
def test_other_python_threads_run_while_scan_waits_for_silent_zenoh_devices(tmp_path):
    pytest.importorskip("zenoh")
    code = "EXTRA = []\n" + SILENT_PEER.format(helper=str(READ_DIR / "silent_zenoh_peer.py")) + textwrap.dedent("""
        import threading
        ticks, done = [], threading.Event()
        def ticker():
            while not done.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.05)
        threading.Thread(target=ticker, daemon=True).start()
        m = SdkManager.instance()
        t0 = time.monotonic()
        m.scan()
        t1 = time.monotonic()
        done.set()
        emit([t1 - t0, sum(t0 <= t <= t1 for t in ticks)])
        """)
    r, results = run_child(tmp_path, code, prefix=("unshare", "-n", "--"))
    assert r.returncode == 0, r.stderr[-4000:]
    [[took, ticks]] = results
    print(f"scan {took:.2f} s, ticker ticked {ticks} times meanwhile")
    assert took > 0.8  # the silent devices' capability queries held it
    assert ticks >= 5
