import ast
import inspect
import pathlib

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


def test_every_method_is_documented_with_named_arguments():
    for name, method in vars(velmora.Engine).items():
        if name.startswith("_") or not callable(method):
            continue
        doc = method.__doc__
        assert "arg0" not in doc, name  # every argument carries its name
        lines = [line for line in doc.splitlines() if line.strip() and not line.lstrip().startswith(f"{name}(")]
        assert any(line != "Overloaded function." and not line[0].isdigit() for line in lines), name
