"""A connect whose DISCOVER, HELLO, TIME_SYNC or TIME_SYNC_APPLY goes unanswered once: with the
default connect options the request is sent again within the 1 s time-out and the connect succeeds."""
import pytest

from read_support import rows_sim, run_ok  # noqa: F401

DISCOVER, HELLO, TIME_SYNC, TIME_SYNC_APPLY = 0x00, 0x02, 0x0C, 0x0E


@pytest.mark.parametrize("msg_type", [DISCOVER, HELLO, TIME_SYNC, TIME_SYNC_APPLY])
def test_connect_survives_one_unanswered_request(rows_sim, tmp_path, msg_type):
    rows_sim.command(cmd="set_rules", rules=[{"action": "drop", "msg_type": msg_type, "times": 1}])
    try:
        [got] = run_ok(tmp_path, f"""
            def read():
                d = SdkManager.instance().connect(address="{rows_sim.address}", device_name="dev",
                                                  options=ConnectOptions(enable_bridge=False))
                return d.get("u8")
            emit(outcome(read))
            """)
    finally:
        rows_sim.command(cmd="set_rules", rules=[])
    assert got[0] == "ok", got
