// Inbound dispatch: parse each frame, offer it to the pending requests, else route it by its "type".
#include "client.hpp"

#include "pyglue/coro.hpp"

#include <iterator>
#include <optional>
#include <utility>

namespace linkwire {

namespace {

using pyglue::call;
using pyglue::call_method;
using pyglue::getattr;
using pyglue::global;
using pyglue::Ref;
using pyglue::truthy;

// mapping.get(key): the exact-dict fast path has the same semantics (TypeError for an
// unhashable key); anything else answers through its own `get` (AttributeError for a list).
Ref get(const Ref& mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping.get())) {
        Ref value = pyglue::dict_get(mapping.get(), key);
        return value ? value : pyglue::none();
    }
    return call_method(mapping, "get", key);
}

PyObject* try_handle_response(PyObject*, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        PyObject* self = args[0];
        auto [message_arg] =
            pyglue::bind<1>("WebSocketClient._try_handle_response", {"message"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_dict(message_arg, "message");
        Ref message = Ref::borrow(message_arg);
        Ref request_id = get(message, pyglue::interned("request_id"));
        if (!truthy(request_id)) return pyglue::boolean(false);
        Ref pending = getattr(self, "_pending_requests");
        if (!pyglue::check_int(PySequence_Contains(pending.get(), request_id.get()))) return pyglue::boolean(false);

        Ref entry = call_method(getattr(self, "_pending_requests"), "pop", request_id);
        Ref callback_key = pyglue::str("callback");
        Ref callback = pyglue::check(PyObject_GetItem(entry.get(), callback_key.get()));
        Ref expected = get(entry, pyglue::interned("response_type"));
        if (truthy(expected)) {
            Ref type = get(message, pyglue::interned("type"));
            if (pyglue::not_equal(type.get(), expected.get())) {
                // Not this request's response: it keeps waiting, and the message is dispatched by type.
                pyglue::check_int(
                    PyObject_SetItem(getattr(self, "_pending_requests").get(), request_id.get(), entry.get()));
                return pyglue::boolean(false);
            }
        }
        call_method(self, "_invoke_callback_in_qt_thread", callback, message);
        return pyglue::boolean(true);
    });
}

PyObject* invoke_callback_in_qt_thread(PyObject*, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [callback, data] = pyglue::bind<2>("WebSocketClient._invoke_callback_in_qt_thread", {"callback", "data"},
                                                2, args + 1, nargs - 1, kwnames);
        pyglue::expect_dict(data, "data");
        call(callback, data);
        return pyglue::none();
    });
}

// MESSAGE_HANDLERS, in table order: message "type" -> handler method name.
constexpr std::pair<const char*, const char*> handler_table[] = {
    {"watchdog_info", "_handle_watchdog_info"},
    {"workbook_connected", "_handle_workbook_connected"},
    {"workbook_disconnected", "_handle_workbook_disconnected"},
    {"workbook_name_changed", "_handle_workbook_name_changed"},
    {"workbook_list", "_handle_workbook_list"},
    {"module_content", "_handle_module_content"},
    {"module_deleted", "_handle_module_deleted"},
    {"module_saved", "_handle_module_saved"},
    {"module_list", "_handle_module_list"},
    {"all_modules", "_handle_all_modules"},
    {"pip_output", "_handle_pip_output"},
    {"get_package_versions_response", "_handle_package_versions_response"},
    {"get_package_extras_response", "_handle_package_extras_response"},
    {"get_package_info_response", "_handle_package_info_response"},
    {"workbook_packages_update", "_handle_workbook_packages_update"},
    {"package_install_progress", "_handle_package_install_progress"},
    {"package_installation_complete", "_handle_package_installation_complete"},
    {"resolved_deps_response", "_handle_resolved_deps_response"},
    {"package_paths_updated", "_handle_package_paths_updated"},
    {"stdout", "_handle_stdout"},
    {"stderr", "_handle_stderr"},
    {"result_output", "_handle_result_output"},
    {"execution_result", "_handle_execution_result"},
    {"completion_response", "_handle_completion_response"},
    {"signature_help_response", "_handle_signature_help_response"},
    {"hover_response", "_handle_hover_response"},
    {"diagnostic_response", "_handle_diagnostic_response"},
    {"event_manager_state", "_handle_event_manager_state"},
    {"register_handler_result", "_handle_register_handler_result"},
    {"unregister_handler_result", "_handle_unregister_handler_result"},
    {"save_event_config_response", "_handle_save_event_config_response"},
    {"validate_handler_response", "_handle_validate_handler_response"},
    {"published_functions_state", "_handle_published_functions_state"},
    {"object_registry_update", "_handle_object_registry_update"},
    {"object_registry_response", "_handle_object_registry_response"},
    {"debug_paused", "_handle_debug_paused"},
    {"debug_exception", "_handle_debug_exception"},
    {"debug_resumed", "_handle_debug_resumed"},
    {"debug_terminated", "_handle_debug_terminated"},
    {"debug_evaluate_result", "_handle_debug_evaluate_result"},
    {"all_settings_response", "_handle_all_settings_response"},
    {"settings_response", "_handle_settings_response"},
    {"setting_saved", "_handle_setting_saved"},
    {"show_ide", "_handle_show_ide"},
    {"message_ide", "_handle_message_ide"},
    {"log_to_console", "_handle_log_to_console"},
};
static_assert(std::size(handler_table) == 46);

PyObject* setup_message_handlers(PyObject*, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        no_arguments("WebSocketClient._setup_message_handlers", nargs, kwnames);
        PyObject* self = args[0];
        // Bound methods looked up on the instance now: the stored values are the decorated ones.
        Ref handlers = pyglue::new_dict();
        for (const auto& [type, method] : handler_table) pyglue::dict_set(handlers.get(), type, getattr(self, method));
        pyglue::setattr(self, "MESSAGE_HANDLERS", handlers);
        return pyglue::none();
    });
}

// The guarded steps of _handle_message. A response goes to its request's callback; anything else
// goes to the handler for its type, which only hands the call to the Qt thread.
void route_message(PyObject* module, PyObject* self, PyObject* raw_message) {
    Ref data = call_method(global(module, "json"), "loads", raw_message);
    Ref message_type = get(data, pyglue::interned("type"));
    if (truthy(call_method(self, "_try_handle_response", data))) return;
    Ref handler = get(getattr(self, "MESSAGE_HANDLERS"), message_type.get());
    if (truthy(handler)) {
        call(handler, data);
        return;
    }
    log(module, "warning", pyglue::fstring("[WebSocketClient] No handler for message type: ", message_type));
}

// One bad frame is logged and dropped; it never ends the receive loop.
void dispatch_message(PyObject* module, PyObject* self, PyObject* raw_message) {
    std::optional<pyglue::Error> error;
    try {
        route_message(module, self, raw_message);
    } catch (pyglue::Error& e) {
        error = std::move(e);
    }
    if (!error) return;
    pyglue::Handling handling(*error);
    Ref decode_error = getattr(global(module, "json"), "JSONDecodeError");
    if (error->matches(decode_error.get())) {
        log(module, "error", pyglue::fstring("[WebSocketClient] Failed to parse message: ", error->exception()));
    } else {
        Ref line = pyglue::fstring("[WebSocketClient] Error handling message: ", error->exception());
        call_method(global(module, "logger"), "error", line, pyglue::kw("exc_info", Py_True));
    }
}

// Never suspends: a coroutine only so that the receive loop awaits one frame at a time.
pyglue::Coro handle_message_body(Ref module, Ref self, Ref raw_message) {
    dispatch_message(module.get(), self.get(), raw_message.get());
    co_return pyglue::none();
}

PyObject* handle_message(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [raw_message] =
            pyglue::bind<1>("WebSocketClient._handle_message", {"raw_message"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_str(raw_message, "raw_message");
        return pyglue::wrap_coroutine(
            module, handle_message_body(Ref::borrow(module), Ref::borrow(args[0]), Ref::borrow(raw_message)),
            "_handle_message", "WebSocketClient._handle_message");
    });
}

}  // namespace

void add_dispatch_members(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    cls.method("_try_handle_response", try_handle_response, nullptr);
    cls.method("_invoke_callback_in_qt_thread", invoke_callback_in_qt_thread, nullptr);
    cls.decorate("_invoke_callback_in_qt_thread", run_in_qt_thread);
    cls.method("_setup_message_handlers", setup_message_handlers, "Setup message type to handler mapping.");
    cls.coroutine_method("_handle_message", handle_message,
                         "Top-level message handler.\n"
                         "\n"
                         "        1. Parse JSON\n"
                         "        2. Try to handle as response to pending request\n"
                         "        3. Dispatch to handler based on message type\n"
                         "        ");
}

}  // namespace linkwire
