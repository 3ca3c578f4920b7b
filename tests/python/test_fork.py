"""A forked child never continues its parent's random stream, and its engine keeps working."""

import os
import sys
import traceback

import numpy as np
import pytest

import velmora


def run_in_child(body):
    """Forks; the child runs body and leaves with 0, or 1 after printing its failure. Returns the exit code."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException:
            traceback.print_exc(file=sys.stderr)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("mode", ["cpu", "parallel"])
def test_parent_and_child_draw_different_masks_and_errors(mode, tmp_path):
    e = velmora.Engine(13, 1, mode, thread_count=2)
    sk = e.create_secret_key()
    pk = e.create_public_key(sk)
    rk = e.create_relinearization_key(sk)
    m1 = np.linspace(-1, 1, e.slot_count)
    m2 = np.cos(np.arange(e.slot_count))
    child_m2, child_m1 = str(tmp_path / "ct_child.bin"), str(tmp_path / "ct_same.bin")

    def child():
        e.write_ciphertext(e.encrypt(m2, pk), child_m2)
        e.write_ciphertext(e.encrypt(m1, pk), child_m1)
        # The child computes right, through new workers in "parallel" mode.
        assert np.abs(e.decrypt(e.multiply(e.encrypt(m2, pk), e.encrypt(m1, pk), rk), sk) - m1 * m2).max() < 1e-4

    assert run_in_child(child) == 0
    ct1 = e.encrypt(m1, pk)
    ct2 = e.read_ciphertext(child_m2)
    # The same message encrypted on both sides: other masks and errors, so other bytes.
    assert e.serialize_ciphertext(e.read_ciphertext(child_m1)) != e.serialize_ciphertext(ct1)
    assert np.abs(e.decrypt(ct1, sk) - m1).max() < 1e-6
    assert np.abs(e.decrypt(ct2, sk) - m2).max() < 1e-6
    difference = e.subtract(ct1, ct2)
    assert np.abs(e.decrypt(difference, sk) - (m1 - m2)).max() < 1e-6
    # With a shared mask the difference would decrypt under any key.
    unrelated = velmora.Engine(13, 1, mode, thread_count=2).create_secret_key()
    try:
        wrong = np.abs(e.decrypt(difference, unrelated) - (m1 - m2)).max()
    except ValueError:
        wrong = np.inf
    assert wrong > 1.0
