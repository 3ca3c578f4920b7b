"""Bootstrapping from Python at ring 2^16 with 8 slots (one stage): the keys, full and lossy refreshes, modulus
raising and rotation through a bootstrap key. Heavy: one engine and its keys for the whole module."""

import numpy as np
import pytest

import velmora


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
    assert np.abs(out - x).max() < 2e-4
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
