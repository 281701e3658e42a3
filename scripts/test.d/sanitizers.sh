#!/usr/bin/env bash
# The C++ tests under the sanitizers, in two build trees beside the main one (the cases that only
# the Release tree runs, and those ThreadSanitizer leaves out, are listed in CMakeLists.txt):
#   build/asan  AddressSanitizer (with leak checks) and UndefinedBehaviorSanitizer
#   build/tsan  ThreadSanitizer
# then a few seconds of mutated input for the compact decoder and the JSON reader in build/asan.
# KOVA_SANITIZERS=asan or =tsan runs one tree only; KOVA_FUZZ_SECONDS sets the fuzz run (per target);
# KOVA_SANITIZE_DEBUG=-g1 puts file:line in the reports (the default -g0 builds faster and smaller).
# In build/asan a failed undefined-behaviour check traps: the report is AddressSanitizer's "ILL"
# with the stack; KOVA_UBSAN_TRAP=OFF rebuilds it to print what failed instead. The vptr check,
# which cannot trap, runs in build/tsan.
# "sanitizers.sh build" only builds the trees, "sanitizers.sh test" only tests them, each tree as
# soon as its build (run apart, e.g. in the background) has left its status file; no argument: both.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
jobs="$(nproc)"
status=0
# shellcheck source=scripts/test.d/stage.bash
source "$root/scripts/test.d/stage.bash"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:handle_sigill=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# zenoh keeps a few process-wide allocations until exit.
export LSAN_OPTIONS="suppressions='$root/platform/zenoh/tests/lsan.supp'"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions='$root/scripts/test.d/tsan.supp'"

mode="${1:-all}"
want="${KOVA_SANITIZERS:-asan tsan}"
declare -A flags=([asan]=address,undefined [tsan]=thread,vptr)

build_tree() {  # name
  local name="$1" dir="$root/build/$1"
  # -O0: sanitizer builds of the whole tree are compile-bound (the numeric areas raise it to -O1).
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_SANITIZE="${flags[$name]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" \
    -DKOVA_SANITIZE_DEBUG="${KOVA_SANITIZE_DEBUG:--g0}" -DKOVA_UBSAN_TRAP="${KOVA_UBSAN_TRAP:-ON}" \
    -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_PYTHON=OFF \
    -DPython3_EXECUTABLE="$(command -v "$py")" >/dev/null || return 1
  # The test binaries, the fuzz driver (run under asan) and the recording-file writer only: the
  # other tools serve the Python checks of the main tree.
  local targets=(kova_all_tests kova_recording_files)
  [ "$name" = asan ] && targets+=(kova_fuzz_smoke)
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

built() {  # name: waits for the tree's build status file; true when the build passed
  local f="$root/build/$1.build-status"
  while [ ! -e "$f" ]; do
    if [ -n "${KOVA_SANITIZER_BUILD_PID:-}" ] && ! kill -0 "$KOVA_SANITIZER_BUILD_PID" 2>/dev/null && [ ! -e "$f" ]; then
      echo "sanitizers: the $1 build ended without a status" >&2
      return 1
    fi
    sleep 2
  done
  [ "$(cat "$f")" = 0 ]
}

test_tree() {  # name [ctest arguments]
  local name="$1" dir="$root/build/$1"
  shift
  # The instrumented cases use more CPU than the plain ones, but still wait part of the time.
  ctest_in "$name" "$dir" -j "$((jobs + 2))" "$@"
}

# Recording files written under each sanitizer, read back by the independent MCAP reader.
recording_files() {  # name
  (cd "$root/tests" && KOVA_DEV_BUILD="$root/build/$1" KOVA_RECORDING_STRESS_ROUNDS=6 "$py" -m pytest -q \
     -p no:cacheprovider --rootdir "$root" -c "$root/pyproject.toml" "$root/tests/recording")
}

test_asan() {
  stage "asan ctest" test_tree asan || status=1
  local secs="${KOVA_FUZZ_SECONDS:-5}" target
  for target in postcard json; do
    "$root/build/asan/core/json/kova_fuzz_smoke" "$target" "$secs" || status=1
  done
  stage "asan recording files" recording_files asan || status=1
}

test_tsan() {
  # The tree holds no binary whose cases all talk to Zenoh (its Rust code is not instrumented, and
  # ThreadSanitizer would report its internals), nor the cases that open a real Zenoh session: this
  # logger test, which follows its records, and the upgrade interleavings, whose reboot phase finds
  # the device again by a scan.
  local skip="^(LoggerProcess\\.ZenohRecordsFollowTheFilter|UpgradeSim\\.SecondUpgradeInEachPhaseIsRefusedOrFailsTheFirst)\$"
  stage "tsan ctest" test_tree tsan -E "$skip" -LE stress || status=1
  # Interleavings differ from run to run: the stress and concurrency suites run three times each.
  # These keep the cores busy on their own: one at a time per core.
  stage "tsan stress repeats" test_tree tsan -E "$skip" -L stress --repeat until-fail:3 -j "$jobs" || status=1
  stage "tsan recording files" recording_files tsan || status=1
}

# The smaller tree first: its tests then run beside the other's build, and the last stage alone
# is the ASan one, which keeps both cores busier than the ThreadSanitizer cases do.
for name in tsan asan; do
  [[ " $want " == *" $name "* ]] || continue
  if [ "$mode" != test ]; then
    rm -f "$root/build/$name.build-status"
    stage "$name build" build_tree "$name"
    rc=$?
    mkdir -p "$root/build" && echo $rc >"$root/build/$name.build-status"
    [ $rc -eq 0 ] || status=1
  fi
  if [ "$mode" != build ]; then
    if built "$name"; then "test_$name"; else status=1; fi
  fi
done
exit $status
