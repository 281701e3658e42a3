#!/usr/bin/env bash
# SDK manager: connect by address to the simulator with bridging off and on, and disconnect of a
# bridged device (Zenoh on loopback).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="$root/build/bench"
cmake --build "$dev" -j "$(nproc)" --target kova_sdk_manager_tool
"${PYTHON:-python3}" "$root/scripts/bench.d/manager.py" "$dev/sdk/manager/kova_sdk_manager_tool"
