#!/usr/bin/env bash
# The glove pipeline against its own compute, three runs: CPU per glove with 1 and 4 simulated
# gloves streaming and five outputs subscribed, the kernels (EMF solve, IK at 120 Hz, tactile
# residual) measured in the same run, their ratio (goal: at most 2), each output's rate,
# connect -> first hand_joint_angles (goal: at most 40 ms) and the load before and after.
# Arguments: seconds per measurement (default 5), connect trials (default 5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="$root/build/bench"
py="$(command -v "${PYTHON:-python3}")"
# The simulators run on this interpreter (it needs numpy).
cmake -S "$root" -B "$dev" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_BUILD_BENCH=ON -DKOVA_BUILD_PYTHON=OFF \
  -DPython3_EXECUTABLE="$py" >/dev/null
cmake --build "$dev" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kova_glove_pipeline_bench
for run in 1 2 3; do
  echo "-- glove pipeline, run $run"
  "$dev/sdk/devices/kova_glove/kova_glove_pipeline_bench" "$@"
done
