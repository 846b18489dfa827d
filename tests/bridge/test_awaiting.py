"""Awaiting from C++: what is delegated to, values and exceptions in both directions, asyncio's drivers."""

import asyncio
import collections.abc
import concurrent.futures
import threading
import types
import weakref

import pytest

import _bridgetest as bt
from awaitables import OnlyAwait, native


def later_future(value):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, value)
    return fut


@types.coroutine
def generator_based(value):
    yield
    return value


AWAITABLES = {
    "future": later_future,
    "sleep": lambda v: asyncio.sleep(0.001, v),
    "native coroutine": lambda v: native(v),
    "bridge coroutine": lambda v: bt.await_one(native(v)),
    "nested C++": lambda v: bt.nested(native(v), 3),
    "task": lambda v: asyncio.ensure_future(native(v)),
    "types.coroutine generator": generator_based,
}


@pytest.mark.parametrize("make", AWAITABLES.values(), ids=AWAITABLES.keys())
def test_awaits_any_awaitable_and_returns_its_value(make):
    value = object()

    async def main():
        return await bt.await_one(make(value))

    assert asyncio.run(main()) is value


def test_yielded_values_go_out_and_sent_values_come_in():
    awaitable = OnlyAwait(out="to the driver")
    coro = bt.await_one(awaitable)
    assert coro.send(None) == "to the driver"
    assert coro.cr_await is not None and coro.cr_suspended
    with pytest.raises(StopIteration) as stop:
        coro.send(42)
    # A tuple return value arrives whole in StopIteration.value.
    assert stop.value.value == ("sent", 42)
    assert not coro.cr_suspended and coro.cr_await is None


def test_is_a_coroutine_to_asyncio():
    coro = bt.await_one(OnlyAwait())
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert coro.__name__ == "await_one" and coro.__qualname__ == "_bridgetest.await_one"
        assert repr(coro).startswith("<coroutine object _bridgetest.await_one at 0x")
        assert (coro.cr_running, coro.cr_suspended, coro.cr_await, coro.cr_frame, coro.cr_code) == (
            False,
            False,
            None,
            None,
            None,
        )
        coro.__qualname__ = "Renamed.await_one"
        assert "Renamed.await_one" in repr(coro)
        with pytest.raises(TypeError, match="must be set to a string"):
            coro.__name__ = 3
        with pytest.raises(TypeError):
            type(coro)()
        assert weakref.ref(coro)() is coro
    finally:
        coro.close()


# --- exceptions both ways ------------------------------------------------------------------------


async def fails(exc):
    await asyncio.sleep(0)
    raise exc


def test_exception_from_python_reaches_cxx_handler_as_the_same_object():
    exc = ValueError("from Python")

    async def main():
        return await bt.catch_error(fails(exc))

    assert asyncio.run(main()) == ("error", exc)


@pytest.mark.parametrize("wrapper", [bt.await_one, bt.rethrow], ids=["passing through", "caught and rethrown"])
def test_exception_through_cxx_keeps_identity_and_traceback(wrapper):
    exc = KeyError("k")

    async def main():
        await wrapper(fails(exc))

    with pytest.raises(KeyError) as info:
        asyncio.run(main())
    assert info.value is exc
    assert "fails" in [entry.name for entry in info.traceback]


@pytest.mark.parametrize(
    "kind, expected, text",
    [
        (0, RuntimeError, "C++ exception: boom"),
        (1, MemoryError, ""),
        (2, SystemError, "unknown C++ exception"),
        (3, RuntimeError, "coroutine raised StopIteration"),
    ],
    ids=["std::exception", "bad_alloc", "non-standard", "StopIteration"],
)
def test_cxx_exceptions_become_python_exceptions(kind, expected, text):
    with pytest.raises(expected) as info:
        asyncio.run(bt.cxx_throw(kind))
    assert str(info.value) == text
    if kind == 3:
        assert type(info.value.__cause__) is StopIteration and info.value.__context__ is info.value.__cause__


@pytest.mark.parametrize("make_exc", [ValueError, asyncio.CancelledError, KeyboardInterrupt])
def test_try_await_returns_exceptions_and_throws_base_exceptions(make_exc):
    exc = make_exc("x")
    if isinstance(exc, Exception):
        assert asyncio.run(bt.try_await_it(fails(exc))) == (False, None, exc)
        assert asyncio.run(bt.try_nested(fails(exc))) == (False, None, exc)
    else:
        with pytest.raises(make_exc):
            asyncio.run(bt.try_await_it(fails(exc)))
    assert asyncio.run(bt.try_await_it(native("ok"))) == (True, "ok", None)


class AwaitReturns:
    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result


@pytest.mark.parametrize(
    "awaitable, error",
    [
        (5, "'int' object can't be awaited"),
        (AwaitReturns(native(1)), r"__await__\(\) returned a coroutine"),
        (AwaitReturns(5), "returned non-iterator of type 'int'"),
    ],
)
def test_what_cannot_be_awaited_raises_at_the_await(awaitable, error):
    try:
        with pytest.raises(TypeError, match=error):
            bt.await_one(awaitable).send(None)
    finally:
        if isinstance(awaitable, AwaitReturns) and asyncio.iscoroutine(awaitable.result):
            awaitable.result.close()


# --- state rules ---------------------------------------------------------------------------------


def test_state_rules_of_send_throw_and_await():
    coro = bt.await_one(OnlyAwait())
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.send(None)  # still startable
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        bt.await_one(coro).send(None)
    suspended_native = native(1)
    suspended_native.send(None)
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        bt.await_one(suspended_native).send(None)
    suspended_native.close()
    with pytest.raises(StopIteration):
        coro.send(None)
    for reuse in (lambda: coro.send(None), lambda: coro.throw(ValueError()), lambda: next(coro)):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            reuse()
    assert coro.close() is None


def test_throw_before_start_never_runs_the_body():
    coro = bt.catch_error(OnlyAwait())
    with pytest.raises(ValueError, match="first"):
        coro.throw(ValueError("first"))  # a body that ran would have caught it
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_throw_accepts_the_deprecated_signature():
    coro = bt.await_one(OnlyAwait())
    coro.send(None)
    with pytest.warns(DeprecationWarning), pytest.raises(KeyError) as info:
        coro.throw(KeyError, "k")
    assert info.value.args == ("k",)


def recovering():
    try:
        yield "waiting"
    except KeyError:
        return "recovered"


def yielding_again():
    try:
        yield "waiting"
    except KeyError:
        yield "after KeyError"
    return "done"


class Delegate:
    def __init__(self, gen):
        self.gen = gen

    def __await__(self):
        return (yield from self.gen())


@pytest.mark.parametrize(
    "gen, outcome",
    [(recovering, StopIteration("recovered")), (yielding_again, "after KeyError")],
)
def test_throw_reaches_the_delegate_first(gen, outcome):
    coro = bt.catch_error(Delegate(gen))
    assert coro.send(None) == "waiting"
    if isinstance(outcome, StopIteration):
        with pytest.raises(StopIteration) as stop:
            coro.throw(KeyError("k"))
        assert stop.value.value == ("value", "recovered")
    else:
        assert coro.throw(KeyError("k")) == outcome
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == ("value", "done")


def test_reentering_a_running_coroutine_is_refused():
    holder = {}

    class Reenter:
        def __await__(self):
            holder["coro"].send(None)

    holder["coro"] = bt.await_one(Reenter())
    with pytest.raises(ValueError, match="coroutine already executing"):
        holder["coro"].send(None)


def test_deep_nesting_raises_recursion_error_instead_of_crashing():
    result = {}

    def worker():
        try:
            asyncio.run(bt.nested(OnlyAwait(), 1_000_000))
        except RecursionError:
            result["raised"] = True

    threading.stack_size(1 << 20)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join(60)
    finally:
        threading.stack_size(0)
    assert result == {"raised": True}


# --- asyncio's drivers ---------------------------------------------------------------------------


async def in_task(coro):
    return await asyncio.create_task(coro)


async def in_task_group(coro):
    async with asyncio.TaskGroup() as group:
        task = group.create_task(coro)
    return task.result()


async def in_gather(coro):
    return (await asyncio.gather(coro, bt.ret("other")))[0]


async def in_eager_task(coro):
    asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
    return await asyncio.create_task(coro)


async def in_wait_for(coro):
    return await asyncio.wait_for(coro, 10)


async def in_python_task(coro):
    return await asyncio.tasks._PyTask(coro)


@pytest.mark.parametrize("driver", [in_task, in_task_group, in_gather, in_eager_task, in_wait_for, in_python_task])
def test_asyncio_drives_bridge_coroutines(driver):
    assert asyncio.run(driver(bt.nested(native("v"), 2))) == "v"
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(bt.await_one(later_future_on(loop, "w"))) == "w"
    finally:
        loop.close()


def later_future_on(loop, value):
    fut = loop.create_future()
    loop.call_soon(fut.set_result, value)
    return fut


def test_wait_for_timeout_cancels_the_cxx_frame():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(bt.guarded(asyncio.sleep(10), log), 0.01)

    asyncio.run(main())
    assert log == []


def test_run_coroutine_threadsafe_from_other_threads():
    async def main():
        loop = asyncio.get_running_loop()

        def submit(i):
            return asyncio.run_coroutine_threadsafe(bt.nested(native(i, 0.001), 2), loop).result(10)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            return await asyncio.gather(*(loop.run_in_executor(pool, submit, i) for i in range(8)))

    assert asyncio.run(main()) == list(range(8))


# --- cancellation --------------------------------------------------------------------------------


def test_cancellation_passes_exception_handlers_and_ends_the_task_cancelled():
    log = []
    seen_by_delegate = []

    async def delegate():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError as e:
            seen_by_delegate.append(e.args)
            raise

    async def main():
        task = asyncio.create_task(bt.guarded(bt.nested(delegate(), 2), log))
        await asyncio.sleep(0)
        task.cancel("stop now")
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled()
    assert log == [] and seen_by_delegate == [("stop now",)]


def test_task_cancelled_before_its_first_step_never_runs_the_frame():
    log = []

    async def main():
        task = asyncio.create_task(bt.guarded(OnlyAwait(), log))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == []
