#!/usr/bin/env bash
# discover_devices beside each scan's own time (needs root for the network namespaces).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="$root/build/bench"
cmake --build "$dev" -j "$(nproc)" --target kova_discovery_bench
"$dev/client/device/kova_discovery_bench" "$@"
