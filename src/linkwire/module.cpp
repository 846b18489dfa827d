// The linkwire module: its namespace (imports in load order, logger, WebSocketClient) and its definition.
#include "pyglue/module.hpp"
#include "client.hpp"
#include "handlers.hpp"
#include "loop_handoff.hpp"
#include "pyglue/imports.hpp"
#include "pyglue/json_originals.hpp"
#include "pyglue/signatures.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;

// PyModule_AddObjectRef takes a new reference of its own and leaves the caller's Ref untouched;
// its -1 failure result becomes a raised error through check_int.
void bind_global(PyObject* module, const char* name, const Ref& value) {
    pyglue::check_int(PyModule_AddObjectRef(module, name, value.get()));
}

// `import name`
void import_module(PyObject* module, const char* name) {
    bind_global(module, name, pyglue::import_module(module, name));
}

// `from source import name` (level 1: `from .source import name`, relative to this module's package)
void import_from(PyObject* module, const char* source, const char* name, int level = 0) {
    // The default level 0 resolves `source` absolutely. Only the run_in_qt_thread and OutputLevel
    // imports below pass 1.
    bind_global(module, name, pyglue::from_import(module, source, name, level));
}

// The text is kept exactly as written, including the leading newline and the four-space
// indentation. It becomes the class's docstring as it stands.
const char class_doc[] =
    "\n"
    "    Threaded WebSocket client for IDE communication with Business Layer.\n"
    "\n"
    "    Runs in a separate thread to avoid blocking Qt's main event loop.\n"
    "    This prevents keepalive timeout issues when modal dialogs are open.\n"
    "    ";

// What inspect.signature() shows for the members, as the equivalent defs would declare them.
const char signatures[] =
    "def __init__(self, main_window, host: str = 'localhost', port: int = 8000): ...\n"
    "def start(self) -> None: ...\n"
    "def stop(self) -> None: ...\n"
    "def _run_event_loop(self): ...\n"
    "def _connect_and_listen(self): ...\n"
    "def _reconnect(self): ...\n"
    "def send_message(self, message: dict) -> None: ...\n"
    "def _async_send(self, message: dict): ...\n"
    "def send_text_message(self, message: str) -> None: ...\n"
    "def sendTextMessage(self, message: str) -> None: ...\n"
    "def _async_send_text(self, message: str): ...\n"
    "def is_connected(self) -> bool: ...\n"
    "def send_and_wait_response(self, message: dict, callback: Callable[[dict], None],\n"
    "                           response_type: Optional[str] = None, timeout: float = 30.0) -> str: ...\n"
    "def _check_timeout(self, request_id: str, timeout: float): ...\n"
    "def _try_handle_response(self, message: dict) -> bool: ...\n"
    "def _invoke_callback_in_qt_thread(self, callback: Callable, data: dict): ...\n"
    "def _setup_message_handlers(self) -> None: ...\n"
    "def _handle_message(self, raw_message: str): ...\n"
    "def _on_connected(self): ...\n"
    "def _on_connected_qt(self): ...\n"
    "def _on_disconnected(self): ...\n"
    "def _on_disconnected_qt(self): ...\n"
    "def _on_reconnecting(self, attempt: int, delay: float): ...\n"
    "def _on_reconnecting_qt(self, attempt: int, delay: float): ...\n";

// The class body in definition order. Decorated members are wrapped as they are defined, with the
// run_in_qt_thread the module imported.
Ref build_client_class(PyObject* module) {
    // run_in_qt_thread is read from the module's globals, so fill_namespace must bind it before it
    // builds the class. The reference is held here for the whole build, while the add_* calls
    // receive only the raw pointer.
    Ref run_in_qt_thread = pyglue::global(module, "run_in_qt_thread");
    PyObject* decorator = run_in_qt_thread.get();
    // The add_* calls run in the class body's definition order. Each decorated member is wrapped
    // as it is added.
    pyglue::ClassBuilder cls(module, "WebSocketClient", class_doc);
    add_lifecycle_members(cls);
    add_outbound_members(cls);
    add_dispatch_members(cls, decorator);
    add_notice_members(cls, decorator);
    add_workbook_handlers(cls, decorator);
    add_package_handlers(cls, decorator);
    add_console_handlers(cls, decorator);
    add_editor_handlers(cls, decorator);
    add_control_handlers(cls, decorator);
    Ref client_class = cls.build();
    // PyModule_GetDict returns a borrowed dict. It serves as the namespace in which the signature
    // strings are evaluated, so names such as Callable and Optional must already be bound by
    // fill_namespace.
    PyObject* names = PyModule_GetDict(module);
    pyglue::set_signatures(client_class.get(), signatures, names);
    // Every other member starting with _handle_ gets (self, data: dict). _handle_message shares
    // that prefix but is passed separately because the list above declares it with raw_message:
    // str.
    pyglue::set_signatures_by_prefix(client_class.get(), "_handle_", "_handle_message", "self, data: dict", names);
    return client_class;
}

// The order matters. Each capture runs right after its module's import, so it sees that module as
// loaded. WebSocketClient is bound last because building it reads run_in_qt_thread and the typing
// names from these globals.
void fill_namespace(PyObject* module) {
    import_module(module, "asyncio");
    capture_asyncio();  // what hand-offs to the loop may stand in for
    import_module(module, "json");
    pyglue::json_originals::capture(pyglue::global(module, "json").get());  // what parse_frame may stand in for
    import_module(module, "threading");
    import_module(module, "uuid");
    // typing is imported once with all four names. Each name is then bound as its own global, as
    // `from typing import Callable, Dict, Optional, Any` would.
    const auto typing_names = {"Callable", "Dict", "Optional", "Any"};
    Ref typing = pyglue::import_source(module, "typing", typing_names);
    for (const char* name : typing_names) bind_global(module, name, pyglue::import_name(typing, name));
    import_module(module, "websockets");
    import_from(module, "websockets.exceptions", "ConnectionClosed");
    import_from(module, "PySide6.QtCore", "QTimer");
    import_from(module, "PySide6.QtWidgets", "QMessageBox");
    import_from(module, "utils.decorators_pyside6_threadsafe", "run_in_qt_thread", 1);
    import_from(module, "settings_actions", "OutputLevel", 1);
    import_from(module, "zentrivo_master.logging_config", "get_logger");
    // The logger is created from the module's actual __name__. For example, if the package imports
    // it as pkg.linkwire, that dotted name is passed to get_logger.
    Ref name = pyglue::getattr(module, "__name__");
    bind_global(module, "logger", pyglue::call(pyglue::global(module, "get_logger"), name));
    bind_global(module, "WebSocketClient", build_client_class(module));
}

constexpr const char module_doc[] =
    "\n"
    "WebSocket Client for Zentrivo IDE.\n"
    "\n"
    "This module provides a threaded WebSocket client that runs independently of Qt's\n"
    "event loop, preventing modal dialogs from blocking keepalive messages.\n";

// fill_namespace is the template argument, so it is the step that populates the namespace of each
// module built from this definition.
PyModuleDef definition = pyglue::Module<fill_namespace>::definition("linkwire", module_doc);

}  // namespace

}  // namespace linkwire

// PyModuleDef_Init hands back the definition itself, which selects CPython's multi-phase
// initialisation instead of creating the module here.
PyMODINIT_FUNC PyInit_linkwire() { return PyModuleDef_Init(&linkwire::definition); }
