"""The connection value classes: ConnectOptions, the two enumerations and the descriptors that the
SDK hands out (made here through the kit's test module)."""
import numpy as np
import pytest

import kova_sdk._kova_sdk as k

DEFAULT_REPR = ("ConnectOptions(timeout_ms=1000, retry_count=3, enable_bridge=true, "
                "auto_time_sync_interval_ms=Some(30000))")


def fields(o):
    return (o.timeout_ms, o.retry_count, o.enable_bridge, o.auto_time_sync_interval_ms)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (1000, 3, True, 30000)),
    ((500, 0, False), {}, (500, 0, False, 30000)),
    ((1, 2, True, None), {}, (1, 2, True, None)),
    ((), {"auto_time_sync_interval_ms": None}, (1000, 3, True, None)),
    ((), {"auto_time_sync_interval_ms": 0}, (1000, 3, True, 0)),  # refused only by connect
    ((), {"auto_time_sync_interval_ms": 2**64 - 1}, (1000, 3, True, 2**64 - 1)),
    ((), {"timeout_ms": 65535, "retry_count": np.uint16(7)}, (65535, 7, True, 30000)),
    ((), {"enable_bridge": np.bool_(False)}, (1000, 3, False, 30000)),
    ((0,), {"enable_bridge": False}, (0, 3, False, 30000)),
])
def test_connect_options_construct(args, kwargs, expected):
    o = k.ConnectOptions(*args, **kwargs)
    assert fields(o) == expected
    assert type(o.enable_bridge) is bool


@pytest.mark.parametrize("kwargs, error, text", [
    ({"timeout_ms": 70000}, OverflowError, "^out of range integral type conversion attempted$"),
    ({"timeout_ms": -1}, OverflowError, "^out of range integral type conversion attempted$"),
    ({"retry_count": 65536}, OverflowError, "^out of range integral type conversion attempted$"),
    ({"auto_time_sync_interval_ms": -1}, OverflowError, None),
    ({"auto_time_sync_interval_ms": 2**64}, OverflowError, None),
    ({"timeout_ms": "1000"}, TypeError, "^argument 'timeout_ms': "),
    ({"retry_count": 1.0}, TypeError, "^argument 'retry_count': "),
    ({"timeout_ms": None}, TypeError, "^argument 'timeout_ms': "),
    ({"enable_bridge": 1}, TypeError, "^argument 'enable_bridge': "),
    ({"enable_bridge": None}, TypeError, "^argument 'enable_bridge': "),
    ({"auto_time_sync_interval_ms": "30000"}, TypeError, "^argument 'auto_time_sync_interval_ms': "),
    ({"timeout": 1}, TypeError, r"^ConnectOptions.__new__\(\) got an unexpected keyword argument 'timeout'$"),
])
def test_connect_options_refuse(kwargs, error, text):
    with pytest.raises(error, match=text):
        k.ConnectOptions(**kwargs)


def test_connect_options_too_many_positionals():
    with pytest.raises(TypeError, match="positional arguments but 5 were given"):
        k.ConnectOptions(1, 2, True, None, 5)


def test_connect_options_repr():
    assert repr(k.ConnectOptions()) == DEFAULT_REPR
    assert repr(k.ConnectOptions(auto_time_sync_interval_ms=None)).endswith("auto_time_sync_interval_ms=None)")
    assert repr(k.ConnectOptions(7, 8, False, 0)) == (
        "ConnectOptions(timeout_ms=7, retry_count=8, enable_bridge=false, auto_time_sync_interval_ms=Some(0))")


def test_connect_options_writes():
    o = k.ConnectOptions()
    o.timeout_ms = 500
    o.enable_bridge = np.bool_(False)
    o.auto_time_sync_interval_ms = None
    assert fields(o) == (500, 3, False, None)
    o.auto_time_sync_interval_ms = 100
    assert o.auto_time_sync_interval_ms == 100
    for name, value, error, text in [
        ("timeout_ms", 70000, OverflowError, "^out of range integral type conversion attempted$"),
        ("enable_bridge", 1, TypeError, "^argument 'enable_bridge': "),
        ("retry_count", "3", TypeError, "^argument 'retry_count': "),
        ("auto_time_sync_interval_ms", -5, OverflowError, None),
    ]:
        with pytest.raises(error, match=text):
            setattr(o, name, value)
    assert fields(o) == (500, 3, False, 100)  # a failed write changes nothing
    for name in ("timeout_ms", "retry_count", "enable_bridge", "auto_time_sync_interval_ms"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(o, name)
    with pytest.raises(AttributeError):
        o.other = 1


def test_connect_options_class():
    c = k.ConnectOptions
    assert c.__doc__ == "Connection options"
    assert c.__text_signature__ == (
        "(timeout_ms=1000, retry_count=3, enable_bridge=True, auto_time_sync_interval_ms=...)")
    docs = {n: getattr(c, n).__doc__ for n in ("timeout_ms", "retry_count", "enable_bridge",
                                               "auto_time_sync_interval_ms")}
    assert docs == {
        "timeout_ms": "Timeout in milliseconds", "retry_count": "Number of retries",
        "enable_bridge": "Enable Zenoh Bridge (default True)",
        "auto_time_sync_interval_ms": "Background time-sync interval in milliseconds. None disables it. Default 30000.",
    }
    a, b = k.ConnectOptions(), k.ConnectOptions()
    assert a != b and a == a and hash(a) != hash(b)  # identity


def test_enumerations():
    H, T = k.Handedness, k.TransportType
    assert [(str(m), repr(m), int(m)) for m in (H.Left, H.Right)] == [
        ("left", "Handedness.Left", 0), ("right", "Handedness.Right", 1)]
    assert [(str(m), repr(m), int(m)) for m in (T.Usb, T.Udp, T.Zenoh, T.CppNative)] == [
        ("USB", "TransportType.Usb", 0), ("UDP", "TransportType.Udp", 1), ("Zenoh", "TransportType.Zenoh", 2),
        ("CppNative", "TransportType.CppNative", 3)]
    assert H.Left is H.Left and T.Zenoh is T.Zenoh
    assert H.__doc__ == (
        "Handedness (left / right) for bimanual devices.\n\n"
        "Used with `SdkManager.connect(handedness=...)` to discover and connect a\n"
        "device by side. Currently relies on the Kova Hand 2 firmware convention that\n"
        "the 4th character of the SN encodes the side ('J' = left / 'K' = right).")
    assert T.__doc__ == "Transport type enumeration"
    for cls in (H, T):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            class Sub(cls):  # noqa: F841
                pass


@pytest.mark.parametrize("a, b, equal", [
    (k.Handedness.Left, k.Handedness.Left, True),
    (k.Handedness.Left, k.Handedness.Right, False),
    (k.Handedness.Left, 0, True),
    (k.Handedness.Right, 1, True),
    (k.Handedness.Right, True, True),
    (k.Handedness.Left, np.int64(0), True),
    (k.Handedness.Left, 2**80, False),
    (k.Handedness.Left, 0.0, False),
    (k.Handedness.Left, "left", False),
    (k.Handedness.Left, k.TransportType.Usb, False),
    (k.TransportType.Udp, k.TransportType.Udp, True),
    (k.TransportType.Udp, 1, False),
    (k.TransportType.Usb, 0, False),
    (k.TransportType.Usb, k.TransportType.Zenoh, False),
])
def test_enumeration_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is (not equal)
    assert (b == a) is equal


@pytest.mark.parametrize("member", [k.Handedness.Left, k.TransportType.Usb])
def test_enumerations_unordered_and_unhashable(member):
    for op in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b):
        with pytest.raises(TypeError):
            op(member, member)
    with pytest.raises(TypeError):
        op(member, 1)
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        {member: 1}  # noqa: B018


def test_enumeration_values_from_the_sdk_are_new_equal_instances(kt):
    left, cpp = kt.handedness(0), kt.transport_type(3)
    assert left == type(left).Left and left is not type(left).Left and left == 0
    assert cpp == type(cpp).CppNative and repr(cpp) == "TransportType.CppNative"


# (maker arguments, repr, properties in order)
DESCRIPTORS = [
    ("time_sync_result", (-1500, 320, 2**64 - 1),
     "TimeSyncResult(offset_us=-1500, round_trip_us=320, synced_at_us=18446744073709551615)",
     {"offset_us": -1500, "round_trip_us": 320, "synced_at_us": 2**64 - 1}),
    ("discovered_device", ("KH2J0001", None, "192.168.1.20", "1.2.3", "192.168.1.20:8080", 1),
     "DiscoveredDevice(sn='KH2J0001', address='192.168.1.20:8080')",
     {"sn": "KH2J0001", "port": None, "ip": "192.168.1.20", "firmware_version": "1.2.3",
      "address": "192.168.1.20:8080"}),
    ("device_info", ("SN'1", "0.9"), "DeviceInfo(serial_number='SN'1', firmware_version='0.9')",
     {"serial_number": "SN'1", "firmware_version": "0.9"}),
    ("node_info", ("sensor",), "NodeInfo(path='sensor')", {"path": "sensor"}),
    ("topic", ("sensor/tactile_matrix", True, False), "Topic(path='sensor/tactile_matrix', can_sub=true, can_pub=false)",
     {"path": "sensor/tactile_matrix", "can_sub": True, "can_pub": False}),
    ("resource", ("joint/state", True, True, False, False, False),
     "Resource(path='joint/state', can_get=true, can_set=true, can_sub=false, can_pub=false, can_exec=false)",
     {"path": "joint/state", "can_get": True, "can_set": True, "can_sub": False, "can_pub": False,
      "can_exec": False}),
    ("resource", ("a", False, False, True, True, True),
     "Resource(path='a', can_get=false, can_set=false, can_sub=true, can_pub=true, can_exec=true)", None),
    ("param", ("sensor.gain", False, True), "Param(path='sensor.gain', can_get=false, can_set=true)",
     {"path": "sensor.gain", "can_get": False, "can_set": True}),
]


@pytest.mark.parametrize("maker, args, text, props", DESCRIPTORS)
def test_descriptors(kt, maker, args, text, props):
    v = getattr(kt, maker)(*args)
    assert repr(v) == text
    if props is None:
        return
    cls = type(v)
    names = [n for n in vars(cls) if not n.startswith("__")]
    assert names[:len(props)] == list(props)  # DiscoveredDevice ends with transport_type, checked below
    for name, value in props.items():
        assert getattr(v, name) == value and type(getattr(v, name)) is type(value)
        with pytest.raises(AttributeError):  # read-only
            setattr(v, name, value)
    with pytest.raises(TypeError):
        cls()


def test_discovered_device_transport_type(kt):
    d = kt.discovered_device("S", "/dev/ttyACM0", None, "1", "/dev/ttyACM0", 0)
    assert d.port == "/dev/ttyACM0" and d.ip is None
    assert d.transport_type == type(d.transport_type).Usb and repr(d.transport_type) == "TransportType.Usb"


def test_descriptor_classes():
    docs = {
        "DiscoveredDevice": "Discovered device information", "DeviceInfo": "Device information",
        "NodeInfo": "Node information", "Resource": "Resource descriptor", "TimeSyncResult": None,
        "Topic": "Topic descriptor\n\nA Topic represents a data stream accessible via the subscribe/publish methods.\n"
                 "The path uses `/` to separate node levels (e.g. `sensor/tactile_matrix`).",
        "Param": "Parameter descriptor\n\nA Param represents a configuration parameter accessible via the get/set "
                 "methods.\nThe path uses `.` to separate node levels (e.g. `sensor.gain`).",
    }
    for name, doc in docs.items():
        cls = getattr(k, name)
        assert cls.__doc__ == doc, name
        assert cls.__module__ == ("kova_sdk" if name == "TimeSyncResult" else "builtins"), name
    props = {"sn": "Serial number", "port": "USB port (if discovered over USB)",
             "ip": "IP address (if discovered over UDP)", "firmware_version": "Firmware version",
             "address": "Full address", "transport_type": "Transport type"}
    assert {n: getattr(k.DiscoveredDevice, n).__doc__ for n in props} == props
    assert k.TimeSyncResult.offset_us.__doc__ is None


def test_manager_path_method_docstrings():
    docs = {"get": "Get parameter value", "set": "Set parameter value", "execute": "Execute action",
            "publish": "Create publish stream", "subscribe": "Subscribe to topic stream"}
    for name, summary in docs.items():
        assert getattr(k.SdkManager, name).__doc__.split("\n")[0] == summary + " (via path routing)", name
