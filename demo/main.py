"""The main job: both native modules at work against real local peers, checked step by step.

1. The Business Layer channel: a simulated Business Layer (a websockets server on 127.0.0.1) plays a
   session with every kind of message to a minimal IDE window through the real WebSocketClient. It
   drops the connection once, so the client reconnects and is brought back in step; the IDE then
   sends requests with send_and_wait_response. Everything the window shows is printed as it happens.
2. The package index client: PackageIndexClient asks three local package indexes (a primary and two
   secondaries, served by aiohttp with real wheels) for versions, extras, dependencies and which
   index holds a package, and checks requirements against the packages installed here.

Every expected effect is checked; the exit status is 1 when any check fails. Run it with dev/demo.
The window is rendered offscreen unless QT_QPA_PLATFORM names a real platform (for example xcb).
"""

import argparse
import asyncio
import errno
import importlib.metadata
import logging
import pathlib
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from demo import effects  # noqa: E402
from demo.simulator import PATH, WATCHDOG_TOKEN, BusinessLayerSimulator, scripted_session  # noqa: E402

DEFAULT_PNG = REPO / "build" / "demo" / "ide_window.png"
DROP_AFTER = 12  # script messages before the simulator drops the first connection
# Window-manager requests that a platform without windows (offscreen) cannot honour; harmless.
QUIET_QT_WARNINGS = {"This plugin does not support raise()", "This plugin does not support propagateSizeHints()"}
TIME_LIMIT = 45  # seconds for the whole run, besides the pacing of the simulator
DIALOG_MS = 1500  # how long the message box stays open before the demo closes it


class Transcript:
    """Prints with the time since start; never lets the watchdog token through."""

    def __init__(self, secret):
        self.secret = secret
        self.leaks = 0
        self.started = time.monotonic()
        self._lock = threading.Lock()

    def say(self, text="", stamp=True):
        if self.secret and self.secret in text:
            self.leaks += 1
            text = text.replace(self.secret, "<token withheld>")
        prefix = f"{time.monotonic() - self.started:6.2f}s  " if stamp else ""
        with self._lock:
            for i, line in enumerate(text.split("\n")):
                print((prefix if i == 0 else " " * len(prefix)) + line, flush=True)

    def heading(self, text):
        self.say("", stamp=False)
        self.say(f"== {text} ==", stamp=False)


class _LogToTranscript(logging.Handler):
    """Log lines of the worker threads (and, when asked, of the main thread) in the transcript."""

    def __init__(self, out):
        super().__init__(logging.DEBUG)
        self.out = out
        self.main_thread_too = False

    def emit(self, record):
        if (
            record.thread == threading.main_thread().ident
            and not self.main_thread_too
            and record.name.startswith(effects.HOST_LOGGERS)
            and effects.is_handler_line(record)
        ):
            return  # the handlers' lines come in order with the window's events
        name = record.name.rsplit(".", 1)[-1]
        text = f"log      {record.levelname:<7} {name}: {record.getMessage()}"
        if record.exc_info:
            text += "\n" + logging.Formatter().formatException(record.exc_info)
        self.out.say(text)


class Checks:
    def __init__(self, out):
        self.out = out
        self.passed = 0
        self.failed = []

    def __call__(self, ok, what, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed.append(what)
            self.out.say(f"FAILED   {what}" + (f": {detail}" if detail else ""))
        return ok


# -- part 1: the Business Layer channel -------------------------------------------------------------
def start_simulator(port, out, **options):
    try:
        return BusinessLayerSimulator(port=port, **options).start()
    except OSError as exc:
        if port == 0 or exc.errno != errno.EADDRINUSE:
            raise
        out.say(f"port {port} is taken; the simulator takes a free port instead")
        return BusinessLayerSimulator(port=0, **options).start()


def run_channel(args, out, check, summary, budget):
    from PySide6.QtCore import QTimer, qInstallMessageHandler

    from demo.ide_window import IdeWindow, ensure_application
    from zentrivo_master.ide.gui.linkwire import WebSocketClient

    ensure_application(sys.argv[:1])
    qInstallMessageHandler(
        lambda kind, context, text: None if text in QUIET_QT_WARNINGS else out.say(f"qt       {text}")
    )
    window = IdeWindow()
    window.auto_close_dialogs(DIALOG_MS)
    window.show()

    shown = 0

    def print_new_events():
        nonlocal shown
        while shown < len(window.events):
            out.say("IDE " + effects.describe(window.events[shown]))
            shown += 1

    printer = QTimer()
    printer.timeout.connect(print_new_events)
    printer.start(25)

    stops = [window.close, printer.stop]
    sim = start_simulator(
        args.port, out, drop_after=DROP_AFTER, pace=args.pace, on_send=lambda step: out.say(f"BL  sends {step.kind}")
    )
    stops.append(sim.stop)
    out.say(
        f"Business Layer simulator listening on ws://127.0.0.1:{sim.port}{PATH}; it drops the first "
        f"connection after {DROP_AFTER} messages"
    )
    try:
        client = WebSocketClient(window, "127.0.0.1", sim.port)
        stops.append(client.stop)
        answers = {}
        request_ids = {}
        with effects.recording(window):
            client.start()
            played_all = effects.pump_until(
                lambda: sim.script_done.is_set() and effects.dialogs(window) and not effects.message_box_open(window),
                timeout=budget(30 + len(sim.script) * args.pace),
            )
            if check(
                played_all,
                "the whole session reached the window and the message box closed",
                f"{len(sim.played)} of {len(sim.script)} script messages sent",
            ):
                out.say(f"IDE the demo closed the message box after {DIALOG_MS / 1000:.1f}s")

            out.say("IDE sends four requests with send_and_wait_response (one the Business Layer leaves unanswered)")
            requests = [
                ("settings", {"type": "get_all_settings"}, "all_settings_response", 5.0),
                ("versions", {"type": "get_package_versions", "package": "rich"}, "get_package_versions_response", 5.0),
                ("ping", {"type": "ping"}, None, 5.0),
                ("unanswered", {"type": "no_answer"}, None, 1.0),
            ]
            for name, message, response_type, timeout in requests:

                def callback(response, name=name):
                    answers[name] = response
                    out.say(f"IDE callback for {name}: {effects.short(response, 160)}")

                request_ids[name] = client.send_and_wait_response(message, callback, response_type, timeout)
            client.send_message(
                {
                    "type": "save_module",
                    "workbook_id": "wb-1",
                    "module_name": "utils",
                    "code": "def add(a, b):\n    return a + b\n",
                }
            )
            client.sendTextMessage("heartbeat from the IDE")
            effects.pump_until(
                lambda: len(answers) == len(requests) and len(sim.received) >= len(requests) + 2, budget(8)
            )
            effects.pump_for(0.3)  # a late debug-line highlight, trailing events
            print_new_events()

        # What the window showed, message by message.
        session = effects.SessionCheck(sim.played, window.events)
        for result in session.failures:
            check(False, f"effect of {result.step.kind}", f"missing {result.missing}")
        check(not session.unexpected, "no effects beyond the expected ones", f"{session.unexpected}")
        for problem in effects.session_state_problems(window, WATCHDOG_TOKEN):
            check(False, "window state", problem)
        kinds = set(client.MESSAGE_HANDLERS)
        played_kinds = {step.kind for step in sim.played}
        check(
            played_kinds == kinds,
            "every kind of the dispatch table was played",
            f"missing {sorted(kinds - played_kinds)}, extra {sorted(played_kinds - kinds)}",
        )

        # The reconnect.
        notices = effects.connection_notices(window)
        status = [n[1] for n in notices if n[0] == "status"]
        console = [n[1:] for n in notices if n[0] == "console"]
        check(
            status
            == [
                effects.CONNECTED,
                "Disconnected - Reconnecting...",
                "Reconnecting... (attempt 1, next try in 1s)",
                effects.CONNECTED,
            ],
            "status bar: connected, disconnected, reconnecting in 1 s, connected",
            f"{status}",
        )
        check(
            console
            == [
                (effects.CONNECTED, None, "DETAILED"),
                (effects.DISCONNECTED, None, "DETAILED"),
                (effects.CONNECTED, None, "DETAILED"),
            ],
            "console connection notices",
            f"{console}",
        )
        check(
            sim.connections == 2 and sim.close_codes[:1] == [1012],
            "one drop (1012) and one reconnect",
            f"{sim.connections} connections, close codes {sim.close_codes}",
        )
        resyncs = [s for s in sim.played if s.kind == "workbook_list"]
        check(len(resyncs) == 2, "the reconnected IDE got the workbook list", f"{len(resyncs)} workbook lists")

        # The requests.
        expected = {"settings": "all_settings_response", "versions": "get_package_versions_response", "ping": "pong"}
        for name, kind in expected.items():
            got = answers.get(name) or {}
            check(
                got.get("type") == kind and got.get("request_id") == request_ids[name],
                f"answer to the {name} request",
                f"{got}",
            )
        check(
            answers.get("unanswered")
            == {"error": "timeout", "request_id": request_ids["unanswered"], "message": "Request timed out after 1.0s"},
            "timeout notice for the unanswered request",
            f"{answers.get('unanswered')}",
        )
        kinds_received = [m.get("type", m.get("text")) for m in sim.received]
        check(
            {"save_module", "heartbeat from the IDE"} <= set(kinds_received),
            "plain messages reached the Business Layer",
            f"{kinds_received}",
        )
        check(all(len(r) == 36 for r in request_ids.values()), "request ids are UUIDs", f"{request_ids}")

        png = pathlib.Path(args.png)
        png.parent.mkdir(parents=True, exist_ok=True)
        window.save_png(png)
        check(png.stat().st_size > 0, "window saved as PNG")

        if args.hold:
            out.say(f"holding the window for {args.hold:.0f}s")
            effects.pump_for(args.hold)
        summary["channel"] = {
            "by_kind": session.by_kind(),
            "connections": sim.connections,
            "answered": sum(1 for n in expected if (answers.get(n) or {}).get("type") == expected[n]),
            "timed_out": int("unanswered" in answers),
            "dialog": effects.dialogs(window),
            "png": png,
        }
    finally:
        out.say(
            "stopping the client and the simulator; the client's worker reports its stopped loop as an "
            "event-loop error, as designed"
        )
        for stop in reversed(stops):
            stop()


# -- part 2: the package index client ----------------------------------------------------------------
class Settings:
    """The Business Layer's settings manager, reduced to get(key, default)."""

    def __init__(self, values):
        self.values = dict(values)

    def get(self, key, default):
        return self.values.get(key, default)


def load_local_index():
    from demo.local_index import LocalIndex

    return LocalIndex


async def run_packages(out, check, summary, log_handler, budget):
    from zentrivo_master.business_layer.packages import cratewatch

    LocalIndex = load_local_index()
    primary, plain, team = LocalIndex().start(), LocalIndex().start(), LocalIndex().start()
    try:
        for version in ("1.0.0", "1.2.0", "2.0.0rc1", "2.0.0"):
            primary.add_release(
                "demo-pkg",
                version,
                requires_dist=[
                    "packaging>=24",
                    "rich>=13.0; extra == 'cli'",
                    'httpx[http2]>=0.27; extra == "http"',
                    'tomli>=2.0; python_version < "3.11"',
                ],
                provides_extra=["cli", "http"],
            )
        plain.add_release("internal-tools", "0.9", requires_dist=["pyyaml>=6"])
        plain.add_release(
            "internal-tools",
            "1.0",
            requires_dist=["pyyaml>=6", "click>=8; extra == 'cli'"],
            provides_extra=["cli"],
            kinds=("wheel", "sdist"),
            metadata_file=True,
        )
        for version in ("3.0.0", "3.1.0"):
            team.add_release("team-widgets", version, requires_dist=["demo-pkg[cli]>=2.0"])
        out.say(f"primary index     {primary.simple_url}  (JSON API)")
        out.say(f"secondary index 1 {plain.simple_url}  (simple index only: unearth answers)")
        out.say(f"secondary index 2 {team.simple_url}  (JSON API)")
        values = {
            "package_management.pip.index_urls": [
                {"url": primary.simple_url, "primary": True},
                {"url": plain.simple_url},
                {"url": team.simple_url},
            ],
            "package_management.pip.use_secondary_urls": True,
            "package_management.pip.retries": 3,
            "package_management.pip_api": [
                {"index_url": primary.simple_url, "api_pattern": primary.api_pattern},
                {"index_url": team.simple_url, "api_pattern": team.api_pattern},
            ],
        }
        settings = Settings(values)
        client = cratewatch.PackageIndexClient(settings)
        log_handler.main_thread_too = True
        steps = []

        def step(title, call, expected, verify=None):
            steps.append((title, call, expected, verify))

        step(
            "get_versions('demo-pkg')  primary, through its JSON API",
            lambda: client.get_versions("demo-pkg"),
            ["2.0.0", "2.0.0rc1", "1.2.0", "1.0.0"],
        )
        step(
            "get_versions('internal-tools')  not on the primary: secondary 1 through unearth",
            lambda: client.get_versions("internal-tools"),
            ["1.0", "0.9"],
        )
        step(
            "get_versions('team-widgets')  secondary 1 has nothing: secondary 2",
            lambda: client.get_versions("team-widgets"),
            ["3.1.0", "3.0.0"],
        )
        step("get_extras('demo-pkg', '2.0.0')", lambda: client.get_extras("demo-pkg", "2.0.0"), ["cli", "http"])
        step(
            "get_extras('internal-tools', '1.0')  from the wheel's metadata, through unearth",
            lambda: client.get_extras("internal-tools", "1.0"),
            ["cli"],
        )
        step(
            "get_dependencies('demo-pkg', '2.0.0')",
            lambda: client.get_dependencies("demo-pkg", "2.0.0"),
            [
                {"name": "packaging", "version_spec": ">=24", "extras": [], "markers": ""},
                {"name": "rich", "version_spec": ">=13.0", "extras": [], "markers": "extra == 'cli'"},
                {"name": "httpx", "version_spec": ">=0.27", "extras": ["http2"], "markers": 'extra == "http"'},
                {"name": "tomli", "version_spec": ">=2.0", "extras": [], "markers": 'python_version < "3.11"'},
            ],
        )
        step(
            "get_dependencies('internal-tools', '1.0')  through unearth",
            lambda: client.get_dependencies("internal-tools", "1.0"),
            [
                {"name": "pyyaml", "version_spec": ">=6", "extras": [], "markers": ""},
                {"name": "click", "version_spec": ">=8", "extras": [], "markers": "extra == 'cli'"},
            ],
        )

        def asked_in_order():
            return (
                primary.requested("/pypi/team-widgets") == ["/pypi/team-widgets/json"]
                and plain.requested("/simple/team-widgets") == ["/simple/team-widgets/"]
                and team.requested("/pypi/team-widgets") == ["/pypi/team-widgets/json"]
            )

        def fresh_lookup():
            for index in (primary, plain, team):
                with index._lock:
                    index.requests.clear()
            return client.find_repo_for_package("team-widgets")

        step(
            "find_repo_for_package('team-widgets')  only secondary 2 has it",
            fresh_lookup,
            team.simple_url,
            verify=(asked_in_order, "primary, secondary 1, secondary 2 asked once each"),
        )
        step(
            "find_repo_for_package('internal-tools')",
            lambda: client.find_repo_for_package("internal-tools"),
            plain.simple_url,
        )
        step("find_repo_for_package('demo-pkg')", lambda: client.find_repo_for_package("demo-pkg"), primary.simple_url)
        step(
            "find_repo_for_package_version('team-widgets', '3.1.0')",
            lambda: client.find_repo_for_package_version("team-widgets", "3.1.0"),
            team.simple_url,
        )
        step(
            "find_repo_for_package_version('internal-tools', '0.9')  through unearth",
            lambda: client.find_repo_for_package_version("internal-tools", "0.9"),
            plain.simple_url,
        )
        step(
            "find_repo_for_package_version('team-widgets', '9.9')  no index has it",
            lambda: client.find_repo_for_package_version("team-widgets", "9.9"),
            None,
        )
        step("find_repo_for_package('nowhere-pkg')", lambda: client.find_repo_for_package("nowhere-pkg"), None)

        async def without_secondaries():
            settings.values["package_management.pip.use_secondary_urls"] = False
            try:
                return await client.find_repo_for_package("team-widgets")
            finally:
                settings.values["package_management.pip.use_secondary_urls"] = True

        step(
            "find_repo_for_package('team-widgets') with use_secondary_urls off (settings read per query)",
            without_secondaries,
            None,
        )

        installed = {name: importlib.metadata.version(name) for name in ("packaging", "aiohttp", "websockets")}
        python_version = sys.version.split()[0]
        for args, expected in (
            (("packaging", ">=20"), installed["packaging"]),
            (("Packaging", ""), installed["packaging"]),
            (("aiohttp", ">=3.0", ["speedups"]), installed["aiohttp"]),
            (("aiohttp", "<3.0"), None),
            (("aiohttp", "", ["no-such-extra"]), None),
            (("websockets", ">=13,<99"), installed["websockets"]),
            (("asyncio", ""), python_version),
            (("not-installed-pkg", ""), None),
            (("packaging", "not a specifier"), None),
        ):

            async def specifier(args=args):
                return client.check_specifier_in_dist(*args)

            step(f"check_specifier_in_dist{args!r}", specifier, expected)

        results = []
        for number, (title, call, expected, verify) in enumerate(steps, 1):
            out.say(f"[{number:2}/{len(steps)}] {title} ...")
            started = time.monotonic()
            try:
                got = await asyncio.wait_for(call(), budget(15))
            except Exception as exc:  # reported as a failed step; the demo goes on with the next
                got = f"raised {type(exc).__name__}: {exc}"
            ok = check(got == expected, title, f"expected {expected!r}, got {got!r}")
            if ok and verify is not None:
                ok = check(verify[0](), verify[1])
            out.say(
                f"        {'ok' if ok else 'FAILED'} in {time.monotonic() - started:.2f}s: {effects.short(got, 200)}"
            )
            results.append(ok)
        await client.close()
        check(client._session is not None and client._session.closed, "the client's HTTP session is closed")
        summary["packages"] = (sum(results), len(results))
    finally:
        log_handler.main_thread_too = False
        for index in (primary, plain, team):
            index.stop()


# -- the whole run -----------------------------------------------------------------------------------
def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--port",
        type=int,
        default=8000,
        help="port of the Business Layer simulator (a free port is taken when it is in use)",
    )
    parser.add_argument("--png", default=str(DEFAULT_PNG), help="where to save a picture of the IDE window")
    parser.add_argument("--pace", type=float, default=0.05, help="seconds between the simulator's messages")
    parser.add_argument(
        "--hold", type=float, default=0.0, help="seconds to keep the window up after the session (useful on a screen)"
    )
    args = parser.parse_args(argv)

    out = Transcript(WATCHDOG_TOKEN)
    check = Checks(out)
    summary = {}
    handler = _LogToTranscript(out)
    logging.basicConfig(level=logging.WARNING, handlers=[handler])
    for name in ("zentrivo_master.ide.gui.linkwire", "zentrivo_master.business_layer.packages.cratewatch"):
        logging.getLogger(name).setLevel(logging.DEBUG)

    started = time.monotonic()
    deadline = started + TIME_LIMIT + len(scripted_session()) * args.pace

    def budget(seconds):
        """A wait's bound, cut so that the whole run ends in time even when a peer hangs."""
        return max(1.0, min(seconds, deadline - time.monotonic()))

    out.heading("1. The Business Layer channel (WebSocketClient) and the IDE window")
    out.say(
        "BL: what the Business Layer simulator sends; IDE: what the window shows (console lines with their\n"
        "colour and level, status bar, calls on the window and its panels, the handlers' log lines);\n"
        "log: log lines of the client's worker thread",
        stamp=False,
    )
    try:
        run_channel(args, out, check, summary, budget)
    except Exception as exc:
        check(False, "the channel part ran to its end", f"{type(exc).__name__}: {exc}")
        logging.getLogger(__name__).exception("channel part")
    out.heading("2. The package index client (PackageIndexClient) and three local indexes")
    try:
        asyncio.run(run_packages(out, check, summary, handler, budget))
    except Exception as exc:
        check(False, "the package part ran to its end", f"{type(exc).__name__}: {exc}")
        logging.getLogger(__name__).exception("package part")
    check(out.leaks == 0, "the watchdog token was never printed", f"withheld {out.leaks} times")
    elapsed = time.monotonic() - started
    print_summary(out, summary, check, elapsed)
    return 0 if not check.failed else 1


def print_summary(out, summary, check, elapsed):
    out.heading("Summary")
    say = lambda text="": out.say(text, stamp=False)  # noqa: E731
    channel = summary.get("channel")
    if channel:
        by_kind = channel["by_kind"]
        handled = sum(ok for ok, _ in by_kind.values())
        played = sum(total for _, total in by_kind.values())
        say(
            f"Business Layer channel: {handled}/{played} messages showed their effect, "
            f"{sum(1 for ok, total in by_kind.values() if ok == total)}/{len(by_kind)} kinds; handled per kind:"
        )
        cells = [f"{kind} {ok}" + ("" if ok == total else f"/{total} FAILED") for kind, (ok, total) in by_kind.items()]
        width = max(len(c) for c in cells) + 2
        for i in range(0, len(cells), 3):
            say("  " + "".join(c.ljust(width) for c in cells[i : i + 3]).rstrip())
        say(
            f"requests answered via send_and_wait_response: {channel['answered']}, "
            f"timed out as intended: {channel['timed_out']}"
        )
        say(
            f"connections: {channel['connections']} (reconnects: {channel['connections'] - 1}; the simulator dropped "
            f"the first after {DROP_AFTER} messages, the IDE got the workbook list again on reconnecting)"
        )
        for _, title, text in channel["dialog"]:
            say(f'message box "{title}" ({text}) shown and closed after {DIALOG_MS / 1000:.1f}s')
        say("watchdog token: stored on the window, never printed")
        say(f"window picture: {channel['png']}")
    if "packages" in summary:
        ok, total = summary["packages"]
        say(f"Package index client: {ok}/{total} queries gave the expected answer")
    say(f"checks: {check.passed} passed, {len(check.failed)} failed; {elapsed:.1f}s")
    for what in check.failed:
        say(f"  FAILED: {what}")
    say("RESULT: " + ("OK" if not check.failed else "FAILED"))


if __name__ == "__main__":
    sys.exit(main())
