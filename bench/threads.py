"""Two Python threads on two engines against one thread on one engine: the same work per thread.

Usage: PYTHONPATH=<dir of the built module> python3 bench/threads.py [repeats]
Prints, for each kind of work, the median wall time of each and their ratio (1.0 is perfect overlap, 2.0 none).
The second and third kinds convert numpy arrays or byte strings in the call itself.
"""
import statistics
import sys
import threading
import time

import numpy as np

import velmora

OPERATIONS = 20

WORK = {
    "multiply+relinearize+rescale":
        lambda engine, state: engine.rescale(engine.multiply(state["ciphertext"], state["ciphertext"],
                                                             state["relinearization_key"])),
    "multiply by a numpy array+rescale":
        lambda engine, state: engine.rescale(engine.multiply(state["ciphertext"], state["values"])),
    "serialize+deserialize":
        lambda engine, state: engine.deserialize_ciphertext(engine.serialize_ciphertext(state["ciphertext"])),
}


def setup():
    engine = velmora.Engine(14, 1)
    secret_key = engine.create_secret_key()
    values = np.linspace(-1, 1, engine.slot_count)
    return engine, {
        "values": values,
        "ciphertext": engine.encrypt(values, engine.create_public_key(secret_key)),
        "relinearization_key": engine.create_relinearization_key(secret_key),
    }


def work(operation, engine, state):
    for _ in range(OPERATIONS):
        operation(engine, state)


def timed(operation, states):
    threads = [threading.Thread(target=work, args=(operation, *state)) for state in states]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    states = [setup(), setup()]
    print(f"ring 2^14, {OPERATIONS} operations per thread, median of {repeats}")
    for name, operation in WORK.items():
        for state in states:
            work(operation, *state)
        one = statistics.median(timed(operation, states[:1]) for _ in range(repeats))
        two = statistics.median(timed(operation, states) for _ in range(repeats))
        print(f"{name}:")
        print(f"  one thread, one engine:   {one * 1e3:8.1f} ms")
        print(f"  two threads, two engines: {two * 1e3:8.1f} ms")
        print(f"  ratio: {two / one:.2f}x")


if __name__ == "__main__":
    main()
