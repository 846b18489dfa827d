"""Logger factory of the IDE and Business Layer hosts.

Every module asks for its logger with ``get_logger(__name__)``. The first request for a
name installs one stderr handler on the name's top-level logger (``zentrivo_master`` for
all host and native modules); later requests reuse it. That handler stands in only while
the application has configured no logging of its own: once the root logger has handlers,
records go to them alone (they still propagate), so no line is printed twice.
Levels are left unset on purpose: the effective level comes from the root logger, so an
application (or pytest's ``caplog.set_level``) controls verbosity in one place.
"""

import logging
import sys
import threading

_FORMAT = "%(asctime)s %(levelname)-7s %(name)s: %(message)s"
_configured: set[str] = set()
_lock = threading.Lock()


class _HostHandler(logging.StreamHandler):
    """The handler this module installs; its class marks it so it is never added twice."""

    def handle(self, record: logging.LogRecord) -> bool:
        if logging.getLogger().handlers:
            return False
        return super().handle(record)

    def emit(self, record: logging.LogRecord) -> None:
        self.stream = sys.stderr  # whatever stderr is now (it may have been redirected)
        super().emit(record)


def _ensure_handler(top: logging.Logger) -> None:
    with _lock:
        if top.name in _configured:
            return
        if not any(isinstance(h, _HostHandler) for h in top.handlers):
            handler = _HostHandler(sys.stderr)
            handler.setFormatter(logging.Formatter(_FORMAT))
            top.addHandler(handler)
        _configured.add(top.name)


def get_logger(name: str) -> logging.Logger:
    """Return the standard logger called ``name``, with the host's default handler in place."""
    logger = logging.getLogger(name)
    if name:
        _ensure_handler(logging.getLogger(name.partition(".")[0]))
    return logger
