// Calls, attribute access and the everyday Python operations, with Python's semantics.
#pragma once
#include "error.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

namespace pyglue {

// A keyword argument: call(f, a, kw("level", lvl)). The name must be a string literal or
// otherwise outlive the call.
struct Kw {
    const char* name;
    PyObject* value;  // borrowed for the duration of the call
};
inline Kw kw(const char* name, PyObject* value) noexcept { return {name, value}; }
inline Kw kw(const char* name, const Ref& value) noexcept { return {name, value.get()}; }

// Interned str for a name; kept for the life of the process like CPython's own identifiers.
PyObject* interned(const char* name);

namespace detail {
template <class T>
constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, Kw>;

inline PyObject* positional(PyObject* p) { return p; }
inline PyObject* positional(const Ref& r) { return r.get(); }

Ref vectorcall_with_keywords(PyObject* callable, PyObject** stack, size_t npos, const Kw* kws, size_t nkw);
}  // namespace detail

// callable(args..., name=value...): positional arguments first, then kw(...) entries.
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    constexpr size_t nkw = (0 + ... + (detail::is_kw<A> ? 1 : 0));
    constexpr size_t npos = sizeof...(A) - nkw;
    std::array<PyObject*, npos + 1> stack{};
    std::array<Kw, nkw + 1> kws{};
    size_t ip = 1, ik = 0;
    [[maybe_unused]] auto put = [&](const auto& a) {
        if constexpr (detail::is_kw<decltype(a)>) kws[ik++] = a;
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
Ref call_method(PyObject* obj, const char* name, const A&... args) {
    Ref bound = check(PyObject_GetAttr(obj, interned(name)));
    return call(bound.get(), args...);
}
template <class... A>
Ref call_method(const Ref& obj, const char* name, const A&... args) {
    return call_method(obj.get(), name, args...);
}

inline Ref getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttr(obj, interned(name))); }
inline Ref getattr(const Ref& obj, const char* name) { return getattr(obj.get(), name); }
inline void setattr(PyObject* obj, const char* name, PyObject* value) {
    check_int(PyObject_SetAttr(obj, interned(name), value));
}
inline void setattr(PyObject* obj, const char* name, const Ref& value) { setattr(obj, name, value.get()); }
bool hasattr(PyObject* obj, const char* name);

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
// d.get(key) for an exact dict: a new reference, or an empty Ref when the key is absent.
Ref dict_get(PyObject* d, PyObject* key);
Ref dict_get(PyObject* d, const char* key);
// d.get(key, default) on any mapping-like object, through its own `get` method.
Ref get_or(PyObject* mapping, const char* key, PyObject* default_value);

// The module global `name`, looked up in the module's namespace now (NameError when unbound).
Ref global(PyObject* module, const char* name);

}  // namespace pyglue
