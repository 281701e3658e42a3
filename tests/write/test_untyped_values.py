"""Hostile values on their way between Python and the parameter store or JSON: a damaged parameter
file is kept, what the store could not read back is refused at set(), deep nesting raises instead
of crashing, keys keep their NULs and a number beyond the largest double reads as None; a float
JSON cannot carry is refused, never sent as null, and numpy values go as the plain ones. Beside them, every Python form of a value the
store can hold (numpy scalars and arrays, tuples) is stored as that plain value."""
import math
import tomllib

import numpy as np
import pytest

from read_support import rows_sim, run_ok  # noqa: F401 (a fixture)

SN = "KOVAROWS00000001"
TOO_DEEP = f"Internal error: cannot store SDK parameter 'deep': value nested deeper than 256 levels"


def nested(n, leaf=1):
    for _ in range(n):
        leaf = [leaf]
    return leaf


def nested_dict(n):
    d = {}
    for _ in range(n):
        d = {"a": d}
    return d


DEEP = 100_000
# (name, call on the conversions' test module, result or the exception type raised)
CONVERSIONS = [
    ("toml from 100000-deep list", lambda kt: kt.py_to_toml_to_py(nested(DEEP)), RecursionError),
    ("json from 100000-deep list", lambda kt: kt.py_to_json(nested(DEEP)), RecursionError),
    ("json from 100000-deep dict", lambda kt: kt.py_to_json(nested_dict(DEEP)), RecursionError),
    ("json text 100000 deep", lambda kt: kt.json_to_py(b"[" * DEEP + b"]" * DEEP), RecursionError),
    ("toml from 500-deep list", lambda kt: kt.py_to_toml_to_py(nested(500)) == nested(500), True),
    ("json from 999-deep list", lambda kt: kt.py_to_json(nested(999)), b"[" * 999 + b"1" + b"]" * 999),
    ("json NUL keys", lambda kt: kt.json_to_py(b'{"a":2,"a\\u0000b":1,"a\\u0000c":3}'),
     {"a": 2, "a\0b": 1, "a\0c": 3}),
    ("json NUL keys written", lambda kt: kt.py_to_json({"a\0b": 1, "a": 2}), b'{"a":2,"a\\u0000b":1}'),
    ("toml NUL keys", lambda kt: kt.toml_to_py('a = 2\n"a\\u0000b" = 1\n[t]\n"a\\u0000c" = 3\n'),
     {"a": 2, "a\0b": 1, "t": {"a\0c": 3}}),
    ("toml date-times as their text", lambda kt: kt.toml_to_py(
        'a = 1979-05-27T07:32:00Z\nb = [07:32:00, 1979-05-27]\n[t]\nc = 1979-05-27T07:32:00\n'),
     {"a": "1979-05-27T07:32:00Z", "b": ["07:32:00", "1979-05-27"], "t": {"c": "1979-05-27T07:32:00"}}),
    ("json 1e400 is None, the rest kept", lambda kt: kt.json_to_py(
        b'{"a":1e400,"b":[1,-1E+400,2.5,10e308],"c":"1e400","d":{"x":1.5e99999999999}}'),
     {"a": None, "b": [1, None, 2.5, None], "c": "1e400", "d": {"x": None}}),
    ("json limits of a double", lambda kt: kt.json_to_py(
        b"[1.7976931348623157e308,1.7976931348623159e308,1e-400,0e999999,123456789012345678901234567890]"),
     [1.7976931348623157e308, None, 0.0, 0.0, 1.2345678901234568e29]),
    ("json bad number still an error", lambda kt: kt.json_to_py(b"[1e400x]"), "KovaException"),
]


@pytest.mark.parametrize("call,want", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_conversions(kt, call, want):
    if isinstance(want, type) and issubclass(want, BaseException):
        with pytest.raises(want, match="maximum nesting depth of 1000 exceeded"):
            call(kt)
    elif want == "KovaException":
        with pytest.raises(Exception) as e:
            call(kt)
        assert type(e.value).__name__ == "KovaException" and str(e.value).startswith("JSON parse error: ")
    else:
        assert call(kt) == want


# What reaches a JSON resource: no float JSON cannot carry (its writer would send null, a value the
# caller did not mean), and every integer a JSON resource's get() can give back.
JSON_TEXTS = [
    ("finite floats", [0.0, -0.0, 1.5, 1.7976931348623157e308, 5e-324], b"[0.0,-0.0,1.5,1.7976931348623157e+308,5e-324]"),
    ("the 64-bit integers", [2**64 - 1, 2**63, -2**63, 0], b"[18446744073709551615,9223372036854775808,-9223372036854775808,0]"),
    ("nan", math.nan, "Serialization error"),
    ("inf in a dict", {"a": [1.0, {"b": math.inf}]}, "Serialization error"),
    ("-inf in a list", [-math.inf], "Serialization error"),
    ("beyond the 64-bit integers", [2**64], OverflowError),
    ("below them", {"a": -2**63 - 1}, OverflowError),
    # numpy's scalars and arrays as the plain values they hold, wherever they sit
    ("numpy scalars", [np.float32(1.5), np.float64(0.1), np.int64(-3), np.uint64(2**64 - 1), np.bool_(True),
                       np.float16(0.5)], b"[1.5,0.1,-3,18446744073709551615,true,0.5]"),
    ("numpy arrays", [np.array([1.5, 2.5]), np.array(1.5), np.array([[1], [2]], dtype=np.int16), np.array([], np.float32)],
     b"[[1.5,2.5],1.5,[[1],[2]],[]]"),
    ("numpy in a dict", {"kp": np.float32(5.0), "v": [np.int16(1), 2]}, b'{"kp":5.0,"v":[1,2]}'),
    ("numpy nan", {"a": np.float32("nan")}, "Serialization error"),
    ("numpy inf in an array", np.array([1.0, np.inf]), "Serialization error"),
    ("numpy long double", np.longdouble(1.5), TypeError("Cannot convert longdouble to JSON value")),
    ("numpy complex", [np.complex128(1)], TypeError("Cannot convert complex to JSON value")),
    ("numpy date", np.array(["2000-01-01"], dtype="datetime64[D]"), TypeError("Cannot convert date to JSON value")),
]


@pytest.mark.parametrize("value,want", [c[1:] for c in JSON_TEXTS], ids=[c[0] for c in JSON_TEXTS])
def test_json_text_holds_the_value_or_none_is_made(kt, value, want):
    if isinstance(want, bytes):
        assert kt.py_to_json(value) == want
    elif want is OverflowError:
        with pytest.raises(OverflowError, match="^int too big to convert$"):
            kt.py_to_json(value)
    elif isinstance(want, TypeError):
        with pytest.raises(TypeError) as e:
            kt.py_to_json(value)
        assert str(e.value) == str(want)
    else:
        with pytest.raises(Exception) as e:
            kt.py_to_json(value)
        assert (type(e.value).__name__, str(e.value)) == ("KovaException", want)


# Python forms of a value the parameter store holds: (code, what get() then gives); each is stored
# as the plain value, on the device and through the manager, and saved so.
STORED_FORMS = [
    ("np.float32(0.1)", 0.10000000149011612), ("np.float16(0.5)", 0.5), ("np.float64(0.1)", 0.1),
    ("np.int64(-3)", -3), ("np.uint8(200)", 200), ("np.uint64(2**63 - 1)", 2**63 - 1), ("np.bool_(True)", True),
    ("np.array(1.5)", 1.5), ("np.array(7, dtype=np.int16)", 7), ("np.array([1, 2], dtype=np.uint16)", [1, 2]),
    ("np.array([[1.5], [-0.0]])", [[1.5], [-0.0]]), ("(1, 2.5, 'x')", [1, 2.5, "x"]),
    ("[np.float32(0.5), (True, np.int8(-1))]", [0.5, [True, -1]]), ("()", []), ("1.5", 1.5), ("[1, 'a']", [1, "a"]),
]
# What the store cannot hold: refused, and a parameter never set stays unset (nothing stored, no file).
REFUSED_FORMS = [
    ("None", "TypeError", "Cannot convert NoneType to TOML value"),
    ("(1, None)", "TypeError", "Cannot convert NoneType to TOML value"),
    ("np.uint64(2**64 - 1)", "OverflowError", "int too big to convert"),
    ("np.longdouble(1.5)", "TypeError", "Cannot convert longdouble to TOML value"),
    ("np.complex128(1)", "TypeError", "Cannot convert complex to TOML value"),
    ("np.array(['2000-01-01'], dtype='datetime64[D]')", "TypeError", "Cannot convert date to TOML value"),
    ("Decimal('1.5')", "TypeError", "Cannot convert Decimal to TOML value"),
    ("{'a': 1}", "TypeError", "Cannot convert dict to TOML value"),
]


def test_every_form_of_a_stored_value_is_stored_plain(rows_sim, tmp_path):
    code = f"""
        import numpy as np
        from decimal import Decimal
        d = connect({rows_sim.address!r})
        m = SdkManager.instance()
        refused = []
        for i, (value, _, _) in enumerate({REFUSED_FORMS!r}):
            refused.append([outcome(lambda: d.set(f"never.r{{i}}", eval(value))),
                            outcome(lambda: m.set(f"dev.never.m{{i}}", eval(value)))])
        unset = [d.get(f"never.{{w}}{{i}}") for i in range({len(REFUSED_FORMS)}) for w in "rm"]
        d.save_params()  # nothing to save: no file
        stored = []
        for i, (value, _) in enumerate({STORED_FORMS!r}):
            d.set(f"forms.d{{i}}", eval(value))
            m.set(f"dev.forms.m{{i}}", eval(value))
            stored.append([[type(v).__name__, v] for v in (d.get(f"forms.d{{i}}"), m.get(f"dev.forms.m{{i}}"))])
        emit([refused, unset, stored])
        d.save_params()
        """
    [(refused, unset, stored)] = run_ok(tmp_path, code)
    params = tmp_path / ".kova" / "sdk" / "params"
    for (value, kind, text), got in zip(REFUSED_FORMS, refused):
        assert got == [["raise", kind, text]] * 2, value
    assert unset == [None] * 2 * len(REFUSED_FORMS)
    saved = tomllib.loads((params / "KOVAROWS00000001.toml").read_text())
    assert "never" not in saved
    for i, ((value, want), got) in enumerate(zip(STORED_FORMS, stored)):
        assert got == [[type(want).__name__, want]] * 2, value
        assert saved["forms"][f"d{i}"] == saved["forms"][f"m{i}"] == want, value
        if isinstance(want, float):
            assert math.copysign(1, saved["forms"][f"d{i}"]) == math.copysign(1, want), value


# (name, child code run after connecting as `d`, what it emits)
STORE = [
    ("too deep refused at set", "outcome(lambda: d.set('deep', nested(256)))", ["raise", "KovaException", TOO_DEEP]),
    ("100000 deep raises", "outcome(lambda: d.set('deep', nested(100000)))[:2]", ["raise", "RecursionError"]),
    ("nothing stored by refusals", "[d.get('deep'), d.get('keep')]", [None, None]),
    ("deepest accepted reads back", "[outcome(lambda: d.set('deep', nested(255)))[0], d.save_params(),"
                                    " d.get('deep') == nested(255)]", ["ok", None, True]),
]


def test_parameter_store(rows_sim, tmp_path):
    params = tmp_path / ".kova" / "sdk" / "params"
    params.mkdir(parents=True)
    damaged = 'keep = 1\nname = "x"\nnot a toml line\n'
    (params / f"{SN}.toml").write_text(damaged)
    code = ["def nested(n, leaf=1):", "    for _ in range(n):", "        leaf = [leaf]", "    return leaf",
            f"d = connect({rows_sim.address!r})", "out = {}",
            *[f"out[{name!r}] = {check}" for name, check, _ in STORE],
            "d.set('after', 2)", "d.save_params()", "emit(out)"]
    [got] = run_ok(tmp_path, "\n".join(code))
    for name, _, want in STORE:
        assert got[name] == want, name
    # The damaged file is kept beside the new one, untouched; the warning says where it went.
    kept = sorted(p.name for p in params.iterdir() if p.name != f"{SN}.toml")
    assert len(kept) == 1 and kept[0].startswith(f"{SN}.toml.unreadable-") and kept[0].endswith("Z"), kept
    assert (params / kept[0]).read_text() == damaged
    saved = (params / f"{SN}.toml").read_text()
    assert "after = 2" in saved and "keep" not in saved
    # Every day's file: a run that crosses midnight writes two.
    text = "".join(p.read_text() for p in sorted((tmp_path / ".kova" / "logs").glob("sdk_*.log")))
    assert text.count("Failed to load SdkParamStore") == 1, text
    at = text.index("Failed to load SdkParamStore")
    warning = text[at:text.index(", using empty store for current user", at)]
    assert warning.startswith(f"Failed to load SdkParamStore for {SN}: Internal error: failed to parse param file "
                              f"{params / (SN + '.toml')}: "), warning
    assert warning.endswith(f"; the file was moved to {params / kept[0]}"), warning
