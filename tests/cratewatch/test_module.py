"""The cratewatch module as imported: its namespace, optional packages, stand-in classes and class layout."""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import inspect
import logging
import re
import sys
import traceback
import types

import aiohttp
import packaging.specifiers
import packaging.version
import pytest
import unearth

MODULE_NAME = "zentrivo_master.business_layer.packages.cratewatch"

MODULE_DOC = (
    "\n"
    "Package Index Client - Centralized package index querying.\n"
    "\n"
    "This module provides:\n"
    "- PackageIndexClient class for querying package information from configured repositories\n"
    "- Multi-index search: query primary first, then secondaries one by one\n"
    "- API-first approach: prefer API calls over pip commands\n"
    "- Shared aiohttp session for performance\n"
)

CLASS_DOC = (
    "\n"
    "    Centralized client for querying package indexes.\n"
    "\n"
    "    Multi-index search strategy:\n"
    "    1. Query primary index first\n"
    "    2. If empty AND use_secondary_urls is True, query secondaries one by one\n"
    "    3. Stop at first index with results (don't cumulate)\n"
    "\n"
    "    API-first approach:\n"
    "    - Use pip_api patterns when available\n"
    "    - Fall back to pip commands when API not available\n"
    "    "
)

NAMESPACE_ORDER = [
    "asyncio",
    "re",
    "sys",
    "importlib",
    "List",
    "Optional",
    "Set",
    "Dict",
    "Any",
    "Tuple",
    "aiohttp",
    "PackageFinder",
    "UNEARTH_AVAILABLE",
    "SpecifierSet",
    "Version",
    "PACKAGING_AVAILABLE",
    "get_logger",
    "logger",
    "_dummy_metadata",
    "_dummy_dist",
    "PackageIndexClient",
]

# (name, coroutine?) in class-body order
CLIENT_MEMBERS = [
    ("__init__", False),
    ("_get_session", True),
    ("close", True),
    ("_normalize_name", False),
    ("_get_current_distributions", False),
    ("clear_distributions_cache", False),
    ("check_specifier_in_dist", False),
    ("_get_pip_settings", False),
    ("_get_pip_api_list", False),
    ("_normalize_url", False),
    ("_get_api_pattern_for_index", False),
    ("find_repo_for_package", True),
    ("find_repo_for_package_version", True),
    ("_package_exists_in_index", True),
    ("_package_version_exists_in_index", True),
    ("_package_version_exists_via_unearth", False),
    ("get_versions", True),
    ("_get_versions_from_index", True),
    ("_get_versions_via_unearth", False),
    ("get_extras", True),
    ("_get_extras_from_index", True),
    ("_get_extras_via_unearth", False),
    ("get_dependencies", True),
    ("_get_dependencies_from_index", True),
    ("_get_dependencies_via_unearth", False),
    ("_parse_requirement", False),
]

# Signature line and summary of the methods of this file's concern.
DOCS = {
    "__init__": ("PackageIndexClient.__init__(self, settings_manager)", None),
    "_get_session": ("PackageIndexClient._get_session(self)", None),
    "close": ("PackageIndexClient.close(self)", None),
    "_normalize_name": ("PackageIndexClient._normalize_name(self, str name: str) -> str", None),
    "_get_current_distributions": (
        "PackageIndexClient._get_current_distributions(self) -> Dict[str, importlib.metadata.Distribution]",
        "Get cached current Python environment distributions.",
    ),
    "clear_distributions_cache": (
        "PackageIndexClient.clear_distributions_cache(self)",
        "Clear the distributions cache to force refresh.",
    ),
    "check_specifier_in_dist": (
        "PackageIndexClient.check_specifier_in_dist(self, str package_name: str, str version_spec: str, "
        "list extras: Optional[List[str]] = None) -> Optional[str]",
        "Check if a package specifier is satisfied by the current Python environment.",
    ),
    "_get_pip_settings": ("PackageIndexClient._get_pip_settings(self) -> Dict[str, Any]", None),
    "_get_pip_api_list": ("PackageIndexClient._get_pip_api_list(self) -> List[Dict[str, str]]", None),
    "_normalize_url": ("PackageIndexClient._normalize_url(self, str url: str) -> str", None),
    "_get_api_pattern_for_index": (
        "PackageIndexClient._get_api_pattern_for_index(self, str index_url: str) -> Optional[str]",
        None,
    ),
    "find_repo_for_package": (
        "PackageIndexClient.find_repo_for_package(self, str package_name: str) -> Optional[str]",
        "Find the first repository URL where package exists.",
    ),
    "find_repo_for_package_version": (
        "PackageIndexClient.find_repo_for_package_version(self, str package_name: str, str version: str)"
        " -> Optional[str]",
        "Find the first repository URL with specific package version.",
    ),
    "_package_exists_in_index": (
        "PackageIndexClient._package_exists_in_index(self, str package_name: str, str index_url: str) -> bool",
        "Check if package exists in an index.",
    ),
    "_package_version_exists_in_index": (
        "PackageIndexClient._package_version_exists_in_index(self, str package_name: str, str version: str, "
        "str index_url: str) -> bool",
        "Check if specific package version exists in an index.",
    ),
    "_package_version_exists_via_unearth": (
        "PackageIndexClient._package_version_exists_via_unearth(self, str package_name: str, str version: str, "
        "str index_url: str) -> bool",
        "Check if package version exists using unearth.",
    ),
}


def fresh_module():
    """A new module object from the same extension, executed under the current sys.modules."""
    spec = importlib.util.find_spec(MODULE_NAME)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class TestNamespace:
    def test_module_doc(self, cratewatch):
        assert cratewatch.__doc__ == MODULE_DOC

    def test_names_are_bound_in_order(self, cratewatch):
        names = [name for name in vars(cratewatch) if not (name.startswith("__") and name.endswith("__"))]
        assert names == NAMESPACE_ORDER

    def test_bound_objects(self, cratewatch):
        import asyncio
        import typing

        assert cratewatch.asyncio is asyncio and cratewatch.re is re and cratewatch.sys is sys
        assert cratewatch.importlib.metadata is importlib.metadata
        for name in ("List", "Optional", "Set", "Dict", "Any", "Tuple"):
            assert getattr(cratewatch, name) is getattr(typing, name)
        assert cratewatch.aiohttp is aiohttp
        assert cratewatch.PackageFinder is unearth.PackageFinder and cratewatch.UNEARTH_AVAILABLE is True
        assert cratewatch.SpecifierSet is packaging.specifiers.SpecifierSet
        assert cratewatch.Version is packaging.version.Version
        assert cratewatch.PACKAGING_AVAILABLE is True

    def test_logger_is_named_after_the_module(self, cratewatch):
        from zentrivo_master.logging_config import get_logger

        assert cratewatch.__name__ == MODULE_NAME
        assert cratewatch.get_logger is get_logger
        assert cratewatch.logger is logging.getLogger(MODULE_NAME)


class _Failing(importlib.abc.MetaPathFinder):
    """Makes importing one module raise something other than ImportError."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.error
        return None


class TestOptionalPackages:
    @pytest.mark.parametrize(
        "missing, expected",
        [
            (["aiohttp"], {"aiohttp": None}),
            (["unearth"], {"PackageFinder": None, "UNEARTH_AVAILABLE": False}),
            (["packaging.specifiers"], {"SpecifierSet": None, "Version": None, "PACKAGING_AVAILABLE": False}),
            # the second import of the guarded block failing also clears the first one's name
            (["packaging.version"], {"SpecifierSet": None, "Version": None, "PACKAGING_AVAILABLE": False}),
        ],
    )
    def test_missing_package_is_tolerated(self, monkeypatch, missing, expected):
        for name in missing:
            monkeypatch.setitem(sys.modules, name, None)
        module = fresh_module()
        for name, value in expected.items():
            assert getattr(module, name) is value
        untouched = {
            "aiohttp": aiohttp,
            "PackageFinder": unearth.PackageFinder,
            "UNEARTH_AVAILABLE": True,
            "SpecifierSet": packaging.specifiers.SpecifierSet,
            "Version": packaging.version.Version,
            "PACKAGING_AVAILABLE": True,
        }
        for name, value in untouched.items():
            if name not in expected:
                assert getattr(module, name) is value
        assert [n for n in vars(module) if not n.startswith("__")] == NAMESPACE_ORDER

    def test_name_missing_from_package_counts_as_missing(self, monkeypatch):
        monkeypatch.delattr(unearth, "PackageFinder")
        module = fresh_module()
        assert module.PackageFinder is None and module.UNEARTH_AVAILABLE is False

    @pytest.mark.parametrize("name", ["aiohttp", "unearth", "packaging.version"])
    def test_other_import_errors_fail_the_import(self, monkeypatch, name):
        monkeypatch.delitem(sys.modules, name)
        monkeypatch.setattr(sys, "meta_path", [_Failing(name, RuntimeError("broken install"))] + sys.meta_path)
        with pytest.raises(RuntimeError, match="broken install"):
            fresh_module()

    def test_missing_logging_host_fails_the_import(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "zentrivo_master.logging_config", None)
        with pytest.raises(ImportError):
            fresh_module()

    @pytest.mark.parametrize(
        "host, wording",
        [
            ("installed", "(/"),  # the module's file
            ("without location", "(unknown location)"),
            ("partially initialized", "partially initialized module"),
        ],
    )
    def test_missing_name_raises_what_the_from_import_statement_raises(self, monkeypatch, host, wording):
        name = "zentrivo_master.logging_config"
        if host == "installed":
            monkeypatch.delattr(importlib.import_module(name), "get_logger")
        else:
            stand_in = types.ModuleType(name)
            if host == "partially initialized":
                stand_in.__spec__ = importlib.machinery.ModuleSpec(name, None, origin="/host/logging_config.py")
                stand_in.__spec__.has_location = True
                stand_in.__spec__._initializing = True
            monkeypatch.setitem(sys.modules, name, stand_in)
        with pytest.raises(ImportError) as raised:
            fresh_module()
        with pytest.raises(ImportError) as expected:
            from zentrivo_master.logging_config import get_logger  # noqa: F401
        facts = lambda e: (str(e), e.name, e.path, e.name_from)  # noqa: E731
        assert facts(raised.value) == facts(expected.value)
        assert wording in str(raised.value)
        assert "<from-import>" not in "".join(traceback.format_exception(raised.value))

    def test_flags_are_read_when_used(self, monkeypatch, cratewatch, make_client, logs):
        # rebinding a module global takes effect on the next call
        client = make_client(None)
        assert client.check_specifier_in_dist("packaging", "") is not None
        monkeypatch.setattr(cratewatch, "PACKAGING_AVAILABLE", False)
        assert client.check_specifier_in_dist("packaging", "") is None
        assert logs() == [("DEBUG", "packaging library not available, cannot check distributions")]


class TestStandInClasses:
    def test_dummy_metadata(self, cratewatch):
        md = cratewatch._dummy_metadata({"Name": "x"})
        assert isinstance(md, dict) and type(md).__mro__[1] is dict
        assert md["Name"] == "x" and md.get("Version") is None
        first, second = md.get_all("Requires-Dist"), md.get_all("a", "b", failobj=1)
        assert first == [] and second == [] and first is not second

    def test_dummy_metadata_get_all_is_a_plain_method(self, cratewatch):
        # introspected and bound like any method written in Python, whatever it is bound to
        get_all = vars(cratewatch._dummy_metadata)["get_all"]
        assert str(inspect.signature(get_all)) == "(self, *args, **kwargs)"
        assert get_all.__qualname__ == "_dummy_metadata.get_all" and get_all.__module__ == MODULE_NAME
        assert cratewatch._dummy_metadata.get_all(object(), "Requires-Dist") == []

    def test_dummy_dist(self, cratewatch):
        dist = cratewatch._dummy_dist("Asyncio_Thing", "3.14.0")
        assert type(dist.metadata) is cratewatch._dummy_metadata
        assert list(dist.metadata.items()) == [("Name", "Asyncio_Thing"), ("Version", "3.14.0")]
        assert dist.metadata.get_all("Requires-Dist") == []
        assert cratewatch._dummy_dist.__annotations__ == {"metadata": cratewatch.Dict[str, str]}
        assert cratewatch._dummy_dist.__bases__ == (object,)
        members = {n for n in vars(cratewatch._dummy_dist) if not n.startswith("__")}
        assert members == set()
        with pytest.raises(TypeError):
            cratewatch._dummy_dist("only-name")


class TestClientClass:
    def test_class_doc_and_base(self, cratewatch):
        cls = cratewatch.PackageIndexClient
        assert cls.__doc__ == CLASS_DOC
        assert cls.__bases__ == (object,)
        assert cls.__module__ == MODULE_NAME

    def test_members_in_order_and_kind(self, cratewatch):
        cls = cratewatch.PackageIndexClient
        members = [n for n in vars(cls) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")]
        assert members == [name for name, _ in CLIENT_MEMBERS]
        for name, is_coroutine in CLIENT_MEMBERS:
            assert inspect.iscoroutinefunction(getattr(cls, name)) is is_coroutine, name

    @pytest.mark.parametrize("name", list(DOCS))
    def test_method_doc(self, cratewatch, name):
        signature, summary = DOCS[name]
        doc = getattr(cratewatch.PackageIndexClient, name).__doc__
        lines = doc.split("\n")
        assert lines[0] == signature
        assert lines[1] == ""
        assert lines[2].strip()
        if summary is not None:
            assert lines[2] == summary

    @pytest.mark.parametrize(
        "name, expected",
        [
            ("__init__", "(self, settings_manager)"),
            (
                "check_specifier_in_dist",
                "(self, package_name: str, version_spec: str, extras: List[str] | None = None) -> str | None",
            ),
            ("get_versions", "(self, package_name: str, index_url: str | None = None) -> List[str]"),
            ("_parse_requirement", "(self, req: str) -> Dict[str, Any] | None"),
        ],
    )
    def test_signature_matches_the_doc_line(self, cratewatch, name, expected):
        assert str(inspect.signature(getattr(cratewatch.PackageIndexClient, name))) == expected

    def test_every_method_has_a_signature(self, cratewatch):
        cls = cratewatch.PackageIndexClient
        for name, _ in CLIENT_MEMBERS:
            assert list(inspect.signature(getattr(cls, name)).parameters)[0] == "self", name

    def test_check_specifier_doc_lists_the_steps(self, cratewatch):
        doc = cratewatch.PackageIndexClient.check_specifier_in_dist.__doc__
        steps = [
            "1. Check if package is in current distributions",
            "2. If yes, check if its version matches the specification",
            "3. If yes and extras are specified, check if the distribution fulfills the extras requirements",
            "4. If all checks pass, return the version; otherwise return None",
        ]
        positions = [doc.index(step) for step in steps]
        assert positions == sorted(positions)

    def test_instances_are_plain(self, cratewatch, make_client):
        client = make_client(None)
        client.extra = 1  # a plain instance __dict__
        assert list(vars(client)) == [
            "settings_manager",
            "_session",
            "_metadata_cache",
            "_distributions_cache",
            "extra",
        ]
