// Inbound dispatch: parse each frame, offer it to the pending requests, else route it by its "type".
#include "dispatch.hpp"
#include "client.hpp"

#include "frame_parser.hpp"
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

using pyglue::get;

using pyglue::Param;
constexpr auto message_params = pyglue::params(Param::dict("message"));
constexpr auto callback_params = pyglue::params(Param::object("callback"), Param::dict("data"));
constexpr auto raw_message_params = pyglue::params(Param::str("raw_message"));

// The bodies of _try_handle_response and _handle_message, which the receive loop calls without the
// Python call while they are the class's own.
Ref try_handle_response(PyObject* module, PyObject* self, PyObject* message_arg);
pyglue::Coro handle_message_body(Ref module, Ref self, Ref raw_message);
constexpr auto try_handle_response_method =
    pyglue::own_method_of<message_params, try_handle_response>("_try_handle_response");
constexpr auto handle_message_method =
    pyglue::own_coroutine_of<raw_message_params, handle_message_body>("_handle_message");

Ref try_handle_response(PyObject*, PyObject* self, PyObject* message_arg) {
    Ref message = Ref::borrow(message_arg);
    Ref request_id = get(message, "request_id");
    if (!truthy(request_id)) return pyglue::boolean(false);
    Ref pending = getattr(self, "_pending_requests");
    if (!pyglue::contains(pending, request_id)) return pyglue::boolean(false);

    Ref entry = call_method(getattr(self, "_pending_requests"), "pop", request_id);
    Ref callback_key = pyglue::str("callback");
    Ref callback = pyglue::check(PyObject_GetItem(entry.get(), callback_key.get()));
    Ref expected = get(entry, "response_type");
    if (truthy(expected)) {
        Ref type = get(message, "type");
        if (pyglue::not_equal(type.get(), expected.get())) {
            // Not this request's response: it keeps waiting, and the message is dispatched by type.
            pyglue::check_int(
                PyObject_SetItem(getattr(self, "_pending_requests").get(), request_id.get(), entry.get()));
            return pyglue::boolean(false);
        }
    }
    call_method(self, "_invoke_callback_in_qt_thread", callback, message);
    return pyglue::boolean(true);
}

Ref invoke_callback_in_qt_thread(PyObject*, PyObject*, PyObject* callback, PyObject* data) {
    call(callback, data);
    return pyglue::none();
}

// MESSAGE_HANDLERS, in table order: message "type" -> handler method name. An aggregate, so that each Name is
// made from its literal in place (std::pair's forwarding constructor would pass the literal through a reference,
// which GCC 12 and 13 do not accept in the consteval call).
struct HandlerEntry {
    const char* type;
    pyglue::Name method;
};
constexpr HandlerEntry handler_table[] = {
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

Ref setup_message_handlers(PyObject*, PyObject* self) {
    // Bound methods looked up on the instance now: the stored values are the decorated ones.
    Ref handlers = pyglue::new_dict();
    for (const auto& [type, method] : handler_table) pyglue::dict_set(handlers.get(), type, getattr(self, method));
    pyglue::setattr(self, "MESSAGE_HANDLERS", handlers);
    return pyglue::none();
}

// The guarded steps of _handle_message. A response goes to its request's callback; anything else
// goes to the handler for its type, which only hands the call to the Qt thread.
void route_message(PyObject* module, PyObject* self, PyObject* raw_message) {
    Ref data = parse_frame(module, raw_message);
    Ref message_type = get(data, "type");
    // `if self._try_handle_response(data):`, the class's own method called without a bound method.
    if (truthy(pyglue::call_own_method(self, try_handle_response_method, data))) return;
    Ref handler = get(getattr(self, "MESSAGE_HANDLERS"), message_type.get());
    if (truthy(handler)) {
        call(handler, data);
        return;
    }
    pyglue::log(module, "warning", pyglue::fstring("[WebSocketClient] No handler for message type: {}", message_type));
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
        pyglue::log(module, "error",
                    pyglue::fstring("[WebSocketClient] Failed to parse message: {}", error->exception()));
    } else {
        pyglue::log(module, "error",
                    pyglue::fstring("[WebSocketClient] Error handling message: {}", error->exception()),
                    pyglue::kw("exc_info", Py_True));
    }
}

// Never suspends: a coroutine only so that the receive loop awaits one frame at a time.
pyglue::Coro handle_message_body(Ref module, Ref self, Ref raw_message) {
    dispatch_message(module.get(), self.get(), raw_message.get());
    co_return pyglue::none();
}

}  // namespace

bool handle_message_inline(PyObject* module, PyObject* self, PyObject* raw_message) {
    if (!pyglue::own_method(self, handle_message_method)) return false;
    pyglue::expect_str(raw_message, "raw_message");
    dispatch_message(module, self, raw_message);
    return true;
}

void add_dispatch_members(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    cls.method(try_handle_response_method, nullptr);
    cls.method<callback_params, invoke_callback_in_qt_thread>("_invoke_callback_in_qt_thread", nullptr);
    cls.decorate("_invoke_callback_in_qt_thread", run_in_qt_thread);
    cls.method<pyglue::no_params, setup_message_handlers>("_setup_message_handlers",
                                                          "Setup message type to handler mapping.");
    cls.method(handle_message_method,
               "Top-level message handler.\n"
               "\n"
               "        1. Parse JSON\n"
               "        2. Try to handle as response to pending request\n"
               "        3. Dispatch to handler based on message type\n"
               "        ");
}

}  // namespace linkwire
