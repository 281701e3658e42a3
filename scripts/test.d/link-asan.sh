#!/usr/bin/env bash
# Device link under AddressSanitizer (coroutine frames and asio handlers outliving their owners
# are the faults this catches), in its own build directory so the main build stays uninstrumented.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
dir="$root/build/link-asan"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_SANITIZE=address \
  -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_PYTHON=OFF \
  -DPython3_EXECUTABLE="$(command -v "$py")" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kova_link_tests
echo "link-asan: kova_link_tests"
ASAN_OPTIONS="detect_leaks=1" "$dir/client/link/kova_link_tests" --gtest_brief=1
