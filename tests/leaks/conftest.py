"""Fixtures of the reference-leak checks: the other suites' peers and fakes, and settled event loops."""

import asyncio.base_events
import logging
import pathlib
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parents[1]
for folder in (TESTS.parent, TESTS / "linkwire", TESTS / "cratewatch"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))


@pytest.fixture(autouse=True)
def cancelled_timers_dropped_at_once(monkeypatch):
    """Event loops keep cancelled timer handles (aiohttp's and websockets' timeouts) until more than
    100 wait, then drop them in bulk: a saw-tooth of thousands of references that would swamp the
    measurement. With no minimum, every loop, on any thread, drops them as they arise."""
    monkeypatch.setattr(asyncio.base_events, "_MIN_SCHEDULED_TIMER_HANDLES", 0)


@pytest.fixture(autouse=True)
def records_dropped():
    """Log capture keeps every record. The modules still build their lines and call their loggers;
    the records are dropped there."""
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)
