"""A fake IDE main window that records every call made on it and on its panels.

Each fake offers exactly the methods the host window contract names for it, so a call to a
method the host does not have fails like it would in the IDE. All calls land in one journal,
in order, as ``(dotted name, args, kwargs)``, e.g.
``("project_explorer.add_workbook", ("wb1", "Book1"), {})``.
"""

import pytest

from zentrivo_master.ide.gui import linkwire
from zentrivo_master.ide.gui.settings_actions import OutputLevel

SIMPLE = OutputLevel.SIMPLE
DETAILED = OutputLevel.DETAILED

# Calls that only ask for something; tests about effects leave them out.
QUERIES = frozenset(
    {
        "editor_tabs.count",
        "editor_tabs.widget",
        "editor_tabs.tabText",
        "package_manager.get_current_workbook",
        "statusBar",
    }
)


class FakeHostObject:
    METHODS: frozenset = frozenset()

    def __init__(self, journal: list, prefix: str = "") -> None:
        self._journal = journal
        self._prefix = prefix

    def _record(self, name, args, kwargs):
        self._journal.append((self._prefix + name, args, kwargs))

    def __getattr__(self, name):
        if name not in type(self).METHODS:
            raise AttributeError(f"{type(self).__name__} has no attribute {name!r}")

        def method(*args, **kwargs):
            self._record(name, args, kwargs)

        return method


class FakeSignal(FakeHostObject):
    METHODS = frozenset({"emit"})


class FakeProjectExplorer(FakeHostObject):
    METHODS = frozenset({"add_workbook", "set_modules", "remove_workbook"})

    def __init__(self, journal, prefix):
        super().__init__(journal, prefix)
        self._workbook_items = {}


class FakeEditorTabs(FakeHostObject):
    """Answers from ``tabs``, a list of (title, widget)."""

    def __init__(self, journal, prefix):
        super().__init__(journal, prefix)
        self.tabs = []

    def count(self):
        self._record("count", (), {})
        return len(self.tabs)

    def widget(self, i):
        self._record("widget", (i,), {})
        return self.tabs[i][1]

    def tabText(self, i):
        self._record("tabText", (i,), {})
        return self.tabs[i][0]


class FakeEventManager(FakeHostObject):
    METHODS = frozenset({"set_module_cache", "update_workbook_name", "update_state"})

    def __init__(self, journal, prefix):
        super().__init__(journal, prefix)
        self._module_cache = {}


class FakePackageManager(FakeHostObject):
    METHODS = frozenset(
        {
            "update_workbook_name",
            "update_package_status",
            "log_pip_output",
            "log_pip_output_colored",
            "show_resolved_deps_popup",
        }
    )

    def __init__(self, journal, prefix):
        super().__init__(journal, prefix)
        self.update_caches = FakeSignal(journal, prefix + "update_caches.")
        self.current_workbook = None

    def get_current_workbook(self):
        self._record("get_current_workbook", (), {})
        return self.current_workbook


class FakeFunctionPublisher(FakeHostObject):
    METHODS = frozenset({"update_workbook_name", "update_publications_from_server"})


class FakeObjectInspector(FakeHostObject):
    METHODS = frozenset({"update_workbook_name", "handle_registry_update", "handle_registry_response"})


class FakeStatusBar(FakeHostObject):
    METHODS = frozenset({"showMessage"})


# The main window's own handling of the messages it is handed whole.
FORWARDED = (
    "_handle_pip_output",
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
    "_handle_debug_exception",
    "_handle_debug_resumed",
    "_handle_debug_terminated",
    "_handle_debug_evaluate_result",
    "_handle_all_settings_response",
    "_handle_settings_response",
)


class FakeWindow(FakeHostObject):
    METHODS = frozenset(
        {
            "log_to_console",
            "_debug_stop",
            "_close_tabs_for_workbook",
            "_update_workbook_name",
            "set_workbook_name",
            "add_editor_tab",
            "_show_error_light",
            "_handle_debug_paused",
            "_set_debug_state",
            "show_and_focus",
            *FORWARDED,
        }
    )
    DEBUG_LINE_HIGHLIGHT_DELAY_MS = 150

    def __init__(self):
        journal = []
        super().__init__(journal)
        self.calls = journal
        self._module_cache = {}
        self._synced_module_hashes = {}
        self._pending_debug_line = None
        self._debug_active = False
        self._current_debug_workbook = None
        self._current_debug_editor = None
        self._console_source_filter = "all"
        self._status_bar = FakeStatusBar(journal, "statusBar().")
        self.project_explorer = FakeProjectExplorer(journal, "project_explorer.")
        self.editor_tabs = FakeEditorTabs(journal, "editor_tabs.")
        self.event_manager = FakeEventManager(journal, "event_manager.")
        self.package_manager = FakePackageManager(journal, "package_manager.")
        self.function_publisher = FakeFunctionPublisher(journal, "function_publisher.")
        self.object_inspector = FakeObjectInspector(journal, "object_inspector.")

    def statusBar(self):
        self._record("statusBar", (), {})
        return self._status_bar

    def actions(self):
        """The journal without the calls that only ask for something."""
        return [c for c in self.calls if c[0] not in QUERIES]

    def console(self):
        """Each console line as (text, level), or (text, colour, level) when a colour was passed."""
        lines = []
        for name, args, kwargs in self.calls:
            if name == "log_to_console":
                lines.append((*args, kwargs["level"]) if len(args) == 2 else (args[0], kwargs["level"]))
        return lines


@pytest.fixture
def window():
    return FakeWindow()


@pytest.fixture
def client(window):
    return linkwire.WebSocketClient(window)


def handle(client, name, data):
    """Runs the handler body for ``name`` ("stdout" runs ``_handle_stdout``) on this thread."""
    getattr(type(client), f"_handle_{name}").__wrapped__(client, data)
