#!/usr/bin/env bash
# Runs the retargeting tests under the extra CPython versions (3.10, 3.12, 3.13) against the
# trees that scripts/build.d/retargeting.sh staged; the main pytest run covers the default one.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
status=0
for ver in ${KOVA_RETARGETING_VERSIONS:-3.10 3.12 3.13}; do
  py=""
  for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$ver".*/bin/python"$ver"; do
    [ -x "$cand" ] && py="$cand"
  done
  [ -z "$py" ] && py="$(command -v "python$ver" 2>/dev/null || true)"
  if [ -z "$py" ]; then
    echo "retargeting: python$ver not found, its tests skipped" >&2
    continue
  fi
  stage="$root/build/retargeting/py$ver/stage"
  if [ ! -d "$stage" ]; then
    echo "retargeting: no staged build for Python $ver (run scripts/build)" >&2
    status=1
    continue
  fi
  echo "retargeting tests, Python $ver"
  (cd "$root/tests" && PYTHONPATH="$stage" "$py" -m pytest -q -p no:cacheprovider \
     --rootdir "$root" -c "$root/pyproject.toml" "$root/tests/retargeting") || status=1
done
exit $status
