#!/usr/bin/env bash
# Device session under AddressSanitizer with leak detection (tasks, stream handles and the
# session's runtime must not outlive or leak their state). Shares the link's sanitizer build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
dir="$root/build/link-asan"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_SANITIZE=address \
  -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_PYTHON=OFF \
  -DPython3_EXECUTABLE="$(command -v "$py")" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kova_session_tests
echo "session-asan: kova_session_tests"
ASAN_OPTIONS="detect_leaks=1" "$dir/client/session/kova_session_tests" --gtest_brief=1
