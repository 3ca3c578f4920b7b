import inspect

import velmora


def test_module_holds_only_classes():
    public = [name for name in dir(velmora) if not name.startswith("_")]
    functions = [name for name in public if inspect.isroutine(getattr(velmora, name))]
    assert functions == []
