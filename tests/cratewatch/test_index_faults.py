"""A real index behind a faulty network: every query kind survives each fault and works again after it.

The local index sits behind a fault-injecting proxy. While a fault is set, a query logs its
failure line and answers empty (an existence check through the JSON API, which reads only the
status line, still finds the package when the fault comes after it); nothing is raised, nothing
lands in the document cache, and once the fault is gone the same query on the same client gets
the real answer. The same goes for an index without an API, which unearth reads.
"""

import asyncio
import atexit
import types

import aiohttp
import pytest
from unearth import PackageFinder

from index_settings import index_settings
from tests.fault_proxy import CutBody, FaultProxy, ReplaceBody, ResetBeforeStatus, Trickle, TruncatedGzip

TIMEOUT = 1.0  # the total request timeout while these tests run, in place of 10 s

# A document that would answer every query, were it not for the one byte that is not UTF-8.
NOT_UTF8 = b'{"info": {"requires_dist": ["rich; extra == \'cli\'", "idna\xff"]}, "releases": {"1.0": []}}'

# fault id -> (the fault, whether it strikes before the status line, whether it ends in the timeout)
FAULTS = {
    "closed mid-body": (CutBody(), False, False),
    "reset before the status line": (ResetBeforeStatus(), True, False),
    "trickled from the status line": (Trickle(interval=0.05), True, True),
    "trickled body": (Trickle(interval=0.05, from_body=True), False, True),
    "body not UTF-8": (ReplaceBody(NOT_UTF8), False, False),
    "truncated gzip body": (TruncatedGzip(), False, False),
}


def dependency(name, markers=""):
    return {"name": name, "version_spec": "", "extras": [], "markers": markers}


# query kind -> (the query, its answer from the healthy index, the path it asks for, whether it
# reads the body; the existence checks only read the status line)
QUERIES = {
    "versions": (lambda client, url: client.get_versions("demo", url), ["1.0"], "/pypi/demo/json", True),
    "extras": (lambda client, url: client.get_extras("demo", "1.0", url), ["cli"], "/pypi/demo/1.0/json", True),
    "dependencies": (
        lambda client, url: client.get_dependencies("demo", "1.0", url),
        [dependency("rich", "extra == 'cli'")],
        "/pypi/demo/1.0/json",
        True,
    ),
    "package lookup": (lambda client, url: client.find_repo_for_package("demo"), "{url}", "/pypi/demo/json", False),
    "version lookup": (
        lambda client, url: client.find_repo_for_package_version("demo", "1.0"),
        "{url}",
        "/pypi/demo/1.0/json",
        False,
    ),
}


def failure_line(kind, url, times_out, error):
    """The log line the module writes when the query of this kind fails with `error`."""
    if kind == "package lookup":
        return ("DEBUG", f"API check failed for demo at {url}: {error}")
    if kind == "version lookup":
        return ("DEBUG", f"API check failed for demo==1.0 at {url}: {error}")
    if times_out:
        return ("ERROR", f"Timeout querying {url} for demo")
    return ("ERROR", f"Failed to query {url} for demo: {error}")


async def plain_aiohttp_error(api_url):
    """str() of what aiohttp alone raises for this request and its JSON body: the text the log line carries."""
    async with aiohttp.ClientSession() as session:
        try:
            async with session.get(api_url, timeout=aiohttp.ClientTimeout(total=TIMEOUT)) as response:
                await response.json()
        except Exception as e:
            return str(e)
    raise AssertionError("the fault did not make the request fail")


@pytest.fixture
def proxy(local_index):
    """The local index behind a fault-injecting proxy, holding the release `demo` 1.0."""
    local_index.add_release("demo", "1.0", requires_dist=["rich; extra == 'cli'"])
    with FaultProxy(local_index.port, http=True) as proxy:
        proxy.url = f"http://127.0.0.1:{proxy.port}"
        yield proxy


@pytest.fixture
def short_total_timeout(monkeypatch, cratewatch):
    """The client's request timeout is TIMEOUT by rebinding its `aiohttp` global to a thin proxy."""
    proxy = types.ModuleType("aiohttp")
    proxy.__dict__.update(vars(aiohttp))
    proxy.ClientTimeout = lambda **kwargs: aiohttp.ClientTimeout(total=TIMEOUT)
    monkeypatch.setattr(cratewatch, "aiohttp", proxy)


@pytest.mark.parametrize("kind", QUERIES)
@pytest.mark.parametrize("fault_id", FAULTS)
@pytest.mark.asyncio
async def test_a_faulty_answer_is_logged_and_empty_then_the_next_query_works(
    make_client, local_index, proxy, logs, caplog, short_total_timeout, fault_id, kind
):
    fault, before_status, times_out = FAULTS[fault_id]
    query, answer, path, reads_body = QUERIES[kind]
    simple_url = f"{proxy.url}/simple/"
    api_pattern = f"{proxy.url}/pypi/{{package_name}}/{{version}}/json"
    client = make_client(index_settings(simple_url, apis={simple_url: api_pattern}))
    answer = answer.format(url=simple_url) if isinstance(answer, str) else answer

    proxy.fault = fault
    error = "" if times_out else await plain_aiohttp_error(proxy.url + path)
    logs_before = len(logs())
    result = await query(client, simple_url)

    if reads_body or before_status:
        assert result == ([] if reads_body else None)
        assert logs()[logs_before:] == [failure_line(kind, simple_url, times_out, error)]
    else:  # the status line came through whole: found
        assert (result, logs()[logs_before:]) == (answer, [])
    assert client._metadata_cache == {}

    proxy.fault = None
    asked = local_index.requests.count(path)
    assert await query(client, simple_url) == answer
    assert local_index.requests.count(path) == asked + 1
    assert [r.getMessage() for r in caplog.records if r.name.startswith(("asyncio", "aiohttp"))] == []


# --- an index without an API: unearth reads its pages and files ------------------------------------

# query kind -> what it logs when unearth fails with `error` (the version lookup stays silent)
UNEARTH_FAILURE_LINES = {
    "versions": ("ERROR", "Unearth _get_versions failed: {error}"),
    "extras": ("DEBUG", "Unearth get_extras failed: {error}"),
    "dependencies": ("DEBUG", "Unearth get_dependencies failed: {error}"),
    "package lookup": ("DEBUG", "Unearth check failed for demo at {url}: {error}"),
    "version lookup": None,
}


def plain_unearth_error(simple_url):
    """str() of what unearth alone raises when it lists the package, or None when it raises nothing."""
    finder = PackageFinder(index_urls=[simple_url])
    try:
        list(finder.find_all_packages("demo"))
    except Exception as e:
        return str(e)
    finally:
        atexit.unregister(finder.session.close)
        finder.session.close()
    return None


@pytest.mark.parametrize("kind", QUERIES)
@pytest.mark.parametrize(
    "fault_id", ["closed mid-body", "reset before the status line", "body not UTF-8", "truncated gzip body"]
)
@pytest.mark.asyncio
async def test_a_faulty_page_for_unearth_is_logged_and_empty_then_the_next_query_works(
    make_client, local_index, proxy, logs, caplog, fault_id, kind
):
    query, answer, _, _ = QUERIES[kind]
    simple_url = f"{proxy.url}/simple/"
    client = make_client(index_settings(simple_url))
    answer = answer.format(url=simple_url) if isinstance(answer, str) else answer

    proxy.fault = FAULTS[fault_id][0]
    error = await asyncio.to_thread(plain_unearth_error, simple_url)
    logs_before = len(logs())
    result = await query(client, simple_url)

    assert result == ([] if isinstance(answer, list) else None)
    line = UNEARTH_FAILURE_LINES[kind]
    expected = [] if line is None or error is None else [(line[0], line[1].format(url=simple_url, error=error))]
    assert logs()[logs_before:] == expected

    proxy.fault = None
    asked = local_index.requests.count("/simple/demo/")
    assert await query(client, simple_url) == answer
    assert local_index.requests.count("/simple/demo/") > asked
    assert client._metadata_cache == {}
    assert [r.getMessage() for r in caplog.records if r.name.startswith(("asyncio", "aiohttp"))] == []
