"""Long-run scenarios of the connection client: inbound frames, reconnect churn, start/stop cycles, requests.

Each runs the real WebSocketClient against a Business Layer on 127.0.0.1, with the host's real
run_in_qt_thread moving handlers and notices onto this thread, the Qt GUI thread.
"""

from __future__ import annotations

import asyncio
import gc
import json
import weakref

from soak import ide_peers, measure
from soak.ide_peers import (
    CONNECTED,
    DISCONNECTED,
    DISCONNECTED_STATUS,
    BusinessLayer,
    Window,
    wait_until,
)
from soak.runner import Bounds, Broken

RECONNECTING = "Reconnecting... (attempt 1, next try in 1s)"


def _module():
    from zentrivo_master.ide.gui import linkwire

    return linkwire


class _ClientScenario:
    """A Business Layer, a window and one client connected to it for the whole scenario."""

    # The client's stop() at the end: the worker's loop is stopped under its running task.
    expected_logs: tuple[str, ...] = (
        "[WebSocketClient] Event loop error: Event loop stopped before Future completed.",
    )

    def __enter__(self):
        ide_peers.qt_application()
        self.server = BusinessLayer().__enter__()
        self.window = Window()
        self.client = _module().WebSocketClient(self.window, "127.0.0.1", self.server.port)
        self.client.start()
        wait_until(
            lambda: self.client.is_connected() and CONNECTED in self.window.statuses, 10, "the client did not connect"
        )
        self.window.take_notices()
        return self

    def __exit__(self, *exc):
        self.client.stop()
        self.server.__exit__(*exc)
        ide_peers.pump()

    pump = staticmethod(ide_peers.pump)

    def check_window(self) -> None:
        if self.window.faults:
            raise Broken("; ".join(self.window.faults))


# Five kinds of console frames in turn; each shows its sequence number, so a lost, repeated or
# reordered frame shows as a wrong line.
def frame(n: int) -> str:
    kind = n % 5
    if kind == 0:
        return json.dumps({"type": "stdout", "content": f"\nframe {n}\n"})
    if kind == 1:
        return json.dumps({"type": "stderr", "source": "ide", "content": f"frame {n}"})
    if kind == 2:
        return json.dumps({"type": "result_output", "content": f"frame {n}\n"})
    if kind == 3:
        return json.dumps({"type": "log_to_console", "content": f"frame {n}", "color": "#123456"})
    return json.dumps({"type": "execution_result", "success": True, "function_name": f"frame_{n}"})


def shown(n: int) -> tuple[str, str, str]:
    kind = n % 5
    if kind == 0:
        return f"frame {n}", "#4daafc", "SIMPLE"
    if kind == 1:
        return f"frame {n}", "#ff6b6b", "SIMPLE"
    if kind == 2:
        return f"frame {n}", "#4caf50", "SIMPLE"
    if kind == 3:
        return f"frame {n}", "#123456", "DETAILED"
    return f"Execution completed successfully for frame_{n}()", "#4caf50", "SIMPLE"


class InboundFrames(_ClientScenario):
    """Frames of five kinds, sent in bursts, each shown once and in order."""

    name = "linkwire inbound frames"
    batch = 20_000
    short = 3_000
    bounds = Bounds(blocks_per_iteration=0.02, rss_per_iteration=64)
    burst = 500

    def __enter__(self):
        super().__enter__()
        self.frames = 0
        return self

    def run(self, n: int) -> None:
        first = self.frames
        self.window.expect_lines(lambda i: shown(first + i))
        for start in range(first, first + n, self.burst):
            end = min(start + self.burst, first + n)
            self.server.send(frame(i) for i in range(start, end))
            wait_until(
                lambda end=end: self.window.lines >= end - first or self.window.faults,
                30,
                f"{end - first - self.window.lines} of {end - first} frames not shown",
            )
            self.check_window()
        self.frames += n
        errors = sum(1 for i in range(first, first + n) if i % 5 == 1)
        wait_until(lambda: self.window.lights == errors, 5, "the error light missed a stderr frame")
        self.pump()
        if self.window.lines != n:
            raise Broken(f"{self.window.lines} console lines for {n} frames")

    def checked(self) -> str:
        return (
            f"{self.frames} frames (stdout, stderr, result_output, log_to_console, execution_result) "
            f"through run_in_qt_thread, each shown once and in order, one error light per stderr frame"
        )


class ReconnectChurn(_ClientScenario):
    """The Business Layer ends the connection (close 1000, close 1011, dropped TCP) and the client comes back."""

    name = "linkwire reconnect churn"
    batch = 60
    short = 30
    bounds = Bounds(blocks_per_iteration=2, rss_per_iteration=16 * 1024)
    endings = (1000, 1011, None)
    expected_logs = (*_ClientScenario.expected_logs, "[WebSocketClient] Connection closed: ")

    def __enter__(self):
        self._asyncio = _module().asyncio
        _module().asyncio = ide_peers.ShortSleeps(0.01)
        try:
            super().__enter__()
        except BaseException:
            _module().asyncio = self._asyncio
            raise
        self.cycles = 0
        return self

    def __exit__(self, *exc):
        try:
            super().__exit__(*exc)
        finally:
            _module().asyncio = self._asyncio

    def run(self, n: int) -> None:
        for _ in range(n):
            how = self.endings[self.cycles % len(self.endings)]
            self.cycle(how)
            self.cycles += 1

    def cycle(self, how: int | None) -> None:
        connections, closed = self.server.connections, self.server.closed()
        self.server.end_connection(how)
        wait_until(
            lambda: (
                self.server.connections == connections + 1
                and self.client.is_connected()
                and CONNECTED in self.window.statuses
            ),
            10,
            f"no reconnect after ending with {how}",
        )
        if self.server.closed() != closed + 1 or self.server.close_codes[how or 1006] == 0:
            raise Broken(f"the server did not see the connection end with {how or 1006}")
        notices, statuses = self.window.take_notices()
        announced = ([DISCONNECTED, CONNECTED], [DISCONNECTED_STATUS, RECONNECTING, CONNECTED])
        quiet = ([CONNECTED], [RECONNECTING, CONNECTED])  # a normal close may go unannounced
        if (notices, statuses) != announced and not (how == 1000 and (notices, statuses) == quiet):
            raise Broken(f"after ending with {how or 1006}: console {notices}, status bar {statuses}")
        self.check_window()

    def checked(self) -> str:
        codes = ", ".join(f"{code}: {n}" for code, n in sorted(self.server.close_codes.items()))
        return (
            f"{self.cycles} connections ended by the server (close codes seen {codes}), each followed by "
            f"one reconnect at attempt 1 and its notices in order"
        )


class StartStopCycles:
    """Clients started and stopped: the worker ends, descriptors come back, the server sees a normal close."""

    name = "linkwire start/stop cycles"
    batch = 40
    short = 20
    bounds = Bounds(blocks_per_iteration=5, rss_per_iteration=32 * 1024)
    expected_logs = ("[WebSocketClient] Event loop error: Event loop stopped before Future completed.",)
    pump = staticmethod(ide_peers.pump)

    def __enter__(self):
        ide_peers.qt_application()
        self.server = BusinessLayer().__enter__()
        self.window = Window()
        self.cycles = 0
        return self

    def __exit__(self, *exc):
        self.server.__exit__(*exc)

    def run(self, n: int) -> None:
        clients = []
        for i in range(n):
            # Every other cycle restarts the client of the one before: a new thread and loop on an old client.
            if i % 2 == 0:
                client = _module().WebSocketClient(self.window, "127.0.0.1", self.server.port)
                clients.append(weakref.ref(client))
            self.cycle(client)
            self.cycles += 1
        del client
        ide_peers.pump()  # the notices queued for the GUI thread hold their clients
        self.window.take_notices()
        gc.collect()
        alive = sum(1 for ref in clients if ref() is not None)
        if alive:
            raise Broken(f"{alive} of {len(clients)} stopped clients still alive after collection")

    def cycle(self, client) -> None:
        gc.disable()  # what is released below is released without a collection
        try:
            before = measure.take()
            connections, closed = self.server.connections, self.server.closed()
            self.window.take_notices()
            client.start()
            try:
                # The connect notice, not is_connected(): a restarted client still reports its last run's True.
                wait_until(
                    lambda: CONNECTED in self.window.statuses and self.server.connections == connections + 1,
                    10,
                    "the client did not connect",
                )
            finally:
                thread = client._thread
                client.stop()
            if thread.is_alive():
                raise Broken("the worker thread outlived stop()")
            wait_until(lambda: self.server.closed() == closed + 1, 5, "the server did not see the connection end")
            after = measure.settled(before, timeout=2)
            if after.fds > before.fds or after.threads > before.threads:
                raise Broken(
                    f"after stop(): {after.fds - before.fds} descriptors and "
                    f"{after.threads - before.threads} threads more than before start()"
                )
        finally:
            gc.enable()
        if self.server.close_codes.keys() - {1000}:
            raise Broken(f"stop() ended connections with close codes {dict(self.server.close_codes)}, not 1000")
        if not client._loop.is_closed():
            raise Broken("the worker's event loop was left open")

    def checked(self) -> str:
        return (
            f"{self.cycles} start/stop cycles (half of them restarts): worker thread gone after stop(), "
            f"descriptors and threads back without garbage collection, every client collected, "
            f"close codes seen by the server {dict(self.server.close_codes)}"
        )


class Requests(_ClientScenario):
    """send_and_wait_response, half answered and half left to time out."""

    name = "linkwire requests"
    batch = 2_000
    short = 600
    bounds = Bounds(blocks_per_iteration=0.1, rss_per_iteration=256)
    chunk = 100
    answered_timeout = 5.0  # ample for an answer over loopback on a busy machine; each batch waits it out
    unanswered_timeout = 0.05

    def __enter__(self):
        super().__enter__()
        self.requests = 0
        self.answered = 0
        self.timed_out = 0
        return self

    def run(self, n: int) -> None:
        calls: dict[str, list[dict]] = {}

        def callback(response):
            calls.setdefault(response.get("request_id"), []).append(response)

        for start in range(0, n, self.chunk):
            ids = []
            for i in range(start, min(start + self.chunk, n)):
                answer = i % 2 == 0
                message = {"type": "soak_request", "answer": answer}
                timeout = self.answered_timeout if answer else self.unanswered_timeout
                ids.append((self.client.send_and_wait_response(message, callback, "soak_response", timeout), answer))
            wait_until(
                lambda ids=ids: all(rid in calls for rid, _ in ids),
                30,
                f"{sum(rid not in calls for rid, _ in ids)} of {len(ids)} callbacks not run",
            )
            for rid, answer in ids:
                self.judge(rid, answer, calls[rid])
        self.requests += n
        # The answered requests' timeouts are still asleep on the worker loop: once they have fired
        # (and found nothing to do) the table must be empty and no callback may have run again.
        wait_until(lambda: self.timeouts_asleep() == 0, self.answered_timeout + 5, "timeout tasks left on the loop")
        self.pump()
        again = sum(len(v) - 1 for v in calls.values())
        if again:
            raise Broken(f"{again} callbacks ran more than once")
        if self.client._pending_requests:
            raise Broken(f"{len(self.client._pending_requests)} requests left in the pending table")

    def judge(self, rid: str, answer: bool, got: list[dict]) -> None:
        if answer and got[0] != {"type": "soak_response", "request_id": rid}:
            raise Broken(f"answered request {rid} got {got[0]!r}")
        if not answer and got[0] != {
            "error": "timeout",
            "request_id": rid,
            "message": f"Request timed out after {self.unanswered_timeout}s",
        }:
            raise Broken(f"unanswered request {rid} got {got[0]!r}")
        if answer:
            self.answered += 1
        else:
            self.timed_out += 1

    def timeouts_asleep(self) -> int:
        """The requests' timeout tasks still pending on the worker loop."""

        async def count():
            return sum(getattr(task.get_coro(), "__name__", "") == "_check_timeout" for task in asyncio.all_tasks())

        return asyncio.run_coroutine_threadsafe(count(), self.client._loop).result(5)

    def checked(self) -> str:
        return (
            f"{self.requests} requests ({self.answered} answered, {self.timed_out} timed out): each callback "
            f"run once with its response or its timeout notice, the pending table empty at the end"
        )


SCENARIOS = [InboundFrames, ReconnectChurn, StartStopCycles, Requests]
