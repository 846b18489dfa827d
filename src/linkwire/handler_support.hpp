// What the message handlers share: their entry point, the message they read and the ways they report.
#pragma once
#include "handlers.hpp"
#include "pyglue/args.hpp"
#include "pyglue/fstring.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace linkwire {

using pyglue::fstring;

// A handler's method name as a template argument, so one name gives both the class member and the
// qualified name that argument errors show ("WebSocketClient._handle_stdout() takes ...").
template <size_t N>
struct HandlerName {
    char text[N]{};
    consteval HandlerName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

template <HandlerName name>
inline constexpr auto qualified_name = [] {
    constexpr char prefix[] = "WebSocketClient.";
    std::array<char, sizeof(prefix) - 1 + sizeof(name.text)> out{};
    std::copy_n(prefix, sizeof(prefix) - 1, out.begin());
    std::copy_n(name.text, sizeof(name.text), out.begin() + sizeof(prefix) - 1);
    return out;
}();

// The message being handled, with the client it arrived at. Everything is read at the moment the
// body asks for it: the window through `self.main_window`, module globals in the module namespace,
// so a host or a test that swaps any of them is obeyed on the next read.
class Message {
public:
    Message(PyObject* module, PyObject* self, PyObject* data) noexcept : module_(module), self_(self), data_(data) {}

    PyObject* data() const noexcept { return data_; }
    // data.get(key): None when absent.
    pyglue::Ref get(const char* key) const {
        pyglue::Ref value = pyglue::dict_get(data_, key);
        return value ? value : pyglue::none();
    }
    // data.get(key, default)
    pyglue::Ref get(const char* key, pyglue::Ref default_value) const {
        pyglue::Ref value = pyglue::dict_get(data_, key);
        return value ? value : default_value;
    }

    pyglue::Ref window() const { return pyglue::getattr(self_, "main_window"); }
    // self.main_window.<name>
    pyglue::Ref window_member(const char* name) const { return pyglue::getattr(window(), name); }
    pyglue::Ref global(const char* name) const { return pyglue::global(module_, name); }

private:
    PyObject* module_;
    PyObject* self_;
    PyObject* data_;  // exactly a dict
};

using HandlerBody = void (*)(const Message&);

// The method body shared by all handlers: one parameter `data`, which must be exactly a dict.
template <HandlerName name, HandlerBody body>
PyObject* handler_method(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return pyglue::guard([&] {
        auto [data] = pyglue::bind<1>(qualified_name<name>.data(), {"data"}, 1, args + 1, nargs - 1, kwnames);
        pyglue::expect_dict(data, "data");
        body(Message(module, args[0], data));
        return pyglue::none();
    });
}

// Messages the main window handles itself go to its method of the handler's own name, whole.
template <HandlerName name>
void forward_to_window(const Message& m) {
    pyglue::call_method(m.window(), name.text, m.data());
}

// Adds a group's handlers to the class body in order, each decorated as it is defined, as
// `@run_in_qt_thread` above a `def` does.
class HandlerGroup {
public:
    HandlerGroup(pyglue::ClassBuilder& cls, PyObject* run_in_qt_thread) noexcept
        : cls_(cls), decorator_(run_in_qt_thread) {}

    template <HandlerName name, HandlerBody body>
    void add(const char* doc) {
        cls_.method(name.text, &handler_method<name, body>, doc);
        cls_.decorate(name.text, decorator_);
    }
    template <HandlerName name>
    void add_forwarder(const char* doc) {
        add<name, &forward_to_window<name>>(doc);
    }

private:
    pyglue::ClassBuilder& cls_;
    PyObject* decorator_;
};

// Console verbosity of a line, a member of the host's OutputLevel.
enum class Level { Simple, Detailed };

inline pyglue::Ref output_level(const Message& m, Level level) {
    return pyglue::getattr(m.global("OutputLevel"), level == Level::Simple ? "SIMPLE" : "DETAILED");
}

// self.main_window.log_to_console(text, level=OutputLevel.X)
inline void console(const Message& m, const pyglue::Ref& text, Level level) {
    pyglue::Ref log_to_console = m.window_member("log_to_console");
    pyglue::call(log_to_console, text, pyglue::kw("level", output_level(m, level)));
}
// self.main_window.log_to_console(text, colour, level=OutputLevel.X); the colour may be None.
inline void console(const Message& m, const pyglue::Ref& text, const pyglue::Ref& colour, Level level) {
    pyglue::Ref log_to_console = m.window_member("log_to_console");
    pyglue::call(log_to_console, text, colour, pyglue::kw("level", output_level(m, level)));
}
inline void console(const Message& m, const pyglue::Ref& text, const char* colour, Level level) {
    console(m, text, pyglue::str(colour), level);
}

// logger.<level>(text) on the module's logger.
inline void log_debug(const Message& m, const pyglue::Ref& text) {
    pyglue::call_method(m.global("logger"), "debug", text);
}
inline void log_info(const Message& m, const pyglue::Ref& text) {
    pyglue::call_method(m.global("logger"), "info", text);
}
inline void log_warning(const Message& m, const pyglue::Ref& text) {
    pyglue::call_method(m.global("logger"), "warning", text);
}

// `a == b` and `a != b` as an `if` sees them (pyglue::compare: no identity shortcut, so an id that
// is NaN never matches, as in Python), for Refs and text literals.
inline bool equals(const pyglue::Ref& a, const pyglue::Ref& b) { return pyglue::equal(a.get(), b.get()); }
inline bool equals(const pyglue::Ref& value, const char* literal) { return equals(value, pyglue::str(literal)); }
inline bool differs(const pyglue::Ref& value, const char* literal) {
    return pyglue::not_equal(value.get(), pyglue::str(literal).get());
}

// list(mapping.keys())
inline pyglue::Ref key_list(const pyglue::Ref& mapping) {
    pyglue::Ref keys = pyglue::call_method(mapping, "keys");
    return pyglue::check(PySequence_List(keys.get()));
}

// `key in mapping`, `mapping[key] = value`, `mapping[key]`
inline bool contains(const pyglue::Ref& mapping, const pyglue::Ref& key) {
    return pyglue::check_int(PySequence_Contains(mapping.get(), key.get())) != 0;
}
// `if key in mapping: del mapping[key]`
inline void discard(const pyglue::Ref& mapping, const pyglue::Ref& key) {
    if (contains(mapping, key)) pyglue::check_int(PyObject_DelItem(mapping.get(), key.get()));
}
inline void set_item(const pyglue::Ref& mapping, const pyglue::Ref& key, const pyglue::Ref& value) {
    pyglue::check_int(PyObject_SetItem(mapping.get(), key.get(), value.get()));
}
inline pyglue::Ref item(const pyglue::Ref& mapping, const char* key) {
    pyglue::Ref k = pyglue::str(key);
    return pyglue::check(PyObject_GetItem(mapping.get(), k.get()));
}

// len(obj) as a Python int.
inline pyglue::Ref length(const pyglue::Ref& obj) {
    Py_ssize_t n = PyObject_Length(obj.get());
    if (n < 0) pyglue::raise_current();
    return pyglue::check(PyLong_FromSsize_t(n));
}

// `for x in iterable: f(x)`
template <class F>
void for_each(const pyglue::Ref& iterable, F&& f) {
    pyglue::Ref it = pyglue::check(PyObject_GetIter(iterable.get()));
    while (pyglue::Ref x = pyglue::Ref::steal(PyIter_Next(it.get()))) f(x);
    if (PyErr_Occurred()) pyglue::raise_current();
}

}  // namespace linkwire
