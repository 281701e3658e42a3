"""The first-generation hand's accessor surface, over a device of another kind (the class does not
check the device type): classes, docstrings, members, argument errors before any device access, and
the device's refusal of the hand's paths."""
import inspect

from read_support import run_ok, simulator

# accessor, path, members beside the shared shape's
TREE = [
    ("input_voltage", "input_voltage", ["get"]),
    ("temperature", "temperature", ["get"]),
    ("handedness", "handedness", ["get"]),
    ("firmware_version", "firmware_version", ["get"]),
    ("product_sn", "product_sn", ["get"]),
    ("joint_state", "joint/state", ["subscribe", "subscribe_with_callback"]),
    ("joint_target_position", "joint/target_position", ["set"]),
    ("joint_command", "joint_command", ["device", "publisher"]),
    ("tactile_status", "tactile/status", ["subscribe", "subscribe_with_callback"]),
    ("tactile_device_info", "tactile.device_info", ["get"]),
    ("tactile_handedness", "tactile.handedness", ["get"]),
    ("tactile_pressure_frame", "tactile/pressure_frame", ["subscribe", "subscribe_with_callback"]),
    ("tactile_diagnostics", "tactile.diagnostics", ["get"]),
]
SIGNATURES = {"get": "()", "set": "(value)", "subscribe": "()", "subscribe_with_callback": "(callback, on_error=None)",
              "publisher": "()"}
PROPERTIES = {"device"}


def surface(tmp_path, other):
    [got] = run_ok(tmp_path, f"""
        import inspect
        from kova_sdk import VedoZuvi
        d = connect("{other.address}", "other")
        h = VedoZuvi(d)
        out = {{"kw": type(VedoZuvi(device=d)).__name__,
                "bad": [outcome(lambda: VedoZuvi(5)), outcome(lambda: VedoZuvi())], "acc": {{}}}}
        for name in {[a for a, _, _ in TREE]!r}:
            r = getattr(h, name)()
            cls = type(r)
            members = sorted(k for k in vars(cls) if not k.startswith("__"))
            out["acc"][name] = {{
                "cls": cls.__name__, "doc": cls.__doc__, "acc_doc": getattr(VedoZuvi, name).__doc__,
                "members": members,
                "sigs": {{m: str(inspect.signature(getattr(r, m))) for m in members
                          if not isinstance(vars(cls)[m], property) and type(vars(cls)[m]).__name__ != "getset_descriptor"}},
                "module_attr": getattr(kova_sdk, cls.__name__, None) is cls,
                "fresh": getattr(h, name)() is not r and r != getattr(h, name)(),
                "new": outcome(lambda: cls()), "repr_own": "__repr__" in vars(cls)}}
        jt = h.joint_target_position()
        out["set_list"] = outcome(lambda: jt.set([0.0] * 20))
        out["get"] = outcome(lambda: h.temperature().get())
        emit(out)
        """)
    return got


def test_hand1_accessor_surface(tmp_path):
    with simulator("example") as other:
        got = surface(tmp_path, other)
    assert got["kw"] == "VedoZuvi"
    for bad in got["bad"]:
        assert bad[:2] == ["raise", "TypeError"] and "device" in bad[2]
    duplicated = {"HandednessResource", "JointCommandResource"}
    for name, path, members in TREE:
        a = got["acc"][name]
        assert a["doc"] == f"{name}\n\nPath: {path}"
        assert a["acc_doc"] == name
        assert a["members"] == members
        assert a["sigs"] == {m: SIGNATURES[m] for m in members if m not in PROPERTIES}
        assert a["fresh"] and not a["repr_own"]
        assert a["new"][:2] == ["raise", "TypeError"]
        # Two classes share these names; the module attribute is the second-generation hand's.
        if a["cls"] not in duplicated:
            assert a["module_attr"], name
    assert got["set_list"][:2] == ["raise", "TypeError"] and "value" in got["set_list"][2]
    # A device of another kind refuses the hand's paths in the SDK layers.
    assert got["get"][:2] == ["raise", "KovaException"]
