"""Bootstrapping from Python at ring 2^16: the keys, full, lossy and sign refreshes, modulus raising and rotation
through a bootstrap key at 8 slots (one stage), both key forms at 2^10 slots (three stages). Heavy: one engine and
its keys per slot count, the keys of one form dropped before the other's are made."""

import gc

import numpy as np
import pytest

import velmora

# Under pytest-xdist every test of a heavy group runs on one worker, one after another: two ring-2^16 key sets at
# once would not fit a small machine.
pytestmark = pytest.mark.xdist_group("heavy_memory")

# The base prime over the scale of preset 7: the integer-part step sees each coefficient over this ratio.
PRIME_OVER_SCALE = 64.0


def refresh_model(values):
    """What full bootstrapping gives for real slot values without noise: each coefficient c of the slot
    polynomial (in Y = X^(N/2n)) comes back as r·sin(2πc/r)/(2π), r = PRIME_OVER_SCALE, the reduction step being
    a sine around the integers."""
    n = len(values)
    roots = np.exp(1j * np.pi * (5 ** np.arange(n) % (4 * n))[:, None] * np.arange(2 * n)[None, :] / (2 * n))
    coefficients = (np.asarray(values) @ roots.conj()).real / n
    refreshed = PRIME_OVER_SCALE * np.sin(2 * np.pi * coefficients / PRIME_OVER_SCALE) / (2 * np.pi)
    return (roots @ refreshed).real


@pytest.fixture(scope="module")
def suite():
    engine = velmora.Engine("parallel", use_bootstrap=True, slot_count=8, thread_count=4)
    secret = engine.create_secret_key()
    keys = {
        "engine": engine,
        "secret": secret,
        "relinearization": engine.create_relinearization_key(secret),
        "conjugation": engine.create_conjugation_key(secret),
        "bootstrap": engine.create_bootstrap_key(secret, stage_count=1),
    }
    yield keys
    keys.clear()


def test_bootstrap_key_refreshes_a_real_input(suite):
    engine, secret = suite["engine"], suite["secret"]
    x = np.random.default_rng(3).uniform(-1, 1, 8)
    low = engine.encrypt(x, secret, 1)
    refreshed = engine.bootstrap(low, suite["relinearization"], suite["conjugation"], suite["bootstrap"])
    assert refreshed.level > 10
    out = engine.decrypt(refreshed, secret)
    assert out.dtype == np.float64
    # The model's error is the algorithm's (about 1e-4 at 8 slots, where coefficients are as large as the
    # values); what is left is noise.
    assert np.abs(out - refresh_model(x)).max() < 2e-7
    assert np.abs(out - x).max() < 3e-4
    raised = engine.mod_raise(low, bootstrap_key=suite["bootstrap"])
    assert raised.level == refreshed.level + 11
    rotated = engine.rotate(low, suite["bootstrap"], 3)
    assert np.abs(engine.decrypt(rotated, secret) - np.roll(x, 3)).max() < 1e-6


def test_refusals(suite):
    engine, secret = suite["engine"], suite["secret"]
    with pytest.raises(RuntimeError, match="^Create Bootstrap Key: invalid stage count.$"):
        engine.create_bootstrap_key(secret)  # 3 stages need more than 8 slots
    with pytest.raises(RuntimeError, match="^Create Bootstrap Key: invalid size.$"):
        engine.create_bootstrap_key(secret, 1, "big")
    small_engine = velmora.Engine(slot_count=8, max_level=7)
    small_secret = small_engine.create_secret_key()
    with pytest.raises(RuntimeError, match="does not support the bootstrap operation"):
        small_engine.create_bootstrap_key(small_secret, 1)


def test_lossy_bootstrap_of_a_complex_input(suite):
    engine, secret = suite["engine"], suite["secret"]
    suite.pop("bootstrap")  # room for the lossy key
    lossy = engine.create_lossy_bootstrap_key(secret, 1, "MEDIUM")
    rng = np.random.default_rng(5)
    z = rng.uniform(-1, 1, 8) + 1j * rng.uniform(-1, 1, 8)
    c = engine.encrypt(z, secret, 2)
    out = engine.decrypt(engine.lossy_bootstrap(c, suite["relinearization"], suite["conjugation"], lossy), secret)
    assert out.dtype == np.complex128
    assert np.abs(out - z).max() < 3e-3
    with pytest.raises(RuntimeError, match="the level of the input ciphertext is less than the target level"):
        engine.sign_bootstrap(engine.encrypt(z.real, secret, 0), suite["relinearization"], suite["conjugation"],
                              lossy)
    keys = (suite["relinearization"], suite["conjugation"], lossy)
    x = z.real
    lossy_real = engine.decrypt(engine.lossy_bootstrap(engine.encrypt(x, secret, 2), *keys), secret)
    assert lossy_real.dtype == np.float64
    assert np.abs(lossy_real - x).max() < 2e-3
    # The sign step pushes each part towards its sign without crossing zero.
    for value in (x, z):
        out = engine.decrypt(engine.sign_bootstrap(engine.encrypt(value, secret, 2), *keys), secret)
        assert out.dtype == value.dtype
        for got, want in ((out.real, value.real), (np.imag(out), np.imag(value))):
            nonzero = want != 0
            assert np.all(got[nonzero] * want[nonzero] > 0)
            assert np.all(np.abs(got[nonzero]) >= np.abs(want[nonzero]) - 1e-6)
            assert np.all(np.abs(got) <= 1 + 1e-6)


def test_refusals_of_the_fourteen_level_preset():
    engine = velmora.Engine(use_bootstrap_to_14_levels=True, slot_count=1024)
    secret = engine.create_secret_key()
    with pytest.raises(RuntimeError, match="^Create Bootstrap Key: invalid stage count.$"):
        engine.create_bootstrap_key(secret, 4)
    with pytest.raises(RuntimeError, match="^Create Lossy Bootstrap Key: this engine does not support this operation.$"):
        engine.create_lossy_bootstrap_key(secret, 3)


def test_both_key_forms_at_1024_slots():
    engine = velmora.Engine("parallel", use_bootstrap=True, slot_count=1024, thread_count=4)
    secret = engine.create_secret_key()
    relinearization = engine.create_relinearization_key(secret)
    conjugation = engine.create_conjugation_key(secret)
    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, 1024)
    z = rng.uniform(-1, 1, 1024) + 1j * rng.uniform(-1, 1, 1024)
    real_in, complex_in = engine.encrypt(x, secret, 0), engine.encrypt(z, secret, 3)

    rotation = engine.create_rotation_key(secret)
    small = engine.create_small_bootstrap_key(secret)
    with pytest.raises(RuntimeError, match="^Bootstrap Ciphertext With Rotation Key: invalid stage count.$"):
        engine.bootstrap(real_in, relinearization, conjugation, rotation, small, 0)
    by_rotations = [engine.bootstrap(c, relinearization, conjugation, rotation, small) for c in (real_in, complex_in)]
    del rotation, small
    gc.collect()

    key = engine.create_bootstrap_key(secret)
    by_key = [engine.bootstrap(c, relinearization, conjugation, key) for c in (real_in, complex_in)]
    top = relinearization.level
    for (real_out, complex_out) in (by_rotations, by_key):
        assert real_out.level == complex_out.level == top - 2 * 3 - 9
        got = engine.decrypt(real_out, secret)
        assert got.dtype == np.float64
        assert np.abs(got - refresh_model(x)).max() < 1e-6
        got = engine.decrypt(complex_out, secret)
        assert got.dtype == np.complex128
        assert np.abs(got - z).max() < 1e-5
    for a, b in zip(by_rotations, by_key):
        assert np.abs(engine.decrypt(a, secret) - engine.decrypt(b, secret)).max() < 1e-6
