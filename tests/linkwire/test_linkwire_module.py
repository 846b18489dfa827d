"""What importing the module gives: its namespace in load order and the class body."""

import inspect
import subprocess
import sys
import textwrap
import typing

import PySide6.QtCore
import PySide6.QtWidgets
import websockets
import websockets.exceptions

from zentrivo_master.ide.gui import linkwire
from zentrivo_master.ide.gui.settings_actions import OutputLevel
from zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe import run_in_qt_thread
from zentrivo_master.logging_config import get_logger

Client = linkwire.WebSocketClient

CLASS_BODY = [
    "__init__",
    "start",
    "stop",
    "_run_event_loop",
    "connected",
    "_connect_and_listen",
    "_reconnect",
    "send_message",
    "_async_send",
    "send_text_message",
    "sendTextMessage",
    "_async_send_text",
    "is_connected",
    "send_and_wait_response",
    "_check_timeout",
    "_try_handle_response",
    "_invoke_callback_in_qt_thread",
    "_setup_message_handlers",
    "_handle_message",
    "_on_connected",
    "_on_connected_qt",
    "_on_disconnected",
    "_on_disconnected_qt",
    "_on_reconnecting",
    "_on_reconnecting_qt",
]
COROUTINES = {
    "_connect_and_listen",
    "_reconnect",
    "_async_send",
    "_async_send_text",
    "_check_timeout",
    "_handle_message",
}
DECORATED = {"_invoke_callback_in_qt_thread", "_on_connected_qt", "_on_disconnected_qt", "_on_reconnecting_qt"}


def test_module_namespace_in_load_order():
    names = [n for n in vars(linkwire) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "asyncio",
        "json",
        "threading",
        "uuid",
        "Callable",
        "Dict",
        "Optional",
        "Any",
        "websockets",
        "ConnectionClosed",
        "QTimer",
        "QMessageBox",
        "run_in_qt_thread",
        "OutputLevel",
        "get_logger",
        "logger",
        "WebSocketClient",
    ]
    assert (linkwire.Callable, linkwire.Dict, linkwire.Optional, linkwire.Any) == (
        typing.Callable,
        typing.Dict,
        typing.Optional,
        typing.Any,
    )
    assert linkwire.websockets is websockets
    assert linkwire.ConnectionClosed is websockets.exceptions.ConnectionClosed
    assert linkwire.QTimer is PySide6.QtCore.QTimer and linkwire.QMessageBox is PySide6.QtWidgets.QMessageBox
    assert linkwire.run_in_qt_thread is run_in_qt_thread and linkwire.OutputLevel is OutputLevel
    assert linkwire.get_logger is get_logger
    assert linkwire.logger is get_logger("zentrivo_master.ide.gui.linkwire")
    assert linkwire.__doc__ == (
        "\nWebSocket Client for Zentrivo IDE.\n\n"
        "This module provides a threaded WebSocket client that runs independently of Qt's\n"
        "event loop, preventing modal dialogs from blocking keepalive messages.\n"
    )


def test_class_body_in_definition_order():
    members = [n for n in vars(Client) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert members[: len(CLASS_BODY)] == CLASS_BODY
    assert len(members) == len(CLASS_BODY) + 46 and all(n.startswith("_handle_") for n in members[len(CLASS_BODY) :])
    assert Client.__bases__ == (object,) and Client.__module__ == "zentrivo_master.ide.gui.linkwire"
    assert Client.__doc__.splitlines() == [
        "",
        "    Threaded WebSocket client for IDE communication with Business Layer.",
        "",
        "    Runs in a separate thread to avoid blocking Qt's main event loop.",
        "    This prevents keepalive timeout issues when modal dialogs are open.",
        "    ",
    ]


def test_member_kinds():
    body = vars(Client)
    assert {n for n in CLASS_BODY if inspect.iscoroutinefunction(body[n])} == COROUTINES
    assert {n for n in body if hasattr(body[n], "__wrapped__")} == DECORATED | {
        n for n in body if n.startswith("_handle_") and n != "_handle_message"
    }
    assert isinstance(body["connected"], property) and body["connected"].__doc__ is None
    assert body["_on_connected_qt"].__wrapped__.__qualname__ == "WebSocketClient._on_connected_qt"


def test_docstrings():
    def doc_lines(name):
        return [line.strip() for line in getattr(Client, name).__doc__.strip().splitlines()]

    assert doc_lines("__init__") == [
        "Initialize WebSocket client.",
        "",
        "Args:",
        "main_window: Reference to MainWindow for UI updates",
        "host: WebSocket server host",
        "port: WebSocket server port",
    ]
    assert doc_lines("start") == ["Start the WebSocket client in a separate thread."]
    assert doc_lines("stop") == ["Stop the WebSocket client."]
    assert doc_lines("is_connected") == ["Check if connected to server."]
    assert doc_lines("send_message") == [
        "Send a message to the server.",
        "",
        "Thread-safe: can be called from Qt thread.",
    ]
    assert doc_lines("send_text_message") == [
        "Send a raw text message to the server.",
        "",
        "Thread-safe: can be called from Qt thread.",
        "For backwards compatibility with existing code using websocket.sendTextMessage().",
    ]
    assert doc_lines("sendTextMessage") == ["Alias for send_text_message for backwards compatibility."]
    assert doc_lines("send_and_wait_response") == [
        "Send a message and register a callback for the response.",
        "",
        "This is ASYNCHRONOUS - it does NOT block. The callback is called",
        "when the response arrives (or on timeout).",
        "",
        "Args:",
        "message: The message to send (will add request_id if not present)",
        "callback: Function to call with the response dict",
        "response_type: Expected response message type (optional)",
        "timeout: Timeout in seconds",
        "",
        "Returns:",
        "The request_id used for this request",
    ]
    assert doc_lines("_setup_message_handlers") == ["Setup message type to handler mapping."]
    assert doc_lines("_handle_message") == [
        "Top-level message handler.",
        "",
        "1. Parse JSON",
        "2. Try to handle as response to pending request",
        "3. Dispatch to handler based on message type",
    ]


def test_rebound_globals_are_used_on_the_next_call(monkeypatch):
    client = Client(object())
    monkeypatch.setattr(linkwire, "uuid", type("U", (), {"uuid4": staticmethod(lambda: "fixed-id")}))
    assert client.send_and_wait_response({}, print) == "fixed-id"
    monkeypatch.setattr(linkwire, "logger", None)
    try:
        client.send_message({})
    except AttributeError as e:
        assert "'NoneType' object has no attribute 'warning'" in str(e)
    else:
        raise AssertionError("the rebound logger was not used")


def test_import_fails_when_a_host_module_is_missing(tmp_path):
    """All imports are unconditional: without the host's decorator module the import fails."""
    script = textwrap.dedent("""
        import sys
        sys.modules["zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe"] = None
        try:
            import zentrivo_master.ide.gui.linkwire
        except ImportError as e:
            print("ImportError")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ImportError", out.stderr


def test_signatures_read_like_the_equivalent_defs():
    def signature(name):
        return str(inspect.signature(getattr(Client, name)))

    assert signature("__init__") == "(self, main_window, host: str = 'localhost', port: int = 8000)"
    assert signature("send_and_wait_response") == (
        "(self, message: dict, callback: Callable[[dict], NoneType], response_type: str | None = None, "
        "timeout: float = 30.0) -> str"
    )
    assert signature("_on_reconnecting_qt") == "(self, attempt: int, delay: float)"  # through the decorator
    handlers = [n for n in vars(Client) if n.startswith("_handle_") and n != "_handle_message"]
    assert len(handlers) == 46 and {signature(n) for n in handlers} == {"(self, data: dict)"}
