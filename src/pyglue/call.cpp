// The interned names, calls with keywords over vectorcall and the everyday object operations.
#include "call.hpp"

#include <cstdarg>
#include <string>
#include <unordered_map>
#include <vector>

namespace pyglue {

// The cache is keyed by pointer, not by text. Two copies of the same literal get separate entries,
// but PyUnicode_InternFromString gives both the same string object.
PyObject* Name::str() const {
    // Keyed by the literal's address, which Name guarantees. The strings stay alive for the
    // process, as CPython's own static identifiers do.
    static std::unordered_map<const char*, PyObject*> table;  // guarded by the GIL
    auto it = table.find(text_);
    if (it != table.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(text_);
    if (!s) raise_current();
    table.emplace(text_, s);
    return s;
}

// The transparent hash and std::equal_to<> let find take the string_view directly, without
// building a std::string. Only a miss allocates a key.
PyObject* intern_text(std::string_view text) {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    static std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> table;  // guarded by the GIL
    auto it = table.find(text);
    if (it != table.end()) return it->second;
    // The table keeps the reference released here. PyUnicode_InternInPlace may swap s for an
    // already-interned equal string, and the table stores whichever object it leaves.
    PyObject* s = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
    PyUnicode_InternInPlace(&s);
    table.emplace(std::string(text), s);
    return s;
}

namespace detail {
// stack[0] is a spare slot ahead of the positionals, copied along with them. Passing args + 1 with
// PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite that slot. The 16-entry array covers
// npos + nkw + 1 up to 16, for example 2 positionals plus 3 keywords needing 6; larger calls use
// the vector.
Ref vectorcall_with_keywords(PyObject* callable, PyObject** stack, size_t npos, const Kw* const* kws, size_t nkw) {
    Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
    std::array<PyObject*, 16> small{};
    std::vector<PyObject*> big;
    PyObject** args = small.data();
    if (npos + nkw + 1 > small.size()) {
        big.resize(npos + nkw + 1);
        args = big.data();
    }
    for (size_t i = 0; i <= npos; ++i) args[i] = stack[i];
    for (size_t i = 0; i < nkw; ++i) {
        // PyTuple_SET_ITEM steals the reference that Py_NewRef just added, so the tuple owns each
        // name.
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(interned(kws[i]->name)));
        args[npos + 1 + i] = kws[i]->value;
    }
    return check(PyObject_Vectorcall(callable, args + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}
}  // namespace detail

// PyObject_HasAttrWithError returns -1 on errors other than AttributeError, and check_int raises
// those instead of reading them as false.
bool hasattr(PyObject* obj, Name name) { return check_int(PyObject_HasAttrWithError(obj, interned(name))) != 0; }

Ref str(std::string_view utf8) {
    return check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Ref format(PyObject* obj, const char* spec) {
    Ref s = str(spec);
    return check(PyObject_Format(obj, s.get()));
}

std::string utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) raise_current();
    // The length comes from the call, so embedded NUL characters are kept in the copy.
    return std::string(p, static_cast<size_t>(n));
}

// Every part must be a str for PyUnicode_Join. The parts are joined with an empty separator.
Ref concat(std::initializer_list<PyObject*> parts) {
    Ref list = check(PyList_New(0));
    for (PyObject* p : parts) check_int(PyList_Append(list.get(), p));
    Ref empty = check(PyUnicode_FromString(""));
    return check(PyUnicode_Join(empty.get(), list.get()));
}

Ref from_format(const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyObject* r = PyUnicode_FromFormatV(format, va);
    va_end(va);
    return check(r);
}

Ref new_dict() { return check(PyDict_New()); }
Ref new_list() { return check(PyList_New(0)); }

Ref dict_lookup(PyObject* d, PyObject* key) {
    PyObject* v = nullptr;
    // PyDict_GetItemRef returns 0 and sets v to NULL for an absent key, so the Ref comes back
    // empty. A found value arrives as a new reference.
    check_int(PyDict_GetItemRef(d, key, &v));
    return Ref::steal(v);
}

Ref get(Borrowed mapping, Borrowed key) {
    // Only an exact dict takes the direct lookup. Subclasses and other mappings go through their
    // own get(), so an overridden get is honoured.
    if (!PyDict_CheckExact(mapping.get())) return call_method(mapping.get(), "get", key.get());
    Ref value = dict_lookup(mapping.get(), key.get());
    return value ? value : none();
}

Ref get(Borrowed mapping, Borrowed key, Borrowed default_value) {
    if (!PyDict_CheckExact(mapping.get())) return call_method(mapping.get(), "get", key.get(), default_value.get());
    Ref value = dict_lookup(mapping.get(), key.get());
    return value ? value : Ref::borrow(default_value.get());
}

Ref length(Borrowed obj) {
    Py_ssize_t n = PyObject_Length(obj.get());
    if (n < 0) raise_current();
    return check(PyLong_FromSsize_t(n));
}

Ref global(PyObject* module, Name name) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* v = nullptr;
    // Only the module's dict is searched, not builtins. A name that is absent raises NameError
    // with Python's own wording.
    if (check_int(PyDict_GetItemRef(dict, interned(name), &v)) == 0) {
        raise_format(PyExc_NameError, "name '%s' is not defined", name.text());
    }
    return Ref::steal(v);
}

}  // namespace pyglue
