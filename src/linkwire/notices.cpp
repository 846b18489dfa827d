// The connection notices: the worker-thread halves and what the IDE window shows for each on the Qt thread.
#include "handler_support.hpp"

namespace linkwire {

namespace {

using pyglue::call_method;
using pyglue::Param;
using pyglue::Ref;

// At call time attempt is converted with int() and delay with float(). So a delay of 2.5 reaches
// on_reconnecting_qt as a float, and its {:.0f} format renders "next try in 2s", because Python
// rounds halves to even.
constexpr auto reconnecting_params = pyglue::params(Param::integer("attempt"), Param::real("delay"));

// The worker-thread halves: each hands its call to the Qt-thread half.

Ref on_connected(PyObject*, PyObject* self) {
    // The call goes through the attribute, so it reaches the version wrapped by run_in_qt_thread
    // in add_notice_members and runs on the Qt thread, not the worker thread.
    call_method(self, "_on_connected_qt");
    return pyglue::none();
}

Ref on_disconnected(PyObject*, PyObject* self) {
    call_method(self, "_on_disconnected_qt");
    return pyglue::none();
}

Ref on_reconnecting(PyObject*, PyObject* self, PyObject* attempt, PyObject* delay) {
    call_method(self, "_on_reconnecting_qt", attempt, delay);
    return pyglue::none();
}

// The Qt-thread halves: what the IDE window shows.

void show_status(const Client& c, const Ref& message) {
    // statusBar() is asked of the window on every notice instead of being kept.
    Ref status_bar = call_method(c.window(), "statusBar");
    call_method(status_bar, "showMessage", message);
}

Ref on_connected_qt(PyObject* module, PyObject* self) {
    Client c(module, self);
    console(c, pyglue::str("Connected to Zentrivo Server"), Level::Detailed);
    show_status(c, pyglue::str("Connected to Zentrivo Server"));
    return pyglue::none();
}

Ref on_disconnected_qt(PyObject* module, PyObject* self) {
    Client c(module, self);
    console(c, pyglue::str("Disconnected from Zentrivo Server"), Level::Detailed);
    // The console line and the status-bar text differ here. Only the status bar says that
    // reconnection follows.
    show_status(c, pyglue::str("Disconnected - Reconnecting..."));
    return pyglue::none();
}

Ref on_reconnecting_qt(PyObject* module, PyObject* self, PyObject* attempt, PyObject* delay) {
    show_status(Client(module, self), fstring("Reconnecting... (attempt {}, next try in {:.0f}s)", attempt, delay));
    return pyglue::none();
}

}  // namespace

// decorate works on a member by name, so each call must follow the method line that adds that
// member. Only the _qt halves are wrapped; the worker-thread halves stay plain.
void add_notice_members(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) {
    cls.method<pyglue::no_params, on_connected>("_on_connected", nullptr);
    cls.method<pyglue::no_params, on_connected_qt>("_on_connected_qt", nullptr);
    cls.decorate("_on_connected_qt", run_in_qt_thread);
    cls.method<pyglue::no_params, on_disconnected>("_on_disconnected", nullptr);
    cls.method<pyglue::no_params, on_disconnected_qt>("_on_disconnected_qt", nullptr);
    cls.decorate("_on_disconnected_qt", run_in_qt_thread);
    cls.method<reconnecting_params, on_reconnecting>("_on_reconnecting", nullptr);
    cls.method<reconnecting_params, on_reconnecting_qt>("_on_reconnecting_qt", nullptr);
    cls.decorate("_on_reconnecting_qt", run_in_qt_thread);
}

}  // namespace linkwire
