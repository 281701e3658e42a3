"""A device path whose first copy of every GET is lost: with the default connect options the
resend within the 1 s time-out is answered; without resends (retry_count=0) the same calls fail."""
import pytest

from read_support import rows_sim, run_ok  # noqa: F401

GET = 0x20


@pytest.mark.parametrize("options, ok", [
    ("ConnectOptions(enable_bridge=False)", True),
    ("ConnectOptions(enable_bridge=False, retry_count=10)", True),
    ("ConnectOptions(enable_bridge=False, timeout_ms=3500)", True),
    ("ConnectOptions(enable_bridge=False, retry_count=0)", False),
])
def test_get_survives_a_lost_first_copy(rows_sim, tmp_path, options, ok):
    rows_sim.command(cmd="set_rules", rules=[{"action": "drop", "msg_type": GET}])
    try:
        [got] = run_ok(tmp_path, f"""
            def read():
                d = SdkManager.instance().connect(address="{rows_sim.address}", device_name="dev",
                                                  options={options})
                return [d.get("u8"), d.get("u16")]
            emit(outcome(read))
            """)
    finally:
        rows_sim.command(cmd="set_rules", rules=[])
    if ok:
        assert got == ["ok", "list", [200, 65535]]
    else:
        assert got[0] == "raise" and "timeout" in got[2].lower(), got
