#!/usr/bin/env python3
"""Prints the 62 words of the discrete Gaussian threshold tree (sigma 3.2, 5 levels, 127-bit thresholds).

Node i (breadth-first) of level k splits at s = j * 2^(5-k) + 2^(4-k) for node j of that level and holds
T_i = floor(2^127 * P(|X| < s)), X the discrete Gaussian over the integers with weight exp(-x^2 / (2 sigma^2)).
Word i is the low 64 bits of T_i, word 31 + i the high 63 bits.
"""
from decimal import Decimal, getcontext

getcontext().prec = 120
SIGMA = Decimal("3.2")
LEVELS = 5
SUPPORT = 2**LEVELS - 1


def rho(x):
    return (-(Decimal(x) ** 2) / (2 * SIGMA * SIGMA)).exp()


def main():
    total = rho(0) + 2 * sum(rho(x) for x in range(1, 400))
    splits = []
    for k in range(LEVELS):
        for j in range(2**k):
            splits.append(j * 2 ** (LEVELS - k) + 2 ** (LEVELS - 1 - k))
    low, high = [], []
    for s in splits:
        p = (rho(0) + 2 * sum(rho(x) for x in range(1, s))) / total
        t = int((p * (Decimal(2) ** 127)).to_integral_value(rounding="ROUND_FLOOR"))
        low.append(t & (2**64 - 1))
        high.append(t >> 64)
    for w in low + high:
        print(f"0x{w:016x}ULL,")


if __name__ == "__main__":
    main()
