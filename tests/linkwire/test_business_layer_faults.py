"""A misbehaving Business Layer: a silent peer, frames to refuse, and a flood while the GUI thread is busy.

Each test runs the real client against the real Business Layer of these tests on 127.0.0.1; where
the network itself must fail, a fault-injecting proxy sits between the two.
"""

import contextlib
import json
import logging
import time

import pytest
import websockets

from tests.fault_proxy import FaultProxy
from zentrivo_master.ide.gui import linkwire
from zentrivo_master.ide.gui.settings_actions import OutputLevel

CONNECTED = ("log_to_console", ("Connected to Zentrivo Server",), {"level": OutputLevel.DETAILED})
DISCONNECTED = ("log_to_console", ("Disconnected from Zentrivo Server",), {"level": OutputLevel.DETAILED})
DROPPED_AND_BACK = [
    DISCONNECTED,
    ("showMessage", ("Disconnected - Reconnecting...",), {}),
    ("showMessage", ("Reconnecting... (attempt 1, next try in 1s)",), {}),
    CONNECTED,
    ("showMessage", ("Connected to Zentrivo Server",), {}),
]
KEEPALIVE = {"ping_interval": 20, "ping_timeout": 60, "close_timeout": 10}  # what the client asks for
SHORT_KEEPALIVE = {"ping_interval": 0.5, "ping_timeout": 1.5, "close_timeout": 1.0}  # what the tests make of it
SIZE_LIMIT = 2**20  # websockets' default limit on an incoming message, which the client keeps


def stdout(text):
    return {"type": "stdout", "source": "ide", "content": text + "\n"}


def frame_of_size(size):
    """A stdout frame whose JSON text is `size` bytes long."""
    return json.dumps(stdout("x" * (size - len(json.dumps(stdout(""))))))


def library_errors(caplog):
    """Errors that asyncio or websockets logged: an exception that got away, a task never awaited."""
    return [
        r.getMessage()
        for r in caplog.records
        if r.name.startswith(("asyncio", "websockets")) and r.levelno >= logging.ERROR
    ]


@pytest.fixture
def short_keepalive(monkeypatch):
    """Rebinds the module's `websockets` to a stand-in whose connect() shortens the keepalive and the
    close timeout of the first connection (later ones keep the client's own); returns the arguments
    the client passed, as it passed them."""
    passed = []

    class ShortKeepalive:
        def __getattr__(self, name):
            return getattr(websockets, name)

        def connect(self, *args, **kwargs):
            passed.append((args, dict(kwargs)))
            return websockets.connect(*args, **{**kwargs, **(SHORT_KEEPALIVE if len(passed) == 1 else {})})

    monkeypatch.setattr(linkwire, "websockets", ShortKeepalive())
    return passed


@pytest.fixture
def proxy(business_layer):
    with FaultProxy(business_layer.port) as proxy:
        yield proxy


@pytest.fixture
def client_behind_proxy(qapp, window, proxy, qtbot):
    """A client connected to the Business Layer through the proxy, with its connect notice shown;
    stopped before the proxy and the Business Layer."""
    client = linkwire.WebSocketClient(window, "127.0.0.1", proxy.port)
    client.start()
    try:
        qtbot.waitUntil(
            lambda: client.is_connected() and "Connected to Zentrivo Server" in window.status_messages(), timeout=5000
        )
        yield client
    finally:
        client.stop()


def reconnected(client, business_layer, window):
    """True once the client holds its second connection and has shown its connect notice again."""
    return len(business_layer.connections) == 2 and client.is_connected() and window.calls.count(CONNECTED) == 1


def test_a_silent_business_layer_is_dropped_by_the_keepalive_and_the_client_reconnects(
    short_keepalive, client_behind_proxy, window, business_layer, proxy, qtbot, log, caplog
):
    client = client_behind_proxy
    window.calls.clear()

    assert proxy.freeze() == 1  # neither side hears from the other, and neither side closes
    qtbot.waitUntil(lambda: reconnected(client, business_layer, window), timeout=20_000)

    assert window.calls == DROPPED_AND_BACK
    closed = [entry for entry in log() if entry[1].startswith("[WebSocketClient] Connection closed: ")]
    assert closed == [
        (
            "WARNING",
            (
                "[WebSocketClient] Connection closed: sent 1011 (internal error) "
                "keepalive ping timeout; no close frame received"
            ),
        )
    ]
    assert short_keepalive == 2 * [((client.url,), KEEPALIVE)]
    assert proxy.accepted == 2

    business_layer.send(stdout("carried on"))
    qtbot.waitUntil(lambda: "carried on" in window.console_texts(), timeout=5000)
    client.send_message({"type": "still_here"})
    assert json.loads(business_layer.next_frame()) == {"type": "still_here"}
    assert library_errors(caplog) == []


NOT_UTF8 = b'{"type": "stdout", "content": "\xff"}'  # sent as a text frame all the same

# fault -> (the text frames the Business Layer sends, the last of which the client refuses; the code
# the client closes with; what it logs after "Connection closed: ")
PROTOCOL_FAULTS = {
    # A frame of exactly the limit is still handled. The one a byte longer is compressed on the wire,
    # so the limit is hit while it is inflated, before its size is known.
    "a frame one byte over the size limit": (
        [frame_of_size(SIZE_LIMIT), json.dumps(stdout("before")), frame_of_size(SIZE_LIMIT + 1)],
        1009,
        f"sent 1009 (message too big) frame exceeds limit of {SIZE_LIMIT} bytes; no close frame received",
    ),
    "a text frame that is not UTF-8": (
        [json.dumps(stdout("before")), NOT_UTF8],
        1007,
        f"sent 1007 (invalid frame payload data) invalid start byte at position {NOT_UTF8.index(0xFF)}; "
        "no close frame received",
    ),
}


@pytest.mark.parametrize("fault", PROTOCOL_FAULTS)
def test_a_frame_the_client_must_refuse_closes_the_connection_and_the_client_carries_on(
    connected, window, business_layer, qtbot, log, caplog, fault
):
    frames, code, reason = PROTOCOL_FAULTS[fault]
    answers = []
    connected.send_and_wait_response({"type": "q", "request_id": "r"}, answers.append, timeout=60)
    business_layer.next_frame()
    window.calls.clear()

    async def send_all(ws):
        for frame in frames:
            with contextlib.suppress(websockets.ConnectionClosed):  # the client may close while the last is sent
                await ws.send(frame, text=True)

    business_layer.run(send_all(business_layer.connections[-1]))
    qtbot.waitUntil(lambda: reconnected(connected, business_layer, window), timeout=15_000)

    assert business_layer.close_codes == [code]
    closed = [entry for entry in log() if entry[1].startswith("[WebSocketClient] Connection closed: ")]
    assert closed == [("WARNING", f"[WebSocketClient] Connection closed: {reason}")]
    handled = [json.loads(frame)["content"].strip() for frame in frames[:-1]]  # all but the refused one
    assert window.console_texts() == handled + ["Disconnected from Zentrivo Server", "Connected to Zentrivo Server"]

    # The request made before the drop is still pending, and its answer on the new connection lands.
    business_layer.send({"type": "q_response", "request_id": "r", "x": 1}, stdout("after"))
    qtbot.waitUntil(lambda: bool(answers) and "after" in window.console_texts(), timeout=5000)
    assert answers == [{"type": "q_response", "request_id": "r", "x": 1}]
    assert connected._pending_requests == {}
    assert library_errors(caplog) == []


FLOOD = 2000
BLOCKED_FOR = 2.0  # seconds the GUI thread is held while the frames come in


def test_frames_flooding_in_while_the_gui_thread_is_blocked_are_all_handled_in_order(
    connected, window, business_layer, qtbot, caplog
):
    """Output of two kinds, alternating, so that two handlers share the one queue to the GUI thread."""
    frames = [{"type": ("stdout", "result_output")[i % 2], "source": "ide", "content": f"{i}\n"} for i in range(FLOOD)]
    window.calls.clear()

    async def flood(ws):
        for frame in frames:
            await ws.send(json.dumps(frame))
        # The client answers the ping only after it has read every frame before it off the socket
        # (its receive queue holds a handful of frames at most).
        await (await ws.ping())

    blocked_at = time.monotonic()
    business_layer.run(flood(business_layer.connections[-1]), timeout=60)  # this, the GUI thread, waits
    time.sleep(max(0.0, BLOCKED_FOR - (time.monotonic() - blocked_at)))  # and stays busy for the rest
    assert window.calls == []  # nothing has reached the GUI thread yet

    qtbot.waitUntil(lambda: len(window.calls) == FLOOD, timeout=60_000)
    blue, green = "#4daafc", "#4caf50"
    assert [call[1][:2] for call in window.calls] == [(str(i), (blue, green)[i % 2]) for i in range(FLOOD)]
    assert connected.is_connected()
    assert (len(business_layer.connections), business_layer.close_codes) == (1, [])
    assert library_errors(caplog) == []
