"""Smallest end-to-end use of velmora: encrypt two vectors, compute x*y + rot(x, 3), decrypt, compare with numpy."""
import sys

import numpy as np

import velmora

engine = velmora.Engine(slot_count=4096, max_level=5)
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)
relinearization_key = engine.create_relinearization_key(secret_key)
rotation_key = engine.create_fixed_rotation_key(secret_key, 3)

rng = np.random.default_rng(2026)
x = rng.uniform(-1.0, 1.0, engine.slot_count)
y = rng.uniform(-1.0, 1.0, engine.slot_count)

cx = engine.encrypt(x, public_key)
cy = engine.encrypt(y, public_key)
product = engine.multiply(cx, cy, relinearization_key)  # relinearized and rescaled
result = engine.add(product, engine.rotate(cx, rotation_key))
decrypted = engine.decrypt(result, secret_key)

expected = x * y + np.roll(x, 3)  # rotation by 3 moves slot i to slot i + 3
error = np.abs(decrypted - expected).max()
print(f"velmora: {engine.slot_count} slots, max level {engine.max_level}")
print(f"x*y + rot(x, 3) on ciphertexts at level {cx.level}; result at level {result.level}")
print(f"max error against numpy: {error:.3e}")
sys.exit(0 if error < 1e-6 else 1)
