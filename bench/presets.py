"""The README's parameter table: per Python constructor, the ring, slots, max level, key sizes and the times of the
main operations in "cpu" mode and in "parallel" mode with 8 workers, for one full slot vector at the top level.

Run with the module installed: python3 bench/presets.py [--repeats 9] [--only 13,14]
Each time is the median of the repeats, in milliseconds; the rotation key's size is printed without making it
(it holds one key per power of two below N/2, each the size of a fixed rotation key).
"""
import argparse
import os
import statistics
import time

import numpy as np

import velmora

CONSTRUCTORS = [
    ("Engine(2)", 13, dict(max_level=2)),
    ("Engine()", 14, dict()),
    ("Engine(17)", 15, dict(max_level=17)),
    ("Engine(36)", 16, dict(max_level=36)),
    ("Engine(use_multiparty=True)", 15, dict(use_multiparty=True)),
    ("Engine(use_bootstrap=True)", 16, dict(use_bootstrap=True)),
]


def make(kwargs, mode):
    kwargs = dict(kwargs)
    if "max_level" in kwargs:
        return velmora.Engine(kwargs.pop("max_level"), mode, thread_count=8 if mode == "parallel" else 0, **kwargs)
    return velmora.Engine(mode, thread_count=8 if mode == "parallel" else 0, **kwargs)


def median_ms(body, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        body()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def measure(kwargs, mode, repeats):
    engine = make(kwargs, mode)
    sk = engine.create_secret_key()
    pk = engine.create_public_key(sk)
    rlk = engine.create_relinearization_key(sk)
    rot = engine.create_fixed_rotation_key(sk, 1)
    x = np.random.default_rng(1).uniform(-1, 1, engine.slot_count)
    cx, cy = engine.encrypt(x, pk), engine.encrypt(x, pk)
    times = {
        "encrypt": median_ms(lambda: engine.encrypt(x, pk), repeats),
        "multiply": median_ms(lambda: engine.multiply(cx, cy, rlk), repeats),
        "rotate": median_ms(lambda: engine.rotate(cx, rot), repeats),
        "decrypt": median_ms(lambda: engine.decrypt(cx, sk), repeats),
    }
    sizes = {"public": pk.nbytes, "relinearization": rlk.nbytes, "fixed rotation": rot.nbytes}
    return engine, times, sizes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--only", default="", help="ring degrees (log2) to run, comma-separated")
    args = parser.parse_args()
    only = {int(v) for v in args.only.split(",") if v}
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
    for name, log_n, kwargs in CONSTRUCTORS:
        if only and log_n not in only:
            continue
        engine, cpu, sizes = measure(kwargs, "cpu", args.repeats)
        _, parallel, _ = measure(kwargs, "parallel", args.repeats)
        rotation_key = sizes["fixed rotation"] * (log_n - 1)
        mb = {k: v / 2**20 for k, v in sizes.items()}
        print(f"{name}: N 2^{log_n}, slots {engine.slot_count}, max level {engine.max_level}; "
              f"keys MB: public {mb['public']:.1f}, relinearization {mb['relinearization']:.1f}, "
              f"fixed rotation {mb['fixed rotation']:.1f}, rotation {rotation_key / 2**20:.0f}")
        for op in cpu:
            print(f"    {op:9s} cpu {cpu[op]:9.2f} ms   parallel 8 {parallel[op]:9.2f} ms")
        print(f"    load average {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
