#!/usr/bin/env bash
# Python read side timings, and resident memory over subscribe/close cycles, against the simulated
# device, on the installed package (scripts/build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
cd "$root/tests"
HOME="$home" KOVA_TELEMETRY_DISABLE=1 "$py" "$root/scripts/bench.d/read_side.py"
HOME="$home" KOVA_TELEMETRY_DISABLE=1 "$py" "$root/scripts/bench.d/subscribe_memory.py"
