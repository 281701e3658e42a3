#!/usr/bin/env bash
# Builds the native bridge's concurrency stress test with ThreadSanitizer in its own build
# directory and runs it: attach/detach/step/read and glove frames from several threads.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/native-tsan"
py="${PYTHON:-python3}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_SANITIZE=thread \
  -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_PYTHON=OFF \
  -DPython3_EXECUTABLE="$(command -v "$py")" >/dev/null || exit 1
cmake --build "$build" --target kova_hand_native_stress_tests -j "$(nproc)" || exit 1
# Several rounds: interleavings differ from run to run.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$build/kova-hand-native/kova_hand_native_stress_tests" --gtest_repeat=5 --gtest_brief=1
