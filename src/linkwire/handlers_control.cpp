// Debugger, settings and IDE control handlers: what the main window handles, and the add-in's requests.
#include "handler_support.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;
using pyglue::truthy;

// The window's own _handle_debug_paused gets the whole message first, so the _debug_active check
// below reads the state after that call. Only when the flag is still falsy and the message has a
// truthy workbook_id is the debug state set to True for that workbook.
void debug_paused(const Message& m) {
    pyglue::call_method(m.window(), "_handle_debug_paused", m.data());
    Ref workbook_id = m.get("workbook_id");
    // A pause can be the first sign of a debug session the window did not start itself.
    if (!truthy(m.window_member("_debug_active")) && truthy(workbook_id)) {
        pyglue::call_method(m.window(), "_set_debug_state", pyglue::boolean(true), workbook_id);
    }
}

// Nothing in the message is read; an arriving setting_saved only yields a debug log line.
void setting_saved(const Message& m) {
    pyglue::log(m.module(), "debug", pyglue::str("[IDE] Setting saved successfully"));
}

void show_ide(const Message& m) {
    // The log line comes before show_and_focus, so it is written even if the window call raises.
    pyglue::log(m.module(), "info", pyglue::str("[IDE] Received show_ide message"));
    pyglue::call_method(m.window(), "show_and_focus");
}

// Missing keys fall back to port 0 and an empty token, and these defaults are still stored on the
// window, replacing any earlier values.
void watchdog_info(const Message& m) {
    Ref watchdog_port = m.get("watchdog_port", pyglue::integer(0));
    Ref auth_token = m.get("auth_token", pyglue::str(""));
    pyglue::setattr(m.window().get(), "watchdog_port", watchdog_port);
    pyglue::setattr(m.window().get(), "auth_token", auth_token);
    // The token stays out of the log.
    pyglue::log(m.module(), "info", fstring("[IDE] Received watchdog info: port={}", watchdog_port));
}

void message_ide(const Message& m) {
    Ref message = m.get("message", pyglue::str(""));
    Ref from_client = m.get("from_client", pyglue::str("Unknown"));
    // None becomes an empty string, a str is kept and anything else goes through str_of. The slice
    // and setText below then always get a str.
    Ref message_str = message.is_none()                ? pyglue::str("")
                      : PyUnicode_Check(message.get()) ? message
                                                       : pyglue::str_of(message.get());

    // The preview is the first 50 characters, or the whole text when it is shorter; "..." is
    // appended in the log either way.
    Ref preview = pyglue::check(PySequence_GetSlice(message_str.get(), 0, 50));
    pyglue::log(m.module(), "info", fstring("[IDE] Received message_ide from {}: {}...", from_client, preview));

    // Modal: the GUI thread waits in the box's own event loop while the connection keeps running.
    Ref message_box_class = m.global("QMessageBox");
    // The window is passed as the box's parent.
    Ref msg_box = pyglue::call(message_box_class, m.window());
    pyglue::call_method(msg_box, "setWindowTitle", pyglue::str("Message from Addin"));
    pyglue::call_method(msg_box, "setText", message_str);
    pyglue::call_method(msg_box, "setIcon",
                        pyglue::getattr(pyglue::getattr(m.global("QMessageBox"), "Icon"), "Information"));
    pyglue::call_method(msg_box, "setStandardButtons",
                        pyglue::getattr(pyglue::getattr(m.global("QMessageBox"), "StandardButton"), "Ok"));
    // exec returns once the box is closed; its result is not used.
    pyglue::call_method(msg_box, "exec");
}

}  // namespace

// Handlers are added in class-body order, each decorated with run_in_qt_thread. A forwarder such
// as _handle_debug_resumed calls main_window._handle_debug_resumed(data) with the whole message.
void add_control_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    HandlerGroup group(cls, run_in_qt_thread);
    group.add<"_handle_debug_paused", debug_paused>("Handle debug_paused message.");
    group.add_forwarder<"_handle_debug_exception">("Handle debug_exception message.");
    group.add_forwarder<"_handle_debug_resumed">("Handle debug_resumed message.");
    group.add_forwarder<"_handle_debug_terminated">("Handle debug_terminated message.");
    group.add_forwarder<"_handle_debug_evaluate_result">("Handle debug_evaluate_result message.");
    group.add_forwarder<"_handle_all_settings_response">("Handle all_settings_response message.");
    group.add_forwarder<"_handle_settings_response">("Handle settings_response message.");
    group.add<"_handle_setting_saved", setting_saved>("Handle setting_saved message.");
    group.add<"_handle_show_ide", show_ide>("Handle show_ide message from business layer.");
    group.add<"_handle_watchdog_info", watchdog_info>("Handle watchdog_info message from business layer.");
    group.add<"_handle_message_ide", message_ide>("Handle message_ide message from business layer.");
}

}  // namespace linkwire
