"""The leak check itself: it catches leaks planted in a test-only extension, and its baseline cancels
the same library work."""

import _bridgetest as bt
import pytest
from refcounts import BOUND, assert_no_leak, leaked_per_call, needs_debug_interpreter

pytestmark = needs_debug_interpreter

held = object()


@pytest.mark.parametrize(
    "call, refs, blocks",
    [
        (lambda: bt.leak_reference(held), 1.0, 0.0),
        (lambda: bt.leak_object(), 1.0, 1.0),
        (lambda: [bt.leak_reference(held) for _ in range(3)], 3.0, 0.0),
    ],
)
def test_planted_leaks_are_measured_per_call(call, refs, blocks):
    leaked = leaked_per_call(call)
    assert leaked.refs == pytest.approx(refs, abs=BOUND)
    assert leaked.blocks == pytest.approx(blocks, abs=BOUND)
    with pytest.raises(AssertionError, match="leaks"):
        assert_no_leak(call)


def test_one_reference_per_call_is_caught_in_the_shortest_runs_the_checks_use():
    with pytest.raises(AssertionError, match="leaks"):
        assert_no_leak(lambda: bt.leak_reference(held), calls=10, rounds=3, warmup=3)


def test_balanced_calls_pass():
    assert_no_leak(lambda: bt.ret(held).close())
    assert_no_leak(lambda: {"type": "x", "items": [1, 2, 3]})


def test_the_baseline_cancels_the_same_library_work_and_no_more():
    assert_no_leak(lambda: bt.leak_reference(held), baseline=lambda: bt.leak_reference(held))
    with pytest.raises(AssertionError, match="leaks"):
        assert_no_leak(lambda: (bt.leak_reference(held), bt.leak_object()), baseline=lambda: bt.leak_reference(held))
