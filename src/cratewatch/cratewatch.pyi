# Types of zentrivo_master.business_layer.packages.cratewatch: the module namespace, the two
# metadata stand-ins and PackageIndexClient.
"""
Package Index Client - Centralized package index querying.

This module provides:
- PackageIndexClient class for querying package information from configured repositories
- Multi-index search: query primary first, then secondaries one by one
- API-first approach: prefer API calls over pip commands
- Shared aiohttp session for performance
"""
import asyncio as asyncio
import importlib as importlib
import importlib.metadata
import re as re
import sys as sys
from logging import Logger
from types import ModuleType
from typing import Any as Any
from typing import Dict as Dict
from typing import List as List
from typing import Optional as Optional
from typing import Set as Set
from typing import Tuple as Tuple

import aiohttp as _aiohttp
from packaging.specifiers import SpecifierSet as _SpecifierSet
from packaging.version import Version as _Version
from unearth import PackageFinder as _PackageFinder

# The host application's module, imported at load.
from zentrivo_master.logging_config import get_logger as get_logger

# The optional dependencies: None (and the flag False) when their import raised ImportError.
aiohttp: ModuleType | None
PackageFinder: type[_PackageFinder] | None
UNEARTH_AVAILABLE: bool
SpecifierSet: type[_SpecifierSet] | None
Version: type[_Version] | None
PACKAGING_AVAILABLE: bool
logger: Logger

class _dummy_metadata(dict[str, str]):
    def get_all(self, *args: Any, **kwargs: Any) -> list[Any]: ...

class _dummy_dist:
    metadata: _dummy_metadata
    def __init__(self, name: str, version: str) -> None: ...

class PackageIndexClient:
    """
    Centralized client for querying package indexes.

    Multi-index search strategy:
    1. Query primary index first
    2. If empty AND use_secondary_urls is True, query secondaries one by one
    3. Stop at first index with results (don't cumulate)

    API-first approach:
    - Use pip_api patterns when available
    - Fall back to pip commands when API not available
    """
    # Instance state, created by __init__ in this order.
    settings_manager: Any
    _session: _aiohttp.ClientSession | None
    _metadata_cache: dict[tuple[str, str], Any]
    _distributions_cache: dict[str, importlib.metadata.Distribution | _dummy_dist] | None

    def __init__(self, settings_manager: Any) -> None:
        """PackageIndexClient.__init__(self, settings_manager)

Create a client that reads its index settings from settings_manager."""
    async def _get_session(self) -> _aiohttp.ClientSession:
        """PackageIndexClient._get_session(self)

Get or create the shared aiohttp session."""
    async def close(self) -> None:
        """PackageIndexClient.close(self)

Close the shared aiohttp session."""
    def _normalize_name(self, name: str) -> str:
        """PackageIndexClient._normalize_name(self, str name: str) -> str

Normalize package name (PEP 503)."""
    def _get_current_distributions(self) -> dict[str, importlib.metadata.Distribution | _dummy_dist]:
        """PackageIndexClient._get_current_distributions(self) -> Dict[str, importlib.metadata.Distribution]

Get cached current Python environment distributions.

Returns:
    Dict mapping normalized package name to Distribution object."""
    def clear_distributions_cache(self) -> None:
        """PackageIndexClient.clear_distributions_cache(self)

Clear the distributions cache to force refresh."""
    def check_specifier_in_dist(
        self, package_name: str, version_spec: str, extras: list[str] | None = None
    ) -> str | None:
        """PackageIndexClient.check_specifier_in_dist(self, str package_name: str, str version_spec: str, list extras: Optional[List[str]] = None) -> Optional[str]

Check if a package specifier is satisfied by the current Python environment.

1. Check if package is in current distributions
2. If yes, check if its version matches the specification
3. If yes and extras are specified, check if the distribution fulfills the extras requirements
4. If all checks pass, return the version; otherwise return None

Args:
    package_name: Package name (any form; compared normalized).
    version_spec: Version specifier, e.g. ">=1.0.0,<2.0.0" or "==1.5.0"; empty for any version.
    extras: Optional list of extras that must be available.

Returns:
    The installed version string if satisfied, else None."""
    def _get_pip_settings(self) -> dict[str, Any]:
        """PackageIndexClient._get_pip_settings(self) -> Dict[str, Any]

Get pip settings from settings manager."""
    def _get_pip_api_list(self) -> list[dict[str, str]] | None:
        """PackageIndexClient._get_pip_api_list(self) -> List[Dict[str, str]]

Get pip API configurations from settings."""
    def _normalize_url(self, url: str) -> str:
        """PackageIndexClient._normalize_url(self, str url: str) -> str

Normalize URL for comparison (remove trailing slashes)."""
    def _get_api_pattern_for_index(self, index_url: str) -> str | None:
        """PackageIndexClient._get_api_pattern_for_index(self, str index_url: str) -> Optional[str]

Get API pattern for a specific index URL."""
    async def find_repo_for_package(self, package_name: str) -> str | None:
        """PackageIndexClient.find_repo_for_package(self, str package_name: str) -> Optional[str]

Find the first repository URL where package exists."""
    async def find_repo_for_package_version(self, package_name: str, version: str) -> str | None:
        """PackageIndexClient.find_repo_for_package_version(self, str package_name: str, str version: str) -> Optional[str]

Find the first repository URL with specific package version."""
    async def _package_exists_in_index(self, package_name: str, index_url: str) -> bool:
        """PackageIndexClient._package_exists_in_index(self, str package_name: str, str index_url: str) -> bool

Check if package exists in an index."""
    async def _package_version_exists_in_index(self, package_name: str, version: str, index_url: str) -> bool:
        """PackageIndexClient._package_version_exists_in_index(self, str package_name: str, str version: str, str index_url: str) -> bool

Check if specific package version exists in an index."""
    def _package_version_exists_via_unearth(self, package_name: str, version: str, index_url: str) -> bool:
        """PackageIndexClient._package_version_exists_via_unearth(self, str package_name: str, str version: str, str index_url: str) -> bool

Check if package version exists using unearth."""
    async def get_versions(self, package_name: str, index_url: str | None = None) -> list[str]:
        """PackageIndexClient.get_versions(self, str package_name: str, str index_url: Optional[str] = None) -> List[str]

Get all versions for a package from first available repo or specific index.

Args:
    package_name: The package name to query.
    index_url: Optional specific index URL to query.

Returns:
    List of version strings sorted descending (latest first),\x20
    or empty list if not found."""
    async def _get_versions_from_index(self, package_name: str, index_url: str) -> list[str]:
        """PackageIndexClient._get_versions_from_index(self, str package_name: str, str index_url: str) -> List[str]

Get versions from a specific index.

Args:
    package_name: The package name to query.
    index_url: The index URL to query.

Returns:
    List of version strings, or empty list on error."""
    def _get_versions_via_unearth(self, package_name: str, index_url: str) -> list[str]:
        """PackageIndexClient._get_versions_via_unearth(self, str package_name: str, str index_url: str) -> List[str]

Get versions using unearth library (synchronous)."""
    async def get_extras(self, package_name: str, version: str, index_url: str | None = None) -> list[str]:
        """PackageIndexClient.get_extras(self, str package_name: str, str version: str, str index_url: Optional[str] = None) -> List[str]

Get extras for a package/version from first available repo or specific index.

Args:
    package_name: The package name to query.
    version: The specific version to query.
    index_url: Optional specific index URL to query.

Returns:
    List of extra names sorted alphabetically, or empty list if not found."""
    async def _get_extras_from_index(self, package_name: str, version: str, index_url: str) -> set[str]:
        """PackageIndexClient._get_extras_from_index(self, str package_name: str, str version: str, str index_url: str) -> Set[str]

Get extras from a specific index.

Args:
    package_name: The package name to query.
    version: The specific version to query.
    index_url: The index URL to query.

Returns:
    Set of extra names, or empty set on error."""
    def _get_extras_via_unearth(self, package_name: str, version: str, index_url: str) -> set[str]:
        """PackageIndexClient._get_extras_via_unearth(self, str package_name: str, str version: str, str index_url: str) -> Set[str]

Get extras using unearth library by fetching wheel metadata."""
    async def get_dependencies(
        self, package_name: str, version: str, index_url: str | None = None
    ) -> list[dict[str, Any]]:
        """PackageIndexClient.get_dependencies(self, str package_name: str, str version: str, str index_url: Optional[str] = None) -> List[Dict[str, Any]]

Get dependencies for a package/version from first available repo or specific index.

Args:
    package_name: The package name to query.
    version: The specific version to query.
    index_url: Optional specific index URL to query.

Returns:
    List of dependency dicts with 'name', 'version_spec', and 'extras' keys,
    or empty list if not found."""
    async def _get_dependencies_from_index(
        self, package_name: str, version: str, index_url: str
    ) -> list[dict[str, Any]]:
        """PackageIndexClient._get_dependencies_from_index(self, str package_name: str, str version: str, str index_url: str) -> List[Dict[str, Any]]

Get dependencies from a specific index.

Args:
    package_name: The package name to query.
    version: The specific version to query.
    index_url: The index URL to query.

Returns:
    List of dependency dicts, or empty list on error."""
    def _get_dependencies_via_unearth(
        self, package_name: str, version: str, index_url: str
    ) -> list[dict[str, Any]]:
        """PackageIndexClient._get_dependencies_via_unearth(self, str package_name: str, str version: str, str index_url: str) -> List[Dict[str, Any]]

Get dependencies using unearth library by fetching wheel metadata."""
    def _parse_requirement(self, req: str) -> dict[str, Any] | None:
        """PackageIndexClient._parse_requirement(self, str req: str) -> Optional[Dict[str, Any]]

Parse a requirement string into components.

Args:
    req: Requirement string like "package>=1.0.0; extra == 'dev'"

Returns:
    Dict with 'name', 'version_spec', 'extras', and 'markers' keys, or None on error."""
