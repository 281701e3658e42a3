#!/usr/bin/env bash
# Recording engine throughput, latency and chunk-flush stall, per compression; then the whole path
# from an in-process device (hub, forwarder, encoder, file): TactileFrame at 20000 messages/s and
# the glove's topic set for 60 s; then one and eight channels at rising rates (1k to 100k/s):
# written + dropped = sent, written never falls, a status every second.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="$root/build/bench"
cmake --build "$dev" -j "$(nproc)" --target kova_recording_bench kova_recording_dispatch_bench \
  kova_recording_overload_bench
"$dev/recording/kova_recording_bench" "$@"
"$dev/recording/kova_recording_dispatch_bench"
"$dev/recording/kova_recording_overload_bench"
