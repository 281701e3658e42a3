"""Conversions between records and Python values: exact round trips of random records of every
class, the narrowing the Python side makes, fixed-size field failures, and the computed members."""
import struct

import numpy as np
import pytest

import kova_sdk._kova_sdk as k

RECORD_CLASSES = [
    "FrameHeader", "Vector3", "Vector3F64", "Quaternion", "Pose", "TactileFrame", "TactileRawFrame", "TactileZones",
    "TactileResidual", "TactileBinary", "PointCloud", "PointField", "ImuData", "EmfPose", "EmfPoseArray",
    "FingertipPose", "FingertipPoses", "FingerJointAngles", "HandJointAngles", "SkeletonJoint", "HandSkeleton",
    "FrameTransform", "FrameTransforms", "JointEntry", "JointState", "JointStateEntry", "JointStateFrame",
    "JointCommand", "JointCommandFrame", "MitParam", "MitParams", "EffortLimitVec", "ControlModeVec",
    "JointDiagnosticsEntry", "JointDiagnosticsFrame", "Enc1CalibResult", "Enc1CalibResultVec", "Enc2CalibResult",
    "Enc2CalibResultVec", "ErrorStatus", "ErrorLog", "ErrorLogEntry", "HwVersion", "HandCommunicationDiagnostics",
    "FingerCommunicationDiagnostics", "NodeDiagnostics", "TransferStats", "TactileNodeArray", "TactileNodeData",
    "HandJointState", "HandJointCommand", "TactileStatus", "TactileGloveFrame", "TactileDiagnostics",
    "TactileDeviceInfo",
]
COMPUTED = {"sensors", "temperature", "ext_state_name", "enc1_error_name", "enc2_error_name"}


def properties(obj):
    cls = type(obj)
    return [n for n, v in vars(cls).items() if isinstance(v, type(k.MitParam.kp)) and n not in COMPUTED]


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def test_fifty_five_record_classes():
    assert len(RECORD_CLASSES) == 55


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_round_trip_is_exact(kt, name):
    """record -> Python -> record gives the record back (status words keep bits 0-1 and 4-6 only);
    copying every property into another value through the setters gives it back too."""
    for seed in range(8):
        full, kept = kt.random_record(name, seed)
        obj = kt.decode(name, full)
        assert type(obj) is getattr(k, name)
        assert kt.encode(name, obj) == kept
        other = kt.decode(name, kt.random_record(name, seed + 100)[0])
        for prop in properties(obj):
            setattr(other, prop, getattr(obj, prop))
        assert kt.encode(name, other) == kept
        assert kt.encode(name, obj) == kept  # reading changed nothing


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_property_reads_are_fresh_objects(kt, name):
    obj = kt.decode(name, kt.random_record(name, 3)[0])
    for prop in properties(obj):
        a, b = getattr(obj, prop), getattr(obj, prop)
        if isinstance(a, (list, k.FrameHeader, k.Pose, k.Quaternion, k.Vector3F64, k.StatusWord)):
            assert a is not b, prop


def test_pose_orientation_narrows_to_f32_and_nan_survives(kt):
    p = k.Pose([1, 2, 3], k.Quaternion(0.1, 0.2, float("nan"), 0.9))
    back = kt.decode("Pose", kt.encode("Pose", p))
    assert back.orientation.x == 0.10000000149011612
    assert back.orientation.y == float(np.float32(0.2))
    assert back.orientation.z != back.orientation.z
    assert p.orientation.x == 0.1  # the value passed is unchanged


def test_unsigned_64_max_stays_positive(kt):
    e = k.ErrorLogEntry(1, 2, 2**64 - 1, 2**63)
    back = kt.decode("ErrorLogEntry", kt.encode("ErrorLogEntry", e))
    assert (back.timestamp_us, back.uptime_us) == (2**64 - 1, 2**63)


def _diag_entry(status_word):
    return bytes([7]) + varint(status_word) + struct.pack("<fff", 1.5, 24.0, 40.25) + varint(3)


@pytest.mark.parametrize("word,state,flags", [
    (0xFFFFFFFF, 3, (True, True, True)),
    (0x10000, 0, (False, False, False)),
    (0x72, 2, (True, True, True)),
    (0x8, 0, (False, False, False)),
    (0x21, 1, (False, True, False)),
])
def test_status_word_unpacking(kt, word, state, flags):
    e = kt.decode("JointDiagnosticsEntry", _diag_entry(word))
    sw = e.status_word
    assert sw.ext_state == state
    assert (sw.position_limit_active, sw.velocity_limit_active, sw.current_limit_active) == flags
    assert (e.nid, e.current, e.vbus_v_fb, e.mcu_temp_c_fb, e.error_code_current) == (7, 1.5, 24.0, 40.25, 3)
    assert kt.encode("JointDiagnosticsEntry", e) == _diag_entry(word & 0x73)


@pytest.mark.parametrize("state,flags,word", [
    (2, (True, True, True), 0x72),
    (6, (False, False, False), 0x2),
    (255, (True, False, False), 0x13),
])
def test_status_word_packing(kt, state, flags, word):
    e = kt.decode("JointDiagnosticsEntry", _diag_entry(0))
    sw = e.status_word
    sw.ext_state = state
    sw.position_limit_active, sw.velocity_limit_active, sw.current_limit_active = flags
    e.status_word = sw
    assert kt.encode("JointDiagnosticsEntry", e) == _diag_entry(word)


@pytest.mark.parametrize("state,name", [(0, "Init"), (1, "Ready"), (2, "Enabled"), (3, "Stopped"), (5, "Unknown")])
def test_status_word_name_and_representation(kt, state, name):
    sw = kt.decode("JointDiagnosticsEntry", _diag_entry(0x40)).status_word
    sw.ext_state = state
    assert sw.ext_state_name == name
    assert repr(sw) == (f"StatusWord(ext_state={state} ({name}), position_limit=false, velocity_limit=false, "
                        "current_limit=true)")


# ---- fixed-size fields --------------------------------------------------------------------------

JC0 = "JointCommand { position: 0.0, velocity: 0.0, effort: 0.0 }"


def _set(obj, path, value):
    """Sets obj.a.b[i].c = value through copies, as Python code has to."""
    head, *rest = path
    if not rest:
        setattr(obj, head, value)
        return
    if isinstance(head, int):
        items = obj
        _set(items[head], rest, value)
        return
    inner = getattr(obj, head)
    if isinstance(rest[0], int):
        item = inner[rest[0]]
        _set(item, rest[1:], value)
        inner[rest[0]] = item
    else:
        _set(inner, rest, value)
    setattr(obj, head, inner)


def _zero_jc():
    return k.JointCommand(0, 0, 0)


# (class, edits in order, failure text)
FIXED_SIZE = [
    ("Pose", [(["position"], [1.0, 2.0])], "field `position`: Vec length does not match expected array size: [1.0, 2.0]"),
    ("Pose", [(["position"], [1.0, 2.0, 3.0, 0.25])],
     "field `position`: Vec length does not match expected array size: [1.0, 2.0, 3.0, 0.25]"),
    ("ImuData", [(["orientation_covariance"], [0.0, 0.0, 0.0])],
     "field `orientation_covariance`: Vec length does not match expected array size: [0.0, 0.0, 0.0]"),
    ("ImuData", [(["angular_velocity_covariance"], [0.5] * 8), (["linear_acceleration_covariance"], [1.0] * 10)],
     "field `angular_velocity_covariance`: Vec length does not match expected array size: "
     "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]"),
    ("ImuData", [(["linear_acceleration_covariance"], [1e-7, 1e16, float("nan"), float("inf")])],
     "field `linear_acceleration_covariance`: Vec length does not match expected array size: [1e-7, 1e16, NaN, inf]"),
    ("TactileDeviceInfo", [(["fw_version"], b"\x01\x02\x03")],
     "field `fw_version`: Vec length does not match expected array size: [1, 2, 3]"),
    ("TactileDeviceInfo", [(["hw_revision"], b"\x09" * 5), (["fw_version"], b"")],
     "field `hw_revision`: Vec length does not match expected array size: [9, 9, 9, 9, 9]"),
    ("FrameTransform", [(["translation"], [])], "field `translation`: Vec length does not match expected array size: []"),
    ("FingerJointAngles", [(["angles"], [1.0] * 6)],
     "field `angles`: Vec length does not match expected array size: [1.0, 1.0, 1.0, 1.0, 1.0, 1.0]"),
    ("JointCommandFrame", [(["joints"], "jc19")], "field `joints`: array length mismatch: [" + ", ".join([JC0] * 19) + "]"),
    ("JointCommandFrame", [(["joints"], "jc21")], "field `joints`: array length mismatch: [" + ", ".join([JC0] * 21) + "]"),
    ("EmfPoseArray", [(["poses", 1, "pose", "position"], [1.0, 2.0]), (["poses", 2, "pose", "position"], [3.0])],
     "field `position`: Vec length does not match expected array size: [1.0, 2.0]"),
    ("HandSkeleton", [(["joints", 0, "pose", "position"], [0.5])],
     "field `position`: Vec length does not match expected array size: [0.5]"),
]


def _value_with_lists(kt, name):
    """A random value whose lists of records are long enough for the edits."""
    for seed in range(200):
        obj = kt.decode(name, kt.random_record(name, seed)[0])
        if name in ("EmfPoseArray",) and len(obj.poses) < 3:
            continue
        if name == "HandSkeleton" and len(obj.joints) < 1:
            continue
        return obj
    raise AssertionError("no suitable random value")


@pytest.mark.parametrize("name,edits,text", FIXED_SIZE)
def test_fixed_size_failures(kt, name, edits, text):
    obj = _value_with_lists(kt, name)
    for path, value in edits:
        if value == "jc19":
            value = [_zero_jc() for _ in range(19)]
        elif value == "jc21":
            value = [_zero_jc() for _ in range(21)]
        _set(obj, path, value)
    before = {p: repr(getattr(obj, p)) for p in properties(obj)}
    with pytest.raises(ValueError) as info:
        kt.encode(name, obj)
    assert str(info.value) == text
    assert {p: repr(getattr(obj, p)) for p in properties(obj)} == before  # nothing changed
    # mended, the same value passes
    for path, _ in edits:
        field = path[-1]
        good = {"position": [1.0, 2.0, 3.0], "translation": [1.0, 2.0, 3.0], "angles": [0.0] * 5,
                "joints": [_zero_jc() for _ in range(20)], "hw_revision": b"\0" * 4, "fw_version": b"\0" * 4}.get(
            field, [0.0] * 9)
        _set(obj, path, good)
    kt.encode(name, obj)


def test_hand_diagnostics_checks_each_finger_before_the_count(kt):
    obj = kt.decode("HandCommunicationDiagnostics", kt.random_record("HandCommunicationDiagnostics", 1)[0])
    fingers = obj.fingers
    assert len(fingers) == 5 and all(len(f.nodes) == 5 and len(f.transfer_stats) == 5 for f in fingers)
    obj.fingers = fingers + [fingers[0]]
    with pytest.raises(ValueError) as info:
        kt.encode("HandCommunicationDiagnostics", obj)
    assert str(info.value).startswith("field `fingers`: array length mismatch: [FingerCommunicationDiagnostics { ")
    assert str(info.value).count("FingerCommunicationDiagnostics {") == 6
    f = fingers[1]
    f.nodes = f.nodes[:4]
    fingers[1] = f
    obj.fingers = fingers + [fingers[0]]
    with pytest.raises(ValueError) as info:
        kt.encode("HandCommunicationDiagnostics", obj)
    assert str(info.value).startswith("field `nodes`: array length mismatch: [NodeDiagnostics { node_type: ")
    f.transfer_stats = f.transfer_stats * 2
    fingers[1] = f
    obj.fingers = fingers
    with pytest.raises(ValueError, match="^field `transfer_stats`: array length mismatch"):
        kt.encode("HandCommunicationDiagnostics", obj)


@pytest.mark.parametrize("name,field", [
    ("MitParams", "joints"), ("EffortLimitVec", "joints"), ("ControlModeVec", "joints"),
    ("Enc1CalibResultVec", "joints"), ("Enc2CalibResultVec", "joints"), ("ErrorLog", "entries"),
    ("TactileGloveFrame", "pressure"),
])
def test_variable_lists_take_any_length(kt, name, field):
    obj = kt.decode(name, kt.random_record(name, 0)[0])
    setattr(obj, field, getattr(obj, field)[:0])
    assert kt.decode(name, kt.encode(name, obj)) is not None
    full = kt.random_record(name, 11)[0]
    obj = kt.decode(name, full)
    assert kt.encode(name, obj) == full


def test_num_joints_is_not_compared(kt):
    obj = kt.decode("JointStateFrame", kt.random_record("JointStateFrame", 2)[0])
    obj.num_joints = 20
    obj.joints = obj.joints[:3]
    back = kt.decode("JointStateFrame", kt.encode("JointStateFrame", obj))
    assert back.num_joints == 20 and len(back.joints) == len(obj.joints)


def test_wrong_class_is_refused(kt):
    with pytest.raises(TypeError, match="^'dict' object cannot be cast as 'ImuData'$"):
        kt.encode("ImuData", {})


# ---- computed members ---------------------------------------------------------------------------

TAG = b"\x11\x00\x00\x30"


def _node(kt, received, data):
    node = kt.decode("TactileNodeData", kt.random_record("TactileNodeData", 0)[0])
    node.received = received
    node.data = data
    return node


def _payload():
    p = bytearray(212)
    p[0:2] = (10000).to_bytes(2, "little")              # reading 0 x = 100.0
    p[2:4] = (-250).to_bytes(2, "little", signed=True)  # reading 0 y = -2.5
    p[4:6] = (1).to_bytes(2, "little")                  # reading 0 z = 0.01 (f32)
    p[6 * 34 + 4:6 * 34 + 6] = (-1).to_bytes(2, "little", signed=True)  # resultant z
    p[210:212] = bytes([0xF6, 0xFF])                    # temperature -1.0
    return bytes(p)


@pytest.mark.parametrize("received,data,decodes", [
    (True, TAG + _payload(), True),                      # 216 bytes
    (True, TAG + _payload() + b"\x99" * 5, True),        # longer is fine
    (True, (TAG + _payload())[:215], False),            # one byte short
    (False, TAG + _payload(), False),
    (True, b"\x11\x00\x00\x31" + _payload(), False),     # wrong prefix
    (True, b"", False),
])
def test_tactile_node_sensors_and_temperature(kt, received, data, decodes):
    node = _node(kt, received, data)
    sensors = node.sensors
    assert len(sensors) == 35 and all(type(s) is k.TactileSensorReading for s in sensors)
    assert sensors is not node.sensors
    if decodes:
        assert (sensors[0].x, sensors[0].y, sensors[0].z) == (100.0, -2.5, float(np.float32(1) / np.float32(100)))
        assert sensors[34].z == float(np.float32(-0.01))
        assert all((s.x, s.y, s.z) == (0, 0, 0) for s in sensors[1:34])
        assert node.temperature == -1.0
    else:
        assert all((s.x, s.y, s.z) == (0.0, 0.0, 0.0) for s in sensors)
        assert node.temperature == 0.0
    assert node.data == data  # decoding leaves the payload alone


@pytest.mark.parametrize("size,stride,points", [(48, 16, 3), (50, 16, 3), (48, 0, 0), (0, 4, 0)])
def test_point_count(kt, size, stride, points):
    cloud = kt.decode("PointCloud", kt.random_record("PointCloud", 0)[0])
    cloud.data = bytes(size)
    cloud.point_stride = stride
    assert cloud.point_count() == points
    assert len(cloud) == size
