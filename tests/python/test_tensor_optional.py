"""PyTorch is optional: the module never imports it until a tensor method runs, and works without it."""
import subprocess
import sys
import textwrap

SETUP = """
import sys
import numpy as np
import velmora
engine = velmora.Engine(slot_count=8, max_level=2)
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)
ciphertext = engine.encrypt([0.5, -0.25], public_key)
assert abs(engine.decrypt(engine.add(ciphertext, ciphertext), secret_key)[0] - 1.0) < 1e-6
plaintext = engine.encode(np.array([1.0, 2.0]))
assert abs(engine.decode(plaintext)[1] - 2.0) < 1e-6
"""


def run(script):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_torch_is_not_imported_by_other_methods():
    assert run(SETUP + "print('torch' in sys.modules)\n").strip() == "False"


def test_without_torch_only_the_tensor_methods_fail():
    # A None entry in sys.modules makes `import torch` raise ModuleNotFoundError, as an absent package does.
    script = "import sys\nsys.modules['torch'] = None\n" + SETUP + """
calls = {
    "encode_pytorch_tensor": lambda: engine.encode_pytorch_tensor([1.0]),
    "encode_pytorch_tensor_to_light_plaintext": lambda: engine.encode_pytorch_tensor_to_light_plaintext([1.0], 1),
    "decode_to_pytorch_tensor": lambda: engine.decode_to_pytorch_tensor(plaintext),
    "encrypt_pytorch_tensor": lambda: engine.encrypt_pytorch_tensor([1.0], public_key),
    "decrypt_to_pytorch_tensor": lambda: engine.decrypt_to_pytorch_tensor(ciphertext, secret_key),
    "add_pytorch_tensor": lambda: engine.add_pytorch_tensor(ciphertext, [1.0]),
    "subtract_pytorch_tensor": lambda: engine.subtract_pytorch_tensor([1.0], ciphertext),
    "multiply_pytorch_tensor": lambda: engine.multiply_pytorch_tensor(ciphertext, [1.0]),
    "encode_pytorch_tensor_to_plain_matrix": lambda: engine.encode_pytorch_tensor_to_plain_matrix([[1.0]]),
    "encode_pytorch_tensor_to_light_plain_matrix": lambda: engine.encode_pytorch_tensor_to_light_plain_matrix(
        [[1.0]], 1),
    "multiply_pytorch_tensor_matrix": lambda: engine.multiply_pytorch_tensor_matrix(
        [[1.0]], ciphertext, engine.create_rotation_key(secret_key)),
}
for name, call in calls.items():
    try:
        call()
    except ModuleNotFoundError:
        continue
    raise AssertionError(name + " did not raise ModuleNotFoundError")
# The engine is still usable after the failed calls.
assert abs(engine.decrypt(ciphertext, secret_key)[0] - 0.5) < 1e-6
print("ok")
"""
    assert run(script).strip() == "ok"
