"""A fault-injecting TCP proxy on 127.0.0.1, to put a real peer behind a misbehaving network.

The proxy runs its own event loop on a daemon thread, like the peers it fronts, and relays each
connection it accepts to the upstream port. Faults are injected in one of two ways:

    proxy = FaultProxy(index.port, http=True).start()
    proxy.fault = CutBody()      # every HTTP response from now on is mangled this way
    proxy.fault = None           # responses pass through unchanged again

    proxy = FaultProxy(server.port).start()
    proxy.freeze()               # the connections open now go silent both ways, and stay open
    proxy.stop()                 # aborts every connection still open

With `http=True` the proxy relays upstream responses one at a time (each with a Content-Length),
so a fault hits every response while it is set, whichever pooled connection carries it.
"""

from __future__ import annotations

import asyncio
import gzip
import socket
import struct
import threading


class Response:
    """One HTTP/1.1 response as the upstream sent it: the head (status line and headers) and the body."""

    def __init__(self, head: bytes, body: bytes) -> None:
        self.head, self.body = head, body

    def with_headers(self, **headers: str) -> bytes:
        """The head with these headers (underscores for dashes) set, replacing any of the same name."""
        names = {name.replace("_", "-").lower(): name.replace("_", "-") for name in headers}
        lines = self.head.split(b"\r\n")[:-2]  # the head ends with an empty line
        kept = [line for line in lines[1:] if line.split(b":", 1)[0].strip().lower().decode() not in names]
        added = [f"{names[key.replace('_', '-').lower()]}: {value}".encode() for key, value in headers.items()]
        return b"\r\n".join([lines[0], *kept, *added, b"", b""])


class Fault:
    """How to send one response to the client. send() returns False when the connection is done."""

    async def send(self, response: Response, writer: asyncio.StreamWriter) -> bool:
        raise NotImplementedError


class CutBody(Fault):
    """The head and half of the body, then the connection closes (the body is short of its length)."""

    async def send(self, response, writer):
        writer.write(response.head + response.body[: len(response.body) // 2])
        await writer.drain()
        return False


class ResetBeforeStatus(Fault):
    """Nothing at all: the connection is reset (RST) once the request has arrived."""

    async def send(self, response, writer):
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
        return False


class Trickle(Fault):
    """The response one byte every `interval` seconds; `from_body` sends the head at once first."""

    def __init__(self, interval: float = 0.05, from_body: bool = False) -> None:
        self.interval, self.from_body = interval, from_body

    async def send(self, response, writer):
        data = response.head + response.body
        start = len(response.head) if self.from_body else 0
        writer.write(data[:start])
        for i in range(start, len(data)):
            await asyncio.sleep(self.interval)
            if writer.is_closing():
                return False
            writer.write(data[i : i + 1])
            await writer.drain()
        return True


class ReplaceBody(Fault):
    """Another body, with its own Content-Length."""

    def __init__(self, body: bytes) -> None:
        self.body = body

    async def send(self, response, writer):
        writer.write(response.with_headers(content_length=str(len(self.body))) + self.body)
        await writer.drain()
        return True


class TruncatedGzip(Fault):
    """The body gzip-compressed and cut in half, announced as gzip with the length of what is sent."""

    async def send(self, response, writer):
        compressed = gzip.compress(response.body)
        body = compressed[: len(compressed) // 2]
        writer.write(response.with_headers(content_encoding="gzip", content_length=str(len(body))) + body)
        await writer.drain()
        return True


class _Link:
    """One relayed connection: both streams, and whether it has been frozen."""

    def __init__(self, client: asyncio.StreamWriter, upstream: asyncio.StreamWriter) -> None:
        self.client, self.upstream = client, upstream
        self.thawed = asyncio.Event()
        self.thawed.set()

    def abort(self) -> None:
        for writer in (self.client, self.upstream):
            writer.transport.abort()


class FaultProxy:
    def __init__(self, upstream_port: int, http: bool = False) -> None:
        self.upstream_port = upstream_port
        self.http = http
        self.fault: Fault | None = None
        self.accepted = 0  # connections accepted so far
        self.port = 0
        self._links: set[_Link] = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fault-proxy", daemon=True)

    # --- life cycle ---------------------------------------------------------------------------

    def start(self) -> FaultProxy:
        self._thread.start()
        self._server = self._run(asyncio.start_server(self._relay, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def stop(self) -> None:
        self._run(self._shutdown())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=5)
        self._loop.close()

    def __enter__(self) -> FaultProxy:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def freeze(self) -> int:
        """Stops relaying on every connection open now, in both directions, without closing any;
        connections accepted later are relayed as usual. Returns how many were frozen."""

        async def freeze_all():
            for link in self._links:
                link.thawed.clear()
            return len(self._links)

        return self._run(freeze_all())

    def _run(self, coroutine, timeout: float = 5.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    async def _shutdown(self) -> None:
        self._server.close()
        for link in list(self._links):
            link.abort()
        tasks = asyncio.all_tasks() - {asyncio.current_task()}
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    # --- relaying -----------------------------------------------------------------------------

    async def _relay(self, client_reader: asyncio.StreamReader, client_writer: asyncio.StreamWriter) -> None:
        self.accepted += 1
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        link = _Link(client_writer, upstream_writer)
        self._links.add(link)
        downstream = self._responses if self.http else self._bytes
        pumps = [
            asyncio.ensure_future(self._bytes(link, client_reader, upstream_writer)),
            asyncio.ensure_future(downstream(link, upstream_reader, client_writer)),
        ]
        try:
            await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for pump in pumps:
                pump.cancel()
            await asyncio.gather(*pumps, return_exceptions=True)
            self._links.discard(link)
            for writer in (client_writer, upstream_writer):
                writer.close()

    async def _bytes(self, link: _Link, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while data := await reader.read(65536):
                await link.thawed.wait()  # a frozen link holds what it read, for good
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass

    async def _responses(self, link: _Link, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                body = await reader.readexactly(_content_length(head))
                fault = self.fault
                if fault is None:
                    writer.write(head + body)
                    await writer.drain()
                elif not await fault.send(Response(head, body), writer):
                    return
        except asyncio.IncompleteReadError, ConnectionError:
            pass


def _content_length(head: bytes) -> int:
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    raise ValueError("the upstream response has no Content-Length")
