"""Which build the suite runs against: the build tree (default) or the modules of an installed wheel."""

import os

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
