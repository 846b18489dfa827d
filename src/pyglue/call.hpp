// Names, calls, attribute access, logging and the everyday Python operations, with Python's semantics.
#pragma once
#include "error.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

namespace pyglue {

// The name of an attribute, method, keyword or global: a string literal, and nothing else.
// Its str is interned once and kept for the process, keyed by the literal's address, like
// CPython's own static identifiers. The constructor is consteval over a char array, so a name
// computed at run time (whose address could later hold another text) does not compile: cache
// those with intern_text() instead.
class Name {
public:
    template <size_t N>
    consteval Name(const char (&literal)[N]) noexcept : text_(literal) {}
    const char* text() const noexcept { return text_; }
    PyObject* str() const;  // the interned str, borrowed for the process

private:
    const char* text_;
};

// An interned str for a text made at run time, cached by its content for the process.
PyObject* intern_text(std::string_view text);

// Interned str of a name literal (the same as name.str()).
inline PyObject* interned(Name name) { return name.str(); }

// A keyword argument: call(f, a, kw("level", lvl)).
struct Kw {
    Name name;
    PyObject* value;  // borrowed for the duration of the call
};
inline Kw kw(Name name, PyObject* value) noexcept { return {name, value}; }
inline Kw kw(Name name, const Ref& value) noexcept { return {name, value.get()}; }

namespace detail {
template <class T>
constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, Kw>;

inline PyObject* positional(PyObject* p) { return p; }
inline PyObject* positional(const Ref& r) { return r.get(); }

Ref vectorcall_with_keywords(PyObject* callable, PyObject** stack, size_t npos, const Kw* const* kws, size_t nkw);
}  // namespace detail

// callable(args..., name=value...): positional arguments first, then kw(...) entries.
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    constexpr size_t nkw = (0 + ... + (detail::is_kw<A> ? 1 : 0));
    constexpr size_t npos = sizeof...(A) - nkw;
    std::array<PyObject*, npos + 1> stack{};
    std::array<const Kw*, nkw + 1> kws{};
    size_t ip = 1, ik = 0;
    [[maybe_unused]] auto put = [&](const auto& a) {
        if constexpr (detail::is_kw<decltype(a)>) kws[ik++] = &a;
        else stack[ip++] = detail::positional(a);
    };
    (put(args), ...);
    if constexpr (nkw == 0) {
        return check(PyObject_Vectorcall(callable, stack.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } else {
        return detail::vectorcall_with_keywords(callable, stack.data(), npos, kws.data(), nkw);
    }
}
template <class... A>
Ref call(const Ref& callable, const A&... args) {
    return call(callable.get(), args...);
}

// obj.name(args...): looked up on the object at call time, so overrides and patches are obeyed.
template <class... A>
Ref call_method(PyObject* obj, Name name, const A&... args) {
    Ref bound = check(PyObject_GetAttr(obj, interned(name)));
    return call(bound.get(), args...);
}
template <class... A>
Ref call_method(const Ref& obj, Name name, const A&... args) {
    return call_method(obj.get(), name, args...);
}

inline Ref getattr(PyObject* obj, Name name) { return check(PyObject_GetAttr(obj, interned(name))); }
inline Ref getattr(const Ref& obj, Name name) { return getattr(obj.get(), name); }
// obj.<name>, or an empty Ref when it has none or looking it up fails (that error is cleared): for the
// checks that only ask whether an object is the one expected.
inline Ref try_getattr(PyObject* obj, Name name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj, interned(name), &value) < 0) PyErr_Clear();
    return Ref::steal(value);
}
// Whether `obj`'s own instance dict surely holds no `name`, which would shadow its class's attribute
// (false when that cannot be told: the caller then takes its general path).
inline bool not_shadowed(PyObject* obj, Name name) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    int shadowed = dict ? PyDict_Contains(dict, interned(name)) : -1;
    Py_XDECREF(dict);
    if (shadowed < 0) PyErr_Clear();
    return shadowed == 0;
}
inline void setattr(PyObject* obj, Name name, PyObject* value) {
    check_int(PyObject_SetAttr(obj, interned(name), value));
}
inline void setattr(PyObject* obj, Name name, const Ref& value) { setattr(obj, name, value.get()); }
bool hasattr(PyObject* obj, Name name);

// Python truthiness (`if x:`).
inline bool truthy(PyObject* obj) { return check_int(PyObject_IsTrue(obj)) != 0; }
inline bool truthy(const Ref& obj) { return truthy(obj.get()); }
// `a <op> b` in an `if`: the operator's own result, then its truth. (PyObject_RichCompareBool is not
// this: it takes identity for equality, so NaN or an object whose __eq__ says no would compare equal.)
inline bool compare(PyObject* a, PyObject* b, int op) { return truthy(check(PyObject_RichCompare(a, b, op))); }
inline bool equal(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }
inline bool not_equal(PyObject* a, PyObject* b) { return compare(a, b, Py_NE); }
inline bool isinstance(PyObject* obj, PyObject* cls) { return check_int(PyObject_IsInstance(obj, cls)) != 0; }

// Strings.
Ref str(std::string_view utf8);
inline Ref str(const char* utf8) { return str(std::string_view(utf8)); }
inline Ref str_of(PyObject* obj) { return check(PyObject_Str(obj)); }    // str(obj)
inline Ref repr_of(PyObject* obj) { return check(PyObject_Repr(obj)); }  // repr(obj)
Ref format(PyObject* obj, const char* spec);                             // format(obj, spec), as in f"{obj:spec}"
std::string utf8(PyObject* str);                                         // the text of a str (raises for non-str)
Ref concat(std::initializer_list<PyObject*> parts);                      // "".join(parts)
Ref from_format(const char* format, ...);                                // PyUnicode_FromFormat

// Numbers.
inline Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return check(PyFloat_FromDouble(v)); }

// Containers.
Ref new_dict();
Ref new_list();
inline void dict_set(PyObject* d, const char* key, PyObject* v) { check_int(PyDict_SetItemString(d, key, v)); }
inline void dict_set(PyObject* d, const char* key, const Ref& v) { dict_set(d, key, v.get()); }
// mapping.get(key) and mapping.get(key, default): an exact dict answers directly (the same
// semantics, TypeError for an unhashable key included); anything else through its own `get`.
Ref get(Borrowed mapping, Borrowed key);
Ref get(Borrowed mapping, Borrowed key, Borrowed default_value);
inline Ref get(Borrowed mapping, Name key) { return get(mapping, key.str()); }
inline Ref get(Borrowed mapping, Name key, Borrowed default_value) { return get(mapping, key.str(), default_value); }
// d[key] for an exact dict: a new reference, or an empty Ref when the key is absent.
Ref dict_lookup(PyObject* d, PyObject* key);
// `item in container`
inline bool contains(Borrowed container, Borrowed item) {
    return check_int(PySequence_Contains(container.get(), item.get())) != 0;
}
// len(obj) as an int object.
Ref length(Borrowed obj);

// The module global `name`, looked up in the module's namespace now (NameError when unbound).
Ref global(PyObject* module, Name name);

// logger.<level>(text, keywords...) with the module global `logger` as bound now, so a replaced
// logger is obeyed: log(module, "info", fstring("Found {} versions", n)).
template <class... K>
void log(PyObject* module, Name level, const Ref& text, const K&... keywords) {
    call_method(global(module, "logger"), level, text, keywords...);
}

}  // namespace pyglue
