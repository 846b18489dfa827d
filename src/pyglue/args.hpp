// Binding of call arguments to parameters, and the argument and return checks of typed signatures.
#pragma once
#include "call.hpp"

#include <array>
#include <cstddef>

namespace pyglue {

namespace detail {
// Fills `out` (nullptr = not given) from vectorcall arguments; raises TypeError with Python's texts.
void bind_arguments(const char* func, const char* const* names, size_t nparams, size_t required, PyObject* const* args,
                    size_t nargs, PyObject* kwnames, PyObject** out);
}  // namespace detail

// Binds the arguments of a call (self already removed) to the named parameters:
//   auto [message, callback] = bind<2>("send_and_wait_response", {"message", "callback"}, 2, args, nargs, kwnames);
// Parameters past `required` are optional and come back as nullptr when not given.
template <size_t N>
std::array<PyObject*, N> bind(const char* func, const std::array<const char*, N>& names, size_t required,
                              PyObject* const* args, size_t nargs, PyObject* kwnames) {
    std::array<PyObject*, N> out{};
    detail::bind_arguments(func, names.data(), N, required, args, nargs, kwnames, out.data());
    return out;
}

// Typed parameters, checked when the call is made. The texts are those of compiled Python code:
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
[[noreturn]] void raise_argument_type(const char* name, const char* expected, PyObject* got);
void expect_exact(PyObject* value, PyTypeObject* type, const char* name, bool none_ok = false);
inline void expect_dict(PyObject* v, const char* name, bool none_ok = false) {
    expect_exact(v, &PyDict_Type, name, none_ok);
}
inline void expect_str(PyObject* v, const char* name, bool none_ok = false) {
    expect_exact(v, &PyUnicode_Type, name, none_ok);
}
inline void expect_list(PyObject* v, const char* name, bool none_ok = false) {
    expect_exact(v, &PyList_Type, name, none_ok);
}
// An `int` parameter takes any number, converted with int().
Ref expect_int(PyObject* value, const char* name);
// A `float` parameter takes any real number, converted with float().
Ref expect_float(PyObject* value, const char* name);

// An enforced return annotation: exactly `type` or None, else TypeError "Expected %s, got %.200s".
Ref expect_return(Ref value, PyTypeObject* type, const char* type_name);

}  // namespace pyglue
