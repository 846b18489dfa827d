"""Fixtures of the connection client's tests: a Business Layer on 127.0.0.1, a recording window, clients.

Every test that runs a worker thread also has a QApplication (pytest-qt), so the host's
run_in_qt_thread really moves the notices and handlers to this (the GUI) thread; tests wait
for them with qtbot.waitUntil, which turns the Qt event loop meanwhile.
"""

import logging

import pytest

from linkwire_peers import LOGGER, BusinessLayer, Window
from zentrivo_master.ide.gui import linkwire


@pytest.fixture
def business_layer():
    with BusinessLayer() as server:
        yield server


@pytest.fixture
def window():
    return Window()


@pytest.fixture
def make_client(qapp):
    """Makes clients; each one still running at the end of the test is stopped."""
    clients = []

    def make(window, port, host="127.0.0.1"):
        client = linkwire.WebSocketClient(window, host, port)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.stop()


@pytest.fixture
def connected(make_client, window, business_layer, qtbot):
    """A client connected to the Business Layer, with its connect notice shown."""
    client = make_client(window, business_layer.port)
    client.start()
    # The notice is issued before the flag is set: wait for both.
    qtbot.waitUntil(
        lambda: client.is_connected() and "Connected to Zentrivo Server" in window.status_messages(), timeout=5000
    )
    return client


@pytest.fixture
def log(caplog):
    """The client's log records as (level name, message)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return records
