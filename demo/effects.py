"""Checks what the IDE window shows against what the simulator's session says it should show.

Shared by the demo and the end-to-end tests. Event shapes (as IdeWindow records them, with
``OutputLevel`` members turned into their names):

    ("console", text, colour, "SIMPLE" | "DETAILED")
    ("status", text)
    ("window", method, args)             ("panel", panel, method, args)
    ("dialog", title, text)
    ("log", level name, text)            a log line written on the GUI thread (the handlers' diagnostics)
    ("editor", module, "set_debug_line", (line,))   a call on an editor widget (comes late, by timer)

Connection notices (every status line and the connected/disconnected console lines) are kept
apart from the handlers' effects: they interleave with them wherever the connection changes.
"""

import contextlib
import logging
import threading
import time

from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication, QMessageBox

from zentrivo_master.ide.gui.monaco_editor import MonacoEditor

CONNECTED = "Connected to Zentrivo Server"
DISCONNECTED = "Disconnected from Zentrivo Server"
HOST_LOGGERS = "zentrivo_master"
CLIENT_LOGGER = "zentrivo_master.ide.gui.linkwire"


def normalise(event):
    if event[0] == "console":
        _, text, colour, level = event
        return ("console", text, colour, getattr(level, "name", level))
    return tuple(event)


def is_connection_notice(event):
    return event[0] == "status" or (event[0] == "console" and event[1] in (CONNECTED, DISCONNECTED))


def connection_notices(window):
    return [normalise(e) for e in window.events if is_connection_notice(e)]


def is_handler_line(record):
    """A diagnostic of a message handler, as opposed to the client's own lines (start, stop), which
    the GUI thread writes too when it starts or stops the client."""
    return not record.getMessage().startswith("[WebSocketClient] ")


class _GuiThreadLog(logging.Handler):
    """Puts log lines written on the GUI thread into the window's event list, in call order."""

    def __init__(self, events):
        super().__init__(logging.DEBUG)
        self._events = events
        self._gui = threading.get_ident()

    def emit(self, record):
        if record.thread == self._gui and is_handler_line(record):
            text = record.getMessage()
            if record.exc_info and record.exc_info[1] is not None:
                text += f": {record.exc_info[1]!r}"
            self._events.append(("log", record.levelname, text))


@contextlib.contextmanager
def recording(window):
    """Records, into ``window.events``, the GUI-thread log lines of the host modules and the calls
    of ``set_debug_line`` on editor widgets; undone on exit. Call on the GUI thread."""
    handler = _GuiThreadLog(window.events)
    host = logging.getLogger(HOST_LOGGERS)
    client = logging.getLogger(CLIENT_LOGGER)
    old_level = client.level
    client.setLevel(logging.DEBUG)
    host.addHandler(handler)
    original = MonacoEditor.set_debug_line

    def set_debug_line(editor, line):
        window.events.append(("editor", editor.module_name, "set_debug_line", (line,)))
        return original(editor, line)

    MonacoEditor.set_debug_line = set_debug_line
    try:
        yield
    finally:
        MonacoEditor.set_debug_line = original
        host.removeHandler(handler)
        client.setLevel(old_level)


class StepResult:
    def __init__(self, step, missing):
        self.step = step
        self.missing = missing

    @property
    def ok(self):
        return not self.missing


class SessionCheck:
    """Matches the window's events against the played steps, in order.

    Each step's expected events must follow those of the step before; a step whose events are not
    all found leaves the position where it was, so one fault does not hide the later steps.
    Events that no step accounts for are listed in ``unexpected``.
    """

    def __init__(self, played, events):
        stream = [normalise(e) for e in events if not is_connection_notice(e) and e[0] != "editor"]
        editor = [tuple(e) for e in events if e[0] == "editor"]
        used = set()
        position = 0
        self.results = []
        for step in played:
            start, found, missing = position, [], []
            for want in step.shows:
                index = next((i for i in range(position, len(stream)) if i not in used and stream[i] == want), None)
                if index is None:
                    missing.append(want)
                else:
                    found.append(index)
                    position = index + 1
            missing += [want for want in step.deferred if want not in editor]
            if missing:
                position = start
            else:
                used.update(found)
            self.results.append(StepResult(step, missing))
        self.unexpected = [stream[i] for i in range(len(stream)) if i not in used]

    @property
    def failures(self):
        return [r for r in self.results if not r.ok]

    def by_kind(self):
        """kind -> (messages whose effects all showed, messages played)."""
        counts = {}
        for r in self.results:
            ok, total = counts.get(r.step.kind, (0, 0))
            counts[r.step.kind] = (ok + r.ok, total + 1)
        return counts


def pump_until(predicate, timeout, step_ms=20):
    """Runs the Qt event loop until ``predicate()`` is true or ``timeout`` seconds passed."""
    app = QApplication.instance()
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, step_ms)
        time.sleep(step_ms / 1000 / 4)


def pump_for(seconds):
    pump_until(lambda: False, seconds)


def message_box_open(window):
    return any(box.isVisible() for box in window.findChildren(QMessageBox))


def dialogs(window):
    return [e for e in window.events if e[0] == "dialog"]


def session_state_problems(window, token):
    """What the window shows at the end of the scripted session, checked on the widgets themselves."""
    from demo.ide_window import rendered_lines
    from demo.simulator import MODULE_MAIN

    problems = []

    def expect(condition, text):
        if not condition:
            problems.append(text)

    expect(window.watchdog_port == 8765, f"watchdog port stored: {window.watchdog_port!r}")
    expect(window.auth_token == token, "watchdog token stored on the window")
    explorer = window.project_explorer
    expect(sorted(explorer._workbook_items) == ["wb-1"], f"explorer workbooks: {sorted(explorer._workbook_items)}")
    expect(explorer.modules_of("wb-1") == ["main.py", "utils.py"], f"explorer modules: {explorer.modules_of('wb-1')}")
    expect(sorted(window._module_cache) == ["wb-1"], f"module cache workbooks: {sorted(window._module_cache)}")
    tabs = [(window.editor_tabs.tabText(i), window.editor_tabs.widget(i)) for i in range(window.editor_tabs.count())]
    expect([t for t, _ in tabs] == ["main.py"], f"editor tabs: {[t for t, _ in tabs]}")
    if tabs:
        expect(
            isinstance(tabs[0][1], MonacoEditor) and tabs[0][1].get_code() == MODULE_MAIN,
            "main.py holds the module's code",
        )
    lines = rendered_lines(window.console)
    for text, colour in (
        ("hello from Book1", "#4daafc"),
        ("42", "#4caf50"),
        ("Module not found: missing", "#ff6b6b"),
        ("Business Layer ready", "#aaaaaa"),
        ("Workbook connected: Book1.xlsx", None),
    ):
        expect((text, colour) in lines, f"console shows {text!r} in {colour or 'the default colour'}")
    expect(window.error_light_on, "error light switched on by stderr")
    expect(window.isVisible(), "window shown by show_ide")
    panel = window.package_manager
    expect(panel.resolved_deps == ["markdown-it-py>=2.2.0", "pygments>=2.13.0"], "resolved dependencies shown")
    expect("Successfully installed rich" in panel.pip_log.toPlainText(), "pip log shows the installation")
    expect(window.function_publisher.publications.get("wb-1") == [{"name": "add"}], "published functions listed")
    expect(window.object_inspector.objects.get("wb-1") == [{"id": "df1", "type": "DataFrame"}], "objects listed")
    expect(not message_box_open(window), "no message box left open")
    expect(not window.wrong_thread_calls, f"calls off the GUI thread: {window.wrong_thread_calls}")
    return problems


# -- words for the transcript -------------------------------------------------------------------
COLOUR_NAMES = {
    "#4daafc": "blue",
    "#ff6b6b": "red",
    "#4caf50": "green",
    "#2ecc71": "emerald",
    "#aaaaaa": "grey",
    None: "default",
}


def colour_name(colour):
    name = COLOUR_NAMES.get(colour.lower() if isinstance(colour, str) else colour)
    return f"{name} {colour}" if name and colour else (name or str(colour))


def short(value, limit=60):
    if isinstance(value, dict) and "type" in value:
        return f"<{value['type']} message>"
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def describe(event):
    """One line of transcript for a window event."""
    kind = event[0]
    if kind == "console":
        _, text, colour, level = normalise(event)
        return f"console  [{colour_name(colour)}, {level}] {text}".replace("\n", "\n" + " " * 11)
    if kind == "status":
        return f"status   {event[1]}"
    if kind == "window":
        return f"window   {event[1]}({', '.join(short(a) for a in event[2])})"
    if kind == "panel":
        return f"panel    {event[1]}.{event[2]}({', '.join(short(a) for a in event[3])})"
    if kind == "dialog":
        return f'dialog   "{event[1]}": {event[2]}'
    if kind == "log":
        return f"log      {event[1]:<7} {event[2]}"
    if kind == "editor":
        return f"editor   {event[1]}.py: {event[2]}({', '.join(short(a) for a in event[3])})"
    return repr(event)
