"""Decorator that moves a call onto the Qt GUI thread.

The IDE's background threads (the Business Layer channel's worker in particular) must
never touch widgets. They call methods decorated with ``run_in_qt_thread``; the call is
turned into one queued event for a small QObject that lives in the GUI thread, and the
caller returns at once with None.

Ordering. Every call is queued, also one made on the GUI thread itself: Qt delivers the
queued events posted to one object in the order they were posted, so calls made from any
thread run in call order, and no caller ever waits for a body (a handler that opens a modal
dialog must not block the thread that asked for it).

Failures. An exception raised by the body is logged with its traceback through the host
logger and does not reach the event loop, so one faulty call cannot take the IDE down.

Without a QApplication instance there is no GUI thread to move to, and the body runs in
the caller's thread (non-GUI tools and tests that construct IDE components without Qt).
The QApplication may be created after this module is imported: the GUI-thread object is
made on first use, and again if the application instance is replaced.
"""

import functools
import threading

from PySide6.QtCore import QCoreApplication, QObject, Qt, Signal, Slot

from zentrivo_master.logging_config import get_logger

logger = get_logger(__name__)


def _run_reporting(job: functools.partial) -> None:
    try:
        job()
    except Exception:
        name = getattr(job.func, "__qualname__", repr(job.func))
        logger.exception("Exception in %s, run on the Qt GUI thread", name)


class _GuiThreadRunner(QObject):
    """Receives jobs as queued signal emissions, so they run in its (the GUI) thread."""

    submitted = Signal(object)

    def __init__(self) -> None:
        super().__init__()
        self.submitted.connect(self._run, Qt.ConnectionType.QueuedConnection)

    @Slot(object)
    def _run(self, job: functools.partial) -> None:
        _run_reporting(job)


class _GuiQueue:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._app: QCoreApplication | None = None
        self._runner: _GuiThreadRunner | None = None

    def _runner_for(self, app: QCoreApplication) -> _GuiThreadRunner:
        # Called with the lock held. A QObject may be pushed to another thread only from
        # its own, so it is created here (any thread) and moved to the GUI thread at once.
        if self._runner is None or self._app is not app:
            runner = _GuiThreadRunner()
            runner.moveToThread(app.thread())
            self._app, self._runner = app, runner
        return self._runner

    def submit(self, job: functools.partial) -> None:
        app = QCoreApplication.instance()
        if app is None:
            _run_reporting(job)
            return
        # The lock makes "post" one step across threads, so that the order of the calls is
        # the order of the posts.
        with self._lock:
            self._runner_for(app).submitted.emit(job)


_queue = _GuiQueue()


def run_in_qt_thread(func):
    """Make calls to ``func`` run on the Qt GUI thread, in call order; the caller gets None."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs) -> None:
        _queue.submit(functools.partial(func, *args, **kwargs))

    return wrapper
