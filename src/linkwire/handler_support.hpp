// What the handlers and the connection notices share: the client and message they read, the console.
#pragma once
#include "handlers.hpp"
#include "pyglue/args.hpp"
#include "pyglue/containers.hpp"
#include "pyglue/fstring.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace linkwire {

using pyglue::fstring;

// A handler's method name as a template argument, so that one name gives both the class member
// and, for a forwarder, the window method it calls.
template <size_t N>
struct HandlerName {
    char text[N]{};
    consteval HandlerName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The client as its handlers and notices see it. Everything is read at the moment the body asks
// for it: the window through `self.main_window`, module globals in the module namespace, so a
// host or a test that swaps any of them is obeyed on the next read.
class Client {
public:
    Client(PyObject* module, PyObject* self) noexcept : module_(module), self_(self) {}

    PyObject* module() const noexcept { return module_; }
    PyObject* self() const noexcept { return self_; }
    pyglue::Ref window() const { return pyglue::getattr(self_, "main_window"); }
    // self.main_window.<name>
    pyglue::Ref window_member(pyglue::Name name) const { return pyglue::getattr(window(), name); }
    pyglue::Ref global(pyglue::Name name) const { return pyglue::global(module_, name); }

private:
    PyObject* module_;
    PyObject* self_;
};

// The message being handled, with the client it arrived at.
class Message : public Client {
public:
    Message(PyObject* module, PyObject* self, PyObject* data) noexcept : Client(module, self), data_(data) {}

    PyObject* data() const noexcept { return data_; }
    // data.get(key) and data.get(key, default)
    pyglue::Ref get(pyglue::Name key) const { return pyglue::get(data_, key); }
    pyglue::Ref get(pyglue::Name key, const pyglue::Ref& default_value) const {
        return pyglue::get(data_, key, default_value);
    }

private:
    PyObject* data_;  // exactly a dict
};

using HandlerBody = void (*)(const Message&);

// The method body shared by all handlers: `def _handle_x(self, data: dict)`.
inline constexpr auto handler_params = pyglue::params(pyglue::Param::dict("data"));
template <HandlerBody body>
pyglue::Ref handler_method(PyObject* module, PyObject* self, PyObject* data) {
    body(Message(module, self, data));
    return pyglue::none();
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
        cls_.method<handler_params, handler_method<body>>(name.text, doc);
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

inline pyglue::Ref output_level(const Client& c, Level level) {
    pyglue::Name member = level == Level::Simple ? pyglue::Name("SIMPLE") : pyglue::Name("DETAILED");
    return pyglue::getattr(c.global("OutputLevel"), member);
}

// self.main_window.log_to_console(text, level=OutputLevel.X)
inline void console(const Client& c, const pyglue::Ref& text, Level level) {
    pyglue::Ref log_to_console = c.window_member("log_to_console");
    pyglue::call(log_to_console, text, pyglue::kw("level", output_level(c, level)));
}
// self.main_window.log_to_console(text, colour, level=OutputLevel.X); the colour may be None.
inline void console(const Client& c, const pyglue::Ref& text, const pyglue::Ref& colour, Level level) {
    pyglue::Ref log_to_console = c.window_member("log_to_console");
    pyglue::call(log_to_console, text, colour, pyglue::kw("level", output_level(c, level)));
}
inline void console(const Client& c, const pyglue::Ref& text, const char* colour, Level level) {
    console(c, text, pyglue::str(colour), level);
}

// `a == b` and `a != b` as an `if` sees them (pyglue::compare: no identity shortcut, so an id that
// is NaN never matches, as in Python), for Refs and text literals.
inline bool equals(const pyglue::Ref& a, const pyglue::Ref& b) { return pyglue::equal(a.get(), b.get()); }
inline bool equals(const pyglue::Ref& value, const char* literal) { return equals(value, pyglue::str(literal)); }
inline bool differs(const pyglue::Ref& value, const char* literal) {
    return pyglue::not_equal(value.get(), pyglue::str(literal).get());
}

using pyglue::for_each;
using pyglue::key_list;

// `if key in mapping: del mapping[key]`
inline void discard(const pyglue::Ref& mapping, const pyglue::Ref& key) {
    if (pyglue::contains(mapping, key)) pyglue::check_int(PyObject_DelItem(mapping.get(), key.get()));
}
// `mapping[key] = value`, `mapping[key]`
inline void set_item(const pyglue::Ref& mapping, const pyglue::Ref& key, const pyglue::Ref& value) {
    pyglue::check_int(PyObject_SetItem(mapping.get(), key.get(), value.get()));
}
inline pyglue::Ref item(const pyglue::Ref& mapping, pyglue::Name key) {
    return pyglue::check(PyObject_GetItem(mapping.get(), key.str()));
}

}  // namespace linkwire
