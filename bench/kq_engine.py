"""KQEngine from Python against the C++ engine: the cost of the bindings and the numpy conversions.

Runs the same operations as the "engine against core" table of bench/matrix_core (encrypt a numpy stack, decrypt
into one, Hadamard and matrix products of two ciphertexts, a width rotation by one) at one shape, and prints the CPU
time of the calling thread (minima of several runs; the engine runs on it) beside the core's and the C++ engine's,
read from that program's output when its path is given, with the overheads of the frame and checks (engine against
core) and of the bindings and numpy conversions (Python against engine), and both together (Python against core).
The target is at most 5%. These are one-thread figures; the last lines give the matrix product against numpy's
`a @ b` on the same stacks (their real parts, float64), on one thread (numpy's BLAS held to one thread in a child
process) and in wall time on 8 ("parallel" mode on 8 workers, the same words; BLAS on its own threads):

    python3 bench/kq_engine.py [build/release/matrix_core] [depth height width]
    python3 bench/kq_engine.py --product-only depth height width

`--product-only` measures the matrix product lines alone, holding one key: the largest shapes need it to fit.
"""

import os
import re
import subprocess
import sys
import time

import numpy as np

import velmora


def cpu_ms(call, repeats):
    call()  # warm-up
    samples = []
    for _ in range(repeats):
        start = time.thread_time()
        call()
        samples.append((time.thread_time() - start) * 1e3)
    return min(samples)  # load only ever adds time


def engine_figures(program, shape):
    """The core and engine columns of matrix_core's overhead table, by row name."""
    # No job-graph column: only the overhead table is read.
    output = subprocess.run([program, *map(str, shape), "0"], check=True, capture_output=True, text=True).stdout
    table = output.split("engine against core", 1)[1].splitlines()[1:]
    figures = {}
    for line in table:
        match = re.match(r"(.+?)\s+([\d.]+)\s+([\d.]+)\s+(-?[\d.]+)%", line)
        if match:
            figures[match.group(1).strip()] = (float(match.group(2)), float(match.group(3)))
    return figures


def wall_ms(call, repeats):
    call()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        samples.append((time.perf_counter() - start) * 1e3)
    return sorted(samples)[len(samples) // 2]


def one_thread_numpy_ms(shape):
    """Wall ms (median of 21) of `a @ b` on float64 stacks of `shape` with BLAS on one thread: the child process
    sets the thread count before NumPy loads its BLAS."""
    code = (
        "import sys, time, numpy as np\n"
        f"a, b = np.random.default_rng(1).uniform(-1, 1, (2, *{shape!r}))\n"
        "a @ b\n"
        "s = []\n"
        "for _ in range(21):\n"
        "    t = time.perf_counter(); a @ b; s.append((time.perf_counter() - t) * 1e3)\n"
        "print(sorted(s)[10])\n"
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    return float(subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                                text=True).stdout)


def print_against_numpy(plain_a, plain_b, product, parallel_product):
    """The product lines: `product` (one-thread CPU ms) and `parallel_product` (wall ms on 8 workers) beside numpy's
    `a @ b` on the float64 stacks, with BLAS on one thread and on its own threads."""
    numpy_one = one_thread_numpy_ms(plain_a.shape)
    numpy_wall = wall_ms(lambda: plain_a @ plain_b, 21)
    print(f"one thread: encrypted product {product:.1f} ms (CPU of the calling thread), numpy a @ b {numpy_one:.3f} "
          f"ms (BLAS on one thread): {product / numpy_one:.0f}x")
    print(f"8 workers (wall): encrypted product {parallel_product:.1f} ms (\"parallel\" mode), numpy a @ b "
          f"{numpy_wall:.3f} ms: {parallel_product / numpy_wall:.0f}x")


def product_only(shape):
    """The last lines of the full run, with only the matrix multiplication key alive."""
    rng = np.random.default_rng(1)
    a, b = rng.uniform(-1, 1, (2, *shape)).astype(np.complex128)
    engine = velmora.KQEngine(shape)
    sk = engine.create_secret_key()
    matrix_key = engine.create_matrix_multiplication_key(sk)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    del a, b
    product = cpu_ms(lambda: engine.matrix_multiply(x, z, matrix_key), 2)
    del engine
    parallel = velmora.KQEngine(shape, "parallel", thread_count=8)
    parallel_product = wall_ms(lambda: parallel.matrix_multiply(x, z, matrix_key), 2)
    del parallel, x, z, matrix_key, sk
    print(f"shape {shape}: matrix product (conj. transpose + relin.)")
    print_against_numpy(*rng.uniform(-1, 1, (2, *shape)), product, parallel_product)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--product-only":
        product_only(tuple(int(v) for v in args[1:]) or (256, 32, 32))
        return
    program = args.pop(0) if args and not args[0].isdigit() else None
    shape = tuple(int(v) for v in args) if args else (256, 32, 32)
    engine = velmora.KQEngine(shape)
    rng = np.random.default_rng(1)
    a, b = rng.uniform(-1, 1, (2, *shape)).astype(np.complex128)  # complex stacks, as bench/matrix_core takes
    sk = engine.create_secret_key()
    hadamard_key = engine.create_hadamard_multiplication_key(sk)
    matrix_key = engine.create_matrix_multiplication_key(sk)
    rotation_key = engine.create_rotation_key(sk)
    x, z = engine.encrypt(a, sk), engine.encrypt(b, sk)
    rows = [
        ("encrypt a vector (encode + encrypt)", lambda: engine.encrypt(a, sk), 5),
        ("decrypt to a vector (decrypt + decode)", lambda: engine.decrypt(x, sk), 5),
        ("Hadamard product + relinearize", lambda: engine.hadamard_multiply(x, z, hadamard_key), 3),
        ("matrix product (conj. transpose + relin.)", lambda: engine.matrix_multiply(x, z, matrix_key), 3),
        ("width rotation by 1", lambda: engine.roll(x, rotation_key, 1, 1), 3),
    ]
    python = {name: cpu_ms(call, repeats) for name, call, repeats in rows}
    parallel = velmora.KQEngine(shape, "parallel", thread_count=8)
    parallel_product = wall_ms(lambda: parallel.matrix_multiply(x, z, matrix_key), 3)
    del x, z, hadamard_key, matrix_key, rotation_key, engine, parallel
    cpp = engine_figures(program, shape) if program else {}
    print(f"shape {shape}, CPU ms of the calling thread (min), overheads against a target of 5%")
    print(f"{'':44} {'core':>10} {'engine':>10} {'Python':>10} {'engine/core':>12} {'Python/engine':>14} "
          f"{'Python/core':>12}")
    for name, _, _ in rows:
        if name in cpp:
            core, engine = cpp[name]
            print(f"{name:44} {core:10.1f} {engine:10.1f} {python[name]:10.1f} {100 * (engine / core - 1):11.1f}% "
                  f"{100 * (python[name] / engine - 1):13.1f}% {100 * (python[name] / core - 1):11.1f}%")
        else:
            print(f"{name:44} {'':>10} {'':>10} {python[name]:10.1f}")
    print_against_numpy(a.real.copy(), b.real.copy(), python["matrix product (conj. transpose + relin.)"],
                        parallel_product)


if __name__ == "__main__":
    main()
