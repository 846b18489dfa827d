"""Repository lookup against local package indexes: the JSON API path, the unearth path and the index walk."""

from __future__ import annotations

import asyncio
import socket
import threading

import pytest
import unearth

from demo.local_index import LocalIndex

ARG_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


class Settings:
    """A settings manager over a dict."""

    def __init__(self, values):
        self.values = values

    def get(self, key, default):
        return self.values.get(key, default)


def settings(entries, use_secondary=True, apis=()):
    return Settings(
        {
            "package_management.pip.index_urls": entries,
            "package_management.pip.use_secondary_urls": use_secondary,
            "package_management.pip_api": [{"index_url": u, "api_pattern": p} for u, p in apis],
        }
    )


def api_settings(primary, secondaries=(), use_secondary=True):
    """Every index named is served through its JSON API."""
    indexes = ([primary] if primary else []) + list(secondaries)
    entries = [{"url": primary.simple_url, "primary": True}] if primary else []
    entries += [{"url": index.simple_url} for index in secondaries]
    return settings(entries, use_secondary, [(i.simple_url, i.api_pattern) for i in indexes])


@pytest.fixture(scope="module")
def _servers():
    servers = [LocalIndex().start() for _ in range(4)]
    yield servers
    for server in servers:
        server.stop()


@pytest.fixture
def indexes(_servers):
    """Four separate local indexes, emptied for this test."""
    for server in _servers:
        server.reset()
    return _servers


def api_requests(index):
    return index.requested("/pypi/")


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/simple/"


class TestIndexWalk:
    @pytest.mark.asyncio
    async def test_primary_answers_first(self, make_client, indexes, logs):
        primary, secondary = indexes[:2]
        primary.add_release("Demo_Pkg", "1.0")
        secondary.add_release("Demo_Pkg", "1.0")
        client = make_client(api_settings(primary, [secondary]))
        assert await client.find_repo_for_package("Demo_Pkg") == primary.simple_url
        assert await client.find_repo_for_package_version("Demo_Pkg", "1.0") == primary.simple_url
        assert api_requests(primary) == ["/pypi/Demo_Pkg/json", "/pypi/Demo_Pkg/1.0/json"]  # name as given
        assert api_requests(secondary) == []
        assert logs() == []

    @pytest.mark.asyncio
    @pytest.mark.parametrize("versioned", [False, True])
    async def test_second_of_three_secondaries(self, make_client, indexes, versioned):
        primary, first, second, third = indexes
        second.add_release("demo", "1.0")
        third.add_release("demo", "1.0")
        client = make_client(api_settings(primary, [first, second, third]))
        if versioned:
            found = await client.find_repo_for_package_version("demo", "1.0")
        else:
            found = await client.find_repo_for_package("demo")
        assert found == second.simple_url
        assert [len(api_requests(i)) for i in indexes] == [1, 1, 1, 0]

    @pytest.mark.asyncio
    async def test_secondaries_disabled(self, make_client, indexes):
        primary, first, second, _ = indexes
        second.add_release("demo", "1.0")
        client = make_client(api_settings(primary, [first, second], use_secondary=False))
        assert await client.find_repo_for_package("demo") is None
        assert [len(api_requests(i)) for i in indexes] == [1, 0, 0, 0]

    @pytest.mark.asyncio
    @pytest.mark.parametrize("use_secondary, asked", [(True, [0, 1, 1, 0]), (False, [0, 0, 0, 0])])
    async def test_no_primary(self, make_client, indexes, use_secondary, asked):
        _, first, second, _ = indexes
        client = make_client(api_settings(None, [first, second], use_secondary))
        assert await client.find_repo_for_package("demo") is None
        assert [len(api_requests(i)) for i in indexes] == asked

    @pytest.mark.asyncio
    async def test_last_primary_wins_and_is_no_secondary(self, make_client, indexes):
        a, b, c, _ = indexes
        a.add_release("demo", "1.0")
        entries = [
            {"url": a.simple_url, "primary": True},
            {"url": b.simple_url, "primary": 1},
            {"url": c.simple_url, "primary": 0},
        ]
        apis = [(i.simple_url, i.api_pattern) for i in (a, b, c)]
        client = make_client(settings(entries, True, apis))
        assert await client.find_repo_for_package("demo") is None
        assert [len(api_requests(i)) for i in (a, b, c)] == [0, 1, 1]

    @pytest.mark.asyncio
    async def test_url_is_returned_as_stored(self, make_client, indexes):
        index = indexes[0]
        index.add_release("demo", "1.0")
        stored = index.simple_url + "//"
        client = make_client(settings([{"url": stored, "primary": True}], apis=[(index.simple_url, index.api_pattern)]))
        assert await client.find_repo_for_package("demo") == stored

    @pytest.mark.asyncio
    async def test_failing_index_is_skipped(self, make_client, indexes, logs):
        primary, secondary = indexes[:2]
        primary.add_release("demo", "1.0")
        primary.fault("/pypi/*", status=500)
        secondary.add_release("demo", "1.0")
        client = make_client(api_settings(primary, [secondary]))
        assert await client.find_repo_for_package("demo") == secondary.simple_url
        assert logs() == []  # a status other than 200 is a plain "not here"


class TestApiCheck:
    @pytest.mark.asyncio
    async def test_status_decides_and_body_is_not_read(self, make_client, indexes):
        index = indexes[0]
        index.fault("/pypi/listed/json", status=200, body="{not json", content_type="text/html")
        client = make_client(api_settings(index))
        assert await client._package_exists_in_index("listed", index.simple_url) is True
        assert await client._package_exists_in_index("missing", index.simple_url) is False

    @pytest.mark.asyncio
    async def test_version_404_does_not_consult_unearth(self, make_client, indexes):
        index = indexes[0]
        index.add_release("demo", "1.0")
        client = make_client(api_settings(index))
        assert await client._package_version_exists_in_index("demo", "2.0", index.simple_url) is False
        assert await client._package_exists_in_index("demo", index.simple_url) is True
        assert index.requests == ["/pypi/demo/2.0/json", "/pypi/demo/json"]

    @pytest.mark.asyncio
    async def test_pattern_without_version_segment(self, make_client, indexes):
        index = indexes[0]
        pattern = index.url + "/pypi/{package_name}/x{version}/json"
        client = make_client(settings([{"url": index.simple_url, "primary": True}], apis=[(index.simple_url, pattern)]))
        await client._package_exists_in_index("demo", index.simple_url)
        await client._package_version_exists_in_index("demo", "1.0", index.simple_url)
        assert index.requests == ["/pypi/demo/x{version}/json", "/pypi/demo/x1.0/json"]

    @pytest.mark.asyncio
    async def test_request_timeout(self, make_client, indexes, logs, short_timeout):
        index = indexes[0]
        index.add_release("demo", "1.0")
        index.fault("/pypi/*", delay=1.5)
        client = make_client(api_settings(index))
        assert await client._package_exists_in_index("demo", index.simple_url) is False
        assert await client._package_version_exists_in_index("demo", "1.0", index.simple_url) is False
        assert short_timeout == [{"total": 10}, {"total": 10}]
        assert logs() == [
            ("DEBUG", f"API check failed for demo at {index.simple_url}: "),
            ("DEBUG", f"API check failed for demo==1.0 at {index.simple_url}: "),
        ]

    @pytest.mark.asyncio
    async def test_connection_refused(self, make_client, logs):
        url = closed_port_url()
        client = make_client(settings([{"url": url, "primary": True}], apis=[(url, url + "{package_name}/json")]))
        assert await client.find_repo_for_package("demo") is None
        [(level, message)] = logs()
        assert level == "DEBUG" and message.startswith(f"API check failed for demo at {url}: ")
        assert len(message) > len(f"API check failed for demo at {url}: ")

    @pytest.mark.asyncio
    async def test_aiohttp_missing(self, monkeypatch, cratewatch, make_client, indexes, logs):
        index = indexes[0]
        index.add_release("demo", "1.0")
        monkeypatch.setattr(cratewatch, "aiohttp", None)
        client = make_client(api_settings(index))
        assert await client.find_repo_for_package("demo") is None
        assert await client.find_repo_for_package_version("demo", "1.0") is None
        error = "aiohttp not installed, cannot query package indexes"
        assert logs() == [
            ("DEBUG", f"API check failed for demo at {index.simple_url}: {error}"),
            ("DEBUG", f"API check failed for demo==1.0 at {index.simple_url}: {error}"),
        ]
        assert index.requests == []  # unearth is not tried after an API failure

    @pytest.mark.asyncio
    async def test_cancellation_is_not_swallowed(self, make_client, indexes, logs):
        index = indexes[0]
        index.fault("/pypi/*", delay=5)
        client = make_client(api_settings(index))
        task = asyncio.ensure_future(client.find_repo_for_package("demo"))
        for _ in range(200):
            if index.requests:
                break
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert logs() == []


class TestUnearthCheck:
    @pytest.mark.asyncio
    async def test_real_finder(self, make_client, local_index, logs):
        local_index.add_release("Demo_Pkg", "1.0")
        client = make_client(settings([{"url": local_index.simple_url, "primary": True}]))
        url = local_index.simple_url
        assert await client.find_repo_for_package("Demo_Pkg") == url
        assert await client.find_repo_for_package("absent") is None
        assert await client.find_repo_for_package_version("demo-pkg", "1.0") == url
        assert await client.find_repo_for_package_version("Demo_Pkg", "2.0") is None
        assert local_index.requested("/pypi/") == []
        assert "/simple/demo-pkg/" in local_index.requests
        assert logs() == []

    def test_version_check_is_plain(self, make_client, local_index):
        local_index.add_release("demo", "1.0")
        client = make_client(None)
        assert client._package_version_exists_via_unearth("demo", "1.0", local_index.simple_url) is True
        assert client._package_version_exists_via_unearth("demo", "1.1", local_index.simple_url) is False
        assert client._package_version_exists_via_unearth("demo", "1.0", closed_port_url()) is False

    @pytest.mark.asyncio
    async def test_package_check_keeps_the_loop_running(self, make_client, local_index):
        local_index.add_release("demo", "1.0")
        local_index.fault("/simple/*", delay=0.5)
        client = make_client(settings([{"url": local_index.simple_url, "primary": True}]))
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.02)
                ticks += 1

        ticking = asyncio.ensure_future(ticker())
        try:
            assert await client._package_exists_in_index("demo", local_index.simple_url) is True
        finally:
            ticking.cancel()
        assert ticks >= 5

    @pytest.mark.asyncio
    async def test_finder_failure(self, monkeypatch, cratewatch, make_client, logs):
        made = []

        class BrokenFinder:
            def __init__(self, *args, **kwargs):
                made.append((args, kwargs, threading.get_ident()))

            def find_all_packages(self, name):
                raise RuntimeError(f"finder broke on {name}")

            def find_best_match(self, requirement):
                raise RuntimeError("finder broke")

        monkeypatch.setattr(cratewatch, "PackageFinder", BrokenFinder)
        url = "http://127.0.0.1:9/simple/"
        client = make_client(settings([{"url": url, "primary": True}]))
        assert await client.find_repo_for_package("demo") is None
        assert await client.find_repo_for_package_version("demo", "1.0") is None
        assert client._package_version_exists_via_unearth("demo", "1.0", url) is False
        assert logs() == [("DEBUG", f"Unearth check failed for demo at {url}: finder broke on demo")]
        assert [(args, kwargs) for args, kwargs, _ in made] == [((), {"index_urls": [url]})] * 3
        assert made[0][2] != threading.get_ident() and made[1][2] != threading.get_ident()

    @pytest.mark.asyncio
    async def test_any_first_package_counts(self, monkeypatch, cratewatch, make_client):
        class Finder:
            def __init__(self, index_urls):
                pass

            def find_all_packages(self, name):
                return iter([None]) if name == "listed" else iter([])

            def find_best_match(self, requirement):
                return unearth.BestMatch(best=None, applicable=[], candidates=[])

        monkeypatch.setattr(cratewatch, "PackageFinder", Finder)
        client = make_client(settings([]))
        assert await client._package_exists_in_index("listed", "http://i/") is True
        assert await client._package_exists_in_index("other", "http://i/") is False
        assert client._package_version_exists_via_unearth("listed", "1.0", "http://i/") is False

    @pytest.mark.asyncio
    async def test_unearth_missing(self, monkeypatch, cratewatch, make_client, local_index, logs):
        local_index.add_release("demo", "1.0")
        monkeypatch.setattr(cratewatch, "UNEARTH_AVAILABLE", False)
        url = local_index.simple_url
        client = make_client(settings([{"url": url, "primary": True}]))
        assert await client.find_repo_for_package("demo") is None
        assert await client.find_repo_for_package_version("demo", "1.0") is None
        assert logs() == [("DEBUG", f"No API pattern and unearth not available for {url}")]
        assert local_index.requests == []

    @pytest.mark.asyncio
    async def test_version_check_goes_through_the_instance_on_the_executor(self, make_client):
        calls = []

        def exists(name, version, index_url):
            calls.append((name, version, index_url, threading.get_ident()))
            return True

        client = make_client(settings([{"url": "http://i/", "primary": True}]))
        client._package_version_exists_via_unearth = exists
        assert await client.find_repo_for_package_version("demo", "1.0") == "http://i/"
        [(name, version, url, thread)] = calls
        assert (name, version, url) == ("demo", "1.0", "http://i/") and thread != threading.get_ident()

    @pytest.mark.asyncio
    async def test_version_check_failure_is_silent(self, make_client, logs):
        def exists(name, version, index_url):
            raise OSError("disk on fire")

        client = make_client(settings([{"url": "http://i/", "primary": True}]))
        client._package_version_exists_via_unearth = exists
        assert await client._package_version_exists_in_index("demo", "1.0", "http://i/") is False
        assert logs() == []


class TestBadInput:
    @pytest.mark.parametrize(
        "method, args, message",
        [
            ("find_repo_for_package", (b"demo",), ARG_ERROR.format("package_name", "str", "bytes")),
            ("find_repo_for_package_version", ("demo", 1.0), ARG_ERROR.format("version", "str", "float")),
            ("_package_exists_in_index", ("demo", None), ARG_ERROR.format("index_url", "str", "NoneType")),
            ("_package_version_exists_in_index", ("demo", "1", 3), ARG_ERROR.format("index_url", "str", "int")),
            (
                "_package_version_exists_via_unearth",
                (None, "1", "u"),
                ARG_ERROR.format("package_name", "str", "NoneType"),
            ),
        ],
    )
    def test_argument_types_are_checked_at_the_call(self, make_client, method, args, message):
        with pytest.raises(TypeError) as info:
            getattr(make_client(None), method)(*args)  # raises before any coroutine exists
        assert str(info.value) == message

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "index_urls, error",
        [
            ([{"primary": True}], KeyError),
            ([{"url": "http://i/"}, ("http://j/",)], AttributeError),
            (None, TypeError),
            ([{"url": 5, "primary": True}], TypeError),
        ],
    )
    async def test_bad_index_entries_propagate(self, make_client, index_urls, error):
        client = make_client(settings(index_urls))
        with pytest.raises(error):
            await client.find_repo_for_package("demo")

    @pytest.mark.asyncio
    async def test_settings_errors_propagate(self, make_client):
        class Broken:
            def get(self, key, default):
                raise PermissionError(key)

        with pytest.raises(PermissionError):
            await make_client(Broken()).find_repo_for_package_version("demo", "1.0")

    @pytest.mark.asyncio
    async def test_non_str_url_is_not_returned(self, make_client):
        client = make_client(settings([{"url": 5, "primary": True}]))

        async def anywhere(*args):
            return True

        client._package_exists_in_index = anywhere
        with pytest.raises(TypeError) as info:
            await client.find_repo_for_package("demo")
        assert str(info.value) == "Expected str, got int"
