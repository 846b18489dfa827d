// Whether a library object is still the one the library itself defines: the test a fast path makes before it stands in for it.
//
// The rule, for every fast path of both modules: it runs only while each library object it stands in
// for is the original, meaning what the library's own source defines, never whatever was there when
// we first looked. An original is captured as our module is imported, and only once it has proved to
// be the library's own definition (is_definition); at each use, the object found then is compared
// with it, code and defaults included. Anything else takes the exact path: the library itself.
#pragma once
#include "call.hpp"

#include <string_view>

namespace pyglue {

// Whether `obj` is what module `module` itself defines as `qualname`:
// - a function written in Python: its globals are that module's, and its code was compiled from that
//   module's file under that qualified name (a wrapper or a replacement made elsewhere is not, even
//   with the original's __module__ and __qualname__ copied onto it);
// - a class: its __module__ and __qualname__ are those, and an extension's class belongs to that
//   extension module;
// - a cache functools.lru_cache made around such a function;
// - a module: its __name__ is `module` (and `qualname` is empty).
// Never raises.
bool is_definition(PyObject* obj, std::string_view module, std::string_view qualname);

// dict[name], borrowed, or null when it is missing or the lookup failed: never raises (an original's
// check only ever means "not sure" then).
PyObject* dict_entry(PyObject* dict, PyObject* name) noexcept;
inline PyObject* dict_entry(PyObject* dict, Name name) { return dict_entry(dict, interned(name)); }

// A library object captured at import, when it is the library's own definition. Process-wide, like
// the interned names: the modules refuse subinterpreters. A re-import captures again. Its references
// are never given back, so that no static destructor touches an interpreter that is gone.
class Original {
public:
    // Keeps `candidate` (borrowed, may be null) when it is the definition of `qualname` in `module`;
    // otherwise keeps nothing, and is() is false from then on.
    void capture(PyObject* candidate, std::string_view module, std::string_view qualname);
    // Whether `obj` is the object captured, as it was captured: a function still has the code,
    // defaults and keyword-defaults objects it had then. False when nothing was captured.
    bool is(PyObject* obj) const noexcept;
    // Whether `method` is the captured function bound to `self`.
    bool is_bound_to(PyObject* method, PyObject* self) const noexcept;
    PyObject* get() const noexcept { return object_; }  // borrowed, or null
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
    PyObject *code_ = nullptr, *defaults_ = nullptr, *kwdefaults_ = nullptr;  // a function's, as captured
};

// A reference held for the life of the process, like an Original's: never given back.
class Kept {
public:
    void keep(PyObject* obj) noexcept { Py_XSETREF(object_, Py_XNewRef(obj)); }  // borrowed, may be null
    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace pyglue
