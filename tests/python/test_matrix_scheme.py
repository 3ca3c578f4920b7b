"""KQEngine from Python: constructors, keys, every method against numpy, and the engine's messages."""

import numpy as np
import pytest

import velmora

SMALL = (256, 16, 16)  # levels 0 and 1: one product

# Largest errors seen with values in [-1, 1] (+ [-1, 1]i): 7e-10 for encodings, encryptions and permutations at the
# top level, 5e-8 at level 0 of the small shape, 1.3e-7 for products. The bounds keep a margin of about ten.
FRESH = 1e-8
LEVEL_ZERO = 1e-6
PRODUCT = 1e-5


def stack(seed, complex_values=False, shape=SMALL):
    rng = np.random.default_rng(seed)
    values = rng.uniform(-1, 1, shape)
    if complex_values:
        values = values + 1j * rng.uniform(-1, 1, shape)
    return values


def close(got, expected, bound):
    assert got.shape == expected.shape
    assert np.abs(got - expected).max() < bound


@pytest.fixture(scope="module")
def engine():
    return velmora.KQEngine(SMALL)


@pytest.fixture(scope="module")
def sk(engine):
    return engine.create_secret_key()


@pytest.fixture(scope="module")
def keys(engine, sk):
    return {
        "conjugation": engine.create_conjugation_key(sk),
        "transposition": engine.create_transposition_key(sk),
        "conjugate_transposition": engine.create_conjugate_transposition_key(sk),
        "hadamard": engine.create_hadamard_multiplication_key(sk),
        "matrix": engine.create_matrix_multiplication_key(sk),
        "rotation": engine.create_rotation_key(sk),
    }


# Constructors and properties


def test_constructors_and_properties():
    engine = velmora.KQEngine(shape=[256, 16, 16], mode="cpu", thread_count=8, device_id=3)
    assert (engine.shape, engine.slot_count, engine.max_level) == ((256, 16, 16), 65536, 1)
    for name in ("shape", "slot_count", "max_level"):
        with pytest.raises(AttributeError):
            setattr(engine, name, 1)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((SMALL, "Parallel"), {}, RuntimeError, "Not supported mode"),
        ((SMALL, "CPU"), {}, RuntimeError, "Not supported mode"),
        ((SMALL, ""), {}, RuntimeError, "Not supported mode"),
        (((256, 128, 128),), {}, ValueError, "Not supported shape."),
        (((128, 32, 32),), {}, ValueError, "Not supported shape."),
        (((256, 32, 16),), {}, ValueError, "Not supported shape."),
        (((0, 0, 0),), {}, ValueError, "Not supported shape."),
        ((SMALL, "gpu"), {"thread_count": -1}, ValueError, "The given thread count is too small."),
        ((SMALL, "parallel"), {"thread_count": -1}, ValueError, "The given thread count is too small."),
        ((SMALL, "gpu"), {"device_id": -1}, ValueError, "The given CUDA device id is invalid."),
        (((256, 16),), {}, TypeError, None),
        ((SMALL, "cpu", 0), {}, TypeError, None),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        velmora.KQEngine(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_classes_have_no_constructor_and_an_unbuilt_engine_is_refused():
    for name in ("KQSecretKey", "KQRotationKey", "KQMatrixMultiplcationKey", "KQPlaintext", "KQCiphertext"):
        with pytest.raises(TypeError):
            getattr(velmora, name)()
    with pytest.raises(TypeError, match="holds no engine"):
        velmora.KQEngine.__new__(velmora.KQEngine).create_secret_key()


# Keys


def test_every_key_kind_at_both_levels(engine, sk):
    assert sk.level == engine.max_level
    low = engine.create_secret_key(0)
    assert low.level == 0
    for kind, cls in [
        ("conjugation", velmora.KQConjugationKey),
        ("transposition", velmora.KQTranspositionKey),
        ("conjugate_transposition", velmora.KQConjugateTranspositionKey),
        ("hadamard_multiplication", velmora.KQHadamardMultiplicationKey),
        ("matrix_multiplication", velmora.KQMatrixMultiplcationKey),
        ("rotation", velmora.KQRotationKey),
    ]:
        create = getattr(engine, f"create_{kind}_key")
        key = create(sk)
        assert isinstance(key, cls) and key.level == engine.max_level
        assert create(secret_key=sk, level=0).level == 0
        with pytest.raises(TypeError):
            create(None)


# Encoding and encryption


@pytest.mark.parametrize("complex_values", [False, True])
def test_round_trips_keep_shape_and_dtype(engine, sk, complex_values):
    a = stack(1, complex_values)
    dtype = np.complex128 if complex_values else np.float64
    for level in (0, 1):
        bound = FRESH if level == 1 else LEVEL_ZERO
        p = engine.encode(a, level)
        assert (p.level, len(p)) == (level, 1)
        decoded = engine.decode(p)
        assert decoded.dtype == dtype
        close(decoded, a, bound)
        x = engine.encrypt(a, sk, level)
        assert (x.level, len(x), x.polynomial_count) == (level, 1, 2)
        close(engine.decrypt(x, sk), a, bound)
    close(engine.decode(engine.decrypt_to_plaintext(engine.encrypt(engine.encode(a), sk), sk)), a, FRESH)


def test_arrays_are_padded_and_refused_when_too_long(engine, sk):
    short = engine.decode(engine.encode([0.5, -0.25]))
    assert short.shape == SMALL and short.dtype == np.float64
    close(short.reshape(-1)[:3], np.array([0.5, -0.25, 0.0]), FRESH)
    assert engine.decode(engine.encode([1j])).dtype == np.complex128
    assert engine.decode(engine.encode(np.zeros(0))).shape == SMALL
    with pytest.raises(RuntimeError) as raised:
        engine.encrypt(np.zeros(65537), sk)
    assert str(raised.value) == (
        "Encode Double Vector To Ciphertext With Secret Key: the given input is too long to be processed.")
    with pytest.raises(ValueError):
        engine.encode(np.array([np.nan]))


# Arithmetic


def test_add_and_subtract_over_every_operand_kind(engine, sk):
    a, b = stack(2, True), stack(3, True)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    p = engine.encode(b)
    real = b.real
    cases = [
        (engine.add(x, z), a + b), (engine.add(x, p), a + b), (engine.add(p, x), a + b),
        (engine.add(x, real), a + real), (engine.add(real, x), a + real),
        (engine.add(x, b), a + b), (engine.add(b, x), a + b),
        (engine.subtract(x, z), a - b), (engine.subtract(x, p), a - b), (engine.subtract(p, x), b - a),
        (engine.subtract(x, real), a - real), (engine.subtract(real, x), real - a),
        (engine.subtract(x, b), a - b), (engine.subtract(b, x), b - a),
    ]
    for result, expected in cases:
        assert result.level == 1
        close(engine.decrypt(result, sk), expected, FRESH)
    # Operands at different levels meet at the lower one.
    low = engine.encrypt(b, sk, 0)
    mixed = engine.add(x, low)
    assert mixed.level == 0
    close(engine.decrypt(mixed, sk), a + b, LEVEL_ZERO)
    down = engine.level_down(x, 0)
    assert down.level == 0
    close(engine.decrypt(down, sk), a, LEVEL_ZERO)
    close(engine.decrypt(engine.clone(x), sk), a, FRESH)
    close(engine.decode(engine.level_down(p, 1)), b, FRESH)


@pytest.mark.parametrize(
    "combine, expected",
    [
        (lambda e, x, z: e.add(x, z), lambda a, b: a + b),
        (lambda e, x, z: e.add(z, x), lambda a, b: a + b),
        (lambda e, x, z: e.subtract(x, z), lambda a, b: a - b),
        (lambda e, x, z: e.subtract(z, x), lambda a, b: b - a),
        (lambda e, x, z: e.add(x, e.encode(z)), lambda a, b: a + b),
        (lambda e, x, z: e.add(e.encode(z), x), lambda a, b: a + b),
        (lambda e, x, z: e.subtract(x, e.encode(z)), lambda a, b: a - b),
        (lambda e, x, z: e.subtract(e.encode(z), x), lambda a, b: b - a),
    ],
    ids=["c+z", "z+c", "c-z", "z-c", "c+p", "p+c", "c-p", "p-c"],
)
def test_a_real_ciphertext_with_a_complex_operand_decrypts_complex(engine, sk, combine, expected):
    a, z = stack(4), stack(5, True)
    got = engine.decrypt(combine(engine, engine.encrypt(a, sk), z), sk)
    assert got.dtype == np.complex128
    close(got, expected(a, z), FRESH)


def test_hadamard_products(engine, sk, keys):
    a, b = stack(4, True), stack(5, True)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    p = engine.encode(b)
    cases = [
        engine.hadamard_multiply(x, z, keys["hadamard"]),
        engine.hadamard_multiply(x, p), engine.hadamard_multiply(p, x),
        engine.hadamard_multiply(x, b), engine.hadamard_multiply(b, x),
    ]
    for result in cases:
        assert result.level == 0
        close(engine.decrypt(result, sk), a * b, PRODUCT)
    for result in (engine.hadamard_multiply(x, b.real), engine.hadamard_multiply(b.real, x)):
        close(engine.decrypt(result, sk), a * b.real, PRODUCT)


def test_matrix_products_keep_the_operand_order(engine, sk, keys):
    a, b = stack(6, True), stack(7, True)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    p = engine.encode(b)
    k = keys["matrix"]
    cases = [
        (engine.matrix_multiply(x, z, k), a @ b),
        (engine.matrix_multiply(x, p, k), a @ b), (engine.matrix_multiply(engine.encode(b), x, k), b @ a),
        (engine.matrix_multiply(x, b, k), a @ b), (engine.matrix_multiply(b, x, k), b @ a),
        (engine.matrix_multiply(x, b.real, k), a @ b.real), (engine.matrix_multiply(b.real, x, k), b.real @ a),
    ]
    for result, expected in cases:
        assert result.level == 0
        close(engine.decrypt(result, sk), expected, PRODUCT)


# Permutations


def test_transpose_and_conjugate(engine, sk, keys):
    a = stack(8, True)
    x, p = engine.encrypt(a, sk), engine.encode(a)
    t = a.swapaxes(1, 2)
    for plain, cipher, expected in [
        (engine.transpose(p), engine.transpose(x, keys["transposition"]), t),
        (engine.conjugate(p), engine.conjugate(x, keys["conjugation"]), np.conj(a)),
        (engine.conjugate_transpose(p), engine.conjugate_transpose(x, keys["conjugate_transposition"]), np.conj(t)),
    ]:
        close(engine.decode(plain), expected, FRESH)
        close(engine.decrypt(cipher, sk), expected, FRESH)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_roll_on_every_axis(engine, sk, keys, axis):
    a = stack(9 + axis, True)
    x, p = engine.encrypt(a, sk), engine.encode(a)
    length = SMALL[axis]
    for shift in (-1, 0, 5, length - 1, length, -length - 3):
        expected = np.roll(a, shift, axis)
        close(engine.decode(engine.roll(p, shift, axis)), expected, FRESH)
        close(engine.decrypt(engine.roll(x, keys["rotation"], shift, axis), sk), expected, FRESH)


# Messages


def test_engine_messages(engine, sk, keys):
    a = stack(12)
    x = engine.encrypt(a, sk)
    low = engine.encrypt(a, sk, 0)
    low_key = engine.create_secret_key(0)
    other = velmora.KQEngine((16, 256, 256))
    foreign = other.create_secret_key()
    cases = [
        (lambda: engine.roll(x, keys["rotation"], 1, 3), "Not supported axis."),
        (lambda: engine.roll(engine.encode(a), 1, -1), "Not supported axis."),
        (lambda: engine.create_secret_key(2),
         "Create Secret Key: the target level cannot be reached with the current engine parameters."),
        (lambda: engine.create_rotation_key(low_key, 1),
         "Create Rotation Key: the target level cannot be reached with the provided keys."),
        (lambda: engine.encode(a, -1),
         "Encode Double Vector To Plaintext: the target level cannot be reached with the current engine parameters."),
        (lambda: engine.level_down(x, 2), "Level Down Ciphertext: the target level cannot be reached."),
        (lambda: engine.decrypt(x, low_key),
         "Decrypt Ciphertext To Double Vector: the level of the input ciphertext is greater than that of the input "
         "secret key."),
        (lambda: engine.encrypt(a, foreign),
         "Encode Double Vector To Ciphertext With Secret Key: the input secret key is not compatible with this "
         "engine."),
        (lambda: other.clone(x), "Clone Ciphertext: the input ciphertext is not compatible with this engine."),
        (lambda: engine.add(np.zeros(65537), x),
         "Add Ciphertext And Double Vector: the given input is too long to be processed."),
        (lambda: engine.subtract(np.zeros(65537), x),
         "Subtract Double Vector By Ciphertext: the given input is too long to be processed."),
        (lambda: engine.hadamard_multiply(low, x, keys["hadamard"]),
         "Hadamard Multiply Ciphertexts Then Relinearize: the first input ciphertext should have a positive level."),
        (lambda: engine.matrix_multiply(x, low, keys["matrix"]),
         "Matrix Multiply Ciphertexts Then Relinearize: the second input ciphertext should have a positive level."),
        (lambda: engine.matrix_multiply(low, a, keys["matrix"]),
         "Matrix Multiply Ciphertext And Double Vector: the input ciphertext should have a positive level."),
        (lambda: engine.hadamard_multiply(engine.encode(a, 0), x),
         "Hadamard Multiply Plaintext And Ciphertext: the input plaintext should have a positive level."),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
    for call in (lambda: engine.decrypt(None, sk), lambda: engine.roll(x, None, 1, 2),
                 lambda: engine.add(x, None)):
        with pytest.raises(TypeError):
            call()


def test_a_key_one_level_below_the_operands_serves_the_products(engine, sk):
    a, b = stack(13, True), stack(14, True)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    matrix_key = engine.create_matrix_multiplication_key(sk, 0)
    for result, expected in [
        (engine.matrix_multiply(x, z, matrix_key), a @ b),
        (engine.matrix_multiply(engine.encode(a), z, matrix_key), a @ b),
        (engine.hadamard_multiply(x, z, engine.create_hadamard_multiplication_key(sk, 0)), a * b),
    ]:
        close(engine.decrypt(result, sk), expected, PRODUCT)


def test_gpu_mode_gives_the_cpu_results(engine, sk):
    gpu = velmora.KQEngine(SMALL, "gpu")
    a, b = stack(15, True), stack(16, True)
    gpu_key = gpu.create_secret_key()
    x, z = gpu.encrypt(a, gpu_key), gpu.encrypt(b, gpu_key)
    k = gpu.create_matrix_multiplication_key(gpu_key)
    close(gpu.decrypt(gpu.matrix_multiply(x, z, k), gpu_key), a @ b, PRODUCT)
    close(gpu.decrypt(gpu.roll(x, gpu.create_rotation_key(gpu_key), 3, 1), gpu_key), np.roll(a, 3, 1), FRESH)


def test_gpu_mode_gives_the_cpu_words(engine, sk, keys):
    # The same objects through both engines: each places them on its side, and the results decrypt to the very
    # same values.
    gpu = velmora.KQEngine(SMALL, "gpu")
    a, b = stack(17, True), stack(18, True)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    for name, run in [
        ("add", lambda e: e.add(x, z)),
        ("hadamard", lambda e: e.hadamard_multiply(x, z, keys["hadamard"])),
        ("matrix", lambda e: e.matrix_multiply(x, e.encode(b), keys["matrix"])),
        ("transpose", lambda e: e.transpose(x, keys["transposition"])),
        ("conjugate", lambda e: e.conjugate(x, keys["conjugation"])),
        ("roll", lambda e: e.roll(x, keys["rotation"], -3, 2)),
    ]:
        assert np.array_equal(engine.decrypt(run(gpu), sk), engine.decrypt(run(engine), sk)), name


def test_parallel_mode_gives_the_cpu_words(engine, sk, keys):
    # Both constructors take the mode; the same objects through both engines decrypt to the very same values.
    assert velmora.KQEngine("parallel").shape == (256, 32, 32)
    parallel = velmora.KQEngine(SMALL, "parallel", thread_count=3)
    a, b = stack(19, True), stack(20, True)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    for name, run in [
        ("encrypt", lambda e: e.encrypt(a, sk)),
        ("hadamard", lambda e: e.hadamard_multiply(x, z, keys["hadamard"])),
        ("matrix", lambda e: e.matrix_multiply(x, z, keys["matrix"])),
        ("transpose", lambda e: e.transpose(x, keys["transposition"])),
        ("conjugate transpose", lambda e: e.conjugate_transpose(x, keys["conjugate_transposition"])),
        ("roll width", lambda e: e.roll(x, keys["rotation"], -3, 2)),
        ("roll height", lambda e: e.roll(x, keys["rotation"], 5, 1)),
        ("roll depth", lambda e: e.roll(x, keys["rotation"], 7, 0)),
    ]:
        got = engine.decrypt(run(parallel), sk)
        if name == "encrypt":  # fresh randomness: the same values within the encryption error
            close(got, a, FRESH)
        else:
            assert np.array_equal(got, engine.decrypt(run(engine), sk)), name
    close(parallel.decrypt(parallel.matrix_multiply(x, z, keys["matrix"]), sk), a @ b, PRODUCT)


# The default shape: 256 matrices of 32 x 32, levels 0 to 6.


def test_default_shape():
    engine = velmora.KQEngine()
    assert (engine.shape, engine.slot_count, engine.max_level) == ((256, 32, 32), 262144, 6)
    shape = engine.shape
    sk = engine.create_secret_key()
    a, b = stack(17, True, shape), stack(18, True, shape)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk, 4)
    close(engine.decrypt(x, sk), a, FRESH)
    product = engine.hadamard_multiply(x, z, engine.create_hadamard_multiplication_key(sk, 3))
    assert product.level == 3
    close(engine.decrypt(product, sk), a * b, PRODUCT)
    matrix = engine.matrix_multiply(x, b, engine.create_matrix_multiplication_key(sk))
    assert matrix.level == 5
    close(engine.decrypt(matrix, sk), a @ b, PRODUCT)
    rolled = engine.roll(x, engine.create_rotation_key(sk), -7, 1)
    close(engine.decrypt(rolled, sk), np.roll(a, -7, 1), FRESH)
