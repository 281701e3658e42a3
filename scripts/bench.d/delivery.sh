#!/usr/bin/env bash
# Samples into Python against eclipse-zenoh's Python subscriber and a bare UDP loop, on the
# installed package (scripts/build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
cd "$root/tests"
HOME="$home" KOVA_TELEMETRY_DISABLE=1 KOVA_LOG_LEVEL="${KOVA_LOG_LEVEL:-warn}" "$py" "$root/scripts/bench.d/delivery.py"
