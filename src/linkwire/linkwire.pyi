# Types of zentrivo_master.ide.gui.linkwire: the module namespace and WebSocketClient.
"""
WebSocket Client for Zentrivo IDE.

This module provides a threaded WebSocket client that runs independently of Qt's
event loop, preventing modal dialogs from blocking keepalive messages.
"""
import asyncio as asyncio
import json as json
import threading as threading
import uuid as uuid
from logging import Logger
from typing import Any as Any
from typing import Callable as Callable
from typing import Dict as Dict
from typing import Optional as Optional

import websockets as websockets
from PySide6.QtCore import QTimer as QTimer
from PySide6.QtWidgets import QMessageBox as QMessageBox
from websockets.asyncio.client import ClientConnection
from websockets.exceptions import ConnectionClosed as ConnectionClosed

# The host application's modules, imported at load.
from zentrivo_master.logging_config import get_logger as get_logger

from .settings_actions import OutputLevel as OutputLevel
from .utils.decorators_pyside6_threadsafe import run_in_qt_thread as run_in_qt_thread

logger: Logger

class WebSocketClient:
    """
    Threaded WebSocket client for IDE communication with Business Layer.

    Runs in a separate thread to avoid blocking Qt's main event loop.
    This prevents keepalive timeout issues when modal dialogs are open.
    """
    # Instance state, created by __init__ in this order; MESSAGE_HANDLERS last.
    # _invoke_callback_in_qt_thread, the *_qt notices and the handlers are wrapped by run_in_qt_thread:
    # a call hands the body to the Qt thread and returns None at once.
    main_window: Any
    host: str
    port: int
    url: str
    ws: ClientConnection | None
    _running: bool
    _thread: threading.Thread | None
    _loop: asyncio.AbstractEventLoop | None
    _pending_requests: dict[str, dict[str, Any]]
    _reconnect_delay: float
    _max_reconnect_delay: float
    _reconnect_attempts: int
    _connected: bool
    MESSAGE_HANDLERS: dict[str, Callable[[dict[str, Any]], None]]

    def __init__(self, main_window: Any, host: str = "localhost", port: int = 8000) -> None:
        """Initialize WebSocket client.

        Args:
            main_window: Reference to MainWindow for UI updates
            host: WebSocket server host
            port: WebSocket server port
        """
    def start(self) -> None:
        """Start the WebSocket client in a separate thread."""
    def stop(self) -> None:
        """Stop the WebSocket client."""
    def _run_event_loop(self) -> None: ...
    @property
    def connected(self) -> bool: ...
    async def _connect_and_listen(self) -> None: ...
    async def _reconnect(self) -> None: ...
    def send_message(self, message: dict[str, Any]) -> None:
        """Send a message to the server.

        Thread-safe: can be called from Qt thread.
        """
    async def _async_send(self, message: dict[str, Any]) -> None: ...
    def send_text_message(self, message: str) -> None:
        """Send a raw text message to the server.

        Thread-safe: can be called from Qt thread.
        For backwards compatibility with existing code using websocket.sendTextMessage().
        """
    def sendTextMessage(self, message: str) -> None:
        """Alias for send_text_message for backwards compatibility."""
    async def _async_send_text(self, message: str) -> None: ...
    def is_connected(self) -> bool:
        """Check if connected to server."""
    def send_and_wait_response(
        self,
        message: dict[str, Any],
        callback: Callable[[dict[str, Any]], object],
        response_type: str | None = None,
        timeout: float = 30.0,
    ) -> str:
        """Send a message and register a callback for the response.

        This is ASYNCHRONOUS - it does NOT block. The callback is called
        when the response arrives (or on timeout).

        Args:
            message: The message to send (will add request_id if not present)
            callback: Function to call with the response dict
            response_type: Expected response message type (optional)
            timeout: Timeout in seconds

        Returns:
            The request_id used for this request
        """
    async def _check_timeout(self, request_id: str, timeout: float) -> None: ...
    def _try_handle_response(self, message: dict[str, Any]) -> bool: ...
    def _invoke_callback_in_qt_thread(
        self, callback: Callable[[dict[str, Any]], object], data: dict[str, Any]
    ) -> None: ...
    def _setup_message_handlers(self) -> None:
        """Setup message type to handler mapping."""
    async def _handle_message(self, raw_message: str) -> None:
        """Top-level message handler.

        1. Parse JSON
        2. Try to handle as response to pending request
        3. Dispatch to handler based on message type
        """
    def _on_connected(self) -> None: ...
    def _on_connected_qt(self) -> None: ...
    def _on_disconnected(self) -> None: ...
    def _on_disconnected_qt(self) -> None: ...
    def _on_reconnecting(self, attempt: int, delay: float) -> None: ...
    def _on_reconnecting_qt(self, attempt: int, delay: float) -> None: ...
    # The message handlers, each wrapped by run_in_qt_thread.
    def _handle_workbook_connected(self, data: dict[str, Any]) -> None:
        """Handle workbook_connected message."""
    def _handle_workbook_disconnected(self, data: dict[str, Any]) -> None:
        """Handle workbook_disconnected message."""
    def _handle_workbook_name_changed(self, data: dict[str, Any]) -> None:
        """Handle workbook_name_changed message."""
    def _handle_workbook_list(self, data: dict[str, Any]) -> None:
        """Handle workbook_list message."""
    def _handle_module_content(self, data: dict[str, Any]) -> None:
        """Handle module_content message."""
    def _handle_module_deleted(self, data: dict[str, Any]) -> None:
        """Handle module_deleted message."""
    def _handle_module_saved(self, data: dict[str, Any]) -> None:
        """Handle module_saved message."""
    def _handle_module_list(self, data: dict[str, Any]) -> None:
        """Handle module_list message."""
    def _handle_all_modules(self, data: dict[str, Any]) -> None:
        """Handle all_modules message."""
    def _handle_pip_output(self, data: dict[str, Any]) -> None:
        """Handle pip_output message."""
    def _handle_package_versions_response(self, data: dict[str, Any]) -> None:
        """Handle get_package_versions_response message."""
    def _handle_package_extras_response(self, data: dict[str, Any]) -> None:
        """Handle get_package_extras_response message."""
    def _handle_package_info_response(self, data: dict[str, Any]) -> None:
        """Handle get_package_info_response message."""
    def _handle_workbook_packages_update(self, data: dict[str, Any]) -> None:
        """Handle workbook_packages_update message."""
    def _handle_package_install_progress(self, data: dict[str, Any]) -> None:
        """Handle package_install_progress message."""
    def _handle_package_installation_complete(self, data: dict[str, Any]) -> None:
        """Handle package_installation_complete message."""
    def _handle_resolved_deps_response(self, data: dict[str, Any]) -> None:
        """Handle resolved_deps_response message."""
    def _handle_package_paths_updated(self, data: dict[str, Any]) -> None:
        """Handle package_paths_updated message."""
    def _handle_log_to_console(self, data: dict[str, Any]) -> None:
        """Handle log_to_console message."""
    def _handle_stdout(self, data: dict[str, Any]) -> None:
        """Handle stdout message."""
    def _handle_stderr(self, data: dict[str, Any]) -> None:
        """Handle stderr message."""
    def _handle_result_output(self, data: dict[str, Any]) -> None:
        """Handle result_output message."""
    def _handle_execution_result(self, data: dict[str, Any]) -> None:
        """Handle execution_result message."""
    def _handle_completion_response(self, data: dict[str, Any]) -> None:
        """Handle completion_response message."""
    def _handle_signature_help_response(self, data: dict[str, Any]) -> None:
        """Handle signature_help_response message."""
    def _handle_hover_response(self, data: dict[str, Any]) -> None:
        """Handle hover_response message."""
    def _handle_diagnostic_response(self, data: dict[str, Any]) -> None:
        """Handle diagnostic_response message."""
    def _handle_event_manager_state(self, data: dict[str, Any]) -> None:
        """Handle event_manager_state message."""
    def _handle_register_handler_result(self, data: dict[str, Any]) -> None:
        """Handle register_handler_result message."""
    def _handle_unregister_handler_result(self, data: dict[str, Any]) -> None:
        """Handle unregister_handler_result message."""
    def _handle_save_event_config_response(self, data: dict[str, Any]) -> None:
        """Handle save_event_config_response message."""
    def _handle_validate_handler_response(self, data: dict[str, Any]) -> None:
        """Handle validate_handler_response message."""
    def _handle_published_functions_state(self, data: dict[str, Any]) -> None:
        """Handle published_functions_state message."""
    def _handle_object_registry_update(self, data: dict[str, Any]) -> None:
        """Handle object_registry_update message."""
    def _handle_object_registry_response(self, data: dict[str, Any]) -> None:
        """Handle object_registry_response message."""
    def _handle_debug_paused(self, data: dict[str, Any]) -> None:
        """Handle debug_paused message."""
    def _handle_debug_exception(self, data: dict[str, Any]) -> None:
        """Handle debug_exception message."""
    def _handle_debug_resumed(self, data: dict[str, Any]) -> None:
        """Handle debug_resumed message."""
    def _handle_debug_terminated(self, data: dict[str, Any]) -> None:
        """Handle debug_terminated message."""
    def _handle_debug_evaluate_result(self, data: dict[str, Any]) -> None:
        """Handle debug_evaluate_result message."""
    def _handle_all_settings_response(self, data: dict[str, Any]) -> None:
        """Handle all_settings_response message."""
    def _handle_settings_response(self, data: dict[str, Any]) -> None:
        """Handle settings_response message."""
    def _handle_setting_saved(self, data: dict[str, Any]) -> None:
        """Handle setting_saved message."""
    def _handle_show_ide(self, data: dict[str, Any]) -> None:
        """Handle show_ide message from business layer."""
    def _handle_watchdog_info(self, data: dict[str, Any]) -> None:
        """Handle watchdog_info message from business layer."""
    def _handle_message_ide(self, data: dict[str, Any]) -> None:
        """Handle message_ide message from business layer."""
