"""The small host modules: the logger factory, the console output levels and the editor widget."""

import io
import logging

import pytest
from PySide6.QtWidgets import QWidget

from zentrivo_master.ide.gui.monaco_editor import MonacoEditor
from zentrivo_master.ide.gui.settings_actions import OutputLevel
from zentrivo_master.logging_config import get_logger


def test_output_level_has_exactly_simple_and_detailed():
    assert [m.name for m in OutputLevel] == ["SIMPLE", "DETAILED"]
    assert OutputLevel.SIMPLE != OutputLevel.DETAILED


def test_get_logger_returns_the_named_standard_logger_without_stacking_handlers():
    name = "zentrivo_master.tests.host_logger"
    first = get_logger(name)
    handlers = list(logging.getLogger("zentrivo_master").handlers)
    assert len(handlers) == 1

    for _ in range(5):
        assert get_logger(name) is first
    get_logger("zentrivo_master.tests.other")
    assert isinstance(first, logging.Logger) and first.name == name
    assert logging.getLogger("zentrivo_master").handlers == handlers


def test_a_line_is_printed_once_whether_or_not_the_application_configured_logging(monkeypatch, capsys):
    logger = get_logger("zentrivo_master.tests.printing")

    monkeypatch.setattr(logging.root, "handlers", [])
    logger.warning("no logging set up")
    assert capsys.readouterr().err.endswith("WARNING zentrivo_master.tests.printing: no logging set up\n")

    application_log = io.StringIO()
    monkeypatch.setattr(logging.root, "handlers", [logging.StreamHandler(application_log)])
    logger.warning("application's own handler")
    assert capsys.readouterr().err == ""
    assert application_log.getvalue() == "application's own handler\n"


def test_logger_records_reach_the_application_with_exception_info(caplog):
    logger = get_logger("zentrivo_master.tests.records")
    with caplog.at_level(logging.DEBUG):
        logger.debug("routine")
        logger.info("progress")
        logger.warning("closed")
        try:
            raise RuntimeError("lost")
        except RuntimeError:
            logger.error("failed: lost", exc_info=True)
            logger.exception("caught")

    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("DEBUG", "routine"),
        ("INFO", "progress"),
        ("WARNING", "closed"),
        ("ERROR", "failed: lost"),
        ("ERROR", "caught"),
    ]
    assert all(r.exc_info[0] is RuntimeError for r in caplog.records[3:])


@pytest.fixture
def editor(qtbot):
    widget = MonacoEditor(workbook_id="Book1.xlsx", module_name="main", code="a = 1\nb = 2\nc = 3\n")
    qtbot.addWidget(widget)
    return widget


def test_editor_is_a_widget_with_its_workbook(editor):
    assert isinstance(editor, QWidget)
    assert editor.workbook_id == "Book1.xlsx"
    assert editor.get_code() == "a = 1\nb = 2\nc = 3\n"
    editor.workbook_id = "Book2.xlsx"
    assert editor.workbook_id == "Book2.xlsx"


@pytest.mark.parametrize("line, highlighted", [(2, 2), (1, 1), ("3", 3), (99, None), (0, None), (None, None)])
def test_set_debug_line_records_and_highlights_existing_lines(editor, line, highlighted):
    editor.set_debug_line(line)
    assert editor.debug_line == line
    assert editor.highlighted_line() == highlighted


def test_debug_line_moves_and_clears(editor):
    editor.set_debug_line(1)
    editor.set_debug_line(3)
    assert editor.highlighted_line() == 3
    editor.clear_debug_line()
    assert (editor.debug_line, editor.highlighted_line()) == (None, None)
