"""File-system paths given to the API with an embedded NUL: the system would cut such a path at the
NUL and open another file, so every one is refused as Python's own file functions refuse it
(ValueError "embedded null byte") before anything is opened."""
import os

from read_support import glove_sim, rows_sim, run_ok  # noqa: F401 (fixtures)


def test_every_path_argument_refuses_an_embedded_nul(rows_sim, glove_sim, tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("keep")
    cut = str(notes) + "\0"
    [got] = run_ok(tmp_path, f"""
        from kova_sdk import KovaGlove, RetargetSession, Handedness, HandModel, TopicRecorder
        cut = {cut!r}
        d = connect({rows_sim.address!r})
        g = connect({glove_sim.address!r}, "glove")

        async def start():
            return outcome(lambda: TopicRecorder().start(cut + ".mcap"))

        emit({{
            "recording output": asyncio.run(start()),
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
