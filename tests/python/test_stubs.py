import ast
import inspect
import os
import pathlib
import re
import shutil
import site
import subprocess
import sys

import pytest

import velmora

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "velmora.pyi"


def shown(name):
    return not name.startswith("_") or name == "__len__"


def stub_names():
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            classes[node.name] = {name for name in members if shown(name)}
    return classes


def module_names():
    classes = {}
    for name in dir(velmora):
        cls = getattr(velmora, name)
        if not name.startswith("_") and inspect.isclass(cls):
            classes[name] = {member for member in vars(cls) if shown(member)}
    return classes


def test_stub_names_match_the_module():
    assert stub_names() == module_names()


def stub_docstrings():
    """(class, member or None, docstring) for every docstring of the stub."""
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef):
            if ast.get_docstring(node) is not None:
                yield node.name, None, ast.get_docstring(node)
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and ast.get_docstring(item) is not None:
                    yield node.name, item.name, ast.get_docstring(item)


def lines_of(doc):
    return [line.rstrip() for line in inspect.cleandoc(doc).splitlines()]


def holds(doc, text):
    """Whether `text` is a whole paragraph run of `doc`: an overloaded function's joins each overload's text under
    its signature, and every function's starts with one."""
    have, want = [""] + lines_of(doc) + [""], lines_of(text)
    return any(have[i : i + len(want)] == want and have[i - 1] == have[i + len(want)] == ""
               for i in range(1, len(have) - len(want)))


# The stub is generated from the module (tools/gen_stubs.sh): its docstrings are the bindings' own, and a binding
# whose text changed without a new stub shows here.
def test_stub_docstrings_are_the_modules():
    stale = []
    for class_name, member, text in stub_docstrings():
        owner = getattr(velmora, class_name)
        doc = (owner if member is None else getattr(owner, member)).__doc__ or ""
        if not holds(doc, text):
            stale.append(f"{class_name}.{member}" if member else class_name)
    assert not stale, "regenerate python/velmora.pyi with tools/gen_stubs.sh: " + ", ".join(stale)


def test_every_method_is_documented_with_named_arguments():
    for name, method in vars(velmora.Engine).items():
        if name.startswith("_") or not callable(method):
            continue
        doc = method.__doc__
        assert "arg0" not in doc, name  # every argument carries its name
        lines = [line for line in doc.splitlines() if line.strip() and not line.lstrip().startswith(f"{name}(")]
        assert any(line != "Overloaded function." and not line[0].isdigit() for line in lines), name


ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_program(directory):
    """The README's Python program, as a file in `directory`."""
    program = re.search(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S).group(1)
    path = directory / "readme_program.py"
    path.write_text(program)
    return path


def run_mypy(paths, directory, stub_path=None):
    environment = dict(os.environ)
    environment.pop("MYPYPATH", None)
    if stub_path is not None:
        environment["MYPYPATH"] = str(stub_path)
    command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(directory / "cache"), *map(str, paths)]
    return subprocess.run(command, capture_output=True, text=True, env=environment, cwd=directory)


def test_mypy_accepts_the_stub_the_readme_program_and_the_examples(tmp_path):
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(STUB, stubs / "velmora.pyi")
    paths = [readme_program(tmp_path), stubs / "velmora.pyi", *sorted((ROOT / "examples").glob("**/*.py"))]
    result = run_mypy(paths, tmp_path, stub_path=stubs)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_what_the_module_refuses(tmp_path):
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(STUB, stubs / "velmora.pyi")
    program = tmp_path / "wrong.py"
    program.write_text("import velmora\nengine = velmora.Engine()\nengine.add(engine.create_secret_key(), 1.0)\n")
    result = run_mypy([program], tmp_path, stub_path=stubs)
    assert result.returncode == 1 and 'No overload variant of "add"' in result.stdout, result.stdout


def test_installed_stubs_are_found_by_mypy(tmp_path):
    installed = [pathlib.Path(p) / "velmora-stubs" / "__init__.pyi" for p in site.getsitepackages()]
    if not any(path.exists() for path in installed):
        pytest.skip("velmora is not installed into this interpreter's site-packages")
    result = run_mypy([readme_program(tmp_path)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
