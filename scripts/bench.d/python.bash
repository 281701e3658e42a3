# Sourced by the benchmark scripts that run a Python benchmark on the installed package
# (scripts/build): py_bench <script.py>... runs each from the tests folder, with a throw-away home
# and telemetry off.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
py_bench() {
  local home script rc=0
  home="$(mktemp -d)"
  for script in "$@"; do
    (cd "$root/tests" && HOME="$home" KOVA_TELEMETRY_DISABLE=1 KOVA_LOG="${KOVA_LOG:-warn}" \
       "$py" "$root/scripts/bench.d/$script") || rc=1
  done
  rm -rf "$home"
  return $rc
}
