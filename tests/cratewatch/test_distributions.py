"""The map of installed distributions and check_specifier_in_dist, against the venv's real distributions."""

from __future__ import annotations

import importlib
import importlib.metadata
import sys
import types

import pytest
from packaging.specifiers import SpecifierSet
from packaging.version import Version

PYTHON_VERSION = sys.version.split()[0]
PACKAGING_VERSION = importlib.metadata.version("packaging")
ARG_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def error_text(make):
    try:
        make()
    except Exception as e:  # noqa: BLE001 - the text is what the client logs
        return str(e)
    raise AssertionError("expected an exception")


class Site:
    """A directory on sys.path where tests install distributions (a .dist-info with METADATA)."""

    def __init__(self, path):
        self.path = path
        path.mkdir()

    def install(self, name, version, requires=(), metadata=None):
        dist_info = self.path / f"{name.replace('-', '_')}-{version}.dist-info"
        dist_info.mkdir()
        if metadata is None:
            metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
            metadata += "".join(f"Requires-Dist: {line}\n" for line in requires)
        (dist_info / "METADATA").write_text(metadata)
        importlib.invalidate_caches()


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A site directory searched before the venv's own."""
    site = Site(tmp_path / "site")
    monkeypatch.syspath_prepend(str(site.path))
    return site


@pytest.fixture
def late_site(tmp_path, monkeypatch):
    """A site directory searched after the venv's own."""
    site = Site(tmp_path / "late-site")
    monkeypatch.setattr(sys, "path", sys.path + [str(site.path)])
    importlib.invalidate_caches()
    return site


@pytest.fixture
def client(make_client):
    return make_client(None)


class TestInstalledDistributions:
    @pytest.mark.parametrize(
        "asked, distribution",
        [
            ("packaging", "packaging"),
            ("PACKAGING", "packaging"),
            ("AioHTTP", "aiohttp"),
            ("pytest_asyncio", "pytest-asyncio"),
            ("Pytest.Asyncio", "pytest-asyncio"),
            ("pyside6_essentials", "PySide6-Essentials"),
        ],
    )
    def test_any_spelling_of_the_name(self, client, asked, distribution):
        assert client.check_specifier_in_dist(asked, "") == importlib.metadata.version(distribution)

    @pytest.mark.parametrize(
        "spec, satisfied",
        [
            ("", True),
            ("   ", True),
            (f"=={PACKAGING_VERSION}", True),
            (f">={PACKAGING_VERSION}, <{Version(PACKAGING_VERSION).major + 1}", True),
            (">=9999", False),
            ("<1", False),
            (f"!={PACKAGING_VERSION}", False),
        ],
    )
    def test_version_spec(self, client, logs, spec, satisfied):
        assert client.check_specifier_in_dist("packaging", spec) == (PACKAGING_VERSION if satisfied else None)
        assert logs() == []

    def test_unknown_package(self, client):
        assert client.check_specifier_in_dist("surely-not-installed-anywhere", "") is None

    def test_invalid_spec_is_logged_once(self, client, logs):
        expected = error_text(lambda: SpecifierSet(">=1.0 and then some"))
        assert client.check_specifier_in_dist("packaging", ">=1.0 and then some") is None
        assert logs() == [("DEBUG", f"Error checking version spec for packaging: {expected}")]

    def test_real_extras(self, client):
        aiohttp_version = importlib.metadata.version("aiohttp")
        assert client.check_specifier_in_dist("aiohttp", ">=3", ["speedups"]) == aiohttp_version
        assert client.check_specifier_in_dist("aiohttp", "", ["SPEEDUPS"]) == aiohttp_version
        assert client.check_specifier_in_dist("aiohttp", "", ["no-such-extra"]) is None


class TestStandardLibrary:
    @pytest.mark.parametrize("name", ["asyncio", "json", "_thread", "importlib"])
    def test_module_names_give_the_python_version(self, client, name):
        assert client.check_specifier_in_dist(name, "") == PYTHON_VERSION
        assert client.check_specifier_in_dist(name, f"=={PYTHON_VERSION}") == PYTHON_VERSION

    def test_no_extras_are_available(self, client):
        assert client.check_specifier_in_dist("asyncio", "", []) == PYTHON_VERSION
        assert client.check_specifier_in_dist("asyncio", "", ["anything"]) is None

    def test_entries_keep_the_module_name(self, client, cratewatch):
        distributions = client._get_current_distributions()
        entry = distributions[client._normalize_name("_thread")]
        assert type(entry) is cratewatch._dummy_dist
        assert dict(entry.metadata) == {"Name": "_thread", "Version": PYTHON_VERSION}
        assert set(map(client._normalize_name, sys.stdlib_module_names)) <= set(distributions)

    def test_an_installed_distribution_wins(self, client, site):
        site.install("asyncio", "0.5")
        assert client.check_specifier_in_dist("asyncio", "") == "0.5"

    def test_without_stdlib_names(self, client, monkeypatch):
        monkeypatch.delattr(sys, "stdlib_module_names")
        assert client.check_specifier_in_dist("asyncio", "") is None
        assert client.check_specifier_in_dist("packaging", "") == PACKAGING_VERSION


class TestLocalDistributions:
    REQUIRES = [
        "pytest>=7; extra == 'test'",
        'sphinx; extra == "docs"',
        "black; extra == 'Foo_Bar'",
        "mypy; extra=='nospace'",
        "ruff; python_version >= '3.8' and extra == 'Lint'",
        "idna>=2.5",
    ]

    @pytest.mark.parametrize(
        "extras, satisfied",
        [
            (None, True),
            ([], True),
            (["test"], True),
            (["TEST", "Docs"], True),
            (["foo_bar"], True),
            (["foo-bar"], False),  # compared lower-cased only, not normalised
            (["nospace"], False),  # a marker without the blank before == is not examined
            (["lint"], True),
            (["test", "missing"], False),
        ],
    )
    def test_extras(self, client, site, extras, satisfied):
        site.install("extrapkg", "1.0", self.REQUIRES)
        assert client.check_specifier_in_dist("ExtraPkg", "", extras) == ("1.0" if satisfied else None)

    def test_older_version_is_not_enough(self, client, site, logs):
        site.install("oldpkg", "1.5")
        assert client.check_specifier_in_dist("oldpkg", ">=2.0") is None
        assert client.check_specifier_in_dist("oldpkg", ">=1.0") == "1.5"
        assert logs() == []

    def test_unparsable_installed_version(self, client, site, logs):
        site.install("oddball", "not-a-version")
        expected = error_text(lambda: Version("not-a-version"))
        assert client.check_specifier_in_dist("oddball", "") == "not-a-version"
        assert client.check_specifier_in_dist("oddball", ">=1") is None
        assert logs() == [("DEBUG", f"Error checking version spec for oddball: {expected}")]

    def test_later_distribution_of_the_same_name_wins(self, client, site, late_site):
        site.install("packaging", "0.0.1")
        late_site.install("pytest-timeout", "0.0.2")
        assert client.check_specifier_in_dist("packaging", "") == PACKAGING_VERSION
        assert client.check_specifier_in_dist("pytest_timeout", "") == "0.0.2"

    def test_cache_is_kept_until_cleared(self, client, site):
        assert client._distributions_cache is None
        first = client._get_current_distributions()
        assert client._distributions_cache is first and client._get_current_distributions() is first
        site.install("lateadd", "2.0")
        assert client.check_specifier_in_dist("lateadd", "") is None
        client._metadata_cache[("x", "1")] = {}
        assert client.clear_distributions_cache() is None
        assert client._distributions_cache is None and client._metadata_cache == {("x", "1"): {}}
        assert client.check_specifier_in_dist("lateadd", "") == "2.0"
        assert client._distributions_cache is not first

    @pytest.mark.parametrize(
        "metadata",
        [
            "Metadata-Version: 2.1\nVersion: 1.0\n",  # no Name at all
            "",  # a half-written install: no metadata whatsoever
        ],
    )
    def test_distribution_without_name_is_skipped(self, client, site, metadata):
        site.install("nameless", "1.0", metadata=metadata)
        site.install("named", "1.0")
        assert client.check_specifier_in_dist("named", "") == "1.0"
        assert client.check_specifier_in_dist("packaging", "") == PACKAGING_VERSION

    @pytest.mark.parametrize("name", [None, 5, b"bytes-name"])
    def test_unusable_name_values_are_skipped(self, monkeypatch, cratewatch, client, name):
        # Only reachable with a distribution finder that yields odd metadata: fake one.
        real = importlib.metadata.distributions
        odd = cratewatch._dummy_dist("placeholder", "1.0")
        odd.metadata["Name"] = name
        metadata = types.SimpleNamespace(distributions=lambda: [odd, *real()])
        monkeypatch.setattr(cratewatch, "importlib", types.SimpleNamespace(metadata=metadata))
        assert client.check_specifier_in_dist("packaging", "") == PACKAGING_VERSION
        assert odd not in client._get_current_distributions().values()

    def test_failed_build_leaves_no_partial_map(self, client):
        normalize = client._normalize_name

        def failing(name):
            if name == "asyncio":
                raise ValueError("normaliser broke")
            return normalize(name)

        client._normalize_name = failing
        with pytest.raises(ValueError, match="normaliser broke"):
            client._get_current_distributions()
        assert client._distributions_cache is None
        del client._normalize_name
        assert client.check_specifier_in_dist("asyncio", "") == PYTHON_VERSION


class TestWithoutPackaging:
    def test_every_check_is_none(self, monkeypatch, cratewatch, client, logs):
        monkeypatch.setattr(cratewatch, "PACKAGING_AVAILABLE", False)
        assert client.check_specifier_in_dist("packaging", "") is None
        assert client.check_specifier_in_dist("asyncio", "", None) is None
        assert client._distributions_cache is None
        assert logs() == [("DEBUG", "packaging library not available, cannot check distributions")] * 2

    def test_rebound_classes_are_used(self, monkeypatch, cratewatch, client):
        seen = []

        class Everything:
            def __init__(self, spec):
                seen.append(spec)

            def __contains__(self, version):
                seen.append(version)
                return True

        monkeypatch.setattr(cratewatch, "SpecifierSet", Everything)
        assert client.check_specifier_in_dist("packaging", " >=9999 ") == PACKAGING_VERSION
        assert seen == [" >=9999 ", Version(PACKAGING_VERSION)]  # the specifier as given, unstripped


class TestArguments:
    @pytest.mark.parametrize(
        "args, message",
        [
            ((1, ""), ARG_ERROR.format("package_name", "str", "int")),
            (("packaging", None), ARG_ERROR.format("version_spec", "str", "NoneType")),
            (("packaging", "", ("x",)), ARG_ERROR.format("extras", "list", "tuple")),
            (("packaging", "", "x"), ARG_ERROR.format("extras", "list", "str")),
        ],
    )
    def test_wrong_types(self, client, args, message):
        with pytest.raises(TypeError) as info:
            client.check_specifier_in_dist(*args)
        assert str(info.value) == message
        assert client._distributions_cache is None  # checked before the body runs

    def test_keywords(self, client):
        assert (
            client.check_specifier_in_dist(package_name="packaging", version_spec="", extras=None) == PACKAGING_VERSION
        )

    def test_non_str_extra(self, client):
        with pytest.raises(AttributeError):
            client.check_specifier_in_dist("aiohttp", "", [1])
        assert client.check_specifier_in_dist("not-installed-at-all", "", [1]) is None

    def test_version_must_be_str(self, client, cratewatch):
        client._distributions_cache = {"weird": cratewatch._dummy_dist("weird", 1.5)}
        with pytest.raises(TypeError) as info:
            client.check_specifier_in_dist("weird", "")
        assert str(info.value) == "Expected str, got float"

    def test_cache_must_be_a_dict(self, client):
        client._distributions_cache = ["not", "a", "map"]
        with pytest.raises(TypeError) as info:
            client._get_current_distributions()
        assert str(info.value) == "Expected dict, got list"
