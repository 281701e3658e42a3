"""Hostile values on their way between Python and the parameter store or JSON: a damaged parameter
file is kept, what the store could not read back is refused at set(), deep nesting raises instead
of crashing, keys keep their NULs and a number beyond the largest double reads as None."""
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
    [log] = (tmp_path / ".kova" / "logs").glob("sdk_*.log")
    text = log.read_text()
    assert text.count("Failed to load SdkParamStore") == 1, text
    at = text.index("Failed to load SdkParamStore")
    warning = text[at:text.index(", using empty store for current user", at)]
    assert warning.startswith(f"Failed to load SdkParamStore for {SN}: Internal error: failed to parse param file "
                              f"{params / (SN + '.toml')}: "), warning
    assert warning.endswith(f"; the file was moved to {params / kept[0]}"), warning
