"""Per-await cost of C++ coroutines against equivalent `async def` code, measured in the same run.

    dev/bench bridge

Prints, per scenario, microseconds per await for both and the ratio C++ / native (below 1: faster).
"""

import argparse
import asyncio
import gc
import time

import _bridgetest as bt


# Native counterparts of the C++ bodies in tests/bridge/bridgetest.cpp.
async def ret(value):
    return value


async def loop_await(awaitable, n):
    for _ in range(n):
        await awaitable


async def loop_call(fn, arg, n):
    for _ in range(n):
        await fn(arg)


async def loop_nested(value, n):
    for _ in range(n):
        await ret(value)


def ret_none_cxx(_):
    return bt.ret(None)


def ret_none(_):
    return ret(None)


async def drive(make, n):
    """A Python loop awaiting a freshly made coroutine each time."""
    for i in range(n):
        await make(i)


def scenarios(loop):
    done = loop.create_future()
    done.set_result(1)
    return {
        "completed future": (lambda n: bt.loop_await(done, n), lambda n: loop_await(done, n)),
        "immediately returning coroutine": (lambda n: bt.loop_call(ret, 1, n), lambda n: loop_call(ret, 1, n)),
        "nested coroutine": (lambda n: bt.loop_nested(1, n), lambda n: loop_nested(1, n)),
        # The interpreter's `await` resumes non-native coroutines through __next__, so a result
        # other than None costs a StopIteration there (asyncio's Task and C++ callers do not pay it).
        "C++ coroutine awaited by async def": (lambda n: drive(bt.ret, n), lambda n: drive(ret, n)),
        "  ... returning None": (lambda n: drive(ret_none_cxx, n), lambda n: drive(ret_none, n)),
        "asyncio.sleep(0) loop": (
            lambda n: bt.loop_call(asyncio.sleep, 0, n),
            lambda n: loop_call(asyncio.sleep, 0, n),
        ),
    }


def best_of(loop, make, n, repeats):
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        loop.run_until_complete(make(n))
        best = min(best, time.perf_counter() - start)
    return best / n * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=1_000_000, help="awaits per timed run")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    loop = asyncio.new_event_loop()
    try:
        print(f"{'scenario':34} {'C++ us':>8} {'native us':>9} {'ratio':>6}")
        for name, (cxx, native) in scenarios(loop).items():
            n = args.n // 10 if "sleep" in name else args.n
            # Interleaved so that drift in machine load affects both sides alike.
            c = p = float("inf")
            for _ in range(args.repeats):
                c = min(c, best_of(loop, cxx, n, 1))
                p = min(p, best_of(loop, native, n, 1))
            print(f"{name:34} {c:8.3f} {p:9.3f} {c / p:6.2f}")
    finally:
        loop.close()


if __name__ == "__main__":
    main()
