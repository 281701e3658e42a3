#!/usr/bin/env bash
# The scan merges under a reply flood (linear in the replies), then discover_devices beside each
# scan's own time (the latter needs root for the network namespaces).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="$root/build/bench"
cmake --build "$dev" -j "$(nproc)" --target kova_discovery_bench
"$dev/client/device/kova_discovery_bench" "$@"
