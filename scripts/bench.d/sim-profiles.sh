#!/usr/bin/env bash
# Stream rate of the simulated device profiles (the peers of the client tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
"${PYTHON:-python3}" "$root/tests/sim/bench_profiles.py"
