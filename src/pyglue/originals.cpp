// Whether a library object is still the one the library itself defines.
#include "originals.hpp"

#include "call.hpp"

namespace pyglue {

namespace {

// Whether the str `value` (borrowed, may be null) is `text`. Never raises.
bool str_is(PyObject* value, std::string_view text) {
    if (!value || !PyUnicode_Check(value)) return false;
    Py_ssize_t size = 0;
    // Encoding fails for a str holding lone surrogates; the error is cleared so the check never
    // raises and counts as no match.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    // Compared with its size rather than as a C string, so an embedded NUL cannot end the
    // comparison early.
    return std::string_view(utf8, static_cast<size_t>(size)) == text;
}

bool attribute_is(PyObject* obj, Name name, std::string_view text) {
    return str_is(try_getattr(obj, name).get(), text);
}

bool is_function_definition(PyObject* f, std::string_view module, std::string_view qualname) {
    PyObject* globals = PyFunction_GET_GLOBALS(f);
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
    // Besides module and qualname, the code's filename must equal the module's __file__, so a
    // function with matching names but compiled from other source, such as a string passed to
    // exec, does not count.
    return str_is(dict_entry(globals, "__name__"), module) && str_is(code->co_qualname, qualname) &&
           PyUnicode_Check(code->co_filename) && dict_entry(globals, "__file__") &&
           PyUnicode_Compare(code->co_filename, dict_entry(globals, "__file__")) == 0;
}

// The module that made an extension's heap class, borrowed; null for a static class or a Python one.
PyObject* extension_of(PyTypeObject* type) {
    // Static types have no owning module; for a heap type not made by an extension
    // PyType_GetModule raises, and that error is cleared to give null.
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    PyObject* owner = PyType_GetModule(type);
    if (!owner) PyErr_Clear();
    return owner;
}

bool is_class_definition(PyObject* cls, std::string_view module, std::string_view qualname) {
    if (!attribute_is(cls, "__module__", module) || !attribute_is(cls, "__qualname__", qualname)) return false;
    PyObject* owner = extension_of(reinterpret_cast<PyTypeObject*>(cls));
    // A Python class passes on __module__ and __qualname__ alone; an extension's class must also
    // come from a module whose __name__ is `module`.
    return !owner || attribute_is(owner, "__name__", module);
}

// A cache made by functools.lru_cache: an instance of _functools' own class, which calls its __wrapped__.
bool is_lru_cache(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* owner = extension_of(type);
    // Both the owning module and the type's name are checked, so a look-alike class from another
    // extension is not taken for the cache.
    return owner && attribute_is(owner, "__name__", "_functools") &&
           std::string_view(type->tp_name) == "functools._lru_cache_wrapper";
}

}  // namespace

PyObject* dict_entry(PyObject* dict, PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    // Missing key and failed lookup both give null with no error left set; a found value is
    // borrowed.
    if (!value) PyErr_Clear();
    return value;
}

bool is_definition(PyObject* obj, std::string_view module, std::string_view qualname) {
    if (!obj) return false;
    if (PyFunction_Check(obj)) return is_function_definition(obj, module, qualname);
    if (PyType_Check(obj)) return is_class_definition(obj, module, qualname);
    // A module has no qualname, so only an empty qualname can match it.
    if (PyModule_Check(obj)) return qualname.empty() && attribute_is(obj, "__name__", module);
    if (is_lru_cache(obj)) {
        Ref wrapped = try_getattr(obj, "__wrapped__");
        return wrapped && PyFunction_Check(wrapped.get()) && is_function_definition(wrapped.get(), module, qualname);
    }
    return false;
}

void Original::capture(PyObject* candidate, std::string_view module, std::string_view qualname) {
    bool original = is_definition(candidate, module, qualname);
    bool function = original && PyFunction_Check(candidate);
    // Py_XSETREF drops what an earlier capture held; a candidate that is not the definition leaves
    // every field null, so is() answers false for any object.
    Py_XSETREF(object_, original ? Py_NewRef(candidate) : nullptr);
    // Keeping code and defaults lets is() reject the same function object once its __code__,
    // __defaults__ or __kwdefaults__ is reassigned, and the held references keep those addresses
    // from being reused.
    Py_XSETREF(code_, function ? Py_NewRef(PyFunction_GET_CODE(candidate)) : nullptr);
    Py_XSETREF(defaults_, function ? Py_XNewRef(PyFunction_GET_DEFAULTS(candidate)) : nullptr);
    Py_XSETREF(kwdefaults_, function ? Py_XNewRef(PyFunction_GET_KW_DEFAULTS(candidate)) : nullptr);
}

bool Original::is(PyObject* obj) const noexcept {
    if (!object_ || obj != object_) return false;
    // Classes, modules and caches are judged by identity alone.
    if (!PyFunction_Check(obj)) return true;
    return PyFunction_GET_CODE(obj) == code_ && PyFunction_GET_DEFAULTS(obj) == defaults_ &&
           PyFunction_GET_KW_DEFAULTS(obj) == kwdefaults_;
}

bool Original::is_bound_to(PyObject* method, PyObject* self) const noexcept {
    // True only for a bound method whose __self__ is `self` and whose function passes is().
    return method && PyMethod_Check(method) && PyMethod_GET_SELF(method) == self && is(PyMethod_GET_FUNCTION(method));
}

}  // namespace pyglue
