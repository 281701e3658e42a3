#!/usr/bin/env bash
# Python read side timings, and resident memory over subscribe/close cycles, against the simulated
# device, on the installed package (scripts/build).
source "$(dirname "${BASH_SOURCE[0]}")/python.bash"
py_bench read_side.py subscribe_memory.py
