"""Editor assistance, event handler and registry handlers: what reaches the panels, and what is logged."""

import logging

import pytest

from fake_window import SIMPLE, client, handle, window  # noqa: F401  (fixtures)

LOGGER = "zentrivo_master.ide.gui.linkwire"


@pytest.mark.parametrize(
    "handler, data, console",
    [
        (
            "register_handler_result",
            {"object_id": "Sheet1", "event_name": "change", "success": True},
            [("Handler registered: Sheet1.change", SIMPLE)],
        ),
        (
            "register_handler_result",
            {"object_id": "Sheet1", "event_name": "change"},
            [("Failed to register handler: Sheet1.change", "#ff6b6b", SIMPLE)],
        ),
        ("register_handler_result", {"success": False}, [("Failed to register handler: None.None", "#ff6b6b", SIMPLE)]),
        (
            "unregister_handler_result",
            {"object_id": "Book", "event_name": "open", "success": "yes"},
            [("Handler unregistered: Book.open", SIMPLE)],
        ),
        (
            "unregister_handler_result",
            {"object_id": "Book", "event_name": "open", "success": 0},
            [("Failed to unregister handler: Book.open", "#ff6b6b", SIMPLE)],
        ),
    ],
)
def test_handler_registration_results_go_to_the_console(client, window, handler, data, console):
    handle(client, handler, data)
    assert window.console() == console
    assert len(window.calls) == 1


def test_panel_updates_pass_the_message_on_and_log(client, window, caplog):
    caplog.set_level(logging.DEBUG)
    state = {"type": "event_manager_state", "workbook_id": "wb1", "handlers": []}
    update = {"type": "object_registry_update", "workbook_id": "wb1", "action": "added", "object": {}}
    functions, objects = [{"name": "f"}], [{"id": 1}]
    handle(client, "event_manager_state", state)
    handle(client, "published_functions_state", {"workbook_id": "wb1", "functions": functions})
    handle(client, "object_registry_update", update)
    handle(client, "object_registry_response", {"workbook_id": "wb1", "objects": objects})

    assert window.calls == [
        ("event_manager.update_state", ("wb1", state), {}),
        ("function_publisher.update_publications_from_server", ("wb1", functions), {}),
        ("object_inspector.handle_registry_update", ("wb1", "added", update), {}),
        ("object_inspector.handle_registry_response", ("wb1", objects), {}),
    ]
    passed_on = [window.calls[0][1][1], window.calls[1][1][1], window.calls[2][1][2], window.calls[3][1][1]]
    assert all(a is b for a, b in zip(passed_on, [state, functions, update, objects], strict=True))
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("DEBUG", "[IDE] Updated event manager state for workbook: wb1"),
        ("DEBUG", "[IDE] Updated published functions for workbook: wb1"),
        ("DEBUG", "[IDE] Handled object_registry_update: added for wb1"),
        ("DEBUG", "[IDE] Handled object_registry_response for wb1"),
    ]


def test_lists_default_to_empty(client, window):
    handle(client, "published_functions_state", {"workbook_id": "wb1"})
    handle(client, "object_registry_response", {"workbook_id": "wb1"})
    assert [args for _, args, _ in window.calls] == [("wb1", []), ("wb1", [])]


@pytest.mark.parametrize(
    "handler, data",
    [
        ("event_manager_state", {"handlers": []}),
        ("published_functions_state", {"workbook_id": "", "functions": [1]}),
        ("object_registry_update", {"workbook_id": "wb1"}),
        ("object_registry_update", {"action": "added"}),
        ("object_registry_response", {"objects": [1]}),
    ],
)
def test_panel_updates_without_workbook_or_action_do_nothing(client, window, caplog, handler, data):
    caplog.set_level(logging.DEBUG)
    handle(client, handler, data)
    assert window.calls == []
    assert [r for r in caplog.records if r.name == LOGGER] == []
