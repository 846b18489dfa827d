"""Every unearth query lets go of its finder: the HTTP client is closed and leaves atexit, whatever the outcome."""

import atexit
import gc
import os
import time
import weakref

import pytest
import unearth

from index_settings import index_settings


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def descriptors_settle_at(most: int, seconds: float = 5.0) -> bool:
    """Whether the open descriptors come down to `most` within `seconds`: the local index's thread
    closes its side of a connection a moment after the client has closed its own."""
    deadline = time.monotonic() + seconds
    while open_descriptors() > most:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def finders(cratewatch, monkeypatch):
    """Weak references to every finder the module makes: the real PackageFinder, subclassed only to count."""
    made = []

    class CountedFinder(unearth.PackageFinder):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(weakref.ref(self))

    monkeypatch.setattr(cratewatch, "PackageFinder", CountedFinder)
    return made


def run_queries(client, url):
    """One query of each kind through the blocking unearth methods; each result proves the finder worked."""
    assert client._get_versions_via_unearth("demo", url) == ["1.1", "1.0"]
    assert client._get_extras_via_unearth("demo", "1.1", url) == {"cli"}
    assert [d["name"] for d in client._get_dependencies_via_unearth("demo", "1.1", url)] == ["idna", "click"]
    assert client._package_version_exists_via_unearth("demo", "1.0", url) is True
    assert client._package_version_exists_via_unearth("demo", "9.9", url) is False


def published_index(local_index):
    local_index.add_release("demo", "1.0")
    local_index.add_release("demo", "1.1", requires_dist=["idna>=3", "click; extra == 'cli'"], provides_extra=["cli"])
    return local_index.simple_url


def test_queries_leave_no_client_open_or_registered(make_client, local_index, finders):
    url = published_index(local_index)
    client = make_client(index_settings(url))
    run_queries(client, url)  # warm-up: imports, the index's own first connections
    fds, callbacks = open_descriptors(), atexit._ncallbacks()
    for _ in range(10):
        run_queries(client, url)
    assert atexit._ncallbacks() == callbacks
    assert descriptors_settle_at(fds)
    gc.collect()
    assert [ref for ref in finders if ref() is not None] == []


@pytest.mark.asyncio
async def test_existence_check_releases_its_finder(make_client, local_index, finders):
    url = published_index(local_index)
    client = make_client(index_settings(url))
    callbacks = atexit._ncallbacks()
    for expected, name in ((True, "demo"), (False, "absent")):
        assert await client._package_exists_in_index(name, url) is expected
    assert atexit._ncallbacks() == callbacks
    gc.collect()
    assert len(finders) == 2 and all(ref() is None for ref in finders)


def test_failed_query_releases_its_finder(make_client, local_index, finders, logs):
    url = local_index.simple_url
    local_index.fault("/simple/*", status=500)
    client = make_client(index_settings(url))
    callbacks = atexit._ncallbacks()
    assert client._get_versions_via_unearth("demo", url) == []
    assert client._package_version_exists_via_unearth("demo", "1.0", url) is False
    assert atexit._ncallbacks() == callbacks
    gc.collect()
    assert all(ref() is None for ref in finders)


class BrokenClient:
    def close(self):
        raise OSError("close failed")


@pytest.mark.parametrize(
    ("client", "reported"),
    [
        (None, False),  # a finder that never made its client: nothing to release
        (BrokenClient(), True),  # a close that fails is reported, and the answer stands
    ],
)
def test_finder_without_a_usable_client_keeps_its_answer(make_client, cratewatch, monkeypatch, client, reported):
    class Finder:
        def __init__(self, **kwargs):
            self._session = client

        def find_all_packages(self, name):
            return iter([type("P", (), {"version": "1.0"})()])

    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    monkeypatch.setattr(cratewatch, "PackageFinder", Finder)
    assert make_client(None)._get_versions_via_unearth("demo", "http://127.0.0.1:9/simple/") == ["1.0"]
    assert [str(u.exc_value) for u in unraisable] == (["close failed"] if reported else [])
