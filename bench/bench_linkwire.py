"""Throughput of WebSocketClient against the bare websockets library doing the same job, in the same run.

    dev/bench linkwire

Inbound: a local server (a separate process, so it does not share our interpreter lock) sends N
frames of 194 bytes or 51 KB; the client parses each, offers it to the pending requests and hands
it to its handler, against a bare `async for message in ws: json.loads(message)` loop. Outbound:
`send_message` from this (a foreign) thread against
`asyncio.run_coroutine_threadsafe(ws.send(json.dumps(m)), loop)`, timed until the server has
received every frame. Request round trip: `send_and_wait_response` until its callback is handed
off, one request at a time, against the bare library sending the request and reading frames until
the response with its request_id (median and 90th percentile of the round trips).

In-process inbound: the same frames from a stand-in connection (an async iterator over a list, put
in place of the module's `websockets`), through `_connect_and_listen`, against the bare loop over
the same iterator: the CPU time per frame of the receive loop alone, without the socket, the
websockets library or the other process, so it is far steadier on a busy machine.

The hand-off to the GUI thread is a stand-in `run_in_qt_thread` that only counts calls (it is
installed before the module is imported, so the class is decorated with it): what is measured is
the module, not the host's queue. `--host-decorator` uses the host's real decorator instead, with
a QApplication, so each hand-off is a queued Qt event (drained after the timing).

Prints messages per second for both and the ratio bare time / client time (1.0: as fast as the bare library),
from the best wall time of the repeats, and the same ratio from this process's CPU time per run
(all threads; the server process excluded), which a loaded machine disturbs less.
"""

import argparse
import asyncio
import functools
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import uuid

SERVE = "--serve"


# ---- the server process ---------------------------------------------------------------------------


def serve():
    from websockets.asyncio.server import serve as ws_serve
    from websockets.exceptions import ConnectionClosed

    async def handler(ws):
        try:
            await commands(ws)
        except ConnectionClosed:
            pass

    async def commands(ws):
        async for command in ws:
            verb, *args = command.split()
            if verb == "send":  # send N frames of SIZE bytes
                n, size = int(args[0]), int(args[1])
                frame = make_frame(size)
                for _ in range(n):
                    await ws.send(frame)
            elif verb == "expect":  # count N frames, then report
                n = int(args[0])
                for _ in range(n):
                    await ws.recv()
                await ws.send(json.dumps({"type": "stdout", "content": "done"}))
            elif verb == "respond":  # answer each request that follows with its response, N times
                for _ in range(int(args[0])):
                    request = json.loads(await ws.recv())
                    await ws.send(json.dumps({"type": "pong", "request_id": request["request_id"], "content": "ok"}))

    async def main():
        async with ws_serve(handler, "127.0.0.1", 0, max_size=None) as server:
            print(server.sockets[0].getsockname()[1], flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(main())


def make_frame(size):
    envelope = json.dumps({"type": "stdout", "source": "ide", "content": ""})
    return json.dumps({"type": "stdout", "source": "ide", "content": "x" * max(0, size - len(envelope))})


# ---- the client under test --------------------------------------------------------------------------


class Clock:
    """Wall time and the CPU time of this process (all its threads; the server is another process)."""

    def __init__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def read(self):
        return time.perf_counter() - self.wall, time.process_time() - self.cpu


class CountingHandOff:
    """A run_in_qt_thread that counts the calls handed to it and signals when `target` is reached."""

    def __init__(self):
        self.count = 0
        self.target = None
        self.reached = threading.Event()

    def expect(self, n):
        self.count, self.target = 0, n
        self.reached.clear()

    def __call__(self, func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            self.count += 1
            if self.count == self.target:
                self.reached.set()

        return wrapper


class Window:
    _console_source_filter = "all"

    def log_to_console(self, *args, **kwargs):
        pass

    def statusBar(self):
        return self

    def showMessage(self, text):
        pass


def import_client(host_decorator):
    import logging

    logging.getLogger("zentrivo_master").setLevel(logging.CRITICAL)
    if host_decorator:
        from PySide6.QtWidgets import QApplication

        app = QApplication.instance() or QApplication([])
        from zentrivo_master.ide.gui import linkwire

        return linkwire, None, app
    from zentrivo_master.ide.gui.utils import decorators_pyside6_threadsafe as host

    counter = CountingHandOff()
    host.run_in_qt_thread = counter
    from zentrivo_master.ide.gui import linkwire

    return linkwire, counter, None


class ClientUnderTest:
    def __init__(self, port, host_decorator):
        self.linkwire, self.counter, self.app = import_client(host_decorator)
        self.window = Window()
        self.client = self.linkwire.WebSocketClient(self.window, "127.0.0.1", port)
        if self.app is not None:
            # Count on the worker thread, before the hand-off: the handler itself runs later.
            self.counter = CountingHandOff()
            original = self.client._try_handle_response

            def counted(message):
                result = original(message)
                self.counter.count += 1
                if self.counter.count == self.counter.target:
                    self.counter.reached.set()
                return result

            self.client._try_handle_response = counted
        self.client.start()
        deadline = time.monotonic() + 10
        while not self.client.is_connected():
            if time.monotonic() > deadline:
                raise RuntimeError("the client did not connect")
            time.sleep(0.01)

    def inbound(self, n, size):
        self.counter.expect(n)
        clock = Clock()
        self.client.send_text_message(f"send {n} {size}")
        if not self.counter.reached.wait(120):
            raise RuntimeError("frames lost")
        elapsed = clock.read()
        self.drain()
        return elapsed

    def outbound(self, n, message):
        self.counter.expect(1)
        self.client.send_text_message(f"expect {n}")
        clock = Clock()
        for _ in range(n):
            self.client.send_message(message)
        if not self.counter.reached.wait(120):
            raise RuntimeError("frames lost")
        elapsed = clock.read()
        self.drain()
        return elapsed

    def round_trips(self, n):
        """Seconds from send_and_wait_response to the hand-off of its callback, one request at a time."""
        self.client.send_text_message(f"respond {n}")
        times = []
        for _ in range(n):
            self.counter.expect(1)
            start = time.perf_counter()
            self.client.send_and_wait_response({"type": "ping"}, self.drop, "pong", 30.0)
            if not self.counter.reached.wait(30):
                raise RuntimeError("response lost")
            times.append(time.perf_counter() - start)
            self.drain()
        return times

    @staticmethod
    def drop(response):
        pass

    def drain(self):
        if self.app is not None:
            self.app.processEvents()

    def close(self):
        self.client.stop()


# ---- the bare library -------------------------------------------------------------------------------


class BareClient:
    def __init__(self, port):
        import websockets

        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

        async def connect():
            return await websockets.connect(
                f"ws://127.0.0.1:{port}/ws/ide/main_ide", ping_interval=20, ping_timeout=60, close_timeout=10
            )

        self.ws = asyncio.run_coroutine_threadsafe(connect(), self.loop).result(10)

    async def _receive(self, n, size):
        await self.ws.send(f"send {n} {size}")
        count = 0
        async for message in self.ws:
            json.loads(message)
            count += 1
            if count == n:
                return

    def inbound(self, n, size):
        clock = Clock()
        asyncio.run_coroutine_threadsafe(self._receive(n, size), self.loop).result(120)
        return clock.read()

    def outbound(self, n, message):
        asyncio.run_coroutine_threadsafe(self.ws.send(f"expect {n}"), self.loop).result(10)
        done = asyncio.run_coroutine_threadsafe(self.ws.recv(), self.loop)
        clock = Clock()
        for _ in range(n):
            asyncio.run_coroutine_threadsafe(self.ws.send(json.dumps(message)), self.loop)
        done.result(120)
        return clock.read()

    async def _round_trip(self, request_id):
        await self.ws.send(json.dumps({"type": "ping", "request_id": request_id}))
        while json.loads(await self.ws.recv()).get("request_id") != request_id:
            pass

    def round_trips(self, n):
        asyncio.run_coroutine_threadsafe(self.ws.send(f"respond {n}"), self.loop).result(10)
        times = []
        for _ in range(n):
            start = time.perf_counter()
            asyncio.run_coroutine_threadsafe(self._round_trip(str(uuid.uuid4())), self.loop).result(30)
            times.append(time.perf_counter() - start)
        return times

    def close(self):
        asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


class StandInConnection:
    """What the receive loop needs of `websockets.connect(...)`: an async context manager whose value
    iterates over `frames`; the client's run flag is cleared at the end, so the loop returns."""

    def __init__(self, frames, client=None):
        self.frames, self.client = frames, client

    def connect(self, url, **options):
        return self

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False

    async def __aiter__(self):
        for frame in self.frames:
            yield frame
        if self.client is not None:
            self.client._running = False


def in_process_client(linkwire, counter, frames):
    client = linkwire.WebSocketClient(Window(), "127.0.0.1", 1)
    client._on_connected = client._on_disconnected = lambda: None
    saved, linkwire.websockets = linkwire.websockets, StandInConnection(frames, client)
    loop = asyncio.new_event_loop()
    try:
        client._running = True
        counter.expect(len(frames))
        start = time.process_time()
        loop.run_until_complete(client._connect_and_listen())
        elapsed = time.process_time() - start
    finally:
        linkwire.websockets = saved
        loop.close()
    if counter.count != len(frames):
        raise RuntimeError("frames lost")
    return elapsed


def in_process_bare(frames):
    async def receive():
        async with StandInConnection(frames) as ws:
            async for message in ws:
                json.loads(message)

    loop = asyncio.new_event_loop()
    try:
        start = time.process_time()
        loop.run_until_complete(receive())
        return time.process_time() - start
    finally:
        loop.close()


def in_process_inbound(linkwire, counter, repeats, scale):
    for name, size, n in (("194 B", 194, int(100_000 * scale)), ("51 KB", 51_000, int(5_000 * scale))):
        frames = [make_frame(size)] * n
        ours, bare = [], []
        for _ in range(repeats):  # interleaved
            bare.append(in_process_bare(frames))
            ours.append(in_process_client(linkwire, counter, frames))
        o, b = min(ours) / n * 1e6, min(bare) / n * 1e6
        print(f"in-process inbound {name}: client {o:.2f} us/frame, bare {b:.2f} us/frame, ratio {b / o:.2f}")


def host_hand_off_cost(ours, n=20000):
    """Microseconds per call of a run_in_qt_thread-decorated no-op made from a worker thread."""
    from zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe import run_in_qt_thread

    @run_in_qt_thread
    def noop(data):
        pass

    def calls():
        for _ in range(n):
            noop({})

    best = float("inf")
    for _ in range(5):
        worker = threading.Thread(target=calls)
        start = time.perf_counter()
        worker.start()
        worker.join()
        best = min(best, time.perf_counter() - start)
        ours.drain()
    return best / n * 1e6


class Best:
    """The shortest wall time and the least CPU time over the runs."""

    def __init__(self):
        self.wall = self.cpu = float("inf")

    def measure(self, run, client):
        wall, cpu = run(client)
        self.wall, self.cpu = min(self.wall, wall), min(self.cpu, cpu)


def round_trips(ours, bare, n, repeats):
    """Request round trips, interleaved in batches; prints the median and 90th percentile of each."""
    ours.round_trips(n // 5), bare.round_trips(n // 5)  # warm-up
    ours_times, bare_times = [], []
    for _ in range(repeats):
        ours_times += ours.round_trips(n)
        bare_times += bare.round_trips(n)
    for label, quantile in (("p50", 49), ("p90", 89)):
        o = statistics.quantiles(ours_times, n=100)[quantile] * 1e6
        b = statistics.quantiles(bare_times, n=100)[quantile] * 1e6
        print(f"round trip {label}: client {o:,.0f} us, bare {b:,.0f} us, ratio {b / o:.2f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == SERVE:
        serve()
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the message counts")
    parser.add_argument("--host-decorator", action="store_true", help="hand off through the host's Qt decorator")
    options = parser.parse_args()

    server = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), SERVE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(server.stdout.readline())
        ours = ClientUnderTest(port, options.host_decorator)
        bare = BareClient(port)
        scale = options.scale
        cases = [
            ("inbound 194 B", lambda c: c.inbound(int(20000 * scale), 194), int(20000 * scale)),
            ("inbound 51 KB", lambda c: c.inbound(int(2000 * scale), 51_000), int(2000 * scale)),
            (
                "outbound 194 B",
                lambda c: c.outbound(int(20000 * scale), json.loads(make_frame(194))),
                int(20000 * scale),
            ),
        ]
        print(f"{'case':<16} {'client msg/s':>14} {'bare msg/s':>14} {'ratio':>7} {'CPU ratio':>10}")
        for name, run, n in cases:
            run(ours), run(bare)  # warm-up
            ours_best, bare_best = Best(), Best()
            for _ in range(options.repeats):  # interleaved, so drifts of the machine hit both alike
                ours_best.measure(run, ours)
                bare_best.measure(run, bare)
            print(
                f"{name:<16} {n / ours_best.wall:>14,.0f} {n / bare_best.wall:>14,.0f} "
                f"{bare_best.wall / ours_best.wall:>7.2f} {bare_best.cpu / ours_best.cpu:>10.2f}"
            )
        round_trips(ours, bare, int(500 * scale), options.repeats)
        if not options.host_decorator:
            in_process_inbound(ours.linkwire, ours.counter, options.repeats, scale)
        if options.host_decorator:
            print(f"host run_in_qt_thread alone, per call from a worker thread: {host_hand_off_cost(ours):.1f} us")
        ours.close()
        bare.close()
    finally:
        server.stdin.close()
        server.wait(10)


if __name__ == "__main__":
    main()
