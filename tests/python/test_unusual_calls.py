"""Calls no program should make but anyone can: objects made without a constructor, levels far out of range,
memory exhaustion while an argument is converted. Each gets its named exception, never a crash or a mismatch."""

import numpy as np
import pytest

import velmora

DATA_CLASSES = [
    "CudaData", "SecretKey", "PublicKey", "PublicKeyA", "PublicKeyB", "RelinearizationKey", "ConjugationKey",
    "FixedRotationKey", "RotationKey", "BootstrapKey", "LossyBootstrapKey", "SmallBootstrapKey",
    "MatrixMultiplicationKey", "Plaintext", "LightPlaintext", "Ciphertext", "DecryptedShare", "PlainMatrix",
    "LightPlainMatrix",
]
LEVEL_MESSAGE = ": the target level cannot be reached with the current engine parameters."


class ArrayOutOfMemory:
    """An array-like whose conversion runs out of memory."""

    def __array__(self, *args, **kwargs):
        raise MemoryError


@pytest.fixture(scope="module", params=["cpu", "parallel"])
def suite(request):
    engine = velmora.Engine(slot_count=8, max_level=2, mode=request.param)
    sk = engine.create_secret_key()
    pk = engine.create_public_key(sk)
    return engine, sk, engine.encrypt(np.ones(8), pk)


def unconstructed(name):
    cls = getattr(velmora, name)
    return cls.__new__(cls)


# (call, exception, start or whole of its text)
CASES = {
    "Engine.__new__ then a property": (
        lambda e, sk, ct: velmora.Engine.__new__(velmora.Engine).slot_count, TypeError, "velmora.Engine: the object"),
    "Engine.__new__ then a method": (
        lambda e, sk, ct: velmora.Engine.__new__(velmora.Engine).create_secret_key(), TypeError,
        "velmora.Engine: the object"),
    "Engine.__new__ then an unbound method": (
        lambda e, sk, ct: velmora.Engine.create_secret_key(velmora.Engine.__new__(velmora.Engine)), TypeError,
        "velmora.Engine: the object"),
    "create_secret_key(2**31)": (lambda e, sk, ct: e.create_secret_key(2**31), RuntimeError,
                                 "Create Secret Key" + LEVEL_MESSAGE),
    "create_secret_key(-2**70)": (lambda e, sk, ct: e.create_secret_key(-(2**70)), RuntimeError,
                                  "Create Secret Key" + LEVEL_MESSAGE),
    "create_public_key(sk, 2**40)": (lambda e, sk, ct: e.create_public_key(sk, 2**40), RuntimeError,
                                     "Create Public Key" + LEVEL_MESSAGE),
    "level_down(ct, 2**31)": (lambda e, sk, ct: e.level_down(ct, 2**31), RuntimeError, "Level Down"),
    "encode of an array-like out of memory": (lambda e, sk, ct: e.encode(ArrayOutOfMemory()), MemoryError, ""),
    "add of an array-like out of memory": (lambda e, sk, ct: e.add(ct, ArrayOutOfMemory()), MemoryError, ""),
    "multiply of an array-like out of memory": (lambda e, sk, ct: e.multiply(ct, ArrayOutOfMemory()),
                                                MemoryError, ""),
}
CASES.update({
    f"{name}.__new__": (lambda e, sk, ct, name=name: unconstructed(name), TypeError,
                        f"velmora.{name}: No constructor defined!")
    for name in DATA_CLASSES
})


@pytest.mark.parametrize("name", list(CASES))
def test_unusual_call_is_refused(suite, name):
    call, error, text = CASES[name]
    with pytest.raises(error) as caught:
        call(*suite)
    assert str(caught.value).startswith(text)


def test_a_subclass_cannot_skip_construction():
    class Key(velmora.SecretKey):
        pass

    with pytest.raises(TypeError, match="No constructor defined"):
        Key.__new__(Key)
