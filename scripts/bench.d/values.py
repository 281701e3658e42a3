"""Timings of the Python message value classes (run by scripts/bench.d/values.sh)."""
import timeit

import kova_sdk._kova_sdk as k
from kit_module import kit_test_module


def per_call_us(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number * 1e6


def main():
    kt = kit_test_module()
    rows = []
    ns = min(kt.bench_glove_frame_to_py(20000) for _ in range(5))
    rows.append(("decoded TactileGloveFrame (768 values) -> Python object", ns / 1000, 1.0))
    frame = kt.decode("TactileGloveFrame", kt.random_record("TactileGloveFrame", 1)[0])
    frame.pressure = [0.25] * 768
    rows.append(("read TactileGloveFrame.pressure (768 floats)", per_call_us(lambda: frame.pressure, 20000), 20.0))
    ns = min(kt.bench_imu_round_trip(100000) for _ in range(5))
    rows.append(("ImuData Python -> record -> Python", ns / 1000, 3.0))
    empty = kt.decode("TactileGloveFrame", kt.random_record("TactileGloveFrame", 1)[0])
    empty.pressure = []
    full_us = per_call_us(lambda: repr(frame), 100000)
    empty_us = per_call_us(lambda: repr(empty), 100000)
    rows.append(("repr of a 768-value pressure frame", full_us, None))
    rows.append(("repr of an empty pressure frame", empty_us, None))
    print("Python value classes")
    for what, us, limit in rows:
        verdict = "" if limit is None else ("  ok" if us < limit else f"  OVER {limit} us")
        print(f"  {what:58s} {us:8.3f} us{verdict}")
    ratio = full_us / empty_us
    print(f"  repr full / empty: {ratio:.2f}{'  ok' if ratio < 1.5 else '  OVER'}")


if __name__ == "__main__":
    main()
