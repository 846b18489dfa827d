"""A Business Layer simulator: a websockets server on 127.0.0.1 that plays a scripted IDE session.

It serves the IDE endpoint, sends every kind of message the IDE understands in a realistic order,
answers the requests the IDE sends (anything carrying a "request_id"), and can drop the connection
once to show the client reconnecting. Like the real Business Layer it keeps track of the connected
workbooks and sends the IDE their list whenever it connects again, so a reconnected IDE is brought
back in step. It runs on a thread of its own with its own event loop, so the caller's thread stays
free for Qt.

Each scripted message comes with what a correctly working IDE window shows for it (``Step.shows``),
written as the events the demo's window records; the demo and the end-to-end tests check them.
This module itself needs neither Qt nor the client.
"""

import argparse
import asyncio
import collections
import copy
import json
import threading
import time

import websockets

PATH = "/ws/ide/main_ide"
WATCHDOG_TOKEN = "s3cr3t-watchdog-token"

MODULE_MAIN = "def main():\n    print('hello from Book1')\n\n\nif __name__ == '__main__':\n    main()\n"
MODULE_UTILS = "def add(a, b):\n    return a + b\n"

RED, BLUE, GREEN, EMERALD = "#ff6b6b", "#4daafc", "#4caf50", "#2ECC71"


class Step(collections.namedtuple("Step", "group message shows deferred")):
    """One message of the session and its expected effect on the IDE window.

    ``shows``: the window events it must cause, in order (see demo/effects.py for the shapes);
    ``deferred``: editor events that follow later, when a Qt timer fires.
    """

    __slots__ = ()

    def __new__(cls, group, message, shows=(), deferred=()):
        return super().__new__(cls, group, message, tuple(shows), tuple(deferred))

    @property
    def kind(self):
        return self.message.get("type")


def _console(text, colour=None, level="DETAILED"):
    return ("console", text, colour, level)


def _log(level, text):
    return ("log", level, text)


def _panel(panel, method, *args):
    return ("panel", panel, method, args)


def _window(method, *args):
    return ("window", method, args)


def _forwarded(message):
    """A message the client hands whole to the main window method of the same name."""
    names = {
        "get_package_versions_response": "package_versions_response",
        "get_package_extras_response": "package_extras_response",
        "get_package_info_response": "package_info_response",
    }
    return [_window("_handle_" + names.get(message["type"], message["type"]), message)]


def scripted_session():
    """The messages of one session, grouped as the IDE's panels see them, with their effects."""
    wb, wb2, wb3 = "wb-1", "wb-2", "wb-3"
    both = {"main": MODULE_MAIN, "utils": MODULE_UTILS}
    pm, ex, ev = "package_manager", "project_explorer", "event_manager"
    steps = []

    def add(group, message, shows=None, deferred=()):
        steps.append(Step(group, message, _forwarded(message) if shows is None else shows, deferred))
        return message

    add(
        "control",
        {"type": "watchdog_info", "watchdog_port": 8765, "auth_token": WATCHDOG_TOKEN},
        [_log("INFO", "[IDE] Received watchdog info: port=8765")],
    )

    # Workbooks arrive, one is renamed, the explorer gets the module lists.
    add(
        "workbooks",
        {"type": "workbook_connected", "workbook_id": wb, "name": "Book1.xlsx", "modules": dict(both)},
        [
            _panel(ex, "add_workbook", wb, "Book1.xlsx"),
            _panel(ex, "set_modules", wb, ["main", "utils"]),
            _panel(ev, "set_module_cache", wb, both),
            _console("Workbook connected: Book1.xlsx"),
        ],
    )
    add(
        "workbooks",
        {"type": "workbook_connected", "workbook_id": wb2, "name": "Budget.xlsx", "modules": {}},
        [
            _panel(ex, "add_workbook", wb2, "Budget.xlsx"),
            _panel(ev, "set_module_cache", wb2, {}),
            _console("Workbook connected: Budget.xlsx"),
        ],
    )
    add(
        "workbooks",
        {
            "type": "workbook_name_changed",
            "workbook_id": wb2,
            "old_name": "Budget.xlsx",
            "new_name": "Budget 2027.xlsx",
        },
        [_window("_update_workbook_name", wb2, "Budget 2027.xlsx")]
        + [
            _panel(p, "update_workbook_name", wb2, "Budget 2027.xlsx")
            for p in (ev, "function_publisher", "object_inspector", pm)
        ]
        + [_console("Workbook renamed: Budget.xlsx -> Budget 2027.xlsx")],
    )
    add(
        "workbooks",
        {"type": "module_list", "workbook_id": wb, "modules": ["main", "utils"]},
        [_panel(ex, "set_modules", wb, ["main", "utils"])],
    )
    add(
        "workbooks",
        {"type": "all_modules", "workbook_id": wb, "modules": dict(both)},
        [_panel(ev, "set_module_cache", wb, both), _panel(ex, "set_modules", wb, ["main", "utils"])],
    )

    # The debugger stops in a module that is not open yet: the line waits for the module's content.
    paused = {"type": "debug_paused", "workbook_id": wb, "module_name": "main", "line": 2}
    add("debugger", paused, [_window("_handle_debug_paused", paused), _window("_set_debug_state", True, wb)])
    add(
        "workbooks",
        {"type": "module_content", "workbook_id": wb, "module_name": "main", "code": MODULE_MAIN},
        [
            _panel(ev, "set_module_cache", wb, both),
            _window("add_editor_tab", "main", MODULE_MAIN, wb),
            _console("Opened module: main"),
        ],
        deferred=[("editor", "main", "set_debug_line", (2,))],
    )
    add(
        "workbooks",
        {"type": "module_content", "workbook_id": wb, "module_name": "missing"},
        [_console("Module not found: missing", RED)],
    )
    add(
        "workbooks",
        {"type": "module_saved", "module_name": "main"},
        [_log("DEBUG", "Module 'main' saved to Business Layer")],
    )
    add(
        "workbooks",
        {"type": "module_deleted", "module_name": "old", "success": True},
        [_log("DEBUG", "Module 'old' deleted from Business Layer")],
    )

    # Program output from both console sources, results, a Business Layer line of its own.
    add(
        "console",
        {"type": "stdout", "source": "ide", "content": "hello from Book1\n"},
        [_console("hello from Book1", BLUE, "SIMPLE")],
    )
    add(
        "console",
        {"type": "stdout", "source": "addin", "content": "\noutput of an add-in run\n"},
        [_console("output of an add-in run", BLUE, "SIMPLE")],
    )
    add(
        "console",
        {
            "type": "stderr",
            "source": "ide",
            "content": "Traceback (most recent call last):\nZeroDivisionError: division by zero\n",
        },
        [
            _console("Traceback (most recent call last):\nZeroDivisionError: division by zero", RED, "SIMPLE"),
            _window("_show_error_light"),
        ],
    )
    add("console", {"type": "result_output", "source": "ide", "content": "42"}, [_console("42", GREEN, "SIMPLE")])
    add(
        "console",
        {"type": "execution_result", "source": "ide", "success": True, "function_name": "main"},
        [_console("Execution completed successfully for main()", GREEN, "SIMPLE")],
    )
    add(
        "console",
        {
            "type": "execution_result",
            "source": "addin",
            "success": False,
            "function_name": "add",
            "error": "TypeError: add() missing 1 required positional argument: 'b'",
        },
        [
            _console(
                "Execution failed for add(): TypeError: add() missing 1 required positional argument: 'b'",
                RED,
                "SIMPLE",
            )
        ],
    )
    add(
        "console",
        {"type": "log_to_console", "content": "\nBusiness Layer ready\n", "color": "#aaaaaa"},
        [_console("Business Layer ready", "#aaaaaa")],
    )

    # Packages: the workbook's package list, an installation with pip output, index answers.
    paths = ["/opt/wb-1/site-packages"]
    add(
        "packages",
        {
            "type": "workbook_packages_update",
            "workbook_id": wb,
            "packages": {"requests": "2.32.3"},
            "python_paths": paths,
        },
        [
            _log("INFO", f"[PYTHON_PATH] Received workbook_packages_update for {wb}"),
            _log("INFO", f"[PYTHON_PATH] python_paths in message: {paths}"),
            _panel(pm, "update_caches", wb, {"requests": "2.32.3"}, {}, paths),
        ],
    )
    add(
        "packages",
        {"type": "package_install_progress", "workbook_id": wb, "package_name": "rich", "status": "installing"},
        [
            _panel(pm, "get_current_workbook"),
            _panel(pm, "update_package_status", "rich", "installing", ""),
            _panel(pm, "log_pip_output", "Installing rich..."),
        ],
    )
    add("packages", {"type": "pip_output", "workbook_id": wb, "line": "Collecting rich"})
    add(
        "packages",
        {"type": "package_install_progress", "workbook_id": wb, "package_name": "rich", "status": "installed"},
        [
            _panel(pm, "get_current_workbook"),
            _panel(pm, "update_package_status", "rich", "installed", ""),
            _panel(pm, "log_pip_output", "Successfully installed rich"),
        ],
    )
    add(
        "packages",
        {
            "type": "package_install_progress",
            "workbook_id": wb,
            "package_name": "nonexistent-pkg",
            "status": "error",
            "error": "No matching distribution found",
        },
        [
            _panel(pm, "get_current_workbook"),
            _panel(pm, "update_package_status", "nonexistent-pkg", "error", "No matching distribution found"),
            _panel(pm, "log_pip_output", "Error installing nonexistent-pkg: No matching distribution found"),
        ],
    )
    add(
        "packages",
        {"type": "package_installation_complete", "workbook_id": wb},
        [_panel(pm, "get_current_workbook"), _panel(pm, "log_pip_output_colored", "Installation complete.", EMERALD)],
    )
    add("packages", {"type": "get_package_versions_response", "package": "rich", "versions": ["14.0.0", "13.9.4"]})
    add("packages", {"type": "get_package_extras_response", "package": "rich", "extras": ["jupyter"]})
    add(
        "packages",
        {"type": "get_package_info_response", "package": "rich", "summary": "Render rich text in the terminal"},
    )
    add(
        "packages",
        {"type": "resolved_deps_response", "workbook_id": wb, "deps": ["markdown-it-py>=2.2.0", "pygments>=2.13.0"]},
        [
            _panel(pm, "get_current_workbook"),
            _panel(pm, "show_resolved_deps_popup", ["markdown-it-py>=2.2.0", "pygments>=2.13.0"]),
        ],
    )
    add("packages", {"type": "package_paths_updated", "workbook_id": wb, "paths": paths})

    # Editor assistance answers.
    add("editor", {"type": "completion_response", "items": [{"label": "print"}, {"label": "property"}]})
    add("editor", {"type": "signature_help_response", "signature": "print(*values, sep=' ', end='\\n')"})
    add("editor", {"type": "hover_response", "contents": "print(*values)"})
    add(
        "editor",
        {
            "type": "diagnostic_response",
            "module_name": "main",
            "diagnostics": [{"line": 3, "message": "blank line contains whitespace"}],
        },
    )

    # Workbook event handlers.
    state = {
        "type": "event_manager_state",
        "workbook_id": wb,
        "handlers": [{"object_id": "Sheet1", "event_name": "Change"}],
    }
    add(
        "events",
        state,
        [_panel(ev, "update_state", wb, state), _log("DEBUG", f"[IDE] Updated event manager state for workbook: {wb}")],
    )
    add(
        "events",
        {"type": "register_handler_result", "object_id": "Sheet1", "event_name": "Change", "success": True},
        [_console("Handler registered: Sheet1.Change", None, "SIMPLE")],
    )
    add(
        "events",
        {"type": "unregister_handler_result", "object_id": "Sheet1", "event_name": "Calculate"},
        [_console("Failed to unregister handler: Sheet1.Calculate", RED, "SIMPLE")],
    )
    add("events", {"type": "save_event_config_response", "success": True})
    add("events", {"type": "validate_handler_response", "valid": True})

    # Published functions and the object registry.
    add(
        "registry",
        {"type": "published_functions_state", "workbook_id": wb, "functions": [{"name": "add"}]},
        [
            _panel("function_publisher", "update_publications_from_server", wb, [{"name": "add"}]),
            _log("DEBUG", f"[IDE] Updated published functions for workbook: {wb}"),
        ],
    )
    update = {
        "type": "object_registry_update",
        "workbook_id": wb,
        "action": "added",
        "object": {"id": "df1", "type": "DataFrame"},
    }
    add(
        "registry",
        update,
        [
            _panel("object_inspector", "handle_registry_update", wb, "added", update),
            _log("DEBUG", f"[IDE] Handled object_registry_update: added for {wb}"),
        ],
    )
    add(
        "registry",
        {"type": "object_registry_response", "workbook_id": wb, "objects": [{"id": "df1", "type": "DataFrame"}]},
        [
            _panel("object_inspector", "handle_registry_response", wb, [{"id": "df1", "type": "DataFrame"}]),
            _log("DEBUG", f"[IDE] Handled object_registry_response for {wb}"),
        ],
    )

    # The debugger goes on and ends.
    add("debugger", {"type": "debug_evaluate_result", "expression": "a + b", "value": "3"})
    add("debugger", {"type": "debug_exception", "workbook_id": wb, "exception": "ZeroDivisionError"})
    add("debugger", {"type": "debug_resumed", "workbook_id": wb})
    add("debugger", {"type": "debug_terminated", "workbook_id": wb})

    # Settings.
    add("settings", {"type": "all_settings_response", "settings": {"editor.font_size": 12}})
    add("settings", {"type": "settings_response", "key": "editor.font_size", "value": 12})
    add(
        "settings",
        {"type": "setting_saved", "key": "editor.font_size"},
        [_log("DEBUG", "[IDE] Setting saved successfully")],
    )

    # Full resynchronisation: Budget left while the IDE was not looking, Report arrived.
    add(
        "workbooks",
        {
            "type": "workbook_list",
            "workbooks": [
                {"id": wb, "name": "Book1.xlsx", "modules": {"main": MODULE_MAIN}},
                {"id": wb3, "name": "Report.xlsm", "modules": {"report": "print('report')\n"}},
            ],
        },
        [
            _window("set_workbook_name", wb3, "Report.xlsm"),
            _panel(ex, "add_workbook", wb3, "Report.xlsm"),
            _panel(ex, "set_modules", wb3, ["report"]),
            _panel(ex, "remove_workbook", wb2),
            _console("Received workbook list: 2 workbooks"),
        ],
    )
    add(
        "workbooks",
        {"type": "workbook_disconnected", "workbook_id": wb3},
        [
            _panel(ex, "remove_workbook", wb3),
            _window("_close_tabs_for_workbook", wb3),
            _console("Workbook disconnected: wb-3"),
        ],
    )

    # The add-in brings the IDE to the front and tells the user something.
    add("control", {"type": "show_ide"}, [_log("INFO", "[IDE] Received show_ide message"), _window("show_and_focus")])
    text = "Book1.xlsx finished recalculating: 3 sheets changed, 2 charts were refreshed."
    add(
        "control",
        {"type": "message_ide", "message": text, "from_client": "Addin"},
        [
            _log("INFO", f"[IDE] Received message_ide from Addin: {text[:50]}..."),
            ("dialog", "Message from Addin", text),
        ],
    )
    return steps


def resync_step(workbooks):
    """The workbook list a (re)connecting IDE gets; ``workbooks`` as the simulator tracks them.

    The IDE already shows exactly these workbooks when nothing was lost, so only the console line
    is expected.
    """
    entries = [copy.deepcopy(w) for w in workbooks.values()]
    return Step(
        "workbooks",
        {"type": "workbook_list", "workbooks": entries},
        [_console(f"Received workbook list: {len(entries)} workbooks")],
    )


def answer(request):
    """The Business Layer's answer to a request of the IDE (same request_id), or None for no answer."""
    kind = request.get("type", "")
    if kind == "no_answer":
        return None
    body = {
        "get_all_settings": {"type": "all_settings_response", "settings": {"editor.font_size": 12}},
        "get_package_versions": {
            "type": "get_package_versions_response",
            "package": request.get("package"),
            "versions": ["14.0.0", "13.9.4"],
        },
        "ping": {"type": "pong"},
    }.get(kind, {"type": f"{kind}_response"})
    return {**body, "request_id": request["request_id"]}


class BusinessLayerSimulator:
    """Serves PATH on 127.0.0.1; plays the script once across its connections; answers requests.

    drop_after: close the first connection (code 1012, service restart) after this many script
        messages; the IDE reconnects, gets the workbook list and then the rest of the script.
    workbooks: the workbooks it already holds (id -> {"id", "name", "modules"}), for a restarted
        Business Layer; every connection starts with their list when there are any.
    on_send: called on the simulator's thread with each Step just sent.
    """

    def __init__(
        self,
        port=0,
        script=None,
        drop_after=None,
        ping_interval=20,
        ping_timeout=20,
        pace=0.0,
        workbooks=None,
        on_send=None,
    ):
        self.port = port
        self.script = scripted_session() if script is None else list(script)
        self.drop_after = drop_after
        self.ping_interval, self.ping_timeout = ping_interval, ping_timeout
        self.pace = pace  # seconds between script messages, so a person can follow
        self.workbooks = copy.deepcopy(dict(workbooks or {}))
        self.on_send = on_send
        self.played = []  # every Step sent, in order (resynchronisations included)
        self.received = []  # every message received from the IDE
        self.requests_answered = 0
        self.connections = 0
        self.close_codes = []  # how each connection ended, as the server saw it
        self.script_done = threading.Event()
        self.connected = threading.Event()
        self._position = 0  # next script message to play
        self._loop = None
        self._server = None
        self._thread = None
        self._stop_event = None
        self._close_code = 1001
        self._ready = threading.Event()
        self._failure = None
        if not self.script:
            self.script_done.set()

    # -- the server's own thread -------------------------------------------------------------
    def start(self):
        """Starts serving; raises the bind error (for example the port is taken) in the caller."""
        self._thread = threading.Thread(target=self._run, name="business-layer-simulator", daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the simulator did not start within 10 s")
        if self._failure is not None:
            self._thread.join(5)
            raise self._failure
        return self

    def stop(self, code=1001):
        """Closes every connection with `code` and stops serving (1012 reads as a restart)."""
        self._close_code = code
        if self._loop is not None and not self._loop.is_closed() and self._stop_event is not None:
            try:
                self._loop.call_soon_threadsafe(self._stop_event.set)
            except RuntimeError:  # the loop closed meanwhile
                pass
        if self._thread is not None:
            self._thread.join(10)

    def _run(self):
        self._loop = asyncio.new_event_loop()
        try:
            self._loop.run_until_complete(self._serve())
        except Exception as exc:  # handed to start()
            self._failure = exc
        finally:
            self._ready.set()
            self._loop.close()

    async def _serve(self):
        self._stop_event = asyncio.Event()
        server = await websockets.serve(
            self._session, "127.0.0.1", self.port, ping_interval=self.ping_interval, ping_timeout=self.ping_timeout
        )
        self._server = server
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        try:
            await self._stop_event.wait()
        finally:
            server.close(code=self._close_code, reason="service restart" if self._close_code == 1012 else "")
            await server.wait_closed()

    async def _session(self, ws):
        if ws.request.path != PATH:
            await ws.close(1008, "unknown path")
            return
        self.connections += 1
        first = self.connections == 1
        self.connected.set()
        reader = asyncio.create_task(self._answer_requests(ws))
        try:
            if self.workbooks:
                await self._send(ws, resync_step(self.workbooks))
            end = len(self.script)
            if first and self.drop_after is not None:
                end = min(self.drop_after, end)
            while self._position < end:
                await self._send(ws, self.script[self._position])
                self._position += 1
                if self.pace:
                    await asyncio.sleep(self.pace)
            if self._position < len(self.script):
                await ws.close(1012, "service restart")  # the IDE reconnects and gets the rest
                return
            self.script_done.set()
            await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        finally:
            reader.cancel()
            self.close_codes.append(ws.close_code)

    async def _send(self, ws, step):
        await ws.send(json.dumps(step.message))
        self.played.append(step)
        self._track(step.message)
        if self.on_send is not None:
            self.on_send(step)

    def _track(self, message):
        """Keeps the simulator's own picture of the connected workbooks, as the Business Layer would."""
        kind, wb_id = message.get("type"), message.get("workbook_id")
        if kind == "workbook_connected" and wb_id:
            self.workbooks[wb_id] = {
                "id": wb_id,
                "name": message.get("name"),
                "modules": dict(message.get("modules") or {}),
            }
        elif kind == "workbook_disconnected":
            self.workbooks.pop(wb_id, None)
        elif kind == "workbook_name_changed" and wb_id in self.workbooks:
            self.workbooks[wb_id]["name"] = message.get("new_name")
        elif kind == "all_modules" and wb_id in self.workbooks:
            self.workbooks[wb_id]["modules"] = dict(message.get("modules") or {})
        elif kind == "workbook_list":
            self.workbooks = {}
            for entry in message.get("workbooks") or []:
                entry = entry if isinstance(entry, dict) else {"id": entry}
                if entry.get("id") is not None:
                    self.workbooks[entry["id"]] = {
                        "id": entry["id"],
                        "name": entry.get("name"),
                        "modules": dict(entry.get("modules") or {}),
                    }

    async def _answer_requests(self, ws):
        async for raw in ws:
            try:
                request = json.loads(raw)
            except ValueError:
                request = None
            if not isinstance(request, dict):
                request = {"text": raw}
            self.received.append(request)
            if request.get("request_id"):
                reply = answer(request)
                if reply is not None:
                    await ws.send(json.dumps(reply))
                    self.requests_answered += 1

    # -- used from other threads -------------------------------------------------------------
    def send(self, message):
        """Sends one extra message to every open IDE connection (from any thread but the simulator's)."""

        async def push():
            for ws in list(self._server.connections):
                await ws.send(json.dumps(message))

        asyncio.run_coroutine_threadsafe(push(), self._loop).result(10)

    def latencies(self):
        """Round-trip times of the last keepalive ping of each open connection (0.0: none answered yet)."""

        async def read():
            return [ws.latency for ws in self._server.connections]

        return asyncio.run_coroutine_threadsafe(read(), self._loop).result(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--pace", type=float, default=0.2, help="seconds between scripted messages")
    parser.add_argument(
        "--drop-after", type=int, default=None, help="close the first connection after this many messages"
    )
    args = parser.parse_args()
    sim = BusinessLayerSimulator(
        port=args.port,
        pace=args.pace,
        drop_after=args.drop_after,
        on_send=lambda step: print(f"-> {step.kind}", flush=True),
    ).start()
    print(f"Business Layer simulator on ws://127.0.0.1:{sim.port}{PATH} (Ctrl-C stops it)", flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        sim.stop()


if __name__ == "__main__":
    main()
