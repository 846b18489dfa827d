"""PackageIndexClient against the bare libraries doing the same job, measured in the same run.

    dev/bench cratewatch

1. get_versions for a package whose JSON API document lists 2,000 releases with realistic per-file
   entries (several MB), served by the local test index on 127.0.0.1, against the bare path: an
   aiohttp GET with the same session and timeout, response.json(), and the sort by
   packaging.version.Version. Reports time per query and the peak of Python-traced memory during one
   query (tracemalloc), both as ratios client / bare.
2. check_specifier_in_dist on a warm distributions cache, against the same steps written in Python
   over the same kind of map: lookups per second and the ratio client / bare.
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


async def timed(make, repeats: int) -> list[float]:
    samples = []
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        await make()
        samples.append(time.perf_counter() - start)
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
    try:
        expected = await bare()
        assert await ours() == expected, "the client and the bare path disagree"
        for make in (ours, bare):  # warm both connection pools and caches
            await make()
        ours_t, bare_t = [], []
        for _ in range(repeats):  # interleaved, so drift on a shared machine hits both alike
            ours_t += await timed(ours, 1)
            bare_t += await timed(bare, 1)
        ours_m = min([await peak_bytes(ours) for _ in range(3)])
        bare_m = min([await peak_bytes(bare) for _ in range(3)])
    finally:
        await client.close()
        await session.close()
    print(f"get_versions, {len(expected)} versions, document {document_size / 1e6:.1f} MB:")
    for label, o, b in (("median", statistics.median(ours_t), statistics.median(bare_t)),
                        ("best", min(ours_t), min(bare_t))):
        print(f"  time {label:6}  client {o * 1e3:8.2f} ms   bare {b * 1e3:8.2f} ms   ratio {o / b:.3f}")
    print(f"  peak traced memory  client {ours_m / 1e6:8.2f} MB   bare {bare_m / 1e6:8.2f} MB"
          f"   ratio {ours_m / bare_m:.3f}")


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--releases", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--seconds", type=float, default=1.0, help="per check_specifier_in_dist measurement")
    args = parser.parse_args()
    body = big_document(args.releases)
    with LocalIndex() as index:
        index.add_document(PACKAGE, None, raw=body)
        asyncio.run(bench_get_versions(index, len(body), args.repeats))
    bench_check_specifier(args.seconds)


if __name__ == "__main__":
    main()
