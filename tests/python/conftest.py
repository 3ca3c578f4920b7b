import types

import pytest

import velmora


@pytest.fixture(scope="module")
def engine():
    """The smallest ring with few slots: 2^13 coefficients, 8 slots, levels 0 to 2."""
    return velmora.Engine(slot_count=8, max_level=2)


@pytest.fixture(scope="module")
def secret_key(engine):
    return engine.create_secret_key()


@pytest.fixture(scope="module")
def public_key(engine, secret_key):
    return engine.create_public_key(secret_key)


KEY_MAKERS = {
    "pk": "create_public_key",
    "rlk": "create_relinearization_key",
    "rk": "create_rotation_key",
    "ck": "create_conjugation_key",
    "mmk": "create_matrix_multiplication_key",
}


@pytest.fixture(scope="session")
def key_suite():
    """Makes a namespace of `engine`, a secret key `sk` and the keys named (pk, rlk, rk, ck, mmk), in that order."""

    def make(engine, *names):
        s = types.SimpleNamespace(engine=engine, sk=engine.create_secret_key())
        for name in names:
            setattr(s, name, getattr(engine, KEY_MAKERS[name])(s.sk))
        return s

    return make
