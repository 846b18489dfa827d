"""The connection client's peers in a soak: a Business Layer on 127.0.0.1 and an IDE window that checks what it is shown.

Both keep counters, not histories, so that they do not grow with the length of a run.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import json
import threading
import time
from typing import Self

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

from soak.runner import Broken

CONNECTED = "Connected to Zentrivo Server"
DISCONNECTED = "Disconnected from Zentrivo Server"
DISCONNECTED_STATUS = "Disconnected - Reconnecting..."


def qt_application():
    """The QApplication of this process (made offscreen-capable by the environment), created when missing."""
    from PySide6.QtWidgets import QApplication

    return QApplication.instance() or QApplication(["soak"])


def pump() -> None:
    """One turn of the Qt event loop: runs the calls queued for the GUI thread."""
    qt_application().processEvents()


def wait_until(predicate, timeout: float, what: str) -> None:
    """Turns the Qt event loop until `predicate()` holds; Broken with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Broken(f"{what} (not within {timeout:.0f} s)")
        pump()
        time.sleep(0.001)


class BusinessLayer:
    """A websockets server on 127.0.0.1 with an event loop on a thread of its own.

    It answers each request frame whose "answer" is true with a "soak_response" of the same
    request_id, sends frames in bulk on the latest connection, and ends connections with a close
    code or by dropping the TCP connection. `connections` counts the connections made and
    `close_codes` how each ended, as the server saw it (1006 for a dropped one).
    """

    def __init__(self) -> None:
        self.connections = 0
        self.close_codes: collections.Counter[int] = collections.Counter()
        self.requests = 0
        self._latest = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="soak-business-layer", daemon=True)

    def __enter__(self) -> Self:
        self._thread.start()

        async def start():
            return await serve(self._serve, "127.0.0.1", 0)

        self._server = self._run(start())
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc) -> None:
        async def stop():
            self._server.close()
            await self._server.wait_closed()

        self._run(stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=5)
        self._loop.close()

    async def _serve(self, ws) -> None:
        self._latest = ws
        self.connections += 1
        try:
            with contextlib.suppress(ConnectionClosed):  # ended by a scenario, or by the client
                async for text in ws:
                    message = json.loads(text)
                    self.requests += 1
                    if message.get("answer"):
                        await ws.send(json.dumps({"type": "soak_response", "request_id": message["request_id"]}))
        finally:
            self.close_codes[ws.close_code if ws.close_code is not None else 1006] += 1
            if self._latest is ws:
                self._latest = None

    def _run(self, coroutine, timeout: float = 10.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def closed(self) -> int:
        return sum(self.close_codes.values())

    def send(self, texts) -> None:
        """Sends the texts, in order, on the latest connection."""

        async def send_all():
            for text in texts:
                await self._latest.send(text)

        self._run(send_all())

    def end_connection(self, how: int | None) -> None:
        """Ends the latest connection: a close handshake with code `how`, or, for None, a dropped TCP connection."""

        async def end():
            ws = self._latest
            if how is None:
                ws.transport.abort()
            else:
                await ws.close(how)

        self._run(end())


class Window:
    """The parts of the IDE main window that the connection notices and the console handlers use.

    Console lines from frames are checked as they come against `expect_line(n)`, the n-th line
    expected since the last `expect_lines()`; connection notices and status texts are kept until
    the scenario takes them. Every call must come on the GUI thread.
    """

    def __init__(self) -> None:
        self._console_source_filter = "all"
        self._gui_thread = threading.get_ident()
        self._expected = None
        self.lines = 0
        self.lights = 0
        self.faults: list[str] = []
        self.notices: list[str] = []
        self.statuses: list[str] = []
        self._status_bar = _StatusBar(self)

    def expect_lines(self, expected) -> None:
        """From now on, console lines are checked against `expected(n)` -> (text, colour, level name)."""
        self._expected = expected
        self.lines = 0
        self.lights = 0

    def fault(self, text: str) -> None:
        if len(self.faults) < 10:
            self.faults.append(text)

    def _on_gui_thread(self, what: str) -> None:
        if threading.get_ident() != self._gui_thread:
            self.fault(f"{what} called off the GUI thread")

    def log_to_console(self, text, colour=None, *, level) -> None:
        self._on_gui_thread("log_to_console")
        if text in (CONNECTED, DISCONNECTED):
            self.notices.append(text)
            return
        if self._expected is None:
            self.fault(f"unexpected console line {text!r}")
            return
        want = self._expected(self.lines)
        got = (text, colour, level.name)
        if got != want:
            self.fault(f"console line {self.lines}: expected {want!r}, got {got!r}")
        self.lines += 1

    def _show_error_light(self) -> None:
        self._on_gui_thread("_show_error_light")
        self.lights += 1

    def statusBar(self):
        return self._status_bar

    def take_notices(self) -> tuple[list[str], list[str]]:
        notices, statuses = self.notices, self.statuses
        self.notices, self.statuses = [], []
        return notices, statuses


class _StatusBar:
    def __init__(self, window: Window) -> None:
        self._window = window

    def showMessage(self, text) -> None:
        self._window._on_gui_thread("showMessage")
        self._window.statuses.append(text)


class ShortSleeps:
    """Stands in for the client module's `asyncio`: everything is asyncio's, except that sleep()
    waits `factor` times the delay asked for, so reconnect backoff does not dominate a run."""

    def __init__(self, factor: float) -> None:
        self.factor = factor

    def __getattr__(self, name):
        return getattr(asyncio, name)

    def sleep(self, delay, result=None):
        return asyncio.sleep(delay * self.factor, result)
