"""The Business Layer restarts: the client reconnects by itself and the explorer is brought back in step."""

import pytest

from demo import effects
from demo.simulator import MODULE_MAIN, scripted_session

REPORT = {"report": "print('report')\n"}
BEFORE = [step for step in scripted_session() if step.kind == "workbook_connected"]  # wb-1 and wb-2
AFTER = {
    "wb-1": {"id": "wb-1", "name": "Book1.xlsx", "modules": {"main": MODULE_MAIN}},
    "wb-4": {"id": "wb-4", "name": "Forecast.xlsx", "modules": REPORT},
}


ATTEMPT_2 = "Reconnecting... (attempt 2, next try in 2s)"


@pytest.mark.parametrize(
    "close_code, back_after, notices",
    [
        # The server says it restarts: an error close, noticed as a disconnection.
        (1012, None, ["Disconnected - Reconnecting...", "Reconnecting... (attempt 1, next try in 1s)"]),
        # The server goes away normally.
        (1001, None, ["Reconnecting... (attempt 1, next try in 1s)"]),
        # It stays away until the client has been refused once and waits for its second attempt.
        (
            1012,
            ATTEMPT_2,
            [
                "Disconnected - Reconnecting...",
                "Reconnecting... (attempt 1, next try in 1s)",
                "Disconnected - Reconnecting...",
                ATTEMPT_2,
            ],
        ),
    ],
    ids=["service-restart", "going-away", "away-for-a-while"],
)
def test_a_restarted_business_layer_resynchronises_the_ide(
    window, simulators, connect, qtbot, close_code, back_after, notices
):
    first = simulators(script=BEFORE)
    connect(window, first.port)
    qtbot.waitUntil(lambda: sorted(window.project_explorer._workbook_items) == ["wb-1", "wb-2"], timeout=5000)

    first.stop(code=close_code)
    if back_after:
        qtbot.waitUntil(lambda: ("status", back_after) in window.events, timeout=5000)
    second = simulators(port=first.port, script=[], workbooks=AFTER)
    qtbot.waitUntil(lambda: sorted(window.project_explorer._workbook_items) == ["wb-1", "wb-4"], timeout=10_000)
    qtbot.waitUntil(
        lambda: (
            ("console", "Received workbook list: 2 workbooks", None, "DETAILED")
            in map(effects.normalise, window.events)
        ),
        timeout=2000,
    )

    assert second.connections == 1
    # The simulator records a step once its send has returned, which the IDE's handling of it may beat.
    qtbot.waitUntil(lambda: [step.kind for step in second.played] == ["workbook_list"], timeout=2000)
    assert sorted(window._module_cache) == ["wb-1", "wb-4"]
    assert window._module_cache["wb-4"] == REPORT
    assert window.project_explorer.modules_of("wb-4") == ["report.py"]
    status = [text for kind, text, *_ in effects.connection_notices(window) if kind == "status"]
    assert status[0] == status[-1] == effects.CONNECTED
    # The normal close may or may not be announced as a disconnection; the reconnect always is.
    middle = status[1:-1] if close_code != 1001 else [s for s in status[1:-1] if s.startswith("Reconnecting")]
    assert middle == notices
