#!/usr/bin/env bash
# Module import and KovaException timings, on the installed package (scripts/build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
cd "$root/tests"
export KOVA_TELEMETRY_DISABLE=1  # benchmarks never upload usage data
"$py" "$root/scripts/bench.d/module.py"
