#!/usr/bin/env bash
# Device bridge forwarding latency and loss (3 KB at 1 kHz to a remote subscriber on loopback).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="$root/build/bench"
cmake --build "$dev" -j "$(nproc)" --target kova_bridge_tool
KOVA_DEV_BUILD="$dev" "${PYTHON:-python3}" "$root/scripts/bench.d/bridge.py"
