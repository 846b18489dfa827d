"""PackageIndexClient leaves no reference or block behind: every public method, against the local
index through its JSON API and through unearth, and the installed-distribution check.

In the debug leg the libraries run their own pure-Python code (dev/env turns their speedups off), so
the totals count every library call; as the libraries fill caches of their own for a long while,
each query is measured against the same library work done from Python."""

import asyncio
import atexit
import concurrent.futures
import importlib
import importlib.metadata

import aiohttp
import aiohttp.web_response
import pytest
import unearth
from index_settings import index_settings
from refcounts import assert_no_leak, needs_debug_interpreter

from demo.local_index import LocalIndex

pytestmark = needs_debug_interpreter

MODULE_NAME = "zentrivo_master.business_layer.packages.cratewatch"
cratewatch = importlib.import_module(MODULE_NAME)


@pytest.fixture(scope="module")
def index():
    # The server dates each response, and each new second's date leaves a little behind in the HTTP
    # stack, so the totals would grow with the seconds a test lasts. A fixed date keeps that out.
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(aiohttp.web_response, "rfc822_formatted_time", lambda: "Sun, 13 Dec 2026 05:00:00 GMT")
        with LocalIndex() as index:
            index.add_release(
                "Demo_Pkg", "1.0", requires_dist=["idna>=3", "rich; extra == 'cli'"], provides_extra=["cli"]
            )
            index.add_release("Demo_Pkg", "1.1")
            yield index


@pytest.fixture
def loop():
    """The host's event loop. Its default executor has one thread, started here: the pool otherwise
    adds threads at moments of its own choosing, each a step in the totals."""
    loop = asyncio.new_event_loop()
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    executor.submit(int).result()
    loop.set_default_executor(executor)
    yield loop
    loop.run_until_complete(loop.shutdown_default_executor())
    loop.close()


def settings(index, api):
    """The settings manager: a plain dict answers get(key, default) without recording anything."""
    url = index.simple_url
    return index_settings(url, apis={url: index.api_pattern} if api else {}).values


def querying(loop, index, client, query):
    def call():
        loop.run_until_complete(query(client))
        index.requests.clear()

    return call


# Each query with the package name it asks the index about.
QUERIES = {
    "get_versions": (lambda c: c.get_versions("Demo_Pkg"), "Demo_Pkg"),
    "get_versions-missing": (lambda c: c.get_versions("no-such-package"), "no-such-package"),
    "get_extras": (lambda c: c.get_extras("Demo_Pkg", "1.0"), "Demo_Pkg"),
    "get_dependencies": (lambda c: c.get_dependencies("Demo_Pkg", "1.0"), "Demo_Pkg"),
    "find_repo_for_package": (lambda c: c.find_repo_for_package("Demo_Pkg"), "Demo_Pkg"),
    "find_repo_for_package_version": (lambda c: c.find_repo_for_package_version("Demo_Pkg", "1.1"), "Demo_Pkg"),
}


@pytest.mark.parametrize("query, name", QUERIES.values(), ids=QUERIES.keys())
def test_api_query_leaks_nothing_beyond_the_request(loop, index, query, name):
    """aiohttp fills caches per request for a long while (header names, for one), so each query is
    measured against the same request made from Python on a session of its own."""
    client = cratewatch.PackageIndexClient(settings(index, api=True))
    session = loop.run_until_complete(open_session())

    async def fetch():
        async with session.get(f"{index.url}/pypi/{name}/json", timeout=aiohttp.ClientTimeout(total=10)) as r:
            return await r.read()

    def request_alone():
        loop.run_until_complete(fetch())
        index.requests.clear()

    assert_no_leak(querying(loop, index, client, query), baseline=request_alone)
    loop.run_until_complete(client.close())
    loop.run_until_complete(session.close())


async def open_session():
    return aiohttp.ClientSession()


def plain_finder_query(url, name):
    """What a query asks of unearth, from Python: a finder, its links, its client closed and out of atexit."""
    finder = unearth.PackageFinder(index_urls=[url])
    try:
        return [str(package.version) for package in finder.find_all_packages(name)]
    finally:
        client = vars(finder).get("_session")
        if client is not None:
            atexit.unregister(client.close)
            client.close()


# The bare finder's own totals swing by 0.3 to 8 references per query over runs of tens of queries
# (its HTTP stack's caches and connection pool), so an unearth query is allowed a few references:
# what a finder or client kept alive would leave, hundreds per query, still fails.
UNEARTH_BOUND = 3.0


@pytest.mark.parametrize("query, name", QUERIES.values(), ids=QUERIES.keys())
def test_unearth_query_leaks_nothing_beyond_the_finder(loop, index, query, name):
    """Likewise for unearth and its HTTP stack: each query against the finder's own work on the
    same executor thread."""
    client = cratewatch.PackageIndexClient(settings(index, api=False))

    def finder_alone():
        loop.run_until_complete(loop.run_in_executor(None, plain_finder_query, index.simple_url, name))
        index.requests.clear()

    assert_no_leak(
        querying(loop, index, client, query), baseline=finder_alone, bound=UNEARTH_BOUND, calls=10, rounds=3, warmup=20
    )
    loop.run_until_complete(client.close())


def test_construction_and_close_leak_nothing_beyond_a_plain_session(loop, index):
    """A client that opens its session with one query and closes it costs what aiohttp costs for the
    same session, request and close (a session's first use fills caches for a while)."""
    values = settings(index, api=True)

    def session_opened_and_closed():
        client = cratewatch.PackageIndexClient(values)
        loop.run_until_complete(client.get_versions("Demo_Pkg"))
        loop.run_until_complete(client.close())
        index.requests.clear()

    async def plain_query():
        session = aiohttp.ClientSession()
        async with session.get(f"{index.url}/pypi/Demo_Pkg/json", timeout=aiohttp.ClientTimeout(total=10)) as r:
            await r.json()
        await session.close()

    def plain_session():
        loop.run_until_complete(plain_query())
        index.requests.clear()

    assert_no_leak(lambda: cratewatch.PackageIndexClient(values))
    assert_no_leak(session_opened_and_closed, baseline=plain_session, calls=20, warmup=40)


CHECKS = {
    "installed": ("packaging", ">=1.0", None),
    "too-old": ("packaging", ">=9999", None),
    "extras": ("aiohttp", "", ["speedups"]),
    "missing": ("surely-not-installed-anywhere", "", None),
    "standard-library": ("asyncio", "", ["anything"]),
    "bad-specifier": ("packaging", ">=1.0 and then some", None),
}


@pytest.mark.parametrize("args", CHECKS.values(), ids=CHECKS.keys())
def test_specifier_check_leaks_nothing(args):
    client = cratewatch.PackageIndexClient(None)
    assert_no_leak(lambda: client.check_specifier_in_dist(*args))


def test_clearing_the_distributions_cache_leaks_nothing_beyond_the_metadata_scan():
    client = cratewatch.PackageIndexClient(None)

    def cleared_and_rebuilt():
        client.clear_distributions_cache()
        client.check_specifier_in_dist("packaging", "")

    def metadata_scan():
        {dist.metadata["Name"]: dist.version for dist in importlib.metadata.distributions()}

    assert_no_leak(cleared_and_rebuilt, baseline=metadata_scan, calls=10, rounds=3, warmup=3)
