// Argument binding with CPython's error texts, and the typed-parameter checks.
#include "args.hpp"

namespace pyglue {

namespace {

// The comparison is with the ASCII parameter name. When no parameter matches, the result is n,
// which callers treat as "unknown keyword".
size_t find_param(const Param* params, size_t n, PyObject* key) {
    for (size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) return i;
    }
    return n;
}

[[noreturn]] void raise_missing(PyObject* qualname, const Param* params, size_t nparams, size_t required,
                                PyObject** given) {
    // CPython: "f() missing 2 required positional arguments: 'a' and 'b'"
    size_t missing[64];
    size_t count = 0;
    // Only the required leading parameters are checked. An optional one left out is never
    // reported.
    for (size_t i = 0; i < required && i < nparams; ++i)
        if (!given[i]) missing[count++] = i;
    Ref list = str("");
    for (size_t k = 0; k < count; ++k) {
        // For example, three missing names give "'a', 'b', and 'c'", two give "'a' and 'b'", and
        // one gives "'a'".
        const char* sep = k == 0 ? "" : (k + 1 == count ? (count > 2 ? ", and " : " and ") : ", ");
        list = concat({list.get(), str(sep).get(), from_format("'%s'", params[missing[k]].name).get()});
    }
    raise_format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %U", qualname, count,
                 count == 1 ? "" : "s", list.get());
}

// Each inserted name is cut to 200 characters by %.200s.
[[noreturn]] void raise_argument_type(const char* name, const char* expected, PyObject* got) {
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 Py_TYPE(got)->tp_name);
}

void expect_exact(PyObject* value, PyTypeObject* type, const char* name, bool none_ok) {
    // The check is on the exact type, so subclasses of str, dict or list are rejected. None passes
    // only when none_ok is set.
    if (Py_IS_TYPE(value, type) || (none_ok && value == Py_None)) return;
    raise_argument_type(name, type->tp_name, value);
}

// An `int` parameter takes any number, converted with int().
Ref expect_int(PyObject* value, const char* name) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    // A str such as "5" fails PyNumber_Check and is rejected. A float such as 3.7 passes and
    // becomes 3 through int().
    if (!PyNumber_Check(value)) raise_argument_type(name, "int", value);
    return check(PyNumber_Long(value));
}

// A `float` parameter takes any real number, converted with float().
Ref expect_float(PyObject* value, const char* name) {
    if (PyFloat_CheckExact(value)) return Ref::borrow(value);
    // complex is excluded separately because it passes PyNumber_Check but float() cannot convert
    // it.
    if (!PyNumber_Check(value) || PyComplex_Check(value)) raise_argument_type(name, "float", value);
    double d = PyFloat_AsDouble(value);
    // -1.0 is also a valid converted value, so only a pending exception marks a failure.
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return real(d);
}

Ref checked(const Param& p, PyObject* value) {
    // When none_ok is set, None returns before any kind check or conversion.
    if (p.none_ok && value == Py_None) return Ref::borrow(value);
    switch (p.kind) {
        case Kind::object: break;
        case Kind::str: expect_exact(value, &PyUnicode_Type, p.name, false); break;
        case Kind::dict: expect_exact(value, &PyDict_Type, p.name, false); break;
        case Kind::list: expect_exact(value, &PyList_Type, p.name, false); break;
        case Kind::integer: return expect_int(value, p.name);
        case Kind::real: return expect_float(value, p.name);
    }
    return Ref::borrow(value);
}

}  // namespace

namespace detail {

void bind_arguments(PyObject* qualname, const Param* params, size_t nparams, size_t required, PyObject* const* args,
                    size_t nargs, PyObject* kwnames, PyObject** given, Ref* out) {
    // The counts in the messages include self. For example, with nparams 1, required 1 and nargs
    // 3, the text is "takes 2 positional arguments but 4 were given".
    if (nargs > nparams) {
        if (required == nparams)
            raise_format(PyExc_TypeError, "%U() takes %zu positional argument%s but %zu %s given", qualname,
                         nparams + 1, nparams + 1 == 1 ? "" : "s", nargs + 1, nargs + 1 == 1 ? "was" : "were");
        raise_format(PyExc_TypeError, "%U() takes from %zu to %zu positional arguments but %zu were given", qualname,
                     required + 1, nparams + 1, nargs + 1);
    }
    // Positionals are placed first, so a keyword naming an already-filled slot is reported as
    // "multiple values".
    for (size_t i = 0; i < nargs; ++i) given[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = find_param(params, nparams, key);
        if (i == nparams) raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", qualname, key);
        if (given[i])
            raise_format(PyExc_TypeError, "%U() got multiple values for argument '%s'", qualname, params[i].name);
        // Under the vectorcall convention, the keyword values sit in args right after the nargs
        // positionals, in the order of kwnames.
        given[i] = args[nargs + static_cast<size_t>(k)];
    }
    for (size_t i = 0; i < required; ++i)
        if (!given[i]) raise_missing(qualname, params, nparams, required, given);
    // Conversion happens only after every argument is bound, in parameter order. Slots not given
    // leave their Ref empty.
    for (size_t i = 0; i < nparams; ++i)
        if (given[i]) out[i] = checked(params[i], given[i]);
}

}  // namespace detail

void expect_str(PyObject* value, const char* name, bool none_ok) {
    expect_exact(value, &PyUnicode_Type, name, none_ok);
}

// None always passes, whatever `type` is.
Ref expect_return(Ref value, PyTypeObject* type, const char* type_name) {
    if (value.is_none() || Py_IS_TYPE(value.get(), type)) return value;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(value.get())->tp_name);
}

}  // namespace pyglue
