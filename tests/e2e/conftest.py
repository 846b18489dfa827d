"""The end-to-end fixtures: the demo's Business Layer simulator, the demo's IDE window and real clients.

Everything runs for real: the client's worker thread talks to the simulator over 127.0.0.1, and the
host's run_in_qt_thread moves each handler onto this thread, the Qt GUI thread, whose event loop
the tests turn while they wait.
"""

import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from demo import effects  # noqa: E402
from demo.ide_window import IdeWindow  # noqa: E402
from demo.simulator import BusinessLayerSimulator  # noqa: E402
from zentrivo_master.ide.gui.linkwire import WebSocketClient  # noqa: E402


@pytest.fixture
def window(qtbot):
    """An IdeWindow recording its events (handler log lines and editor calls included)."""
    w = IdeWindow()
    qtbot.addWidget(w)
    with effects.recording(w):
        yield w


@pytest.fixture
def simulators():
    """simulators(**options) -> a started BusinessLayerSimulator on 127.0.0.1; all stopped afterwards."""
    started = []

    def start(**options):
        sim = BusinessLayerSimulator(**options).start()
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def connect(qapp, simulators):
    """connect(window, port) -> a started WebSocketClient; stopped before the simulators are."""
    clients = []

    def make(window, port):
        client = WebSocketClient(window, "127.0.0.1", port)
        clients.append(client)
        client.start()
        return client

    yield make
    for client in clients:
        client.stop()
