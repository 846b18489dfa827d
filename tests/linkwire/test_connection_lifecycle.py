"""Connection lifecycle against a real websockets server: connect, drops, backoff, stop."""

import asyncio
import gc
import re
import socket
import threading
import time

import pytest
import websockets

from linkwire_peers import FastSleep
from zentrivo_master.ide.gui import linkwire
from zentrivo_master.ide.gui.settings_actions import OutputLevel

CONNECTED = ("log_to_console", ("Connected to Zentrivo Server",), {"level": OutputLevel.DETAILED})
DISCONNECTED = ("log_to_console", ("Disconnected from Zentrivo Server",), {"level": OutputLevel.DETAILED})


def test_new_client_state_in_order(window):
    client = linkwire.WebSocketClient(window)

    assert list(vars(client)) == [
        "main_window",
        "host",
        "port",
        "url",
        "ws",
        "_running",
        "_thread",
        "_loop",
        "_pending_requests",
        "_reconnect_delay",
        "_max_reconnect_delay",
        "_reconnect_attempts",
        "_connected",
        "MESSAGE_HANDLERS",
    ]
    assert client.main_window is window
    assert client.url == "ws://localhost:8000/ws/ide/main_ide"
    assert (client.ws, client._running, client._thread, client._loop) == (None, False, None, None)
    assert client._pending_requests == {}
    assert (client._reconnect_delay, client._max_reconnect_delay, client._reconnect_attempts) == (1.0, 30.0, 0)
    assert client.connected is False and client.is_connected() is False


@pytest.mark.parametrize(
    "host, port, url_or_error",
    [
        ("10.0.0.7", 9001, "ws://10.0.0.7:9001/ws/ide/main_ide"),
        ("h", 8123.9, "ws://h:8123/ws/ide/main_ide"),  # any number, converted with int()
        ("h", True, "ws://h:1/ws/ide/main_ide"),
        (b"h", 1, "Argument 'host' has incorrect type (expected str, got bytes)"),
        (None, 1, "Argument 'host' has incorrect type (expected str, got NoneType)"),
        ("h", "8000", "Argument 'port' has incorrect type (expected int, got str)"),
    ],
)
def test_constructor_arguments(window, host, port, url_or_error):
    if url_or_error.startswith("ws://"):
        client = linkwire.WebSocketClient(window, host=host, port=port)
        assert client.url == url_or_error and type(client.port) is int
    else:
        with pytest.raises(TypeError, match=f"^{re.escape(url_or_error)}$"):
            linkwire.WebSocketClient(window, host, port)


def test_connect_notice_then_flag_and_start_once(make_client, window, business_layer, qtbot, log):
    client = make_client(window, business_layer.port)
    seen_flag_at_notice = []
    client._on_connected = lambda: seen_flag_at_notice.append(client._connected) or type(client)._on_connected(client)

    client.start()
    thread = client._thread
    client.start()
    qtbot.waitUntil(lambda: len(window.calls) == 2 and client.is_connected(), timeout=5000)

    assert client._thread is thread and thread.daemon and thread.is_alive()
    assert seen_flag_at_notice == [False]
    assert client.is_connected() is True and client.connected is True
    assert window.calls == [CONNECTED, ("showMessage", ("Connected to Zentrivo Server",), {})]
    assert business_layer.paths == ["/ws/ide/main_ide"]
    url = f"ws://127.0.0.1:{business_layer.port}/ws/ide/main_ide"
    # "Started" is logged by this thread after the worker starts, so the two lines may come in either order.
    assert sorted(log()) == [
        ("INFO", "[WebSocketClient] Connected to Business Layer"),
        ("INFO", f"[WebSocketClient] Started, connecting to {url}"),
    ]


def test_keepalive_settings_go_to_websockets_connect(make_client, window, business_layer, qtbot, monkeypatch):
    calls = []

    class RecordingWebsockets:
        def __getattr__(self, name):
            return getattr(websockets, name)

        def connect(self, *args, **kwargs):
            calls.append((args, kwargs))
            return websockets.connect(*args, **kwargs)

    monkeypatch.setattr(linkwire, "websockets", RecordingWebsockets())
    client = make_client(window, business_layer.port)
    client.start()
    qtbot.waitUntil(client.is_connected, timeout=5000)

    assert calls == [((client.url,), {"ping_interval": 20, "ping_timeout": 60, "close_timeout": 10})]
    assert (client.ws.ping_interval, client.ws.ping_timeout, client.ws.close_timeout) == (20, 60, 10)


@pytest.mark.parametrize("code, warned", [(1011, True), (1000, False)])
def test_server_close_is_a_disconnection_then_reconnect(
    connected, window, business_layer, qtbot, log, monkeypatch, code, warned
):
    """An error close and a normal close both clear the flag and show the disconnect notice;
    only the error close logs the closed-connection warning. After one backoff step of 1.0 s
    the client connects again, and the next drop starts the backoff over."""
    sleep = FastSleep()
    monkeypatch.setattr(linkwire, "asyncio", sleep)
    flags_at_backoff = []
    connected._reconnect = lambda: (
        flags_at_backoff.append(connected._connected) or type(connected)._reconnect(connected)
    )
    window.calls.clear()

    for drop in (1, 2):
        business_layer.close(code, "going")
        qtbot.waitUntil(
            lambda drop=drop: len(business_layer.connections) == drop + 1 and connected.is_connected(), timeout=5000
        )
        qtbot.waitUntil(lambda drop=drop: window.calls.count(CONNECTED) == drop, timeout=5000)

    assert flags_at_backoff == [False, False]
    assert sleep.delays == [1.0, 1.0]
    assert window.calls == 2 * [
        DISCONNECTED,
        ("showMessage", ("Disconnected - Reconnecting...",), {}),
        ("showMessage", ("Reconnecting... (attempt 1, next try in 1s)",), {}),
        CONNECTED,
        ("showMessage", ("Connected to Zentrivo Server",), {}),
    ]
    closed = [m for level, m in log() if m.startswith("[WebSocketClient] Connection closed: ")]
    if warned:
        assert closed == 2 * [
            "[WebSocketClient] Connection closed: received 1011 (internal error) going; "
            "then sent 1011 (internal error) going"
        ]
        assert {level for level, m in log() if m in closed} == {"WARNING"}
    else:
        assert closed == []
    assert log().count(("INFO", "[WebSocketClient] Reconnecting in 1.0s (attempt 1)...")) == 2


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_unreachable_server_backs_off_exponentially(make_client, window, qtbot, log, monkeypatch):
    sleep = FastSleep(limit=8)
    monkeypatch.setattr(linkwire, "asyncio", sleep)
    client = make_client(window, unused_port())
    client.start()
    qtbot.waitUntil(lambda: len(sleep.delays) == 8, timeout=5000)
    qtbot.waitUntil(lambda: len(window.status_messages()) == 16, timeout=5000)

    delays = [1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0, 30.0]
    assert sleep.delays == delays
    assert client.is_connected() is False
    entries = [entry for entry in log() if not entry[1].startswith("[WebSocketClient] Started")]
    assert [level for level, _ in entries[0::2]] == ["ERROR"] * 8
    assert all(m.startswith("[WebSocketClient] Connection error: ") for _, m in entries[0::2])
    assert entries[1::2] == [
        ("INFO", f"[WebSocketClient] Reconnecting in {d:.1f}s (attempt {n})...") for n, d in enumerate(delays, 1)
    ]
    status = window.status_messages()
    assert status[0::2] == ["Disconnected - Reconnecting..."] * 8
    assert status[1::2] == [f"Reconnecting... (attempt {n}, next try in {d:.0f}s)" for n, d in enumerate(delays, 1)]
    assert window.console_texts() == ["Disconnected from Zentrivo Server"] * 8


@pytest.mark.parametrize(
    "attempts_before, delay",
    [(0, 1.0), (2, 4.0), (4, 16.0), (5, 30.0), (1023, 30.0), (1024, 30.0), (1025, 30.0), (10**9, 30.0)],
)
def test_backoff_delay_is_capped_and_never_overflows(window, qtbot, log, monkeypatch, attempts_before, delay):
    sleep = FastSleep()
    monkeypatch.setattr(linkwire, "asyncio", sleep)
    client = linkwire.WebSocketClient(window)
    client._reconnect_attempts = attempts_before

    asyncio.run(client._reconnect())

    n = attempts_before + 1
    assert client._reconnect_attempts == n
    assert sleep.delays == [delay]
    assert log() == [("INFO", f"[WebSocketClient] Reconnecting in {delay:.1f}s (attempt {n})...")]
    qtbot.waitUntil(lambda: bool(window.calls), timeout=5000)
    assert window.status_messages() == [f"Reconnecting... (attempt {n}, next try in {delay:.0f}s)"]


def test_stop_while_connected_closes_socket_quietly(connected, window, business_layer, qtbot, log, caplog):
    """stop() cancels what is pending on the worker loop before closing it: the connection's
    context is left (the server sees a close handshake, not a dropped socket), a pending
    request's timeout is dropped with its entry kept, and nothing is logged or shown besides
    the event-loop line and "Stopped"."""
    thread, loop = connected._thread, connected._loop
    answers = []
    connected.send_and_wait_response({"type": "q", "request_id": "r"}, answers.append, timeout=60)
    business_layer.next_frame()
    window.calls.clear()
    before = len(log())

    connected.stop()

    assert not thread.is_alive() and loop.is_closed()
    qtbot.waitUntil(lambda: bool(business_layer.close_codes), timeout=5000)
    assert business_layer.close_codes == [1000]  # a normal closure: the client is leaving, not failing
    gc.collect()
    qtbot.wait(100)
    assert window.calls == [] and answers == []
    assert list(connected._pending_requests) == ["r"]
    assert log()[before:] == [
        ("ERROR", "[WebSocketClient] Event loop error: Event loop stopped before Future completed."),
        ("INFO", "[WebSocketClient] Stopped"),
    ]
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    assert connected.is_connected() is True and connected._running is False


def test_stop_never_raises(make_client, window, business_layer, qtbot, log):
    client = make_client(window, business_layer.port)
    client.stop()  # before start: no loop, no thread
    assert (client._loop, client._thread, client._running) == (None, None, False)

    client.start()
    qtbot.waitUntil(client.is_connected, timeout=5000)
    client.stop()
    client.stop()  # the loop is closed by now

    assert [m for _, m in log()].count("[WebSocketClient] Stopped") == 3


def test_worker_finishes_its_own_loop_when_a_restart_took_over(window):
    """A stop() that gave up waiting for the worker (a slow close handshake), then start(): by the
    time the old worker shuts down, _thread and _loop belong to the new worker. The old worker
    closes the loop it ran and leaves the new worker's running loop alone."""
    client = linkwire.WebSocketClient(window)
    new_loop = asyncio.new_event_loop()
    new_worker = threading.Thread(target=new_loop.run_forever, daemon=True)
    old_loops = []

    async def superseded_while_running():
        old_loops.append(asyncio.get_running_loop())
        client._thread, client._loop = new_worker, new_loop  # what start() and the new worker do

    client._connect_and_listen = superseded_while_running
    new_worker.start()
    try:
        old_worker = client._thread = threading.Thread(target=client._run_event_loop)
        old_worker.start()
        old_worker.join(timeout=5)

        assert old_loops[0].is_closed()
        assert new_loop.is_running() and not new_loop.is_closed()
    finally:
        new_loop.call_soon_threadsafe(new_loop.stop)
        new_worker.join(timeout=5)
        new_loop.close()


@pytest.mark.parametrize("notice", ["_on_connected_qt", "_on_disconnected_qt"])
def test_notice_reads_the_window_method_before_the_level(monkeypatch, notice):
    """`self.main_window.log_to_console(text, level=OutputLevel.DETAILED)`: a window without the
    method fails on the method, before the level is looked up."""
    client = linkwire.WebSocketClient(object())
    monkeypatch.setattr(linkwire, "OutputLevel", None)
    with pytest.raises(AttributeError, match="'object' object has no attribute 'log_to_console'"):
        getattr(client, notice).__wrapped__(client)


def test_notice_arguments_are_converted_before_the_hand_off(window):
    """_on_reconnecting(attempt: int, delay: float) hands int(attempt) and float(delay) on."""
    client = linkwire.WebSocketClient(window)
    handed = []
    client._on_reconnecting_qt = lambda *args: handed.append(args)

    client._on_reconnecting(2.7, True)
    client._on_reconnecting(3, 8)

    assert handed == [(2, 1.0), (3, 8.0)] and [type(d) for _, d in handed] == [float, float]


def test_restart_after_stop_uses_new_thread_and_loop(connected, business_layer, qtbot):
    first_thread, first_loop = connected._thread, connected._loop
    connected.stop()
    connected.start()
    qtbot.waitUntil(lambda: len(business_layer.connections) == 2, timeout=5000)

    assert connected._thread is not first_thread and connected._loop is not first_loop
    assert connected._thread.is_alive()


def test_connection_stays_up_while_gui_thread_is_blocked(connected, window, business_layer, qtbot):
    """The reason for the worker thread: a modal dialog blocking the Qt main loop must not stall
    the WebSocket. While this (the GUI) thread is blocked the worker keeps reading frames and
    answering pings; the handlers run on the GUI thread once it is free again."""
    arrivals = []
    original = connected._try_handle_response

    def record_arrival(message):
        arrivals.append((time.monotonic(), threading.get_ident()))
        return original(message)

    connected._try_handle_response = record_arrival
    window.calls.clear()
    pongs = []

    async def ping_and_send(ws):
        for i in range(5):
            await ws.send(f'{{"type": "stdout", "content": "line {i}"}}')
            pong = await ws.ping()
            await asyncio.wait_for(pong, timeout=1.0)
            pongs.append(time.monotonic())
            await asyncio.sleep(0.05)

    blocked_from = time.monotonic()  # before the server starts: its first frame may arrive at once
    server_job = asyncio.run_coroutine_threadsafe(ping_and_send(business_layer.connections[-1]), business_layer._loop)
    time.sleep(2.0)  # the GUI thread is blocked, as by a modal dialog's own event loop
    blocked_until = time.monotonic()

    server_job.result(timeout=5)
    assert len(arrivals) == 5 and len(pongs) == 5
    assert all(blocked_from < t < blocked_until for t, _ in arrivals)
    assert all(blocked_from < t < blocked_until for t in pongs)
    assert {thread for _, thread in arrivals} == {connected._thread.ident}
    assert window.calls == []  # nothing reached the window while it was blocked
    qtbot.waitUntil(lambda: len(window.calls) == 5, timeout=5000)
    assert window.console_texts() == [f"line {i}" for i in range(5)]
    assert connected.is_connected() and len(business_layer.connections) == 1
