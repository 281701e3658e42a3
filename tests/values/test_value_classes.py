"""The surface of the 57 message value classes: names, docstrings, text signatures, constructors
with their argument errors, representations, lengths and truth, and the writable properties."""
import inspect
import math
import weakref

import numpy as np
import pytest

import kova_sdk._kova_sdk as k

# (class, constructor text signature or None, the list __len__ counts or None)
CLASSES = [
    ("FrameHeader", "(seq, timestamp_us, frame_id=...)", None),
    ("Vector3", None, None),
    ("Vector3F64", "(x, y, z)", None),
    ("Quaternion", "(x, y, z, w)", None),
    ("Pose", "(position, orientation)", "position"),
    ("TactileFrame", None, "data"),
    ("TactileRawFrame", None, "data"),
    ("TactileZones", None, None),
    ("TactileResidual", None, "data"),
    ("TactileBinary", None, "data"),
    ("PointCloud", None, "data"),
    ("PointField", None, None),
    ("ImuData", None, None),
    ("EmfPose", "(pose, confidence)", None),
    ("EmfPoseArray", "(header, poses)", "poses"),
    ("FingertipPose", None, None),
    ("FingertipPoses", None, "poses"),
    ("FingerJointAngles", None, "angles"),
    ("HandJointAngles", None, "fingers"),
    ("SkeletonJoint", None, None),
    ("HandSkeleton", None, "joints"),
    ("FrameTransform", None, "translation"),
    ("FrameTransforms", None, "transforms"),
    ("JointEntry", None, None),
    ("JointState", None, "joints"),
    ("JointStateEntry", None, None),
    ("JointStateFrame", None, "joints"),
    ("JointCommand", "(position, velocity, effort)", None),
    ("JointCommandFrame", "(seq, joints)", "joints"),
    ("MitParam", "(kp, kd)", None),
    ("MitParams", "(joints)", "joints"),
    ("EffortLimitVec", "(joints)", "joints"),
    ("ControlModeVec", None, "joints"),
    ("StatusWord", None, None),
    ("JointDiagnosticsEntry", None, None),
    ("JointDiagnosticsFrame", None, "joints"),
    ("Enc1CalibResult", None, None),
    ("Enc1CalibResultVec", None, "joints"),
    ("Enc2CalibResult", None, None),
    ("Enc2CalibResultVec", None, "joints"),
    ("ErrorStatus", "(warning, deferred_stop, immediate_stop, fatal)", None),
    ("ErrorLog", None, "entries"),
    ("ErrorLogEntry", "(error_code, flags, timestamp_us, uptime_us)", None),
    ("HwVersion", "(major, minor, patch)", None),
    ("HandCommunicationDiagnostics", None, "fingers"),
    ("FingerCommunicationDiagnostics", None, None),
    ("NodeDiagnostics", None, None),
    ("TransferStats", None, None),
    ("TactileNodeArray", None, "nodes"),
    ("TactileNodeData", None, "data"),
    ("TactileSensorReading", None, None),
    ("HandJointState", None, None),
    ("HandJointCommand", "(seq, position, velocity, effort)", None),
    ("TactileStatus", None, None),
    ("TactileGloveFrame", None, "pressure"),
    ("TactileDiagnostics", None, None),
    ("TactileDeviceInfo", None, None),
]
NAMES = [c[0] for c in CLASSES]

# Docstrings quoted in full by the class catalogue (the others are checked by their first sentence).
DOCS = {
    "FrameHeader": "Common frame header for timestamped data",
    "Vector3F64": "3D vector with f64 components",
    "Pose": "Position and orientation in 3D space",
    "MitParam": "MIT control parameters for a single joint (kp, kd)",
    "NodeDiagnostics": "Per-node diagnostics",
    "HwVersion": "Hardware version (Major.Minor.Patch). All-zero = unprovisioned at factory.",
    "TactileGloveFrame": "Single tactile pressure frame (24x32 f32, flat ~3 KB)",
    "JointCommand": "Single joint command — position + velocity + effort.",
}
FIRST_SENTENCE = {
    "Quaternion": "Quaternion (f64)",
    "JointState": "Aggregated joint state frame; variable-length up to 20 joints.",
    "StatusWord": "Joint status word (public view).",
}


def test_every_class_is_registered():
    assert len(CLASSES) == 57
    for name in NAMES:
        assert isinstance(getattr(k, name), type), name


@pytest.mark.parametrize("name,signature,_", CLASSES)
def test_class_surface(name, signature, _):
    cls = getattr(k, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == signature
    doc = cls.__doc__
    assert doc and not doc.startswith(name + "(")
    if name in DOCS:
        assert doc == DOCS[name]
    if name in FIRST_SENTENCE:
        assert doc.startswith(FIRST_SENTENCE[name])
    if signature:
        params = list(inspect.signature(cls).parameters)
        assert params == [p.split("=")[0] for p in signature.strip("()").split(", ")]
    else:
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__weakrefoffset__ == 0 and cls.__dictoffset__ == 0  # no instance dict, no weak references
    assert cls.__base__ is object and cls.__hash__ is object.__hash__ and cls.__eq__ is object.__eq__


def test_status_word_property_docs():
    assert k.StatusWord.ext_state.__doc__.startswith("Simplified state: 0=Init")
    assert k.StatusWord.current_limit_active.__doc__ == "Current command hit the iq limit."
    assert k.StatusWord.ext_state_name.__doc__ == "Human-readable name of `ext_state`."
    assert k.MitParam.kp.__doc__ is None


def test_method_signatures_parse():
    assert str(inspect.signature(k.ImuData.raw)) == "(header, angular_velocity, linear_acceleration)"
    assert str(inspect.signature(k.PointCloud.point_count)) == "(self, /)"


def test_identity_equality_and_hash():
    a, b = k.MitParam(1.0, 2.0), k.MitParam(1.0, 2.0)
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert a != b and a == a
    assert hash(a) != hash(b) and {a: 1}[a] == 1
    with pytest.raises(TypeError):
        iter(k.Pose([1, 2, 3], k.Quaternion(0, 0, 0, 1)))


def q():
    return k.Quaternion(0, 0, 0, 1)


# (call, exception, exact message) for the constructors' argument binding and conversion.
CTOR_ERRORS = [
    (lambda: k.JointCommand(1.0, 2.0), TypeError,
     "JointCommand.__new__() missing 1 required positional argument: 'effort'"),
    (lambda: k.JointCommand(1, 2, 3, 4), TypeError,
     "JointCommand.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: k.HwVersion(1, 2, 3, 4), TypeError, "HwVersion.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: k.MitParam(1, 2, kp=3), TypeError, "MitParam.__new__() got multiple values for argument 'kp'"),
    (lambda: k.MitParam(1, kx=2), TypeError, "MitParam.__new__() got an unexpected keyword argument 'kx'"),
    (lambda: k.MitParam(), TypeError, "MitParam.__new__() missing 2 required positional arguments: 'kp' and 'kd'"),
    (lambda: k.ErrorStatus(), TypeError,
     "ErrorStatus.__new__() missing 4 required positional arguments: "
     "'warning', 'deferred_stop', 'immediate_stop', and 'fatal'"),
    (lambda: k.ErrorLogEntry(1, flags=2), TypeError,
     "ErrorLogEntry.__new__() missing 2 required positional arguments: 'timestamp_us' and 'uptime_us'"),
    (lambda: k.FrameHeader(1, 2, "a", 4), TypeError,
     "FrameHeader.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: k.Quaternion(1, 2, 3, 4, 5), TypeError, "Quaternion.__new__() takes 4 positional arguments but 5 were given"),
    (lambda: k.HwVersion(1, 2, 256), OverflowError, "out of range integral type conversion attempted"),
    (lambda: k.HwVersion(-1, 0, 0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: k.ErrorStatus(0, 0, 0, 65536), OverflowError, "out of range integral type conversion attempted"),
    (lambda: k.FrameHeader(-1, 0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: k.FrameHeader(2**32, 0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: k.ErrorLogEntry(1, 2, -1, 0), OverflowError, "can't convert negative int to unsigned"),
    (lambda: k.ErrorLogEntry(1, 2, 2**64, 0), OverflowError, "int too big to convert"),
    (lambda: k.HwVersion(1.0, 2, 3), TypeError, "argument 'major': 'float' object cannot be interpreted as an integer"),
    (lambda: k.MitParam("1", 2), TypeError, "argument 'kp': must be real number, not str"),
    (lambda: k.FrameHeader(1, 2, None), TypeError, "argument 'frame_id': 'NoneType' object cannot be cast as 'str'"),
    (lambda: k.Pose("xyz", q()), TypeError, "argument 'position': Can't extract `str` to `Vec`"),
    (lambda: k.Pose(5, q()), TypeError, "argument 'position': 'int' object cannot be cast as 'Sequence'"),
    (lambda: k.Pose({1: 2}, q()), TypeError, "argument 'position': 'dict' object cannot be cast as 'Sequence'"),
    (lambda: k.Pose([1, "a", 3], q()), TypeError, "argument 'position': must be real number, not str"),
    (lambda: k.Pose([1, 2, 3], (0, 0, 0, 1)), TypeError,
     "argument 'orientation': 'tuple' object cannot be cast as 'Quaternion'"),
    (lambda: k.EmfPose(q(), 0.5), TypeError, "argument 'pose': 'Quaternion' object cannot be cast as 'Pose'"),
    (lambda: k.EmfPoseArray(k.FrameHeader(1, 2), "ab"), TypeError, "argument 'poses': Can't extract `str` to `Vec`"),
    (lambda: k.EmfPoseArray(k.FrameHeader(1, 2), 3), TypeError,
     "argument 'poses': 'int' object cannot be cast as 'Sequence'"),
    (lambda: k.EmfPoseArray(k.FrameHeader(1, 2), [k.Pose([1, 2, 3], q())]), TypeError,
     "argument 'poses': 'Pose' object cannot be cast as 'EmfPose'"),
    (lambda: k.EmfPoseArray((1, 2), []), TypeError, "argument 'header': 'tuple' object cannot be cast as 'FrameHeader'"),
    (lambda: k.HandJointCommand(0, [0.0] * 20, []), TypeError,
     "HandJointCommand.__new__() missing 1 required positional argument: 'effort'"),
    (lambda: k.HandJointCommand(-1, [], [], []), OverflowError, "out of range integral type conversion attempted"),
    (lambda: k.HandJointCommand(0, "abc", [], []), TypeError, "argument 'position': Can't extract `str` to `Vec`"),
    (lambda: k.HandJointCommand(0, [], None, []), TypeError,
     "argument 'velocity': 'NoneType' object cannot be cast as 'Sequence'"),
    (lambda: k.JointCommandFrame(0, [k.MitParam(1, 2)]), TypeError,
     "argument 'joints': 'MitParam' object cannot be cast as 'JointCommand'"),
    (lambda: k.MitParams([k.JointCommand(1, 2, 3)]), TypeError,
     "argument 'joints': 'JointCommand' object cannot be cast as 'MitParam'"),
    (lambda: k.EffortLimitVec(joints=["1"]), TypeError, "argument 'joints': must be real number, not str"),
    (lambda: k.EmfPose(k.Pose([1, 2], q()), 0.9), ValueError,
     "field `position`: Vec length does not match expected array size: [1.0, 2.0]"),
    (lambda: k.EmfPoseArray(k.FrameHeader(1, 2), [k.EmfPose(k.Pose([1, 2, 3], q()), 1), k.EmfPose(k.Pose([1, 2, 3], q()), 1)]
                            ) and k.EmfPoseArray(k.FrameHeader(1, 2), [_bad_emf_pose([0.25] * 4)]), ValueError,
     "field `position`: Vec length does not match expected array size: [0.25, 0.25, 0.25, 0.25]"),
]


def _bad_emf_pose(position):
    e = k.EmfPose(k.Pose([1, 2, 3], q()), 1)
    p = e.pose
    p.position = position
    e.pose = p
    return e


@pytest.mark.parametrize("call,exc,message", CTOR_ERRORS)
def test_constructor_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_argument_error_keeps_the_conversion_error_as_cause():
    with pytest.raises(TypeError) as info:
        k.HwVersion(1.0, 2, 3)
    assert isinstance(info.value.__cause__, TypeError)
    assert "cannot be interpreted as an integer" in str(info.value.__cause__)


def test_constructors_store_at_field_width():
    m = k.MitParam(kp=0.1, kd=-0.0)
    assert m.kp == np.float32(0.1) and math.copysign(1, m.kd) == -1
    assert k.MitParam(1e39, -1e39).kp == math.inf
    assert k.HwVersion(True, 0, 0).major == 1
    assert k.ErrorLogEntry(1, 2, 2**64 - 1, 0).timestamp_us == 2**64 - 1
    assert k.FrameHeader(1, 2).frame_id == ""
    assert k.FrameHeader(seq=1, timestamp_us=2, frame_id="x").frame_id == "x"
    assert k.Quaternion(0.1, 0, 0, 1).x == 0.1  # f64 kept
    assert k.Pose((1, 2), q()).position == [1.0, 2.0]
    e = k.EmfPose(k.Pose([1, 2, 3], k.Quaternion(0.1, 0.2, 0.3, 0.9)), 0.9)
    assert e.pose.orientation.x == 0.10000000149011612
    assert e.confidence == float(np.float32(0.9))
    arr = k.EmfPoseArray(k.FrameHeader(1, 2), (e, e))
    assert len(arr) == 2 and len(k.EmfPoseArray(k.FrameHeader(1, 2), [])) == 0
    imu = k.ImuData.raw(k.FrameHeader(1, 2), k.Vector3F64(1, 2, 3), k.Vector3F64(4, 5, 6))
    assert imu.orientation_covariance == [-1.0] + [0.0] * 8
    assert imu.angular_velocity_covariance == [0.0] * 9 == imu.linear_acceleration_covariance
    assert (imu.orientation.w, imu.angular_velocity.z, imu.linear_acceleration.x) == (1.0, 3.0, 4.0)
    with pytest.raises(TypeError, match="argument 'angular_velocity'"):
        k.ImuData.raw(k.FrameHeader(1, 2), (1, 2, 3), k.Vector3F64(4, 5, 6))


def test_command_and_parameter_values_are_built_from_python():
    # The values SET and PUBLISH take that no device hands out whole.
    c = k.HandJointCommand(7, [0.1] * 20, velocity=(), effort=[1, 2])
    assert (c.seq, c.position, c.velocity, c.effort) == (7, [0.1] * 20, [], [1.0, 2.0])  # f64 kept
    assert k.HandJointCommand(2**32 - 1, [], [], []).seq == 2**32 - 1
    j = k.JointCommand(0.1, 2, 3)
    frame = k.JointCommandFrame(seq=3, joints=[j] * 19)  # the length is checked where it is sent
    assert frame.seq == 3 and len(frame) == 19 and frame.joints[0].position == np.float32(0.1)
    assert frame.joints[0] is not j
    assert len(k.JointCommandFrame(0, [])) == 0
    mp = k.MitParams([k.MitParam(1, 2), k.MitParam(3, 4)])
    assert [(p.kp, p.kd) for p in mp.joints] == [(1.0, 2.0), (3.0, 4.0)]
    limits = k.EffortLimitVec([0.1, 2])
    assert limits.joints == [np.float32(0.1), 2.0] and repr(limits) == "EffortLimitVec(joints=[2])"


# ---- representations -----------------------------------------------------------------------

# Values shown by each representation, in order: "name kind" or "#name" for a list's count.
REPR_VALUES = {
    "ControlModeVec": "#joints",
    "EffortLimitVec": "#joints",
    "EmfPose": "confidence f32",
    "EmfPoseArray": "#poses",
    "Enc1CalibResult": "success u8, enc1_error_code u8, verify_dc_deg f32, verify_ac_deg f32, "
                       "electrical_zero_offset i32, system_error_code u16",
    "Enc1CalibResultVec": "#joints",
    "Enc2CalibResult": "enc2_status u8, enc2_error_code u8, enc2_range_deg f32, system_error_code u16",
    "Enc2CalibResultVec": "#joints",
    "ErrorLog": "#entries",
    "ErrorLogEntry": "error_code u16, flags u8, timestamp_us u64, uptime_us u64",
    "ErrorStatus": "warning u16, deferred_stop u16, immediate_stop u16, fatal u16",
    "FingerCommunicationDiagnostics": "tx_frame_total u32, rx_frame_total u32, tx_byte_total u32, rx_byte_total u32, "
                                      "crc_error_total u32, frame_format_error_total u32, uart_hw_error_total u32, "
                                      "tx_frame_per_sec u16, rx_frame_per_sec u16, tx_kbps u32, rx_kbps u32, "
                                      "error_per_sec u16, #transfer_stats, #nodes",
    "FingerJointAngles": "#angles, confidence f64",
    "FingertipPose": "confidence f32",
    "FingertipPoses": "#poses",
    "FrameHeader": "seq u32, timestamp_us u64, frame_id str",
    "FrameTransform": "timestamp_us u64, parent_frame_id str, child_frame_id str, #translation",
    "FrameTransforms": "#transforms",
    "HandCommunicationDiagnostics": "#fingers",
    "HandJointAngles": "#fingers",
    "HandJointCommand": "seq u32, #position, #velocity, #effort",
    "HandJointState": "#position, #velocity, #effort",
    "HandSkeleton": "#joints",
    "HwVersion": "major u8, minor u8, patch u8",
    "ImuData": "#orientation_covariance, #angular_velocity_covariance, #linear_acceleration_covariance",
    "JointCommand": "position f32, velocity f32, effort f32",
    "JointCommandFrame": "seq u32, #joints",
    "JointDiagnosticsEntry": "nid u8, current f32, vbus_v_fb f32, mcu_temp_c_fb f32, error_code_current u16",
    "JointDiagnosticsFrame": "num_joints u8, #joints",
    "JointEntry": "nid u8, status u8, target_pos f32, actual_pos f32, target_vel f32, actual_vel f32, torque f32, "
                  "bcast_seq u32",
    "JointState": "cycle_id u32, num_joints u8, #joints",
    "JointStateEntry": "nid u8, position f32, velocity f32, effort f32",
    "JointStateFrame": "num_joints u8, #joints",
    "MitParam": "kp f32, kd f32",
    "MitParams": "#joints",
    "NodeDiagnostics": "node_type u8, online u8, ms_since_last_response u32, request_total u32, "
                       "response_ok_total u32, timeout_total u32, response_rate_pct u8, request_per_sec u16",
    "PointCloud": "frame_id str, point_stride u32, #fields, #data",
    "PointField": "name str, offset u32, type u8",
    "Pose": "#position",
    "SkeletonJoint": "name str, confidence f32",
    "TactileBinary": "#data",
    "TactileDeviceInfo": "serial str, #hw_revision, #fw_version",
    "TactileDiagnostics": "uptime_ms u32, frame_count u64, crc_err_count u32, dropout_count u32, usb_reset_count u32",
    "TactileFrame": "#data",
    "TactileGloveFrame": "handedness u8, sequence u32, timestamp_ms u32, #pressure",
    "TactileNodeArray": "cycle_id u32, #nodes",
    "TactileNodeData": "node_id u8, received bool, #data",
    "TactileRawFrame": "#data",
    "TactileResidual": "#data",
    "TactileStatus": "state u8, last_frame_age_ms u32",
    "TactileZones": "#palm, #thumb, #index, #middle, #ring, #pinky",
    "TransferStats": "tx_total u32, timeout_total u32, tx_per_sec u16, timeout_rate_pct u8",
    "Vector3": "x f32, y f32, z f32",
    "Vector3F64": "x f64, y f64, z f64",
    "Quaternion": "x f64, y f64, z f64, w f64",
}


def fmt_number(v, kind):
    """Shortest digits that read back at the field's width, positional, no trailing point."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    x = np.float32(v) if kind == "f32" else np.float64(v)
    return np.format_float_positional(x, unique=True, trim="-")


def expected_repr(name, obj):
    parts = []
    for item in REPR_VALUES[name].split(", "):
        if item.startswith("#"):
            parts.append(f"{item[1:]}=[{len(getattr(obj, item[1:]))}]")
            continue
        field, kind = item.split()
        v = getattr(obj, field)
        if kind in ("f32", "f64"):
            text = fmt_number(v, kind)
        elif kind == "bool":
            text = "true" if v else "false"
        elif kind == "str":
            text = f"'{v}'"
        else:
            text = str(v)
        parts.append(f"{field}={text}")
    return f"{name}({', '.join(parts)})"


@pytest.mark.parametrize("name", sorted(REPR_VALUES))
def test_representations_of_random_values(kt, name):
    for seed in range(6):
        obj = kt.decode(name, kt.random_record(name, seed)[0])
        assert repr(obj) == str(obj) == expected_repr(name, obj)


@pytest.mark.parametrize("name,_,len_of", CLASSES)
def test_length_and_truth(kt, name, _, len_of):
    if name in ("StatusWord", "TactileSensorReading"):
        return  # no record of their own; no length either
    for seed in range(4):
        obj = kt.decode(name, kt.random_record(name, seed)[0])
        if len_of is None:
            with pytest.raises(TypeError):
                len(obj)
            assert bool(obj)
        else:
            n = len(getattr(obj, len_of))
            assert len(obj) == n and bool(obj) == (n > 0)


@pytest.mark.parametrize("value,text", [
    (0.1, "0.1"), (-0.0, "-0"), (1e-07, "0.0000001"), (2.0, "2"), (math.nan, "NaN"), (math.inf, "inf"),
    (-math.inf, "-inf"), (1e39, "inf"), (0.5, "0.5"), (123456.7, "123456.7"),
])
def test_f32_representation_numbers(value, text):
    assert repr(k.MitParam(value, 0)) == f"MitParam(kp={text}, kd=0)"


def test_f64_and_special_representations(kt):
    assert repr(k.Quaternion(0, 0, 0, 1)) == "Quaternion(x=0, y=0, z=0, w=1)"
    assert repr(k.Quaternion(x=0.5, y=-0.0, z=1e-7, w=1e20)) == (
        "Quaternion(x=0.5, y=-0, z=0.0000001, w=100000000000000000000)")
    assert repr(k.Vector3F64(0.1, 1e-7, -2)) == "Vector3F64(x=0.1, y=0.0000001, z=-2)"
    assert repr(k.FrameHeader(1, 2, "it's")) == "FrameHeader(seq=1, timestamp_us=2, frame_id='it's')"
    assert repr(k.Pose([], q())) == "Pose(position=[0])"
    node = kt.decode("TactileNodeData", kt.random_record("TactileNodeData", 1)[0])
    node.received = True
    node.data = bytes(216)
    reading = node.sensors[0]
    assert repr(reading) == "TactileSensorReading(x=0, y=0, z=0)"


def test_pressure_frame_representation_shows_counts_only(kt):
    frame = kt.decode("TactileGloveFrame", kt.random_record("TactileGloveFrame", 2)[0])
    frame.pressure = [0.5] * 768
    assert repr(frame).endswith(", pressure=[768])")
    assert len(frame) == 768


# ---- writable properties -----------------------------------------------------------------------

def test_properties_are_writable_at_their_width():
    m = k.MitParam(1, 2)
    m.kp = 0.1
    assert m.kp == 0.10000000149011612
    hw = k.HwVersion(1, 2, 3)
    hw.major = 255
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        hw.minor = 256
    assert (hw.major, hw.minor) == (255, 2)
    with pytest.raises(TypeError):
        hw.patch = "3"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del hw.patch
    v = k.Vector3F64(1, 2, 3)
    v.x = 0.1
    assert v.x == 0.1
    with pytest.raises(AttributeError):
        v.w = 1.0


def test_bool_properties_take_true_false_and_numpy_bools(kt):
    node = kt.decode("TactileNodeData", kt.random_record("TactileNodeData", 3)[0])
    node.received = np.bool_(True)
    assert node.received is True
    node.received = False
    assert node.received is False
    with pytest.raises(TypeError):
        node.received = 1


def test_list_and_record_properties_copy_in_and_out(kt):
    frame = kt.decode("JointCommandFrame", kt.random_record("JointCommandFrame", 4)[0])
    assert frame.joints is not frame.joints
    joints = frame.joints
    joints[0].position = 42.0
    joints.append(k.JointCommand(0, 0, 0))
    assert frame.joints[0].position != 42.0 and len(frame.joints) == 20
    frame.joints = joints
    joints[1].position = 43.0
    assert frame.joints[0].position == 42.0 and frame.joints[1].position != 43.0 and len(frame) == 21
    with pytest.raises(TypeError, match="'MitParam' object cannot be cast as 'JointCommand'"):
        frame.joints = [k.MitParam(1, 2)]
    imu = k.ImuData.raw(k.FrameHeader(1, 2), k.Vector3F64(1, 2, 3), k.Vector3F64(4, 5, 6))
    assert imu.header is not imu.header
    h = imu.header
    h.seq = 9
    assert imu.header.seq == 1
    imu.header = h
    assert imu.header.seq == 9


def test_byte_fields_are_bytes(kt):
    for name, field in [("ControlModeVec", "joints"), ("PointCloud", "data"), ("TactileNodeData", "data"),
                        ("TactileDeviceInfo", "hw_revision"), ("TactileDeviceInfo", "fw_version")]:
        obj = kt.decode(name, kt.random_record(name, 5)[0])
        assert type(getattr(obj, field)) is bytes, (name, field)
    raw = kt.decode("TactileRawFrame", kt.random_record("TactileRawFrame", 7)[0])
    assert type(raw.data) is list
    cm = kt.decode("ControlModeVec", kt.random_record("ControlModeVec", 5)[0])
    cm.joints = [1, 2, 255]
    assert cm.joints == b"\x01\x02\xff"
    with pytest.raises(OverflowError):
        cm.joints = [256]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        cm.joints = "abc"
