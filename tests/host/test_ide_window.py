"""The demo's IDE window: each member the Business Layer client uses, with its visible and recorded effect."""

import threading

import pytest
from PySide6.QtCore import QTimer
from PySide6.QtGui import QImage
from PySide6.QtWidgets import QMessageBox

from demo.ide_window import IdeWindow, rendered_lines
from zentrivo_master.ide.gui.monaco_editor import MonacoEditor
from zentrivo_master.ide.gui.settings_actions import OutputLevel
from zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe import run_in_qt_thread

WB = "wb-1"
CODE = "a = 1\nb = 2\nc = 3\n"
SIMPLE, DETAILED = OutputLevel.SIMPLE, OutputLevel.DETAILED


@pytest.fixture
def window(qtbot):
    w = IdeWindow()
    qtbot.addWidget(w)
    return w


def open_book(w):
    w.project_explorer.add_workbook(WB, "Book1.xlsx")
    w.add_editor_tab("main", CODE, WB)


def explorer_label(w):
    return w.project_explorer._workbook_items[WB].text(0)


# (id, setup, call, recorded event, effect on the window)
CASES = (
    [
        (
            "console-detailed",
            None,
            lambda w: w.log_to_console("Connected to Zentrivo Server", level=DETAILED),
            ("console", "Connected to Zentrivo Server", None, DETAILED),
            lambda w: rendered_lines(w.console) == [("Connected to Zentrivo Server", None)],
        ),
        (
            "console-coloured",
            None,
            lambda w: w.log_to_console("boom", "#ff6b6b", level=SIMPLE),
            ("console", "boom", "#ff6b6b", SIMPLE),
            lambda w: rendered_lines(w.console) == [("boom", "#ff6b6b")],
        ),
        (
            "status",
            None,
            lambda w: w.statusBar().showMessage("Disconnected - Reconnecting..."),
            ("status", "Disconnected - Reconnecting..."),
            lambda w: w.statusBar().currentMessage() == "Disconnected - Reconnecting...",
        ),
        (
            "error-light",
            None,
            lambda w: w._show_error_light(),
            ("window", "_show_error_light", ()),
            lambda w: w.error_light_on,
        ),
        (
            "show-and-focus",
            None,
            lambda w: w.show_and_focus(),
            ("window", "show_and_focus", ()),
            lambda w: w.isVisible(),
        ),
        (
            "set-workbook-name",
            None,
            lambda w: w.set_workbook_name(WB, "Book1.xlsx"),
            ("window", "set_workbook_name", (WB, "Book1.xlsx")),
            lambda w: w.workbook_names[WB] == "Book1.xlsx",
        ),
        (
            "update-workbook-name",
            open_book,
            lambda w: w._update_workbook_name(WB, "Sales.xlsx"),
            ("window", "_update_workbook_name", (WB, "Sales.xlsx")),
            lambda w: explorer_label(w) == f"Sales.xlsx ({WB})",
        ),
        (
            "add-editor-tab",
            None,
            lambda w: w.add_editor_tab("main", CODE, WB),
            ("window", "add_editor_tab", ("main", CODE, WB)),
            lambda w: (
                (
                    w.editor_tabs.count(),
                    w.editor_tabs.tabText(0),
                    type(w.editor_tabs.widget(0)),
                    w.editor_tabs.widget(0).workbook_id,
                    w.editor_tabs.widget(0).get_code(),
                    list(w._synced_module_hashes[WB]),
                )
                == (1, "main.py", MonacoEditor, WB, CODE, ["main"])
            ),
        ),
        (
            "add-editor-tab-again",
            open_book,
            lambda w: w.add_editor_tab("main", "x = 0\n", WB),
            ("window", "add_editor_tab", ("main", "x = 0\n", WB)),
            lambda w: (w.editor_tabs.count(), w.editor_tabs.widget(0).get_code()) == (1, "x = 0\n"),
        ),
        (
            "close-tabs",
            open_book,
            lambda w: w._close_tabs_for_workbook(WB),
            ("window", "_close_tabs_for_workbook", (WB,)),
            lambda w: w.editor_tabs.count() == 0,
        ),
        (
            "debug-state",
            None,
            lambda w: w._set_debug_state(True, WB),
            ("window", "_set_debug_state", (True, WB)),
            lambda w: (w._debug_active, w._current_debug_workbook) == (True, WB),
        ),
        (
            "debug-stop",
            lambda w: w._set_debug_state(True, WB),
            lambda w: w._debug_stop(),
            ("window", "_debug_stop", ()),
            lambda w: (w._debug_active, w._current_debug_workbook) == (False, None),
        ),
        (
            "debug-paused-module-closed",
            None,
            lambda w: w._handle_debug_paused({"workbook_id": WB, "module_name": "main", "line": 2}),
            ("window", "_handle_debug_paused", ({"workbook_id": WB, "module_name": "main", "line": 2},)),
            lambda w: w._pending_debug_line == {"workbook_id": WB, "module_name": "main", "line": 2},
        ),
        (
            "debug-paused-module-open",
            open_book,
            lambda w: w._handle_debug_paused({"workbook_id": WB, "module_name": "main", "line": 2}),
            ("window", "_handle_debug_paused", ({"workbook_id": WB, "module_name": "main", "line": 2},)),
            lambda w: w._current_debug_editor.highlighted_line() == 2 and w._pending_debug_line is None,
        ),
        (
            "debug-terminated",
            lambda w: (
                open_book(w),
                w._set_debug_state(True, WB),
                w._handle_debug_paused({"workbook_id": WB, "module_name": "main", "line": 1}),
            ),
            lambda w: w._handle_debug_terminated({"workbook_id": WB}),
            ("window", "_handle_debug_terminated", ({"workbook_id": WB},)),
            lambda w: not w._debug_active and w.editor_for(WB, "main").highlighted_line() is None,
        ),
        (
            "pip-output",
            None,
            lambda w: w._handle_pip_output({"type": "pip_output", "line": "Collecting requests\n"}),
            ("window", "_handle_pip_output", ({"type": "pip_output", "line": "Collecting requests\n"},)),
            lambda w: w.package_manager.pip_log.toPlainText() == "Collecting requests",
        ),
        (
            "explorer-add",
            None,
            lambda w: w.project_explorer.add_workbook(WB, None),
            ("panel", "project_explorer", "add_workbook", (WB, None)),
            lambda w: explorer_label(w) == WB,
        ),
        (
            "explorer-modules",
            open_book,
            lambda w: w.project_explorer.set_modules(WB, ["main", "utils"]),
            ("panel", "project_explorer", "set_modules", (WB, ["main", "utils"])),
            lambda w: w.project_explorer.modules_of(WB) == ["main.py", "utils.py"],
        ),
        (
            "explorer-modules-not-a-list",
            open_book,
            lambda w: w.project_explorer.set_modules(WB, 42),
            ("panel", "project_explorer", "set_modules", (WB, 42)),
            lambda w: w.project_explorer.modules_of(WB) == [],
        ),
        (
            "explorer-remove",
            open_book,
            lambda w: w.project_explorer.remove_workbook(WB),
            ("panel", "project_explorer", "remove_workbook", (WB,)),
            lambda w: w.project_explorer._workbook_items == {} and w.project_explorer.topLevelItemCount() == 0,
        ),
        (
            "event-module-cache",
            None,
            lambda w: w.event_manager.set_module_cache(WB, {"main": CODE}),
            ("panel", "event_manager", "set_module_cache", (WB, {"main": CODE})),
            lambda w: w.event_manager._module_cache == {WB: {"main": CODE}},
        ),
        (
            "event-state",
            None,
            lambda w: w.event_manager.update_state(WB, {"handlers": [{"object_id": "Sheet1", "event_name": "Change"}]}),
            (
                "panel",
                "event_manager",
                "update_state",
                (WB, {"handlers": [{"object_id": "Sheet1", "event_name": "Change"}]}),
            ),
            lambda w: w.event_manager.items.item(0).text() == f"{WB}: Sheet1.Change",
        ),
        (
            "package-caches",
            None,
            lambda w: w.package_manager.update_caches.emit(WB, {"requests": "2.32.3"}, {}, None),
            ("panel", "package_manager", "update_caches", (WB, {"requests": "2.32.3"}, {}, None)),
            lambda w: (
                w.package_manager.caches[WB] == ({"requests": "2.32.3"}, {}, None)
                and w.package_manager.items.item(0).text() == "requests 2.32.3"
            ),
        ),
        (
            "package-caches-list",
            None,
            lambda w: w.package_manager.update_caches.emit(
                WB, [{"name": "numpy", "version": "2.3.1"}, "idna"], None, None
            ),
            (
                "panel",
                "package_manager",
                "update_caches",
                (WB, [{"name": "numpy", "version": "2.3.1"}, "idna"], None, None),
            ),
            lambda w: [w.package_manager.items.item(i).text() for i in range(2)] == ["numpy 2.3.1", "idna"],
        ),
        (
            "package-current",
            lambda w: w.package_manager.set_current_workbook(WB),
            lambda w: w.package_manager.get_current_workbook(),
            ("panel", "package_manager", "get_current_workbook", ()),
            lambda w: w.package_manager.current_workbook == WB,
        ),
        (
            "package-status",
            None,
            lambda w: w.package_manager.update_package_status("requests", "error", "no network"),
            ("panel", "package_manager", "update_package_status", ("requests", "error", "no network")),
            lambda w: w.package_manager.statuses["requests"] == "[error: no network]",
        ),
        (
            "pip-log",
            None,
            lambda w: w.package_manager.log_pip_output("Installing requests..."),
            ("panel", "package_manager", "log_pip_output", ("Installing requests...",)),
            lambda w: w.package_manager.pip_log.toPlainText() == "Installing requests...",
        ),
        (
            "pip-log-coloured",
            None,
            lambda w: w.package_manager.log_pip_output_colored("Installation complete.", "#2ECC71"),
            ("panel", "package_manager", "log_pip_output_colored", ("Installation complete.", "#2ECC71")),
            lambda w: w.package_manager.pip_log.toPlainText() == "Installation complete.",
        ),
        (
            "resolved-deps",
            None,
            lambda w: w.package_manager.show_resolved_deps_popup(["idna", "urllib3"]),
            ("panel", "package_manager", "show_resolved_deps_popup", (["idna", "urllib3"],)),
            lambda w: w.package_manager.resolved_deps == ["idna", "urllib3"],
        ),
        (
            "publications",
            None,
            lambda w: w.function_publisher.update_publications_from_server(WB, [{"name": "add"}]),
            ("panel", "function_publisher", "update_publications_from_server", (WB, [{"name": "add"}])),
            lambda w: w.function_publisher.items.item(0).text() == f"{WB}: add",
        ),
        (
            "registry-update",
            None,
            lambda w: w.object_inspector.handle_registry_update(WB, "added", {"object": "df1"}),
            ("panel", "object_inspector", "handle_registry_update", (WB, "added", {"object": "df1"})),
            lambda w: w.object_inspector.updates == [(WB, "added", {"object": "df1"})],
        ),
        (
            "registry-response",
            None,
            lambda w: w.object_inspector.handle_registry_response(WB, [{"id": "df1"}]),
            ("panel", "object_inspector", "handle_registry_response", (WB, [{"id": "df1"}])),
            lambda w: w.object_inspector.items.item(0).text() == f"{WB}: df1",
        ),
    ]
    + [
        (
            f"rename-{panel}",
            None,
            lambda w, p=panel: getattr(w, p).update_workbook_name(WB, "Sales.xlsx"),
            ("panel", panel, "update_workbook_name", (WB, "Sales.xlsx")),
            lambda w, p=panel: getattr(w, p).workbook_names == {WB: "Sales.xlsx"},
        )
        for panel in ("event_manager", "function_publisher", "object_inspector", "package_manager")
    ]
    + [
        (
            name,
            None,
            lambda w, n=name: getattr(w, n)({"type": n, "value": 1}),
            ("window", name, ({"type": name, "value": 1},)),
            lambda w, n=name: w.received[n] == {"type": n, "value": 1},
        )
        for name in (
            "_handle_debug_exception",
            "_handle_debug_resumed",
            "_handle_debug_evaluate_result",
            "_handle_all_settings_response",
            "_handle_settings_response",
            "_handle_package_versions_response",
            "_handle_package_extras_response",
            "_handle_package_info_response",
            "_handle_package_paths_updated",
            "_handle_completion_response",
            "_handle_signature_help_response",
            "_handle_hover_response",
            "_handle_diagnostic_response",
            "_handle_save_event_config_response",
            "_handle_validate_handler_response",
        )
    ]
)


@pytest.mark.parametrize("setup, call, event, effect", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_host_member_has_its_effect_and_is_recorded(window, setup, call, event, effect):
    if setup:
        setup(window)
    before = len(window.events)
    call(window)
    assert window.events[before:] == [event]
    assert effect(window)
    assert window.wrong_thread_calls == []


def test_a_highlight_scheduled_just_before_the_end_of_debugging_does_not_outlive_it(window, qtbot):
    open_book(window)
    editor = window.editor_for(WB, "main")
    QTimer.singleShot(window.DEBUG_LINE_HIGHLIGHT_DELAY_MS, lambda: editor.set_debug_line(2))
    window._handle_debug_terminated({"workbook_id": WB})
    qtbot.wait(window.DEBUG_LINE_HIGHLIGHT_DELAY_MS * 2)
    assert editor.highlighted_line() is None


def test_state_the_client_reads_and_writes_starts_empty(window):
    assert (
        window._module_cache,
        window._synced_module_hashes,
        window.event_manager._module_cache,
        window.project_explorer._workbook_items,
    ) == ({}, {}, {}, {})
    assert (
        window._pending_debug_line,
        window._debug_active,
        window._current_debug_workbook,
        window._current_debug_editor,
    ) == (None, False, None, None)
    assert window._console_source_filter == "all"
    assert isinstance(window.DEBUG_LINE_HIGHLIGHT_DELAY_MS, int) and window.DEBUG_LINE_HIGHLIGHT_DELAY_MS > 0


def test_console_hides_detailed_lines_unless_the_window_is_detailed(window):
    window.set_output_level(SIMPLE)
    window.log_to_console("Workbook connected: Book1", level=DETAILED)
    window.log_to_console("hello", "#4daafc", level=SIMPLE)
    window.log_to_console("plain", level=SIMPLE)
    assert rendered_lines(window.console) == [("hello", "#4daafc"), ("plain", None)]
    assert [e[1] for e in window.events_of("console")] == ["Workbook connected: Book1", "hello", "plain"]

    window.set_output_level(DETAILED)
    assert rendered_lines(window.console) == [
        ("Workbook connected: Book1", None),
        ("hello", "#4daafc"),
        ("plain", None),
    ]


def test_pip_log_keeps_each_line_in_its_own_colour(window):
    window.package_manager.log_pip_output_colored("Installation complete.", "#2ECC71")
    window.package_manager.log_pip_output("Installing numpy...")
    window.package_manager.show_resolved_deps_popup(["idna"])
    assert rendered_lines(window.package_manager.pip_log) == [
        ("Installation complete.", "#2ecc71"),
        ("Installing numpy...", None),
        ("Resolved dependencies: ['idna']", None),
    ]


def test_message_box_of_the_window_is_recorded_and_auto_closed(window, qtbot):
    window.auto_close_dialogs(50)
    box = QMessageBox(window)
    box.setWindowTitle("Message from Addin")
    box.setText("Recalculation finished")
    box.setStandardButtons(QMessageBox.StandardButton.Ok)
    box.exec()  # returns only because the window closes it
    assert window.events_of("dialog") == [("dialog", "Message from Addin", "Recalculation finished")]


def test_calls_through_run_in_qt_thread_arrive_on_the_window_thread(window, qtbot):
    on_gui = run_in_qt_thread(window.log_to_console)

    worker = threading.Thread(target=lambda: [on_gui(f"line {i}", level=SIMPLE) for i in range(50)])
    worker.start()
    worker.join(10)
    qtbot.waitUntil(lambda: len(window.events) == 50, timeout=5000)
    assert [e[1] for e in window.events] == [f"line {i}" for i in range(50)]
    assert window.wrong_thread_calls == []

    # A call that skips the decorator (one that touches no widget, so the test itself stays safe).
    worker = threading.Thread(target=window.set_workbook_name, args=(WB, "Book1.xlsx"))
    worker.start()
    worker.join(10)
    assert window.wrong_thread_calls == ["window:set_workbook_name"]


def test_save_png_renders_the_window(window, tmp_path):
    open_book(window)
    window.log_to_console("hello from Book1", "#4daafc", level=SIMPLE)
    window.statusBar().showMessage("Connected to Zentrivo Server")

    path = window.save_png(tmp_path / "window.png")

    image = QImage(path)
    assert (image.width(), image.height()) == (window.width(), window.height())
    assert len({image.pixel(x, y) for x in range(0, image.width(), 37) for y in range(0, image.height(), 29)}) > 3
