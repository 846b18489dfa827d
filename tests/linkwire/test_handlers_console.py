"""Console and execution handlers: program output, run outcomes and the source filter."""

import pytest

from fake_window import DETAILED, SIMPLE, client, handle, window  # noqa: F401  (fixtures)

BLUE, RED, GREEN = "#4daafc", "#ff6b6b", "#4caf50"


@pytest.mark.parametrize(
    "handler, data, console, error_light",
    [
        ("stdout", {"content": "\n\n  hello \n"}, [("  hello ", BLUE, SIMPLE)], False),
        ("stdout", {"content": "\n\n"}, [], False),
        ("stdout", {}, [], False),
        ("stderr", {"content": "Traceback\n"}, [("Traceback", RED, SIMPLE)], True),
        ("stderr", {"content": "\n"}, [], False),
        ("result_output", {"content": "42\n"}, [("42", GREEN, SIMPLE)], False),
        ("result_output", {"content": "\n"}, [("", GREEN, SIMPLE)], False),
        ("result_output", {}, [("", GREEN, SIMPLE)], False),
        ("log_to_console", {"content": "\nnote\t\n", "color": "#123456"}, [("note\t", "#123456", DETAILED)], False),
        ("log_to_console", {"content": "note"}, [("note", None, DETAILED)], False),
        ("log_to_console", {"content": "\n", "color": "#123456"}, [], False),
    ],
)
def test_output_lines_colours_and_levels(client, window, handler, data, console, error_light):
    handle(client, handler, data)
    assert window.console() == console
    light = [("_show_error_light", (), {})] if error_light else []
    assert window.actions()[len(console) :] == light


def test_error_light_comes_after_the_stderr_line(client, window):
    handle(client, "stderr", {"content": "boom"})
    assert [name for name, _, _ in window.calls] == ["log_to_console", "_show_error_light"]


@pytest.mark.parametrize(
    "data, console",
    [
        ({"success": True, "function_name": "main"}, [("Execution completed successfully for main()", GREEN, SIMPLE)]),
        ({"success": 1}, [("Execution completed successfully", GREEN, SIMPLE)]),
        (
            {"success": True, "function_name": "", "error": "ignored"},
            [("Execution completed successfully", GREEN, SIMPLE)],
        ),
        ({"success": False, "function_name": "main"}, [("Execution failed for main(): Unknown error", RED, SIMPLE)]),
        (
            {"function_name": "main", "error": "ZeroDivisionError"},
            [("Execution failed for main(): ZeroDivisionError", RED, SIMPLE)],
        ),
        ({"error": None}, [("Execution failed: None", RED, SIMPLE)]),
    ],
)
def test_execution_result(client, window, data, console):
    handle(client, "execution_result", data)
    assert window.console() == console
    assert len(window.calls) == 1  # a failed run does not light the error indicator


FILTERED = [
    ("stdout", {"content": "x"}),
    ("stderr", {"content": "x"}),
    ("result_output", {"content": "x"}),
    ("execution_result", {"success": True}),
]


@pytest.mark.parametrize("handler, data", FILTERED)
@pytest.mark.parametrize(
    "console_filter, source, shown",
    [
        ("ide_only", "addin", False),
        ("ide_only", None, False),
        ("ide_only", "ide", True),
        ("ide_only", "<absent>", True),
        ("all", "addin", True),
        ("IDE_ONLY", "addin", True),
    ],
)
def test_source_filter(client, window, handler, data, console_filter, source, shown):
    window._console_source_filter = console_filter
    message = dict(data) if source == "<absent>" else {**data, "source": source}
    handle(client, handler, message)
    assert bool(window.calls) == shown


def test_log_to_console_ignores_the_source_filter(client, window):
    window._console_source_filter = "ide_only"
    handle(client, "log_to_console", {"content": "from the server", "source": "addin"})
    assert window.console() == [("from the server", None, DETAILED)]
