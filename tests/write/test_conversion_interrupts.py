"""What a user's object raises while the SDK reads it, besides a plain conversion failure, is the
user's: a KeyboardInterrupt (Ctrl-C inside a unit type's __float__), SystemExit, GeneratorExit,
MemoryError or an exception not derived from Exception ends the call as that same exception, on
every converter and every road to it, and nothing reaches the device. The converters are the
binding kit's table (sdk-python/src/kit/converters.hpp): one added there without a road here
fails the test. The valid forms of the same roads still write."""
import pathlib
import re

from read_support import ROOT, run_ok, simulator  # noqa: F401

TABLE = ROOT / "sdk-python" / "src" / "kit" / "converters.hpp"

# converter -> roads giving it the hostile object: `v` a number-like object whose __float__,
# __index__ and __int__ raise, `seq` a list whose __iter__, __len__ and __getitem__ raise, `p` a
# path object whose __fspath__ raises. After each road the values it could have changed are read.
ROADS = {
    "index": ["JointCommandFrame(v, [])", "ConnectOptions(timeout_ms=v)", "setattr(opts, 'timeout_ms', v)",
              "h.joint(v)"],
    "float": ["MitParam(v, 0.1)", "setattr(mit, 'kp', v)", "JointCommand(0.0, v, 0.0)"],
    "list": ["EffortLimitVec(seq)", "setattr(limits, 'joints', seq)"],
    "path": ["TopicRecorder().start(p)", "g.set('calibration.hand_model_path', p)",
             "g.hand_model_path().set(p)", "RetargetSession.from_yaml(p, Handedness.Right, HandModel.VedoZuvi)",
             "h.device.set_device_log_elf(p)"],
    "resource-number": ["h.set('thumb/S1/effort_limit', v)", "h.joint(0).effort_limit().set(v)",
                        "SdkManager.instance().set('hand.index/S2/effort_limit', v)"],
    "resource-record": ["h.set('effort_limit', [1.0] * 19 + [v])", "h.set('mit_params', [(1.0, 0.1)] * 19 + [(v, 0.1)])",
                        "h.device.set('effort_limit', seq)"],
    "parameter": ["g.set('algorithms.tactile_binary.model_dir', seq)", "g.set('user.note', [1, seq])"],
    "hand2-effort-limits": ["h.effort_limit().set([1.0] * 19 + [v])", "h.effort_limit().set(v)",
                            "h.effort_limit().set(seq)"],
    "hand2-mit-params": ["h.mit_params().set([(1.0, 0.1)] * 19 + [(v, 0.1)])", "h.mit_params().set((v, 0.1))",
                         "h.mit_params().set(seq)"],
    "typed-publisher": ["w.publish('p/f32').send(v)", "w.publish('p/u16').send(v)", "w.publish('p/list_f32').send(seq)",
                        "h.joint_command().publish().send(seq)",
                        "h.publish('joint_command').send({'seq': 1, 'joints': [[0.0, 0.0, 0.0]] * 19 + [[v, 0.0, 0.0]]})"],
}
# The valid form of each road's value: it still writes.
VALID = [
    ("h.effort_limit().set([1.0] * 19 + [Num(2.0)])", "effort_limit"),
    ("h.mit_params().set([(1.0, 0.1)] * 19 + [(Num(2.0), 0.1)])", "mit_params"),
    ("h.set('thumb/S1/effort_limit', Num(1.5))", "thumb/S1/effort_limit"),
    ("h.joint(0).effort_limit().set(Num(0.5))", "thumb/S1/effort_limit"),
]
EXCEPTIONS = ["KeyboardInterrupt", "SystemExit", "GeneratorExit", "MemoryError", "Mine"]


def converters():
    rows = re.findall(r'\{"([^"]+)", "([^"]+)", (true|false)\}', TABLE.read_text())
    assert rows, "the converter table is empty"
    return rows


def test_every_converter_is_in_the_table_and_has_roads():
    rows = converters()
    src = ROOT / "sdk-python" / "src"
    for name, file, user_code in rows:
        assert (src / file).exists(), (name, file)
        if user_code == "true":
            assert ROADS.get(name), f"converter {name!r} has no road in this test"
    # a file that clears a conversion failure converts a Python value: it is in the table
    clearing = {str(f.relative_to(src)) for f in src.rglob("*.[ch]pp")
                if "clear_conversion_failure()" in f.read_text() and f.name != "kit.hpp"}
    assert clearing <= {file for _, file, _ in rows}, clearing - {file for _, file, _ in rows}


def test_an_exception_of_the_user_passes_every_converter_unchanged(tmp_path):
    roads = [road for name, _, user_code in converters() if user_code == "true" for road in ROADS[name]]
    with simulator("hand2") as hand, simulator("glove") as glove, simulator("writes") as writer:
        [got] = run_ok(tmp_path, f"""
        from kova_sdk import (EffortLimitVec, JointCommand, JointCommandFrame, MitParam, TopicRecorder,
                              RetargetSession, Handedness, HandModel)

        class Mine(BaseException):
            pass

        KINDS = {{"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit, "GeneratorExit": GeneratorExit,
                  "MemoryError": MemoryError, "Mine": Mine}}

        class Num:
            def __init__(self, x):
                self.x = x
            def __float__(self):
                return float(self.x)

        def hostile(kind):
            raised = []
            def boom(*_):
                e = KINDS[kind]("from the user's object")
                raised.append(e)
                raise e
            V = type("V", (), {{"__float__": boom, "__index__": boom, "__int__": boom}})
            S = type("S", (list,), {{"__iter__": boom, "__len__": boom, "__getitem__": boom}})
            P = type("P", (), {{"__fspath__": boom}})
            return raised, V(), S([1.0] * 20), P()

        h = connect("{hand.address}", "hand")
        g = connect("{glove.address}", "glove")
        w = connect("{writer.address}", "writer")
        mit, limits, opts = MitParam(1.0, 0.1), EffortLimitVec([1.0] * 20), ConnectOptions(timeout_ms=7)
        def held():
            return repr([h.effort_limit().get(), h.mit_params().get(), g.get('calibration.hand_model_path'),
                         g.get('algorithms.tactile_binary.model_dir')])
        before = held()
        out = {{}}
        for kind in KINDS:
            for road in {roads!r}:
                raised, v, seq, p = hostile(kind)
                try:
                    eval(road)
                    out[kind + " " + road] = "no exception"
                except BaseException as e:
                    out[kind + " " + road] = ("same" if raised and e is raised[0] else
                                              "raised " + type(e).__name__ + ": " + str(e) + (" (user's)" if raised else ""))
        out["kept"] = [mit.kp, list(limits.joints) == [1.0] * 20, opts.timeout_ms, held() == before]
        out["valid"] = [outcome(lambda: eval(code)) for code in {[c for c, _ in VALID]!r}]
        emit(out)
        """)
        writes = hand.command(cmd="requests")["writes"]
        streams = hand.command(cmd="streams", data=True)["received"]
        streams += writer.command(cmd="streams", data=True)["received"] + writer.command(cmd="requests")["writes"]
    wrong = {k: v for k, v in got.items() if k not in ("kept", "valid") and v != "same"}
    assert not wrong, "\n".join(f"{k} -> {v}" for k, v in wrong.items())
    assert len(got) == 2 + len(EXCEPTIONS) * len(roads)
    assert got.pop("kept") == [1.0, True, 7, True]
    assert got.pop("valid") == [["ok", "NoneType", None]] * len(VALID)
    # only the valid forms reached the hand
    assert sorted(p for p, _ in writes) == sorted(p for _, p in VALID)
    assert streams == []
