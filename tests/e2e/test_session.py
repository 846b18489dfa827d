"""The simulator's whole session through a real client into a real window: every kind of message
of the dispatch table arrives, in order, with the effect it is meant to have, and nothing else."""

import logging

import pytest

from demo import effects
from demo.ide_window import IdeWindow
from demo.simulator import WATCHDOG_TOKEN, BusinessLayerSimulator, scripted_session
from zentrivo_master.ide.gui.linkwire import WebSocketClient

FILTERED_KINDS = {"stdout", "stderr", "result_output", "execution_result"}
KINDS = sorted({step.kind for step in scripted_session()})


def expected_under(console_filter, steps):
    """The session's steps as the window should show them with this console source filter."""
    if console_filter != "ide_only":
        return steps
    return [
        step._replace(shows=()) if step.kind in FILTERED_KINDS and step.message.get("source", "ide") != "ide" else step
        for step in steps
    ]


class Played:
    def __init__(self, window, sim, client, check, log):
        self.window, self.sim, self.client, self.check, self.log = window, sim, client, check, log


class _Everything(logging.Handler):
    """Every log record of every thread, formatted with its traceback, if any."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s %(message)s"))
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


@pytest.fixture(scope="module", params=["all", "ide_only"], ids=["all-sources", "ide-only"])
def played(request, qapp):
    """One whole session, played once per console source filter."""
    window = IdeWindow(console_source_filter=request.param)
    window.auto_close_dialogs(200)
    sim = BusinessLayerSimulator().start()
    client = WebSocketClient(window, "127.0.0.1", sim.port)
    log = _Everything()
    logging.getLogger().addHandler(log)
    try:
        with effects.recording(window):
            client.start()
            done = effects.pump_until(
                lambda: sim.script_done.is_set() and effects.dialogs(window) and not effects.message_box_open(window),
                timeout=20,
            )
            assert done, f"{len(sim.played)} of {len(sim.script)} messages sent; the session did not end"
            effects.pump_for(0.3)  # the deferred debug-line highlight and anything unexpected after the end
        yield Played(
            window,
            sim,
            client,
            effects.SessionCheck(expected_under(request.param, sim.played), window.events),
            log.lines,
        )
    finally:
        logging.getLogger().removeHandler(log)
        client.stop()
        sim.stop()
        window.close()
        window.deleteLater()


def test_the_session_covers_the_dispatch_table(played):
    assert len(KINDS) == 46
    assert set(KINDS) == set(played.client.MESSAGE_HANDLERS)


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_shows_its_effect(played, kind):
    results = [r for r in played.check.results if r.step.kind == kind]
    assert results, f"no {kind} message was played"
    assert [r.missing for r in results] == [[] for _ in results], f"{kind}: expected events missing"


def test_nothing_else_happens(played):
    assert played.check.unexpected == []
    assert played.window.wrong_thread_calls == []
    assert effects.connection_notices(played.window) == [
        ("console", effects.CONNECTED, None, "DETAILED"),
        ("status", effects.CONNECTED),
    ]


def test_the_window_ends_in_the_state_the_session_describes(played):
    assert effects.session_state_problems(played.window, WATCHDOG_TOKEN) == []
    texts = [e[1] for e in played.window.events if e[0] == "console"]
    assert ("output of an add-in run" in texts) == (played.window._console_source_filter == "all")


def test_the_watchdog_token_is_stored_but_never_logged(played):
    assert played.window.auth_token == WATCHDOG_TOKEN
    assert any("[IDE] Received watchdog info: port=8765" in line for line in played.log)
    assert not [line for line in played.log if WATCHDOG_TOKEN in line]
    assert not [e for e in played.window.events if e[0] in ("console", "status") and WATCHDOG_TOKEN in repr(e)]
