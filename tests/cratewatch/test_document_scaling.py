"""Versions documents of every shape and size: the time of a query grows with the document, not faster,
whatever its keys and values look like, and the memory of large documents goes back once threads are done.

A peer chooses the document: one index, even a secondary one, must not be able to stall the host with a
few megabytes of odd keys.
"""

import asyncio
import json
import os
import subprocess
import sys
import time

import pytest

from index_settings import index_settings

MB = 1 << 20

# Timing means little where every instruction is instrumented or checked.
instrumented = (
    "libasan" in os.environ.get("LD_PRELOAD", "")
    or "libtsan" in os.environ.get("LD_PRELOAD", "")
    or hasattr(sys, "gettotalrefcount")
)


def blanks(n: int) -> str:
    """The n-th run of up to three blanks."""
    run = ""
    while n:
        n, digit = divmod(n - 1, 3)
        run += " \t\n"[digit]
    return run


def equal_spellings(count: int) -> list[str]:
    """`count` distinct strings that spell one of eight versions, 1.0 to 8.0, each thousands of ways:
    padding zeros, zero parts of any width, a "v", an epoch of 0, blanks around."""
    spellings = []
    for i in range(count):
        i, version = divmod(i, 8)
        i, zeros = divmod(i, 6)
        i, parts = divmod(i, 40)
        i, prefix = divmod(i, 3)
        i, epoch = divmod(i, 4)
        i, before = divmod(i, 40)
        i, after = divmod(i, 40)
        tail = ""
        while parts:
            parts, width = divmod(parts - 1, 3)
            tail += "." + "0" * (width + 1)
        spellings.append(
            blanks(before)
            + ("", "v", "V")[prefix]
            + ("", "0!", "00!", "000!")[epoch]
            + "0" * zeros
            + str(version + 1)
            + tail
            + blanks(after)
        )
    return spellings


def dense_versions(count: int) -> list[str]:
    """`count` distinct versions, as many as fit."""
    return [f"{i // 10_000}.{i // 100 % 100}.{i % 100}" for i in range(count)]


def keys_document(keys: list[str]) -> bytes:
    return json.dumps({"info": {"name": "demo"}, "releases": dict.fromkeys(keys, 0)}).encode()


def long_values_document(size: int) -> bytes:
    """A few releases whose files carry long texts, some longer than the scan takes at once."""
    releases = {}
    for n in range(max(size // (300 << 10), 1)):
        text = "x" * ((700 << 10) if n % 4 == 0 else (100 << 10))
        releases[f"1.{n}"] = [{"comment_text": text, "yanked_reason": "\\"}]
    return json.dumps({"info": {"description": "d" * 1000}, "releases": releases}).encode()


def sized(shape, size: int) -> bytes:
    """A document of `shape` of about `size` bytes."""
    if shape == "long-values":
        return long_values_document(size)
    make = equal_spellings if shape == "equal-spellings" else dense_versions
    per_key = len(keys_document(make(1000))) / 1000
    return keys_document(make(int(size / per_key)))


def query_seconds(cratewatch, local_index, body: bytes, runs: int = 5) -> float:
    """The best time of a few versions queries of `body`."""
    local_index.add_document("demo", None, raw=body)

    async def best() -> float:
        client = cratewatch.PackageIndexClient(
            index_settings(local_index.simple_url, apis={local_index.simple_url: local_index.api_pattern})
        )
        times = []
        try:
            for _ in range(runs):
                start = time.perf_counter()
                assert await client._get_versions_from_index("demo", local_index.simple_url)
                times.append(time.perf_counter() - start)
        finally:
            await client.close()
        return min(times)

    return asyncio.run(best())


@pytest.mark.skipif(instrumented, reason="times mean little under sanitizers and the debug interpreter")
@pytest.mark.parametrize("shape", ["equal-spellings", "dense", "long-values"])
def test_query_time_grows_with_the_document(cratewatch, local_index, shape):
    size = 2 * MB
    small = query_seconds(cratewatch, local_index, sized(shape, size))
    large = query_seconds(cratewatch, local_index, sized(shape, 4 * size))
    # Four times the document: four times the time where every pass is linear (up to six, with the caches and
    # the sort's log factor, and up to eight seen on a machine busy with other work), sixteen where one is
    # quadratic.
    assert large / small < 12, f"{shape}: {small:.3f} s at {size / MB:.0f} MB, {large:.3f} s at four times that"


THREADS_QUERY = """
import asyncio, ctypes, gc, sys, threading
from zentrivo_master.business_layer.packages import cratewatch

simple_url, api_pattern = sys.argv[1], sys.argv[2]


class Settings:
    def get(self, key, default):
        return {"package_management.pip_api": [{"index_url": simple_url, "api_pattern": api_pattern}]}.get(
            key, default)


def resident_mib():
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def queries(n):
    async def run():
        client = cratewatch.PackageIndexClient(Settings())
        try:
            for _ in range(n):
                assert await client._get_versions_from_index("demo", simple_url)
        finally:
            await client.close()
    asyncio.run(run())


queries(2)
before = resident_mib()
threads = [threading.Thread(target=queries, args=(3,)) for _ in range(3)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(resident_mib() - before)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="ASan keeps freed memory in quarantine")
def test_memory_goes_back_after_threads_query_large_documents(local_index):
    local_index.add_document("demo", None, raw=long_values_document(6 * MB))
    out = subprocess.run(
        [sys.executable, "-c", THREADS_QUERY, local_index.simple_url, local_index.api_pattern],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 20, f"{float(out.stdout):.0f} MiB more resident than before the threads"
