"""The JSON and parameter-store forms of every catalogue type, checked with independent readers:
jsonschema against the types' own JSON Schema documents, and Python's tomllib for the TOML files."""
import json
import math
import struct
import subprocess
import tomllib

from jsonschema import Draft7Validator

from conftest import dev_tool


def _tool(*args):
    return subprocess.run([dev_tool("kova_json_tool"), *args], check=True, capture_output=True).stdout


def _schemas():
    out = subprocess.run([dev_tool("kova_core_tool"), "schemas"], check=True, capture_output=True).stdout
    return {int(i): json.loads(text) for i, text in (line.split(b"\t", 1) for line in out.splitlines())}


def _lines(blob):
    return [(int(i), text) for i, text in (line.split(b"\t", 1) for line in blob.splitlines())]


def test_json_of_every_type_validates_against_its_schema():
    schemas = _schemas()
    samples = _lines(_tool("samples", "25", "7"))
    ids = {sid for sid, _ in samples}
    assert len(ids) == 97
    validators = {sid: Draft7Validator(schemas[sid]) for sid in ids}
    for sid, text in samples:
        value = json.loads(text)
        errors = list(validators[sid].iter_errors(value))
        assert not errors, (hex(sid), text[:200], errors[0].message)


def _f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _same(t, j, path):
    if isinstance(j, dict):
        assert isinstance(t, dict), path
        assert set(t) == set(j), path
        # Members in byte order of their names (the file puts sub-tables and then arrays of tables
        # after the plain members).
        tables = [k for k in t if isinstance(t[k], dict)]
        arrays = [k for k in t if isinstance(t[k], list) and t[k] and all(isinstance(e, dict) for e in t[k])]
        plain = [k for k in t if k not in tables and k not in arrays]
        for group in (plain, tables, arrays):
            assert group == sorted(group, key=lambda k: k.encode()), path
        for k in j:
            _same(t[k], j[k], f"{path}.{k}")
    elif isinstance(j, list):
        assert isinstance(t, list) and len(t) == len(j), path
        for i, (a, b) in enumerate(zip(t, j)):
            _same(a, b, f"{path}[{i}]")
    elif j is None:  # a non-finite float
        assert isinstance(t, float) and (math.isinf(t) or (math.isnan(t) and math.copysign(1.0, t) > 0)), (path, t)
    elif isinstance(j, float):
        # f32 members are stored widened exactly; the JSON text carries the f32's own digits.
        assert isinstance(t, float), path
        assert t == j or (t == _f32(t) and _f32(t) == _f32(j)), (path, t, j)
    else:
        assert type(t) is type(j) and t == j, (path, t, j)


def test_toml_file_round_trip(tmp_path):
    out = _tool("toml-write", "11")
    toml_text, json_lines = out.split(b"---\n", 1)
    values = _lines(json_lines)
    assert len(values) == 97
    path = tmp_path / "params.toml"
    path.write_bytes(toml_text)
    with open(path, "rb") as fh:
        doc = tomllib.load(fh)
    assert len(doc) == 97
    for sid, text in values:
        _same(doc[f"t{sid}"], json.loads(text), f"t{sid}")
    # Read back by the store's own reader: the same values, bit for bit.
    assert _lines(_tool("toml-read", str(path))) == values
