#!/usr/bin/env bash
# Samples into Python against eclipse-zenoh's Python subscriber and a bare UDP loop, on the
# installed package (scripts/build).
source "$(dirname "${BASH_SOURCE[0]}")/python.bash"
# The fast device-stream producer, when the benchmark tree is configured.
if [ -z "${KOVA_STREAM_PEER:-}" ] && [ -f "$root/build/dev/build.ninja" ]; then
  cmake --build "$root/build/dev" --target kova_stream_peer >/dev/null || true
fi
py_bench delivery.py
