"""A small package index on 127.0.0.1: the JSON API and a PEP 503 simple index with real files.

The server runs its own event loop on a daemon thread, so it keeps answering while the code under
test blocks its caller's thread (unearth's finder is synchronous) or its own event loop.

    index = LocalIndex().start()
    index.add_release("Demo_Pkg", "1.0", requires_dist=["rich; extra == 'cli'"])
    index.add_document("other", {"releases": {"1.0": []}})
    index.fault("/pypi/other/json", status=500)
    ... index.api_pattern, index.simple_url, index.requests ...
    index.stop()

Routes:
    /pypi/{name}/json, /pypi/{name}/{version}/json   JSON API documents
    /simple/, /simple/{name}/                         PEP 503 pages (anchors carry sha256 fragments and,
                                                      on request, PEP 658/714 metadata attributes)
    /files/{filename}, /files/{filename}.metadata     the distribution files and their core metadata

A package name in a request is looked up by its normalised form, like an index that accepts any
spelling; the path as requested is recorded in `requests`, so tests can check what was asked for.
"""

from __future__ import annotations

import asyncio
import dataclasses
import fnmatch
import hashlib
import html
import io
import json
import re
import tarfile
import threading
import zipfile

from aiohttp import web


def normalize(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def core_metadata(name: str, version: str, requires_dist=(), provides_extra=()) -> bytes:
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    lines += [f"Provides-Extra: {extra}" for extra in provides_extra]
    lines += [f"Requires-Dist: {req}" for req in requires_dist]
    return ("\n".join(lines) + "\n\n").encode()


def build_wheel(name: str, version: str, metadata: bytes) -> tuple[str, bytes]:
    """A minimal but valid pure-Python wheel: one module, METADATA, WHEEL and RECORD."""
    stem = f"{re.sub(r'[-_.]+', '_', name)}-{version}"
    filename = f"{stem}-py3-none-any.whl"
    dist_info = f"{stem}.dist-info"
    wheel_info = b"Wheel-Version: 1.0\nGenerator: local_index\nRoot-Is-Purelib: true\nTag: py3-none-any\n\n"
    members = {
        f"{normalize(name).replace('-', '_')}/__init__.py": f"__version__ = {version!r}\n".encode(),
        f"{dist_info}/METADATA": metadata,
        f"{dist_info}/WHEEL": wheel_info,
    }
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as wheel:
        record = []
        for member, data in members.items():
            wheel.writestr(member, data)
            record.append(f"{member},,{len(data)}")
        record.append(f"{dist_info}/RECORD,,")
        wheel.writestr(f"{dist_info}/RECORD", "\n".join(record) + "\n")
    return filename, buffer.getvalue()


def build_sdist(name: str, version: str, metadata: bytes) -> tuple[str, bytes]:
    stem = f"{re.sub(r'[-_.]+', '_', name)}-{version}"
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        info = tarfile.TarInfo(f"{stem}/PKG-INFO")
        info.size = len(metadata)
        archive.addfile(info, io.BytesIO(metadata))
    return f"{stem}.tar.gz", buffer.getvalue()


@dataclasses.dataclass
class Fault:
    """How to answer requests whose path matches a pattern instead of the normal answer."""

    status: int = 200
    body: bytes | None = None  # None: the normal body
    content_type: str | None = None  # None: the normal content type
    delay: float = 0.0  # seconds to wait before answering


@dataclasses.dataclass
class DistFile:
    filename: str
    data: bytes
    metadata: bytes
    serve_metadata: bool  # announce and serve {filename}.metadata (PEP 658/714)


@dataclasses.dataclass
class Release:
    name: str
    version: str
    requires_dist: list[str] | None
    files: list[DistFile]


class LocalIndex:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.reset()
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._runner: web.AppRunner | None = None
        self.port = 0

    # --- what the index holds -----------------------------------------------------------------

    def reset(self) -> None:
        with self._lock:
            self._releases: dict[str, dict[str, Release]] = {}
            self._documents: dict[tuple[str, str | None], bytes] = {}
            self._files: dict[str, DistFile] = {}
            self._faults: list[tuple[str, Fault]] = []
            self.requests: list[str] = []

    def add_release(
        self,
        name: str,
        version: str,
        requires_dist: list[str] | None = (),
        provides_extra=(),
        kinds=("wheel",),
        metadata_file: bool = False,
    ) -> Release:
        """Publishes one version: real files for the simple index and the JSON API documents.

        `kinds` is any of "wheel" and "sdist"; `metadata_file` announces the wheel's core metadata as a
        separate file. `requires_dist` None makes the JSON "requires_dist" null.
        """
        requires = list(requires_dist) if requires_dist is not None else None
        metadata = core_metadata(name, version, requires or (), provides_extra)
        files = []
        for kind in kinds:
            build = {"wheel": build_wheel, "sdist": build_sdist}[kind]
            filename, data = build(name, version, metadata)
            files.append(DistFile(filename, data, metadata, metadata_file and kind == "wheel"))
        release = Release(name, version, requires, files)
        with self._lock:
            self._releases.setdefault(normalize(name), {})[version] = release
            for f in files:
                self._files[f.filename] = f
        return release

    def add_document(self, name: str, document, version: str | None = None, *, raw: bytes | None = None) -> None:
        """Serves `document` (any JSON value, or `raw` bytes as they are) at the project or version URL."""
        body = raw if raw is not None else json.dumps(document).encode()
        with self._lock:
            self._documents[(normalize(name), version)] = body

    def fault(
        self,
        pattern: str,
        status: int = 200,
        body: bytes | str | None = None,
        content_type: str | None = None,
        delay: float = 0.0,
    ) -> None:
        """Answers requests whose path matches the glob `pattern` this way from now on."""
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._faults.insert(0, (pattern, Fault(status, body, content_type, delay)))

    # --- addresses ----------------------------------------------------------------------------

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def simple_url(self) -> str:
        return f"{self.url}/simple/"

    @property
    def api_pattern(self) -> str:
        return f"{self.url}/pypi/{{package_name}}/{{version}}/json"

    def requested(self, prefix: str) -> list[str]:
        """The recorded request paths that start with `prefix`."""
        return [path for path in self.requests if path.startswith(prefix)]

    # --- answers ------------------------------------------------------------------------------

    def _project_document(self, key: str) -> bytes | None:
        releases = self._releases.get(key)
        if releases is None:
            return None
        latest = list(releases.values())[-1]
        document = {
            "info": {"name": latest.name, "version": latest.version, "requires_dist": latest.requires_dist},
            "releases": {version: [self._file_entry(f) for f in r.files] for version, r in releases.items()},
        }
        return json.dumps(document).encode()

    def _version_document(self, key: str, version: str) -> bytes | None:
        release = self._releases.get(key, {}).get(version)
        if release is None:
            return None
        document = {
            "info": {"name": release.name, "version": release.version, "requires_dist": release.requires_dist},
            "urls": [self._file_entry(f) for f in release.files],
        }
        return json.dumps(document).encode()

    def _file_entry(self, f: DistFile) -> dict:
        return {
            "filename": f.filename,
            "url": f"{self.url}/files/{f.filename}",
            "digests": {"sha256": hashlib.sha256(f.data).hexdigest()},
            "size": len(f.data),
            "packagetype": "bdist_wheel" if f.filename.endswith(".whl") else "sdist",
        }

    def _simple_page(self, key: str) -> str | None:
        releases = self._releases.get(key)
        if releases is None:
            return None
        anchors = []
        for release in releases.values():
            for f in release.files:
                attrs = f'href="/files/{f.filename}#sha256={hashlib.sha256(f.data).hexdigest()}"'
                if f.serve_metadata:
                    digest = hashlib.sha256(f.metadata).hexdigest()
                    attrs += f' data-core-metadata="sha256={digest}" data-dist-info-metadata="sha256={digest}"'
                anchors.append(f"<a {attrs}>{html.escape(f.filename)}</a><br/>")
        return "<!DOCTYPE html><html><body>\n" + "\n".join(anchors) + "\n</body></html>\n"

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        path = request.path
        with self._lock:
            self.requests.append(path)
            fault = next((f for pattern, f in self._faults if fnmatch.fnmatchcase(path, pattern)), None)
        if fault and fault.delay:
            await asyncio.sleep(fault.delay)
        status, body, content_type = self._answer(request)
        if fault:
            status = fault.status
            body = fault.body if fault.body is not None else body
            content_type = fault.content_type or content_type
        return web.Response(status=status, body=body, headers={"Content-Type": content_type})

    def _answer(self, request: web.Request) -> tuple[int, bytes, str]:
        info = request.match_info
        not_found = (404, b'{"message": "Not Found"}', "application/json")
        with self._lock:
            route = request.match_info.route.name
            if route == "project":
                key = normalize(info["name"])
                body = self._documents.get((key, None))
                body = self._project_document(key) if body is None else body
                return (200, body, "application/json") if body is not None else not_found
            if route == "version":
                key, version = normalize(info["name"]), info["version"]
                body = self._documents.get((key, version))
                body = self._version_document(key, version) if body is None else body
                return (200, body, "application/json") if body is not None else not_found
            if route == "simple-root":
                links = "".join(f'<a href="/simple/{key}/">{key}</a><br/>' for key in self._releases)
                return 200, f"<!DOCTYPE html><html><body>{links}</body></html>".encode(), "text/html"
            if route == "simple":
                page = self._simple_page(normalize(info["name"]))
                return (200, page.encode(), "text/html") if page is not None else (404, b"Not Found", "text/plain")
            if route == "file":
                filename = info["filename"]
                if filename.endswith(".metadata"):
                    f = self._files.get(filename[: -len(".metadata")])
                    if f is not None and f.serve_metadata:
                        return 200, f.metadata, "application/octet-stream"
                elif (f := self._files.get(filename)) is not None:
                    return 200, f.data, "application/octet-stream"
        return 404, b"Not Found", "text/plain"

    # --- life cycle ---------------------------------------------------------------------------

    def start(self) -> LocalIndex:
        ready = threading.Event()
        failure: list[BaseException] = []

        async def serve() -> None:
            app = web.Application()
            app.router.add_get("/pypi/{name}/json", self._handle, name="project")
            app.router.add_get("/pypi/{name}/{version}/json", self._handle, name="version")
            app.router.add_get("/simple/", self._handle, name="simple-root")
            app.router.add_get("/simple/{name}/", self._handle, name="simple")
            app.router.add_get("/files/{filename}", self._handle, name="file")
            app.router.add_route("*", "/{tail:.*}", self._handle, name="other")
            self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.5)
            await self._runner.setup()
            site = web.TCPSite(self._runner, "127.0.0.1", 0)
            await site.start()
            self.port = site._server.sockets[0].getsockname()[1]

        async def finish() -> None:
            await self._runner.cleanup()
            # Answers still held back by a `delay` fault end here rather than outliving the loop.
            pending = asyncio.all_tasks() - {asyncio.current_task()}
            for task in pending:
                task.cancel()
            await asyncio.gather(*pending, return_exceptions=True)

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                loop.run_until_complete(serve())
            except BaseException as exc:  # handed to start(), which raises it in the caller
                failure.append(exc)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(finish())
                loop.close()

        self._thread = threading.Thread(target=run, name="local-index", daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("the local index did not start within 10 s")
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._thread = None

    def __enter__(self) -> LocalIndex:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
