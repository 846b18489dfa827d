"""A minimal IDE main window for trying the Business Layer channel against a real Qt window.

It offers every member that the WebSocketClient's notices and message handlers use, shows their
effect (console, status bar, explorer, editor tabs, side panels) and records each call in
``window.events`` so that tests and the demo transcript can check what happened.

Host members, by owner (call shapes as the client makes them):

  main window
    log_to_console(text, colour=None, level=OutputLevel.SIMPLE)  console line; DETAILED lines are
                                                                shown only when output_level is DETAILED
    statusBar().showMessage(text)                                status bar text, kept until replaced
    _module_cache                dict  workbook id -> {module name: source}
    _synced_module_hashes        dict  workbook id -> {module name: sha1 of the source last opened}
    _pending_debug_line          None or {"workbook_id", "module_name", "line"}
    _debug_active                bool
    _current_debug_workbook      workbook id under debug, or None
    _current_debug_editor        editor showing the current debug line, or None
    _console_source_filter       "all" or "ide_only"
    DEBUG_LINE_HIGHLIGHT_DELAY_MS  int, delay before a pending debug line is highlighted
    watchdog_port, auth_token    written by the client (the token is never shown or logged)
    _debug_stop()                                  leave the debugging state
    _set_debug_state(active, workbook_id)          enter/leave the debugging state
    _close_tabs_for_workbook(workbook_id)          close that workbook's editor tabs
    _update_workbook_name(workbook_id, new_name)   rename in explorer and tabs
    set_workbook_name(workbook_id, name)           remember a workbook's name
    add_editor_tab(module_name, code, workbook_id) open (or refresh) a MonacoEditor tab "<module>.py"
    _show_error_light()                            red indicator in the status bar
    show_and_focus()                               show, raise and activate the window
    _handle_debug_paused(data)                     highlight the paused line, or keep it pending
    _handle_debug_exception / _debug_resumed / _debug_terminated / _debug_evaluate_result(data)
    _handle_pip_output / _package_versions_response / _package_extras_response /
      _package_info_response / _package_paths_updated(data)
    _handle_completion_response / _signature_help_response / _hover_response /
      _diagnostic_response / _save_event_config_response / _validate_handler_response(data)
    _handle_all_settings_response / _settings_response(data)
    (forwarded messages are kept in ``received`` by method name; the window is also the parent
     of the client's QMessageBox, which ``auto_close_dialogs`` can close after a delay)
  editor_tabs (QTabWidget)       count(), widget(i), tabText(i)
  project_explorer               add_workbook(id, name), set_modules(id, module_names),
                                 remove_workbook(id), _workbook_items dict id -> tree item
  event_manager                  _module_cache dict, set_module_cache(id, modules),
                                 update_workbook_name(id, name), update_state(id, data)
  package_manager                update_caches Signal(workbook_id, packages, package_errors,
                                 python_paths) used with .emit(...), get_current_workbook(),
                                 update_package_status(name, status, error), log_pip_output(text),
                                 log_pip_output_colored(text, colour), show_resolved_deps_popup(deps),
                                 update_workbook_name(id, name)
  function_publisher             update_workbook_name(id, name),
                                 update_publications_from_server(id, functions)
  object_inspector               update_workbook_name(id, name),
                                 handle_registry_update(id, action, data),
                                 handle_registry_response(id, objects)

Recorded events (``window.events``), in call order:
  ("console", text, colour, level)     every log_to_console call, shown or not
  ("status", text)                     every statusBar().showMessage call
  ("window", method, args)             every main window method above
  ("panel", panel, method, args)       every panel method above (update_caches: on emission)
  ("dialog", title, text)              a message box of the window being shown
The window's own methods never write to the console or the status bar, so those events come
only from the client. Calls arriving on any thread but the window's are listed in
``wrong_thread_calls``.
"""

import functools
import hashlib
import os

from PySide6.QtCore import QEvent, QObject, Qt, QThread, QTimer, Signal
from PySide6.QtGui import QColor, QTextCharFormat, QTextCursor, QTextFormat
from PySide6.QtWidgets import (
    QApplication,
    QLabel,
    QListWidget,
    QMainWindow,
    QMessageBox,
    QSplitter,
    QStatusBar,
    QTabWidget,
    QTextEdit,
    QTreeWidget,
    QTreeWidgetItem,
    QVBoxLayout,
    QWidget,
)

from zentrivo_master.ide.gui.monaco_editor import MonacoEditor
from zentrivo_master.ide.gui.settings_actions import OutputLevel

CONSOLE_BACKGROUND = "#1e1e1e"
CONSOLE_DEFAULT_COLOUR = "#d4d4d4"


def ensure_application(argv=None) -> QApplication:
    """The QApplication, made on first use; without a display it renders offscreen."""
    app = QApplication.instance()
    if app is None:
        if not (os.environ.get("QT_QPA_PLATFORM") or os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            os.environ["QT_QPA_PLATFORM"] = "offscreen"
        app = QApplication(argv or ["ide-window"])
    return app


def _recorded(method):
    """Records the call (owner and arguments) in the window's event log before running it."""

    @functools.wraps(method)
    def wrapper(self, *args):
        self._record_call(method.__name__, args)
        return method(self, *args)

    return wrapper


class _Recorder:
    """Shared by the window and its panels: the event list and the thread check."""

    def __init__(self, owner_thread: QThread) -> None:
        self.events: list[tuple] = []
        self.wrong_thread_calls: list[str] = []
        self._owner_thread = owner_thread

    def add(self, event: tuple) -> None:
        if QThread.currentThread() != self._owner_thread:
            self.wrong_thread_calls.append(f"{event[0]}:{event[1]}")
        self.events.append(event)


class _Panel(QWidget):
    """A side panel around a list; records every host call."""

    panel_name = ""

    def __init__(self, recorder: _Recorder) -> None:
        super().__init__()
        self._recorder = recorder
        self.workbook_names: dict = {}
        layout = QVBoxLayout(self)
        layout.setContentsMargins(4, 4, 4, 4)
        self.items = QListWidget()
        layout.addWidget(self.items)

    def _record_call(self, method: str, args: tuple) -> None:
        self._recorder.add(("panel", self.panel_name, method, args))

    def show_rows(self, rows) -> None:
        self.items.clear()
        self.items.addItems([str(r) for r in rows])

    @_recorded
    def update_workbook_name(self, workbook_id, new_name) -> None:
        self.workbook_names[workbook_id] = new_name


class PackagePanel(_Panel):
    panel_name = "package_manager"
    update_caches = Signal(object, object, object, object)

    def __init__(self, recorder: _Recorder) -> None:
        super().__init__(recorder)
        self.current_workbook = None
        self.caches: dict = {}
        self.statuses: dict = {}
        self.resolved_deps = None
        self.pip_log = QTextEdit(readOnly=True)
        self.layout().addWidget(self.pip_log)
        self.update_caches.connect(self._on_update_caches)

    def set_current_workbook(self, workbook_id) -> None:
        self.current_workbook = workbook_id
        self._refresh()

    def _on_update_caches(self, workbook_id, packages, package_errors, python_paths) -> None:
        self._record_call("update_caches", (workbook_id, packages, package_errors, python_paths))
        self.caches[workbook_id] = (packages, package_errors, python_paths)
        if self.current_workbook is None:
            self.current_workbook = workbook_id
        self._refresh()

    def _refresh(self) -> None:
        packages = (self.caches.get(self.current_workbook) or (None,))[0]
        self.show_rows(
            f"{name} {version} {self.statuses.get(name, '')}".rstrip() for name, version in _package_rows(packages)
        )

    @_recorded
    def get_current_workbook(self):
        return self.current_workbook

    @_recorded
    def update_package_status(self, package_name, status, error) -> None:
        self.statuses[package_name] = f"[{status}{': ' + str(error) if error else ''}]"
        self._refresh()

    @_recorded
    def log_pip_output(self, text) -> None:
        _append_coloured(self.pip_log, str(text), None)

    @_recorded
    def log_pip_output_colored(self, text, colour) -> None:
        _append_coloured(self.pip_log, str(text), colour)

    @_recorded
    def show_resolved_deps_popup(self, deps) -> None:
        # Non-modal on purpose: a blocking popup would stall the demo and the tests.
        self.resolved_deps = deps
        _append_coloured(self.pip_log, f"Resolved dependencies: {deps}", None)


def _package_rows(packages) -> list[tuple]:
    """(name, version) pairs from a {name: version} dict or a list of names or {"name", "version"} dicts."""
    if isinstance(packages, dict):
        return list(packages.items())
    if isinstance(packages, (list, tuple)):
        return [(p.get("name"), p.get("version", "")) if isinstance(p, dict) else (p, "") for p in packages]
    return []


class EventPanel(_Panel):
    panel_name = "event_manager"

    def __init__(self, recorder: _Recorder) -> None:
        super().__init__(recorder)
        self._module_cache: dict = {}
        self.states: dict = {}

    @_recorded
    def set_module_cache(self, workbook_id, modules) -> None:
        self._module_cache[workbook_id] = modules

    @_recorded
    def update_state(self, workbook_id, data) -> None:
        self.states[workbook_id] = data
        handlers = (data.get("handlers") or []) if isinstance(data, dict) else []
        self.show_rows(_handler_text(workbook_id, h) for h in handlers)


def _handler_text(workbook_id, handler) -> str:
    if isinstance(handler, dict):
        return f"{workbook_id}: {handler.get('object_id')}.{handler.get('event_name')}"
    return f"{workbook_id}: {handler}"


class FunctionPanel(_Panel):
    panel_name = "function_publisher"

    def __init__(self, recorder: _Recorder) -> None:
        super().__init__(recorder)
        self.publications: dict = {}

    @_recorded
    def update_publications_from_server(self, workbook_id, functions) -> None:
        self.publications[workbook_id] = functions
        self.show_rows(f"{wb}: {_name_of(f)}" for wb, fs in self.publications.items() for f in (fs or []))


class ObjectPanel(_Panel):
    panel_name = "object_inspector"

    def __init__(self, recorder: _Recorder) -> None:
        super().__init__(recorder)
        self.objects: dict = {}
        self.updates: list = []

    @_recorded
    def handle_registry_update(self, workbook_id, action, data) -> None:
        self.updates.append((workbook_id, action, data))
        self.items.addItem(f"{workbook_id}: {action} {data.get('object', '') if isinstance(data, dict) else ''}")

    @_recorded
    def handle_registry_response(self, workbook_id, objects) -> None:
        self.objects[workbook_id] = objects
        self.show_rows(f"{wb}: {_name_of(o)}" for wb, objs in self.objects.items() for o in (objs or []))


def _name_of(entry) -> str:
    if isinstance(entry, dict):
        return str(entry.get("name") or entry.get("id") or entry)
    return str(entry)


class ProjectExplorer(QTreeWidget):
    """Workbooks and their modules as a two-level tree."""

    panel_name = "project_explorer"

    def __init__(self, recorder: _Recorder) -> None:
        super().__init__()
        self._recorder = recorder
        self._workbook_items: dict = {}
        self.setHeaderLabel("Project")

    def _record_call(self, method: str, args: tuple) -> None:
        self._recorder.add(("panel", self.panel_name, method, args))

    @staticmethod
    def label(workbook_id, name) -> str:
        return f"{name} ({workbook_id})" if name else str(workbook_id)

    @_recorded
    def add_workbook(self, workbook_id, name) -> None:
        item = self._workbook_items.get(workbook_id)
        if item is None:
            item = QTreeWidgetItem(self)
            self._workbook_items[workbook_id] = item
        item.setText(0, self.label(workbook_id, name))
        item.setExpanded(True)

    @_recorded
    def set_modules(self, workbook_id, module_names) -> None:
        item = self._workbook_items.get(workbook_id)
        if item is None:  # modules of a workbook the explorer does not show
            return
        names = [module_names] if isinstance(module_names, str) else _as_list(module_names)
        item.takeChildren()
        for name in names:
            QTreeWidgetItem(item, [f"{name}.py"])
        item.setExpanded(True)

    @_recorded
    def remove_workbook(self, workbook_id) -> None:
        item = self._workbook_items.pop(workbook_id, None)
        if item is not None:
            self.takeTopLevelItem(self.indexOfTopLevelItem(item))

    def rename(self, workbook_id, name) -> None:
        item = self._workbook_items.get(workbook_id)
        if item is not None:
            item.setText(0, self.label(workbook_id, name))

    def modules_of(self, workbook_id) -> list[str]:
        item = self._workbook_items.get(workbook_id)
        return [item.child(i).text(0) for i in range(item.childCount())] if item else []


def _as_list(value) -> list:
    try:
        return list(value)
    except TypeError:
        return []


class Console(QTextEdit):
    """Coloured console lines; keeps every line so a change of level can re-filter them."""

    def __init__(self, level: OutputLevel) -> None:
        super().__init__(readOnly=True)
        self.setStyleSheet(
            f"background: {CONSOLE_BACKGROUND}; color: {CONSOLE_DEFAULT_COLOUR}; font-family: monospace;"
        )
        self.entries: list[tuple] = []  # (text, colour, level)
        self.level = level

    def visible(self, level) -> bool:
        return level != OutputLevel.DETAILED or self.level == OutputLevel.DETAILED

    def add(self, text: str, colour, level) -> None:
        self.entries.append((text, colour, level))
        if self.visible(level):
            _append_coloured(self, text, colour)

    def set_level(self, level: OutputLevel) -> None:
        self.level = level
        self.clear()
        for text, colour, line_level in self.entries:
            if self.visible(line_level):
                _append_coloured(self, text, colour)


def _append_coloured(view: QTextEdit, text: str, colour) -> None:
    fmt = QTextCharFormat()
    if isinstance(colour, str) and QColor.isValidColorName(colour):
        fmt.setForeground(QColor(colour))
    cursor = view.textCursor()
    cursor.movePosition(QTextCursor.MoveOperation.End)
    if not view.document().isEmpty():
        cursor.insertBlock()
    cursor.insertText(text, fmt)
    view.setTextCursor(cursor)
    view.ensureCursorVisible()


def rendered_lines(view: QTextEdit) -> list[tuple]:
    """(text, colour name or None) of each line as the view's document holds it."""
    lines = []
    block = view.document().begin()
    while block.isValid():
        fmt = block.begin().fragment().charFormat() if not block.begin().atEnd() else QTextCharFormat()
        colour = fmt.foreground().color().name() if fmt.hasProperty(QTextFormat.Property.ForegroundBrush) else None
        lines.append((block.text(), colour))
        block = block.next()
    return [] if lines == [("", None)] else lines


class _RecordingStatusBar(QStatusBar):
    def __init__(self, recorder: _Recorder) -> None:
        super().__init__()
        self._recorder = recorder

    def showMessage(self, text, timeout=0) -> None:  # noqa: N802 (Qt's name)
        self._recorder.add(("status", text))
        super().showMessage(text, timeout)


class IdeWindow(QMainWindow):
    """The IDE main window that the client is given."""

    DEBUG_LINE_HIGHLIGHT_DELAY_MS = 150

    def __init__(self, output_level: OutputLevel = OutputLevel.DETAILED, console_source_filter: str = "all") -> None:
        super().__init__()
        self.setWindowTitle("Zentrivo IDE")
        self.resize(1280, 800)
        self._recorder = _Recorder(self.thread())
        self.events = self._recorder.events
        self.wrong_thread_calls = self._recorder.wrong_thread_calls
        self.received: dict = {}
        self.workbook_names: dict = {}
        self.error_light_on = False
        self._auto_close_ms = None

        self._module_cache: dict = {}
        self._synced_module_hashes: dict = {}
        self._pending_debug_line = None
        self._debug_active = False
        self._current_debug_workbook = None
        self._current_debug_editor = None
        self._console_source_filter = console_source_filter
        self.watchdog_port = 0
        self.auth_token = ""

        self.project_explorer = ProjectExplorer(self._recorder)
        self.editor_tabs = QTabWidget()
        self.editor_tabs.setTabsClosable(True)
        self.editor_tabs.tabCloseRequested.connect(self.editor_tabs.removeTab)
        self.console = Console(output_level)
        self.package_manager = PackagePanel(self._recorder)
        self.event_manager = EventPanel(self._recorder)
        self.function_publisher = FunctionPanel(self._recorder)
        self.object_inspector = ObjectPanel(self._recorder)
        self.side_panels = QTabWidget()
        for panel, title in (
            (self.package_manager, "Packages"),
            (self.event_manager, "Events"),
            (self.function_publisher, "Functions"),
            (self.object_inspector, "Objects"),
        ):
            self.side_panels.addTab(panel, title)

        middle = QSplitter(Qt.Orientation.Vertical)
        middle.addWidget(self.editor_tabs)
        middle.addWidget(self.console)
        middle.setSizes([480, 260])
        main = QSplitter(Qt.Orientation.Horizontal)
        main.addWidget(self.project_explorer)
        main.addWidget(middle)
        main.addWidget(self.side_panels)
        main.setSizes([240, 720, 320])
        self.setCentralWidget(main)

        self.setStatusBar(_RecordingStatusBar(self._recorder))
        self.error_light = QLabel("●")
        self.error_light.setToolTip("Errors")
        self._paint_error_light()
        self.statusBar().addPermanentWidget(self.error_light)

    # -- recording -----------------------------------------------------------------------------
    def _record_call(self, method: str, args: tuple) -> None:
        self._recorder.add(("window", method, args))

    def events_of(self, kind: str) -> list[tuple]:
        return [e for e in self.events if e[0] == kind]

    # -- settings of the window ----------------------------------------------------------------
    @property
    def output_level(self) -> OutputLevel:
        return self.console.level

    def set_output_level(self, level: OutputLevel) -> None:
        self.console.set_level(level)

    def auto_close_dialogs(self, after_ms) -> None:
        """Close each message box the window parents this long after it appears (None: never)."""
        self._auto_close_ms = after_ms

    def save_png(self, path) -> str:
        """Render the window into a PNG file; returns the path."""
        if not self.grab().save(str(path), "PNG"):
            raise OSError(f"could not write {path}")
        return str(path)

    # -- console and status --------------------------------------------------------------------
    def log_to_console(self, text, colour=None, level=OutputLevel.SIMPLE) -> None:
        self._recorder.add(("console", text, colour, level))
        self.console.add(str(text), colour, level)

    @_recorded
    def _show_error_light(self) -> None:
        self.error_light_on = True
        self._paint_error_light()

    def _paint_error_light(self) -> None:
        self.error_light.setStyleSheet(f"color: {'#ff3b30' if self.error_light_on else '#4caf50'};")

    @_recorded
    def show_and_focus(self) -> None:
        self.show()
        self.raise_()
        self.activateWindow()

    # -- workbooks and editors -----------------------------------------------------------------
    @_recorded
    def set_workbook_name(self, workbook_id, name) -> None:
        self.workbook_names[workbook_id] = name

    @_recorded
    def _update_workbook_name(self, workbook_id, new_name) -> None:
        self.workbook_names[workbook_id] = new_name
        self.project_explorer.rename(workbook_id, new_name)

    @_recorded
    def add_editor_tab(self, module_name, code, workbook_id) -> None:
        self._synced_module_hashes.setdefault(workbook_id, {})[module_name] = hashlib.sha1(
            str(code).encode()
        ).hexdigest()
        index = self._tab_index(workbook_id, module_name)
        if index is None:
            editor = MonacoEditor(workbook_id=workbook_id, module_name=module_name, code=code)
            index = self.editor_tabs.addTab(editor, f"{module_name}.py")
            self.editor_tabs.setTabToolTip(index, str(self.workbook_names.get(workbook_id) or workbook_id))
        else:
            self.editor_tabs.widget(index).set_code(code)
        self.editor_tabs.setCurrentIndex(index)

    def _tab_index(self, workbook_id, module_name):
        for i in range(self.editor_tabs.count()):
            widget = self.editor_tabs.widget(i)
            if (
                isinstance(widget, MonacoEditor)
                and widget.workbook_id == workbook_id
                and widget.module_name == module_name
            ):
                return i
        return None

    def editor_for(self, workbook_id, module_name):
        index = self._tab_index(workbook_id, module_name)
        return None if index is None else self.editor_tabs.widget(index)

    @_recorded
    def _close_tabs_for_workbook(self, workbook_id) -> None:
        for i in reversed(range(self.editor_tabs.count())):
            widget = self.editor_tabs.widget(i)
            if getattr(widget, "workbook_id", None) == workbook_id:
                self.editor_tabs.removeTab(i)
                if widget is self._current_debug_editor:
                    self._current_debug_editor = None
                widget.deleteLater()

    # -- debugger ------------------------------------------------------------------------------
    @_recorded
    def _set_debug_state(self, active, workbook_id) -> None:
        self._debug_active = bool(active)
        self._current_debug_workbook = workbook_id if active else None
        if not active:
            self._clear_debug_line()

    @_recorded
    def _debug_stop(self) -> None:
        self._debug_active = False
        self._current_debug_workbook = None
        self._pending_debug_line = None
        self._clear_debug_line()

    def _clear_debug_line(self) -> None:
        if self._current_debug_editor is not None:
            self._current_debug_editor.clear_debug_line()
            self._current_debug_editor = None

    @_recorded
    def _handle_debug_paused(self, data) -> None:
        # The line is highlighted at once when its module is open; otherwise it waits for the
        # module's content to arrive.
        self.received["_handle_debug_paused"] = data
        if not isinstance(data, dict):
            return
        location = {k: data.get(k) for k in ("workbook_id", "module_name", "line")}
        editor = self.editor_for(location["workbook_id"], location["module_name"])
        if editor is None:
            self._pending_debug_line = location
            return
        self._clear_debug_line()
        editor.set_debug_line(location["line"])
        self._current_debug_editor = editor

    @_recorded
    def _handle_debug_resumed(self, data) -> None:
        self.received["_handle_debug_resumed"] = data
        self._clear_debug_line()

    @_recorded
    def _handle_debug_terminated(self, data) -> None:
        self.received["_handle_debug_terminated"] = data
        self._debug_active = False
        self._current_debug_workbook = None
        self._pending_debug_line = None
        self._clear_debug_line()
        # A highlight the client scheduled just before (it waits DEBUG_LINE_HIGHLIGHT_DELAY_MS)
        # would otherwise land after the session ended; this clear is queued behind it.
        QTimer.singleShot(self.DEBUG_LINE_HIGHLIGHT_DELAY_MS, self, self._clear_all_debug_lines)

    def _clear_all_debug_lines(self) -> None:
        if self._debug_active:
            return
        for i in range(self.editor_tabs.count()):
            widget = self.editor_tabs.widget(i)
            if isinstance(widget, MonacoEditor):
                widget.clear_debug_line()

    # -- message boxes -------------------------------------------------------------------------
    def childEvent(self, event) -> None:  # noqa: N802 (Qt's name)
        # A message box parented to the window is polished just before it is shown: watch it.
        if event.type() == QEvent.Type.ChildPolished and isinstance(event.child(), QMessageBox):
            event.child().installEventFilter(self)
        super().childEvent(event)

    def eventFilter(self, watched: QObject, event: QEvent) -> bool:  # noqa: N802 (Qt's name)
        if event.type() == QEvent.Type.Show and isinstance(watched, QMessageBox):
            watched.removeEventFilter(self)
            self._recorder.add(("dialog", watched.windowTitle(), watched.text()))
            if self._auto_close_ms is not None:
                QTimer.singleShot(self._auto_close_ms, watched, watched.accept)
        return super().eventFilter(watched, event)


def _forwarded(name: str):
    """A main window method that keeps the message it is handed."""

    def method(self, data) -> None:
        self.received[name] = data

    method.__name__ = method.__qualname__ = name
    method.__doc__ = f"Keep the {name[len('_handle_') :]} message handed on by the client."
    return _recorded(method)


for _name in (
    "_handle_debug_exception",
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
):
    setattr(IdeWindow, _name, _forwarded(_name))


def _handle_pip_output(self, data) -> None:
    self.received["_handle_pip_output"] = data
    line = next((data[k] for k in ("line", "content", "output", "text") if isinstance(data, dict) and k in data), None)
    if line is not None:
        _append_coloured(self.package_manager.pip_log, str(line).rstrip("\n"), None)


IdeWindow._handle_pip_output = _recorded(_handle_pip_output)
