import itertools

import numpy as np
import pytest

import velmora

SLOTS = 16


@pytest.fixture(scope="module", params=["cpu", "gpu"])
def ev(request, key_suite):
    """An engine with five levels and its evaluation keys, in "cpu" mode and in "gpu" mode (the CUDA kernels)."""
    engine = velmora.Engine(slot_count=SLOTS, max_level=5, mode=request.param)
    return key_suite(engine, "pk", "rlk", "rk", "ck")


def values(seed, count=2 * SLOTS, complex_values=False):
    rng = np.random.default_rng(seed)
    real = rng.uniform(-1, 1, count)
    return real + 1j * rng.uniform(-1, 1, count) if complex_values else real


def ciphertext(s, x, level, form):
    c = s.engine.encrypt(list(x), s.pk, level)
    if form == "ntt":
        return s.engine.ntt(c)
    if form == "rescaled":
        return s.engine.rescale(c)
    return c


def check(s, result, want, level, polynomials=2, tolerance=1e-6):
    assert isinstance(result, velmora.Ciphertext)
    assert result.level == level
    assert result.polynomial_count == polynomials
    assert len(result) == len(want) // SLOTS
    got = s.engine.decrypt(result, s.sk)
    assert np.max(np.abs(got - want)) <= tolerance


FORMS = ["coefficient", "ntt", "rescaled"]
LEVELS = [(3, 3), (4, 2), (2, 4)]


@pytest.mark.parametrize("form,levels", list(itertools.product(FORMS, LEVELS)))
def test_arithmetic_matches_numpy(ev, form, levels):
    e = ev.engine
    a, b = values(1), values(2)
    x = ciphertext(ev, a, levels[0], form)
    y = ciphertext(ev, b, levels[1], "coefficient" if form != "coefficient" else "ntt")
    p = e.encode(b, levels[1])
    low = min(levels)
    check(ev, e.add(x, y), a + b, low)
    check(ev, e.subtract(x, y), a - b, low)
    check(ev, e.subtract(y, x), b - a, low)
    check(ev, e.add(x, p), a + b, low)
    check(ev, e.add(p, x), a + b, low)
    check(ev, e.subtract(p, x), b - a, low)
    check(ev, e.multiply(x, y), a * b, low - 1, polynomials=3)
    check(ev, e.multiply(x, y, ev.rlk), a * b, low - 1)
    check(ev, e.multiply(p, x), a * b, low - 1)
    if levels[0] != levels[1]:
        return
    level = levels[0]
    light = e.encode_to_light_plaintext(b, 5)
    check(ev, e.multiply(x, light), a * b, level - 1)
    check(ev, e.multiply(light, x), a * b, level - 1)
    check(ev, e.add(x, b), a + b, level)
    check(ev, e.add(b, x), a + b, level)
    check(ev, e.subtract(b, x), b - a, level)
    check(ev, e.add(x, 0.5), a + 0.5, level)
    check(ev, e.add(3, x), a + 3, level)
    check(ev, e.subtract(x, 2), a - 2, level)
    check(ev, e.subtract(0.25, x), 0.25 - a, level)
    ints = np.arange(2 * SLOTS, dtype=np.int64) - SLOTS
    check(ev, e.add(x, ints), a + ints, level)
    check(ev, e.subtract(ints, x), ints - a, level)
    check(ev, e.multiply(x, b), a * b, level - 1)
    z = values(3, complex_values=True)
    got = e.decrypt(e.multiply(z, x), ev.sk)
    assert got.dtype == np.complex128 and np.max(np.abs(got - a * z)) <= 1e-6
    if form == "rescaled":
        return
    # An int constant multiplies by an integer at the same level; a float by a real number, one level lower.
    check(ev, e.multiply(x, -3), -3 * a, level)
    check(ev, e.multiply(0.5, x), 0.5 * a, level - 1)
    got = e.decrypt(e.multiply_imaginary_integer(x, 2), ev.sk)
    assert np.max(np.abs(got - 2j * a)) <= 1e-6


def test_two_products_stay_within_the_bound(ev):
    e = ev.engine
    a, b = values(4), values(5)
    x, y = e.encrypt(list(a), ev.pk), e.encrypt(list(b), ev.pk)
    xy = e.multiply(x, y, ev.rlk)
    check(ev, e.multiply(xy, x, ev.rlk), a * a * b, 3, tolerance=1e-5)
    check(ev, e.square(xy, ev.rlk), (a * b) ** 2, 3, tolerance=1e-5)
    check(ev, e.relinearize(e.square(y), ev.rlk), b * b, 4)


def test_out_rules(ev):
    e = ev.engine
    a, b = values(6), values(7)
    c1, c2, c3 = (e.encrypt(list(v), ev.pk) for v in (a, b, a))
    p = e.encode(b)
    assert e.add(c1, c2, out=c1) is c1
    check(ev, c1, a + b, 5)
    assert e.add(c1, c2, c2) is c2
    check(ev, c2, a + 2 * b, 5)
    with pytest.raises(RuntimeError, match=r"^Output must be one of the input ciphertexts\.$"):
        e.add(c1, c2, out=c3)
    check(ev, c3, a, 5)
    assert e.subtract(c1, c2, out=c1) is c1
    check(ev, c1, -b, 5)
    with pytest.raises(RuntimeError, match=r"^Output must be the first input ciphertexts\.$"):
        e.subtract(c1, c2, out=c2)
    assert e.add(c3, p, out=c3) is c3 and e.add(p, c3, out=c3) is c3
    check(ev, c3, a + 2 * b, 5)
    with pytest.raises(RuntimeError, match=r"^Output must match the input ciphertext if specified\.$"):
        e.add(c3, p, out=c1)
    assert e.add(c3, p, out=None) is not c3
    # The in-place forms do not align their operands.
    low = e.encrypt(list(b), ev.pk, 2)
    with pytest.raises(RuntimeError, match="^Add Inplace Ciphertexts: the level of the input ciphertexts does not"):
        e.add(c1, low, out=c1)
    check(ev, e.add(c1, low), -b + b, 2)


def test_overloads_and_their_errors(ev):
    e = ev.engine
    a = values(8)
    c = e.encrypt(list(a), ev.pk)
    # Complex arrays have no add or subtract overload: refused rather than cut to their real parts.
    z = values(9, complex_values=True)
    for call in (lambda: e.add(c, z), lambda: e.add(z, c), lambda: e.subtract(c, z), lambda: e.subtract(z, c),
                 lambda: e.add(c, z.astype(np.complex64)), lambda: e.add(c, [1j, 2])):
        with pytest.raises(TypeError):
            call()
    # A list converts; against one unit it is padded with zeros, against two units it is too short.
    one = e.encrypt(list(a[:SLOTS]), ev.pk)
    check(ev, e.add(one, [1, 2, 3]), a[:SLOTS] + np.pad([1, 2, 3], (0, SLOTS - 3)), 5)
    with pytest.raises(RuntimeError, match="^Add Ciphertext And Double Vector: the given input is too short"):
        e.add(c, [1, 2, 3])
    with pytest.raises(TypeError):
        e.multiply_imaginary_integer(c, 2.0)
    with pytest.raises(TypeError):
        e.add(None, e.encode(a))
    # Array-first forms run the ciphertext-first operation and report under its name.
    with pytest.raises(RuntimeError, match="^Add Ciphertext And Double Vector: the given input is too long"):
        e.add(np.zeros(3 * SLOTS), c)
    with pytest.raises(RuntimeError, match="^Subtract Double Vector By Ciphertext: the given input is too long"):
        e.subtract(np.zeros(3 * SLOTS), c)
    with pytest.raises(RuntimeError, match="^Multiply Ciphertexts: the first input ciphertext should have 2 "):
        e.multiply(e.multiply(c, c), c)


def roll(x, delta):
    return np.concatenate([np.roll(unit, delta) for unit in np.split(x, len(x) // SLOTS)])


@pytest.mark.parametrize("delta", [0, 1, -1, 5, SLOTS - 1, SLOTS])
def test_rotations_move_the_slots_of_each_unit(ev, delta):
    e = ev.engine
    a = values(10)
    c = e.ntt(e.encrypt(list(a), ev.pk, 3))
    rotated = e.rotate(c, ev.rk, delta)
    check(ev, rotated, roll(a, delta), 3)
    check(ev, e.rotate(rotated, ev.rk, -delta), a, 3)
    plain = e.rotate(e.encode(a), delta)
    assert np.max(np.abs(e.decode(plain) - roll(a, delta))) <= 1e-7


def test_batches_and_fixed_keys(ev):
    e = ev.engine
    a = values(11)
    c = e.encrypt(list(a), ev.pk, 3)
    deltas = (5, 3, 3, 0, -1, SLOTS - 1)
    batch = e.rotate_batch(c, ev.rk, deltas)
    assert isinstance(batch, list) and len(batch) == len(deltas)
    assert len({id(r) for r in batch}) == len(batch) and all(r is not c for r in batch)
    for result, delta in zip(batch, deltas):
        check(ev, result, roll(a, delta), 3)
    fixed = [e.create_fixed_rotation_key(ev.sk, d) for d in (-1, 2)]
    assert fixed[0].delta == SLOTS - 1
    check(ev, e.rotate(c, fixed[1]), roll(a, 2), 3)
    for result, key in zip(e.rotate_batch(c, fixed + fixed[:1]), fixed + fixed[:1]):
        check(ev, result, roll(a, key.delta), 3)
    with pytest.raises(RuntimeError, match=r"^Batch Rotate Ciphertext With Rotation Key: the input delta vector is"):
        e.rotate_batch(c, ev.rk, [])
    with pytest.raises(RuntimeError, match="^Batch Rotate Ciphertext With Fixed Rotation Keys: the input fixed"):
        e.rotate_batch(c, [])
    with pytest.raises(TypeError):
        e.rotate(e.encode(a), ev.rk, 3)


def test_conjugation(ev):
    e = ev.engine
    z = values(12, complex_values=True)
    c = e.encrypt(list(z), ev.pk, 4)
    got = e.decrypt(e.conjugate(c, ev.ck), ev.sk)
    assert np.max(np.abs(got - np.conj(z))) <= 1e-6
    assert np.max(np.abs(e.decode(e.conjugate(e.encode(z))) - np.conj(z))) <= 1e-7


def test_multiparty_evaluation_keys():
    engine = velmora.Engine(slot_count=8, use_multiparty=True)
    a = engine.create_public_key_a()
    secrets = [engine.create_secret_key() for _ in range(2)]
    pk = engine.create_multiparty_public_key([engine.create_public_key_b(s, a) for s in secrets], a)
    rlk = engine.create_multiparty_relinearization_key(
        [engine.create_individual_relinearization_key(s, pk) for s in secrets])
    rk = engine.create_multiparty_rotation_key([engine.create_individual_rotation_key(s, pk) for s in secrets])
    ck = engine.create_multiparty_conjugation_key([engine.create_individual_conjugation_key(s, pk) for s in secrets])
    frk = engine.create_multiparty_fixed_rotation_key(
        [engine.create_individual_fixed_rotation_key(s, pk, 3) for s in secrets])

    def decrypt(c):
        return engine.multiparty_decrypt(c, [engine.individual_decrypt(c, s) for s in secrets])

    z = values(13, count=8, complex_values=True)
    c = engine.encrypt(list(z), pk)
    assert np.max(np.abs(decrypt(engine.multiply(c, c, rlk)) - z * z)) <= 1e-5
    assert np.max(np.abs(decrypt(engine.rotate(c, rk, 3)) - np.roll(z, 3))) <= 1e-5
    assert np.max(np.abs(decrypt(engine.rotate(c, frk)) - np.roll(z, 3))) <= 1e-5
    assert np.max(np.abs(decrypt(engine.conjugate(c, ck)) - np.conj(z))) <= 1e-5
    with pytest.raises(RuntimeError, match="^Create Multiparty Relinearization Key: the input relinearization key"):
        engine.create_multiparty_relinearization_key([])
