// Editor assistance, event handler and registry handlers: answers for the editor and the workbook panels.
#include "handler_support.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;
using pyglue::truthy;

// A message without a truthy workbook_id is dropped with no log line. Otherwise the whole message
// goes to the event manager's update_state together with the id.
void event_manager_state(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    if (!truthy(workbook_id)) return;
    pyglue::call_method(m.window_member("event_manager"), "update_state", workbook_id, m.data());
    pyglue::log(m.module(), "debug", fstring("[IDE] Updated event manager state for workbook: {}", workbook_id));
}

// Without a "success" key the default False reports a failure. A missing object_id or event_name
// prints as None in the text, for example "Handler registered: None.None". Success uses the
// console overload with no colour; failure is written in red.
void register_handler_result(const Message& m) {
    Ref object_id = m.get("object_id");
    Ref event_name = m.get("event_name");
    Ref success = m.get("success", pyglue::boolean(false));
    if (truthy(success)) {
        console(m, fstring("Handler registered: {}.{}", object_id, event_name), Level::Simple);
    } else {
        console(m, fstring("Failed to register handler: {}.{}", object_id, event_name), "#ff6b6b", Level::Simple);
    }
}

// Mirrors register_handler_result with the same defaults and colours, for removal results.
void unregister_handler_result(const Message& m) {
    Ref object_id = m.get("object_id");
    Ref event_name = m.get("event_name");
    Ref success = m.get("success", pyglue::boolean(false));
    if (truthy(success)) {
        console(m, fstring("Handler unregistered: {}.{}", object_id, event_name), Level::Simple);
    } else {
        console(m, fstring("Failed to unregister handler: {}.{}", object_id, event_name), "#ff6b6b", Level::Simple);
    }
}

void published_functions_state(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    // The empty-list default is built even when the message is then dropped for lacking a
    // workbook_id. A "functions" value present in the message is passed on as it is.
    Ref functions = m.get("functions", pyglue::new_list());
    if (!truthy(workbook_id)) return;
    pyglue::call_method(m.window_member("function_publisher"), "update_publications_from_server", workbook_id,
                        functions);
    pyglue::log(m.module(), "debug", fstring("[IDE] Updated published functions for workbook: {}", workbook_id));
}

void object_registry_update(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    Ref action = m.get("action");
    // Both workbook_id and action must be truthy. An empty-string action drops the message
    // silently, just as a missing one does.
    if (!truthy(workbook_id) || !truthy(action)) return;
    // Besides the id and action, the inspector also receives the whole message.
    pyglue::call_method(m.window_member("object_inspector"), "handle_registry_update", workbook_id, action, m.data());
    pyglue::log(m.module(), "debug", fstring("[IDE] Handled object_registry_update: {} for {}", action, workbook_id));
}

void object_registry_response(const Message& m) {
    Ref workbook_id = m.get("workbook_id");
    // A missing "objects" key gives the inspector an empty list rather than None.
    Ref objects = m.get("objects", pyglue::new_list());
    if (!truthy(workbook_id)) return;
    pyglue::call_method(m.window_member("object_inspector"), "handle_registry_response", workbook_id, objects);
    pyglue::log(m.module(), "debug", fstring("[IDE] Handled object_registry_response for {}", workbook_id));
}

}  // namespace

// The four editor responses and the two event-config responses are forwarders: each passes the
// whole message to the window method of the same name, for example
// main_window._handle_hover_response(data).
void add_editor_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    HandlerGroup group(cls, run_in_qt_thread);
    group.add_forwarder<"_handle_completion_response">("Handle completion_response message.");
    group.add_forwarder<"_handle_signature_help_response">("Handle signature_help_response message.");
    group.add_forwarder<"_handle_hover_response">("Handle hover_response message.");
    group.add_forwarder<"_handle_diagnostic_response">("Handle diagnostic_response message.");
    group.add<"_handle_event_manager_state", event_manager_state>("Handle event_manager_state message.");
    group.add<"_handle_register_handler_result", register_handler_result>("Handle register_handler_result message.");
    group.add<"_handle_unregister_handler_result", unregister_handler_result>(
        "Handle unregister_handler_result message.");
    group.add_forwarder<"_handle_save_event_config_response">("Handle save_event_config_response message.");
    group.add_forwarder<"_handle_validate_handler_response">("Handle validate_handler_response message.");
    group.add<"_handle_published_functions_state", published_functions_state>(
        "Handle published_functions_state message.");
    group.add<"_handle_object_registry_update", object_registry_update>("Handle object_registry_update message.");
    group.add<"_handle_object_registry_response", object_registry_response>("Handle object_registry_response message.");
}

}  // namespace linkwire
