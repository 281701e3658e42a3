"""Typed GET through the device path API: every primitive kind, message rows, refused
identifiers, dotted and slashed paths, parameters, and the manager's routing."""
import math
import struct

from read_support import rows_sim, run_ok  # noqa: F401

F32_01 = struct.unpack("<f", struct.pack("<f", 0.1))[0]


def test_get_table(rows_sim, tmp_path):
    paths = ["u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "bool", "str", "list_u8",
             "list_u16", "list_i16", "list_f32", "imu", "hw_version", "mit_params", "effort_limit", "comm_diag",
             "tactile", "zones", "node_array", "list_f64", "sid_0d", "untyped", "emf_pose", "example_out",
             "write_only", "bad_imu", "sensor/gain", "sensor.gain", "/u8", "", "nothing/here",
             "calibration.hand_model_path"]
    [got] = run_ok(tmp_path, f"""
        d = connect("{rows_sim.address}")
        emit({{p: outcome(lambda p=p: d.get(p)) for p in {paths!r}}})
        """)
    bytes_repr = got.pop("list_u8")
    assert bytes_repr == ["ok", "bytes", repr(b"\x00\x01\xff")]
    expect = {
        "u8": ["ok", "int", 200], "u16": ["ok", "int", 65535], "u32": ["ok", "int", 2**32 - 1],
        "u64": ["ok", "int", 2**64 - 1], "i8": ["ok", "int", -5], "i16": ["ok", "int", -300],
        "i32": ["ok", "int", -70000], "i64": ["ok", "int", -2**63], "f32": ["ok", "float", F32_01],
        "f64": ["ok", "float", 0.1], "bool": ["ok", "bool", True], "str": ["ok", "str", "h\u00e9llo"],
        "list_u16": ["ok", "list", [1, 65535]], "list_i16": ["ok", "list", [-1, 300]],
        "list_f32": ["ok", "list", [0.5, F32_01]],
        "list_f64": ["raise", "KovaException", "Unsupported schema_id: 0x0015 for GET on path: list_f64"],
        "sid_0d": ["raise", "KovaException", "Unsupported schema_id: 0x000D for GET on path: sid_0d"],
        "untyped": ["raise", "KovaException", "Unsupported schema_id: 0x0000 for GET on path: untyped"],
        "emf_pose": ["raise", "KovaException", "Unsupported schema_id: 0x8002 for GET on path: emf_pose"],
        "example_out": ["raise", "KovaException", "Unsupported schema_id: 0x9001 for GET on path: example_out"],
        "write_only": ["raise", "KovaException",
                       "Access denied for 'write_only': resource does not support GET operation"],
        "bad_imu": ["raise", "KovaException", "Deserialization error: from client"],
        "sensor/gain": ["ok", "int", 7], "sensor.gain": ["ok", "int", 7],
        "/u8": ["raise", "KovaException",
                "Invalid path format '/u8': param path must not start with '/'. Use '.' to separate node levels, "
                "e.g., 'sensor.gain' instead of '/sensor/gain'."],
        "": ["ok", "NoneType", None],
        "nothing/here": ["raise", "KovaException", "Resource not found on device: 'nothing/here'"],
        "calibration.hand_model_path": ["ok", "NoneType", None],
    }
    for k, v in expect.items():
        assert got[k] == v, k
    messages = {"imu": "ImuData", "hw_version": "HwVersion", "mit_params": "MitParams",
                "effort_limit": "EffortLimitVec", "comm_diag": "HandCommunicationDiagnostics",
                "tactile": "TactileFrame", "zones": "TactileZones", "node_array": "TactileNodeArray"}
    for k, cls in messages.items():
        assert got[k][:2] == ["ok", cls], k


def test_message_values_and_parameters(rows_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        d = connect("{rows_sim.address}")
        imu = d.get("imu")
        hw = d.get("hw_version")
        t = d.get("tactile")
        d.set("calibration.hand_model_path", "models/left.yaml")
        out = {{"imu_z": imu.linear_acceleration.z, "imu_seq": imu.header.seq,
                "hw": [hw.major, hw.minor, hw.patch], "tactile_len": len(t.data),
                "param": d.get("calibration.hand_model_path"),
                "manager": SdkManager.instance().get("dev.calibration.hand_model_path"),
                "set_none": outcome(lambda: d.set("calibration.hand_model_path", None)),
                "set_dict": outcome(lambda: d.set("calibration.hand_model_path", {{}})),
                "path_type": outcome(lambda: d.get(path=1))}}
        emit(out)
        """)
    assert got["imu_z"] == 9.81 and got["imu_seq"] == 7
    assert got["hw"] == [1, 0, 2]
    assert got["tactile_len"] == 64
    assert got["param"] == got["manager"] == "models/left.yaml"
    assert got["set_none"] == ["raise", "TypeError", "Cannot convert NoneType to TOML value"]
    assert got["set_dict"] == ["raise", "TypeError", "Cannot convert dict to TOML value"]
    assert got["path_type"][:2] == ["raise", "TypeError"] and "path" in got["path_type"][2]


def test_manager_routing_errors(rows_sim, tmp_path):
    cases = {
        "get:dev.u8": None, "get:/dev.u8": None, "get:dev/sensor.gain": None,
        "get:.u8": "Invalid path format '.u8': path must start with device name",
        "get:dev/u8/x": "Invalid path format 'dev/u8/x': path with '/' must use 'node.param' format, e.g., "
                        "'device_name/node.param'",
        "get:devu8": "Invalid path 'devu8': path must start with device name followed by '.' or '/'",
        "get:other.u8": "Device 'other' not found. Connected device: 'dev'",
        "execute:dev": "Invalid path 'dev': path must start with device name followed by '/'. Connected devices: "
                       "[\"dev\"]",
    }
    [got, empty] = run_ok(tmp_path, f"""
        m = SdkManager.instance()
        empty = {{"get": outcome(lambda: m.get("dev.u8")),
                  "tf": outcome(lambda: m.subscribe("tf")),
                  "x": outcome(lambda: m.subscribe("dev/x"))}}
        connect("{rows_sim.address}")
        out = {{}}
        for key in {list(cases)!r}:
            op, path = key.split(":", 1)
            out[key] = outcome(lambda: getattr(m, op)(path))
        emit(out)
        emit(empty)
        """)
    for key, msg in cases.items():
        if msg is None:
            assert got[key][0] == "ok", (key, got[key])
        else:
            assert got[key] == ["raise", "KovaException", msg], key
    assert got["get:dev.u8"][2] == 200 and got["get:dev/sensor.gain"][2] == 7
    assert empty["get"] == ["raise", "KovaException", "No connected devices"]
    assert empty["tf"] == ["raise", "KovaException",
                           "Failed to subscribe 'tf': not a valid device path (KovaException: No connected devices), "
                           "and not a known resource path (KovaException: Path not found: tf)"]
    assert empty["x"][2].endswith("not a known resource path (KovaException: Unknown resource: 'dev/x'. Did you "
                                  "mean one of: [emf_poses, tf_static, tip_poses, hand_joint_angles, hand_skeleton, "
                                  "tactile_point_cloud, tactile_residual, tactile_binary]?)")
