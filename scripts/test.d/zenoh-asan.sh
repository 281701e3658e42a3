#!/usr/bin/env bash
# Zenoh wrapper, process session and watcher under AddressSanitizer: zenoh calls our callbacks
# from its own threads and releases their contexts there, which is where lifetime faults hide.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
dir="$root/build/zenoh-asan"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_SANITIZE=address \
  -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_PYTHON=OFF \
  -DPython3_EXECUTABLE="$(command -v "$py")" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kova_zenoh_tests kova_client_zenoh_tests
echo "zenoh-asan: kova_zenoh_tests, kova_client_zenoh_tests"
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$root/platform/zenoh/tests/lsan.supp"
"$dir/platform/zenoh/tests/kova_zenoh_tests" --gtest_brief=1
"$dir/client/zenoh/tests/kova_client_zenoh_tests" --gtest_brief=1
