import inspect

import pytest

import velmora

DATA_CLASSES = [
    "SecretKey", "PublicKey", "PublicKeyA", "PublicKeyB", "RelinearizationKey", "ConjugationKey",
    "FixedRotationKey", "RotationKey", "BootstrapKey", "LossyBootstrapKey", "SmallBootstrapKey",
    "MatrixMultiplicationKey", "Plaintext", "LightPlaintext", "Ciphertext", "DecryptedShare", "PlainMatrix",
    "LightPlainMatrix",
]


def public_names(obj):
    return {name for name in dir(obj) if not name.startswith("_")}


def test_module_holds_exactly_the_classes():
    assert public_names(velmora) == {"CudaData", *DATA_CLASSES, "Engine"}
    assert all(inspect.isclass(getattr(velmora, name)) for name in public_names(velmora))


@pytest.mark.parametrize("name", DATA_CLASSES)
def test_data_classes_derive_from_cuda_data_and_cannot_be_built(name):
    cls = getattr(velmora, name)
    assert cls.__bases__ == (velmora.CudaData,)
    with pytest.raises(TypeError, match=f"velmora.{name}: No constructor defined!"):
        cls()


def test_property_sets_follow_the_class():
    sizes = {"nbytes", "serialized_nbytes"}
    expected = {name: {"level", *sizes} for name in DATA_CLASSES}
    for name in ("BootstrapKey", "LossyBootstrapKey", "SmallBootstrapKey"):
        expected[name] = set(sizes)
    expected["FixedRotationKey"].add("delta")
    expected["Ciphertext"].add("polynomial_count")
    for name, properties in expected.items():
        assert public_names(getattr(velmora, name)) == properties | {"is_cuda"}, name
    texts = {"Plaintext", "LightPlaintext", "Ciphertext", "DecryptedShare"}
    assert {name for name in DATA_CLASSES if hasattr(getattr(velmora, name), "__len__")} == texts
