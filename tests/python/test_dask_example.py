import importlib.util
import pathlib

import pytest

pytest.importorskip("dask")
pytest.importorskip("distributed")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_dot_product.py"


def test_the_dask_example_matches_numpy():
    spec = importlib.util.spec_from_file_location("dask_dot_product", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.main(worker_count=2, chunk_count=3)  # asserts against numpy itself
