"""Tidies a generated velmora.pyi for type checkers (run by tools/gen_stubs.sh).

The module dispatches array arguments by dtype (float64, int64, complex128 overloads), which a type checker
cannot see: such overloads share one array type in the stub, and the later copies, which no call could select
statically, are dropped. An argument that defaults to None is typed as accepting None, and the refused __new__
of the data classes as never returning.
"""

import re
import sys

DEFAULTS_TO_NONE = re.compile(r"(\w+): ([\w.]+) = None")
CLASS = re.compile(r"class (\w+)")
# The data classes refuse __new__: it never returns.
UNTYPED_NEW = "def __new__(*args, **kwargs):"
TYPED_NEW = "def __new__(*args: typing.Any, **kwargs: typing.Any) -> typing.NoReturn:"


def overload_key(lines):
    """The name and parameter list of one overload, without its docstring."""
    signature = "".join(line.strip() for line in lines if not line.lstrip().startswith('"""'))
    match = re.match(r"@typing\.overloaddef (\w+)\((.*?)\) ->", signature)
    return (match.group(1), match.group(2)) if match else None


def split_members(lines):
    """Lines grouped into members: an overload decorator with its def and body is one group."""
    groups, current = [], []
    for line in lines:
        starts_member = line.strip().startswith("@typing.overload") or (
            line.strip().startswith("def ") and not (current and current[-1].strip() == "@typing.overload"))
        if starts_member and current:
            groups.append(current)
            current = []
        current.append(line)
    if current:
        groups.append(current)
    return groups


def tidy(text):
    text = text.replace(UNTYPED_NEW, TYPED_NEW)
    text = DEFAULTS_TO_NONE.sub(lambda m: f"{m.group(1)}: {m.group(2)} | None = None", text)
    kept, seen = [], set()  # keys carry the class, since Engine and KQEngine share method signatures
    owner = None
    for group in split_members(text.splitlines()):
        key = overload_key(group[:2]) if group[0].strip() == "@typing.overload" else None
        if key is not None:
            if (owner, key) in seen:
                continue
            seen.add((owner, key))
        kept.extend(group)
        for line in group:  # a class statement ends the group of the member before it
            match = CLASS.match(line)
            if match:
                owner = match.group(1)
    return "\n".join(kept) + "\n"


if __name__ == "__main__":
    path = sys.argv[1]
    with open(path) as stub:
        text = stub.read()
    with open(path, "w") as stub:
        stub.write(tidy(text))
