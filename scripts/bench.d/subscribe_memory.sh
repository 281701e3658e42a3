#!/usr/bin/env bash
# Resident memory over subscribe/close cycles of a device topic, on the installed package (scripts/build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
cd "$root/tests"
HOME="$home" KOVA_TELEMETRY_DISABLE=1 "$py" "$root/scripts/bench.d/subscribe_memory.py" "$@"
