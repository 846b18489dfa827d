// Argument binding with CPython's error texts, and the typed-parameter checks.
#include "args.hpp"

#include <cstring>

namespace pyglue {

namespace detail {

static size_t find_param(const char* const* names, size_t n, PyObject* key) {
    for (size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
    }
    return n;
}

[[noreturn]] static void raise_missing(const char* func, const char* const* names, size_t nparams, size_t required,
                                       PyObject** out) {
    // CPython: "f() missing 2 required positional arguments: 'a' and 'b'"
    size_t missing[64];
    size_t count = 0;
    for (size_t i = 0; i < required && i < nparams; ++i)
        if (!out[i]) missing[count++] = i;
    Ref list = str("");
    for (size_t k = 0; k < count; ++k) {
        const char* sep = k == 0 ? "" : (k + 1 == count ? (count > 2 ? ", and " : " and ") : ", ");
        list = concat({list.get(), str(sep).get(), from_format("'%s'", names[missing[k]]).get()});
    }
    raise_format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %U", func, count,
                 count == 1 ? "" : "s", list.get());
}

void bind_arguments(const char* func, const char* const* names, size_t nparams, size_t required, PyObject* const* args,
                    size_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs > nparams) {
        if (required == nparams)
            raise_format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", func, nparams + 1,
                         nparams + 1 == 1 ? "" : "s", nargs + 1, nargs + 1 == 1 ? "was" : "were");
        raise_format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu were given", func,
                     required + 1, nparams + 1, nargs + 1);
    }
    for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = find_param(names, nparams, key);
        if (i == nparams) raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
        if (out[i]) raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, names[i]);
        out[i] = args[nargs + static_cast<size_t>(k)];
    }
    for (size_t i = 0; i < required; ++i)
        if (!out[i]) raise_missing(func, names, nparams, required, out);
}

}  // namespace detail

void raise_argument_type(const char* name, const char* expected, PyObject* got) {
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 Py_TYPE(got)->tp_name);
}

void expect_exact(PyObject* value, PyTypeObject* type, const char* name, bool none_ok) {
    if (Py_IS_TYPE(value, type) || (none_ok && value == Py_None)) return;
    raise_argument_type(name, type->tp_name, value);
}

Ref expect_int(PyObject* value, const char* name) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    if (!PyNumber_Check(value)) raise_argument_type(name, "int", value);
    return check(PyNumber_Long(value));
}

Ref expect_float(PyObject* value, const char* name) {
    if (PyFloat_CheckExact(value)) return Ref::borrow(value);
    if (!PyNumber_Check(value) || PyComplex_Check(value)) raise_argument_type(name, "float", value);
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return real(d);
}

Ref expect_return(Ref value, PyTypeObject* type, const char* type_name) {
    if (value.is_none() || Py_IS_TYPE(value.get(), type)) return value;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(value.get())->tp_name);
}

}  // namespace pyglue
