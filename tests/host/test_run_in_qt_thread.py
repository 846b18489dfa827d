"""run_in_qt_thread: calls from any thread run on the GUI thread, in call order, without the caller waiting."""

import logging
import subprocess
import sys
import textwrap
import threading

import pytest

from zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe import run_in_qt_thread

DECORATOR_LOGGER = "zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe"


@pytest.fixture
def recorder(qapp):
    """A decorated function that records (value, thread id) of each run."""
    runs = []

    @run_in_qt_thread
    def record(value):
        runs.append((value, threading.get_ident()))
        return "ignored"

    record.runs = runs
    return record


def run_in_worker(body):
    worker = threading.Thread(target=body)
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive()


def test_worker_calls_run_later_on_gui_thread_in_order(qtbot, recorder):
    results = []
    # The GUI thread is blocked in join() meanwhile: had any call waited for its body,
    # the worker could not finish.
    run_in_worker(lambda: results.extend(recorder(i) for i in range(1000)))

    assert results == [None] * 1000
    assert recorder.runs == []
    qtbot.waitUntil(lambda: len(recorder.runs) == 1000, timeout=5000)
    assert [value for value, _ in recorder.runs] == list(range(1000))
    assert {thread for _, thread in recorder.runs} == {threading.get_ident()}


def test_calls_from_several_threads_keep_their_global_order(qtbot, recorder):
    call_order = []
    order_lock = threading.Lock()
    start = threading.Barrier(3)

    def caller(name):
        start.wait()
        for i in range(300):
            with order_lock:  # makes "which call came first" well defined across threads
                call_order.append((name, i))
                recorder((name, i))

    workers = [threading.Thread(target=caller, args=(name,)) for name in "ab"]
    for w in workers:
        w.start()
    start.wait()
    for i in range(300):
        with order_lock:
            call_order.append(("gui", i))
            recorder(("gui", i))
    for w in workers:
        w.join(timeout=10)

    qtbot.waitUntil(lambda: len(recorder.runs) == 900, timeout=5000)
    assert [value for value, _ in recorder.runs] == call_order
    assert {thread for _, thread in recorder.runs} == {threading.get_ident()}


def test_gui_thread_call_is_queued_behind_earlier_calls_and_never_runs_in_the_caller(qtbot, recorder):
    recorder("first, from the GUI thread")
    assert recorder.runs == []

    run_in_worker(lambda: [recorder(("worker", i)) for i in range(3)])
    recorder("gui, after the worker")
    assert recorder.runs == []

    qtbot.waitUntil(lambda: len(recorder.runs) == 5, timeout=5000)
    assert [v for v, _ in recorder.runs] == [
        "first, from the GUI thread",
        ("worker", 0),
        ("worker", 1),
        ("worker", 2),
        "gui, after the worker",
    ]


def test_wraps_the_function_and_works_as_a_method(qtbot, qapp):
    class Window:
        def __init__(self):
            self.seen = []

        def show(self, text, colour=None):
            """Show a line."""
            self.seen.append((text, colour, threading.get_ident()))

        show_on_gui = run_in_qt_thread(show)

    assert Window.show_on_gui.__wrapped__ is Window.show
    assert (Window.show_on_gui.__name__, Window.show_on_gui.__doc__) == ("show", "Show a line.")

    window = Window()
    run_in_worker(lambda: window.show_on_gui("hello", colour="#4daafc"))
    qtbot.waitUntil(lambda: bool(window.seen), timeout=5000)
    assert window.seen == [("hello", "#4daafc", threading.get_ident())]


@pytest.mark.parametrize("from_worker", [True, False], ids=["worker", "gui"])
def test_exception_in_body_is_logged_with_traceback_and_later_calls_still_run(qtbot, qapp, caplog, from_worker):
    runs = []

    @run_in_qt_thread
    def body(value):
        if value == "bad":
            raise ValueError("boom")
        runs.append(value)

    def calls():
        for value in ("first", "bad", "after"):
            assert body(value) is None

    with caplog.at_level(logging.ERROR, logger=DECORATOR_LOGGER):
        run_in_worker(calls) if from_worker else calls()
        qtbot.waitUntil(lambda: runs == ["first", "after"], timeout=5000)

    [record] = [r for r in caplog.records if r.name == DECORATOR_LOGGER]
    assert record.levelno == logging.ERROR
    assert "body" in record.getMessage()
    assert record.exc_info[0] is ValueError and str(record.exc_info[1]) == "boom"


def test_works_with_an_application_created_after_import():
    # A fresh interpreter: the session's QApplication must not exist yet.
    script = textwrap.dedent("""
        import threading
        from zentrivo_master.ide.gui.utils.decorators_pyside6_threadsafe import run_in_qt_thread
        from PySide6.QtCore import QCoreApplication, QTimer

        runs = []

        @run_in_qt_thread
        def record(value):
            runs.append((value, threading.current_thread() is threading.main_thread()))

        worker = threading.Thread(target=record, args=("no app yet",))
        worker.start(); worker.join()

        app = QCoreApplication([])
        worker = threading.Thread(target=lambda: [record(i) for i in range(100)])
        worker.start(); worker.join()
        assert len(runs) == 1, runs
        QTimer.singleShot(0, app.quit)
        app.exec()
        print(runs[0])
        print([v for v, _ in runs[1:]] == list(range(100)), all(main for _, main in runs[1:]))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # Without an application there is no GUI thread: the body ran in the calling thread.
    assert done.stdout.splitlines() == ["('no app yet', False)", "True True"]
