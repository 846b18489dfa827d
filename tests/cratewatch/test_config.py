"""Construction, the shared session, name and URL normalisation and the reading of the index settings."""

from __future__ import annotations

import asyncio

import aiohttp
import pytest

ARG_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


class Settings:
    """A settings manager over a dict that records each `get(key, default)`."""

    def __init__(self, values=None):
        self.values = dict(values or {})
        self.calls = []

    def get(self, key, default):
        self.calls.append((key, default))
        return self.values.get(key, default)


class Raising:
    """A settings manager whose every read fails."""

    def get(self, key, default):
        raise LookupError(f"settings store unavailable: {key}")


class Falsy(Settings):
    def __bool__(self):
        return False


def default_index_url(client) -> str:
    return client._get_pip_settings()["index_urls"][0]["url"]


class TestConstruction:
    def test_attributes_in_order(self, make_client):
        manager = Settings()
        client = make_client(manager)
        assert list(vars(client).items()) == [
            ("settings_manager", manager),
            ("_session", None),
            ("_metadata_cache", {}),
            ("_distributions_cache", None),
        ]
        assert client.settings_manager is manager
        assert make_client(None)._metadata_cache is not client._metadata_cache
        assert manager.calls == []

    def test_needs_the_settings_manager(self, cratewatch):
        with pytest.raises(TypeError, match="settings_manager"):
            cratewatch.PackageIndexClient()


class TestNormalizeName:
    @pytest.mark.parametrize(
        "name, expected",
        [
            ("Foo__Bar.baz", "foo-bar-baz"),
            ("A-_.B", "a-b"),
            ("Django", "django"),
            ("zope.interface", "zope-interface"),
            ("-._lead", "-lead"),
            (" spaced name ", " spaced name "),
            ("", ""),
        ],
    )
    def test_table(self, make_client, name, expected):
        assert make_client(None)._normalize_name(name) == expected

    @pytest.mark.parametrize(
        "method, param",
        [("_normalize_name", "name"), ("_normalize_url", "url"), ("_get_api_pattern_for_index", "index_url")],
    )
    @pytest.mark.parametrize("value", [None, b"pkg", 3])
    def test_str_only(self, make_client, method, param, value):
        with pytest.raises(TypeError) as info:
            getattr(make_client(None), method)(value)
        assert str(info.value) == ARG_ERROR.format(param, "str", type(value).__name__)

    def test_uses_the_module_re_when_called(self, monkeypatch, cratewatch, make_client):
        calls = []

        class Re:
            @staticmethod
            def sub(pattern, replacement, text):
                calls.append((pattern, replacement, text))
                return "patched"

        monkeypatch.setattr(cratewatch, "re", Re)
        assert make_client(None)._normalize_name("Foo_Bar") == "patched"
        assert calls == [("[-_.]+", "-", "foo_bar")]


class TestNormalizeUrl:
    @pytest.mark.parametrize(
        "url, expected",
        [
            ("http://h/simple///", "http://h/simple"),
            ("http://h/simple\\/\\", "http://h/simple"),
            ("http://H/Simple/", "http://H/Simple"),
            ("///", ""),
            ("http://h/simple/ ", "http://h/simple/ "),
            ("", ""),
        ],
    )
    def test_table(self, make_client, url, expected):
        assert make_client(None)._normalize_url(url) == expected


class TestPipSettings:
    @pytest.mark.parametrize("manager", [None, Falsy({"package_management.pip.index_urls": []}), 0, ""])
    def test_falsy_manager_gives_defaults_without_reading(self, make_client, manager):
        client = make_client(manager)
        settings = client._get_pip_settings()
        assert list(settings) == ["index_urls", "use_secondary_urls", "retries"]
        [entry] = settings["index_urls"]
        assert list(entry) == ["url", "primary"] and entry["primary"] is True
        assert entry["url"].startswith("https://") and entry["url"].endswith("/simple/")
        assert settings["use_secondary_urls"] is False and settings["retries"] == 3
        # a fresh default list each time
        assert client._get_pip_settings()["index_urls"] is not settings["index_urls"]
        [api] = client._get_pip_api_list()
        assert list(api) == ["index_url", "api_pattern"]
        assert api["index_url"] == entry["url"][:-1]
        assert api["api_pattern"] == entry["url"][: -len("/simple/")] + "/pypi/{package_name}/{version}/json"
        if isinstance(manager, Settings):
            assert manager.calls == []

    def test_reads_three_keys_in_order_with_defaults(self, make_client):
        manager = Settings()
        client = make_client(manager)
        settings = client._get_pip_settings()
        assert [key for key, _ in manager.calls] == [
            "package_management.pip.index_urls",
            "package_management.pip.use_secondary_urls",
            "package_management.pip.retries",
        ]
        defaults = [default for _, default in manager.calls]
        assert defaults[0] == make_client(None)._get_pip_settings()["index_urls"]
        assert defaults[1] is False and defaults[2] == 3
        assert settings == {"index_urls": defaults[0], "use_secondary_urls": False, "retries": 3}

    def test_values_pass_through_unchecked(self, make_client):
        odd = object()
        manager = Settings(
            {
                "package_management.pip.index_urls": "not a list",
                "package_management.pip.use_secondary_urls": odd,
                "package_management.pip.retries": "three",
            }
        )
        settings = make_client(manager)._get_pip_settings()
        assert settings == {"index_urls": "not a list", "use_secondary_urls": odd, "retries": "three"}
        assert settings["use_secondary_urls"] is odd

    @pytest.mark.parametrize("method", ["_get_pip_settings", "_get_pip_api_list", "_get_api_pattern_for_index"])
    def test_settings_errors_propagate(self, make_client, method):
        client = make_client(Raising())
        args = ("http://h/simple",) if method == "_get_api_pattern_for_index" else ()
        with pytest.raises(LookupError, match="settings store unavailable"):
            getattr(client, method)(*args)

    @pytest.mark.parametrize("value, ok", [([], True), (None, True), ({}, False), ((), False), ("x", False)])
    def test_api_list_must_be_a_list(self, make_client, value, ok):
        client = make_client(Settings({"package_management.pip_api": value}))
        if ok:
            assert client._get_pip_api_list() == value
        else:
            with pytest.raises(TypeError) as info:
                client._get_pip_api_list()
            assert str(info.value) == f"Expected list, got {type(value).__name__}"

    def test_api_list_default_when_unset(self, make_client):
        manager = Settings()
        assert make_client(manager)._get_pip_api_list() == make_client(None)._get_pip_api_list()
        [(key, default)] = manager.calls
        assert key == "package_management.pip_api" and default == make_client(None)._get_pip_api_list()


class TestApiPattern:
    def api_client(self, make_client, entries):
        return make_client(Settings({"package_management.pip_api": entries}))

    def test_default_index_matches_default_pattern(self, make_client):
        client = make_client(None)
        url = default_index_url(client)
        pattern = client._get_pip_api_list()[0]["api_pattern"]
        assert client._get_api_pattern_for_index(url) == pattern
        assert client._get_api_pattern_for_index(url.rstrip("/")) == pattern
        assert client._get_api_pattern_for_index(url + "//") == pattern
        assert client._get_api_pattern_for_index("http://127.0.0.1:1/simple/") is None
        assert client._get_api_pattern_for_index(url.upper()) is None  # exact, case-sensitive comparison

    def test_first_matching_entry_wins(self, make_client):
        client = self.api_client(
            make_client,
            [
                {"api_pattern": "no-url"},
                {"index_url": "http://a/simple", "api_pattern": "first"},
                {"index_url": "http://a/simple///", "api_pattern": "second"},
            ],
        )
        assert client._get_api_pattern_for_index("http://a/simple\\") == "first"
        assert client._get_api_pattern_for_index("") == "no-url"  # a missing index_url counts as ""

    def test_entry_without_pattern(self, make_client):
        client = self.api_client(make_client, [{"index_url": "http://a/simple"}])
        assert client._get_api_pattern_for_index("http://a/simple") is None

    def test_no_entries(self, make_client):
        assert self.api_client(make_client, [])._get_api_pattern_for_index("http://a/simple") is None

    def test_non_str_pattern_of_matching_entry(self, make_client):
        client = self.api_client(
            make_client, [{"index_url": "http://b", "api_pattern": 1}, {"index_url": "http://a", "api_pattern": 5}]
        )
        with pytest.raises(TypeError) as info:
            client._get_api_pattern_for_index("http://a")
        assert str(info.value) == "Expected str, got int"

    def test_entry_without_get(self, make_client):
        client = self.api_client(make_client, [("http://a", "pattern")])
        with pytest.raises(AttributeError):
            client._get_api_pattern_for_index("http://a")

    def test_non_str_index_url_of_an_entry(self, make_client):
        client = self.api_client(make_client, [{"index_url": 7, "api_pattern": "p"}])
        with pytest.raises(TypeError) as info:
            client._get_api_pattern_for_index("http://a")
        assert str(info.value) == ARG_ERROR.format("url", "str", "int")

    def test_none_list_is_not_iterable(self, make_client):
        with pytest.raises(TypeError, match="not iterable"):
            self.api_client(make_client, None)._get_api_pattern_for_index("http://a")

    def test_goes_through_overridable_methods(self, make_client):
        client = make_client(None)
        seen = []
        client._get_pip_api_list = lambda: [{"index_url": "X", "api_pattern": "found"}]
        client._normalize_url = lambda url: seen.append(url) or "X"
        assert client._get_api_pattern_for_index("anything") == "found"
        assert seen == ["anything", "X"]


class TestSession:
    @pytest.mark.asyncio
    async def test_one_shared_session_replaced_when_closed(self, make_client):
        client = make_client(None)
        first = await client._get_session()
        assert isinstance(first, aiohttp.ClientSession) and client._session is first
        assert await client._get_session() is first
        await client.close()
        assert first.closed and client._session is first  # kept after closing
        await client.close()  # closing twice is harmless
        second = await client._get_session()
        assert second is not first and not second.closed and client._session is second

    @pytest.mark.asyncio
    async def test_concurrent_callers_share_one_session(self, make_client):
        client = make_client(None)
        sessions = await asyncio.gather(*(client._get_session() for _ in range(5)))
        assert all(s is sessions[0] for s in sessions)

    @pytest.mark.asyncio
    async def test_session_is_created_without_arguments(self, monkeypatch, cratewatch, make_client):
        created = []

        class Proxy:
            ClientTimeout = aiohttp.ClientTimeout

            @staticmethod
            def ClientSession(*args, **kwargs):
                created.append((args, kwargs))
                return aiohttp.ClientSession(*args, **kwargs)

        monkeypatch.setattr(cratewatch, "aiohttp", Proxy)
        client = make_client(None)
        await client._get_session()
        assert created == [((), {})]

    @pytest.mark.asyncio
    async def test_close_without_session(self, make_client):
        client = make_client(None)
        assert await client.close() is None
        assert client._session is None

    @pytest.mark.asyncio
    async def test_aiohttp_missing(self, monkeypatch, cratewatch, make_client):
        monkeypatch.setattr(cratewatch, "aiohttp", None)
        client = make_client(None)
        coroutine = client._get_session()  # nothing happens until awaited
        with pytest.raises(RuntimeError) as info:
            await coroutine
        assert str(info.value) == "aiohttp not installed, cannot query package indexes"
        assert client._session is None

    @pytest.mark.asyncio
    async def test_close_awaits_the_session_close(self, make_client):
        closed = []

        class FakeSession:
            closed = False

            async def close(self):
                await asyncio.sleep(0)
                closed.append(True)

        client = make_client(None)
        client._session = FakeSession()
        await client.close()
        assert closed == [True]
