"""WebSocketClient leaves no reference or block behind: every public method, against a real Business
Layer on 127.0.0.1, and each of the 46 handlers on the fake window."""

import asyncio
import email.utils
import json
import threading
import time

import pytest
import websockets
from fake_window import FakeWindow
from linkwire_peers import BusinessLayer, Window
from PySide6.QtWidgets import QMessageBox
from refcounts import assert_no_leak, needs_debug_interpreter
from test_handlers import HANDLERS
from zentrivo_master.ide.gui import linkwire, monaco_editor
from zentrivo_master.ide.gui.utils import decorators_pyside6_threadsafe

pytestmark = needs_debug_interpreter


# --- the handlers -----------------------------------------------------------------------------------


class Editor:
    def __init__(self, workbook_id):
        self.workbook_id = workbook_id

    def set_debug_line(self, line):
        pass


class Timer:
    """QTimer for the debug-line highlight: runs the callback at once."""

    @staticmethod
    def singleShot(delay, callback):
        callback()


class MessageBox:
    """QMessageBox for message_ide: every call answered, nothing shown."""

    Icon = QMessageBox.Icon
    StandardButton = QMessageBox.StandardButton

    def __init__(self, parent):
        pass

    def __getattr__(self, name):
        return lambda *args: None


# A message carrying every field some handler reads, so that each takes its full path.
MESSAGE = {
    "type": "any",
    "workbook_id": "wb1",
    "name": "Book1",
    "old_name": "Book1",
    "new_name": "Book2",
    "modules": {"main": "x = 1\n", "util": "y = 2\n"},
    "workbooks": [{"id": "wb1", "name": "Book1", "modules": {"main": "x = 1\n"}}, {"id": "wb2", "name": "Book2"}],
    "module_name": "main",
    "code": "x = 1\n",
    "success": True,
    "content": "\nline one\nline two\n",
    "color": "#123456",
    "source": "ide",
    "function_name": "main",
    "error": "ZeroDivisionError",
    "package_name": "numpy",
    "status": "installed",
    "message": "Done: " + "x" * 60,
    "from_client": "Book1",
    "packages": {"numpy": "2.0"},
    "package_errors": {"scipy": "not found"},
    "python_paths": ["/opt/site"],
    "deps": [{"name": "numpy", "version": "2.0"}],
    "object_id": "Sheet1",
    "event_name": "on_change",
    "functions": [{"name": "main"}],
    "action": "add",
    "objects": [{"id": "o1"}],
    "watchdog_port": 8765,
    "auth_token": "secret",
}
# Second paths: failures, filtered sources and absent fields.
VARIANTS = [
    ("module_saved", {"success": False}),
    ("module_deleted", {"success": False}),
    ("register_handler_result", {"success": False}),
    ("unregister_handler_result", {"success": False}),
    ("execution_result", {"success": False}),
    ("setting_saved", {"success": False}),
    ("stdout", {"source": "addin"}),
    ("stderr", {"content": "\n"}),
    ("module_list", {"modules": ["main", "util"]}),
    ("workbook_packages_update", {"packages": None}),
    ("message_ide", {"message": 42}),
]


@pytest.fixture
def handler_window(monkeypatch):
    monkeypatch.setattr(monaco_editor, "MonacoEditor", Editor)
    monkeypatch.setattr(linkwire, "QTimer", Timer)
    monkeypatch.setattr(linkwire, "QMessageBox", MessageBox)
    window = FakeWindow()
    window._debug_active, window._current_debug_workbook = True, "wb1"
    window._console_source_filter = "ide_only"
    window.package_manager.current_workbook = "wb1"
    window.editor_tabs.tabs = [("main.py", Editor("wb1"))]
    return window


def run_handler(client, window, name, data):
    """The handler body on this thread, each time with a fresh message, as the receive loop gives it."""
    body = getattr(type(client), f"_handle_{name}").__wrapped__

    def call():
        window._pending_debug_line = {"workbook_id": "wb1", "module_name": "main", "line": 3}
        body(client, dict(data))
        window.calls.clear()

    return call


@pytest.mark.parametrize("name", [suffix for suffix, _ in HANDLERS])
def test_handler_leaks_nothing(handler_window, name):
    client = linkwire.WebSocketClient(handler_window)
    assert_no_leak(run_handler(client, handler_window, name, MESSAGE))


@pytest.mark.parametrize("name, change", VARIANTS)
def test_handler_on_its_other_paths_leaks_nothing(handler_window, name, change):
    client = linkwire.WebSocketClient(handler_window)
    assert_no_leak(run_handler(client, handler_window, name, {**MESSAGE, **change}))


def test_refused_argument_leaks_nothing(handler_window):
    client = linkwire.WebSocketClient(handler_window)
    body = linkwire.WebSocketClient._handle_stdout.__wrapped__

    def refused():
        with pytest.raises(TypeError):
            body(client, ["not", "a", "dict"])

    assert_no_leak(refused)


# --- the public methods against a Business Layer ---------------------------------------------------------
# Qt is a release build: its event processing drops references that the debug total counted, by an
# amount that depends on how often it polls. With no application instance, the host's decorator runs
# notices and handlers in the calling thread (the worker's), so the paths below stay out of Qt.


class NoApplication:
    @staticmethod
    def instance():
        return None


@pytest.fixture
def without_qt(monkeypatch):
    monkeypatch.setattr(decorators_pyside6_threadsafe, "QCoreApplication", NoApplication)


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)


@pytest.fixture
def business_layer(monkeypatch):
    # The server dates each handshake; the stdlib keeps a little per distinct second, so the total
    # would grow with the seconds a test lasts. A fixed date keeps that out.
    monkeypatch.setattr(email.utils, "formatdate", lambda *args, **kwargs: "Sun, 13 Dec 2026 05:00:00 GMT")
    with BusinessLayer() as server:
        yield server


@pytest.fixture
def window():
    return Window()


def connect(window, business_layer):
    """A started client, once both ends have the connection."""
    client = linkwire.WebSocketClient(window, "127.0.0.1", business_layer.port)
    client.start()
    wait_until(lambda: client.is_connected() and bool(window.status_messages()) and bool(business_layer.connections))
    return client


@pytest.fixture
def connected(without_qt, window, business_layer):
    client = connect(window, business_layer)
    yield client
    client.stop()


def test_construction_and_state_queries_leak_nothing(window):
    client = linkwire.WebSocketClient(window, "127.0.0.1", 8000)
    assert_no_leak(lambda: linkwire.WebSocketClient(window, "127.0.0.1", 8000))
    assert_no_leak(lambda: (client.connected, client.is_connected()))


def test_start_and_stop_leak_nothing_beyond_a_plain_session(without_qt, window, business_layer):
    """A start/stop cycle costs what a bare websockets session on a thread of its own costs (the
    server's handshake, for one, fills a date cache)."""

    def server_done():
        wait_until(lambda: bool(business_layer.close_codes))
        del business_layer.connections[:], business_layer.paths[:], business_layer.close_codes[:]

    def cycle():
        connect(window, business_layer).stop()
        server_done()
        window.calls.clear()

    def plain_session():
        async def session():
            async with websockets.connect(f"ws://127.0.0.1:{business_layer.port}/ws/ide/main_ide"):
                pass

        def run():
            loop = asyncio.new_event_loop()
            loop.run_until_complete(session())
            loop.close()

        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(5)
        server_done()

    assert_no_leak(cycle, baseline=plain_session, calls=10, rounds=3, warmup=5)


SENDS = {
    "send_message": lambda c: c.send_message({"type": "save_module", "name": "main", "lines": [1, 2]}),
    "send_text_message": lambda c: c.send_text_message('{"type": "raw"}'),
    "sendTextMessage": lambda c: c.sendTextMessage("plain text"),
}


@pytest.mark.parametrize("send", SENDS.values(), ids=SENDS.keys())
def test_sends_leak_nothing_beyond_the_frame_sent(connected, business_layer, send):
    def call():
        send(connected)
        business_layer.next_frame()

    def same_frame_sent_directly():
        asyncio.run_coroutine_threadsafe(connected.ws.send('{"type": "raw"}'), connected._loop).result(5)
        business_layer.next_frame()

    assert_no_leak(call, baseline=same_frame_sent_directly)


def test_sends_when_not_connected_leak_nothing(window):
    client = linkwire.WebSocketClient(window)
    assert_no_leak(lambda: [send(client) for send in SENDS.values()])


def answer(text):
    request = json.loads(text)
    return [json.dumps({"type": "answer", "request_id": request["request_id"], "value": [1, 2, 3]})]


@pytest.mark.parametrize("answered", [True, False], ids=["answered", "timed-out"])
def test_requests_leak_nothing(connected, business_layer, answered):
    business_layer.respond = answer if answered else None
    responses = []

    def request():
        connected.send_and_wait_response({"type": "ask"}, responses.append, "answer", 0.01)
        business_layer.next_frame()
        wait_until(lambda: bool(responses))
        responses.clear()

    assert_no_leak(request, calls=20)
    wait_until(lambda: connected._pending_requests == {})


def test_inbound_frames_leak_nothing(connected, business_layer, window):
    def frames():
        business_layer.send({"type": "stdout", "content": "out\n"}, {"type": "no_such_kind"}, "not json")
        wait_until(lambda: bool(window.console_texts()))
        window.calls.clear()

    assert_no_leak(frames, calls=20)
