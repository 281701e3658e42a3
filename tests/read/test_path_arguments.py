"""File-system paths given to the API with an embedded NUL: the system would cut such a path at the
NUL and open another file, so every one is refused as Python's own file functions refuse it
(ValueError "embedded null byte") before anything is opened, given as str or as bytes."""
import os
import pathlib

from read_support import glove_sim, rows_sim, run_child, run_ok  # noqa: F401 (fixtures)


def test_every_path_argument_refuses_an_embedded_nul(rows_sim, glove_sim, tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("keep")
    cut = str(notes) + "\0"
    [got] = run_ok(tmp_path, f"""
        from kova_sdk import KovaGlove, RetargetSession, Handedness, HandModel, TopicRecorder
        cut = {cut!r}
        cutb = {os.fsencode(cut)!r}
        d = connect({rows_sim.address!r})
        g = connect({glove_sim.address!r}, "glove")

        async def start():
            return [outcome(lambda: TopicRecorder().start(cut + ".mcap")),
                    outcome(lambda: TopicRecorder().start(cutb + b".mcap"))]

        rec_str, rec_bytes = asyncio.run(start())
        emit({{
            "recording output": rec_str,
            "recording output bytes": rec_bytes,
            "symbol file bytes": outcome(lambda: d.set_device_log_elf(cutb + b".elf")),
            "urdf bytes": outcome(lambda: KovaGlove.offline_pipeline("X", "right", urdf_path=cutb + b".urdf")),
            "retargeting config bytes": outcome(lambda: RetargetSession.from_yaml(cutb + b".yaml", Handedness.Right,
                                                                                  HandModel.VedoZuvi)),
            "symbol file": outcome(lambda: d.set_device_log_elf(cut + ".elf")),
            "urdf": outcome(lambda: KovaGlove.offline_pipeline("X", "right", urdf_path=cut + ".urdf")),
            "retargeting config": outcome(lambda: RetargetSession.from_yaml(cut + ".yaml", Handedness.Right,
                                                                            HandModel.VedoZuvi)),
            # Parameters naming files the SDK opens, on the generic road and the typed member.
            "hand model parameter": outcome(lambda: g.set("calibration.hand_model_path", cut + ".urdf")),
            "profile model parameter": outcome(lambda: g.set("calibration.hand_model_paths.vedozuvi", cut + ".urdf")),
            "tactile model parameter": outcome(lambda: g.set("algorithms.tactile_binary.model_dir", cut)),
            "hand model member": outcome(lambda: g.hand_model_path().set(cut + ".urdf")),
            "parameters kept": [g.get("calibration.hand_model_path"), g.get("algorithms.tactile_binary.model_dir")],
        }})
        """)
    assert got.pop("parameters kept") == [None, None]
    for name, result in got.items():
        assert result == ["raise", "ValueError", "embedded null byte"], name
    assert notes.read_text() == "keep"
    assert os.stat(notes).st_size == 4


def test_paths_that_python_opens_are_taken(glove_sim, tmp_path):
    """A folder whose name is not UTF-8 (Python shows its bytes as surrogate escapes), given as str,
    bytes or a path object, is a path as open() takes it: the recording is made there, the
    parameters of a home in such a folder are saved, a configuration is loaded from there, and a
    missing one is named in its display form (undecodable bytes replaced); a path kept as a
    parameter's text is refused when its bytes are no UTF-8 (nothing is stored), taken as a path
    object."""
    import shutil

    import kova_sdk._retargeting as pkg

    odd = os.fsencode(tmp_path) + b"/caf\xe9"
    os.mkdir(odd)
    home = odd + b"/home"
    os.mkdir(home)
    config = (pathlib.Path(pkg.__path__[0]) / "configs" / "topo" / "topo_kova_hand.yaml").read_text()
    assets = pathlib.Path(pkg.__path__[0]) / "assets" / "robots"
    config = config.replace("../../assets/robots", str(assets))
    with open(odd + b"/topo.yaml", "w") as f:
        f.write(config)
    plain = tmp_path / "plain"
    plain.mkdir()
    shutil.copy(odd + b"/topo.yaml", plain / "topo.yaml")
    r, got = run_child(pathlib.Path(os.fsdecode(odd)), f"""
        import os, pathlib
        from kova_sdk import TopicRecorder, RetargetSession, Handedness, HandModel
        oddb = {odd!r}
        odd = os.fsdecode(oddb)
        plain = pathlib.Path({str(plain)!r})
        g = connect({glove_sim.address!r}, "glove")

        async def record(path):
            rec = TopicRecorder()
            rec.record(g.subscribe("tactile"))
            handle = await rec.start(path)
            await asyncio.sleep(0.3)
            s = await handle.stop()
            return s.total_frames > 0

        out = {{
            "record odd": outcome(lambda: asyncio.run(record(odd + "/episode.mcap"))),
            "record path": outcome(lambda: asyncio.run(record(pathlib.Path(odd) / "episode2.mcap"))),
            "record bytes": outcome(lambda: asyncio.run(record(oddb + b"/episode3.mcap"))),
            "config bytes": outcome(lambda: type(RetargetSession.from_yaml(oddb + b"/topo.yaml", Handedness.Right,
                                                                            HandModel.VedoZuvi)).__name__),
            "config missing": outcome(lambda: RetargetSession.from_yaml(oddb + b"/nope\\xe9.yaml", Handedness.Right,
                                                                         HandModel.VedoZuvi)),
            "config missing str": outcome(lambda: RetargetSession.from_yaml(odd + "/nope\\udce9.yaml", Handedness.Right,
                                                                             HandModel.VedoZuvi)),
            "config odd": outcome(lambda: type(RetargetSession.from_yaml(odd + "/topo.yaml", Handedness.Right,
                                                                          HandModel.VedoZuvi)).__name__),
            "config path": outcome(lambda: type(RetargetSession.from_yaml(plain / "topo.yaml", Handedness.Right,
                                                                           HandModel.VedoZuvi)).__name__),
            "parameter path": outcome(lambda: g.set("algorithms.tactile_binary.model_dir", plain)),
            "parameter kept": outcome(lambda: g.get("algorithms.tactile_binary.model_dir")),
            "member path": outcome(lambda: g.hand_model_path().set(plain / "hand.urdf")),
            "member kept": outcome(lambda: g.hand_model_path().get()),
            "parameter odd": outcome(lambda: g.set("calibration.hand_model_path", odd + "/hand.urdf")),
            "still kept": outcome(lambda: g.hand_model_path().get()),
            "saved": outcome(lambda: g.save_params()),
        }}
        emit(out)
        """, env={"HOME": os.fsdecode(home)})
    assert r.returncode == 0, r.stderr[-3000:]
    [got] = got
    assert got["record odd"] == ["ok", "bool", True]
    assert got["record path"] == ["ok", "bool", True]
    assert got["record bytes"] == ["ok", "bool", True]
    for name in ("episode", "episode2", "episode3"):
        assert os.path.getsize(odd + b"/" + name.encode() + b".mcap") > 0, name
    assert got["config odd"] == ["ok", "str", "RetargetSession"]
    assert got["config bytes"] == ["ok", "str", "RetargetSession"]
    for row in ("config missing", "config missing str"):
        kind, name, text = got[row]
        assert (kind, name) == ("raise", "KovaException"), got[row]
        assert "caf\ufffd/nope\ufffd.yaml" in text and "\\udc" not in text, got[row]
    assert got["config path"] == ["ok", "str", "RetargetSession"]
    assert got["parameter path"] == ["ok", "NoneType", None]
    assert got["parameter kept"] == ["ok", "str", str(plain)]
    assert got["member path"] == ["ok", "NoneType", None]
    assert got["member kept"] == ["ok", "str", str(plain / "hand.urdf")]
    kind, name, text = got["parameter odd"]
    assert (kind, name) == ("raise", "ValueError") and "caf\ufffd" in text, got["parameter odd"]
    assert got["still kept"] == got["member kept"]
    assert got["saved"][0] == "ok", got["saved"]
    # the parameters were saved under the home whose name is not UTF-8
    saved = [os.path.join(d, f) for d, _, fs in os.walk(home) for f in fs if f.endswith(b".toml")]
    saved = [f for f in saved if b"caf\xe9" in f]
    assert saved and any(str(plain).encode() in open(f, "rb").read() for f in saved), saved
