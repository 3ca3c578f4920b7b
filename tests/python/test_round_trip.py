import numpy as np
import pytest

import velmora

TOLERANCE = 1e-7


@pytest.fixture(scope="module", params=["cpu", "gpu"])
def engine(request):
    """The shared small engine, in "cpu" mode and in "gpu" mode (the CUDA kernels on the host runtime)."""
    return velmora.Engine(slot_count=8, max_level=2, mode=request.param)


def values(length, complex_values, seed):
    rng = np.random.default_rng(seed)
    real = rng.uniform(-1, 1, length)
    return real + 1j * rng.uniform(-1, 1, length) if complex_values else real


def padded(expected, slot_count):
    units = max(1, -(-expected.size // slot_count))
    result = np.zeros(units * slot_count, dtype=expected.dtype)
    result[: expected.size] = expected
    return result


@pytest.mark.parametrize("key", ["public_key", "secret_key"])
@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("as_list", [False, True], ids=["array", "list"])
@pytest.mark.parametrize("length", ["1", "slot_count", "2*slot_count+1"])
def test_encrypt_then_decrypt(engine, secret_key, public_key, key, complex_values, as_list, length):
    n = {"1": 1, "slot_count": engine.slot_count, "2*slot_count+1": 2 * engine.slot_count + 1}[length]
    expected = values(n, complex_values, seed=n)
    source = expected.tolist() if as_list else expected
    ciphertext = engine.encrypt(source, public_key if key == "public_key" else secret_key)
    assert len(ciphertext) == -(-n // engine.slot_count)
    decrypted = engine.decrypt(ciphertext, secret_key)
    assert decrypted.dtype == (np.complex128 if complex_values else np.float64)
    assert decrypted.shape == (len(ciphertext) * engine.slot_count,)
    assert np.abs(decrypted - padded(expected, engine.slot_count)).max() < TOLERANCE


@pytest.mark.parametrize("level", [None, 1])
def test_encode_then_decode_pads_row_major(engine, level):
    matrix = values(12, True, seed=3).reshape(3, 4)
    plaintext = engine.encode(matrix) if level is None else engine.encode(matrix, level)
    assert (len(plaintext), plaintext.level) == (2, engine.max_level if level is None else level)
    decoded = engine.decode(plaintext)
    assert decoded.dtype == np.complex128
    assert np.abs(decoded - padded(matrix.ravel(), engine.slot_count)).max() < TOLERANCE


def test_dtype_follows_the_complex_flag_not_the_values(engine, secret_key, public_key):
    zero_imaginary = engine.encrypt([1.0 + 0j, 2.0 + 0j], public_key)
    assert engine.decrypt(zero_imaginary, secret_key).dtype == np.complex128
    ints = engine.encrypt([1, 2, 3], public_key)  # ints take the real overload
    decrypted = engine.decrypt(ints, secret_key)
    assert decrypted.dtype == np.float64
    assert np.abs(decrypted[:3] - [1, 2, 3]).max() < TOLERANCE
    mixed = engine.encrypt([1.0, 2j], public_key)  # one complex element makes the sequence complex
    assert np.abs(engine.decrypt(mixed, secret_key)[:2] - [1.0, 2j]).max() < TOLERANCE


def test_empty_input_gives_one_unit_of_zeros(engine, secret_key, public_key):
    plaintext = engine.encode(np.array([]))
    assert len(plaintext) == 1
    assert np.abs(engine.decode(plaintext)).max() < TOLERANCE
    ciphertext = engine.encrypt([], public_key)
    assert len(ciphertext) == 1
    assert np.abs(engine.decrypt(ciphertext, secret_key)).max() < TOLERANCE


def test_plaintext_encryption_and_decryption_to_plaintext(engine, secret_key, public_key):
    expected = values(engine.slot_count, False, seed=5)
    for key in (public_key, secret_key):
        ciphertext = engine.encrypt(engine.encode(expected), key)
        plaintext = engine.decrypt_to_plaintext(ciphertext, secret_key)
        assert np.abs(engine.decode(plaintext) - expected).max() < TOLERANCE


def test_explicit_level_and_level_errors(engine, secret_key, public_key):
    ciphertext = engine.encrypt([0.5], public_key, 1)
    assert ciphertext.level == 1
    assert abs(engine.decrypt(ciphertext, secret_key)[0] - 0.5) < TOLERANCE
    with pytest.raises(RuntimeError) as raised:
        engine.encrypt([0.5], public_key, engine.max_level + 1)
    assert str(raised.value) == (
        "Encrypt Double Vector: the target level cannot be reached with the current engine parameters.")
    low_key = engine.create_public_key(secret_key, 1)
    with pytest.raises(RuntimeError) as raised:
        engine.encrypt([0.5], low_key)  # the default level is max_level, above the key's
    assert str(raised.value) == "Encrypt Double Vector: the target level cannot be reached with the provided keys."


def test_secret_key_from_coefficients(engine):
    key = engine.create_secret_key([1, 0, -1, 1])  # a list takes the int64 array overload
    assert key.level == engine.create_secret_key().level
    public = engine.create_public_key(key)
    expected = values(engine.slot_count, True, seed=7)
    assert np.abs(engine.decrypt(engine.encrypt(expected, public), key) - expected).max() < TOLERANCE
    assert engine.create_secret_key(np.array([1.0, -1.0]), 1).level == 1  # whole floats are exact
    with pytest.raises(RuntimeError, match="^Create Custom Secret Key: the given input is too long to be processed.$"):
        engine.create_secret_key(np.ones(2 * 8192 + 1, dtype=np.int64))


def test_multiparty_keys_and_decryption():
    import velmora

    engine = velmora.Engine(use_multiparty=True)
    secret_keys = [engine.create_secret_key() for _ in range(2)]
    shared = engine.create_public_key_a()
    parts = [engine.create_public_key_b(key, shared) for key in secret_keys]
    public_key = engine.create_multiparty_public_key(parts, shared)
    expected = values(5, False, seed=11)
    ciphertext = engine.encrypt(expected, public_key)
    shares = [engine.individual_decrypt(ciphertext, key) for key in secret_keys]
    assert len(shares[0]) == 1
    decrypted = engine.multiparty_decrypt(ciphertext, shares)
    assert decrypted.dtype == np.float64
    # Each share carries its own decryption noise, so the bound is wider than for one key.
    assert np.abs(decrypted[:5] - expected).max() < 1e-4
    plaintext = engine.multiparty_decrypt_to_plaintext(ciphertext, shares)
    assert np.abs(engine.decode(plaintext)[:5] - expected).max() < 1e-4
    with pytest.raises(TypeError):
        engine.multiparty_decrypt(ciphertext, [None])
    with pytest.raises(TypeError):
        engine.create_multiparty_public_key([parts[0], None], shared)
