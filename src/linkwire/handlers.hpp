// The 46 message handlers, added to the WebSocketClient class body group by group.
#pragma once
#include "pyglue/classes.hpp"

namespace linkwire {

// Each adds its group's handlers, in class-body order, each decorated with `run_in_qt_thread`.
void add_workbook_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread);  // workbook and module handlers
void add_package_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread);   // package management handlers
void add_console_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread);   // console and execution handlers
void add_editor_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread);  // editor assistance, events, registry
void add_control_handlers(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread);  // debugger, settings, IDE control

}  // namespace linkwire
