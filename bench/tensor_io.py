"""Tensors against numpy arrays at the Python boundary: encrypt from and decrypt into each, one full slot vector.

Run with the module and torch installed: python3 bench/tensor_io.py [--ring 16 4] [--mode cpu] [--repeats 31]
The two forms of an operation are timed in alternating pairs, so a machine busy with other work slows them alike;
each figure is a median, the ratio the median of the pairs' ratios.
"""
import argparse
import statistics
import time

import numpy as np
import torch

import velmora


def timed_ms(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1e3


def paired_figures(numpy_call, tensor_call, repeats):
    """Medians of each form and of the per-pair ratio; the order alternates so neither form always runs second."""
    numpy_ms, tensor_ms, ratios = [], [], []
    for i in range(repeats):
        if i % 2 == 0:
            a, b = timed_ms(numpy_call), timed_ms(tensor_call)
        else:
            b, a = timed_ms(tensor_call), timed_ms(numpy_call)
        numpy_ms.append(a)
        tensor_ms.append(b)
        ratios.append(b / a)
    return statistics.median(numpy_ms), statistics.median(tensor_ms), statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ring", type=int, nargs=2, default=(16, 4), metavar=("LOG_N", "SPECIAL_PRIMES"))
    parser.add_argument("--mode", default="cpu")
    parser.add_argument("--repeats", type=int, default=31)
    args = parser.parse_args()

    engine = velmora.Engine(*args.ring, mode=args.mode)
    secret_key = engine.create_secret_key()
    public_key = engine.create_public_key(secret_key)
    values = np.random.default_rng(1).uniform(-1, 1, engine.slot_count)
    tensor = torch.from_numpy(values.copy())
    ciphertext = engine.encrypt(values, public_key)
    plaintext = engine.encode(values)
    pairs = {
        "encrypt": (lambda: engine.encrypt(values, public_key),
                    lambda: engine.encrypt_pytorch_tensor(tensor, public_key)),
        "decrypt": (lambda: engine.decrypt(ciphertext, secret_key),
                    lambda: engine.decrypt_to_pytorch_tensor(ciphertext, secret_key)),
        "encode": (lambda: engine.encode(values), lambda: engine.encode_pytorch_tensor(tensor)),
        "decode": (lambda: engine.decode(plaintext), lambda: engine.decode_to_pytorch_tensor(plaintext)),
    }
    for numpy_call, tensor_call in pairs.values():
        numpy_call()  # warm up: tables, caches, the torch import
        tensor_call()

    print(f"ring ({args.ring[0]}, {args.ring[1]}), mode {args.mode}, {engine.slot_count} slots, float64, "
          f"{args.repeats} alternating pairs, medians")
    print(f"{'operation':<10} {'numpy ms':>10} {'tensor ms':>10} {'tensor / numpy':>15}")
    for operation, (numpy_call, tensor_call) in pairs.items():
        numpy_ms, tensor_ms, ratio = paired_figures(numpy_call, tensor_call, args.repeats)
        print(f"{operation:<10} {numpy_ms:>10.2f} {tensor_ms:>10.2f} {ratio:>15.3f}")


if __name__ == "__main__":
    main()
