import numpy as np
import numpy.polynomial.chebyshev as cheb
import numpy.polynomial.polynomial as poly
import pytest

import velmora

SLOTS = 8


@pytest.fixture(scope="module")
def ev(key_suite):
    """Eight slots and seven levels, with every key these operations take."""
    return key_suite(velmora.Engine(slot_count=SLOTS, max_level=7), "pk", "rlk", "rk", "mmk")


def rng_values(seed, shape, complex_values=False):
    rng = np.random.default_rng(seed)
    real = rng.uniform(-1, 1, shape)
    return real + 1j * rng.uniform(-1, 1, shape) if complex_values else real


def per_unit(matrix, x, n):
    return np.concatenate([matrix @ block for block in x.reshape(-1, n)])


def diagonals_only(matrix, indices):
    n = matrix.shape[0]
    kept = np.zeros_like(matrix)
    for d in indices:
        rows = (np.arange(n) + d) % n
        kept[rows, np.arange(n)] = matrix[rows, np.arange(n)]
    return kept


@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("indices", [None, [0, 3, 3, 6]], ids=["full", "partial"])
def test_matrix_products_match_numpy(ev, complex_values, indices):
    e = ev.engine
    matrix = rng_values(1, (SLOTS, SLOTS), complex_values)
    x = rng_values(2, 2 * SLOTS, complex_values)
    c = e.encrypt(x, ev.pk, 5)
    kept = matrix if indices is None else diagonals_only(matrix, indices)
    want = per_unit(kept, x, SLOTS)
    results = []
    if indices is None:
        results.append(e.multiply_matrix(matrix, c, ev.rk))
        plain, light = e.encode_to_plain_matrix(matrix), e.encode_to_light_plain_matrix(matrix, 3)
    else:
        plain, light = e.encode_to_plain_matrix(matrix, indices), e.encode_to_light_plain_matrix(matrix, 3, indices)
    results += [e.multiply_matrix(plain, c, ev.mmk), e.multiply_matrix(light, c, ev.mmk)]
    decrypted = [e.decrypt(r, ev.sk) for r in results]
    for got in decrypted:
        assert got.dtype == (np.complex128 if complex_values else np.float64)
        assert np.abs(got - want).max() < 1e-5
    assert np.abs(decrypted[0] - decrypted[1]).max() < 1e-6


def test_plain_matrix_levels_and_errors(ev):
    e = ev.engine
    matrix = rng_values(3, (SLOTS, SLOTS))
    plain = e.encode_to_plain_matrix(matrix, 4)
    assert plain.level == 4
    lowered = e.level_down(plain, 2)
    assert lowered.level == 2
    light = e.change_level(e.encode_to_light_plain_matrix(matrix, 2), 5)
    assert light.level == 5
    x = rng_values(4, SLOTS)
    c = e.encrypt(x, ev.pk, 4)
    assert np.abs(e.decrypt(e.multiply_matrix(lowered, c, ev.mmk), ev.sk) - matrix @ x).max() < 1e-5
    with pytest.raises(RuntimeError, match="^Level Down Plain Matrix: the target level cannot be reached.$"):
        e.level_down(plain, 5)
    with pytest.raises(RuntimeError, match=r"^The input matrix must be of shape \(8, 8\).$"):
        e.multiply_matrix(matrix[:, :4], c, ev.rk)
    with pytest.raises(RuntimeError, match="diagonal index should be less than the slot count"):
        e.encode_to_plain_matrix(matrix, [SLOTS])
    empty = e.encode_to_plain_matrix(matrix, 3, [])
    with pytest.raises(RuntimeError, match="the input plain matrix holds no diagonal"):
        e.multiply_matrix(empty, c, ev.mmk)


@pytest.mark.parametrize("degree", [1, 7, 15, 63])
@pytest.mark.parametrize("kind", ["int", "float"])
def test_polynomials_match_numpy(ev, degree, kind):
    e = ev.engine
    rng = np.random.default_rng(degree)
    if kind == "int":
        coefficients = [int(v) for v in rng.integers(-3, 4, degree + 1)]
        coefficients[-1] = coefficients[-1] or 1
    else:
        coefficients = [float(v) for v in rng.uniform(-1, 1, degree + 1)]
    x = rng_values(5, SLOTS)
    level = int(np.ceil(np.log2(degree))) + (1 if kind == "float" else 0)
    c = e.encrypt(x, ev.pk, level)
    grid = np.linspace(-1, 1, 2001)
    for evaluate, reference in [(e.evaluate_polynomial, poly.polyval), (e.evaluate_chebyshev_polynomial, cheb.chebval)]:
        scale = np.abs(reference(grid, coefficients)).max()
        got = e.decrypt(evaluate(c, coefficients, ev.rlk), ev.sk)
        assert np.abs(got - reference(x, coefficients)).max() / scale < 1e-5


def test_bases_and_weighted_sums(ev):
    e = ev.engine
    x = rng_values(6, 2 * SLOTS)
    c = e.encrypt(x, ev.pk, 3)
    powers = e.make_power_basis(c, 8, ev.rlk)
    terms = e.make_chebyshev_basis(c, 8, ev.rlk)
    assert len(powers) == len(terms) == 8
    for d in range(1, 9):
        assert powers[d - 1].level == 3 - int(np.ceil(np.log2(d)))
        assert np.abs(e.decrypt(powers[d - 1], ev.sk) - x**d).max() < 1e-5
        assert np.abs(e.decrypt(terms[d - 1], ev.sk) - cheb.chebval(x, [0] * d + [1])).max() < 1e-5
    with pytest.raises(RuntimeError, match="^Make Power Basis With Ciphertext: the target level cannot be reached"):
        e.make_power_basis(c, 0, ev.rlk)

    a, b = rng_values(7, 2 * SLOTS), rng_values(8, 2 * SLOTS)
    ca, cb = e.encrypt(a, ev.pk, 3), e.encrypt(b, ev.pk, 3)
    assert np.abs(e.decrypt(e.weighted_sum([ca, cb], [1, 2, 3]), ev.sk) - (1 + 2 * a + 3 * b)).max() < 1e-5
    assert np.abs(e.decrypt(e.weighted_sum([ca, cb], [0.5, 2, 0.0]), ev.sk) - (0.5 + 2 * a)).max() < 1e-5
    with pytest.raises(RuntimeError, match="^Weighted Sum Ciphertexts: the input weights have only a constant weight.$"):
        e.weighted_sum([ca], [5, 0])
    with pytest.raises(TypeError):
        e.weighted_sum([ca, None], [1, 2, 3])


def test_sums_and_vstack_match_numpy(ev):
    e = ev.engine
    x = rng_values(9, 3 * SLOTS)
    c = e.encrypt(x, ev.pk, 3)
    rows = x.reshape(3, SLOTS)
    assert np.abs(e.decrypt(e.sum(c, 0), ev.sk) - rows.sum(axis=0)).max() < 1e-5
    assert np.abs(e.decrypt(e.sum(c, None, axis=0), ev.sk) - rows.sum(axis=0)).max() < 1e-5
    assert np.abs(e.decrypt(e.sum(c, ev.rk, 1), ev.sk) - np.repeat(rows.sum(axis=1), SLOTS)).max() < 1e-5
    assert np.abs(e.decrypt(e.sum(c, ev.rk), ev.sk) - x.sum()).max() < 1e-5
    with pytest.raises(RuntimeError, match="^The axis must be 0 when called without the rotation key.$"):
        e.sum(c, 1)
    for axis in (-1, 2):
        with pytest.raises(RuntimeError, match="^The axis must be either 0 or 1.$"):
            e.sum(c, ev.rk, axis)
    for axis in (None, 1):
        with pytest.raises(RuntimeError, match="rotation key must be given"):
            e.sum(c, None, axis=axis)
    with pytest.raises(TypeError):
        e.sum(c)

    y = e.encrypt(x[:SLOTS], ev.pk, 3)
    stacked = e.vstack([c, y])
    assert len(stacked) == 4
    assert np.abs(e.decrypt(stacked, ev.sk) - np.concatenate([x, x[:SLOTS]])).max() < 1e-6
    with pytest.raises(RuntimeError, match="^Stack Ciphertexts Vertically: the input ciphertext vector is empty.$"):
        e.vstack([])


@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
def test_full_slot_product_at_ring_2_14(complex_values):
    """n = slot_count = 8192. A dense plain matrix there holds 8192 diagonals of several MB each, so the test keeps
    a spread of diagonals (both halves of the baby steps and several giant groups) at level 1."""
    e = velmora.Engine(14, 1)
    sk = e.create_secret_key()
    pk = e.create_public_key(sk)
    n = e.slot_count
    assert n == 8192
    indices = [0, 1, 127, 128, 129, 4095, 4096, 8000, 8191]
    rng = np.random.default_rng(12)
    matrix = np.zeros((n, n), dtype=np.complex128 if complex_values else np.float64)
    for d in indices:
        values = rng.uniform(-1, 1, n) + (1j * rng.uniform(-1, 1, n) if complex_values else 0)
        matrix[(np.arange(n) + d) % n, np.arange(n)] = values / len(indices)
    x = rng_values(13, n, complex_values)
    c = e.encrypt(x, pk, 1)
    key = e.create_matrix_multiplication_key(sk, 1)
    got = e.decrypt(e.multiply_matrix(e.encode_to_plain_matrix(matrix, 1, indices), c, key), sk)
    assert np.abs(got - matrix @ x).max() < 1e-5
    light = e.encode_to_light_plain_matrix(matrix, 1, indices)
    assert np.abs(e.decrypt(e.multiply_matrix(light, c, key), sk) - matrix @ x).max() < 1e-5
