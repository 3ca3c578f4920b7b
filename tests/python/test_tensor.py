"""PyTorch tensors in and out: dtypes, layouts, devices, refusals and results."""
import warnings

import numpy as np
import pytest
import torch  # a test requirement: CI must not skip these tests silently

import velmora

TOLERANCE = 1e-6
# Powers of two: exact in every accepted dtype, the 8-bit floats and the exponent-only dtype included.
SMALL = torch.tensor([1.0, 2.0, 4.0, 0.5, 8.0, 1.0, 2.0, 4.0, 0.25, 1.0, 2.0, 16.0])
REAL_DTYPES = [
    "bool", "uint8", "int8", "float8_e4m3fn", "float8_e5m2", "float8_e4m3fnuz", "float8_e5m2fnuz",
    "float8_e8m0fnu", "uint16", "int16", "float16", "bfloat16", "uint32", "int32", "float32", "uint64", "int64",
    "float64",
]
COMPLEX_DTYPES = ["complex64", "complex128"]


def padded(flat, slot_count):
    units = max(1, -(-flat.size // slot_count))
    result = np.zeros(units * slot_count, dtype=flat.dtype)
    result[: flat.size] = flat
    return result


def expected_values(tensor):
    """The tensor's values in row-major order, as float64 or complex128, by torch's own conversion."""
    complex_values = tensor.is_complex()
    wide = tensor.resolve_conj().resolve_neg().to(torch.complex128 if complex_values else torch.float64)
    return wide.reshape(-1).numpy().copy()


def check_result(result, tensor, engine):
    assert isinstance(result, torch.Tensor)
    assert result.dtype == (torch.complex128 if tensor.is_complex() else torch.float64)
    assert result.device.type == "cpu"
    want = padded(expected_values(tensor), engine.slot_count)
    assert result.shape == want.shape
    assert np.abs(result.numpy() - want).max() < TOLERANCE


def dtype_case(name):
    dtype = getattr(torch, name, None)
    if dtype is None:
        return pytest.param(None, marks=pytest.mark.skip(reason=f"torch has no {name}"), id=name)
    if name in COMPLEX_DTYPES:
        return pytest.param(torch.complex(SMALL, SMALL.flip(0)).to(dtype), id=name)
    return pytest.param(SMALL.to(dtype), id=name)


def layouts():
    rng = np.random.default_rng(7)
    real = torch.from_numpy(rng.uniform(-1, 1, (4, 5)))
    complex_values = torch.complex(real, torch.from_numpy(rng.uniform(-1, 1, (4, 5))))
    return {
        "scalar": torch.tensor(0.75, dtype=torch.float64),
        "empty": torch.empty(0, dtype=torch.float64),
        "full_unit": real.reshape(-1)[:8],
        "matrix_row_major": real,
        "transposed": real.t(),
        "strided": real.reshape(-1)[::3],
        "three_dimensional": torch.from_numpy(rng.uniform(-1, 1, (2, 3, 2))),
        "expanded": torch.tensor([0.5, -0.25]).expand(3, 2),
        "complex_transposed": complex_values.t(),
        "conjugated_view": complex_values.conj(),
        "negated_view": complex_values.conj().imag,
    }


LAYOUTS = layouts()


@pytest.mark.parametrize("tensor", [dtype_case(name) for name in REAL_DTYPES + COMPLEX_DTYPES])
def test_every_accepted_dtype_round_trips(engine, secret_key, public_key, tensor):
    check_result(engine.decode_to_pytorch_tensor(engine.encode_pytorch_tensor(tensor)), tensor, engine)
    for key in (public_key, secret_key):
        check_result(engine.decrypt_to_pytorch_tensor(engine.encrypt_pytorch_tensor(tensor, key), secret_key),
                     tensor, engine)


@pytest.mark.parametrize("tensor", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_layouts_are_read_in_row_major_order(engine, secret_key, public_key, tensor):
    before = tensor.clone()
    check_result(engine.decode_to_pytorch_tensor(engine.encode_pytorch_tensor(tensor, 1)), tensor, engine)
    ciphertext = engine.encrypt_pytorch_tensor(tensor, public_key, 1)
    assert ciphertext.level == 1
    check_result(engine.decrypt_to_pytorch_tensor(ciphertext, secret_key), tensor, engine)
    # The numpy forms agree with the tensor forms.
    assert np.abs(engine.decrypt(ciphertext, secret_key) - padded(expected_values(tensor), 8)).max() < TOLERANCE
    assert torch.equal(tensor, before)


def test_results_follow_the_text(engine, secret_key, public_key):
    ciphertext = engine.encrypt([0.5] * (2 * engine.slot_count + 1), public_key)
    result = engine.decrypt_to_pytorch_tensor(ciphertext, secret_key)
    assert (result.dtype, tuple(result.shape), result.is_contiguous()) == (torch.float64, (24,), True)
    # The flag decides, not the values: complex with zero imaginary parts stays complex.
    plaintext = engine.encode(np.array([1.0 + 0j]))
    assert engine.decode_to_pytorch_tensor(plaintext).dtype == torch.complex128
    with pytest.raises(TypeError):
        engine.decode_to_pytorch_tensor(None)
    with pytest.raises(TypeError):
        engine.decrypt_to_pytorch_tensor(ciphertext, None)


def test_light_plaintext_from_a_tensor(engine, secret_key, public_key):
    x = np.array([0.5, -0.25, 1.0, 0.75])
    factor = torch.tensor([2.0, 4.0, -1.0, 0.5], dtype=torch.float32)
    light = engine.encode_pytorch_tensor_to_light_plaintext(factor)
    assert (len(light), light.level) == (1, engine.max_level)
    assert engine.encode_pytorch_tensor_to_light_plaintext(factor, 1).level == 1
    product = engine.multiply(engine.encrypt(x, public_key), light)
    assert np.abs(engine.decrypt(product, secret_key)[:4] - x * factor.double().numpy()).max() < TOLERANCE


@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
def test_arithmetic_with_tensors_matches_numpy(engine, secret_key, public_key, complex_values):
    rng = np.random.default_rng(11)
    x = rng.uniform(-1, 1, 8)
    t = rng.uniform(-1, 1, 8) + (1j * rng.uniform(-1, 1, 8) if complex_values else 0)
    ct = engine.encrypt(x, public_key)
    tensor = torch.from_numpy(t).reshape(2, 4)  # any shape: its elements in row-major order
    cases = {
        "add_ct_t": (engine.add_pytorch_tensor(ct, tensor), x + t),
        "add_t_ct": (engine.add_pytorch_tensor(tensor, ct), t + x),
        "subtract_ct_t": (engine.subtract_pytorch_tensor(ct, tensor), x - t),
        "subtract_t_ct": (engine.subtract_pytorch_tensor(tensor, ct), t - x),
        "multiply_ct_t": (engine.multiply_pytorch_tensor(ct, tensor), x * t),
        "multiply_t_ct": (engine.multiply_pytorch_tensor(tensor, ct), t * x),
    }
    for name, (result, want) in cases.items():
        got = engine.decrypt(result, secret_key)
        assert got.dtype == (np.complex128 if complex_values else np.float64), name
        assert np.abs(got - want).max() < TOLERANCE, name


def test_tensor_keeps_its_operand_position_in_errors(engine, public_key):
    ct = engine.encrypt([1.0], public_key)
    too_long = torch.ones(engine.slot_count + 1)
    with pytest.raises(RuntimeError, match="^Add Double Buffer And Ciphertext: "):
        engine.add_pytorch_tensor(too_long, ct)
    with pytest.raises(RuntimeError, match="^Add Ciphertext And Complex Double Buffer: "):
        engine.add_pytorch_tensor(ct, too_long.to(torch.complex64))
    with pytest.raises(RuntimeError, match="^Subtract Double Buffer By Ciphertext: "):
        engine.subtract_pytorch_tensor(too_long, ct)
    with pytest.raises(RuntimeError, match="^Multiply Ciphertext And Double Buffer: "):
        engine.multiply_pytorch_tensor(ct, too_long)


def fake_cuda(index):
    """A tensor class that reports a CUDA device: CUDA tensors cannot exist on this machine."""

    class FakeCudaTensor(torch.Tensor):
        @property
        def device(self):
            return torch.device("cuda", index)

    return FakeCudaTensor


class NullDataTensor(torch.Tensor):
    def data_ptr(self):
        return 0


def refused_inputs():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # quantized and complex32 tensors are deprecated or experimental
        quantized = torch.quantize_per_tensor(torch.ones(3), 0.1, 0, torch.qint8)
        complex32 = torch.ones(3, dtype=torch.complex64).to(torch.complex32)
    return [
        ("numpy", np.ones(3), RuntimeError, "The input must be a PyTorch tensor."),
        ("none", None, RuntimeError, "The input must be a PyTorch tensor."),
        ("meta", torch.empty(3, device="meta"), RuntimeError,
         "The input tensor's device type does not match the engine mode."),
        ("cuda_on_cpu_engine", torch.ones(3).as_subclass(fake_cuda(0)), RuntimeError,
         "The input tensor's device type does not match the engine mode."),
        ("sparse", torch.tensor([0.0, 1.0]).to_sparse(), RuntimeError,
         "The input tensor must be dense (layout torch.strided), not torch.sparse_coo."),
        ("complex32", complex32, RuntimeError,
         "Unsupported tensor dtype: torch.complex32"),
        ("quantized", quantized, RuntimeError, "Unsupported tensor dtype: torch.qint8"),
        ("nan", torch.tensor([1.0, float("nan")]), ValueError, "The input must hold finite values only: element 1 is nan."),
        ("complex_inf", torch.tensor([0j, 0j, complex(0, float("inf"))]), ValueError,
         "The input must hold finite values only: element 2 is (0, inf)."),
        ("null_data", torch.ones(3, dtype=torch.float64).as_subclass(NullDataTensor), RuntimeError,
         "The input tensor's data pointer is null."),
        # 2^31 elements over one stored value: refused before anything is copied.
        ("too_many", torch.zeros(1).expand(2**31), ValueError,
         "The input has too many elements: 2147483648 (at most 2147483647)."),
    ]


REFUSED = refused_inputs()


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("tensor,error,message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_refusals(engine, secret_key, public_key, tensor, error, message):
    ct = engine.encrypt([1.0], public_key)
    calls = [
        lambda: engine.encode_pytorch_tensor(tensor),
        lambda: engine.encode_pytorch_tensor_to_light_plaintext(tensor, 1),
        lambda: engine.encrypt_pytorch_tensor(tensor, public_key),
        lambda: engine.encrypt_pytorch_tensor(tensor, secret_key, 1),
        lambda: engine.add_pytorch_tensor(ct, tensor),
        lambda: engine.subtract_pytorch_tensor(tensor, ct),
        lambda: engine.multiply_pytorch_tensor(ct, tensor),
    ]
    for call in calls:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message


def test_complex_inf_message_matches_numpy(engine):
    # The text of a non-finite complex value is the one the numpy path gives.
    with pytest.raises(ValueError) as from_numpy:
        engine.encode(np.array([0j, 0j, complex(0, float("inf"))]))
    with pytest.raises(ValueError) as from_tensor:
        engine.encode_pytorch_tensor(torch.tensor([0j, 0j, complex(0, float("inf"))]))
    assert str(from_tensor.value) == str(from_numpy.value)


@pytest.fixture(scope="module")
def gpu_engine():
    """A "gpu" engine on the host runtime: its tensor checks run, though no CUDA tensor can be made here."""
    return velmora.Engine(slot_count=8, max_level=2, mode="gpu")


def test_gpu_engine_tensor_devices(gpu_engine):
    with pytest.raises(RuntimeError, match="^The input tensor's device type does not match the engine mode.$"):
        gpu_engine.encode_pytorch_tensor(torch.ones(3))
    with pytest.raises(RuntimeError, match="^The input tensor is on a different CUDA device than the engine.$"):
        gpu_engine.encode_pytorch_tensor(torch.ones(3).as_subclass(fake_cuda(1)))
    with pytest.raises(ValueError, match=r"^The input must hold finite values only: element 1 is inf.$"):
        gpu_engine.encode_pytorch_tensor(torch.tensor([1.0, float("inf")]).as_subclass(fake_cuda(0)))
    # A tensor on the engine's device passes every check and reaches the engine, whose runtime refuses host
    # memory given as device memory.
    with pytest.raises(RuntimeError) as raised:
        gpu_engine.encrypt_pytorch_tensor(torch.ones(3, dtype=torch.float64).as_subclass(fake_cuda(0)),
                                          gpu_engine.create_public_key_a())
    assert not str(raised.value).startswith("The input")


def test_gpu_engine_results_are_made_on_its_device(gpu_engine, engine, secret_key, public_key, monkeypatch):
    ciphertext = engine.encrypt([1.0], public_key)
    plaintext = engine.encode(np.array([1.0]))
    # A CPU-only torch cannot make the result: its own error passes through before the engine runs.
    with pytest.raises(AssertionError, match="not compiled with CUDA"):
        gpu_engine.decrypt_to_pytorch_tensor(ciphertext, secret_key)
    with pytest.raises(AssertionError, match="not compiled with CUDA"):
        gpu_engine.decode_to_pytorch_tensor(plaintext)
    assert not ciphertext.is_cuda and not plaintext.is_cuda
    # The result is asked for on "cuda:0"; a tensor made elsewhere is refused before anything is written.
    requests = []

    def empty_on_cpu(size, *, dtype, device):
        requests.append((size, dtype, device))
        return torch.zeros(size, dtype=dtype)

    monkeypatch.setattr(torch, "empty", empty_on_cpu)
    with pytest.raises(RuntimeError) as raised:
        gpu_engine.decrypt_to_pytorch_tensor(ciphertext, secret_key)
    assert str(raised.value) == ("torch.empty returned a tensor unfit for the result: expected 8 contiguous "
                                 "torch.float64 values on cuda:0.")
    assert requests == [(8, torch.float64, "cuda:0")]


META_RESULT = torch.zeros(8, dtype=torch.float64, device="meta")


@pytest.mark.parametrize(
    "made",
    [
        lambda size, dtype, device: torch.zeros(size, dtype=torch.float32),
        lambda size, dtype, device: torch.zeros(size - 1, dtype=dtype),
        lambda size, dtype, device: torch.zeros(size, 2, dtype=dtype)[:, 0],
        lambda size, dtype, device: META_RESULT,
        lambda size, dtype, device: np.zeros(size),
    ],
    ids=["dtype", "size", "strided", "meta", "not_a_tensor"],
)
def test_result_tensor_is_checked_before_writing(engine, secret_key, public_key, monkeypatch, made):
    ciphertext = engine.encrypt([1.0], public_key)
    real_empty = torch.empty
    monkeypatch.setattr(torch, "empty", lambda size, *, dtype, device: made(size, dtype, device))
    with pytest.raises(RuntimeError, match="^torch.empty returned a tensor unfit for the result: expected 8 "
                                           "contiguous torch.float64 values on cpu.$"):
        engine.decrypt_to_pytorch_tensor(ciphertext, secret_key)
    monkeypatch.setattr(torch, "empty", real_empty)
    assert engine.decrypt_to_pytorch_tensor(ciphertext, secret_key)[0].item() == pytest.approx(1.0, abs=TOLERANCE)


def test_parallel_engine_gives_cpu_tensors():
    engine = velmora.Engine(slot_count=8, max_level=2, mode="parallel", thread_count=2)
    secret_key = engine.create_secret_key()
    tensor = torch.tensor([0.5, -1.5, 2j])
    result = engine.decrypt_to_pytorch_tensor(engine.encrypt_pytorch_tensor(tensor, secret_key), secret_key)
    assert (result.device.type, result.dtype) == ("cpu", torch.complex128)
    assert np.abs(result[:3].numpy() - tensor.numpy()).max() < TOLERANCE


@pytest.fixture(scope="module")
def rotation_key(engine, secret_key):
    return engine.create_rotation_key(secret_key)


def matrix_of(dtype, seed):
    """An 8 x 8 tensor of small integers (exact in every dtype), with imaginary parts for complex dtypes."""
    rng = np.random.default_rng(seed)
    values = rng.integers(-3, 4, (8, 8)).astype(np.float64)
    if dtype.is_complex:
        values = values + 1j * rng.integers(-3, 4, (8, 8))
    return torch.from_numpy(values).to(dtype)


@pytest.mark.parametrize("transposed", [False, True], ids=["row_major", "transposed"])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.int32, torch.complex64, torch.complex128],
                         ids=str)
def test_matrix_product_with_a_tensor_matches_numpy(engine, secret_key, public_key, rotation_key, dtype, transposed):
    matrix = matrix_of(dtype, seed=5)
    if transposed:
        matrix = matrix.t()
    x = np.random.default_rng(6).uniform(-1, 1, 8)
    product = engine.multiply_pytorch_tensor_matrix(matrix, engine.encrypt(x, public_key), rotation_key)
    got = engine.decrypt(product, secret_key)
    assert got.dtype == (np.complex128 if dtype.is_complex else np.float64)
    assert np.abs(got - expected_values(matrix).reshape(8, 8) @ x).max() < TOLERANCE


def test_plain_matrices_from_tensors(engine, secret_key, public_key):
    matrix = matrix_of(torch.float32, seed=7).t()
    top = engine.encode_pytorch_tensor_to_plain_matrix(matrix).level
    assert engine.encode_pytorch_tensor_to_plain_matrix(matrix, 1).level == 1
    assert engine.encode_pytorch_tensor_to_plain_matrix(matrix, [0, 3]).level == top
    assert engine.encode_pytorch_tensor_to_plain_matrix(matrix, 1, (0, 3)).level == 1
    assert engine.encode_pytorch_tensor_to_light_plain_matrix(matrix).level == top
    assert engine.encode_pytorch_tensor_to_light_plain_matrix(matrix, 1).level == 1
    assert engine.encode_pytorch_tensor_to_light_plain_matrix(matrix, [2]).level == top
    assert engine.encode_pytorch_tensor_to_light_plain_matrix(matrix, 1, [2]).level == 1
    with pytest.raises(RuntimeError, match="^Encode Double Matrix Buffer With Given Diagonal Indices: the input "
                                           "diagonal index should be less than the slot count.$"):
        engine.encode_pytorch_tensor_to_plain_matrix(matrix, [8])
    with pytest.raises(RuntimeError, match="^Encode Complex Double Matrix Buffer To Light Plain Matrix: "):
        engine.encode_pytorch_tensor_to_light_plain_matrix(matrix.to(torch.complex64), 0)
    if not hasattr(engine, "create_matrix_multiplication_key"):
        pytest.skip("the matrix multiplication key is not bound")
    key = engine.create_matrix_multiplication_key(secret_key)
    x = np.random.default_rng(8).uniform(-1, 1, 8)
    want = expected_values(matrix).reshape(8, 8) @ x
    for plain in (engine.encode_pytorch_tensor_to_plain_matrix(matrix, 1),
                  engine.encode_pytorch_tensor_to_light_plain_matrix(matrix, 1)):
        got = engine.decrypt(engine.multiply_matrix(plain, engine.encrypt(x, public_key), key), secret_key)
        assert np.abs(got - want).max() < TOLERANCE


def matrix_calls(engine, rotation_key, ciphertext):
    return [
        lambda t: engine.encode_pytorch_tensor_to_plain_matrix(t),
        lambda t: engine.encode_pytorch_tensor_to_plain_matrix(t, 1, [0]),
        lambda t: engine.encode_pytorch_tensor_to_light_plain_matrix(t, [0]),
        lambda t: engine.multiply_pytorch_tensor_matrix(t, ciphertext, rotation_key),
    ]


def matrix_refusals():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        complex32_wrong_shape = torch.ones(8, 9, dtype=torch.complex64).to(torch.complex32)
        complex32 = torch.ones(8, 8, dtype=torch.complex64).to(torch.complex32)
    shape_message = "The input tensor must be of shape (8, 8)."
    return [
        ("numpy", np.ones((8, 8)), RuntimeError, "The input must be a PyTorch tensor."),
        ("meta", torch.empty(8, 8, device="meta"), RuntimeError,
         "The input tensor's device type does not match the engine mode."),
        ("one_dimensional", torch.ones(64), RuntimeError, "The input tensor must be 2-dimensional."),
        ("wrong_shape", torch.ones(8, 9), RuntimeError, shape_message),
        ("wrong_shape_before_dtype", complex32_wrong_shape, RuntimeError, shape_message),
        ("complex32", complex32, RuntimeError, "Unsupported tensor dtype: torch.complex32"),
        ("nan", torch.ones(8, 8).index_put_((torch.tensor([1]), torch.tensor([2])), torch.tensor(float("nan"))),
         ValueError, "The input must hold finite values only: element 10 is nan."),
        ("null_data", torch.ones(8, 8, dtype=torch.float64).as_subclass(NullDataTensor), RuntimeError,
         "The input tensor's data pointer is null."),
    ]


MATRIX_REFUSED = matrix_refusals()


@pytest.mark.parametrize("tensor,error,message", [case[1:] for case in MATRIX_REFUSED],
                         ids=[case[0] for case in MATRIX_REFUSED])
def test_matrix_refusals(engine, public_key, rotation_key, tensor, error, message):
    for call in matrix_calls(engine, rotation_key, engine.encrypt([1.0], public_key)):
        with pytest.raises(error) as raised:
            call(tensor)
        assert str(raised.value) == message


def test_matrix_device_is_checked_before_shape(gpu_engine):
    with pytest.raises(RuntimeError, match="^The input tensor's device type does not match the engine mode.$"):
        gpu_engine.encode_pytorch_tensor_to_plain_matrix(torch.ones(8, 9))
    with pytest.raises(RuntimeError, match="^The input tensor must be of shape"):
        gpu_engine.encode_pytorch_tensor_to_plain_matrix(torch.ones(8, 9).as_subclass(fake_cuda(0)))
