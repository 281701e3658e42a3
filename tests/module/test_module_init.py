"""Importing _kova_sdk: the privacy notice and its state file, the module object, __all__ and the
order of the module's entries. Every import happens in a fresh interpreter."""
import json
import os
import re
import shutil
import stat

import pytest

from fresh import NOTICE, run_fresh

IMPORT = "import kova_sdk._kova_sdk"
FRESH_STATE = b'{\n  "privacy_notice_shown": true\n}'

# Everything the module adds, in order (a name added twice stands twice). Names of classes that
# are not built yet are absent from the module; the test keeps the whole list.
VALUE_CLASSES = [
    "ControlModeVec", "EffortLimitVec", "EmfPose", "EmfPoseArray", "Enc1CalibResult", "Enc1CalibResultVec",
    "Enc2CalibResult", "Enc2CalibResultVec", "ErrorLog", "ErrorLogEntry", "ErrorStatus",
    "FingerCommunicationDiagnostics", "FingerJointAngles", "FingertipPose", "FingertipPoses", "FrameHeader",
    "FrameTransform", "FrameTransforms", "HandCommunicationDiagnostics", "HandJointAngles", "HandJointCommand",
    "HandJointState", "HandSkeleton", "HwVersion", "ImuData", "JointCommand", "JointCommandFrame",
    "JointDiagnosticsEntry", "JointDiagnosticsFrame", "JointEntry", "JointState", "JointStateEntry",
    "JointStateFrame", "MitParam", "MitParams", "NodeDiagnostics", "PointCloud", "PointField", "Pose",
    "SkeletonJoint", "TactileBinary", "TactileDeviceInfo", "TactileDiagnostics", "TactileFrame",
    "TactileGloveFrame", "TactileNodeArray", "TactileNodeData", "TactileRawFrame", "TactileResidual",
    "TactileStatus", "TactileZones", "TransferStats", "Vector3", "Vector3F64",
]
FULL_ALL = [
    "__version__", "VedoZuviProfile",
    "SdkManager", "KovaDevice", "ConnectOptions", "Resource", "Param", "Topic", "NodeInfo", "DiscoveredDevice",
    "DeviceInfo", "TimeSyncResult", "TransportType", "Handedness", "Subscription", "Publisher", "KovaError",
    "TfStaticResource", "TfResource",
    *VALUE_CLASSES,
    "SnResource", "VersionResource", "IpResource", "PortResource", "HandSideResource", "TactileResource",
    "TactileZonesResource", "ImuPalmResource", "ImuThumbResource", "ImuIndexResource", "ImuMiddleResource",
    "ImuRingResource", "ImuPinkyResource", "KovaGlove", "EmfPosesResource", "ImuDataPalmResource",
    "ImuDataThumbResource", "ImuDataIndexResource", "ImuDataMiddleResource", "ImuDataRingResource",
    "ImuDataPinkyResource", "TipPosesResource", "HandJointAnglesResource", "HandSkeletonResource",
    "TactilePointCloudResource", "TactileResidualResource", "TactileBinaryResource",
    "InputVoltageResource", "TemperatureResource", "HandednessResource", "FirmwareVersionResource",
    "ProductSnResource", "JointStateResource", "JointTargetPositionResource", "JointCommandResource",
    "TactileStatusResource", "TactileDeviceInfoResource", "TactileHandednessResource",
    "TactilePressureFrameResource", "TactileDiagnosticsResource", "VedoZuvi",
    "IpResource", "HwVersionResource", "MitParamsResource", "EffortLimitResource", "CommDiagResource",
    "ImuResource", "JointCommandResource", "VedoZuvi2TactileResource", "VedoZuvi2", "JointStatesResource",
    "JointDiagnosticsResource",
    "Quaternion", "StatusWord", "TactileSensorReading", "KovaGloveOfflinePipeline",
    "OfflineHandJointAnglesResource", "OfflineTipPosesResource", "OfflineHandSkeletonResource",
    "OfflineImuDataResource", "EmfPosesRateDividerResource", "HandModelPathResource", "ControlMode",
    "FingerHandle", "JointHandle", "HandednessResource", "DeviceEffortLimitResource", "DeviceMitParamsResource",
    "OnlineJointsCountResource", "JointCommandPublisher", "JointEffortLimitResource", "JointErrorCodeResource",
    "JointStatusWordResource", "KovaTactile", "JointCommandPublisher", "LowPass", "VedoZuviJointHandle",
    "VedoZuviFingerHandle", "VedoZuviJointDiagnostics", "RealtimeController",
    "KovaException",
    "CallbackSubscription", "RetargetSession", "HandModel", "TopicRecorder", "RecordingHandle",
    "RecordingSummary", "QualitySummary", "QualityMetrics", "ChannelHealth", "ChannelStatus", "RecordingAlert",
    "RecordingStatus", "MetricsStream", "StatusStream", "AlertStream",
    "set_log_level", "_log_python_crash", "_cleanup_callback_subscriptions",
]
# The 106 adds of the schema-class registration, right after TfResource and before Quaternion.
SCHEMA_RUN = FULL_ALL[FULL_ALL.index("TfResource") + 1:FULL_ALL.index("Quaternion")]

def state_file(home):
    return home / ".kova" / "sdk" / "storage.json"


def write_state(home, data):
    p = state_file(home)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)
    return p


def test_first_import_shows_notice_and_records_it(tmp_path):
    r = run_fresh(IMPORT, tmp_path)
    assert r.stderr == NOTICE and r.stdout == b""
    assert state_file(tmp_path).read_bytes() == FRESH_STATE

    before = os.stat(state_file(tmp_path))
    r = run_fresh(IMPORT, tmp_path)
    assert r.stderr == b"" and r.stdout == b""
    after = os.stat(state_file(tmp_path))
    assert state_file(tmp_path).read_bytes() == FRESH_STATE
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)  # not rewritten


STATE_CASES = [
    # (what the file holds, notice shown, what it holds afterwards; None: untouched)
    pytest.param(b'{"zeta": 1, "alpha": [1, 2]}', True,
                 b'{\n  "alpha": [\n    1,\n    2\n  ],\n  "privacy_notice_shown": true,\n  "zeta": 1\n}',
                 id="members-sorted"),
    pytest.param(b'{"privacy_notice_shown": "true"}', True, FRESH_STATE, id="string-true"),
    pytest.param(b'{"privacy_notice_shown": 1}', True, FRESH_STATE, id="one"),
    pytest.param(b'{"privacy_notice_shown": false, "n": {"b": [], "a": {}}}', True,
                 b'{\n  "n": {\n    "a": {},\n    "b": []\n  },\n  "privacy_notice_shown": true\n}', id="false-nested"),
    pytest.param(b"null", True, FRESH_STATE, id="null"),
    pytest.param(b"{}", True, FRESH_STATE, id="empty-object"),
    pytest.param(b'{"privacy_notice_shown": tru', True, FRESH_STATE, id="not-json"),
    pytest.param(b'{"a": "\xff"}', True, FRESH_STATE, id="not-utf8"),
    pytest.param(b"[" * 200 + b"]" * 200, True, FRESH_STATE, id="too-deep"),
    pytest.param(b'{"k": "\xc3\xa9\\u0001\\"", "k": 2}', True,
                 b'{\n  "k": 2,\n  "privacy_notice_shown": true\n}', id="repeated-member-last-wins"),
    pytest.param(b'{"s": "\xc3\xa9\\u0001\\"\\\\"}', True,
                 b'{\n  "privacy_notice_shown": true,\n  "s": "\xc3\xa9\\u0001\\"\\\\"\n}', id="string-escapes"),
    pytest.param(b"[1, 2]", True, None, id="array-left-alone"),
    pytest.param(b'"text"', True, None, id="string-left-alone"),
    pytest.param(b'{"privacy_notice_shown":true,"x":1}', False, None, id="already-shown"),
]


@pytest.mark.parametrize("content, notice, after", STATE_CASES)
def test_state_file_cases(tmp_path, content, notice, after):
    p = write_state(tmp_path, content)
    r = run_fresh(IMPORT, tmp_path)
    assert r.stderr == (NOTICE if notice else b"")
    assert p.read_bytes() == (content if after is None else after)
    assert [f.name for f in p.parent.iterdir()] == ["storage.json"]  # no temporary file left


def test_state_file_permissions_follow_umask(tmp_path):
    run_fresh(IMPORT, tmp_path, umask=0o027)
    assert stat.S_IMODE(os.stat(state_file(tmp_path)).st_mode) == 0o640
    assert stat.S_IMODE(os.stat(state_file(tmp_path).parent).st_mode) == 0o750


def test_unwritable_state_directory_still_imports(tmp_path):
    (tmp_path / ".kova").write_text("a file where the directory belongs")
    for _ in range(2):  # shown again, since it could not be recorded
        r = run_fresh(IMPORT + "; print(kova_sdk._kova_sdk.__version__)", tmp_path)
        assert r.stderr == NOTICE and r.stdout == b"2026.7.2\n"


def test_reimport_gives_same_module_and_no_second_notice(tmp_path):
    r = run_fresh("""
        import sys
        import kova_sdk._kova_sdk as k
        profile = k.VedoZuviProfile
        del sys.modules["kova_sdk._kova_sdk"], sys.modules["kova_sdk"]
        import kova_sdk._kova_sdk as k2
        assert k2 is k and k2.VedoZuviProfile is profile
        import kova_sdk
        assert kova_sdk.FatalError is k.FatalError and kova_sdk.ConnectOptions is k.ConnectOptions
        print("ok")
    """, tmp_path)
    assert r.stdout == b"ok\n" and r.stderr == NOTICE


def test_sub_interpreter_import_fails(tmp_path):
    out = tmp_path / "sub.txt"
    sub = (
        "try:\n"
        "    import kova_sdk._kova_sdk\n"
        "    result = 'imported'\n"
        "except ImportError as e:\n"
        "    result = 'ImportError: ' + str(e)\n"
        f"with open({str(out)!r}, 'w') as f:\n"
        "    f.write(result)\n"
    )
    r = run_fresh(f"""
        import kova_sdk._kova_sdk
        try:
            import _interpreters as interpreters
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters
            except ImportError:
                interpreters = None
        if interpreters is None:
            print("no sub-interpreters")
        else:
            try:
                interp = interpreters.create(isolated=False)
            except TypeError:
                interp = interpreters.create()
            interpreters.run_string(interp, {sub!r})
            interpreters.destroy(interp)
            print("ran")
    """, tmp_path)
    if r.stdout == b"no sub-interpreters\n":
        pytest.skip("this interpreter offers no sub-interpreters")
    text = out.read_text()
    assert text.startswith("ImportError: ") and re.search("sub-?interpreters", text), text


def test_import_with_telemetry_off_opens_no_ip_socket(tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("strace not installed")
    trace = tmp_path / "trace.txt"
    r = run_fresh(IMPORT, tmp_path, check=False,
                  prefix=("strace", "-f", "-qq", "-e", "trace=socket,connect,openat", "-o", str(trace)))
    if r.returncode != 0 and b"ptrace" in r.stderr:
        pytest.skip("ptrace not permitted here")
    assert r.returncode == 0, r.stderr
    calls = trace.read_text()
    assert "_kova_sdk" in calls  # the trace did see the import
    assert "AF_INET" not in calls, [line for line in calls.splitlines() if "AF_INET" in line]


def test_version_all_and_profile(tmp_path):
    r = run_fresh("""
        import json, kova_sdk._kova_sdk as k
        P = k.VedoZuviProfile
        print(json.dumps({
            "version": k.__version__, "all": k.__all__,
            "profile": [P.__module__, P.__qualname__, [m.name for m in P], P("vedozuvi") is P.KOVA_HAND,
                        P.KOVA_HAND_2 == "vedozuvi2", isinstance(P.KOVA_HAND, str)],
            "names": {n: getattr(getattr(k, n), "__name__", None) for n in k.__all__ if n != "__version__"},
            "module": [k.__name__, k.__doc__],
        }))
    """, tmp_path)
    got = json.loads(r.stdout)
    assert got["version"] == "2026.7.2"
    assert got["all"][0] == "__version__"
    assert got["profile"] == ["kova_sdk", "VedoZuviProfile", ["KOVA_HAND", "KOVA_HAND_2"], True, True, True]
    assert got["module"] == ["kova_sdk._kova_sdk", ""]

    assert len(FULL_ALL) == 172 and len(SCHEMA_RUN) == 106
    all_ = got["all"]
    assert all_ == FULL_ALL
    # Every entry is the object of its own name.
    assert all(name == n for n, name in got["names"].items()), got["names"]
    start = all_.index("TfResource") + 1
    assert all_[start:start + 106] == SCHEMA_RUN and all_[start + 106] == "Quaternion"
    for shared in ("IpResource", "JointCommandResource", "HandednessResource"):
        assert all_.count(shared) == 2, shared


def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    import socket
    s = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(path.parent)  # a short socket name wherever the test directory lies
    try:
        s.bind(path.name)
    finally:
        os.chdir(here)
    return s


def _device(path):
    path.symlink_to("/dev/zero")


@pytest.mark.parametrize("make_special", [_fifo, _socket, _device], ids=["fifo", "socket", "device"])
@pytest.mark.parametrize("name", [".kova/telemetry/telemetry_id", ".kova/sdk/storage.json"])
def test_special_files_in_the_state_directories_do_not_hang_the_import(tmp_path, make_special, name):
    """A FIFO at the identity or state file used to block the import for ever; a device node was read.
    Both are unreadable now: telemetry makes an unsaved identifier, the import returns."""
    path = tmp_path / name
    path.parent.mkdir(parents=True)
    keep = make_special(path)
    before = os.lstat(path)
    # Telemetry on (no key: nothing is uploaded), so the identity file is read.
    r = run_fresh(IMPORT + "; print(kova_sdk._kova_sdk.__version__)", tmp_path, KOVA_TELEMETRY_DISABLE="0")
    assert r.stdout == b"2026.7.2\n"
    if name.endswith("telemetry_id"):
        after = os.lstat(path)
        assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)  # not replaced, not written
    del keep


IMPORT_COST = """
import os, resource, time
held = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (held + (3 << 29),) * 2)
start = time.monotonic()
import kova_sdk._kova_sdk
print(time.monotonic() - start, int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024)
"""


def test_huge_state_files_are_refused_from_their_size(tmp_path, sparse_file):
    """A 5 GiB (sparse) identity file and privacy state file were read whole by the import: seconds,
    and a gigabyte of memory, or an address-space limit reached. Both are unreadable now: the import
    takes no longer than with a fresh home, stays small, and saves a new identifier."""
    plain = tmp_path / "plain"
    plain.mkdir()
    home = tmp_path / "huge"
    for name in (".kova/telemetry/telemetry_id", ".kova/sdk/storage.json"):
        (home / name).parent.mkdir(parents=True)
        sparse_file(home / name)
    # Telemetry on (no key: nothing is uploaded), so the identity file is read.
    base_seconds, _ = map(float, run_fresh(IMPORT_COST, plain, KOVA_TELEMETRY_DISABLE="0").stdout.split()[-2:])
    seconds, peak = map(float, run_fresh(IMPORT_COST, home, KOVA_TELEMETRY_DISABLE="0").stdout.split()[-2:])
    assert seconds < base_seconds + 1.0
    assert peak < 200 << 20
    identity = (home / ".kova/telemetry/telemetry_id").read_text()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", identity)


def queue_file(events):
    """A telemetry queue file as the writer makes it: gzip of a count and four length-prefixed
    texts per event."""
    import gzip
    import struct

    out = struct.pack("<Q", len(events))
    for event in events:
        for text in event:
            data = text.encode()
            out += struct.pack("<Q", len(data)) + data
    return gzip.compress(out)


def test_a_queue_file_that_expands_past_its_bound_is_dropped_in_bounded_memory(tmp_path):
    """A 500 KB queue file of zeros expands to 512 MiB: the uploader of the importing process stops
    at its bound, drops the file as damaged, sends the next one, and its peak memory stays small."""
    import http.server
    import threading
    import zlib

    queue = tmp_path / ".kova/telemetry/sdk/queue"
    queue.mkdir(parents=True)
    zeros, packer = bytes(1 << 20), zlib.compressobj(1, zlib.DEFLATED, 31, 9, zlib.Z_RLE)
    (queue / "1767225600000").write_bytes(b"".join(packer.compress(zeros) for _ in range(512)) + packer.flush())
    (queue / "1767225600001").write_bytes(queue_file([("queued.before", "inst", "{}", "2026-01-01T00:00:00Z")]))
    events = []

    class Batch(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            events.extend(e["event"] for e in body["batch"])
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Batch)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        r = run_fresh("""
            import pathlib, time
            import kova_sdk._kova_sdk
            queue = pathlib.Path.home() / ".kova/telemetry/sdk/queue"
            end = time.monotonic() + 30
            while time.monotonic() < end and any(queue.iterdir()):
                time.sleep(0.05)
            print(sorted(p.name for p in queue.iterdir()),
                  int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024)
            """, tmp_path, KOVA_TELEMETRY_DISABLE="0", KOVA_TELEMETRY_API_KEY="phc_test",
            KOVA_TELEMETRY_HOST=f"http://127.0.0.1:{server.server_address[1]}", NO_PROXY="127.0.0.1",
            no_proxy="127.0.0.1")
    finally:
        server.shutdown()
    left, peak = r.stdout.decode().rsplit(" ", 1)
    print(f"peak memory of the importing process: {int(peak) / (1 << 20):.0f} MiB")
    assert left == "[]"
    assert "queued.before" in events and "sdk.init" in events
    assert int(peak) < 200 << 20
