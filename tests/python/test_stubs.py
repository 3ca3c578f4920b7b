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


# The stub is where docstrings are written: the build turns it into the bindings' texts (tools/gen_docstrings.py).
# A binding that gives its own text instead, or a module built from an older stub, shows here.
def test_stub_docstrings_are_the_modules():
    stale = []
    for class_name, member, text in stub_docstrings():
        owner = getattr(velmora, class_name)
        doc = (owner if member is None else getattr(owner, member)).__doc__ or ""
        if not holds(doc, text):
            stale.append(f"{class_name}.{member}" if member else class_name)
    assert not stale, "rebuild the module; bindings take their docstrings from python/velmora.pyi: " + ", ".join(stale)


# What help() shows, to the character: the stub's layout, quotes and non-ASCII text under pybind11's signatures.
@pytest.mark.parametrize("path, doc", [
    ("Ciphertext.level", "The level of the first unit."),
    ("KQEngine.mode", '"cpu" or "gpu".'),
    ("Engine.negate", "negate(self: velmora.Engine, ciphertext: velmora.Ciphertext) -> velmora.Ciphertext\n\n"
                      "A ciphertext of the negated values.\n"),
    ("Engine.change_level",
     "change_level(*args, **kwargs)\nOverloaded function.\n\n"
     "1. change_level(self: velmora.Engine, light_plaintext: velmora.LightPlaintext, level: typing.SupportsInt | "
     "typing.SupportsIndex) -> velmora.LightPlaintext\n\n"
     "A copy of light data re-encoded at another level, up or down; its values unchanged.\n\n"
     "Raises:\n"
     "    RuntimeError: a level outside 1 .. max_level, or an engine whose scale does not fit one prime.\n\n"
     "2. change_level(self: velmora.Engine, light_plain_matrix: velmora.LightPlainMatrix, level: "
     "typing.SupportsInt | typing.SupportsIndex) -> velmora.LightPlainMatrix\n"),
])
def test_help_shows_the_stub_text(path, doc):
    class_name, _, member = path.partition(".")
    assert getattr(getattr(velmora, class_name), member).__doc__ == doc


def test_help_shows_non_ascii_text_and_each_overloads_own():
    assert "A weighted sum: weights[0] + \u03a3 weights[i]\u00b7ciphertexts[i - 1]." in velmora.Engine.weighted_sum.__doc__
    doc = velmora.Engine.__init__.__doc__
    assert "\n\nAn engine of the smallest ring whose level count reaches max_level.\n\n3. " in doc
    assert doc.endswith("\n\nAn engine of 2^log_coeff_count coefficients and special_prime_count special primes; all "
                        "slots unless log_slot_count is given.\n")


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import gen_docstrings  # noqa: E402


def test_docstring_paths_and_texts_read_from_a_stub():
    stub = '''class C:
    """
    A class.
    """
    @staticmethod
    def __new__(*args: typing.Any, **kwargs: typing.Any) -> typing.NoReturn:
        """
        (*args, **kwargs) -> object
        """
    @typing.overload
    def m(self) -> None:
        """
        First line.
        
        Raises:
            RuntimeError: "quoted", a \\\\ backslash.
        """
    @typing.overload
    def m(self, x: int) -> None:
        ...
    @typing.overload
    def m(self, y: str) -> None:
        """
        The third overload's own text.
        """
    @property
    def p(self) -> int:
        """
        A property.

        Its blank line lost its indent.
        """
'''
    assert list(gen_docstrings.docstrings(stub)) == [
        ("C", "A class."),
        ("C.m", 'First line.\n\nRaises:\n    RuntimeError: "quoted", a \\ backslash.'),
        ("C.m(3)", "The third overload's own text."),
        ("C.p", "A property.\n\nIts blank line lost its indent."),
    ]


def test_docstring_header_refuses_what_it_cannot_write(tmp_path, monkeypatch):
    with pytest.raises(ValueError, match="quotes on lines of their own"):
        list(gen_docstrings.docstrings('class C:\n    """A class."""\n'))
    with pytest.raises(ValueError, match="raw-string end"):
        gen_docstrings.header([("C", 'ends )doc" here')])
    stub, header = tmp_path / "stub.pyi", tmp_path / "out" / "docstrings.hpp"
    stub.write_text('class C:\n    """\n    A class.\n    """\nclass C:\n    """\n    Again.\n    """\n')
    monkeypatch.setattr(sys, "argv", ["gen_docstrings.py", str(stub), str(header)])
    with pytest.raises(SystemExit, match="more than one docstring for C"):
        gen_docstrings.main()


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
