"""The async with / async for helpers: what __aenter__/__aexit__ and __anext__ see and what comes out."""

import asyncio

import pytest

import _bridgetest as bt
from awaitables import OnlyAwait


class Manager:
    def __init__(self, suppress=False, exit_error=None):
        self.suppress = suppress
        self.exit_error = exit_error
        self.calls = []

    async def __aenter__(self):
        self.calls.append("enter")
        await asyncio.sleep(0)
        return "entered"

    async def __aexit__(self, typ, exc, tb):
        self.calls.append((typ, exc, tb))
        await asyncio.sleep(0)
        if self.exit_error:
            raise self.exit_error
        return self.suppress


def body():
    return asyncio.sleep(0)


def test_async_with_without_exception():
    manager = Manager(suppress=True)
    assert asyncio.run(bt.with_inline(manager, body(), None)) == ("entered", False)
    assert manager.calls == ["enter", (None, None, None)]


async def fails(exc):
    await asyncio.sleep(0)
    raise exc


@pytest.mark.parametrize("suppress", [False, True])
@pytest.mark.parametrize("raised_by", ["awaited Python", "C++ body"])
def test_async_with_shows_the_exception_to_aexit(suppress, raised_by):
    manager = Manager(suppress=suppress)
    exc = ValueError("in body")
    args = (fails(exc), None) if raised_by == "awaited Python" else (body(), exc)
    if suppress:
        assert asyncio.run(bt.with_inline(manager, *args)) == ("entered", True)
    else:
        with pytest.raises(ValueError) as info:
            asyncio.run(bt.with_inline(manager, *args))
        assert info.value is exc
    typ, seen, tb = manager.calls[1]
    assert typ is ValueError and seen is exc
    if raised_by == "awaited Python":
        assert "fails" in tb_names(tb)


def tb_names(tb):
    names = []
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def test_async_with_shows_a_cxx_exception_as_runtime_error():
    manager = Manager()
    with pytest.raises(RuntimeError, match=r"C\+\+ exception: not Python"):
        asyncio.run(bt.with_inline(manager, body(), 0))
    assert manager.calls[1][0] is RuntimeError


def test_async_with_cancellation_reaches_aexit_and_passes_on():
    manager = Manager()

    async def main():
        task = asyncio.create_task(bt.with_inline(manager, asyncio.sleep(10), None))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    assert asyncio.run(main()).cancelled()
    assert manager.calls[1][0] is asyncio.CancelledError


def test_error_in_aexit_replaces_the_body_exception_and_chains_it():
    replacement = KeyError("from __aexit__")
    manager = Manager(exit_error=replacement)
    original = ValueError("in body")
    with pytest.raises(KeyError) as info:
        asyncio.run(bt.with_inline(manager, body(), original))
    assert info.value is replacement and replacement.__context__ is original


@pytest.mark.parametrize(
    "manager, missing",
    [(object(), "__aexit__"), (type("X", (), {"__aexit__": lambda *a: None})(), "__aenter__")],
)
def test_async_with_refuses_a_non_manager(manager, missing):
    with pytest.raises(
        TypeError, match=f"does not support the asynchronous context manager protocol .missed {missing}"
    ):
        asyncio.run(bt.with_inline(manager, OnlyAwait(), None))


@pytest.mark.parametrize(
    "result, exc, suppress, expected",
    [
        ("early", None, False, ("entered", "early")),  # co_return out of the body
        (None, None, False, "fell through"),
        (None, ValueError("body"), True, None),  # suppressed: None
    ],
)
def test_lambda_form_calls_aexit_on_every_way_out(result, exc, suppress, expected):
    manager = Manager(suppress=suppress)
    assert asyncio.run(bt.with_lambda(manager, result, exc)) == expected
    assert manager.calls[0] == "enter" and manager.calls[1][1] is exc


def test_lambda_form_rethrows_unsuppressed():
    exc = ValueError("body")
    with pytest.raises(ValueError) as info:
        asyncio.run(bt.with_lambda(Manager(), None, exc))
    assert info.value is exc


class Numbers:
    """An async iterator that records how it ended."""

    def __init__(self, n, fail_at=None):
        self.n, self.fail_at, self.i = n, fail_at, 0

    def __aiter__(self):
        return self

    async def __anext__(self):
        await asyncio.sleep(0)
        if self.i == self.fail_at:
            raise LookupError("failed")
        if self.i >= self.n:
            raise StopAsyncIteration
        self.i += 1
        return self.i


async def agen(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i


@pytest.mark.parametrize(
    "make, limit, expected",
    [
        (lambda: Numbers(3), -1, [1, 2, 3]),
        (lambda: Numbers(0), -1, []),
        (lambda: Numbers(5), 2, [1, 2]),  # break
        (lambda: agen(3), -1, [0, 1, 2]),
        (lambda: agen(10), 1, [0]),  # abandoned generator: finalised by the loop
    ],
)
def test_async_for(make, limit, expected):
    assert asyncio.run(bt.collect(make(), limit)) == expected


def test_async_for_propagates_errors_and_refuses_non_iterables():
    with pytest.raises(LookupError):
        asyncio.run(bt.collect(Numbers(5, fail_at=2), -1))
    with pytest.raises(TypeError, match="'async for' requires an object with __aiter__ method, got list"):
        asyncio.run(bt.collect([], -1))
    bad = type("Bad", (), {"__aiter__": lambda self: 1})()
    with pytest.raises(TypeError, match="that does not implement __anext__: int"):
        asyncio.run(bt.collect(bad, -1))
