"""Workbook and module handlers: explorer, module caches, editor tabs and the pending debug line."""

import logging

import pytest

import zentrivo_master.ide.gui.monaco_editor as monaco_editor
from fake_window import DETAILED, client, handle, window  # noqa: F401  (fixtures)
from zentrivo_master.ide.gui import linkwire

LOGGER = "zentrivo_master.ide.gui.linkwire"


def log_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# --- workbook_connected -------------------------------------------------------------------------


def test_connected_workbook_joins_explorer_and_both_caches(client, window):
    modules = {"main": "x = 1", "util": "y = 2"}
    handle(
        client,
        "workbook_connected",
        {"type": "workbook_connected", "workbook_id": "wb1", "name": "Book1.xlsx", "modules": modules},
    )
    assert window.actions() == [
        ("project_explorer.add_workbook", ("wb1", "Book1.xlsx"), {}),
        ("project_explorer.set_modules", ("wb1", ["main", "util"]), {}),
        ("event_manager.set_module_cache", ("wb1", modules), {}),
        ("log_to_console", ("Workbook connected: Book1.xlsx",), {"level": DETAILED}),
    ]
    assert window._module_cache["wb1"] is modules
    assert window.calls[2][1][1] is modules


@pytest.mark.parametrize("name", ["", None, "<absent>"])
def test_connected_workbook_without_name_or_modules_shows_its_id_and_caches_an_empty_dict(client, window, name):
    data = {"workbook_id": "wb1"} if name == "<absent>" else {"workbook_id": "wb1", "name": name}
    handle(client, "workbook_connected", data)
    assert window.actions() == [
        ("project_explorer.add_workbook", ("wb1", data.get("name")), {}),
        ("event_manager.set_module_cache", ("wb1", {}), {}),
        ("log_to_console", ("Workbook connected: wb1",), {"level": DETAILED}),
    ]
    assert window._module_cache == {"wb1": {}}
    assert window.calls[1][1][1] is window._module_cache["wb1"]


@pytest.mark.parametrize(
    "data", [{}, {"workbook_id": "", "name": "Book1"}, {"workbook_id": None, "modules": {"m": ""}}]
)
def test_connected_workbook_without_id_changes_nothing(client, window, data):
    handle(client, "workbook_connected", data)
    assert window.calls == [] and window._module_cache == {}


# --- workbook_disconnected ----------------------------------------------------------------------


@pytest.fixture
def two_workbooks(window):
    for cache in (window._module_cache, window.event_manager._module_cache, window._synced_module_hashes):
        cache.update({"wb1": {"m": ""}, "wb2": {"n": ""}})
    return window


@pytest.mark.parametrize("debugged, stops", [("wb1", True), ("wb2", False)])
def test_disconnected_workbook_leaves_and_stops_only_its_own_debugger(client, two_workbooks, caplog, debugged, stops):
    window = two_workbooks
    window._debug_active, window._current_debug_workbook = True, debugged
    caplog.set_level(logging.DEBUG)
    handle(client, "workbook_disconnected", {"workbook_id": "wb1"})

    stop = [("_debug_stop", (), {})] if stops else []
    assert window.actions() == stop + [
        ("project_explorer.remove_workbook", ("wb1",), {}),
        ("_close_tabs_for_workbook", ("wb1",), {}),
        ("log_to_console", ("Workbook disconnected: wb1",), {"level": DETAILED}),
    ]
    for cache in (window._module_cache, window.event_manager._module_cache, window._synced_module_hashes):
        assert list(cache) == ["wb2"]
    expected_log = [("INFO", "[IDE] Stopping debugger - workbook wb1 disconnected")] if stops else []
    assert log_lines(caplog) == expected_log


def test_disconnected_workbook_missing_from_the_caches_is_no_error(client, window):
    window._debug_active = False
    window._current_debug_workbook = "wb1"  # stale: the debugger is not running
    handle(client, "workbook_disconnected", {"workbook_id": "wb1"})
    assert [name for name, _, _ in window.actions()] == [
        "project_explorer.remove_workbook",
        "_close_tabs_for_workbook",
        "log_to_console",
    ]


def test_disconnected_without_id_changes_nothing(client, two_workbooks):
    handle(client, "workbook_disconnected", {"workbook_id": ""})
    assert two_workbooks.calls == [] and len(two_workbooks._module_cache) == 2


# --- workbook_name_changed ----------------------------------------------------------------------


def test_renamed_workbook_is_renamed_everywhere_in_order(client, window):
    handle(client, "workbook_name_changed", {"workbook_id": "wb1", "old_name": "A.xlsx", "new_name": "B.xlsx"})
    renames = [
        (target, ("wb1", "B.xlsx"), {})
        for target in (
            "_update_workbook_name",
            "event_manager.update_workbook_name",
            "function_publisher.update_workbook_name",
            "object_inspector.update_workbook_name",
            "package_manager.update_workbook_name",
        )
    ]
    assert window.actions() == renames + [
        ("log_to_console", ("Workbook renamed: A.xlsx -> B.xlsx",), {"level": DETAILED})
    ]


def test_rename_without_old_name_prints_none(client, window):
    handle(client, "workbook_name_changed", {"workbook_id": "wb1", "new_name": "B.xlsx"})
    assert window.console() == [("Workbook renamed: None -> B.xlsx", DETAILED)]


@pytest.mark.parametrize(
    "data",
    [
        {"workbook_id": "wb1", "old_name": "A"},
        {"new_name": "B", "old_name": "A"},
        {"workbook_id": "wb1", "new_name": ""},
    ],
)
def test_rename_without_id_or_new_name_changes_nothing(client, window, data):
    handle(client, "workbook_name_changed", data)
    assert window.calls == []


# --- workbook_list ------------------------------------------------------------------------------


def calls_for(window, wb_id):
    return [(name, args) for name, args, _ in window.actions() if args and args[0] == wb_id]


def test_workbook_list_resynchronises_the_explorer(client, window, caplog):
    window.project_explorer._workbook_items = {"wbA": object(), "wbB": object()}
    for cache in (window._module_cache, window._synced_module_hashes, window.event_manager._module_cache):
        cache.update({"wbA": {"a": ""}, "wbB": {"b": ""}})
    modules_c = {"c1": "", "c2": "pass"}
    caplog.set_level(logging.DEBUG)
    handle(
        client,
        "workbook_list",
        {
            "workbooks": [
                {"id": "wbB", "name": "Renamed in the list", "modules": {"other": ""}},
                {"id": "wbC", "name": "Book C", "modules": modules_c},
                "wbD",
                {"name": "an entry without id"},
            ]
        },
    )

    assert calls_for(window, "wbC") == [
        ("set_workbook_name", ("wbC", "Book C")),
        ("project_explorer.add_workbook", ("wbC", "Book C")),
        ("project_explorer.set_modules", ("wbC", ["c1", "c2"])),
    ]
    assert calls_for(window, "wbD") == [
        ("set_workbook_name", ("wbD", None)),
        ("project_explorer.add_workbook", ("wbD", None)),
    ]
    assert calls_for(window, "wbA") == [("project_explorer.remove_workbook", ("wbA",))]
    assert calls_for(window, "wbB") == []  # listed on both sides: left as it is
    assert window.console() == [("Received workbook list: 4 workbooks", DETAILED)]
    assert window.actions()[-1][0] == "log_to_console"

    assert window._module_cache == {"wbB": {"b": ""}, "wbC": modules_c, "wbD": {}}
    assert window._module_cache["wbC"] is modules_c
    assert window._synced_module_hashes == {"wbB": {"b": ""}}
    assert set(window.event_manager._module_cache) == {"wbA", "wbB"}  # not touched by a list
    assert log_lines(caplog) == []


def test_workbook_list_later_entry_wins_and_empty_list_clears_the_explorer(client, window):
    handle(client, "workbook_list", {"workbooks": [{"id": "x", "name": "first"}, {"id": "x", "name": "second"}]})
    assert calls_for(window, "x") == [
        ("set_workbook_name", ("x", "second")),
        ("project_explorer.add_workbook", ("x", "second")),
    ]
    assert window.console()[-1] == ("Received workbook list: 2 workbooks", DETAILED)

    window.calls.clear()
    window.project_explorer._workbook_items = {"x": object()}
    handle(client, "workbook_list", {})
    assert window.actions() == [
        ("project_explorer.remove_workbook", ("x",), {}),
        ("log_to_console", ("Received workbook list: 0 workbooks",), {"level": DETAILED}),
    ]
    assert window._module_cache == {}


# --- module_content -----------------------------------------------------------------------------


class FakeEditor:
    def __init__(self, workbook_id):
        self.workbook_id = workbook_id
        self.lines = []

    def set_debug_line(self, line):
        self.lines.append(line)


class FakeTimer:
    scheduled = []

    @classmethod
    def singleShot(cls, ms, callback):
        cls.scheduled.append((ms, callback))


@pytest.fixture
def fake_qt(monkeypatch):
    """The editor class (imported by the handler on each call) and QTimer, replaced."""
    monkeypatch.setattr(monaco_editor, "MonacoEditor", FakeEditor)
    monkeypatch.setattr(FakeTimer, "scheduled", [])
    monkeypatch.setattr(linkwire, "QTimer", FakeTimer)
    return FakeTimer.scheduled


def test_module_content_opens_the_module_and_caches_its_code(client, window, fake_qt):
    window._module_cache["wb1"] = {"other": "o = 1"}
    handle(client, "module_content", {"workbook_id": "wb1", "module_name": "main", "code": "print(1)"})
    assert window._module_cache == {"wb1": {"other": "o = 1", "main": "print(1)"}}
    assert window.actions() == [
        ("event_manager.set_module_cache", ("wb1", {"other": "o = 1", "main": "print(1)"}), {}),
        ("add_editor_tab", ("main", "print(1)", "wb1"), {}),
        ("log_to_console", ("Opened module: main",), {"level": DETAILED}),
    ]
    assert window.calls[0][1][1] is window._module_cache["wb1"]
    assert fake_qt == []


def test_module_content_with_empty_code_opens_an_empty_tab_for_a_new_workbook(client, window, fake_qt):
    handle(client, "module_content", {"workbook_id": "wb9", "module_name": "empty", "code": ""})
    assert window._module_cache == {"wb9": {"empty": ""}}
    assert ("add_editor_tab", ("empty", "", "wb9"), {}) in window.actions()


@pytest.mark.parametrize(
    "data, console",
    [
        ({"workbook_id": "wb1", "module_name": "gone"}, [("Module not found: gone", "#ff6b6b", DETAILED)]),
        ({"module_name": "gone", "code": None}, [("Module not found: gone", "#ff6b6b", DETAILED)]),
        ({}, [("Module not found: None", "#ff6b6b", DETAILED)]),
        ({"module_name": "m", "code": "x = 1"}, []),
        ({"workbook_id": "wb1", "module_name": "", "code": "x = 1"}, []),
    ],
)
def test_module_content_without_code_reports_it_missing(client, window, fake_qt, data, console):
    handle(client, "module_content", data)
    assert window.console() == console
    assert len(window.actions()) == len(console)
    assert window._module_cache == {}


PENDING = {"workbook_id": "wb1", "module_name": "main", "line": 7}


def open_module(client, window, pending=PENDING):
    window._pending_debug_line = dict(pending)
    handle(client, "module_content", {"workbook_id": "wb1", "module_name": "main", "code": "x = 1"})


def test_pending_debug_line_is_highlighted_later_in_the_first_matching_editor(client, window, fake_qt):
    target, later_match = FakeEditor("wb1"), FakeEditor("wb1")
    window.editor_tabs.tabs = [
        ("main.py", object()),  # not an editor
        ("util.py", FakeEditor("wb1")),  # another module
        ("main.py", FakeEditor("wb2")),  # another workbook
        ("main.py", target),
        ("main.py", later_match),
    ]
    open_module(client, window)

    assert [ms for ms, _ in fake_qt] == [window.DEBUG_LINE_HIGHLIGHT_DELAY_MS]
    assert target.lines == []  # deferred, not done by the handler
    assert window._current_debug_editor is target
    assert window._pending_debug_line is None

    window._current_debug_editor = None
    fake_qt[0][1]()
    assert target.lines == [7] and later_match.lines == []


@pytest.mark.parametrize(
    "title, matches", [("main", True), ("Main.py", False), ("main.pyw", False), ("main.py.py", False)]
)
def test_tab_title_names_the_module_without_its_py_suffix(client, window, fake_qt, title, matches):
    editor = FakeEditor("wb1")
    window.editor_tabs.tabs = [(title, editor)]
    open_module(client, window)
    assert len(fake_qt) == int(matches)
    assert (window._current_debug_editor is editor) == matches
    assert window._pending_debug_line is None  # cleared whether a tab matched or not


@pytest.mark.parametrize(
    "pending",
    [
        {"workbook_id": "wb2", "module_name": "main", "line": 3},
        {"workbook_id": "wb1", "module_name": "util", "line": 3},
    ],
)
def test_pending_debug_line_elsewhere_stays_pending(client, window, fake_qt, pending):
    window.editor_tabs.tabs = [("main.py", FakeEditor("wb1"))]
    open_module(client, window, pending)
    assert window._pending_debug_line == pending
    assert fake_qt == [] and window._current_debug_editor is None


def test_malformed_pending_debug_line_raises_after_the_tab_is_open(client, window, fake_qt):
    with pytest.raises(KeyError, match="module_name"):
        open_module(client, window, {"workbook_id": "wb1", "line": 3})
    assert ("add_editor_tab", ("main", "x = 1", "wb1"), {}) in window.actions()
    assert window._pending_debug_line == {"workbook_id": "wb1", "line": 3}


def test_editor_class_is_imported_when_a_module_arrives(client, window, monkeypatch):
    monkeypatch.delattr(monaco_editor, "MonacoEditor")
    with pytest.raises(ImportError) as info:
        handle(client, "module_content", {"workbook_id": "wb1", "module_name": "main", "code": "x = 1"})
    assert window.calls == []
    with pytest.raises(ImportError) as expected:
        from zentrivo_master.ide.gui.monaco_editor import MonacoEditor  # noqa: F401
    facts = lambda e: (str(e), e.name, e.path, e.name_from)  # noqa: E731
    assert facts(info.value) == facts(expected.value)


def test_deferred_highlight_runs_on_the_qt_timer_in_the_real_editor(client, window, qtbot):
    editor = monaco_editor.MonacoEditor(workbook_id="wb1", module_name="main", code="a\nb\nc\n")
    qtbot.addWidget(editor)
    window.editor_tabs.tabs = [("main.py", editor)]
    open_module(client, window, {"workbook_id": "wb1", "module_name": "main", "line": 2})
    assert editor.debug_line is None
    qtbot.waitUntil(lambda: editor.highlighted_line() == 2, timeout=2000)


# --- module_deleted, module_saved ---------------------------------------------------------------


@pytest.mark.parametrize(
    "handler, data, line",
    [
        ("module_deleted", {"module_name": "m", "success": True}, ("DEBUG", "Module 'm' deleted from Business Layer")),
        ("module_deleted", {"module_name": "m"}, ("WARNING", "Failed to delete module 'm' from Business Layer")),
        ("module_deleted", {"success": 0}, ("WARNING", "Failed to delete module 'None' from Business Layer")),
        ("module_saved", {"module_name": "m", "success": False}, ("DEBUG", "Module 'm' saved to Business Layer")),
    ],
)
def test_module_deletion_and_saving_are_only_logged(client, window, caplog, handler, data, line):
    caplog.set_level(logging.DEBUG)
    handle(client, handler, data)
    assert log_lines(caplog) == [line]
    assert window.calls == []


# --- module_list, all_modules -------------------------------------------------------------------


@pytest.mark.parametrize("modules", [["a", "b"], "not a list", {"a": ""}])
def test_module_list_is_passed_on_exactly_as_received(client, window, modules):
    handle(client, "module_list", {"workbook_id": "wb1", "modules": modules})
    assert window.actions() == [("project_explorer.set_modules", ("wb1", modules), {})]
    assert window.calls[0][1][1] is modules
    assert window._module_cache == {}


def test_module_list_defaults_and_needs_a_workbook(client, window):
    handle(client, "module_list", {"workbook_id": "wb1"})
    handle(client, "module_list", {"modules": ["a"]})
    assert window.actions() == [("project_explorer.set_modules", ("wb1", []), {})]


def test_all_modules_replaces_the_workbook_cache(client, window):
    modules = {"main": "x", "util": "y"}
    handle(client, "all_modules", {"workbook_id": "wb1", "modules": modules})
    assert window._module_cache["wb1"] is modules
    assert window.actions() == [
        ("event_manager.set_module_cache", ("wb1", modules), {}),
        ("project_explorer.set_modules", ("wb1", ["main", "util"]), {}),
    ]


@pytest.mark.parametrize(
    "data", [{"workbook_id": "wb1"}, {"workbook_id": "wb1", "modules": {}}, {"modules": {"main": "x"}}]
)
def test_all_modules_needs_a_workbook_and_modules(client, window, data):
    handle(client, "all_modules", data)
    assert window.calls == [] and window._module_cache == {}
