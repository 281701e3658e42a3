"""Sequence arguments of a bounded length are counted before anything of them is reserved or
converted, whatever their __len__ claims: a sequence no call can take (a length of 10**8 or 2**62,
or one that yields more items than the call takes) is refused at once with the error the same call
gives a list one item too long, never after converting its items, never with a FatalError. Beside
each refusal, the forms a user passes (lists, tuples, numpy arrays of every dtype, memoryviews,
and sequences whose __len__ fails or understates) still go through.

The places (every binding conversion of a sequence of bounded length):

| call                                          | argument   | at most |
|-----------------------------------------------|------------|---------|
| JointCommandPublisher.publish / send (gen 1)  | position   | 20      |
| the same                                      | velocity   | 20      |
| the same                                      | effort     | 20      |
| RealtimeController.set_target_position        | position   | 20      |
| JointCommandPublisher.send (gen 2)            | joints     | 20      |
| VedoZuvi2.enable / disable / ... (masks)      | joints     | 20      |
| DeviceEffortLimitResource.set                 | value      | 20      |
| DeviceMitParamsResource.set                   | value      | 20 pairs (40 numbers flat) |
"""
import pathlib
import sys

import pytest

from read_support import run_ok

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "devices"))
from test_hand1_bus import bus_prelude  # noqa: E402

# Sequences that lie about their length: (name, code building one from `item`).
LYING = """
import collections.abc as cabc, array
import numpy as np

class Claims(cabc.Sequence):
    # claims `n` items (a function for a __len__ that raises), yields `real` (None: without end)
    def __init__(s, n, real, item): s.n, s.real, s.item = n, real, item
    def __len__(s): return s.n() if callable(s.n) else s.n
    def __getitem__(s, i):
        if isinstance(i, slice): raise TypeError("no slices")
        if s.real is not None and i >= s.real: raise IndexError(i)
        return s.item

def overflow(): return 2**63           # __len__ too big for the interpreter: OverflowError
def negative(): return -1              # ValueError
def raising(): raise RuntimeError("no length")

def lying(item):
    return {"claims 2**62": Claims(2**62, None, item), "claims 10**8": Claims(10**8, None, item),
            "claims 21": Claims(21, 20, item), "len overflows, endless": Claims(overflow, None, item),
            "claims 20 yields 25": Claims(20, 25, item), "claims 20 yields 19": Claims(20, 19, item),
            "claims 19 yields 20": Claims(19, 20, item), "len negative, yields 20": Claims(negative, 20, item),
            "len raises, yields 20": Claims(raising, 20, item)}

NUMERIC_DTYPES = ["float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                  "uint64"]

def valid_forms(item, n, numeric=True):
    forms = {"list": [item] * n, "tuple": (item,) * n}
    if numeric:
        # an integer argument takes integers only
        whole = isinstance(item, int)
        for dt in NUMERIC_DTYPES:
            if not (whole and dt.startswith("float")):
                forms["np." + dt] = np.full(n, item, dtype=dt)
        for code in ("bi" if whole else "dfbi"):
            forms["memoryview " + code] = memoryview(array.array(code, [item if code in "df" else int(item)] * n))
    return forms

def check(call, item, most, valid_n=(20,), numeric=True):
    # The refusal of a list one too long is the reference every lying length must match.
    ref = outcome(lambda: call([item] * (most + 1)))
    lies = {k: outcome(lambda v=v: call(v)) for k, v in lying(item).items()}
    valid = {k: outcome(lambda v=v: call(v)) for n in valid_n for k, v in valid_forms(item, n, numeric).items()}
    return {"ref": ref, "lies": lies, "valid": valid}
"""

# What each lying sequence must give: a refusal whose count is this text, or acceptance. A call
# that reads items by index up to the claimed length (the hand2 effort limits) sees the claim.
ITERATED = {"claims 2**62": str(2**62), "claims 10**8": str(10**8), "claims 21": "21",
            "len overflows, endless": "more than 20", "claims 20 yields 25": "more than 20",
            "claims 20 yields 19": "19", "claims 19 yields 20": None, "len negative, yields 20": None,
            "len raises, yields 20": None}


def assert_site(site, got, expect, most=20):
    ref = got["ref"]
    assert ref[0] == "raise" and ref[1] != "FatalError", (site, ref)
    assert f"got {most + 1}" in ref[2], (site, ref)
    for name, r in got["lies"].items():
        want = expect[name]
        if want is None:
            assert r[0] == "ok", (site, name, r)
        elif want == "TypeError":
            assert r[:2] == ["raise", "TypeError"], (site, name, r)
        else:
            assert r[:2] == ref[:2], (site, name, r)
            assert r[2] == ref[2].replace(f"got {most + 1}", f"got {want}"), (site, name, r)
    for name, r in got["valid"].items():
        assert r[0] == "ok", (site, name, r)


HAND1 = LYING + """
hand = bus.add_hand()
v = connect_hand("KH-SIM-0001")
from kova_sdk import LowPass
pub = v.joint_command_publisher()
T = [0.5] * 20
out = {"publish position": check(lambda x: pub.publish(x), 0.5, 20),
       "send positions": check(lambda x: pub.send(x), 0.5, 20),
       "publish velocity": check(lambda x: pub.publish(T, velocity=x), 0.5, 20, valid_n=(0, 20)),
       "publish effort": check(lambda x: pub.publish(T, effort=x), 0.5, 20, valid_n=(0, 20))}
with v.realtime_controller(LowPass(5.0)) as ctrl:
    out["controller position"] = check(lambda x: ctrl.set_target_position(x), 0.5, 20)
v.disconnect()
emit(out)
"""


def test_first_generation_sequences(tmp_path, bus_sim_module_path):
    [got] = run_ok(tmp_path, bus_prelude(bus_sim_module_path) + HAND1)
    for site, g in got.items():
        assert_site(site, g, ITERATED)


HAND2 = """
from kova_sdk import JointCommand, MitParam
h = connect(ADDRESS, "h2")
pa = h.joint_command().publish()
out = {"send joints": check(lambda x: pa.send(x), JointCommand(0.25, 0.0, 0.0), 20, numeric=False),
       "enable mask": check(lambda x: h.enable(x), 1, 20),
       "disable mask": check(lambda x: h.disable(x), 0, 20),
       "effort_limit set": check(lambda x: h.effort_limit().set(x), 1.0, 20),
       "mit_params set": check(lambda x: h.mit_params().set(x), MitParam(1.0, 0.1), 20, numeric=False),
       "mit_params set tuples": check(lambda x: h.mit_params().set(x), (1.0, 0.1), 20, numeric=False)}
h.disconnect()
emit(out)
"""

# By index up to the claim: a failing or understated length is no list of 20, and one that
# yields more than it claims gives its first claimed items.
EFFORT = dict(ITERATED, **{"len overflows, endless": "TypeError", "claims 20 yields 25": None,
                           "claims 20 yields 19": "TypeError", "claims 19 yields 20": "19",
                           "len negative, yields 20": "TypeError", "len raises, yields 20": "TypeError"})


def test_second_generation_sequences(tmp_path, hand2_sim):
    [got] = run_ok(tmp_path, f"ADDRESS = {hand2_sim.address!r}\n" + LYING + HAND2)
    for site, g in got.items():
        expect = EFFORT if site == "effort_limit set" else ITERATED
        if site.startswith("mit_params"):
            # Up to the flat form's 40 numbers may come: a claim up to 40 is no refusal by itself,
            # and without a length 40 items are taken before the count refuses.
            expect = dict(ITERATED, **{"claims 21": None, "len overflows, endless": "more than 40"})
        assert_site(site, g, expect)


def test_unbounded_lists_take_a_lying_length_as_a_hint_only():
    """Value classes hold lists of any length: a claimed length reserves no more than a small list
    would (it was reserved whole: a FatalError for 2**62), and the items are what count."""
    import collections.abc as cabc

    from kova_sdk import EffortLimitVec, HandJointCommand

    class Claims(cabc.Sequence):
        def __init__(self, n, real):
            self.n, self.real = n, real

        def __len__(self):
            return self.n

        def __getitem__(self, i):
            if i >= self.real:
                raise IndexError(i)
            return 1.0

    for claim in (2**62, 10**8, 0, 25):
        assert len(EffortLimitVec(Claims(claim, 25)).joints) == 25
        assert len(HandJointCommand(0, Claims(claim, 25), [], []).position) == 25
    assert len(EffortLimitVec([1.0] * 5000).joints) == 5000  # beyond the hint's cap, all taken
