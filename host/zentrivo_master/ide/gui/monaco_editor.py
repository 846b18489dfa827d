"""Code editor widget of the IDE: one open module of one workbook."""

from PySide6.QtGui import QColor, QFontDatabase, QTextCursor, QTextFormat
from PySide6.QtWidgets import QPlainTextEdit, QTextEdit, QWidget

DEBUG_LINE_COLOUR = QColor("#ffe98a")


class MonacoEditor(QPlainTextEdit):
    """Plain-text editor that knows its workbook and can mark the line the debugger stopped at.

    ``debug_line`` is the 1-based line last given to ``set_debug_line`` (None when cleared);
    the line is highlighted across the full width when it exists in the text.
    """

    def __init__(
        self,
        parent: QWidget | None = None,
        *,
        workbook_id: str | None = None,
        module_name: str | None = None,
        code: str = "",
    ) -> None:
        super().__init__(parent)
        self.workbook_id = workbook_id
        self.module_name = module_name
        self.debug_line = None
        self.setFont(QFontDatabase.systemFont(QFontDatabase.SystemFont.FixedFont))
        self.setPlainText(code)

    def set_code(self, code: str) -> None:
        self.setPlainText(code)
        self._show_debug_line()

    def get_code(self) -> str:
        return self.toPlainText()

    def set_debug_line(self, line) -> None:
        """Record ``line`` (1-based) as the current debug line and highlight it; None clears it."""
        self.debug_line = line
        self._show_debug_line()

    def clear_debug_line(self) -> None:
        self.set_debug_line(None)

    def highlighted_line(self) -> int | None:
        """The 1-based line that carries the debug highlight, if any."""
        selections = self.extraSelections()
        return selections[0].cursor.blockNumber() + 1 if selections else None

    def _show_debug_line(self) -> None:
        try:
            number = int(self.debug_line)
        except TypeError, ValueError:
            number = 0
        block = self.document().findBlockByNumber(number - 1) if number >= 1 else None
        if block is None or not block.isValid():
            self.setExtraSelections([])
            return
        selection = QTextEdit.ExtraSelection()
        selection.format.setBackground(DEBUG_LINE_COLOUR)
        selection.format.setProperty(QTextFormat.Property.FullWidthSelection, True)
        selection.cursor = QTextCursor(block)
        self.setExtraSelections([selection])
        self.setTextCursor(selection.cursor)
        self.centerCursor()
