#!/usr/bin/env bash
# Python device class timings (retargeting session, second-generation hand, first-generation controller), on the installed package (scripts/build).
source "$(dirname "${BASH_SOURCE[0]}")/python.bash"
py_bench device_classes.py
