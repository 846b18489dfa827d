import gc

import pytest

import _bridgetest as bt


@pytest.fixture(autouse=True)
def frames_released():
    """Every test must leave no C++ frame local or parameter alive once garbage is collected."""
    gc.collect()
    before = bt.live()
    yield
    gc.collect()
    assert bt.live() == before
