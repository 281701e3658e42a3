#!/usr/bin/env bash
# Samples into Python against eclipse-zenoh's Python subscriber and a bare UDP loop, on the
# installed package (scripts/build).
source "$(dirname "${BASH_SOURCE[0]}")/python.bash"
py_bench delivery.py
