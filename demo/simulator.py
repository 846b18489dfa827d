"""A Business Layer simulator: a websockets server on 127.0.0.1 that plays a scripted IDE session.

It serves the IDE endpoint, sends every kind of message the IDE understands in a realistic order,
answers the requests the IDE sends (anything carrying a "request_id"), and can drop the connection
once to show the client reconnecting. It runs on a thread of its own with its own event loop, so the
caller's thread stays free for Qt.
"""
import argparse
import asyncio
import json
import threading
import time

import websockets

PATH = "/ws/ide/main_ide"
WATCHDOG_TOKEN = "s3cr3t-watchdog-token"

MODULE_MAIN = "def main():\n    print('hello from Book1')\n\n\nif __name__ == '__main__':\n    main()\n"
MODULE_UTILS = "def add(a, b):\n    return a + b\n"


def scripted_session():
    """The messages of one session, grouped as the IDE's panels see them: (group, message)."""
    wb, wb2 = "wb-1", "wb-2"
    return [
        ("control", {"type": "watchdog_info", "watchdog_port": 8765, "auth_token": WATCHDOG_TOKEN}),
        ("workbooks", {"type": "workbook_connected", "workbook_id": wb, "name": "Book1.xlsx",
                       "modules": {"main": MODULE_MAIN, "utils": MODULE_UTILS}}),
        ("workbooks", {"type": "workbook_connected", "workbook_id": wb2, "name": "Budget.xlsx", "modules": {}}),
        ("workbooks", {"type": "workbook_name_changed", "workbook_id": wb2, "old_name": "Budget.xlsx",
                       "new_name": "Budget 2027.xlsx"}),
        ("workbooks", {"type": "module_list", "workbook_id": wb, "modules": ["main", "utils"]}),
        ("workbooks", {"type": "all_modules", "workbook_id": wb, "modules": {"main": MODULE_MAIN, "utils": MODULE_UTILS}}),
        ("debugger", {"type": "debug_paused", "workbook_id": wb, "module_name": "main", "line": 2}),
        ("workbooks", {"type": "module_content", "workbook_id": wb, "module_name": "main", "code": MODULE_MAIN}),
        ("workbooks", {"type": "module_content", "workbook_id": wb, "module_name": "missing"}),
        ("workbooks", {"type": "module_saved", "module_name": "main"}),
        ("workbooks", {"type": "module_deleted", "module_name": "old", "success": True}),
        ("console", {"type": "stdout", "source": "ide", "content": "hello from Book1\n"}),
        ("console", {"type": "stdout", "source": "addin", "content": "output of an add-in run\n"}),
        ("console", {"type": "stderr", "source": "ide", "content": "Traceback (most recent call last): ...\n"}),
        ("console", {"type": "result_output", "source": "ide", "content": "42"}),
        ("console", {"type": "execution_result", "source": "ide", "success": True, "function_name": "main"}),
        ("console", {"type": "execution_result", "source": "ide", "success": False, "function_name": "add",
                     "error": "TypeError: missing argument 'b'"}),
        ("console", {"type": "log_to_console", "content": "\nBusiness Layer ready\n", "color": "#aaaaaa"}),
        ("packages", {"type": "workbook_packages_update", "workbook_id": wb, "packages": {"requests": "2.32.3"},
                      "package_errors": {}, "python_paths": ["/opt/wb-1/site-packages"]}),
        ("packages", {"type": "package_install_progress", "workbook_id": wb, "package_name": "requests",
                      "status": "installing"}),
        ("packages", {"type": "pip_output", "workbook_id": wb, "line": "Collecting requests"}),
        ("packages", {"type": "package_install_progress", "workbook_id": wb, "package_name": "requests",
                      "status": "installed"}),
        ("packages", {"type": "package_installation_complete", "workbook_id": wb}),
        ("packages", {"type": "get_package_versions_response", "package": "requests", "versions": ["2.32.3", "2.31.0"]}),
        ("packages", {"type": "get_package_extras_response", "package": "requests", "extras": ["socks", "use_chardet_on_py3"]}),
        ("packages", {"type": "get_package_info_response", "package": "requests", "summary": "HTTP for Humans."}),
        ("packages", {"type": "resolved_deps_response", "workbook_id": wb, "deps": ["certifi", "idna", "urllib3"]}),
        ("packages", {"type": "package_paths_updated", "workbook_id": wb, "paths": ["/opt/wb-1/site-packages"]}),
        ("editor", {"type": "completion_response", "items": ["print", "property"]}),
        ("editor", {"type": "signature_help_response", "signature": "print(*values, sep=' ')"}),
        ("editor", {"type": "hover_response", "contents": "print(*values)"}),
        ("editor", {"type": "diagnostic_response", "diagnostics": [{"line": 3, "message": "unused import"}]}),
        ("events", {"type": "event_manager_state", "workbook_id": wb, "handlers": [{"object_id": "Sheet1", "event_name": "Change"}]}),
        ("events", {"type": "register_handler_result", "object_id": "Sheet1", "event_name": "Change", "success": True}),
        ("events", {"type": "unregister_handler_result", "object_id": "Sheet1", "event_name": "Calculate"}),
        ("events", {"type": "save_event_config_response", "success": True}),
        ("events", {"type": "validate_handler_response", "valid": True}),
        ("registry", {"type": "published_functions_state", "workbook_id": wb, "functions": [{"name": "add"}]}),
        ("registry", {"type": "object_registry_update", "workbook_id": wb, "action": "added", "object": {"id": "df1"}}),
        ("registry", {"type": "object_registry_response", "workbook_id": wb, "objects": [{"id": "df1", "type": "DataFrame"}]}),
        ("debugger", {"type": "debug_evaluate_result", "expression": "a + b", "value": "3"}),
        ("debugger", {"type": "debug_exception", "workbook_id": wb, "exception": "ZeroDivisionError"}),
        ("debugger", {"type": "debug_resumed", "workbook_id": wb}),
        ("debugger", {"type": "debug_terminated", "workbook_id": wb}),
        ("settings", {"type": "all_settings_response", "settings": {"editor.font_size": 12}}),
        ("settings", {"type": "settings_response", "key": "editor.font_size", "value": 12}),
        ("settings", {"type": "setting_saved", "key": "editor.font_size"}),
        ("workbooks", {"type": "workbook_list", "workbooks": [
            {"id": wb, "name": "Book1.xlsx", "modules": {"main": MODULE_MAIN}},
            {"id": "wb-3", "name": "Report.xlsm", "modules": {"report": "print('report')\n"}},
        ]}),
        ("workbooks", {"type": "workbook_disconnected", "workbook_id": "wb-3"}),
        ("control", {"type": "show_ide"}),
        ("control", {"type": "message_ide", "message": "Your workbook finished recalculating.", "from_client": "Addin"}),
    ]


def answer(request):
    """The Business Layer's answer to a request of the IDE (same request_id)."""
    kind = request.get("type", "")
    body = {
        "get_all_settings": {"type": "all_settings_response", "settings": {"editor.font_size": 12}},
        "get_package_versions": {"type": "get_package_versions_response", "versions": ["2.32.3", "2.31.0"]},
        "ping": {"type": "pong"},
    }.get(kind, {"type": f"{kind}_response"})
    return {**body, "request_id": request["request_id"]}


class BusinessLayerSimulator:
    """Serves PATH on 127.0.0.1; plays the script to each connection; answers requests."""

    def __init__(self, port=0, script=None, drop_after=None, ping_interval=20, ping_timeout=20, pace=0.0):
        self.port = port
        self.script = scripted_session() if script is None else script
        self.drop_after = drop_after      # close the first connection after this many script messages
        self.ping_interval, self.ping_timeout = ping_interval, ping_timeout
        self.pace = pace                  # seconds between script messages, so a person can follow
        self.sent = []                    # every message sent, in order
        self.received = []                # every message received from the IDE
        self.requests_answered = 0
        self.connections = 0
        self.script_done = threading.Event()
        self.connected = threading.Event()
        self._loop = None
        self._server = None
        self._thread = None
        self._ready = threading.Event()

    # -- the server's own thread -------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, name="business-layer-simulator", daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("simulator did not start")
        return self

    def stop(self):
        if self._loop and not self._loop.is_closed():
            self._loop.call_soon_threadsafe(self._stop_event.set)
        if self._thread:
            self._thread.join(10)

    def _run(self):
        self._loop = asyncio.new_event_loop()
        self._stop_event = asyncio.Event()
        try:
            self._loop.run_until_complete(self._serve())
        finally:
            self._loop.close()

    async def _serve(self):
        async with websockets.serve(self._session, "127.0.0.1", self.port,
                                    ping_interval=self.ping_interval, ping_timeout=self.ping_timeout) as server:
            self._server = server
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stop_event.wait()

    async def _session(self, ws):
        if ws.request.path != PATH:
            await ws.close(1008, "unknown path")
            return
        self.connections += 1
        first = self.connections == 1
        self.connected.set()
        reader = asyncio.create_task(self._answer_requests(ws))
        try:
            script = self.script
            if first and self.drop_after is not None:
                await self._play(ws, script[: self.drop_after])
                await ws.close(1012, "service restart")   # the IDE reconnects and gets the rest
                return
            if not first and self.drop_after is not None:
                script = script[self.drop_after:]
            await self._play(ws, script)
            self.script_done.set()
            await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        finally:
            reader.cancel()

    async def _play(self, ws, messages):
        for _, message in messages:
            await ws.send(json.dumps(message))
            self.sent.append(message)
            if self.pace:
                await asyncio.sleep(self.pace)

    async def _answer_requests(self, ws):
        async for raw in ws:
            request = json.loads(raw) if isinstance(raw, str) and raw.startswith("{") else {"text": raw}
            self.received.append(request)
            if request.get("request_id"):
                await ws.send(json.dumps(answer(request)))
                self.requests_answered += 1

    # -- used from other threads -------------------------------------------------------------
    def send(self, message):
        """Sends one extra message to every open IDE connection."""
        async def push():
            for ws in list(self._server.connections):
                await ws.send(json.dumps(message))
        asyncio.run_coroutine_threadsafe(push(), self._loop).result(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--pace", type=float, default=0.2, help="seconds between scripted messages")
    args = parser.parse_args()
    sim = BusinessLayerSimulator(port=args.port, pace=args.pace).start()
    print(f"Business Layer simulator on ws://127.0.0.1:{sim.port}{PATH} (Ctrl-C stops it)")
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        sim.stop()


if __name__ == "__main__":
    main()
