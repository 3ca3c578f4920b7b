import re
import threading

import numpy as np
import pytest

import velmora


def test_version_and_docstring():
    assert re.fullmatch(r"\d+\.\d+\.\d+", velmora.__version__)
    assert "homomorphic encryption" in velmora.__doc__.lower()


def test_engine_reports_its_parameters(engine):
    assert engine.log_coeff_count == 13 and engine.special_prime_count == 1
    assert engine.mode == "cpu" and engine.thread_count == 0
    assert len(engine.prime_bit_sizes) >= engine.max_level + 1
    assert engine.security_bound_bits == 218
    assert engine.meets_128_bit_security == (engine.modulus_bits <= 218)
    # The extra top prime of the default chain repeats its special prime: counted once, as the modulus holds it.
    default = velmora.Engine()
    assert (default.modulus_bits, default.security_bound_bits, default.meets_128_bit_security) == (400, 438, True)
    assert velmora.Engine(14, 1, "parallel", thread_count=3).thread_count == 3
    assert repr(engine) == "<velmora.Engine mode=cpu ring_degree=8192 slots=8 max_level=2 special_primes=1 threads=0>"


def test_kq_engine_reports_its_parameters():
    kq = velmora.KQEngine()
    assert (kq.mode, kq.special_prime_count, kq.thread_count) == ("cpu", 1, 0)
    assert kq.modulus_bits > sum(kq.prime_bit_sizes) - len(kq.prime_bit_sizes)
    assert repr(kq).startswith("<velmora.KQEngine mode=cpu shape=(256, 32, 32) ")
    secret_key = kq.create_secret_key()
    assert re.fullmatch(r"<velmora\.KQSecretKey level=6 ntt=\w+ complex=False polynomials=1 device=cpu>",
                        repr(secret_key))


def test_reprs_show_what_the_object_reports(engine, secret_key, public_key):
    ciphertext = engine.encrypt([1j, 2.0], public_key)
    assert repr(ciphertext) == ("<velmora.Ciphertext ring_degree=8192 slots=8 level=2 ntt=False complex=True "
                                "units=1 polynomials=2 device=cpu>")
    assert repr(engine.create_fixed_rotation_key(secret_key, 3)).startswith(
        "<velmora.FixedRotationKey ring_degree=8192 slots=8 delta=3 level=")
    assert re.fullmatch(r"<velmora\.RotationKey level=\d+ device=cpu>", repr(engine.create_rotation_key(secret_key)))


def run_threads(target, count):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as error:  # reported below, with the thread's index
            errors.append((index, error))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors


@pytest.mark.parametrize("shared", [True, False], ids=["one engine", "an engine each"])
def test_threads_compute_right(shared):
    engines = [velmora.Engine(slot_count=8, max_level=2)] * 4 if shared else [
        velmora.Engine(slot_count=8, max_level=2) for _ in range(4)]

    def work(index):
        engine = engines[index]
        secret_key = engine.create_secret_key()
        public_key = engine.create_public_key(secret_key)
        relinearization_key = engine.create_relinearization_key(secret_key)
        for step in range(4):
            values = np.arange(8.0) / 8 + index + step
            product = engine.multiply(engine.encrypt(values, public_key), engine.encrypt(values, public_key),
                                      relinearization_key)
            np.testing.assert_allclose(engine.decrypt(product, secret_key), values * values, atol=1e-3)
            # Calls that convert arrays themselves hold the engine too.
            shifted = engine.add(engine.encrypt(values, public_key), values)
            np.testing.assert_allclose(engine.decrypt(shifted, secret_key), 2 * values, atol=1e-3)
            np.testing.assert_allclose(engine.decode(engine.encode(values)), values, atol=1e-3)

    run_threads(work, 4)
