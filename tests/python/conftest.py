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
