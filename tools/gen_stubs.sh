#!/usr/bin/env bash
# Regenerates python/velmora.pyi from a freshly built module and tidies it for type checkers. Review the diff
# before committing it; the stub tests (tests/python/test_stubs.py) check that its names and docstrings match the
# module's and that mypy accepts it with the README's program and examples/. Docstrings are written in the stub
# itself (the build makes the module's from it, tools/gen_docstrings.py), so a regenerated stub keeps them: a new
# method needs its stub entry, docstring included, before its binding compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet "pybind11-stubgen==3.0.0"
build=build/stubs
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" --target velmora -j "$(nproc)"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
PYTHONPATH="$build" python3 -m pybind11_stubgen velmora --exit-code -o "$out"
python3 tools/tidy_stubs.py "$out/velmora.pyi"
mv "$out/velmora.pyi" python/velmora.pyi
echo "wrote python/velmora.pyi"
