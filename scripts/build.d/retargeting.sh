#!/usr/bin/env bash
# Builds the retargeting modules for the extra CPython versions (3.10, 3.12, 3.13; the main
# package build covers the default interpreter) and stages, per version, an importable
# kova_sdk tree holding only the retargeting sub-package: build/retargeting/py<ver>/stage.
# The staged kova_sdk/__init__.py is empty because the native _kova_sdk module is built for
# the main interpreter only; the retargeting modules do not use it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
src="$root/kova_sdk/_retargeting"

# KOVA_RETARGETING_VERSIONS overrides the list (e.g. "3.11" for a quick local stage).
extra_pythons() {
  local v cand py
  for v in ${KOVA_RETARGETING_VERSIONS:-3.10 3.12 3.13}; do
    py=""
    for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v"; do
      [ -x "$cand" ] && py="$cand"
    done
    [ -z "$py" ] && py="$(command -v "python$v" 2>/dev/null || true)"
    if [ -n "$py" ]; then echo "$py"; else echo "retargeting: python$v not found, skipped" >&2; fi
  done
}

for py in $(extra_pythons); do
  ver="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  out="$root/build/retargeting/py$ver"
  stage="$out/stage"
  # Quiet when it works, the whole log when it does not.
  # No debug information: these are test builds, and it only costs compile time.
  if ! log="$(cmake -S "$src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DPython3_EXECUTABLE="$py" 2>&1 && cmake --build "$out/build" -j "$(nproc)" 2>&1)"; then
    echo "$log" >&2
    echo "retargeting: build for Python $ver failed" >&2
    exit 1
  fi
  rm -rf "$stage"
  mkdir -p "$stage/kova_sdk"
  # Plain-Python files and data, as the wheel would hold them.
  (cd "$root/kova_sdk" && find _retargeting -type f \( -name '*.py' -o -name '*.yaml' -o -name '*.urdf' \) \
     -not -path '*/__pycache__/*' -exec cp --parents -t "$stage/kova_sdk" {} +)
  printf '"""kova_sdk, retargeting sub-package only (staged for tests)."""\n' >"$stage/kova_sdk/__init__.py"
  cmake --install "$out/build" --component python --prefix "$stage" >/dev/null
done
