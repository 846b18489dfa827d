"""Debugger, settings and IDE control handlers, including the add-in's modal message."""

import logging

import pytest
from PySide6.QtWidgets import QMessageBox

from fake_window import client, handle, window  # noqa: F401  (fixtures)
from zentrivo_master.ide.gui import linkwire

LOGGER = "zentrivo_master.ide.gui.linkwire"


def log_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize(
    "active, data, enters_debugging",
    [
        (False, {"workbook_id": "wb1", "line": 3}, True),
        (True, {"workbook_id": "wb1", "line": 3}, False),
        (False, {"line": 3}, False),
        (False, {"workbook_id": "", "line": 3}, False),
    ],
)
def test_debug_paused_is_forwarded_then_enters_debugging_once(client, window, active, data, enters_debugging):
    window._debug_active = active
    handle(client, "debug_paused", data)
    expected = [("_handle_debug_paused", (data,), {})]
    if enters_debugging:
        expected.append(("_set_debug_state", (True, data["workbook_id"]), {}))
    assert window.calls == expected
    assert window.calls[0][1][0] is data


def test_setting_saved_and_show_ide(client, window, caplog):
    caplog.set_level(logging.DEBUG)
    handle(client, "setting_saved", {"key": "ignored", "success": False})
    handle(client, "show_ide", {})
    assert log_lines(caplog) == [
        ("DEBUG", "[IDE] Setting saved successfully"),
        ("INFO", "[IDE] Received show_ide message"),
    ]
    assert window.calls == [("show_and_focus", (), {})]


@pytest.mark.parametrize(
    "data, port, token",
    [
        ({"watchdog_port": 41234, "auth_token": "s3cret-token"}, 41234, "s3cret-token"),
        ({}, 0, ""),
    ],
)
def test_watchdog_info_is_stored_and_the_token_never_logged(client, window, caplog, data, port, token):
    window.watchdog_port, window.auth_token = 1, "old"
    caplog.set_level(logging.DEBUG)
    handle(client, "watchdog_info", data)
    assert (window.watchdog_port, window.auth_token) == (port, token)
    assert type(window.watchdog_port) is int
    assert log_lines(caplog) == [("INFO", f"[IDE] Received watchdog info: port={port}")]
    assert "s3cret" not in caplog.text


class FakeMessageBox:
    Icon = QMessageBox.Icon
    StandardButton = QMessageBox.StandardButton
    shown = []

    def __init__(self, parent):
        self.calls = [("QMessageBox", parent)]
        FakeMessageBox.shown.append(self)

    def __getattr__(self, name):
        return lambda *args: self.calls.append((name, *args))


@pytest.fixture
def message_boxes(monkeypatch):
    monkeypatch.setattr(FakeMessageBox, "shown", [])
    monkeypatch.setattr(linkwire, "QMessageBox", FakeMessageBox)
    return FakeMessageBox.shown


@pytest.mark.parametrize(
    "data, text, logged",
    [
        (
            {"message": "Hello from Book1", "from_client": "addin-7"},
            "Hello from Book1",
            "[IDE] Received message_ide from addin-7: Hello from Book1...",
        ),
        ({"message": "x" * 120}, "x" * 120, "[IDE] Received message_ide from Unknown: " + "x" * 50 + "..."),
        ({"message": None, "from_client": None}, "", "[IDE] Received message_ide from None: ..."),
        ({}, "", "[IDE] Received message_ide from Unknown: ..."),
        ({"message": 12345}, "12345", "[IDE] Received message_ide from Unknown: 12345..."),
    ],
)
def test_message_ide_shows_a_modal_box_parented_to_the_window(
    client, window, caplog, message_boxes, data, text, logged
):
    caplog.set_level(logging.DEBUG)
    handle(client, "message_ide", data)
    assert log_lines(caplog) == [("INFO", logged)]
    [box] = message_boxes
    assert box.calls == [
        ("QMessageBox", window),
        ("setWindowTitle", "Message from Addin"),
        ("setText", text),
        ("setIcon", QMessageBox.Icon.Information),
        ("setStandardButtons", QMessageBox.StandardButton.Ok),
        ("exec",),
    ]
    assert window.calls == []
