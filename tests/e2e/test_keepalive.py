"""A modal message box blocks the Qt thread for seconds; the connection must not notice."""

import time

from PySide6.QtCore import QTimer

from demo import effects
from demo.simulator import scripted_session

BOX_MS = 4000


def test_a_modal_box_does_not_stall_the_keepalive(window, simulators, connect, qtbot):
    box = [step for step in scripted_session() if step.kind == "message_ide"]
    # The simulator pings every half second and gives up after one second without a pong.
    sim = simulators(script=box, ping_interval=0.5, ping_timeout=1.0)
    window.auto_close_dialogs(BOX_MS)
    sent_while_open, latencies = [], []
    opened = []

    def while_the_box_is_open():
        # Runs in the box's own event loop: the handler that opened the box has not returned.
        if not effects.message_box_open(window):
            return
        opened.append(time.monotonic())
        if len(opened) % 4 == 0 and len(sent_while_open) < 3:
            line = f"output {len(sent_while_open) + 1} while the box is open"
            sim.send({"type": "stdout", "source": "ide", "content": line + "\n"})
            sent_while_open.append(line)
            latencies.extend(sim.latencies())

    ticker = QTimer()
    ticker.timeout.connect(while_the_box_is_open)
    ticker.start(250)
    client = connect(window, sim.port)
    try:
        qtbot.waitUntil(
            lambda: bool(effects.dialogs(window)) and not effects.message_box_open(window), timeout=BOX_MS + 10_000
        )
    finally:
        ticker.stop()

    assert opened and opened[-1] - opened[0] >= (BOX_MS - 1000) / 1000, "the box was not held open"
    assert len(sent_while_open) == 3
    qtbot.waitUntil(
        lambda: all(
            ("console", line, "#4daafc", "SIMPLE") in map(effects.normalise, window.events) for line in sent_while_open
        ),
        timeout=5000,
    )
    assert max(latencies) > 0, "no keepalive ping was answered while the box was open"
    assert sim.connections == 1 and sim.close_codes == []
    assert client.is_connected()
    assert effects.connection_notices(window) == [
        ("console", effects.CONNECTED, None, "DETAILED"),
        ("status", effects.CONNECTED),
    ]
