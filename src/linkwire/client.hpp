// What the files of WebSocketClient share: the class-body sections they add and small helpers.
#pragma once
#include "pyglue/args.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/fstring.hpp"

#include <array>

namespace linkwire {

// The class body is assembled in module.cpp from these sections, in this order.
void add_lifecycle_members(pyglue::ClassBuilder& cls);  // __init__ ... _reconnect
void add_outbound_members(pyglue::ClassBuilder& cls);   // send_message ... _check_timeout
void add_dispatch_members(pyglue::ClassBuilder& cls,
                          PyObject* run_in_qt_thread);  // _try_handle_response ... _handle_message
void add_notice_members(pyglue::ClassBuilder& cls,
                        PyObject* run_in_qt_thread);  // _on_connected ... _on_reconnecting_qt

// logger.<level>(text) on the module's logger, looked up now so a replaced logger is obeyed.
inline void log(PyObject* module, const char* level, const pyglue::Ref& text) {
    pyglue::call_method(pyglue::global(module, "logger"), level, text);
}

// A method that takes no argument besides self.
inline void no_arguments(const char* qualname, size_t nargs, PyObject* kwnames) {
    pyglue::bind<0>(qualname, {}, 0, nullptr, nargs - 1, kwnames);
}

}  // namespace linkwire
