import contextlib
import pickle
import re
import sys
import threading
import time
import weakref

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
    try:
        import torch
    except ImportError:  # the tensor forms are left out
        torch = None

    def work(index):
        engine = engines[index]
        secret_key = engine.create_secret_key()
        public_key = engine.create_public_key(secret_key)
        relinearization_key = engine.create_relinearization_key(secret_key)
        rotation_key = engine.create_rotation_key(secret_key)
        matrix_key = engine.create_matrix_multiplication_key(secret_key)
        for step in range(4):
            values = np.arange(8.0) / 8 + index + step
            product = engine.multiply(engine.encrypt(values, public_key), engine.encrypt(values, public_key),
                                      relinearization_key)
            np.testing.assert_allclose(engine.decrypt(product, secret_key), values * values, atol=1e-3)
            # Calls that convert arrays or bytes themselves, and the out= forms, hold the engine too.
            shifted = engine.add(engine.encrypt(values, public_key), values)
            np.testing.assert_allclose(engine.decrypt(shifted, secret_key), 2 * values, atol=1e-3)
            np.testing.assert_allclose(engine.decode(engine.encode(values)), values, atol=1e-3)
            ciphertext = engine.encrypt(values, public_key)
            np.testing.assert_allclose(engine.decrypt(engine.subtract(3 * values, ciphertext), secret_key),
                                       2 * values, atol=1e-3)
            np.testing.assert_allclose(engine.decrypt(engine.multiply(values, ciphertext), secret_key),
                                       values * values, atol=1e-3)
            total = engine.encrypt(values, public_key)
            assert engine.add(total, ciphertext, out=total) is total
            assert engine.subtract(total, engine.encrypt(values / 2, public_key), out=total) is total
            image = engine.serialize_ciphertext(total)
            # Pickles of every thread meet on the process's one engine of this format.
            for copy in (engine.deserialize_ciphertext(bytes(image)), engine.deserialize_ciphertext(image),
                         pickle.loads(pickle.dumps(total))):
                np.testing.assert_allclose(engine.decrypt(copy, secret_key), 1.5 * values, atol=1e-3)
            matrix = np.arange(64.0).reshape(8, 8) / 64 - index - step
            expected = matrix @ values
            plain_matrix = engine.encode_to_plain_matrix(matrix)
            for product in (engine.multiply_matrix(plain_matrix, ciphertext, matrix_key),
                            engine.multiply_matrix(matrix, ciphertext, rotation_key)):
                np.testing.assert_allclose(engine.decrypt(product, secret_key), expected, atol=1e-3)
            if torch is not None:
                tensor = torch.from_numpy(values)
                total = engine.add_pytorch_tensor(tensor, engine.encrypt_pytorch_tensor(tensor, public_key))
                torch.testing.assert_close(engine.decrypt_to_pytorch_tensor(total, secret_key), 2 * tensor,
                                           atol=1e-3, rtol=0)
                torch.testing.assert_close(engine.decode_to_pytorch_tensor(engine.encode_pytorch_tensor(tensor)),
                                           tensor, atol=1e-3, rtol=0)

    engines = [velmora.Engine(slot_count=8, max_level=2)] * 4 if shared else [
        velmora.Engine(slot_count=8, max_level=2) for _ in range(4)]
    run_threads(work, 4)


@pytest.mark.parametrize("shared", [True, False], ids=["one engine", "an engine each"])
def test_kq_threads_compute_right(shared):
    def work(index):
        engine = engines[index]
        secret_key = engine.create_secret_key()
        matrix_key = engine.create_matrix_multiplication_key(secret_key)
        a, b = np.random.default_rng(index).uniform(-1, 1, (2, 256, 16, 16))
        ciphertext = engine.encrypt(a, secret_key)
        np.testing.assert_allclose(engine.decrypt(ciphertext, secret_key), a, atol=1e-6)
        np.testing.assert_allclose(engine.decode(engine.encode(b)), b, atol=1e-6)
        np.testing.assert_allclose(engine.decrypt(engine.add(b, ciphertext), secret_key), a + b, atol=1e-6)
        np.testing.assert_allclose(engine.decrypt(engine.subtract(ciphertext, b), secret_key), a - b, atol=1e-6)
        np.testing.assert_allclose(engine.decrypt(engine.hadamard_multiply(ciphertext, b), secret_key), a * b,
                                   atol=1e-5)
        np.testing.assert_allclose(engine.decrypt(engine.matrix_multiply(ciphertext, b, matrix_key), secret_key),
                                   a @ b, atol=1e-5)

    engines = [velmora.KQEngine((256, 16, 16))] * 3 if shared else [
        velmora.KQEngine((256, 16, 16)) for _ in range(3)]
    run_threads(work, 3)


@contextlib.contextmanager
def running_beside(step):
    """Runs `step()` over and over in another thread. With a switch interval far longer than the test, no thread
    takes the GIL from a running one: that thread runs only while this one lets the GIL go in a call, and sleeps
    (without it) between its steps so that the call gets the GIL back."""
    stop = []

    def spin():
        while not stop:
            step()
            time.sleep(1e-4)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        yield
    finally:
        stop.append(True)
        thread.join()
        sys.setswitchinterval(interval)


def lets_other_threads_run(call, tries=2000, seconds=3.0):
    """Whether another Python thread runs while `call` runs, tried `tries` times or for `seconds`, whichever ends
    first."""
    ticks = []
    with running_beside(lambda: ticks.append(None)):
        end = time.monotonic() + seconds
        for _ in range(tries):
            if time.monotonic() > end:
                break
            before = len(ticks)
            call()
            if len(ticks) != before:
                return True
    return False


def test_calls_that_convert_python_objects_release_the_gil(engine, secret_key, public_key):
    # Sixteen units, so that a call computes long enough for the other thread to wake while it does.
    values = np.linspace(-1, 1, 16 * 8)
    ciphertext = engine.encrypt(values, public_key)
    other = engine.encrypt(values, public_key)
    plaintext = engine.encode(values)
    matrix = np.arange(64.0).reshape(8, 8) / 64
    rotation_key = engine.create_rotation_key(secret_key)
    image = engine.serialize_ciphertext(ciphertext)
    kq = velmora.KQEngine((256, 16, 16))
    kq_key = kq.create_secret_key()
    kq_matrix_key = kq.create_matrix_multiplication_key(kq_key)
    stack = np.linspace(-1, 1, 256 * 16 * 16).reshape(256, 16, 16)
    kq_ciphertext = kq.encrypt(stack, kq_key)
    kq_plaintext = kq.encode(stack)
    calls = {
        "add array": lambda: engine.add(ciphertext, values),
        "subtract array": lambda: engine.subtract(values, ciphertext),
        "multiply array": lambda: engine.multiply(ciphertext, values),
        "add integer array": lambda: engine.add(ciphertext, np.arange(values.size)),
        "add out=": lambda: engine.add(other, ciphertext, out=other),
        "add plaintext out=": lambda: engine.add(other, plaintext, out=other),
        "subtract out=": lambda: engine.subtract(other, ciphertext, out=other),
        "serialize": lambda: engine.serialize_ciphertext(ciphertext),
        "deserialize bytes": lambda: engine.deserialize_ciphertext(bytes(image)),
        "deserialize bytearray": lambda: engine.deserialize_ciphertext(image),
        "encode_to_plain_matrix": lambda: engine.encode_to_plain_matrix(matrix),
        "encode_to_light_plain_matrix": lambda: engine.encode_to_light_plain_matrix(matrix, 1, [0, 3]),
        "multiply_matrix array": lambda: engine.multiply_matrix(matrix, ciphertext, rotation_key),
        "create_secret_key from coefficients": lambda: engine.create_secret_key(np.ones(4, dtype=np.int64)),
        "encode": lambda: engine.encode(values),
        "decrypt": lambda: engine.decrypt(ciphertext, secret_key),
        "KQ encode": lambda: kq.encode(stack),
        "KQ decode": lambda: kq.decode(kq_plaintext),
        "KQ encrypt": lambda: kq.encrypt(stack, kq_key),
        "KQ decrypt": lambda: kq.decrypt(kq_ciphertext, kq_key),
        "KQ add array": lambda: kq.add(stack, kq_ciphertext),
        "KQ subtract array": lambda: kq.subtract(kq_ciphertext, stack),
        "KQ hadamard_multiply array": lambda: kq.hadamard_multiply(kq_ciphertext, stack),
        "KQ matrix_multiply array": lambda: kq.matrix_multiply(stack, kq_ciphertext, kq_matrix_key),
    }
    assert [name for name, call in calls.items() if not lets_other_threads_run(call)] == []
    # The probe itself: calls that keep the GIL let no other thread run.
    assert not lets_other_threads_run(lambda: engine.slot_count + sum(range(1000)))


def test_a_list_emptied_by_another_thread_keeps_its_elements_for_the_call(engine, secret_key, public_key):
    # vstack reads the list's ciphertexts without the GIL; meanwhile another thread empties the list.
    one = engine.encrypt(np.ones(8), public_key)
    items = []
    in_vstack = []
    kept = []

    def empty_the_list():
        if in_vstack and items:
            element = weakref.ref(items[0])
            items.clear()
            kept.append(element() is not None)

    with running_beside(empty_the_list):
        for _ in range(20):
            items[:] = [engine.clone(one) for _ in range(16)]
            in_vstack.append(True)
            stacked = engine.vstack(items)
            in_vstack.clear()
            np.testing.assert_allclose(engine.decrypt(stacked, secret_key), np.ones(16 * 8), atol=1e-3)
    assert kept and all(kept)
