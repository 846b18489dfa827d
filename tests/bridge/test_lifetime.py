"""Frames are destroyed on completion, close() and garbage collection; no growth over many cycles."""

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import _bridgetest as bt
from awaitables import OnlyAwait


def test_close_of_a_suspended_coroutine_runs_destructors_and_closes_the_delegate():
    closed = []

    async def delegate():
        try:
            await OnlyAwait()
        finally:
            closed.append(True)

    base = bt.live()
    coro = bt.nested(delegate(), 2)
    coro.send(None)
    assert bt.live() == base + 3  # one local per level
    assert coro.close() is None
    assert bt.live() == base and closed == [True]
    assert not coro.cr_suspended and coro.close() is None


def test_close_raises_what_closing_the_delegate_raised():
    def stubborn():
        try:
            yield
        except GeneratorExit:
            pass
        yield  # ignores the first close(); a second one ends it

    class Stubborn:
        def __await__(self):
            return stubborn()

    base = bt.live()
    coro = bt.await_one(Stubborn())
    coro.send(None)
    with pytest.raises(RuntimeError, match="generator ignored GeneratorExit"):
        coro.close()
    assert bt.live() == base and coro.close() is None


def test_completion_releases_what_the_frame_held_before_the_object_dies():
    class Held:
        pass

    held = Held()
    ref = weakref.ref(held)
    coro = bt.hold(held, OnlyAwait())
    del held
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is ref()
    del stop
    assert ref() is None  # coro is still alive: the frame is gone already


def never_started(obj):
    return bt.hold(obj, OnlyAwait())


def suspended(obj):
    coro = bt.hold(obj, OnlyAwait())
    coro.send(None)
    return coro


@pytest.mark.parametrize("make", [never_started, suspended])
def test_gc_breaks_cycles_the_frame_takes_part_in(make):
    class Owner:
        pass

    owner = Owner()
    owner.coro = make(owner)  # owner -> coro -> frame parameter -> owner
    ref = weakref.ref(owner)
    base = bt.live()
    del owner
    if make is never_started:
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            gc.collect()
    else:
        gc.collect()
    assert ref() is None and bt.live() == base - (make is suspended)


def test_never_awaited_warning_and_its_frame_released():
    base = bt.live()
    coro = bt.await_one(OnlyAwait())
    assert bt.live() == base + 1  # the counted parameter lives in the frame
    with pytest.warns(RuntimeWarning, match=r"^coroutine '_bridgetest.await_one' was never awaited$"):
        del coro
    assert bt.live() == base


def test_close_or_throw_before_start_gives_no_warning():
    bt.await_one(OnlyAwait()).close()
    with pytest.raises(KeyError):
        bt.await_one(OnlyAwait()).throw(KeyError())


LEAK_SCRIPT = textwrap.dedent(
    """
    import asyncio, gc, sys, tracemalloc, warnings
    import _bridgetest as bt

    warnings.simplefilter("ignore")

    class Manager:
        async def __aenter__(self):
            return self
        async def __aexit__(self, *exc):
            return True

    async def agen():
        yield 1
        yield 2

    async def native(v):
        return v

    async def cycle(loop):
        done = loop.create_future()
        done.set_result(1)
        await bt.await_one(done)
        await bt.nested(native(2), 2)
        await bt.catch_error(bt.raise_it(ValueError("x")))
        await bt.try_await_it(bt.raise_it(KeyError("y")))
        await bt.with_inline(Manager(), bt.ret(0), ValueError("z"))
        await bt.collect(agen(), -1)
        suspended = bt.await_one(loop.create_future())
        suspended.send(None)
        suspended.close()
        bt.ret(3)  # never awaited
        try:
            await bt.raise_it(asyncio.CancelledError())
        except asyncio.CancelledError:
            pass

    def rss_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4

    async def main(n):
        loop = asyncio.get_running_loop()
        for _ in range(n):
            await cycle(loop)

    def measure():
        gc.collect()
        return tracemalloc.get_traced_memory()[0], len(gc.get_objects()), rss_kib()

    warm_up, cycles = map(int, sys.argv[1:])
    tracemalloc.start()
    asyncio.run(main(warm_up))  # caches and free lists settle first
    before = measure()
    asyncio.run(main(cycles))
    after = measure()
    print(*[a - b for a, b in zip(after, before)], bt.live())
    """
)


def test_no_growth_over_many_create_await_destroy_cycles(tmp_path):
    script = tmp_path / "cycles.py"
    script.write_text(LEAK_SCRIPT)
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    cycles = ("5000", "15000") if sanitized else ("10000", "100000")  # the sanitizer build is ten times slower
    out = subprocess.run([sys.executable, str(script), *cycles], capture_output=True, text=True, timeout=110)
    assert out.returncode == 0, out.stderr
    traced, objects, rss_kib, live = map(int, out.stdout.split())
    # Leaking one object or one frame per cycle would show as some megabytes here.
    assert traced < 64 * 1024 and objects < 100 and live == 0
    if not sanitized:  # ASan keeps freed memory in quarantine
        assert rss_kib < 4096
