"""Two Python threads on two engines against one thread on one engine: the same work per thread.

Usage: PYTHONPATH=<dir of the built module> python3 bench/threads.py [repeats]
Prints the median wall time of each and their ratio (1.0 is perfect overlap, 2.0 none).
"""
import statistics
import sys
import threading
import time

import numpy as np

import velmora

OPERATIONS = 20


def setup():
    engine = velmora.Engine(14, 1)
    secret_key = engine.create_secret_key()
    public_key = engine.create_public_key(secret_key)
    relinearization_key = engine.create_relinearization_key(secret_key)
    ciphertext = engine.encrypt(np.linspace(-1, 1, engine.slot_count), public_key)
    return engine, ciphertext, relinearization_key


def work(engine, ciphertext, relinearization_key):
    for _ in range(OPERATIONS):
        engine.rescale(engine.multiply(ciphertext, ciphertext, relinearization_key))


def timed(states):
    threads = [threading.Thread(target=work, args=state) for state in states]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    states = [setup(), setup()]
    work(*states[0])
    work(*states[1])
    one = statistics.median(timed(states[:1]) for _ in range(repeats))
    two = statistics.median(timed(states) for _ in range(repeats))
    print(f"ring 2^14, {OPERATIONS} multiply+relinearize+rescale per thread, median of {repeats}")
    print(f"one thread, one engine:   {one * 1e3:8.1f} ms")
    print(f"two threads, two engines: {two * 1e3:8.1f} ms")
    print(f"ratio: {two / one:.2f}x")


if __name__ == "__main__":
    main()
