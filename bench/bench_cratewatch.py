"""PackageIndexClient against the bare libraries doing the same job, measured in the same run.

    dev/bench cratewatch

1. get_versions for a package whose JSON API document lists 2,000 releases with realistic per-file
   entries (several MB), served by the local test index on 127.0.0.1, against the bare path: an
   aiohttp GET with the same session and timeout, response.json(), and the sort by
   packaging.version.Version. Reports time per query and the peak of Python-traced memory during one
   query (tracemalloc), both as ratios client / bare.
   The same run also times the floor of that query, GET + read() of the same body (no decoding),
   and reports the client's ratio to it, with the CPU time the query holds the event loop's thread;
   and a second floor, GET + response.json(loads=len): aiohttp's own content-type check, strip and
   decoding of the body, which the client keeps, with its ratio to the first and the client's to it.
   glibc's mmap and trim thresholds are fixed first (see fix_heap); --glibc-heap leaves them moving.
2. check_specifier_in_dist on a warm distributions cache, against the same steps written in Python
   over the same kind of map: lookups per second and the ratio client / bare.
3. The small matchers, per call, against one bare `re` call of their pattern: _parse_requirement
   (re.match of its pattern), _normalize_name (re.sub of "[-_.]+"), _normalize_url (re.sub of a
   pattern that strips the trailing slashes and backslashes, the same job as its rstrip).
4. get_dependencies answered from the document cache, 24 requirements, against its floor: the
   cache lookup and one bare re.match of the requirement pattern per requirement.
"""

import argparse
import asyncio
import gc
import hashlib
import importlib.metadata
import json
import pathlib
import random
import re
import statistics
import sys
import time
import tracemalloc

import aiohttp
from packaging.specifiers import SpecifierSet
from packaging.version import InvalidVersion, Version

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from demo.local_index import LocalIndex  # noqa: E402

from zentrivo_master.business_layer.packages import cratewatch  # noqa: E402

PACKAGE = "Big_Package"


# --- the document ---------------------------------------------------------------------------------


def release_versions(count: int, rng: random.Random) -> list[str]:
    """Version strings as a long-lived project accumulates them: finals, pre-releases, post-releases."""
    versions = []
    major = minor = patch = 0
    while len(versions) < count:
        step = rng.random()
        if step < 0.05:
            major, minor, patch = major + 1, 0, 0
        elif step < 0.30:
            minor, patch = minor + 1, 0
        else:
            patch += 1
        base = f"{major}.{minor}.{patch}"
        if rng.random() < 0.08:
            versions.extend(f"{base}{tag}" for tag in ("a1", "b1", "rc1"))
        versions.append(base)
        if rng.random() < 0.02:
            versions.append(f"{base}.post1")
    return versions[:count]


def file_entry(name: str, version: str, filename: str, kind: str, rng: random.Random) -> dict:
    digest = hashlib.sha256(filename.encode()).hexdigest()
    return {
        "comment_text": "",
        "digests": {"blake2b_256": digest, "md5": digest[:32], "sha256": digest},
        "downloads": -1,
        "filename": filename,
        "has_sig": False,
        "md5_digest": digest[:32],
        "packagetype": kind,
        "python_version": "py3" if kind == "bdist_wheel" else "source",
        "requires_python": ">=3.9",
        "size": rng.randrange(20_000, 2_000_000),
        "upload_time": "2024-05-01T12:34:56",
        "upload_time_iso_8601": "2024-05-01T12:34:56.123456Z",
        "url": f"https://files.example.invalid/packages/{digest[:2]}/{digest[2:4]}/{digest[4:]}/{filename}",
        "yanked": False,
        "yanked_reason": None,
    }


def big_document(releases: int) -> bytes:
    rng = random.Random(20261212)
    stem = PACKAGE.lower()
    document = {
        "info": {"name": PACKAGE, "version": "", "summary": "A package with a long history", "requires_dist": []},
        "releases": {},
        "urls": [],
        "vulnerabilities": [],
    }
    for version in release_versions(releases, rng):
        files = [file_entry(PACKAGE, version, f"{stem}-{version}.tar.gz", "sdist", rng)]
        for tag in ("py3-none-any", "cp312-cp312-manylinux_2_17_x86_64", "cp312-cp312-win_amd64")[: rng.randint(1, 3)]:
            files.append(file_entry(PACKAGE, version, f"{stem}-{version}-{tag}.whl", "bdist_wheel", rng))
        document["releases"][version] = files
    return json.dumps(document).encode()


# --- get_versions -----------------------------------------------------------------------------------


async def bare_versions(session: aiohttp.ClientSession, url: str) -> list[str]:
    async with session.get(url, timeout=aiohttp.ClientTimeout(total=10)) as response:
        data = await response.json()
    pairs = []
    for text in data.get("releases", {}).keys():
        try:
            pairs.append((Version(text), text))
        except InvalidVersion:
            pass
    pairs.sort(key=lambda pair: pair[0], reverse=True)
    return [text for _, text in pairs]


async def floor_read(session: aiohttp.ClientSession, url: str) -> bytes:
    async with session.get(url, timeout=aiohttp.ClientTimeout(total=10)) as response:
        return await response.read()


async def decode_floor(session: aiohttp.ClientSession, url: str) -> int:
    async with session.get(url, timeout=aiohttp.ClientTimeout(total=10)) as response:
        return await response.json(loads=len)


async def timed(make, repeats: int, cpu: list | None = None) -> list[float]:
    """Wall times of `repeats` awaits of make(); the CPU time of this thread in each goes to `cpu`."""
    samples = []
    for _ in range(repeats):
        gc.collect()
        start_cpu = time.thread_time()
        start = time.perf_counter()
        await make()
        samples.append(time.perf_counter() - start)
        if cpu is not None:
            cpu.append(time.thread_time() - start_cpu)
    return samples


async def peak_bytes(make) -> int:
    gc.collect()
    tracemalloc.start()
    try:
        await make()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


async def bench_get_versions(index: LocalIndex, document_size: int, repeats: int) -> None:
    class Settings:
        values = {"package_management.pip_api": [{"index_url": index.simple_url, "api_pattern": index.api_pattern}]}

        def get(self, key, default):
            return self.values.get(key, default)

    client = cratewatch.PackageIndexClient(Settings())
    session = aiohttp.ClientSession()
    url = f"{index.url}/pypi/{PACKAGE}/json"
    ours = lambda: client.get_versions(PACKAGE, index.simple_url)  # noqa: E731
    bare = lambda: bare_versions(session, url)  # noqa: E731
    floor = lambda: floor_read(session, url)  # noqa: E731
    decoded = lambda: decode_floor(session, url)  # noqa: E731
    try:
        expected = await bare()
        assert await ours() == expected, "the client and the bare path disagree"
        for make in (ours, bare, floor, decoded):  # warm the connection pools and caches
            await make()
        ours_t, bare_t, floor_t, decoded_t, ours_cpu, floor_cpu = [], [], [], [], [], []
        for _ in range(repeats):  # interleaved, so drift on a shared machine hits all alike
            ours_t += await timed(ours, 1, ours_cpu)
            bare_t += await timed(bare, 1)
            floor_t += await timed(floor, 1, floor_cpu)
            decoded_t += await timed(decoded, 1)
        ours_m = min([await peak_bytes(ours) for _ in range(3)])
        bare_m = min([await peak_bytes(bare) for _ in range(3)])
        floor_m = min([await peak_bytes(floor) for _ in range(3)])
    finally:
        await client.close()
        await session.close()
    print(f"get_versions, {len(expected)} versions, document {document_size / 1e6:.1f} MB:")
    for label, pick in (("median", statistics.median), ("best", min)):
        o, b, f = pick(ours_t), pick(bare_t), pick(floor_t)
        print(
            f"  time {label:6}  client {o * 1e3:8.2f} ms   bare {b * 1e3:8.2f} ms   ratio {o / b:.3f}"
            f"   floor (GET + read) {f * 1e3:8.2f} ms   ratio {o / f:.3f}"
        )
    for label, pick in (("median", statistics.median), ("best", min)):
        o, d, f = pick(ours_t), pick(decoded_t), pick(floor_t)
        print(
            f"  time {label:6}  GET + json(loads=len) {d * 1e3:8.2f} ms   ratio to GET + read {d / f:.3f}"
            f"   client / it {o / d:.3f}"
        )
    o, f = statistics.median(ours_cpu), statistics.median(floor_cpu)
    print(
        f"  loop thread CPU, median  client {o * 1e3:8.2f} ms   floor {f * 1e3:8.2f} ms"
        f"   client beyond the floor {(o - f) * 1e3:8.2f} ms"
    )
    print(
        f"  peak traced memory  client {ours_m / 1e6:8.2f} MB   bare {bare_m / 1e6:8.2f} MB"
        f"   ratio {ours_m / bare_m:.3f}   floor {floor_m / 1e6:8.2f} MB   ratio {ours_m / floor_m:.3f}"
    )


# --- check_specifier_in_dist -------------------------------------------------------------------------


def bare_distributions() -> dict:
    dists = {}
    for dist in importlib.metadata.distributions():
        dists[re.sub(r"[-_.]+", "-", dist.metadata["Name"]).lower()] = dist
    return dists


def bare_check(dists: dict, name: str, spec: str):
    dist = dists.get(re.sub(r"[-_.]+", "-", name).lower())
    if dist is None:
        return None
    version = dist.metadata.get("Version")
    if not version:
        return None
    if spec and spec.strip():
        try:
            if Version(version) not in SpecifierSet(spec):
                return None
        except Exception:
            return None
    return version


def lookups_per_second(fn, seconds: float) -> float:
    n, start = 0, time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(50):
            fn()
        n += 50
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


def bench_check_specifier(seconds: float) -> None:
    client = cratewatch.PackageIndexClient(None)
    client._get_current_distributions()  # warm: the map is built once
    dists = bare_distributions()
    cases = [
        ("installed, specifier", "Packaging", ">=20,<100"),
        ("installed, no specifier", "aiohttp", ""),
        ("absent", "no-such-package", ">=1"),
    ]
    print("check_specifier_in_dist, warm cache:")
    for label, name, spec in cases:
        assert client.check_specifier_in_dist(name, spec) == bare_check(dists, name, spec)
        ours = lookups_per_second(lambda name=name, spec=spec: client.check_specifier_in_dist(name, spec), seconds)
        bare = lookups_per_second(lambda name=name, spec=spec: bare_check(dists, name, spec), seconds)
        print(f"  {label:24} client {ours:12,.0f}/s   bare {bare:12,.0f}/s   ratio {ours / bare:.3f}")
    # The standard-library entries exist only in the client's map: no bare counterpart.
    stdlib = lookups_per_second(lambda: client.check_specifier_in_dist("asyncio", ""), seconds)
    print(f"  {'stdlib module':24} client {stdlib:12,.0f}/s")


# --- the matchers ------------------------------------------------------------------------------------

REQUIREMENT_PATTERN = r"^([a-zA-Z0-9._-]+)(\[[^\]]+\])?(.*)"
URL_PATTERN = r"[/\\]+$"


def per_call(fn, seconds: float) -> float:
    """Seconds per call of fn(), the best of five rounds."""
    rounds = []
    for _ in range(5):
        n, start = 0, time.perf_counter()
        deadline = start + seconds / 5
        while True:
            for _ in range(200):
                fn()
            n += 200
            now = time.perf_counter()
            if now >= deadline:
                rounds.append((now - start) / n)
                break
    return min(rounds)


def bench_matchers(seconds: float) -> None:
    client = cratewatch.PackageIndexClient(None)
    requirement = "Foo_Bar[security, socks] >=1.0,<2; python_version >= '3.8'"
    name, url = "Foo__Bar.baz-Qux", "https://example.invalid/simple///"
    cases = [
        (
            "_parse_requirement",
            lambda: client._parse_requirement(requirement),
            lambda: re.match(REQUIREMENT_PATTERN, requirement),
        ),
        ("_normalize_name", lambda: client._normalize_name(name), lambda: re.sub(r"[-_.]+", "-", name)),
        ("_normalize_url", lambda: client._normalize_url(url), lambda: re.sub(URL_PATTERN, "", url)),
    ]
    print("matchers, per call, against one bare re call of their pattern:")
    for label, ours, bare in cases:
        o, b = per_call(ours, seconds), per_call(bare, seconds)
        print(f"  {label:20} client {o * 1e9:8.0f} ns   re {b * 1e9:8.0f} ns   ratio {o / b:.3f}")


# --- get_dependencies from the cache -------------------------------------------------------------------

REQUIREMENTS = [
    "requests>=2.31",
    "urllib3<3,>=1.21.1",
    "idna<4,>=2.5",
    "charset-normalizer<4,>=2",
    "certifi>=2017.4.17",
    "PySocks!=1.5.7,>=1.5.6; extra == 'socks'",
    "chardet<6,>=3.0.2; extra == 'use-chardet-on-py3'",
    "typing-extensions>=4.6; python_version < '3.11'",
    "attrs>=22.2.0",
    "packaging>=23",
    "pyyaml>=6.0.1",
    "rich[jupyter]>=13.0",
    "click>=8.1.3",
    "numpy>=1.26; python_version >= '3.12'",
    "pandas[excel,parquet]>=2.1",
    "tomli>=1.1.0; python_version < '3.11'",
    "exceptiongroup>=1.0.0rc8; python_version < '3.11'",
    "importlib-metadata>=6; python_version < '3.10'",
    "colorama; sys_platform == 'win32'",
    "jinja2>=3.1.2",
    "markupsafe>=2.0",
    "pygments>=2.13.0,<3.0.0",
    "zipp>=3.17",
    "anyio[trio]<5,>=3.5.0",
]


def drive(coroutine):
    """Runs a coroutine that never suspends to its result, without an event loop."""
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the query suspended: not answered from the cache")


async def fill_dependency_cache(client, index: LocalIndex) -> None:
    index.add_document(PACKAGE, {"info": {"name": PACKAGE, "requires_dist": REQUIREMENTS}}, "1.0")
    dependencies = await client.get_dependencies(PACKAGE, "1.0", index.simple_url)
    assert len(dependencies) == len(REQUIREMENTS)


def bench_dependencies_from_cache(index: LocalIndex, seconds: float) -> None:
    class Settings:
        values = {
            "package_management.pip_api": [{"index_url": index.simple_url, "api_pattern": index.api_pattern}],
            "package_management.pip.index_urls": [{"url": index.simple_url, "primary": True}],
        }

        def get(self, key, default):
            return self.values.get(key, default)

    client = cratewatch.PackageIndexClient(Settings())

    async def fill():
        try:
            await fill_dependency_cache(client, index)
        finally:
            await client.close()

    asyncio.run(fill())
    document = client._metadata_cache[(PACKAGE.lower(), "1.0")]

    def floor():
        cached = client._metadata_cache[(PACKAGE.lower(), "1.0")]
        for req in cached["info"]["requires_dist"]:
            re.match(REQUIREMENT_PATTERN, req)

    assert document["info"]["requires_dist"] == REQUIREMENTS
    f = per_call(floor, seconds)
    print(f"get_dependencies from the cache, {len(REQUIREMENTS)} requirements, against the floor {f * 1e6:.2f} µs:")
    for label, call in (
        ("index given", lambda: client.get_dependencies(PACKAGE, "1.0", index.simple_url)),
        ("configured indexes", lambda: client.get_dependencies(PACKAGE, "1.0")),
    ):
        o = per_call(lambda call=call: drive(call()), seconds)
        print(f"  {label:20} client {o * 1e6:8.2f} µs   ratio {o / f:.3f}")


def fix_heap() -> None:
    """Fixes glibc's mmap and trim thresholds, which otherwise move with the sizes freed so far: whether a
    4 MB body comes from fresh pages (faulted in on every query) or from reused heap then depends on what
    the process freed before (a buffer kept near the top of the heap, say), not on the path measured.
    Measured with them moving, 300 GET + read() alone took 10.2 ms each with 2,300 page faults, and the
    same with aiohttp's decoding added 4.9 ms with 160: the order of the paths decided, not their work."""
    import ctypes

    libc = ctypes.CDLL(None)
    m_trim_threshold, m_mmap_threshold = -1, -3
    if not (libc.mallopt(m_mmap_threshold, 32 << 20) and libc.mallopt(m_trim_threshold, 128 << 20)):
        raise SystemExit("mallopt refused to fix the heap thresholds: run with --glibc-heap")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--releases", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--seconds", type=float, default=1.0, help="per measurement of the fast cases")
    parser.add_argument(
        "--only",
        choices=["versions", "specifier", "matchers", "dependencies"],
        action="append",
        help="run only these parts (repeatable)",
    )
    parser.add_argument(
        "--glibc-heap",
        action="store_true",
        help="leave glibc's mmap and trim thresholds moving, as they do by default (see fix_heap)",
    )
    args = parser.parse_args()
    if not args.glibc_heap:
        fix_heap()
    parts = set(args.only or ["versions", "specifier", "matchers", "dependencies"])
    body = big_document(args.releases)
    with LocalIndex() as index:
        index.add_document(PACKAGE, None, raw=body)
        if "versions" in parts:
            asyncio.run(bench_get_versions(index, len(body), args.repeats))
        if "dependencies" in parts:
            bench_dependencies_from_cache(index, args.seconds)
    if "specifier" in parts:
        bench_check_specifier(args.seconds)
    if "matchers" in parts:
        bench_matchers(args.seconds)


if __name__ == "__main__":
    main()
