"""Timings of the module import and of KovaException (run by scripts/bench.d/module.sh).

The import runs in fresh interpreters with telemetry off and a home directory of their own; the
first import shows the notice and writes the state file, the later ones find it recorded. Each
figure is the time of the import statement itself, inside the new interpreter."""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit

from kit_module import kit_test_module

TIMED = "import time; t = time.perf_counter(); {stmt}; print(time.perf_counter() - t)"


def import_ms(home, stmt, runs):
    env = dict(os.environ, HOME=home, KOVA_TELEMETRY_DISABLE="1")
    times = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", TIMED.format(stmt=stmt)], cwd=home, env=env,
                             capture_output=True, text=True, check=True).stdout
        times.append(float(out) * 1000)
    return statistics.median(times)


def main():
    home = tempfile.mkdtemp(prefix="kova-bench-home-")
    try:
        first = import_ms(home, "import kova_sdk", 1)
        later = import_ms(home, "import kova_sdk", 15)
        numpy = import_ms(home, "import numpy", 15)  # the package's own dependency, for scale
    finally:
        shutil.rmtree(home, ignore_errors=True)

    os.environ["HOME"] = tempfile.mkdtemp(prefix="kova-bench-home-")
    os.environ["KOVA_TELEMETRY_DISABLE"] = "1"
    state = pathlib.Path(os.environ["HOME"], ".kova", "sdk", "storage.json")
    state.parent.mkdir(parents=True)
    state.write_text('{"privacy_notice_shown": true}')  # no notice in the middle of the figures
    kt = kit_test_module()
    kova_exception = kt.kova_exception_type()

    def raise_and_catch():
        try:
            kt.raise_kova("Operation timeout - device not responding")
        except kova_exception:
            pass

    number = 200000
    raise_us = min(timeit.repeat(raise_and_catch, number=number, repeat=5)) / number * 1e6
    shutil.rmtree(os.environ["HOME"], ignore_errors=True)

    print("Python module")
    rows = [
        ("import kova_sdk, first in a home (notice, state file)", first, "ms", None),
        ("import kova_sdk, fresh interpreter, telemetry off", later, "ms", 100.0),
        ("import numpy, fresh interpreter (for scale)", numpy, "ms", None),
        ("raise and catch KovaException from a native call", raise_us, "us", 2.0),
    ]
    for what, value, unit, limit in rows:
        verdict = "" if limit is None else ("  ok" if value < limit else f"  OVER {limit} {unit}")
        print(f"  {what:58s} {value:8.3f} {unit}{verdict}")


if __name__ == "__main__":
    main()
