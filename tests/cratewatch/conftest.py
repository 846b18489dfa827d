"""Fixtures of the package index client's tests: a local index, settings managers and log capture."""

from __future__ import annotations

import importlib
import logging
import types

import pytest
import pytest_asyncio

from demo.local_index import LocalIndex
from index_settings import index_settings

MODULE_NAME = "zentrivo_master.business_layer.packages.cratewatch"


@pytest.fixture(scope="session")
def _index_server():
    with LocalIndex() as index:
        yield index


@pytest.fixture
def local_index(_index_server) -> LocalIndex:
    """The running local index, emptied for this test."""
    _index_server.reset()
    yield _index_server
    _index_server.reset()


@pytest.fixture
def more_indexes():
    """more_indexes(n) -> n further running local indexes, stopped after the test."""
    started = []

    def start(n):
        fresh = [LocalIndex().start() for _ in range(n)]
        started.extend(fresh)
        return fresh

    yield start
    for index in started:
        index.stop()


@pytest.fixture
def cratewatch():
    return importlib.import_module(MODULE_NAME)


@pytest_asyncio.fixture
async def make_client(cratewatch):
    """make_client(settings) -> PackageIndexClient; the sessions of the clients made are closed afterwards."""
    clients = []

    def make(settings=None):
        client = cratewatch.PackageIndexClient(settings)
        clients.append(client)
        return client

    yield make
    for client in clients:
        session = client.__dict__.get("_session")
        if session is not None and not session.closed:
            await session.close()


@pytest.fixture
def api_client(make_client, local_index):
    """A client whose only index is the local one, served through its JSON API."""
    return make_client(index_settings(local_index.simple_url, apis={local_index.simple_url: local_index.api_pattern}))


@pytest.fixture
def simple_client(make_client, local_index):
    """A client whose only index is the local one, without an API pattern (unearth answers)."""
    return make_client(index_settings(local_index.simple_url))


@pytest.fixture
def logs(caplog):
    """The client's log records as (level name, message) pairs, captured from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger=MODULE_NAME)

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == MODULE_NAME]

    return records


@pytest.fixture
def short_timeout(monkeypatch, cratewatch):
    """Makes the client's 10 s request timeout 0.3 s by rebinding its `aiohttp` global to a thin proxy."""
    import aiohttp

    proxy = types.ModuleType("aiohttp")
    proxy.__dict__.update(vars(aiohttp))
    requested = []

    def client_timeout(*args, **kwargs):
        requested.append(kwargs)
        return aiohttp.ClientTimeout(total=0.3)

    proxy.ClientTimeout = client_timeout
    monkeypatch.setattr(cratewatch, "aiohttp", proxy)
    return requested
