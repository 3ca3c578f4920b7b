import numpy as np
import pytest

import velmora


@pytest.fixture(scope="module")
def ciphertexts(engine, public_key):
    """Ciphertexts of one and of three units."""
    n = engine.slot_count
    return engine.encrypt(np.ones(n), public_key), engine.encrypt(np.ones(2 * n + 1), public_key)


def test_text_properties(engine, public_key, ciphertexts):
    one, three = ciphertexts
    assert (len(one), len(three)) == (1, 3)
    assert one.level == three.level == engine.max_level
    assert one.polynomial_count == 2
    assert not one.is_cuda
    lower = engine.level_down(three, 1)
    assert (len(lower), lower.level) == (3, 1)
    assert lower.nbytes < three.nbytes and lower.serialized_nbytes < three.serialized_nbytes
    assert three.nbytes > 2 * one.nbytes and three.serialized_nbytes > 2 * one.serialized_nbytes
    plaintext = engine.encode(np.ones(engine.slot_count + 1), 1)
    assert (len(plaintext), plaintext.level) == (2, 1)
    light = engine.encode_to_light_plaintext(np.ones(3), 1)
    assert (len(light), light.level) == (1, 1)
    assert light.nbytes < plaintext.nbytes


def test_key_properties(engine, secret_key, public_key):
    assert isinstance(secret_key, velmora.CudaData) and isinstance(public_key, velmora.CudaData)
    low = engine.create_secret_key(1)
    assert low.level == 1
    assert engine.create_public_key(low).level == 1
    # A public key holds two polynomials where the secret key holds one.
    assert public_key.serialized_nbytes > secret_key.serialized_nbytes
    with pytest.raises(TypeError):
        len(secret_key)


def test_properties_cannot_be_set_or_made(ciphertexts):
    one, _ = ciphertexts
    for name in ("level", "polynomial_count", "nbytes", "serialized_nbytes", "is_cuda"):
        with pytest.raises(AttributeError):
            setattr(one, name, 0)
    with pytest.raises(AttributeError):
        one.extra = 1  # no instance dictionary
    with pytest.raises(TypeError, match="No constructor defined"):
        velmora.Ciphertext()


def test_results_are_distinct_objects_of_the_most_derived_class(engine, ciphertexts):
    one, _ = ciphertexts
    copy = engine.clone(one)
    assert type(copy) is velmora.Ciphertext and copy is not one
    assert type(engine.rescale(one)) is velmora.Ciphertext
