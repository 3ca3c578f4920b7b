"""Files the engine writes and reads: never written through a link or into a file a reader holds, no NUL in a
path, no blocking open of a FIFO."""

import os
import signal
import stat

import pytest


@pytest.fixture
def alarm():
    """Fails a call that blocks (a FIFO's open) instead of hanging the run."""

    def expired(signum, frame):
        raise TimeoutError("the call blocked")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(10)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def test_writes_replace_the_path_and_never_write_through_it(engine, secret_key, tmp_path):
    image = engine.serialize_secret_key(secret_key)
    other = tmp_path / "other"
    other.write_bytes(b"other")
    symlink, hard_link, held = tmp_path / "symlink", tmp_path / "hard_link", tmp_path / "held"
    symlink.symlink_to(other)
    os.link(other, hard_link)
    held.write_bytes(b"old key")
    with open(held, "rb") as reader:
        for target in (symlink, hard_link, held):
            engine.write_secret_key(secret_key, str(target))
            assert not target.is_symlink()
            assert target.read_bytes() == image
            assert stat.S_IMODE(target.stat().st_mode) == 0o600
        assert reader.read() == b"old key"
    assert other.read_bytes() == b"other"
    assert sorted(os.listdir(tmp_path)) == ["hard_link", "held", "other", "symlink"]


def test_paths_holding_nul_are_refused(engine, secret_key, public_key, tmp_path):
    cut = str(tmp_path / "a")
    path = cut + "\0b"
    shown = cut + "\\\\0b"
    with pytest.raises(RuntimeError, match=f"^Failed to write {shown}: embedded null byte$"):
        engine.write_secret_key(secret_key, path)
    with pytest.raises(RuntimeError, match=f"^Failed to write {shown}: embedded null byte$"):
        engine.write_public_key(public_key, path)
    assert os.listdir(tmp_path) == []
    engine.write_public_key(public_key, cut)
    with pytest.raises(RuntimeError, match=f"^Failed to open {shown} for reading: embedded null byte$"):
        engine.read_public_key(path)


def test_non_regular_files_are_refused_without_blocking(engine, tmp_path, alarm):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for target in (str(fifo), str(tmp_path), "/dev/null"):
        with pytest.raises(RuntimeError, match=f"^Failed to open {target} for reading: not a regular file$"):
            engine.read_ciphertext(target)
