#!/usr/bin/env bash
# Recording engine CPU per small message against its own MCAP writer alone, the PyPI mcap writer
# and a Python JSON-encode + lz4 loop, in the same run, three runs. KOVA_BENCH_BUILD picks the
# build tree (default build/bench); extra arguments: [rate/s] [seconds].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="${KOVA_BENCH_BUILD:-$root/build/bench}"
py="${PYTHON:-python3}"
cmake --build "$dev" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kova_recording_cpu_bench
"$py" "$root/scripts/bench.d/recording_cpu.py" "$dev/recording/kova_recording_cpu_bench" "$@"
