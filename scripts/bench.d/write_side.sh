#!/usr/bin/env bash
# Python write side timings against the simulated device, on the installed package (scripts/build).
source "$(dirname "${BASH_SOURCE[0]}")/python.bash"
py_bench write_side.py
