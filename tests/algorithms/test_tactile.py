"""Tactile pipeline algorithms against NumPy: contact model files written by NumPy (npz) and by a
small safetensors writer that follows the published format, the baseline network and residual step
against a float32 NumPy forward pass, the built-in mesh skinned against a NumPy oracle, and the
packed point cloud read back with a structured dtype."""

import importlib.util
import io
import json
import math
import os
import pathlib
import struct
import subprocess
import zipfile

import numpy as np
import pytest


def _dev_tool():
    spec = importlib.util.spec_from_file_location("kova_tests_conftest", pathlib.Path(__file__).resolve().parents[1] / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.dev_tool


dev_tool = _dev_tool()

CELLS = 744


def tool(cmd, req):
    out = subprocess.run([dev_tool("kova_tactile_tool"), cmd], input=json.dumps(req).encode(), capture_output=True)
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout)


# ---- fixtures ----

def calibration_arrays(rng):
    return {
        "z_threshold": rng.uniform(0.5, 3.0, CELLS).astype(np.float32),
        "valid_mask": (rng.uniform(0, 1, CELLS) > 0.1).astype(np.uint8),
        "state_mean": rng.normal(0, 0.3, 40).astype(np.float64),
        "state_std": rng.uniform(0.2, 2.0, 40).astype(np.float64),
        "thr_scale_user": np.array([1.25], np.float32),
        "bias_offset": rng.normal(0, 0.05, CELLS).astype(np.float32),
    }


def network_tensors(rng):
    def t(*shape, scale):
        return rng.normal(0, scale, shape).astype(np.float32)
    return {
        "fc1.weight": t(256, 40, scale=0.3), "fc1.bias": t(256, scale=0.1),
        "fc2.weight": t(256, 256, scale=0.08), "fc2.bias": t(256, scale=0.1),
        "mu_head.weight": t(744, 256, scale=0.08), "mu_head.bias": t(744, scale=0.1),
        "log_sigma_head.weight": t(744, 256, scale=0.08), "log_sigma_head.bias": t(744, scale=0.5),
    }


def write_safetensors(path, tensors, dtypes=None, shapes=None, raw_header=None):
    """The published layout: u64 LE header length, JSON header, then the tensor bytes."""
    dtypes, shapes = dtypes or {}, shapes or {}
    header, data = {"__metadata__": {"format": "pt"}}, b""
    for name, arr in tensors.items():
        raw = arr.astype("<f4").tobytes() if name not in dtypes else arr.astype(dtypes[name][1]).tobytes()
        header[name] = {"dtype": dtypes.get(name, ("F32",))[0], "shape": list(shapes.get(name, arr.shape)),
                        "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    h = raw_header if raw_header is not None else json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    pathlib.Path(path).write_bytes(struct.pack("<Q", len(h)) + h + data)


def make_model(tmp_path, rng, arrays=None, tensors=None, compressed=False, **st):
    arrays = calibration_arrays(rng) if arrays is None else arrays
    tensors = network_tensors(rng) if tensors is None else tensors
    write_safetensors(tmp_path / "contact.safetensors", tensors, **st)
    (np.savez_compressed if compressed else np.savez)(tmp_path / "contact.npz", **arrays)
    same_time(tmp_path)
    return arrays, tensors


def same_time(d, npz_offset_ns=0):
    t = 1_700_000_000 * 10**9
    os.utime(d / "contact.safetensors", ns=(t, t))
    os.utime(d / "contact.npz", ns=(t + npz_offset_ns, t + npz_offset_ns))


def errors(out):
    return [l for l in out["logs"] if l[0] == "ERROR"]


# ---- files ----

@pytest.mark.parametrize("writer", ["savez", "savez_compressed", "bzip2"])
def test_npz_loads_stored_deflated_and_bzip2(tmp_path, writer):
    rng = np.random.default_rng(1)
    arrays = calibration_arrays(rng)
    arrays["thr_scale_user"] = np.array([5.0], np.float32)
    write_safetensors(tmp_path / "contact.safetensors", network_tensors(rng))
    if writer == "bzip2":
        with zipfile.ZipFile(tmp_path / "contact.npz", "w", compression=zipfile.ZIP_BZIP2) as z:
            for k, v in arrays.items():
                b = io.BytesIO()
                np.lib.format.write_array(b, v)
                z.writestr(k + ".npy", b.getvalue())
    else:
        getattr(np, writer)(tmp_path / "contact.npz", **arrays)
    same_time(tmp_path)
    out = tool("load", {"dir": str(tmp_path)})
    assert not out["residual"]["incompatible"] and not out["residual"]["mlp_zero"]
    b = out["binary"]
    assert not b["incompatible"]
    assert b["thr_scale_user"] == 2.0
    np.testing.assert_array_equal(np.array(b["z_threshold"], np.float32), arrays["z_threshold"])
    np.testing.assert_array_equal(b["valid_mask"], arrays["valid_mask"])
    np.testing.assert_array_equal(b["state_std"], arrays["state_std"])
    np.testing.assert_array_equal(np.array(b["bias_offset"], np.float32), arrays["bias_offset"])
    assert [l[2] for l in out["logs"]] == [f"contact_baseline: loaded trained model from {tmp_path}/contact.safetensors"]
    assert out["logs"][0][:2] == ["INFO", "kova_sdk::algorithms::contact_baseline"]


def test_optional_arrays_default_and_scale_clamps_low(tmp_path):
    rng = np.random.default_rng(2)
    arrays = calibration_arrays(rng)
    del arrays["bias_offset"], arrays["thr_scale_user"]
    make_model(tmp_path, rng, arrays=arrays)
    b = tool("load", {"dir": str(tmp_path)})["binary"]
    assert b["thr_scale_user"] == 1.0 and b["bias_offset"] == [0.0] * CELLS and not b["incompatible"]
    arrays["thr_scale_user"] = np.array([0.1], np.float32)
    np.savez(tmp_path / "contact.npz", **arrays)
    same_time(tmp_path)
    assert tool("load", {"dir": str(tmp_path)})["binary"]["thr_scale_user"] == pytest.approx(0.3)
    # Big-endian arrays are read as well.
    arrays["z_threshold"] = arrays["z_threshold"].astype(">f4")
    np.savez(tmp_path / "contact.npz", **arrays)
    same_time(tmp_path)
    b = tool("load", {"dir": str(tmp_path)})["binary"]
    np.testing.assert_array_equal(np.array(b["z_threshold"], np.float32), arrays["z_threshold"].astype(np.float32))


def _npz_case(edit):
    def apply(tmp_path, rng):
        arrays = calibration_arrays(rng)
        edit(arrays)
        make_model(tmp_path, rng, arrays=arrays)
    return apply


def _st_case(**kw):
    def apply(tmp_path, rng):
        tensors = network_tensors(rng)
        if "drop" in kw:
            del tensors[kw["drop"]]
        make_model(tmp_path, rng, tensors=tensors, **{k: v for k, v in kw.items() if k != "drop"})
    return apply


def _raw_header(header):
    def apply(tmp_path, rng):
        np.savez(tmp_path / "contact.npz", **calibration_arrays(rng))
        (tmp_path / "contact.safetensors").write_bytes(header)
        same_time(tmp_path)
    return apply


def _set(arrays, k, v):
    arrays[k] = v


NPZ_CASES = [
    ("z_threshold 768", _npz_case(lambda a: _set(a, "z_threshold", np.ones(768, np.float32))),
     "contact_baseline: z_threshold length 768 != 744"),
    ("valid_mask bool", _npz_case(lambda a: _set(a, "valid_mask", np.ones(744, bool))),
     "npz field valid_mask: as u8: expected dtype uint8, found bool (|b1)"),
    ("valid_mask f32", _npz_case(lambda a: _set(a, "valid_mask", np.ones(744, np.float32))),
     "npz field valid_mask: as u8: expected dtype uint8, found float32 (<f4)"),
    ("state_mean f32", _npz_case(lambda a: _set(a, "state_mean", np.zeros(40, np.float32))),
     "npz field state_mean: as f64: expected dtype float64, found float32 (<f4)"),
    ("thr NaN", _npz_case(lambda a: _set(a, "thr_scale_user", np.array([np.nan], np.float32))),
     "npz field thr_scale_user: non-finite scalar NaN"),
    ("thr two", _npz_case(lambda a: _set(a, "thr_scale_user", np.array([1.0, 1.0], np.float32))),
     "npz field thr_scale_user: expected scalar (len 1), got len 2"),
    ("state_std missing", _npz_case(lambda a: a.pop("state_std")), "npz field state_std: missing"),
    ("state_std 39", _npz_case(lambda a: _set(a, "state_std", np.ones(39))), "contact_baseline: state_std length 39 != 40"),
]
WEIGHT_CASES = [
    ("fc1 transposed", _st_case(shapes={"fc1.weight": (40, 256)}),
     "baseline_mlp_fast: tensor fc1.weight shape [40, 256] != expected [256, 40]"),
    ("fc1 F16", _st_case(dtypes={"fc1.weight": ("F16", "<f2")}), "baseline_mlp_fast: tensor fc1.weight dtype F16 != F32"),
    ("mu_head missing", _st_case(drop="mu_head.bias"), "baseline_mlp_fast: tensor mu_head.bias: tensor not found"),
    ("header too long", _raw_header(struct.pack("<Q", 100_000_001) + b"{}"),
     "baseline_mlp_fast: parse safetensors: header length 100000001 exceeds the limit of 100000000 bytes"),
    ("header beyond file", _raw_header(struct.pack("<Q", 64) + b"{}"),
     "baseline_mlp_fast: parse safetensors: header length 64 beyond the file size of 10 bytes"),
    ("short file", _raw_header(b"\x01\x02"), "baseline_mlp_fast: parse safetensors: file of 2 bytes has no header length"),
    ("not JSON", _raw_header(struct.pack("<Q", 4) + b"nope"), "baseline_mlp_fast: parse safetensors: invalid header: "),
    ("offsets outside", _raw_header(struct.pack("<Q", 80) + json.dumps(
        {"fc1.bias": {"dtype": "F32", "shape": [256], "data_offsets": [0, 1024]}}).encode().ljust(80)),
     "baseline_mlp_fast: parse safetensors: tensor fc1.bias: data offsets [0, 1024] outside the 0 data bytes"),
]


def incompatible_line(kind, inner):
    what, word = ("contact model", "residual") if kind == "residual" else ("contact calibration", "binary")
    return (f"tactile_{kind}: {what} INCOMPATIBLE for sn=SN-TEST: Internal error: {inner}; expected 744-dim (24x31). "
            f"Fail-closed: NOT publishing {word} until a 744-dim contact model is provided (no all-zero 'no contact' output).")


@pytest.mark.parametrize("name,make,inner", NPZ_CASES + WEIGHT_CASES, ids=[c[0] for c in NPZ_CASES + WEIGHT_CASES])
def test_incompatible_texts(tmp_path, name, make, inner):
    make(tmp_path, np.random.default_rng(3))
    out = tool("load", {"dir": str(tmp_path)})
    errs = errors(out)
    assert out["residual"]["incompatible"]
    assert errs[0][1] == "kova_sdk::devices::kova_glove::handlers::tactile_residual"
    if inner.endswith(": "):  # the JSON reader's own text follows
        assert errs[0][2].startswith(incompatible_line("residual", inner).split(inner)[0] + inner)
    else:
        assert errs[0][2] == incompatible_line("residual", inner)
    weights_only = (name, make, inner) in WEIGHT_CASES
    # A broken weights file leaves the calibration of the same directory loadable.
    assert out["binary"]["incompatible"] == (not weights_only)
    assert len(errs) == (1 if weights_only else 2)
    if not weights_only:
        assert errs[1] == ["ERROR", "kova_sdk::devices::kova_glove::handlers::tactile_binary", incompatible_line("binary", inner)]


def test_unset_relative_or_missing_files_give_defaults_silently(tmp_path):
    rng = np.random.default_rng(4)
    make_model(tmp_path, rng)
    for d in [None, "", "relative/dir", str(tmp_path / "absent")]:
        out = tool("load", {"dir": d})
        assert not out["residual"]["incompatible"] and out["residual"]["mlp_zero"]
        assert not out["binary"]["incompatible"] and out["binary"]["z_threshold"] == ["inf"] * CELLS
        assert out["logs"] == []
    os.chdir(tmp_path.parent)
    assert tool("load", {"dir": tmp_path.name})["residual"]["mlp_zero"]


def test_interrupted_publish_fails_closed(tmp_path):
    make_model(tmp_path, np.random.default_rng(5))
    same_time(tmp_path, npz_offset_ns=1)
    out = tool("load", {"dir": str(tmp_path)})
    assert out["residual"]["incompatible"] and out["binary"]["incompatible"]
    inner = f"contact_baseline: npz newer than weights at {tmp_path}/contact.safetensors (interrupted publish?); skipping "
    assert [l[2] for l in out["logs"]] == [incompatible_line("residual", inner + "load"),
                                          incompatible_line("binary", inner + "calibration load")]
    same_time(tmp_path)
    out = tool("load", {"dir": str(tmp_path)})
    assert not out["residual"]["incompatible"] and not out["binary"]["incompatible"]


def test_hostile_members_and_files_are_bounded(tmp_path):
    rng = np.random.default_rng(6)
    make_model(tmp_path, rng)
    arrays = calibration_arrays(rng)
    # A member announcing 10^12 elements is refused from its header alone.
    with zipfile.ZipFile(tmp_path / "contact.npz", "w", compression=zipfile.ZIP_DEFLATED) as z:
        for k, v in arrays.items():
            b = io.BytesIO()
            np.lib.format.write_array(b, v)
            data = b.getvalue()
            if k == "z_threshold":
                data = data.replace(b"(744,)", b"(1000000000000,)")
            z.writestr(k + ".npy", data)
    same_time(tmp_path)
    out = tool("load", {"dir": str(tmp_path)})
    assert "contact_baseline: z_threshold length 1000000000000 != 744" in errors(out)[0][2]
    (tmp_path / "contact.npz").unlink()
    with zipfile.ZipFile(tmp_path / "contact.npz", "w") as z:
        for k, v in arrays.items():
            b = io.BytesIO()
            np.lib.format.write_array(b, v)
            z.writestr(k + ".npy", b.getvalue() + (b"\0" * 8 if k == "bias_offset" else b""))
    same_time(tmp_path)
    assert "npz field bias_offset: open: member holds more data than its array" in errors(tool("load", {"dir": str(tmp_path)}))[0][2]
    # Files over their bound are not read.
    with open(tmp_path / "contact.npz", "r+b") as f:
        f.truncate(17 << 20)
    same_time(tmp_path)
    assert f"read {tmp_path}/contact.npz: file of {17 << 20} bytes exceeds the limit of {16 << 20} bytes" in errors(
        tool("load", {"dir": str(tmp_path)}))[0][2]


NON_FINITE_ARRAYS = ["z_threshold", "state_mean", "state_std", "bias_offset"]
NON_FINITE_TENSORS = list(network_tensors(np.random.default_rng(0)))


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_parameters_make_the_model_incompatible(tmp_path, bad):
    """Every calibration array and every tensor: one NaN or infinity refuses the model, with the
    array and the index named; the calibration still loads when only a tensor is bad. A threshold
    of +infinity is the default's own "never in contact" and loads."""
    text = {"nan": "NaN", "inf": "inf", "-inf": "-inf"}[str(bad)]
    for name in NON_FINITE_ARRAYS + NON_FINITE_TENSORS:
        if name == "z_threshold" and bad == np.inf:
            continue
        rng = np.random.default_rng(11)
        arrays, tensors = calibration_arrays(rng), network_tensors(rng)
        target = arrays if name in arrays else tensors
        target[name] = target[name].copy()
        target[name].flat[7] = bad
        make_model(tmp_path, rng, arrays=arrays, tensors=tensors)
        out = tool("load", {"dir": str(tmp_path)})
        inner = (f"npz field {name}: non-finite value {text} at index 7" if name in arrays
                 else f"baseline_mlp_fast: tensor {name}: non-finite value {text} at index 7")
        assert out["residual"]["incompatible"], name
        assert errors(out)[0][2] == incompatible_line("residual", inner)
        assert out["binary"]["incompatible"] == (name in arrays), name


def test_a_threshold_of_plus_infinity_turns_a_cell_off(tmp_path):
    """The default's own value for a cell that never reports contact: a model may use it per cell."""
    rng = np.random.default_rng(11)
    arrays = calibration_arrays(rng)
    arrays["z_threshold"][[0, 7, 743]] = np.inf
    make_model(tmp_path, rng, arrays=arrays)
    out = tool("load", {"dir": str(tmp_path)})
    assert not out["residual"]["incompatible"] and not out["binary"]["incompatible"]
    assert [i for i, v in enumerate(out["binary"]["z_threshold"]) if v == "inf"] == [0, 7, 743]


def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    import socket
    s = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(path.parent)  # the socket name stays short wherever the test directory lies
    try:
        s.bind(path.name)
    finally:
        os.chdir(here)
    return s


def _device(path):
    path.symlink_to("/dev/zero")


@pytest.mark.parametrize("make_special", [_fifo, _socket, _device], ids=["fifo", "socket", "device"])
@pytest.mark.parametrize("which", ["contact.npz", "contact.safetensors"])
def test_files_that_are_not_regular_are_refused_at_once(tmp_path, make_special, which):
    """A FIFO would block the load for ever, a device node would be read: both are refused before
    they are opened, as an incompatible model."""
    make_model(tmp_path, np.random.default_rng(12))
    (tmp_path / which).unlink()
    keep = make_special(tmp_path / which)
    # The weights stay newer than the npz, so the load goes as far as reading.
    far = 4_000_000_000 * 10**9
    if which == "contact.npz":
        os.utime(tmp_path / "contact.safetensors", ns=(far, far))
    out = subprocess.run([dev_tool("kova_tactile_tool"), "load"], input=json.dumps({"dir": str(tmp_path)}).encode(),
                         capture_output=True, timeout=20)
    assert out.returncode == 0, out.stderr.decode()
    out = json.loads(out.stdout)
    assert out["residual"]["incompatible"]
    assert errors(out)[0][2] == incompatible_line("residual", f"read {tmp_path / which}: not a regular file")
    # The calibration needs only the npz.
    assert out["binary"]["incompatible"] == (which == "contact.npz")
    del keep


def test_reload_check_watches_both_files_every_30th_frame(tmp_path):
    make_model(tmp_path, np.random.default_rng(7))
    other = tmp_path / "other"
    other.mkdir()
    t = 1_700_000_000
    script = [
        {"frames": 30},                                                  # nothing changed
        {"touch": "contact.safetensors", "sec": t + 5, "nsec": 0},
        {"frames": 29},                                                  # due at frame 60
        {"frames": 1},
        {"touch": "contact.npz", "sec": t + 9, "nsec": 1},              # completing publish
        {"frames": 30},                                                  # frame 90
        {"dir": str(other)},
        {"frames": 30},                                                  # frame 120: new directory
        {"dir": None},
        {"frames": 30},                                                  # frame 150: unset
    ]
    out = tool("reload", {"dir": str(tmp_path), "script": script})
    assert out["reloads"] == [[60, f'Some("{tmp_path}")'], [90, f'Some("{tmp_path}")'], [120, f'Some("{other}")'],
                              [150, "None"]]


# ---- network and residual step ----

def oracle_forward(t, x):
    f = np.float32
    h1 = np.maximum(t["fc1.weight"] @ x + t["fc1.bias"], f(0))
    h2 = np.maximum(t["fc2.weight"] @ h1 + t["fc2.bias"], f(0))
    mu = t["mu_head.weight"] @ h2 + t["mu_head.bias"]
    s = t["log_sigma_head.weight"] @ h2 + t["log_sigma_head.bias"]
    sigma = np.maximum(s, f(0)) + np.log1p(np.exp(-np.abs(s))) + f(0.1)
    return mu.astype(f), sigma.astype(f)


def close(a, b, rel=1e-5):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    scale = max(np.abs(b).max(), 1e-3)
    assert np.all(np.abs(a - b) <= rel * np.maximum(np.abs(b), scale)), np.abs(a - b).max()


def test_network_matches_numpy_float32(tmp_path):
    rng = np.random.default_rng(8)
    _, tensors = make_model(tmp_path, rng)
    xs = rng.uniform(-5, 5, (12, 40)).astype(np.float32)
    out = tool("forward", {"dir": str(tmp_path), "inputs": xs.tolist()})
    for x, mu, sigma in zip(xs, out["mu"], out["sigma"]):
        omu, osig = oracle_forward(tensors, x)
        close(mu, omu)
        close(sigma, osig)


class OracleStep:
    def __init__(self, arrays, tensors):
        self.a, self.t = arrays, tensors
        self.prev, self.smoothed = None, None

    def reset(self):
        self.prev, self.smoothed = None, None

    def step(self, raw, q, t):
        a, f = self.a, np.float32
        q = np.asarray(q, np.float64)
        v = np.zeros(20)
        if self.prev is not None:
            dt = t - self.prev[1]
            v = np.clip((q - self.prev[0]) / (dt if dt > 1e-6 else 1.0), -50, 50)
        self.prev = (q, t)
        sd = np.where(np.isnan(a["state_std"]), 0.001, np.maximum(a["state_std"], 0.001))
        x = np.clip(((np.concatenate([q, v]) - a["state_mean"]) / sd).astype(f), f(-5), f(5))
        mu, sigma = oracle_forward(self.t, x)
        m = np.where(np.isfinite(mu), np.clip(mu, f(-2), f(2)), f(0))
        raw = np.asarray(raw, f)
        with np.errstate(invalid="ignore"):
            ok = (a["valid_mask"] != 0) & np.isfinite(raw) & (raw >= 0)
            res = np.where(ok, np.clip(raw - m, f(-2), f(2)), f(0)).astype(f)
        bias = a.get("bias_offset", np.zeros(CELLS, f))
        if self.smoothed is None:
            self.smoothed = (res - bias).astype(f)
        else:
            self.smoothed = (f(0.4) * (res - bias) + f(0.6) * self.smoothed).astype(f)
        score = np.maximum(self.smoothed, f(0)) / np.maximum(sigma, f(1e-6))
        resid = np.where(a["valid_mask"] != 0, res - bias, f(0))
        with np.errstate(invalid="ignore"):
            neg = raw < 0
        return np.where(neg, f(-1), resid), np.where(neg, f(-1), score)


def test_residual_steps_match_numpy(tmp_path):
    rng = np.random.default_rng(9)
    arrays, tensors = make_model(tmp_path, rng)
    oracle = OracleStep(arrays, tensors)
    frames, expect = [], []
    q = rng.normal(0, 0.5, 20)
    t = 10.0
    for k in range(8):
        if k == 5:
            frames.append({"reset": True})
            oracle.reset()
            continue
        raw = rng.uniform(-0.2, 2.5, CELLS).astype(np.float32)
        raw_j = raw.tolist()
        raw_j[3], raw_j[4] = "nan", "inf"
        q = q + rng.normal(0, 0.05, 20)
        t = t + (0.0 if k == 3 else 0.01)  # an equal timestamp divides by 1
        frames.append({"raw": raw_j, "q": q.tolist(), "t": t})
        raw_o = raw.copy()
        raw_o[3], raw_o[4] = np.nan, np.inf
        expect.append(oracle.step(raw_o, q, t))
    out = tool("steps", {"dir": str(tmp_path), "frames": frames})
    for (res, score), r, s in zip(expect, out["residual"], out["scores"]):
        close(r, res)
        close(s, score)


# ---- mesh, skinning, point cloud ----

def trs(t, q):
    x, y, z, w = np.asarray(q, np.float64) / np.linalg.norm(q)
    m = np.eye(4)
    m[:3, :3] = [[x*x + w*w - y*y - z*z, 2*(x*y - z*w), 2*(x*z + y*w)],
                 [2*(x*y + z*w), w*w - x*x + y*y - z*z, 2*(y*z - x*w)],
                 [2*(x*z - y*w), 2*(y*z + x*w), w*w - x*x - y*y + z*z]]
    m[:3, 3] = t
    return m


def quat_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw*bx + bw*ax + ay*bz - az*by, aw*by + bw*ay + az*bx - ax*bz,
                     aw*bz + bw*az + ax*by - ay*bx, aw*bw - ax*bx - ay*by - az*bz])


SKELETON = ["wrist", "", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"] + [
    f"{f}-finger-{b}" for f in ["index", "middle", "ring", "pinky"]
    for b in ["phalanx-proximal", "phalanx-intermediate", "phalanx-distal", "tip"]]
CHILD = [("thumb-metacarpal", "thumb-phalanx-proximal"), ("thumb-phalanx-proximal", "thumb-phalanx-distal"),
         ("thumb-phalanx-distal", "thumb-tip")] + [
    (f"{f}-finger-{a}", f"{f}-finger-{b}") for f in ["index", "middle", "ring", "pinky"]
    for a, b in [("metacarpal", "phalanx-proximal"), ("phalanx-proximal", "phalanx-intermediate"),
                 ("phalanx-intermediate", "phalanx-distal"), ("phalanx-distal", "tip")]]


def oracle_skin(mesh, joints, right):
    """Linear blend skinning of the built-in mesh (parents are all roots, mesh bind is identity)."""
    names = mesh["names"]
    idx = {n: i for i, n in enumerate(names)}
    bt = np.array(mesh["bind_translations"], np.float64)
    br = [np.asarray(q, np.float64) / np.linalg.norm(q) for q in mesh["bind_rotations"]]
    j = np.asarray(joints, np.float64)
    conv = np.stack([-j[:, 0], j[:, 2], j[:, 1]], 1) if right else np.stack([j[:, 0], j[:, 2], -j[:, 1]], 1)
    pos = bt.copy()
    for k, n in enumerate(SKELETON):
        if n:
            pos[idx[n]] = conv[k]
    rot = [q.copy() for q in br]
    child = {idx[a]: idx[b] for a, b in CHILD}
    tip = {idx[f"{f}-tip" if f == "thumb" else f"{f}-finger-tip"]:
           idx[f"{f}-phalanx-distal" if f == "thumb" else f"{f}-finger-phalanx-distal"]
           for f in ["thumb", "index", "middle", "ring", "pinky"]}
    for i in range(len(names)):
        if names[i] == "wrist":
            continue
        if i in child:
            d0, d1 = bt[child[i]] - bt[i], pos[child[i]] - pos[i]
            if np.linalg.norm(d0) > 1e-6 and np.linalg.norm(d1) > 1e-6:
                u0, u1 = d0 / np.linalg.norm(d0), d1 / np.linalg.norm(d1)
                if u0 @ u1 >= -0.99:
                    c = np.cross(u0, u1)
                    h = math.acos(np.clip(u0 @ u1, -1, 1)) / 2
                    r = np.append(c / np.linalg.norm(c) * math.sin(h), math.cos(h)) if np.linalg.norm(c) > 1.2e-7 else np.array([0, 0, 0, 1.0])
                    rot[i] = quat_mul(r, br[i])
        elif i in tip:
            rot[i] = rot[tip[i]]
    skin = [trs(pos[i], rot[i]) @ np.array(mesh["ibm"][i], np.float64).reshape(4, 4).T for i in range(len(names))]
    p = np.array(mesh["positions"], np.float64)
    out = np.zeros_like(p)
    for k in range(4):
        w = np.array([wv[k] for wv in mesh["weights"]], np.float64)
        b = np.array([jv[k] for jv in mesh["joints"]])
        for bone in np.unique(b[w != 0]):
            sel = (b == bone) & (w != 0)
            out[sel] += w[sel, None] * (p[sel] @ skin[bone][:3, :3].T + skin[bone][:3, 3])
    return np.stack([-out[:, 0], out[:, 2], out[:, 1]], 1) if right else np.stack([out[:, 0], -out[:, 2], out[:, 1]], 1)


def posed_skeleton(mesh, right, rng, bend):
    """Bone heads of the bind pose in the skeleton frame, fingers curled by `bend` radians."""
    idx = {n: i for i, n in enumerate(mesh["names"])}
    bt = np.array(mesh["bind_translations"], np.float64)
    j = np.zeros((21, 3))
    for k, n in enumerate(SKELETON):
        if not n:
            j[k] = rng.normal(0, 0.05, 3)
            continue
        p = bt[idx[n]].copy()
        if n != "wrist":
            # Curl towards the palm: rotate about x through the knuckle line, plus noise.
            c, s = math.cos(bend), math.sin(bend)
            y0 = -0.08
            dy, dz = p[1] - y0, p[2]
            if dy < 0:
                p[1], p[2] = y0 + c * dy - s * dz, s * dy + c * dz
            p += rng.normal(0, 0.002, 3)
        j[k] = [-p[0], p[2], p[1]] if right else [p[0], -p[2], p[1]]
    return j


@pytest.mark.parametrize("right", [False, True])
def test_skinning_matches_numpy_oracle(right):
    mesh = tool("mesh", {"right": right})
    rng = np.random.default_rng(10 + right)
    skeletons = [posed_skeleton(mesh, right, rng, b) for b in (0.0, 0.4, 1.1)]
    out = tool("skin", {"right": right, "joints": [s.tolist() for s in skeletons]})
    for s, posed in zip(skeletons, out["posed"]):
        np.testing.assert_allclose(np.array(posed), oracle_skin(mesh, s, right), atol=1e-5, rtol=0)


def zones_frame(ts, rng, lengths=(308, 50, 45, 60, 54, 55)):
    names = ["palm", "thumb", "index", "middle", "ring", "pinky"]
    return dict({"timestamp_us": ts}, **{n: rng.uniform(0, 1, k).astype(np.float32).tolist() for n, k in zip(names, lengths)})


@pytest.mark.parametrize("right", [False, True])
def test_point_cloud_layout_and_values(right):
    mesh = tool("mesh", {"right": right})
    rng = np.random.default_rng(20)
    sk = posed_skeleton(mesh, right, rng, 0.6)
    zones = [zones_frame(1000, rng), zones_frame(2000, rng), zones_frame(3000, rng)]
    out = tool("cloud", {"right": right, "skeleton": {"seq": 77, "timestamp_us": 2500, "joints": sk.tolist()},
                         "zones": zones})
    assert out["ok"]
    frame = "r_wrist" if right else "l_wrist"
    assert out["header"] == {"seq": 77, "timestamp_us": 2500, "frame_id": frame} and out["frame_id"] == frame
    assert out["point_stride"] == 16
    assert out["fields"] == [["x", 0, 7], ["y", 4, 7], ["z", 8, 7], ["pressure", 12, 7]]
    data = bytes.fromhex(out["data"])
    assert len(data) == 8416
    pts = np.frombuffer(data, np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("pressure", "<f4")]))
    assert len(pts) == 526
    posed = oracle_skin(mesh, sk, right)[np.array(mesh["taxel_vertex"])]
    np.testing.assert_allclose(np.stack([pts["x"], pts["y"], pts["z"]], 1), posed, atol=1e-5, rtol=0)
    chosen = zones[1]  # newest not later than the skeleton
    names = ["palm", "thumb", "index", "middle", "ring", "pinky"]
    want = [chosen[names[z]][k] for z, k in zip(mesh["taxel_zone"], mesh["taxel_zone_index"])]
    np.testing.assert_array_equal(pts["pressure"], np.array(want, np.float32))
    assert np.bincount(mesh["taxel_zone"]).tolist() == [288, 41, 43, 58, 52, 44]


def test_point_cloud_selection_and_refusals():
    mesh = tool("mesh", {"right": False})
    rng = np.random.default_rng(21)
    sk = posed_skeleton(mesh, False, rng, 0.2).tolist()

    def run(ts, zones, joints=sk):
        return tool("cloud", {"right": False, "skeleton": {"seq": 1, "timestamp_us": ts, "joints": joints}, "zones": zones})

    # Skeleton time 0: the newest frame, output time is its time.
    out = run(0, [zones_frame(5, rng), zones_frame(9, rng)])
    assert out["zones_ts"] == 9 and out["header"]["timestamp_us"] == 9
    # Every frame newer than the skeleton: the newest.
    assert run(3, [zones_frame(5, rng), zones_frame(9, rng)])["zones_ts"] == 9
    # A frame stamped 0 is never chosen by the time rule.
    assert run(7, [zones_frame(5, rng), zones_frame(0, rng), zones_frame(9, rng)])["zones_ts"] == 5
    # A zones frame more than five periods of its stream (each at least 10 ms) behind the skeleton
    # is no current reading: every point's pressure is NaN, the points and the time stay. The period
    # is the frame to frame one: an earlier stop of the stream does not lengthen it; a stream's first
    # frame is current until its second could have come (1.5 s).
    stream = [zones_frame(1_000_000 + 10_000 * k, rng) for k in range(10)]
    resumed = stream + [zones_frame(9_100_000 + 10_000 * k, rng) for k in range(3)]
    first = [zones_frame(1_000_000, rng)]
    for frames, behind, current in ((stream, 0, True), (stream, 50_000, True), (stream, 50_001, False), (stream, 3_500_000, False),
                                    (resumed, 50_000, True), (resumed, 60_000, False),
                                    (first, 494_000, True), (first, 1_500_000, True), (first, 1_500_001, False)):
        last = frames[-1]["timestamp_us"]
        out = run(last + behind, frames)
        assert out["ok"] and out["header"]["timestamp_us"] == last + behind
        pressure = np.frombuffer(bytes.fromhex(out["data"]), "<f4")[3::4]
        assert len(pressure) == 526
        assert (not np.isnan(pressure).any()) if current else np.isnan(pressure).all(), behind
    # No valid zones: waiting; a legacy frame after valid ones empties the cache.
    assert run(7, [])["waiting"]
    legacy = zones_frame(6, rng, (308, 60, 54, 60, 54, 55))
    assert run(7, [zones_frame(5, rng), legacy])["waiting"]
    # 20 joints: warning, no output.
    out = run(7, [zones_frame(5, rng)], sk[:20])
    assert not out["ok"] and ["WARN", "kova_sdk::devices::kova_glove::handlers::tactile_point_cloud",
                              "tactile_point_cloud: skeleton joint count 20 < 21"] in out["logs"]


ZONE_NAMES = ["palm", "thumb", "index", "middle", "ring", "pinky"]
ZONE_LENGTHS = (308, 50, 45, 60, 54, 55)


def freshness_oracle(frames, ts, now):
    """Which cached zones frame a skeleton stamped `ts` at host time `now` takes, and whether its
    pressures count as current, from the rules: the bound is five periods of the stream (each at
    least 10 ms; the lower median of its newest five frame intervals by stamp, by arrival where the
    stamps show none; 1.5 s before any shows), and at least twice the second longest gap between
    arrivals that ended within 2 s of the newest one and after which the next frame came within
    2 ms (that part at most 1 s; one stop does not lengthen it); frames that arrived longer ago than the bound are
    not chosen from (the newest is taken when none is left) and give no pressures; among the
    others the newest not stamped 0 nor later than the skeleton, else the newest; and the stamps
    must not show it more than the bound behind the skeleton either. frames: [(stamp, arrived)]."""
    def intervals(times):
        out, later = [], None
        for t in reversed(times):
            if len(out) == 5:
                break
            if t is None:
                continue
            if later is not None and later > t:
                out.append(later - t)
            later = t
        return out
    iv = intervals([s or None for s, _ in frames]) or intervals([a for _, a in frames])
    bound = 5 * max(sorted(iv)[(len(iv) - 1) // 2], 10_000) if iv else 1_500_000
    # A gap counts once the frame after it came back to back (within 2 ms): a link handing over
    # frames it held; the newest gap has no such frame yet.
    arr = [a for _, a in frames]
    gaps = [max(0, arr[i + 1] - arr[i]) for i in range(len(arr) - 2)
            if arr[i + 2] - arr[i + 1] <= 2_000 and arr[i + 1] >= arr[-1] - 2_000_000]
    if iv and len(gaps) > 1:
        bound = max(bound, min(2 * sorted(gaps)[-2], 1_000_000))
    fresh = [i for i, (_, a) in enumerate(frames) if now - a <= bound]
    chosen = len(frames) - 1
    if fresh and ts:
        chosen = next((i for i in reversed(fresh) if frames[i][0] and frames[i][0] <= ts), fresh[-1])
    stamp, arrived = frames[chosen]
    lag = ts - stamp if ts and stamp and ts >= stamp else 0
    return chosen, max(0, now - arrived) <= bound and lag <= bound, ts or stamp


def test_point_cloud_freshness_by_arrival_and_stamps():
    """Generated streams that stop or run, stamped steadily, stamped 0 (all or some), or with the
    device clock stepped either way at some frame; skeletons at and around the bound, stamped 0,
    late or after a step: the chosen frame, its pressures or none, and the output time follow the
    rules."""
    from hypothesis import given, settings, HealthCheck, strategies as st

    mesh = tool("mesh", {"right": True})
    sk = posed_skeleton(mesh, True, np.random.default_rng(22), 0.3).tolist()
    steps = [-600_000_000, -10_000_000, -10_000, 0, 10_000, 10_000_000, 600_000_000]

    @st.composite
    def case(draw):
        # A link that batches: `burst` frames arrive back to back, every `burst` periods (in some
        # cases the stream stops once, for `stop` periods, before its last `tail` bursts).
        burst = draw(st.sampled_from([1, 1, 2, 3, 5, 8]))
        n = draw(st.integers(1, 10) if burst == 1 else st.integers(burst + 1, 4 * burst))
        period = draw(st.sampled_from([1000, 10_000, 33_333, 500_000]))
        jitter = draw(st.lists(st.integers(0, period), min_size=n, max_size=n))
        arrived = sorted(1_000_000 + period * k + j for k, j in enumerate(jitter))
        if burst > 1:
            arrived = [1_000_000 + period * burst * (k // burst + 1) + k % burst for k in range(n)]
        stop, tail = draw(st.sampled_from([0, 0, 20, 150])), draw(st.integers(1, 3))
        arrived = [a + (stop * period if k >= n - tail * burst else 0) for k, a in enumerate(arrived)]
        offset = 1_700_000_000_000_000
        step_at, step = draw(st.integers(0, n)), draw(st.sampled_from(steps))
        mode = draw(st.sampled_from(["steady", "zero", "some_zero"]))
        stamps = []
        for k, a in enumerate(arrived):
            stamp = a + offset + (step if k >= step_at else 0)
            if mode == "zero" or (mode == "some_zero" and draw(st.booleans())):
                stamp = 0
            stamps.append(stamp)
        gap = draw(st.one_of(st.sampled_from([0, 20_000, 49_999, 50_000, 50_001, 200_000, 1_499_999, 1_500_001,
                                              2_499_999, 2_500_001, 10_000_000]), st.integers(0, 5_000_000),
                             # about the bound the bursts justify
                             st.sampled_from([burst * period, 2 * burst * period - 1, 2 * burst * period + 1, 999_999,
                                              1_000_001])))
        now = arrived[-1] + gap
        after = step if step_at == n else 0  # a step after the last frame, before the skeleton
        ts = draw(st.one_of(st.just(0), st.sampled_from([0, 30_000, 200_000]).map(
            lambda late: now + offset + (step if step_at < n else 0) + after - late)))
        return list(zip(stamps, arrived)), ts, now

    @settings(max_examples=150, derandomize=True, database=None, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(case())
    def check(c):
        check_cloud_freshness(mesh, sk, *c)

    check()


def check_cloud_freshness(mesh, sk, frames, ts, now):
    """The tool's cloud for cached zones `frames` [(stamp, arrived)], a skeleton stamped `ts` and
    host time `now` takes the frame, the pressures or none, and the time the oracle gives."""
    zones = [dict({"timestamp_us": s, "arrived_us": a},
                  **{z: [float(1000 * k + 100 * i + j % 7) for j in range(m)] for i, (z, m) in enumerate(zip(ZONE_NAMES, ZONE_LENGTHS))})
             for k, (s, a) in enumerate(frames)]
    out = tool("cloud", {"right": True, "skeleton": {"seq": 5, "timestamp_us": ts, "joints": sk}, "zones": zones,
                         "now_us": now})
    chosen, current, out_ts = freshness_oracle(frames, ts, now)
    assert out["ok"]
    assert out["zones_ts"] == frames[chosen][0] and out["header"]["timestamp_us"] == out_ts
    pressure = np.frombuffer(bytes.fromhex(out["data"]), "<f4")[3::4]
    if not current:
        assert np.isnan(pressure).all()
        return
    want = [zones[chosen][ZONE_NAMES[z]][k] for z, k in zip(mesh["taxel_zone"], mesh["taxel_zone_index"])]
    np.testing.assert_array_equal(pressure, np.array(want, np.float32))


def test_point_cloud_freshness_at_its_edges():
    """Pairs of cases one microsecond apart across each edge of the rules (the oracle must tell each
    pair apart, so the pair sits on the edge): a batch's next frame 2000 or 2001 us after the gap;
    a frame exactly as old as the bound or 1 us older; a skeleton exactly the bound or 1 us past
    the chosen frame's stamp; and a skeleton stamped between frames, which takes an older one."""
    mesh = tool("mesh", {"right": True})
    sk = posed_skeleton(mesh, True, np.random.default_rng(22), 0.3).tolist()
    off = 1_700_000_000_000_000

    def batches(step):  # 3 frames a batch, every 300 ms, stamped 0
        return [(0, 1_000_000 + 300_000 * b + step * i) for b in range(5) for i in range(3)]

    def steady(n=12):  # 10 ms apart, stamped steadily
        return [(off + 1_000_000 + 10_000 * k, 1_000_000 + 10_000 * k) for k in range(n)]

    s = steady()
    pairs = [
        ((batches(2000), 0, batches(2000)[-1][1] + 100_000), (batches(2001), 0, batches(2001)[-1][1] + 100_000)),
        ((s, 0, s[-1][1] + 50_000), (s, 0, s[-1][1] + 50_001)),
        ((s, s[-1][0] + 50_000, s[-1][1]), (s, s[-1][0] + 50_001, s[-1][1])),
    ]
    for a, b in pairs:
        assert freshness_oracle(*a)[1] != freshness_oracle(*b)[1], (a[1:], b[1:])
        check_cloud_freshness(mesh, sk, *a)
        check_cloud_freshness(mesh, sk, *b)
    older = (s, s[-4][0] + 5_000, s[-1][1] + 1_000)
    assert freshness_oracle(*older)[0] == len(s) - 4
    check_cloud_freshness(mesh, sk, *older)


def test_corrupted_files_never_crash(tmp_path):
    """Random byte damage to either file loads or is refused as incompatible; nothing else."""
    rng = np.random.default_rng(30)
    make_model(tmp_path, rng, compressed=True)
    good = {n: (tmp_path / n).read_bytes() for n in ("contact.npz", "contact.safetensors")}
    for k in range(40):
        name = ("contact.npz", "contact.safetensors")[k % 2]
        data = bytearray(good[name])
        # Damage near the start (headers, directory) as often as anywhere else.
        for _ in range(int(rng.integers(1, 6))):
            pos = int(rng.integers(0, 200 if rng.random() < 0.5 else len(data)))
            data[pos] = int(rng.integers(0, 256))
        if rng.random() < 0.2:
            data = data[: int(rng.integers(0, len(data)))]
        (tmp_path / name).write_bytes(bytes(data))
        same_time(tmp_path)
        out = tool("load", {"dir": str(tmp_path)})
        if out["residual"]["incompatible"]:
            assert "INCOMPATIBLE" in errors(out)[0][2]
        (tmp_path / name).write_bytes(good[name])
