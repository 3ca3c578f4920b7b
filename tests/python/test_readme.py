"""Every Python block of README.md runs on its own in a fresh interpreter, in an empty working directory, so that no
block leans on another's names or files and none drifts from the module.

The bootstrapping block (ring 2^16 at 8 slots: a peak of about 5.4 GB and half a minute) runs too: it is the only
example of its family, and the suite already pays for an engine of that size in test_bootstrap.py."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
HEADING = re.compile(r"^#+ (.*)$", re.M)


def readme_blocks():
    """(name, code) per Python block: the heading above it, numbered when a heading has several."""
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        headings = HEADING.findall(text, 0, match.start())
        name = re.sub(r"[^a-z0-9]+", "-", (headings[-1] if headings else "top").lower()).strip("-")
        blocks.append((name, match.group(1)))
    names = [name for name, _ in blocks]
    return [(f"{name}-{names[:i].count(name) + 1}" if names.count(name) > 1 else name, code)
            for i, (name, code) in enumerate(blocks)]


BLOCKS = readme_blocks()


def test_the_readme_has_python_blocks():
    assert len(BLOCKS) >= 8
    assert all(code.strip() for _, code in BLOCKS)


# The bootstrapping block builds ring-2^16 keys: it joins the bootstrap tests' group. The other blocks stay out
# of it, so that they run beside that group's worker rather than after it.
@pytest.mark.parametrize("code", [
    pytest.param(code, marks=[pytest.mark.xdist_group("heavy_memory")] if "use_bootstrap" in code else [])
    for _, code in BLOCKS], ids=[name for name, _ in BLOCKS])
def test_block_runs_on_its_own(code, tmp_path):
    if re.search(r"^import torch", code, re.M) and importlib.util.find_spec("torch") is None:
        pytest.skip("PyTorch is not installed")
    script = tmp_path / "block.py"
    script.write_text(code, encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                            timeout=900)
    assert result.returncode == 0, f"\n--- block ---\n{code}\n--- stderr ---\n{result.stderr}"
