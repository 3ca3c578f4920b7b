"""Smallest end-to-end use of velmora: keys, encryption of a numpy array, a negation, decryption."""
import numpy as np

import velmora

engine = velmora.Engine(slot_count=1024, max_level=5)
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)

rng = np.random.default_rng(2026)
values = rng.uniform(-1.0, 1.0, engine.slot_count) + 1j * rng.uniform(-1.0, 1.0, engine.slot_count)

ciphertext = engine.encrypt(values, public_key)
negated = engine.negate(ciphertext)
decrypted = engine.decrypt(negated, secret_key)

error = np.abs(decrypted - (-values)).max()
print(f"velmora: {engine.slot_count} slots, max level {engine.max_level}")
print(f"encrypted {values.size} complex values at level {ciphertext.level} ({ciphertext.nbytes} bytes), negated, "
      f"decrypted")
print(f"max error: {error:.3e}")
