#!/usr/bin/env python3
"""Generates the Python value classes of _kova_sdk from the message catalogue: for every record
flagged py_class (plus the two Python-only records StatusWord and TactileSensorReading) the value
form held by the class, the <type>_to_py / <type>_from_py conversions, the class table
(docstring, properties, representation, length, constructor) and the registration.

Usage: generate_python.py OUT_DIR
Writes OUT_DIR/kova/py/values.hpp and OUT_DIR/py_values.cpp (only when changed).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue  # noqa: E402
import generate  # noqa: E402
from model import Field as F, Record  # noqa: E402

PRIMS = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "bool", "string", "bytes"}

# Records that exist only on the Python side.
PY_ONLY = [
    Record("StatusWord", module="status_word", py_class=True, fields=[
        F("ext_state", "u8"),
        F("position_limit_active", "bool"),
        F("velocity_limit_active", "bool"),
        F("current_limit_active", "bool"),
    ]),
    Record("TactileSensorReading", module="tactile_sensor_reading", py_class=True, fields=[
        F("x", "f32"),
        F("y", "f32"),
        F("z", "f32"),
    ]),
]

# Fields whose Python form is another record than the catalogue's.
FIELD_FORMS = {("JointDiagnosticsEntry", "status_word"): "StatusWord"}

# Constructors: parameters (a default makes one optional) and whether a hand-written step
# normalises the value after the fields are set.
CONSTRUCTORS = {
    "FrameHeader": (["seq", "timestamp_us", ("frame_id", '""')], False),
    "Vector3F64": (["x", "y", "z"], False),
    "Quaternion": (["x", "y", "z", "w"], False),
    "Pose": (["position", "orientation"], False),
    "EmfPose": (["pose", "confidence"], True),
    "EmfPoseArray": (["header", "poses"], True),
    "JointCommand": (["position", "velocity", "effort"], False),
    "MitParam": (["kp", "kd"], False),
    "ErrorStatus": (["warning", "deferred_stop", "immediate_stop", "fatal"], False),
    "ErrorLogEntry": (["error_code", "flags", "timestamp_us", "uptime_us"], False),
    "HwVersion": (["major", "minor", "patch"], False),
    # The command and parameter values that SET and PUBLISH take and no device hands out whole:
    # without a constructor they could never be sent from Python.
    "HandJointCommand": (["seq", "position", "velocity", "effort"], False),
    "JointCommandFrame": (["seq", "joints"], False),
    "MitParams": (["joints"], False),
    "EffortLimitVec": (["joints"], False),
}

# Classes with hand-written members (extend()) and with a hand-written representation.
EXTENDED = {"StatusWord", "TactileNodeData", "ImuData", "PointCloud", "Enc1CalibResult", "Enc2CalibResult"}
REPR_BY_HAND = {"StatusWord"}
# The one class with several lists that still has a length: it counts the bytes of data.
LEN_FIELD = {"PointCloud": "data"}

DOCS = {
    "FrameHeader": "Common frame header for timestamped data",
    "Vector3": "3D vector with f32 components",
    "Vector3F64": "3D vector with f64 components",
    "Quaternion": "Quaternion (f64)\n\nThe Python side always holds f64 components; an f32 quaternion received "
                  "from a device is widened to f64. Component order is (x, y, z, w), as in ROS.",
    "Pose": "Position and orientation in 3D space",
    "TactileFrame": "Processed tactile sensor frame",
    "TactileRawFrame": "Raw tactile sensor frame",
    "TactileZones": "Tactile data grouped by finger zones",
    "TactileResidual": "NC baseline continuous contact signal (24x31 row-major signed residual actual-μ-bias; "
                       "-1.0=invalid/masked taxel)",
    "TactileBinary": "NC baseline binary contact detection output (24x31 row-major; 1.0=contact, 0.0=no contact, "
                     "-1.0=invalid/masked taxel)",
    "PointCloud": "Point cloud data",
    "PointField": "Description of a single field in a point cloud",
    "ImuData": "IMU sensor data with orientation, angular velocity, and linear acceleration",
    "EmfPose": "EMF-derived pose with confidence score",
    "EmfPoseArray": "Array of EMF poses",
    "FingertipPose": "Fingertip pose with confidence",
    "FingertipPoses": "Array of fingertip poses",
    "FingerJointAngles": "Joint angles for a single finger",
    "HandJointAngles": "Joint angles for all fingers",
    "SkeletonJoint": "A single skeleton joint with pose and confidence",
    "HandSkeleton": "Hand skeleton with Handmark landmark joints",
    "FrameTransform": "A single coordinate frame transform",
    "FrameTransforms": "Collection of coordinate frame transforms",
    "JointEntry": "Single joint state snapshot (one element of JointState).",
    "JointState": "Aggregated joint state frame; variable-length up to 20 joints.\n\n"
                  "`num_joints` repeats the number of entries of `joints` as a redundant header field.",
    "JointStateEntry": "Single joint state (position / velocity / effort).",
    "JointStateFrame": "Whole-hand joint state frame (position/velocity/effort per joint); variable-length, "
                       "online joints only (look up by `nid`).",
    "JointCommand": "Single joint command — position + velocity + effort.",
    "JointCommandFrame": "Whole-hand joint command — seq + 20 per-joint commands.",
    "MitParam": "MIT control parameters for a single joint (kp, kd)",
    "MitParams": "Vectorized MIT params — variable-length list of MitParam",
    "EffortLimitVec": "Per-joint current limit (A) for all 20 joints.",
    "ControlModeVec": "Per-joint control mode (0=off 1=mit 2=pos 3=vel 4=current) for all 20 joints.",
    "StatusWord": "Joint status word (public view).\n\nOnly the low 16 bits of a joint's 32-bit status word are "
                  "public; the high 16 bits are internal diagnostics and never reach Python.",
    "JointDiagnosticsEntry": "Single joint diagnostics (status word / current / bus voltage / temperature / "
                             "error code).",
    "JointDiagnosticsFrame": "Whole-hand joint diagnostics frame; variable-length, online joints only "
                             "(look up by `nid`).",
    "Enc1CalibResult": "Encoder1 (motor-side) calibration result + module/system error codes.",
    "Enc1CalibResultVec": "Encoder 1 calibration results for all 20 joints.",
    "Enc2CalibResult": "Encoder2 (output-shaft limit) calibration result + module/system error codes.",
    "Enc2CalibResultVec": "Encoder 2 calibration results for all 20 joints.",
    "ErrorStatus": "Per-joint active error codes by severity.",
    "ErrorLog": "Per-joint error history (variable length).",
    "ErrorLogEntry": "One error history record. flags packs is_first_fault(bit0) + ts_unit(bit1, 0=boot/1=wall µs)",
    "HwVersion": "Hardware version (Major.Minor.Patch). All-zero = unprovisioned at factory.",
    "HandCommunicationDiagnostics": "Whole-hand 1Hz aggregated diagnostics across 5 fingers",
    "FingerCommunicationDiagnostics": "Per-finger L2/L3/per-node diagnostics",
    "NodeDiagnostics": "Per-node diagnostics",
    "TransferStats": "Per transfer-type stats",
    "TactileNodeArray": "Multi-node tactile frame (malvu-aggregated multi-finger payload)",
    "TactileNodeData": "Per-node tactile sensor payload (one entry per finger or sensor module)",
    "TactileSensorReading": "One tactile sensor channel's reading: force along X, Y and Z in N "
                            "(the little-endian i16 raw value divided by 100).",
    "HandJointState": "ROS sensor_msgs/JointState-style joint state; position always present, velocity / effort "
                      "optional (length 0 = channel not provided). Joint order is finger-major "
                      "({left,right}_finger{1..5}_joint{1..4}, ordered by vedozuvicpp finger x joint index).",
    "HandJointCommand": "ROS trajectory_msgs/JointTrajectoryPoint-inspired command; shared by SET "
                        "joint/target_position (seq may be 0) and PUB joint_command (seq client-incrementing for "
                        "drop detection)",
    "TactileStatus": "Health/availability of the paired tactile glove sub-module",
    "TactileGloveFrame": "Single tactile pressure frame (24x32 f32, flat ~3 KB)",
    "TactileDiagnostics": "Tactile glove diagnostics snapshot",
    "TactileDeviceInfo": "Tactile glove identity (TBIM SN, hw/fw revs)",
}

FIELD_DOCS = {
    ("StatusWord", "ext_state"): "Simplified state: 0=Init, 1=Ready, 2=Enabled, 3=Stopped (see `ext_state_name`).",
    ("StatusWord", "position_limit_active"): "Position command is being clamped by a soft/hard limit.",
    ("StatusWord", "velocity_limit_active"): "Velocity command is being clamped.",
    ("StatusWord", "current_limit_active"): "Current command hit the iq limit.",
}

records = dict(generate.records)
for r in PY_ONLY:
    records[r.name] = r
classes = [r for r in catalogue.RECORDS + catalogue.MESSAGES if r.py_class] + PY_ONLY


def fail(msg):
    sys.exit(f"catalogue (python): {msg}")


def parse(t):
    """('prim', p) | ('quat', 'f32'|'f64') | ('rec', name) | ('seq', inner) | ('array', n, inner)"""
    t = t.strip()
    if t in PRIMS:
        return ("prim", t)
    m = re.fullmatch(r"seq<(.+)>", t)
    if m:
        return ("seq", parse(m.group(1)))
    m = re.fullmatch(r"array<(\d+),(.+)>", t)
    if m:
        return ("array", int(m.group(1)), parse(m.group(2)))
    m = re.fullmatch(r"Quaternion<(f32|f64)>", t)
    if m:
        return ("quat", m.group(1))
    if t in records:
        return ("rec", t)
    fail(f"type {t!r} has no Python form")


def snake(name):
    return "quaternion" if name == "Quaternion" else records[name].module


def rec_cpp(name):
    return "s::Quaternion<double>" if name == "Quaternion" else f"s::{name}"


_differs = {}


def differs(name):
    """True when the Python value of the record is not the record itself."""
    if name in _differs:
        return _differs[name]
    r = records[name]
    if name in {p.name for p in PY_ONLY}:
        res = True
    elif name == "Quaternion":
        res = False
    else:
        res = any(FIELD_FORMS.get((name, f.name)) or type_differs(parse(f.type)) for f in r.fields)
    _differs[name] = res
    return res


def type_differs(t):
    k = t[0]
    if k == "prim":
        return False
    if k == "quat":
        return t[1] == "f32"
    if k == "rec":
        return differs(t[1])
    if k == "seq":
        return type_differs(t[1])
    return True  # array


def prim_cpp(p):
    return generate.PRIM[p]


def py_cpp(t):
    """C++ type of a field in the Python value."""
    k = t[0]
    if k == "prim":
        return prim_cpp(t[1])
    if k == "quat":
        return "Quaternion"
    if k == "rec":
        return t[1]  # pyv alias or struct
    if k == "seq":
        return f"std::vector<{py_cpp(t[1])}>"
    return f"std::vector<{py_cpp(t[2])}>"


def rec_type_cpp(t):
    """C++ type of a field in the record."""
    k = t[0]
    if k == "prim":
        return prim_cpp(t[1])
    if k == "quat":
        return f"s::Quaternion<{'float' if t[1] == 'f32' else 'double'}>"
    if k == "rec":
        return f"s::{t[1]}"
    if k == "seq":
        return f"std::vector<{rec_type_cpp(t[1])}>"
    return f"std::array<{rec_type_cpp(t[2])}, {t[1]}>"


def elem_to_py(t, src):
    """Expression converting a record element (an rvalue expression) to its Python value."""
    k = t[0]
    if k == "quat":
        return f"widen_quaternion({src})" if t[1] == "f32" else src
    if k == "rec" and differs(t[1]):
        return f"{snake(t[1])}_to_py({src})"
    return src


def field_to_py(rec, f):
    src = f"std::move(r.{f.name})"
    if FIELD_FORMS.get((rec, f.name)):
        return f"unpack_status_word(r.{f.name})"
    t = parse(f.type)
    k = t[0]
    if k in ("prim", "quat", "rec"):
        return elem_to_py(t, src)
    if k == "seq":
        if not type_differs(t[1]):
            return src
        return (f"map_elements<{py_cpp(t[1])}>(r.{f.name}, [](auto&& e) {{ return "
                f"{elem_to_py(t[1], 'std::move(e)')}; }})")
    inner = t[2]
    if not type_differs(inner):
        return f"std::vector<{py_cpp(inner)}>(r.{f.name}.begin(), r.{f.name}.end())"
    return (f"map_elements<{py_cpp(inner)}>(r.{f.name}, [](auto&& e) {{ return "
            f"{elem_to_py(inner, 'std::move(e)')}; }})")


def elem_from_py(t, src, out, w, indent):
    """Statements converting a Python element `src` into the record lvalue `out` (may return early)."""
    k = t[0]
    if k == "quat":
        w(f"{indent}{out} = {'narrow_quaternion(' + src + ')' if t[1] == 'f32' else 'std::move(' + src + ')'};")
    elif k == "rec" and differs(t[1]):
        w(f"{indent}{{")
        w(f"{indent}    auto x = {snake(t[1])}_from_py(std::move({src}));")
        w(f"{indent}    if (!x) return std::unexpected(std::move(x.error()));")
        w(f"{indent}    {out} = std::move(*x);")
        w(f"{indent}}}")
    else:
        w(f"{indent}{out} = std::move({src});")


def field_from_py(rec, f, w):
    name = f.name
    if FIELD_FORMS.get((rec, name)):
        w(f"    out.{name} = pack_status_word(v.{name});")
        return
    t = parse(f.type)
    k = t[0]
    if k in ("prim", "quat", "rec"):
        elem_from_py(t, f"v.{name}", f"out.{name}", w, "    ")
    elif k == "seq":
        if not type_differs(t[1]):
            w(f"    out.{name} = std::move(v.{name});")
        else:
            w(f"    out.{name}.reserve(v.{name}.size());")
            w(f"    for (auto& e : v.{name}) {{")
            w(f"        out.{name}.emplace_back();")
            elem_from_py(t[1], "e", f"out.{name}.back()", w, "        ")
            w("    }")
    else:
        n, inner = t[1], t[2]
        text = "array length mismatch" if inner[0] == "rec" else "Vec length does not match expected array size"
        if not type_differs(inner):
            w(f"    if (v.{name}.size() != {n}) return fixed_size_failure(\"{name}\", \"{text}\", v.{name});")
            w(f"    std::copy(v.{name}.begin(), v.{name}.end(), out.{name}.begin());")
        else:
            w("    {")
            w(f"        std::vector<{rec_type_cpp(inner)}> items;")
            w(f"        items.reserve(v.{name}.size());")
            w(f"        for (auto& e : v.{name}) {{")
            w("            items.emplace_back();")
            elem_from_py(inner, "e", "items.back()", w, "            ")
            w("        }")
            w(f"        if (items.size() != {n}) return fixed_size_failure(\"{name}\", \"{text}\", items);")
            w(f"        std::move(items.begin(), items.end(), out.{name}.begin());")
            w("    }")


def is_list(t):
    return t[0] in ("seq", "array") or (t[0] == "prim" and t[1] == "bytes")


def is_nested(t):
    return t[0] in ("rec", "quat")


def len_field_of(name):
    """The list __len__ counts: the one list of the class, or the exception's choice."""
    r = records[name]
    lists = [f.name for f in r.fields if is_list(field_form(r, f))]
    return LEN_FIELD.get(name) or (lists[0] if len(lists) == 1 else None)


def doc_of(name):
    doc = DOCS.get(name, "")
    if name in CONSTRUCTORS:
        params = []
        for p in CONSTRUCTORS[name][0]:
            params.append(f"{p[0]}=..." if isinstance(p, tuple) else p)
        doc = f"{name}({', '.join(params)})\n--\n\n" + doc
    return doc


def field_form(rec, f):
    if rec.generic:
        return ("prim", "f64")  # Quaternion: always f64 on the Python side
    form = FIELD_FORMS.get((rec.name, f.name))
    return ("rec", form) if form else parse(f.type)


def gen_header():
    out = []
    w = out.append
    w("// Generated from core/catalogue/catalogue.py by core/catalogue/generate_python.py. Do not edit.")
    w("#pragma once")
    w("")
    w("#include <array>")
    w("#include <cstdint>")
    w("#include <expected>")
    w("#include <span>")
    w("#include <string>")
    w("#include <string_view>")
    w("#include <vector>")
    w("")
    w('#include "kova/core/schemas.hpp"')
    w('#include "kit/convert.hpp"')
    w("")
    w("namespace kova::pyv {")
    w("")
    w("namespace s = kova::core::schemas;")
    w("")
    w("// The Python value of each record: the record itself where nothing differs, else its own struct.")
    w("using Quaternion = s::Quaternion<double>;")
    order = [n for n in generate.topo_order() if n in records and records[n].py_class] + [r.name for r in PY_ONLY]
    order = [n for n in order if n != "Quaternion"]
    pyonly = [r.name for r in PY_ONLY]
    order = pyonly + [n for n in order if n not in pyonly]
    for name in order:
        r = records[name]
        if not differs(name):
            w(f"using {name} = s::{name};")
            continue
        w(f"struct {name} {{")
        for f in r.fields:
            t = field_form(r, f)
            w(f"    {py_cpp(t)} {f.name}{{}};")
        w("};")
    w("")
    w("Quaternion widen_quaternion(const s::Quaternion<float>& q);")
    w("s::Quaternion<float> narrow_quaternion(const Quaternion& q);")
    w("StatusWord unpack_status_word(std::uint32_t w);")
    w("std::uint32_t pack_status_word(const StatusWord& s);")
    w("")
    w("// Record -> Python value (moves what it can) and Python value -> record (or the failure text of")
    w("// the first wrong fixed-size field, with the rejected list in debug notation).")
    for name in ["Quaternion"] + [n for n in order if n not in pyonly]:
        rc, sn = rec_cpp(name), snake(name)
        if name == "Quaternion" or not differs(name):
            w(f"inline {name} {sn}_to_py({rc}&& r) {{ return std::move(r); }}")
            w(f"inline std::expected<{rc}, std::string> {sn}_from_py({name}&& v) {{ return std::move(v); }}")
        else:
            w(f"{name} {sn}_to_py({rc}&& r);")
            w(f"std::expected<{rc}, std::string> {sn}_from_py({name}&& v);")
    w("")
    w("// Hand-written steps: constructors that normalise their value, and extra members.")
    for name, (_, post) in CONSTRUCTORS.items():
        if post:
            w(f"void normalise({name}& v);")
    for name in sorted(EXTENDED):
        w(f"void extend(pyk::ClassDef<{name}>& c);")
    for name in sorted(REPR_BY_HAND):
        w(f"std::string repr({const_ref(name)} v);")
    w("")
    w("// Calls f.template operator()<Record, Value>(to_py, from_py) for the class named `name` that mirrors")
    w("// a catalogue record; false for other names.")
    w("template <class F>")
    w("bool visit_value_class(std::string_view name, F&& f) {")
    for name in ["Quaternion"] + [n for n in order if n not in pyonly]:
        rc, sn = rec_cpp(name), snake(name)
        w(f"    if (name == \"{name}\") {{ f.template operator()<{rc}, {name}>(&{sn}_to_py, &{sn}_from_py); return true; }}")
    w("    return false;")
    w("}")
    w("")
    w("}  // namespace kova::pyv")
    w("")
    w("// The path API's dispatch rows by schema identifier, X(id, Type, to_py), in identifier order:")
    w("// device messages (GET, SUBSCRIBE, SET, PUBLISH), then host-computed outputs (SUBSCRIBE).")
    for kind, macro in (("device", "KOVA_PY_DEVICE_MESSAGES"), ("computed", "KOVA_PY_COMPUTED_MESSAGES")):
        rows = sorted((r for r in catalogue.MESSAGES if r.py_rows == kind), key=lambda r: r.schema_id)
        w(f"#define {macro}(X) \\")
        for r in rows:
            w(f"    X(0x{r.schema_id:04X}, {r.name}, {snake(r.name)}_to_py) \\")
        w("")
    w("namespace kova::pyk {")
    for name in ["Quaternion"] + order:
        w(f"KOVA_PY_CLASS(pyv::{name}, \"{name}\", {generate.cpp_str(doc_of(name))}, nullptr)")
    w("}  // namespace kova::pyk")
    w("")
    return "\n".join(out), order


def const_ref(name):
    return f"const {name}&"


def gen_source(order):
    out = []
    w = out.append
    w("// Generated from core/catalogue/catalogue.py by core/catalogue/generate_python.py. Do not edit.")
    w('#include "kova/py/values.hpp"')
    w("")
    w("#include <algorithm>")
    w("")
    w('#include "kova/core/debug_text.hpp"')
    w("")
    w("namespace kova::pyv {")
    w("")
    w("namespace {")
    w("")
    w("template <class Out, class In, class F>")
    w("std::vector<Out> map_elements(In& in, F&& f) {")
    w("    std::vector<Out> out;")
    w("    out.reserve(in.size());")
    w("    for (auto& e : in) out.push_back(f(std::move(e)));")
    w("    return out;")
    w("}")
    w("")
    w("template <class V>")
    w("std::unexpected<std::string> fixed_size_failure(std::string_view field, std::string_view text, const V& rejected) {")
    w("    std::string msg = \"field `\";")
    w("    msg += field;")
    w("    msg += \"`: \";")
    w("    msg += text;")
    w("    msg += \": \";")
    w("    kova::core::append_debug(msg, rejected);")
    w("    return std::unexpected(std::move(msg));")
    w("}")
    w("")
    w("}  // namespace")
    w("")
    for name in order:
        if name in {p.name for p in PY_ONLY} or not differs(name):
            continue
        r = records[name]
        rc, sn = rec_cpp(name), snake(name)
        w(f"{name} {sn}_to_py({rc}&& r) {{")
        w(f"    {name} v;")
        for f in r.fields:
            w(f"    v.{f.name} = {field_to_py(name, f)};")
        w("    return v;")
        w("}")
        w("")
        w(f"std::expected<{rc}, std::string> {sn}_from_py({name}&& v) {{")
        w(f"    {rc} out;")
        for f in r.fields:
            field_from_py(name, f, w)
        w("    return out;")
        w("}")
        w("")
    w("}  // namespace kova::pyv")
    w("")
    w("namespace kova::pyk {")
    w("")
    w("namespace {")
    w("")
    for name in ["Quaternion"] + order:
        r = records[name]
        V = f"pyv::{name}"
        forms = [(f, field_form(r, f)) for f in r.fields]
        # representation
        if name not in REPR_BY_HAND:
            w(f"std::string repr_{name}(const {V}& v) {{")
            w(f"    std::string s = \"{name}(\";")
            first = True
            for f, t in forms:
                if is_nested(t):
                    continue
                w(f"    s += \"{'' if first else ', '}{f.name}=\";")
                first = False
                w(f"    append_repr(s, v.{f.name});")
            w("    s += ')';")
            w("    return s;")
            w("}")
        len_field = len_field_of(name)
        if len_field:
            w(f"std::size_t len_{name}(const {V}& v) {{ return v.{len_field}.size(); }}")
        if name in CONSTRUCTORS:
            params, post = CONSTRUCTORS[name]
            w(f"PyObject* new_{name}(PyTypeObject*, PyObject* args, PyObject* kwargs) {{")
            w("    return guarded<PyObject*>(nullptr, [&] {")
            ps = []
            for p in params:
                ps.append(f"{{\"{p[0]}\", false}}" if isinstance(p, tuple) else f"{{\"{p}\"}}")
            w(f"        static constexpr Param params[] = {{{', '.join(ps)}}};")
            w(f"        PyObject* a[{len(params)}];")
            w(f"        bind(Signature{{\"{name}.__new__\", params}}, args, kwargs, a);")
            w(f"        {V} v{{}};")
            for i, p in enumerate(params):
                pname, default = (p if isinstance(p, tuple) else (p, None))
                conv = f"arg<decltype(v.{pname})>(a[{i}], \"{pname}\")"
                if default is not None:
                    w(f"        v.{pname} = a[{i}] ? {conv} : decltype(v.{pname})({default});")
                else:
                    w(f"        v.{pname} = {conv};")
            if post:
                w("        pyv::normalise(v);")
            w("        return wrap(std::move(v));")
            w("    });")
            w("}")
        w("")
    w("}  // namespace")
    w("")
    for name in ["Quaternion"] + order:
        r = records[name]
        V = f"pyv::{name}"
        w(f"KOVA_PY_CLASS_HOME({V})")
        w("template <>")
        w(f"void define<{V}>(ClassDef<{V}>& c) {{")
        props = []
        for f in r.fields:
            doc = FIELD_DOCS.get((name, f.name), "")
            props.append(f"field<&{V}::{f.name}>(\"{f.name}\", {generate.cpp_str(doc)})")
        w("    c.properties = {" + ", ".join(props) + "};")
        w(f"    c.repr = &{'pyv::repr' if name in REPR_BY_HAND else 'repr_' + name};")
        if len_field_of(name):
            w(f"    c.len = &len_{name};")
        if name in CONSTRUCTORS:
            w(f"    c.ctor = &new_{name};")
        if name in EXTENDED:
            w("    pyv::extend(c);")
        w("}")
        w("")
    w("}  // namespace kova::pyk")
    w("")
    return "\n".join(out)


def main():
    if len(classes) != 57:
        fail(f"expected 57 value classes, found {len(classes)}")
    for r in catalogue.RECORDS + catalogue.MESSAGES:
        if r.py_rows not in (None, "device", "computed"):
            fail(f"{r.name}: py_rows must be 'device', 'computed' or None")
        if r.py_rows and not (r.py_class and r.schema_id is not None):
            fail(f"{r.name}: dispatch rows need a schema identifier and a Python value class")
    for r in classes:
        if r.name not in DOCS:
            fail(f"{r.name} has no docstring")
    out_dir = sys.argv[1]
    header, order = gen_header()
    generate.write_if_changed(os.path.join(out_dir, "kova", "py", "values.hpp"), header)
    generate.write_if_changed(os.path.join(out_dir, "py_values.cpp"), gen_source(order))


if __name__ == "__main__":
    main()
