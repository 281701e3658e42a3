#!/usr/bin/env bash
# A long mixed session (two gloves, two hands, every topic, rotating recordings, reconnects,
# simulator restarts): resident memory, heap, threads and descriptors over time. SOAK_MINUTES
# sets its length (default 60).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
KOVA_TELEMETRY_DISABLE=1 "${PYTHON:-python3}" "$root/scripts/bench.d/soak.py" "${SOAK_MINUTES:-60}"
