"""Version queries: JSON API and unearth against the local index, ordering, failures and the index walk."""

import asyncio
import inspect
import json
import socket
import sys
import threading

import pytest

from index_settings import api_settings, index_settings


def dead_url() -> str:
    """An index URL on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/simple/"


# --- the JSON API path ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("releases", "expected"),
    [
        (["1.0.0", "2.0.0rc1", "1.10", "not-a-version"], ["2.0.0rc1", "1.10", "1.0.0"]),
        (["1.0", "1.0.0"], ["1.0", "1.0.0"]),  # equal versions keep the document's order
        (["1.0.0", "1.0"], ["1.0.0", "1.0"]),
        (["1.0", "1.0.post1", "1.0.dev0", "1.0+local", "v1.1"], ["v1.1", "1.0.post1", "1.0+local", "1.0", "1.0.dev0"]),
        ([], []),
    ],
)
@pytest.mark.asyncio
async def test_api_versions_are_ordered_newest_first(api_client, local_index, logs, releases, expected):
    local_index.add_document("demo", {"releases": {v: [] for v in releases}})
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == expected
    assert logs() == [("DEBUG", f"Found {len(expected)} versions via API for demo")]
    assert local_index.requests == ["/pypi/demo/json"]


@pytest.mark.asyncio
async def test_api_without_packaging_sorts_plain_strings_and_drops_nothing(
    api_client, local_index, cratewatch, monkeypatch
):
    monkeypatch.setattr(cratewatch, "PACKAGING_AVAILABLE", False)
    local_index.add_document("demo", {"releases": {"9.0": [], "10.0": [], "not-a-version": []}})
    assert await api_client.get_versions("demo") == ["not-a-version", "9.0", "10.0"]


@pytest.mark.asyncio
async def test_document_without_releases_yields_nothing(api_client, local_index, logs):
    local_index.add_document("demo", {"info": {"name": "demo"}})
    assert await api_client.get_versions("demo") == []
    assert logs()[-1] == ("WARNING", "No versions found for demo in any index")


@pytest.mark.asyncio
async def test_name_goes_into_the_url_unchanged(make_client, local_index):
    local_index.add_release("Foo_Bar.Baz", "1.0")
    pattern = f"{local_index.url}/pypi/{{package_name}}/json"  # a pattern without "{version}"
    client = make_client(index_settings(local_index.simple_url, apis={local_index.simple_url: pattern}))
    assert await client.get_versions("Foo_Bar.Baz") == ["1.0"]
    assert local_index.requests == ["/pypi/Foo_Bar.Baz/json"]


def _python_error(action) -> str:
    try:
        action()
    except Exception as e:
        return str(e)
    raise AssertionError("no error")


@pytest.mark.parametrize(
    ("fault", "level", "message"),
    [
        ({"status": 404}, "DEBUG", "Package demo not found at {index}"),
        ({"status": 500}, "ERROR", "API returned status 500 for {url}/pypi/demo/json"),
        ({"status": 302}, "ERROR", "API returned status 302 for {url}/pypi/demo/json"),
        (
            {"body": "{not json"},
            "ERROR",
            "Failed to query {index} for demo: " + _python_error(lambda: json.loads("{not json")),
        ),
        (
            {"body": '{"releases": null}'},
            "ERROR",
            "Failed to query {index} for demo: 'NoneType' object has no attribute 'keys'",
        ),
        (
            {"body": '{"releases": ["1.0"]}'},
            "ERROR",
            "Failed to query {index} for demo: 'list' object has no attribute 'keys'",
        ),
        ({"body": '["1.0"]'}, "ERROR", "Failed to query {index} for demo: 'list' object has no attribute 'get'"),
    ],
    ids=["404", "500", "redirect", "invalid-json", "releases-null", "releases-list", "document-list"],
)
@pytest.mark.asyncio
async def test_api_failures_are_logged_and_yield_nothing(api_client, local_index, logs, fault, level, message):
    local_index.add_release("demo", "1.0")
    local_index.fault("/pypi/demo/json", **fault)
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == []
    expected = message.format(index=local_index.simple_url, url=local_index.url)
    assert logs() == [(level, expected)]
    assert not local_index.requested("/simple/"), "unearth must not be tried after an API failure"


@pytest.mark.asyncio
async def test_wrong_content_type_is_a_failure(api_client, local_index, logs):
    local_index.add_release("demo", "1.0")
    local_index.fault("/pypi/demo/json", content_type="text/html")
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == []
    [(level, message)] = logs()
    assert level == "ERROR"
    assert message.startswith(f"Failed to query {local_index.simple_url} for demo: ")
    assert "text/html" in message


@pytest.mark.asyncio
async def test_slow_index_times_out(api_client, local_index, logs, short_timeout):
    local_index.add_release("demo", "1.0")
    local_index.fault("/pypi/demo/json", delay=3)
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == []
    assert logs() == [("ERROR", f"Timeout querying {local_index.simple_url} for demo")]
    assert short_timeout == [{"total": 10}]


@pytest.mark.asyncio
async def test_unreachable_index_is_a_failure(make_client, logs):
    url = dead_url()
    client = make_client(index_settings(url, apis={url: url.replace("/simple/", "/pypi/{package_name}/json")}))
    assert await client._get_versions_from_index("demo", url) == []
    [(level, message)] = logs()
    assert (level, message.partition(": ")[0]) == ("ERROR", f"Failed to query {url} for demo")


@pytest.mark.asyncio
async def test_missing_aiohttp_is_a_failure(api_client, local_index, logs, cratewatch, monkeypatch):
    monkeypatch.setattr(cratewatch, "aiohttp", None)
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == []
    assert logs() == [
        (
            "ERROR",
            f"Failed to query {local_index.simple_url} for demo: aiohttp not installed, cannot query package indexes",
        )
    ]


@pytest.mark.asyncio
async def test_cancellation_is_not_swallowed(api_client, local_index, logs):
    local_index.add_release("demo", "1.0")
    local_index.fault("/pypi/demo/json", delay=5)
    task = asyncio.ensure_future(api_client.get_versions("demo"))
    while not local_index.requests:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert [level for level, _ in logs()] == ["INFO"]


# --- the unearth path -----------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_unearth_finds_versions_on_a_simple_index(simple_client, local_index, logs):
    local_index.add_release("Demo.Pkg", "1.0", kinds=("wheel", "sdist"))  # one version in two files
    local_index.add_release("Demo.Pkg", "1.10")
    local_index.add_release("Demo.Pkg", "2.0rc1")
    assert await simple_client.get_versions("Demo.Pkg") == ["2.0rc1", "1.10", "1.0"]
    assert logs() == [
        ("INFO", "Querying primary index for Demo.Pkg versions"),
        ("INFO", "Found 3 versions in primary index"),
    ]
    assert local_index.requested("/simple/") == ["/simple/demo-pkg/"]
    assert not local_index.requested("/pypi/")


@pytest.mark.asyncio
async def test_unearth_runs_on_an_executor_thread(simple_client, local_index, cratewatch, monkeypatch):
    threads = []

    class Finder:
        def __init__(self, **kwargs):
            threads.append(threading.current_thread())
            assert kwargs == {"index_urls": [local_index.simple_url]}

        def find_all_packages(self, name):
            return iter([type("P", (), {"version": "1.0"})()])

    monkeypatch.setattr(cratewatch, "PackageFinder", Finder)
    assert await simple_client.get_versions("demo") == ["1.0"]
    assert threads and threads[0] is not threading.current_thread()


@pytest.mark.asyncio
async def test_unearth_without_packaging_sorts_plain_strings(simple_client, local_index, monkeypatch):
    for version in ("9.0", "10.0"):
        local_index.add_release("demo", version)
    monkeypatch.setitem(sys.modules, "packaging.version", None)  # the query's own import now fails
    assert await simple_client._get_versions_from_index("demo", local_index.simple_url) == ["9.0", "10.0"]


@pytest.mark.asyncio
async def test_unearth_unknown_package_yields_nothing(simple_client, local_index, logs):
    assert await simple_client._get_versions_from_index("absent", local_index.simple_url) == []
    assert logs() == []


@pytest.mark.parametrize(
    ("where", "expected_log"),
    [
        ("finder", ("ERROR", "Unearth _get_versions failed: index exploded")),
        ("executor", ("ERROR", "Unearth failed for demo at {index}: index exploded")),
    ],
)
@pytest.mark.asyncio
async def test_unearth_failures_are_logged(
    simple_client, local_index, logs, cratewatch, monkeypatch, where, expected_log
):
    def explode(*args, **kwargs):
        raise RuntimeError("index exploded")

    if where == "finder":
        monkeypatch.setattr(cratewatch, "PackageFinder", explode)
    else:
        simple_client._get_versions_via_unearth = explode
    assert await simple_client._get_versions_from_index("demo", local_index.simple_url) == []
    level, message = expected_log
    assert logs() == [(level, message.format(index=local_index.simple_url))]


def test_unearth_version_that_breaks_packaging_ends_the_query(cratewatch, local_index, logs, monkeypatch):
    class Weird:
        def __str__(self):
            raise ValueError("unprintable version")

    class Finder:
        def __init__(self, **kwargs):
            pass

        def find_all_packages(self, name):
            return [type("P", (), {"version": Weird()})()]

    monkeypatch.setattr(cratewatch, "PackageFinder", Finder)
    client = cratewatch.PackageIndexClient(None)
    assert client._get_versions_via_unearth("demo", local_index.simple_url) == []
    assert logs() == [("ERROR", "Unearth _get_versions failed: unprintable version")]


@pytest.mark.asyncio
async def test_no_pattern_and_no_unearth(simple_client, local_index, logs, cratewatch, monkeypatch):
    monkeypatch.setattr(cratewatch, "UNEARTH_AVAILABLE", False)
    assert await simple_client._get_versions_from_index("demo", local_index.simple_url) == []
    assert logs() == [("DEBUG", f"No API pattern and unearth not available for {local_index.simple_url}")]
    assert local_index.requests == []


# --- the walk over the indexes ----------------------------------------------------------------------


@pytest.mark.asyncio
async def test_given_index_is_asked_alone_and_empty_is_not_warned(make_client, local_index, more_indexes, logs):
    [configured] = more_indexes(1)
    configured.add_release("demo", "1.0")
    settings = api_settings(configured)
    settings.values["package_management.pip_api"].append(
        {"index_url": local_index.simple_url, "api_pattern": local_index.api_pattern}
    )
    client = make_client(settings)
    local_index.add_document("demo", {"releases": {}})
    assert await client.get_versions("demo", local_index.simple_url) == []
    assert logs() == [("DEBUG", "Found 0 versions via API for demo")]
    assert [key for key, _ in settings.calls] == ["package_management.pip_api"]  # the pattern lookup only
    assert configured.requests == []


@pytest.mark.asyncio
async def test_empty_index_url_means_the_configured_indexes(make_client, local_index, logs):
    local_index.add_release("demo", "1.0")
    client = make_client(api_settings(local_index))
    assert await client.get_versions("demo", "") == ["1.0"]
    assert logs()[0] == ("INFO", "Querying primary index for demo versions")


@pytest.mark.asyncio
async def test_secondaries_are_asked_one_by_one_until_one_answers(make_client, local_index, more_indexes, logs):
    first, second, third = more_indexes(3)
    second.add_release("demo", "2.0")
    third.add_release("demo", "3.0")
    client = make_client(api_settings(local_index, [first, second, third]))
    assert await client.get_versions("demo") == ["2.0"]
    assert [m for level, m in logs() if level == "INFO"] == [
        "Querying primary index for demo versions",
        "No results in primary, trying 3 secondary indexes",
        f"Querying secondary index: {first.simple_url}",
        f"Querying secondary index: {second.simple_url}",
        "Found 1 versions in secondary index",
    ]
    assert (local_index.requests, first.requests, second.requests, third.requests) == (
        ["/pypi/demo/json"],
        ["/pypi/demo/json"],
        ["/pypi/demo/json"],
        [],
    )


@pytest.mark.parametrize(
    ("with_primary", "use_secondary", "expected_info"),
    [
        (True, False, ["Querying primary index for demo versions"]),
        (False, True, ["No results in primary, trying 1 secondary indexes", "Querying secondary index: {secondary}"]),
        (False, False, []),
    ],
)
@pytest.mark.asyncio
async def test_nothing_found_ends_with_a_warning(
    make_client, local_index, more_indexes, logs, with_primary, use_secondary, expected_info
):
    [secondary] = more_indexes(1)
    secondary.add_document("other", {"releases": {"1.0": []}})
    client = make_client(api_settings(local_index if with_primary else None, [secondary], use_secondary))
    assert await client.get_versions("demo") == []
    info = [m.format(secondary=secondary.simple_url) for m in expected_info]
    assert [m for level, m in logs() if level == "INFO"] == info
    assert logs()[-1] == ("WARNING", "No versions found for demo in any index")
    assert bool(secondary.requests) == use_secondary


@pytest.mark.asyncio
async def test_no_indexes_configured_only_warns(make_client, logs):
    client = make_client(index_settings())
    assert await client.get_versions("demo") == []
    assert logs() == [("WARNING", "No versions found for demo in any index")]


# --- the method surface -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda c: c.get_versions(1), "Argument 'package_name' has incorrect type (expected str, got int)"),
        (lambda c: c.get_versions("x", b"u"), "Argument 'index_url' has incorrect type (expected str, got bytes)"),
        (
            lambda c: c._get_versions_from_index("x", None),
            "Argument 'index_url' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda c: c._get_versions_via_unearth("x", 3.0),
            "Argument 'index_url' has incorrect type (expected str, got float)",
        ),
    ],
)
def test_arguments_are_checked_when_called(cratewatch, call, message):
    client = cratewatch.PackageIndexClient(None)
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value) == message


@pytest.mark.asyncio
async def test_result_type_is_enforced(make_client, local_index):
    client = make_client(index_settings())

    async def fake_from_index(name, url):
        return ("1.0",)

    client._get_versions_from_index = fake_from_index
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        await client.get_versions("demo", local_index.simple_url)


@pytest.mark.parametrize(
    ("name", "is_coroutine", "head"),
    [
        (
            "get_versions",
            True,
            "PackageIndexClient.get_versions(self, str package_name: str, str index_url: Optional[str] = None)"
            " -> List[str]\n\nGet all versions for a package from first available repo or specific index.\n\n"
            "Args:\n    package_name: The package name to query.\n    index_url: Optional specific index URL to query."
            "\n\nReturns:\n    List of version strings sorted descending (latest first), \n"
            "    or empty list if not found.",
        ),
        (
            "_get_versions_from_index",
            True,
            "PackageIndexClient._get_versions_from_index(self, str package_name: str, str index_url: str) -> List[str]"
            "\n\nGet versions from a specific index.\n\nArgs:\n    package_name: The package name to query.\n"
            "    index_url: The index URL to query.\n\nReturns:\n    List of version strings, or empty list on error.",
        ),
        (
            "_get_versions_via_unearth",
            False,
            "PackageIndexClient._get_versions_via_unearth(self, str package_name: str, str index_url: str) -> List[str]"
            "\n\nGet versions using unearth library (synchronous).",
        ),
    ],
)
def test_methods_document_their_signature(cratewatch, name, is_coroutine, head):
    method = getattr(cratewatch.PackageIndexClient, name)
    assert method.__doc__ == head
    assert inspect.iscoroutinefunction(method) == is_coroutine
