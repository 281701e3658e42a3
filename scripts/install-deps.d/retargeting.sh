#!/usr/bin/env bash
# Installs the retargeting modules' build and test packages into the extra CPython versions
# (the main interpreter gets them from requirements.txt). Pins come from requirements.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# The extra interpreters: pyenv's 3.10, 3.12 and 3.13, else pythonX.Y on PATH.
extra_pythons() {
  local v cand py
  for v in 3.10 3.12 3.13; do
    py=""
    for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v"; do
      [ -x "$cand" ] && py="$cand"
    done
    [ -z "$py" ] && py="$(command -v "python$v" 2>/dev/null || true)"
    if [ -n "$py" ]; then echo "$py"; else echo "retargeting: python$v not found, skipped" >&2; fi
  done
}

pins=()
while IFS= read -r line; do
  name="${line%%==*}"
  case "${name,,}" in
    numpy|scipy|pyyaml|nlopt|pytest|cython) pins+=("$line") ;;
  esac
done < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$root/requirements.txt")

for py in $(extra_pythons); do
  # Fast path: every pin already satisfied.
  if "$py" - "${pins[@]}" <<'PYEOF' >/dev/null 2>&1
import sys
from importlib.metadata import version
for pin in sys.argv[1:]:
    name, want = pin.split("==")
    if version(name) != want:
        sys.exit(1)
PYEOF
  then
    continue
  fi
  echo "install-deps: retargeting packages for $py"
  "$py" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${pins[@]}"
done
