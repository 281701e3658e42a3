"""The surface of the module's resource accessor classes and of its manager, device and handle
classes, each against one table: class names, docstrings, members and their text signatures, no
constructor, no representation, identity equality, and which class a shared name stands for."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import run_ok, simulator  # noqa: E402


S = "($self)"
GET = {"get": S}
SET = {"set": "($self, value)"}
GET_SET = {**GET, **SET}
TOPIC = {"subscribe": S, "subscribe_with_callback": "($self, callback, on_error=None)"}

# Accessor classes: (how the child reaches an instance, class name, docstring, members by text signature,
# own representation). `g`, `h1` and `h2` wrap one connected device as glove and as either hand.
GLOVE = [
    ("sn", "SnResource", "serial_number", "Device serial number", GET),
    ("version", "VersionResource", "firmware_version", "Firmware version", GET),
    ("ip", "IpResource", "ip_address", "IP address", GET_SET),
    ("port", "PortResource", "data_port", "Data port", GET_SET),
    ("hand_side", "HandSideResource", "hand_side", 'Hand side ("left"/"right")', GET),
    ("tactile", "TactileResource", "tactile", "Calibrated tactile data", TOPIC),
    ("tactile_zones", "TactileZonesResource", "tactile_zones", "Zone-grouped tactile data", TOPIC),
    ("imu_palm", "ImuPalmResource", "imu_raw/palm", "Palm IMU data", TOPIC),
    ("imu_thumb", "ImuThumbResource", "imu_raw/thumb", "Thumb IMU data", TOPIC),
    ("imu_index", "ImuIndexResource", "imu_raw/index", "Index finger IMU data", TOPIC),
    ("imu_middle", "ImuMiddleResource", "imu_raw/middle", "Middle finger IMU data", TOPIC),
    ("imu_ring", "ImuRingResource", "imu_raw/ring", "Ring finger IMU data", TOPIC),
    ("imu_pinky", "ImuPinkyResource", "imu_raw/pinky", "Pinky finger IMU data", TOPIC),
    ("emf_poses", "EmfPosesResource", "emf_poses", "EMF pose estimation output (virtual resource)", TOPIC),
    ("imu_data_palm", "ImuDataPalmResource", "imu_data/palm", "Palm fused IMU data (virtual resource)", TOPIC),
    ("imu_data_thumb", "ImuDataThumbResource", "imu_data/thumb", "Thumb fused IMU data (virtual resource)", TOPIC),
    ("imu_data_index", "ImuDataIndexResource", "imu_data/index", "Index finger fused IMU data (virtual resource)",
     TOPIC),
    ("imu_data_middle", "ImuDataMiddleResource", "imu_data/middle",
     "Middle finger fused IMU data (virtual resource)", TOPIC),
    ("imu_data_ring", "ImuDataRingResource", "imu_data/ring", "Ring finger fused IMU data (virtual resource)", TOPIC),
    ("imu_data_pinky", "ImuDataPinkyResource", "imu_data/pinky", "Pinky finger fused IMU data (virtual resource)",
     TOPIC),
    ("tip_poses", "TipPosesResource", "tip_poses", "Fingertip poses in wrist frame (from IK→FK) (virtual resource)",
     TOPIC),
    ("hand_joint_angles", "HandJointAnglesResource", "hand_joint_angles",
     "Hand joint angles from IK solver (21 DoF) (virtual resource)", TOPIC),
    ("hand_skeleton", "HandSkeletonResource", "hand_skeleton",
     "Hand skeleton (21 Handmark landmarks) (virtual resource)", TOPIC),
    ("tactile_point_cloud", "TactilePointCloudResource", "tactile_point_cloud",
     "3D tactile point cloud in wrist frame (virtual resource)", TOPIC),
    ("tactile_residual", "TactileResidualResource", "tactile_residual",
     "Continuous contact signal from NC baseline (24x31 row-major signed residual actual-μ-bias) "
     "(virtual resource)", TOPIC),
    ("tactile_binary", "TactileBinaryResource", "tactile_binary",
     "Binary contact detection from NC baseline (24x31 row-major) (virtual resource)", TOPIC),
]
HAND1 = [
    ("input_voltage", "InputVoltageResource", "input_voltage", GET),
    ("temperature", "TemperatureResource", "temperature", GET),
    ("handedness", "HandednessResource", "handedness", GET),
    ("firmware_version", "FirmwareVersionResource", "firmware_version", GET),
    ("product_sn", "ProductSnResource", "product_sn", GET),
    ("joint_state", "JointStateResource", "joint/state", TOPIC),
    ("joint_target_position", "JointTargetPositionResource", "joint/target_position", SET),
    ("joint_command", "JointCommandResource", "joint_command",
     {"publisher": S, "device": "property"}),
    ("tactile_status", "TactileStatusResource", "tactile/status", TOPIC),
    ("tactile_device_info", "TactileDeviceInfoResource", "tactile.device_info", GET),
    ("tactile_handedness", "TactileHandednessResource", "tactile.handedness", GET),
    ("tactile_pressure_frame", "TactilePressureFrameResource", "tactile/pressure_frame", TOPIC),
    ("tactile_diagnostics", "TactileDiagnosticsResource", "tactile.diagnostics", GET),
]
HAND2 = [
    ("ip", "IpResource", "ip_address", "IP address", GET_SET),
    ("hw_version", "HwVersionResource", "hw_version",
     "Hardware version (Major.Minor.Patch). 0.0.0 = not provisioned at factory.", GET),
    ("comm_diag", "CommDiagResource", "comm_diag/hand",
     "1Hz aggregated communication diagnostics across 5 fingers (L2/L3/per-node)", GET),
    ("imu", "ImuResource", "imu", "IMU stream (accel/gyro as ImuData), ~100Hz.", TOPIC),
    ("joint_command", "JointCommandResource", "joint_command",
     "Whole-hand joint command stream — per-joint position / velocity / effort; ≤1kHz broadcast.",
     {"publish": S}),
    ("tactile", "VedoZuvi2TactileResource", "tactile_data",
     "Aggregated multi-finger tactile data (5 fingertip sensors via malvu)", TOPIC),
    ("joint_states", "JointStatesResource", "joint_states",
     "Whole-hand joint state (position / velocity / effort per joint). (virtual resource)", TOPIC),
    ("joint_diagnostics", "JointDiagnosticsResource", "joint_diagnostics",
     "Whole-hand joint diagnostics (status word / current / bus voltage / temperature / error code per joint). "
     "(virtual resource)", TOPIC),
]

ACCESSORS = (
    [(f"g.{a}()", cls, f"{desc}\n\nPath: {path}", members, False) for a, cls, path, desc, members in GLOVE]
    + [("g.emf_poses_rate_divider()", "EmfPosesRateDividerResource", None, GET_SET, False),
       ("g.hand_model_path()", "HandModelPathResource", "Custom hand URDF path used by online IK (SDK param).",
        GET_SET, False),
       ("m.tf()", "TfResource", "Dynamic coordinate transforms", TOPIC, False),
       ("m.tf_static()", "TfStaticResource", "Static coordinate transforms", TOPIC, False)]
    + [(f"h1.{a}()", cls, f"{a}\n\nPath: {path}", members, False) for a, cls, path, members in HAND1]
    + [(f"h2.{a}()", cls, f"{desc}\n\nPath: {path}", members, False) for a, cls, path, desc, members in HAND2]
    + [("kova_sdk.MitParamsResource", "MitParamsResource", "MIT impedance parameters (kp, kd).\n\nPath: mit_params",
        GET_SET, False),
       ("kova_sdk.EffortLimitResource", "EffortLimitResource",
        "Per-joint current limit flat-20 (A). Exposed as 'effort_limit'; Kt=1.0 placeholder so "
        "effort(N·m)==current(A) until real Kt lands.\n\nPath: effort_limit", GET_SET, False),
       ("h2.handedness()", "HandednessResource", "Handedness resource (device-level, GET only).", GET, True),
       ("h2.effort_limit()", "DeviceEffortLimitResource",
        "Device-level effort limit resource. `.set(value)` is polymorphic.", GET_SET, True),
       ("h2.mit_params()", "DeviceMitParamsResource", None, GET_SET, True),
       ("h2.online_joints_count()", "OnlineJointsCountResource", "Device-level online joints count resource.",
        GET, True),
       ("j.effort_limit()", "JointEffortLimitResource", None, {"get": S, "set": "($self, limit)"}, True),
       ("j.error_code()", "JointErrorCodeResource", None, GET, True),
       ("j.status_word()", "JointStatusWordResource", None, GET, True)]
)
# Docstrings the tables give by their beginning only.
DOC_STARTS = {"OnlineJointsCountResource"}
METHOD_DOC_STARTS = {
    ("JointCommandResource", "publish"): "Create a typed publisher for the joint_command topic.",
    ("DeviceEffortLimitResource", "set"): "SET effort limit (A).",
    ("DeviceEffortLimitResource", "get"): "Batch GET all 20 joints' effort limits (A). Offline joints are `None`.",
    ("DeviceMitParamsResource", "set"): "SET MIT params. The unit is a single `(kp, kd)` bundle.",
    ("DeviceMitParamsResource", "get"): "Batch GET per-joint MIT params.",
    ("OnlineJointsCountResource", "get"): "Count of joints currently online (from communication diagnostics).",
}
# The accessor methods of the device classes and their docstrings (after the text signature).
DEVICE_ACCESSORS = (
    [("KovaGlove", a, desc) for a, _, _, desc, _ in GLOVE]
    + [("VedoZuvi", a, a) for a, _, _, _ in HAND1]
    + [("VedoZuvi2", a, desc) for a, _, _, desc, _ in HAND2]
)

# Manager, device and handle classes: (class, reached by, docstring start or None for none, members:
# name -> text signature; "property" for a property). Enumeration members are checked apart.
COMMON_DEVICE = {"serial_number": "property", "info": "property", "is_connected": "property",
                 "device_name": "property", "disconnect": S}
PATH_METHODS = {"resources": S, "get": "($self, path)", "set": "($self, path, value)", "params": S, "topics": S,
                "nodes": S, "subscribe": "($self, path)", "publish": "($self, path)", "execute": "($self, path)",
                "save_params": S}
MASK = "($self, joints=None)"
CLASSES = [
    ("SdkManager", "kova_sdk.SdkManager", "SDK Manager Python binding", {
        "instance": "()", "scan": S,
        "create_user": "($self, display_name, *, description=None, external_id=None)",
        "list_users": S, "current_user": S, "switch_user": "($self, user_id)", "switch_to_default_user": S,
        "update_user": "($self, user_id, *, display_name=None, description=None, external_id=None, "
                       "clear_external_id=False, clear_description=False)",
        "delete_user": "($self, user_id)",
        "connect": "($self, *, sn=None, address=None, handedness=None, device_name, options=None)",
        "auto_connect": "($self, device_name)", "get_device": "($self, device_name)",
        "get_connected_devices": S, "disconnect": "($self, device_name)", "disconnect_all": S,
        "get": "($self, path)", "set": "($self, path, value)", "execute": "($self, path)",
        "get_all_topics": S, "global_topics": S, "subscribe": "($self, path)", "publish": "($self, path)",
        "tf_static": S, "tf": S}),
    ("KovaDevice", "type(d)", "Device handle Python binding", {
        **COMMON_DEVICE, **PATH_METHODS,
        "get_device_log_dir": S, "set_device_log_elf": "($self, elf_path)"}),
    ("KovaGlove", "kova_sdk.KovaGlove",
     "Intelligent data glove for robot teleoperation and human-computer interaction research, capturing "
     "real-time tactile and hand posture data.", {
         **COMMON_DEVICE, **PATH_METHODS, **{a: S for a, *_ in GLOVE},
         "emf_poses_rate_divider": S, "hand_model_path": S,
         "offline_pipeline": "(sn, hand_side, urdf_path=None)",
         "calibrate": "($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, on_feedback=None)",
         "calibrate_blocking": "($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, "
                               "on_feedback=None)",
         "sync_time": S, "get_device_log_dir": S, "set_device_log_elf": "($self, elf_path)", "reboot": S}),
    ("VedoZuvi", "kova_sdk.VedoZuvi",
     "Canonical Kova dexterous hand (5 fingers x 4 joints, USB CANopen) with optional tactile glove sub-module "
     "(USB CDC, 24x32 pressure)", {
         **COMMON_DEVICE, **{a: S for a, *_ in HAND1}, "device": "property",
         "connect_sn": '(sn, device_name="kova_hand")', "handedness_name": S, 
         "enable": S, "disable": S, "clear_all_faults": S, "set_all_effort_limit": "($self, amps)",
         "get_all_effort_limit": S, "get_all_diagnostics": S, "get_soft_limits": S, "read_joint_state": S,
         "joints": S, "fingers": S,
         "tactile": "property", "is_tactile_attached": S, "joint_command_publisher": S,
         "realtime_controller": "($self, filter)"}),
    ("VedoZuvi2", "kova_sdk.VedoZuvi2", "Kova Hand 2 dexterous hand (5 fingers x 4 joints)", {
        **COMMON_DEVICE, **PATH_METHODS, **{a: S for a, *_ in HAND2}, "device": "property",
        "handedness": S, "enable": MASK, "disable": MASK, "clear_fault": MASK, "set_origin": MASK,
        "clear_origin": MASK, "emergency_stop": S, "describe_error": "(code)", "effort_limit": S,
        "mit_params": S, "online_joints_count": S, "joints": S, "joint": "($self, joint_index)", "fingers": S,
        "joint_id_from_bus_node": "(bus_id, node_id)", "reboot": S}),
    ("FingerHandle", "kova_sdk.FingerHandle", "A finger handle providing access to its 4 joints.", {
        "j0": S, "j1": S, "j2": S, "j3": S, "joints": S}),
    ("JointHandle", "kova_sdk.JointHandle", "", {
        "label": "property", "index": "property", "effort_limit": S, "error_code": S, "status_word": S,
        "enable": S, "disable": S, "clear_fault": S, "set_origin": S, "clear_origin": S}),
    ("VedoZuviFingerHandle", "kova_sdk.VedoZuviFingerHandle", "Finger identifier with accessors for its 4 joints.",
     {"name": "property", "joints": S}),
    ("VedoZuviJointHandle", "kova_sdk.VedoZuviJointHandle", "Single joint identifier (label + index).",
     {"index": "property", "label": "property"}),
    ("VedoZuviJointDiagnostics", "kova_sdk.VedoZuviJointDiagnostics",
     "Per-joint diagnostics snapshot for VedoZuvi (cpp-native glove device).",
     {"bus_voltage": "property", "temperature": "property", "error_code": "property"}),
    ("JointCommandPublisher (hand 2)", "type(h2.joint_command().publish())", "Typed publisher for the joint_command topic.",
     {"send": "($self, joints)", "close": S}),
    ("HandModel", "kova_sdk.HandModel", "Which Kova hand model the qpos targets.", {}),
    ("RetargetSession", "kova_sdk.RetargetSession", "", {
        "for_hand": "($cls, hand_model, side)", "from_yaml": "($cls, config_path, hand_side, hand_model)",
        "step": "($self, keypoints)", "reset": S}),
    ("KovaGloveOfflinePipeline", "kova_sdk.KovaGloveOfflinePipeline", None, {
        "sn": "property", "hand_side": "property", "urdf_source": "property", "urdf_source_path": "property",
        "hand_joint_angles": S, "tip_poses": S, "hand_skeleton": S, "imu_data_palm": S, "imu_data_thumb": S,
        "imu_data_index": S, "imu_data_middle": S, "imu_data_ring": S, "imu_data_pinky": S}),
    *[(n, f"kova_sdk.{n}", None, {"compute": "($self, input)"})
      for n in ("OfflineImuDataResource", "OfflineHandJointAnglesResource", "OfflineTipPosesResource",
                "OfflineHandSkeletonResource")],
]
# Constructor text signatures; every other class of the tables refuses instantiation.
CONSTRUCTORS = {"KovaGlove": "(device)", "VedoZuvi": "(device)", "VedoZuvi2": "(device)"}
MODULE_KOVA_SDK = {"VedoZuviFingerHandle", "VedoZuviJointDiagnostics", "VedoZuviJointHandle"}
WITH_REPR = {"SdkManager", "KovaDevice", "KovaGlove", "VedoZuvi", "VedoZuvi2", "FingerHandle", "JointHandle",
             "VedoZuviFingerHandle", "VedoZuviJointHandle", "VedoZuviJointDiagnostics", "HandModel"}

CHILD = """
import inspect
from kova_sdk import KovaGlove, VedoZuvi, VedoZuvi2

DISALLOW = 1 << 7  # the interpreter's flag for classes without a constructor

def describe(cls):
    members = {}
    for name, v in vars(cls).items():
        if name.startswith("__"):
            continue
        if isinstance(v, (property,)) or type(v).__name__ == "getset_descriptor":
            members[name] = ["property", None, v.__doc__]
            continue
        f = getattr(cls, name)
        try:
            parsed = str(inspect.signature(f))
        except (TypeError, ValueError) as e:
            parsed = "unparsed: " + str(e)
        members[name] = [getattr(f, "__text_signature__", None), parsed, f.__doc__]
    return {"name": cls.__name__, "qualname": cls.__qualname__, "module": cls.__module__, "doc": cls.__doc__,
            "sig": cls.__text_signature__, "members": members, "no_ctor": bool(cls.__flags__ & DISALLOW),
            "repr": "__repr__" in vars(cls), "eq_identity": cls.__eq__ is object.__eq__,
            "hash_identity": cls.__hash__ is object.__hash__, "base": cls.__base__ is object}

d = connect(ADDRESS, "hand").device
m = SdkManager.instance()
g, h1, h2 = KovaGlove(d), VedoZuvi(d), VedoZuvi2(d)
j = h2.joint(0)
out = {"acc": {}, "cls": {}, "dev_acc": {}}
for expr in ACCESSOR_EXPRS:
    obj = eval(expr)
    cls = obj if isinstance(obj, type) else type(obj)
    info = describe(cls)
    if not isinstance(obj, type):
        again = eval(expr)
        info["fresh"] = again is not obj and again != obj
        info["module_attr"] = getattr(kova_sdk, cls.__name__, None) is cls
    out["acc"][expr] = info
for label, expr in CLASS_EXPRS:
    out["cls"][label] = describe(eval(expr))
for owner, name in DEVICE_ACCESSOR_NAMES:
    f = getattr(getattr(kova_sdk, owner), name)
    out["dev_acc"][owner + "." + name] = [f.__text_signature__, f.__doc__, type(getattr(eval({"KovaGlove": "g",
        "VedoZuvi": "h1", "VedoZuvi2": "h2"}[owner]), name)()).__name__]
out["winners"] = {
    "ip": [type(g.ip()) is not kova_sdk.IpResource, type(h2.ip()) is kova_sdk.IpResource],
    "joint_command": [type(h1.joint_command()) is not kova_sdk.JointCommandResource,
                      type(h2.joint_command()) is kova_sdk.JointCommandResource],
    "handedness": [type(h1.handedness()) is not kova_sdk.HandednessResource,
                   type(h2.handedness()) is kova_sdk.HandednessResource],
    "effort_limit": type(h2.effort_limit()).__name__,
    # the first-generation hand's publisher takes the name
    "publisher": [kova_sdk.JointCommandPublisher is type(h2.joint_command().publish()),
                  kova_sdk.JointCommandPublisher.__module__],
}
# argument errors come before any scan
out["connect_sn"] = [outcome(lambda: VedoZuvi.connect_sn()), outcome(lambda: VedoZuvi.connect_sn(5)),
                     outcome(lambda: VedoZuvi.connect_sn("x", device_name=None))]
emit(out)
"""


@pytest.fixture(scope="module")
def surface(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("surface")
    with simulator("hand2") as hand:
        code = (f"ADDRESS = {hand.address!r}\nACCESSOR_EXPRS = {[a[0] for a in ACCESSORS]!r}\n"
                f"CLASS_EXPRS = {[(c[0], c[1]) for c in CLASSES]!r}\n"
                f"DEVICE_ACCESSOR_NAMES = {[(o, a) for o, a, _ in DEVICE_ACCESSORS]!r}\n" + CHILD)
        [got] = run_ok(tmp, code)
    return got


def test_sixty_accessor_classes():
    assert len(ACCESSORS) == 60
    assert len({(a[1], a[0].split(".")[0]) for a in ACCESSORS}) == 60


@pytest.mark.parametrize("expr,name,doc,members,own_repr", ACCESSORS, ids=[a[0] for a in ACCESSORS])
def test_accessor_class(surface, expr, name, doc, members, own_repr):
    c = surface["acc"][expr]
    assert c["name"] == c["qualname"] == name and c["module"] == "builtins"
    if name in DOC_STARTS:
        assert c["doc"].startswith(doc)
    elif doc is None and name == "EmfPosesRateDividerResource":
        assert c["doc"] and "Path:" not in c["doc"]  # an SDK parameter: described, no path
    else:
        assert c["doc"] == doc
    assert c["sig"] is None and c["no_ctor"] and c["base"]
    assert c["eq_identity"] and c["hash_identity"]
    assert c["repr"] == own_repr
    assert {k: v[0] for k, v in c["members"].items()} == members
    for m, (_sig, parsed, mdoc) in c["members"].items():
        assert not (parsed or "").startswith("unparsed"), (m, parsed)
        start = METHOD_DOC_STARTS.get((name, m))
        if start:
            assert mdoc.startswith(start), (m, mdoc)
        elif m in ("subscribe", "subscribe_with_callback"):
            assert mdoc is None, (m, mdoc)  # the text signature alone
    if "fresh" in c:  # reached through an accessor: a new object each call
        assert c["fresh"]


@pytest.mark.parametrize("owner,name,doc", DEVICE_ACCESSORS, ids=[f"{o}.{a}" for o, a, _ in DEVICE_ACCESSORS])
def test_device_accessor_methods(surface, owner, name, doc):
    sig, got_doc, _ = surface["dev_acc"][f"{owner}.{name}"]
    assert sig == S and got_doc == doc


def test_shared_names_stand_for_the_later_class(surface):
    w = surface["winners"]
    assert w["ip"] == [True, True]
    assert w["joint_command"] == [True, True]
    assert w["handedness"] == [True, True]
    assert w["effort_limit"] == "DeviceEffortLimitResource"  # never EffortLimitResource
    assert w["publisher"] == [False, "kova_sdk"]


@pytest.mark.parametrize("label,_,doc,members", CLASSES, ids=[c[0] for c in CLASSES])
def test_device_and_handle_class(surface, label, _, doc, members):
    c = surface["cls"][label]
    name = label.split(" ")[0]
    assert c["name"] == c["qualname"] == name
    assert c["module"] == ("kova_sdk" if name in MODULE_KOVA_SDK else "builtins")
    if doc is None:
        assert c["doc"] is None
    else:
        assert (c["doc"] or "").startswith(doc), c["doc"]
    assert c["sig"] == CONSTRUCTORS.get(name)
    assert c["no_ctor"] == (name not in CONSTRUCTORS)
    assert c["repr"] == (name in WITH_REPR)
    assert c["base"]
    got = {k: ("property" if v[0] == "property" else v[0]) for k, v in c["members"].items()}
    if name == "HandModel":  # enumeration members are class attributes, not methods
        got = {k: v for k, v in got.items() if k not in ("VedoZuvi", "VedoZuvi2")}
    assert got == members
    for m, (_sig, parsed, _doc) in c["members"].items():
        assert m not in got or not (parsed or "").startswith("unparsed"), (m, parsed)


def test_connect_sn_argument_errors(surface):
    missing, wrong, name = surface["connect_sn"]
    assert missing == ["raise", "TypeError", "connect_sn() missing 1 required positional argument: 'sn'"]
    assert wrong[:2] == ["raise", "TypeError"] and wrong[2].startswith("argument 'sn': ")
    assert name[:2] == ["raise", "TypeError"] and name[2].startswith("argument 'device_name': ")


# KovaDevice methods and their summary lines.
KOVA_DEVICE_DOCS = {
    "resources": "Get the resource list", "get": "Get a resource value (synchronous, unified routing)",
    "set": "Set a resource value (synchronous, unified routing)", "params": "Get the list of all parameters",
    "topics": "Get the device-level topic list", "nodes": "Get the list of all nodes",
    "subscribe": "Subscribe to a topic stream", "publish": "Create a publish stream", "execute": "Execute an action",
    "save_params": "Save all parameters to disk", "disconnect": "Disconnect",
    "get_device_log_dir": "Get the storage directory for device log binary files",
    "set_device_log_elf": "Manually set the firmware ELF file path",
}


def test_kova_device_method_docstrings(surface):
    members = surface["cls"]["KovaDevice"]["members"]
    for name, summary in KOVA_DEVICE_DOCS.items():
        doc = members[name][2]
        # The summary, a description, then the four sections in order.
        assert doc.startswith(summary + "\n\n") and not doc[len(summary) + 2:].startswith("Args:"), (name, doc)
        at = [doc.find(f"\n\n{s}\n    ") for s in ("Args:", "Returns:", "Raises:", "Example:")]
        assert -1 not in at and at == sorted(at), (name, doc)
    assert "~/.kova/sdk/params/<device_sn>.toml" in members["save_params"][2]
    assert "~/.kova/logs/" in members["get_device_log_dir"][2] and "device_YYYY-MM-DD.bin" in members["get_device_log_dir"][2]


def test_hand2_publish_docstring_names_the_typed_publisher(surface):
    doc = surface["cls"]["VedoZuvi2"]["members"]["publish"][2]
    assert doc.startswith("Create a typed publisher for a named topic, for example \"joint_command\".")
    assert "`hand.joint_command().publish()`" in doc and "prefer" in doc


@pytest.mark.parametrize("name", ["KovaGlove", "VedoZuvi2", "VedoZuvi"])
def test_device_name_and_disconnect_docstrings(surface, name):
    # device_name carries no docstring; disconnect only its signature line.
    members = surface["cls"][name]["members"]
    assert members["device_name"] == ["property", None, None]
    assert members["disconnect"][0] == "($self)" and members["disconnect"][2] is None
