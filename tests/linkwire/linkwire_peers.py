"""The peers of the connection client in its tests: a Business Layer on 127.0.0.1, a recording window,
and a stand-in for the module's asyncio whose sleep() returns at once."""

import asyncio
import json
import time
import queue
import threading

from websockets.asyncio.server import serve

LOGGER = "zentrivo_master.ide.gui.linkwire"


class BusinessLayer:
    """A websockets server on 127.0.0.1 (port 0), run by an event loop on a thread of its own.

    Frames from the client land in ``received``; ``respond(text)``, when set, returns the frames
    to send back for each one. ``connections`` lists every connection in order, and
    ``close_codes`` the close code each one ended with.
    """

    def __init__(self):
        self.received = queue.Queue()
        self.respond = None
        self.connections = []
        self.paths = []
        self.close_codes = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        self._server = self.run(self._start())
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.run(self._stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=5)
        self._loop.close()

    async def _start(self):
        return await serve(self._serve, "127.0.0.1", 0)

    async def _stop(self):
        self._server.close()
        await self._server.wait_closed()

    async def _serve(self, ws):
        self.connections.append(ws)
        self.paths.append(ws.request.path)
        try:
            async for message in ws:
                self.received.put(message)
                for reply in self.respond(message) if self.respond else ():
                    await ws.send(reply)
        except Exception:
            pass
        finally:
            self.close_codes.append(ws.close_code)

    def run(self, coroutine, timeout=5.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def latest(self, timeout=5.0):
        """The latest connection, once there is one: a client counts itself connected as its handshake ends,
        which may be a moment before this server's handler has registered the connection."""
        deadline = time.monotonic() + timeout
        while not self.connections:
            assert time.monotonic() < deadline, "no connection reached the Business Layer"
            time.sleep(0.005)
        return self.connections[-1]

    def send(self, *frames):
        """Sends the frames, in order, on the latest connection (dicts as JSON)."""

        async def send_all(ws):
            for frame in frames:
                await ws.send(json.dumps(frame) if isinstance(frame, dict) else frame)

        self.run(send_all(self.latest()))

    def close(self, code=1000, reason=""):
        self.run(self.latest().close(code, reason))

    def next_frame(self, timeout=5.0):
        return self.received.get(timeout=timeout)


class StatusBar:
    def __init__(self, calls):
        self._calls = calls

    def showMessage(self, text):
        self._calls.append(("showMessage", (text,), {}))


class Window:
    """The parts of the IDE main window the connection notices and the console handlers use."""

    def __init__(self):
        self.calls = []
        self._console_source_filter = "all"
        self._status_bar = StatusBar(self.calls)

    def log_to_console(self, *args, **kwargs):
        self.calls.append(("log_to_console", args, kwargs))

    def _show_error_light(self):
        self.calls.append(("_show_error_light", (), {}))

    def statusBar(self):
        return self._status_bar

    def status_messages(self):
        return [args[0] for name, args, _ in self.calls if name == "showMessage"]

    def console_texts(self):
        return [args[0] for name, args, _ in self.calls if name == "log_to_console"]


class FastSleep:
    """Stands in for the module's `asyncio`: every attribute is asyncio's, except that sleep()
    records its delay and returns at once. Once ``limit`` delays are recorded, sleeps last
    until cancelled, so a reconnect loop cannot spin."""

    def __init__(self, limit=None):
        self.delays = []
        self.limit = limit

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay):
        self.delays.append(delay)
        if self.limit is not None and len(self.delays) >= self.limit:
            await asyncio.Event().wait()
        await asyncio.sleep(0)
