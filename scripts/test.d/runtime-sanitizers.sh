#!/usr/bin/env bash
# Runtime layer under ThreadSanitizer and AddressSanitizer: semantics and stress tests, each in
# its own build directory so the main build stays uninstrumented.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
status=0
for san in thread address; do
  dir="$root/build/runtime-$san"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_SANITIZE="$san" \
    -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_PYTHON=OFF \
    -DPython3_EXECUTABLE="$(command -v "$py")" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target kova_runtime_tests kova_runtime_stress_tests
  for t in kova_runtime_tests kova_runtime_stress_tests; do
    echo "runtime-sanitizers: $san: $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ASAN_OPTIONS="detect_leaks=1" \
      "$dir/platform/runtime/tests/$t" --gtest_brief=1 || status=1
  done
done
exit $status
