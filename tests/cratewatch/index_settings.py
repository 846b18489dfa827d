"""Settings managers that name local indexes, for the package index client's tests."""

from __future__ import annotations


class Settings:
    """A settings manager: `get(key, default)` over a dict, recording every call."""

    def __init__(self, values: dict | None = None) -> None:
        self.values = dict(values or {})
        self.calls: list[tuple[str, object]] = []

    def get(self, key, default):
        self.calls.append((key, default))
        return self.values.get(key, default)


def api_settings(primary, secondaries=(), use_secondary=True) -> Settings:
    """Settings naming local indexes (or None for no primary), each served through its JSON API."""
    indexes = ([primary] if primary else []) + list(secondaries)
    return index_settings(
        primary.simple_url if primary else None,
        [index.simple_url for index in secondaries],
        use_secondary,
        {index.simple_url: index.api_pattern for index in indexes},
    )


def index_settings(primary=None, secondaries=(), use_secondary=True, apis=()) -> Settings:
    """Settings naming `primary` (a URL or None) and `secondaries`; `apis` maps index URL to API pattern."""
    entries = ([{"url": primary, "primary": True}] if primary else []) + [{"url": u} for u in secondaries]
    return Settings(
        {
            "package_management.pip.index_urls": entries,
            "package_management.pip.use_secondary_urls": use_secondary,
            "package_management.pip_api": [
                {"index_url": url, "api_pattern": pattern} for url, pattern in dict(apis).items()
            ],
        }
    )
