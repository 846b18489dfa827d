"""Long-run scenarios of the package index client: JSON-API queries, unearth queries, specifier checks.

The queries go to a local index on 127.0.0.1 (demo/local_index.py) from one event loop that lives
as long as the scenario, as the Business Layer's does.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import importlib.metadata
import sys

from demo.local_index import LocalIndex
from soak.runner import Bounds, Broken

DEPENDENCIES = [
    {"name": "packaging", "version_spec": ">=24", "extras": [], "markers": ""},
    {"name": "rich", "version_spec": ">=13.0", "extras": [], "markers": "extra == 'cli'"},
    {"name": "httpx", "version_spec": ">=0.27", "extras": ["http2"], "markers": 'extra == "http"'},
]


class Settings:
    """The Business Layer's settings manager, reduced to get(key, default)."""

    def __init__(self, values: dict) -> None:
        self.values = values

    def get(self, key, default):
        return self.values.get(key, default)


def _module():
    from zentrivo_master.business_layer.packages import cratewatch

    return cratewatch


class _IndexQueries:
    """One local index, one client and one event loop; each iteration is one query from `queries()`, in turn."""

    through_api: bool
    expected_logs: tuple[str, ...] = ()

    def __enter__(self):
        self.index = LocalIndex().start()
        for version in ("1.0.0", "1.2.0", "2.0.0"):
            self.index.add_release(
                "demo-pkg",
                version,
                requires_dist=["packaging>=24", "rich>=13.0; extra == 'cli'", 'httpx[http2]>=0.27; extra == "http"'],
                provides_extra=["cli", "http"],
            )
        url = self.index.simple_url
        apis = [{"index_url": url, "api_pattern": self.index.api_pattern}] if self.through_api else []
        self.client = _module().PackageIndexClient(
            Settings(
                {
                    "package_management.pip.index_urls": [{"url": url, "primary": True}],
                    "package_management.pip_api": apis,
                }
            )
        )
        self.loop = asyncio.Runner()
        # unearth's blocking work runs on the loop's default executor, which starts a thread whenever
        # none is idle at the moment of a call, up to its cap. A cap of two keeps that growth to the
        # one thread the unearth scenario's bounds allow.
        self.loop.get_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(2, "soak-executor"))
        self.queries = 0
        self.kinds = self.table(url)
        return self

    def __exit__(self, *exc):
        try:
            self.loop.run(self.client.close())
            self.loop.close()
        finally:
            self.index.stop()

    @staticmethod
    def pump():
        pass

    def table(self, url):
        """(description, coroutine function, expected result) for every kind of query, hits and misses."""
        c = self.client
        return [
            ("get_versions", lambda: c.get_versions("demo-pkg"), ["2.0.0", "1.2.0", "1.0.0"]),
            ("get_versions (missing)", lambda: c.get_versions("nowhere-pkg"), []),
            ("get_extras", lambda: c.get_extras("demo-pkg", "2.0.0"), ["cli", "http"]),
            ("get_dependencies", lambda: c.get_dependencies("demo-pkg", "1.2.0"), DEPENDENCIES),
            ("find_repo_for_package", lambda: c.find_repo_for_package("Demo_Pkg"), url),
            ("find_repo_for_package (missing)", lambda: c.find_repo_for_package("nowhere-pkg"), None),
            ("find_repo_for_package_version", lambda: c.find_repo_for_package_version("demo-pkg", "1.0.0"), url),
            (
                "find_repo_for_package_version (missing)",
                lambda: c.find_repo_for_package_version("demo-pkg", "9.9"),
                None,
            ),
        ]

    def run(self, n: int) -> None:
        self.loop.run(self._batch(n))
        with self.index._lock:
            self.index.requests.clear()  # the index's own record of requests, not the client's

    async def _batch(self, n: int) -> None:
        for _ in range(n):
            what, query, expected = self.kinds[self.queries % len(self.kinds)]
            got = await query()
            if got != expected:
                raise Broken(f"{what} after {self.queries} queries: expected {expected!r}, got {got!r}")
            self.queries += 1

    def checked(self) -> str:
        return (
            f"{self.queries} queries of {len(self.kinds)} kinds ({', '.join(k[0] for k in self.kinds)}), "
            f"each with the right answer"
        )


class JsonApiQueries(_IndexQueries):
    name = "cratewatch JSON-API queries"
    through_api = True
    batch = 1_600
    short = 400
    bounds = Bounds(blocks_per_iteration=0.1, rss_per_iteration=1024)
    expected_logs = ("cratewatch: No versions found for nowhere-pkg in any index",)


class UnearthQueries(_IndexQueries):
    name = "cratewatch unearth queries"
    through_api = False
    batch = 160
    short = 40
    bounds = Bounds(blocks_per_iteration=1, rss_per_iteration=16 * 1024, threads=1)
    expected_logs = (*JsonApiQueries.expected_logs, "unearth.collector: Failed to collect links from http://127.0.0.1:")


class SpecifierChecks:
    """check_specifier_in_dist over installed, missing and standard-library names, the cache rebuilt now and then."""

    name = "cratewatch specifier checks"
    batch = 8_000
    short = 2_000
    bounds = Bounds(blocks_per_iteration=0.02, rss_per_iteration=64)
    rebuild_every = 1_000

    def __enter__(self):
        installed = {name: importlib.metadata.version(name) for name in ("packaging", "aiohttp", "websockets")}
        python = sys.version.split()[0]
        self.cases = [
            (("packaging", ">=20"), installed["packaging"]),
            (("Packaging", ""), installed["packaging"]),
            (("aiohttp", ">=3.0", ["speedups"]), installed["aiohttp"]),
            (("aiohttp", "<3.0"), None),
            (("aiohttp", "", ["no-such-extra"]), None),
            (("websockets", ">=13,<99"), installed["websockets"]),
            (("packaging", "not a specifier"), None),
            (("not-installed-pkg", ""), None),
            (("no_such.dist", ">=1"), None),
            (("asyncio", ""), python),
            (("json", ">=3.0"), python),
            (("tomllib", "<3"), None),
        ]
        self.client = _module().PackageIndexClient(Settings({}))
        self.checks = 0
        self.rebuilds = 0
        return self

    def __exit__(self, *exc):
        pass

    @staticmethod
    def pump():
        pass

    def run(self, n: int) -> None:
        check = self.client.check_specifier_in_dist
        for _ in range(n):
            if self.checks % self.rebuild_every == 0:
                self.client.clear_distributions_cache()
                self.rebuilds += 1
            args, expected = self.cases[self.checks % len(self.cases)]
            got = check(*args)
            if got != expected:
                raise Broken(f"check_specifier_in_dist{args!r}: expected {expected!r}, got {got!r}")
            self.checks += 1

    def checked(self) -> str:
        return (
            f"{self.checks} checks over {len(self.cases)} cases (installed, with extras, missing, standard "
            f"library, invalid specifier), right every time; the distributions cache rebuilt {self.rebuilds} times"
        )


SCENARIOS = [JsonApiQueries, UnearthQueries, SpecifierChecks]
