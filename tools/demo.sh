#!/usr/bin/env bash
# Sets up, installs the module and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
python3 -m pip install --no-build-isolation --quiet .
python3 examples/main_road.py
