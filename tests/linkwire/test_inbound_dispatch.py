"""Inbound dispatch: parsing, response matching, routing by type, and frames that are not what they should be."""

import asyncio
import logging

import pytest

from linkwire_peers import LOGGER, FastSleep
from zentrivo_master.ide.gui import linkwire

TABLE = [
    ("watchdog_info", "_handle_watchdog_info"),
    ("workbook_connected", "_handle_workbook_connected"),
    ("workbook_disconnected", "_handle_workbook_disconnected"),
    ("workbook_name_changed", "_handle_workbook_name_changed"),
    ("workbook_list", "_handle_workbook_list"),
    ("module_content", "_handle_module_content"),
    ("module_deleted", "_handle_module_deleted"),
    ("module_saved", "_handle_module_saved"),
    ("module_list", "_handle_module_list"),
    ("all_modules", "_handle_all_modules"),
    ("pip_output", "_handle_pip_output"),
    ("get_package_versions_response", "_handle_package_versions_response"),
    ("get_package_extras_response", "_handle_package_extras_response"),
    ("get_package_info_response", "_handle_package_info_response"),
    ("workbook_packages_update", "_handle_workbook_packages_update"),
    ("package_install_progress", "_handle_package_install_progress"),
    ("package_installation_complete", "_handle_package_installation_complete"),
    ("resolved_deps_response", "_handle_resolved_deps_response"),
    ("package_paths_updated", "_handle_package_paths_updated"),
    ("stdout", "_handle_stdout"),
    ("stderr", "_handle_stderr"),
    ("result_output", "_handle_result_output"),
    ("execution_result", "_handle_execution_result"),
    ("completion_response", "_handle_completion_response"),
    ("signature_help_response", "_handle_signature_help_response"),
    ("hover_response", "_handle_hover_response"),
    ("diagnostic_response", "_handle_diagnostic_response"),
    ("event_manager_state", "_handle_event_manager_state"),
    ("register_handler_result", "_handle_register_handler_result"),
    ("unregister_handler_result", "_handle_unregister_handler_result"),
    ("save_event_config_response", "_handle_save_event_config_response"),
    ("validate_handler_response", "_handle_validate_handler_response"),
    ("published_functions_state", "_handle_published_functions_state"),
    ("object_registry_update", "_handle_object_registry_update"),
    ("object_registry_response", "_handle_object_registry_response"),
    ("debug_paused", "_handle_debug_paused"),
    ("debug_exception", "_handle_debug_exception"),
    ("debug_resumed", "_handle_debug_resumed"),
    ("debug_terminated", "_handle_debug_terminated"),
    ("debug_evaluate_result", "_handle_debug_evaluate_result"),
    ("all_settings_response", "_handle_all_settings_response"),
    ("settings_response", "_handle_settings_response"),
    ("setting_saved", "_handle_setting_saved"),
    ("show_ide", "_handle_show_ide"),
    ("message_ide", "_handle_message_ide"),
    ("log_to_console", "_handle_log_to_console"),
]


@pytest.fixture
def client(window):
    return linkwire.WebSocketClient(window)


def handle(client, raw):
    asyncio.run(client._handle_message(raw))


def test_message_handlers_table_is_built_from_the_instance(client):
    assert list(client.MESSAGE_HANDLERS.items()) == [(t, getattr(client, name)) for t, name in TABLE]
    stdout = client.MESSAGE_HANDLERS["stdout"]
    assert stdout.__self__ is client and stdout.__func__ is vars(linkwire.WebSocketClient)["_handle_stdout"]

    seen = []
    client._handle_stdout = seen.append
    client._setup_message_handlers()
    handle(client, '{"type": "stdout", "content": "x", "extra": [1]}')
    assert seen == [{"type": "stdout", "content": "x", "extra": [1]}]


def test_missing_handler_fails_construction(window):
    class Incomplete(linkwire.WebSocketClient):
        def __getattribute__(self, name):
            if name == "_handle_show_ide":
                raise AttributeError(name)
            return super().__getattribute__(name)

    with pytest.raises(AttributeError):
        Incomplete(window)


@pytest.fixture
def routed(client):
    """Replaces every handler by a recorder, so that routing is seen without the Qt hand-off."""
    calls = []
    for _, name in TABLE:
        setattr(client, name, lambda data, name=name: calls.append((name, data)))
    client._setup_message_handlers()
    return calls


def unhashable_text():
    try:
        {}.get(["x"])
    except TypeError as e:
        return str(e)


@pytest.mark.parametrize(
    "raw, level, text, traceback",
    [
        ("not json", "ERROR", "Failed to parse message: Expecting value: line 1 column 1 (char 0)", False),
        (
            '{"type": "stdout"',
            "ERROR",
            "Failed to parse message: Expecting ',' delimiter: line 1 column 18 (char 17)",
            False,
        ),
        ("5", "ERROR", "Error handling message: 'int' object has no attribute 'get'", True),
        ("[1, 2]", "ERROR", "Error handling message: 'list' object has no attribute 'get'", True),
        ('"stdout"', "ERROR", "Error handling message: 'str' object has no attribute 'get'", True),
        ('{"type": ["x"]}', "ERROR", f"Error handling message: {unhashable_text()}", True),
        ('{"type": "no_such_kind"}', "WARNING", "No handler for message type: no_such_kind", False),
        ('{"content": "no type"}', "WARNING", "No handler for message type: None", False),
        (
            '{"type": "package_versions_response"}',
            "WARNING",
            "No handler for message type: package_versions_response",
            False,
        ),
        ('{"type": "STDOUT"}', "WARNING", "No handler for message type: STDOUT", False),
        ('{"type": 3}', "WARNING", "No handler for message type: 3", False),
    ],
)
def test_bad_frames_are_logged_and_dropped(routed, client, caplog, raw, level, text, traceback):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    handle(client, raw)

    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname, record.getMessage()) == (level, f"[WebSocketClient] {text}")
    assert bool(record.exc_info) is traceback
    if traceback:
        assert str(record.exc_info[1]) == text.removeprefix("Error handling message: ")
    assert routed == []


def test_known_types_are_matched_exactly(routed, client):
    handle(client, '{"type": "get_package_versions_response", "versions": []}')
    handle(client, '{"type": "log_to_console", "content": "c"}')
    assert routed == [
        ("_handle_package_versions_response", {"type": "get_package_versions_response", "versions": []}),
        ("_handle_log_to_console", {"type": "log_to_console", "content": "c"}),
    ]


def test_hand_off_that_raises_is_logged_with_traceback(client, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def refuse(data):
        raise RuntimeError("queue full")

    client.MESSAGE_HANDLERS["stdout"] = refuse
    handle(client, '{"type": "stdout"}')

    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname, record.getMessage()) == ("ERROR", "[WebSocketClient] Error handling message: queue full")
    assert isinstance(record.exc_info[1], RuntimeError)


def test_pending_request_takes_precedence_over_its_type(routed, client):
    answers = []
    client._invoke_callback_in_qt_thread = lambda callback, data: answers.append((callback, data))
    client._pending_requests["r1"] = {"callback": print, "response_type": None}
    client._pending_requests["r2"] = {"callback": repr, "response_type": "stdout"}

    handle(client, '{"type": "stdout", "request_id": "r1", "content": "a"}')
    handle(client, '{"type": "stderr", "request_id": "r2"}')
    handle(client, '{"type": "stdout", "request_id": "r2"}')
    handle(client, '{"type": "stdout", "request_id": ""}')

    assert answers == [
        (print, {"type": "stdout", "request_id": "r1", "content": "a"}),
        (repr, {"type": "stdout", "request_id": "r2"}),
    ]
    assert routed == [
        ("_handle_stderr", {"type": "stderr", "request_id": "r2"}),
        ("_handle_stdout", {"type": "stdout", "request_id": ""}),
    ]
    assert client._pending_requests == {}


def test_expected_type_is_compared_with_not_equal(client):
    """The expected type is tested with `!=` itself: a type that is unequal even to itself (NaN,
    reaching the entry as the very same object) is not the expected response, so the request keeps
    waiting."""
    answers = []
    client._invoke_callback_in_qt_thread = lambda callback, data: answers.append(data)
    nan = float("nan")
    entry = {"callback": print, "response_type": nan}
    client._pending_requests["r"] = entry

    assert client._try_handle_response({"type": nan, "request_id": "r"}) is False
    assert answers == [] and client._pending_requests == {"r": entry}


def test_bad_input_over_a_live_connection_never_ends_it(connected, window, business_layer, qtbot, log, monkeypatch):
    """Every kind of bad frame is logged and dropped while the connection stays up; a faulty
    handler body stays on the GUI thread. A binary frame is a connection error: the client
    reconnects and goes on working."""
    monkeypatch.setattr(linkwire, "asyncio", FastSleep())
    original = window.log_to_console

    def log_to_console(text, *args, **kwargs):
        if text == "explode":
            raise ValueError("window failed")
        original(text, *args, **kwargs)

    window.log_to_console = log_to_console
    window.calls.clear()

    business_layer.send(
        "{broken",
        "7",
        "[]",
        {"type": "nope"},
        {"no": "type"},
        {"type": "stdout", "content": "explode"},
        {"type": "stdout", "content": "still here"},
    )
    qtbot.waitUntil(lambda: window.console_texts() == ["still here"], timeout=5000)
    assert len(business_layer.connections) == 1 and connected.is_connected()

    business_layer.send(b"\x00binary")
    qtbot.waitUntil(lambda: len(business_layer.connections) == 2 and connected.is_connected(), timeout=5000)
    business_layer.send({"type": "stdout", "content": "after reconnect"})
    qtbot.waitUntil(lambda: "after reconnect" in window.console_texts(), timeout=5000)

    messages = [m for _, m in log()]
    assert messages.index("[WebSocketClient] No handler for message type: None") > messages.index(
        "[WebSocketClient] No handler for message type: nope"
    )
    assert (
        "[WebSocketClient] Failed to parse message: Expecting property name enclosed in double quotes: "
        "line 1 column 2 (char 1)" in messages
    )
    assert (
        "ERROR",
        "[WebSocketClient] Connection error: Argument 'raw_message' has incorrect type (expected str, got bytes)",
    ) in log()
