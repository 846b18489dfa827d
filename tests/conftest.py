"""Which build the suite runs against: the build tree (default) or the modules of an installed wheel."""

import os
import sys

import pytest

# dev/wheel-test sets this: the modules then come from the wheel installed in its virtual environment.
INSTALLED = os.environ.get("ZM_TEST_INSTALLED") == "1"

# The coroutine bridge's tests, and the leak check's proof on planted leaks, drive `_bridgetest`, and the
# chunked scan's tests drive `_scantest`: test-only modules that only the build tree holds.
collect_ignore = ["bridge", "leaks/test_leak_check.py", "cratewatch/test_scan_chunks.py"] if INSTALLED else []


def pytest_report_header(config):
    if INSTALLED:
        return (
            "modules: the installed wheel; tests/bridge, tests/leaks/test_leak_check.py and "
            "tests/cratewatch/test_scan_chunks.py not run (their test-only modules are never in the wheel)"
        )
    return None


_short_cuts = {"taken": None}


def _record_short_cut(event, args):
    if event == "zentrivo.short_cut" and _short_cuts["taken"] is not None:
        _short_cuts["taken"].append(args[0])


@pytest.fixture
def short_cuts_taken():
    """The names of the methods that a short cut called without the Python call while the test runs (builds with
    the test modules raise an audit event for each; an audit hook lasts as long as the process)."""
    if INSTALLED:
        pytest.skip("the installed modules raise no audit events")
    if not _short_cuts.get("hooked"):
        sys.addaudithook(_record_short_cut)
        _short_cuts["hooked"] = True
    _short_cuts["taken"] = taken = []
    yield taken
    _short_cuts["taken"] = None
