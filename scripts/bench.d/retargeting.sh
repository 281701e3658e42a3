#!/usr/bin/env bash
# Retargeting front end and robot model timings, on the default interpreter (staged build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${PYTHON:-python3}"
ver="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
KOVA_RETARGETING_VERSIONS="$ver" bash "$root/scripts/build.d/retargeting.sh"
cd "$root/tests"
PYTHONPATH="$root/build/retargeting/py$ver/stage" "$py" "$root/tests/retargeting/bench_retargeting.py"
PYTHONPATH="$root/build/retargeting/py$ver/stage" "$py" "$root/tests/retargeting/bench_chain_fit.py"
