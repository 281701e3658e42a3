#!/usr/bin/env bash
# Recording engine CPU per small message against its own MCAP writer alone, the PyPI mcap writer
# and a Python JSON-encode + lz4 loop, in the same run, three runs; then the writer's lz4 chunk
# compression write by write against once per chunk. The CPU comparison runs as the caller is
# placed, then confined to one CPU and to two (KOVA_BENCH_ONE_CPU, default 2; KOVA_BENCH_TWO_CPUS,
# default 2,3). KOVA_BENCH_BUILD picks the build tree (default build/bench); extra arguments:
# [rate/s] [seconds].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="${KOVA_BENCH_BUILD:-$root/build/bench}"
py="${PYTHON:-python3}"
cmake --build "$dev" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kova_recording_cpu_bench
bench="$dev/recording/kova_recording_cpu_bench"
"$py" "$root/scripts/bench.d/recording_cpu.py" "$bench" "$@"
"$py" "$root/scripts/bench.d/recording_cpu.py" --cpus "${KOVA_BENCH_ONE_CPU:-2}" "$bench" "$@"
"$py" "$root/scripts/bench.d/recording_cpu.py" --cpus "${KOVA_BENCH_TWO_CPUS:-2,3}" "$bench" "$@"
# Whether the writer's chunks would cost less compressed once each instead of write by write.
(cd "$root/recording/bench/lz4_chunk" && CARGO_TARGET_DIR="${KOVA_LZ4_BENCH_TARGET:-$root/build/lz4_chunk}" \
   cargo run -q --release --offline)
