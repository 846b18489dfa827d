// WebSocketClient: the class-body sections that its files add, assembled in module.cpp.
#pragma once
#include "pyglue/classes.hpp"
#include "pyglue/fstring.hpp"

namespace linkwire {

// The class body is assembled in module.cpp from these sections, in this order.
void add_lifecycle_members(pyglue::ClassBuilder& cls);  // __init__ ... _reconnect
void add_outbound_members(pyglue::ClassBuilder& cls);   // send_message ... _check_timeout
void add_dispatch_members(pyglue::ClassBuilder& cls,
                          PyObject* run_in_qt_thread);  // _try_handle_response ... _handle_message
void add_notice_members(pyglue::ClassBuilder& cls,
                        PyObject* run_in_qt_thread);  // _on_connected ... _on_reconnecting_qt (notices.cpp)

}  // namespace linkwire
