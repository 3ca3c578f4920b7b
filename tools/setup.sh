#!/usr/bin/env bash
# Installs what building and testing need: GoogleTest from apt, the Python build and test tools from pip.
set -euo pipefail
if [ ! -d /usr/src/googletest ] && [ ! -f /usr/lib/x86_64-linux-gnu/libgtest.a ] && [ ! -f /usr/lib/aarch64-linux-gnu/libgtest.a ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -y
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libgtest-dev
fi
python3 -m pip install --quiet -r "$(dirname "$0")/requirements.txt"
