"""Ctrl-C in blocking calls: SIGINT one second into a call that would block for seconds raises
KeyboardInterrupt in the caller at the next 100 ms check, prints nothing but its traceback, and
leaves nothing behind."""
import pathlib
import shutil
import socket

import pytest

from conftest import namespaces_available
from read_support import interrupt_child, only_keyboard_interrupt, simulator

READ_DIR = pathlib.Path(__file__).resolve().parent

# Each call would block for 4 s or more; the interrupt must end it well before that.
BOUND_S = 2.0


@pytest.fixture
def silent_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))  # takes datagrams, never answers
        yield s.getsockname()[1]


def test_connect_to_a_silent_address(tmp_path, silent_port):
    took, err, after = interrupt_child(
        tmp_path, "",
        f"m.connect(address='127.0.0.1:{silent_port}', device_name='dev', "
        "options=ConnectOptions(timeout_ms=4000, enable_bridge=False))",
        after="emit([len(m.get_connected_devices()), m.get_device('dev') is None])")
    print(f"connect: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT")
    assert took < BOUND_S
    only_keyboard_interrupt(err)
    assert after == [[0, True]]  # nothing left connected


def test_get_and_set_on_a_device_that_stopped_answering(tmp_path):
    with simulator("writes") as sim:
        for call in ("d.get('p/u8')", "d.set('p/u8', 5)"):
            took, err, after = interrupt_child(
                tmp_path,
                f"d = connect_opts = m.connect(address='{sim.address}', device_name='dev', "
                "options=ConnectOptions(timeout_ms=5000, enable_bridge=False))",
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
    # fills with queued fragments and the next send waits for room (until the heartbeat gives the
    # link up after about 3 s, or the request time-out of 20 s).
    took, err, after = interrupt_child(
        tmp_path,
        f"""
        import subprocess
        sys.path.insert(0, {str(READ_DIR)!r})
        from read_support import simulator
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        running = simulator("writes")  # held: the device stops when this goes
        sim = running.__enter__()
        d = m.connect(address=sim.address, device_name="dev",
                      options=ConnectOptions(timeout_ms=20000, enable_bridge=False))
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
