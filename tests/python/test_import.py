import inspect

import pytest

import velmora

DATA_CLASSES = [
    "SecretKey", "PublicKey", "PublicKeyA", "PublicKeyB", "RelinearizationKey", "ConjugationKey",
    "FixedRotationKey", "RotationKey", "BootstrapKey", "LossyBootstrapKey", "SmallBootstrapKey",
    "MatrixMultiplicationKey", "Plaintext", "LightPlaintext", "Ciphertext", "DecryptedShare", "PlainMatrix",
    "LightPlainMatrix",
]


MATRIX_CLASSES = [
    "KQSecretKey", "KQConjugationKey", "KQTranspositionKey", "KQConjugateTranspositionKey",
    "KQHadamardMultiplicationKey", "KQMatrixMultiplcationKey", "KQRotationKey", "KQPlaintext", "KQCiphertext",
    "KQEngine",
]


def public_names(obj):
    return {name for name in dir(obj) if not name.startswith("_")}


def test_module_holds_exactly_the_classes():
    assert public_names(velmora) == {"CudaData", *DATA_CLASSES, "Engine", *MATRIX_CLASSES}
    assert all(inspect.isclass(getattr(velmora, name)) for name in public_names(velmora))
    # The matrix-scheme classes follow the CKKS ones, in their fixed order.
    registered = [name for name in vars(velmora) if name in public_names(velmora)]
    assert registered[-len(MATRIX_CLASSES):] == MATRIX_CLASSES


def test_matrix_classes_have_no_base_and_their_own_properties():
    for name in MATRIX_CLASSES:
        assert getattr(velmora, name).__bases__ == velmora.Engine.__bases__  # no library base
    expected = {name: {"level"} for name in MATRIX_CLASSES[:-1]}
    expected["KQPlaintext"].add("__len__")
    expected["KQCiphertext"] |= {"__len__", "polynomial_count"}
    for name, members in expected.items():
        shown = {member for member in vars(getattr(velmora, name)) if not member.startswith("_") or member == "__len__"}
        assert shown == members, name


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
