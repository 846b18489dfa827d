// Signatures for methods defined in C++: stubs compiled once, their inspect.Signature attached.
#include "signatures.hpp"

#include "call.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace pyglue {

namespace {

// Runs the stub source with a copy of `names` as its globals; returns the stubs it defined.
Ref run_stubs(const std::string& stubs, PyObject* names) {
    Ref globals = check(PyDict_Copy(names));
    check_int(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref defined = new_dict();
    Ref code = check(Py_CompileString(stubs.c_str(), "<signatures>", Py_file_input));
    check(PyEval_EvalCode(code.get(), globals.get(), defined.get()));
    return defined;
}

// member.__signature__ = signature, for the member and each function it wraps. An object that takes
// no attributes (a decorator may return one) is passed over: the signature is a courtesy to
// introspection and must never make an import fail.
void attach(Ref member, const Ref& signature) {
    while (member) {
        try {
            setattr(member.get(), "__signature__", signature);
        } catch (Error& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
        }
        PyObject* wrapped = nullptr;
        check_int(PyObject_GetOptionalAttrString(member.get(), "__wrapped__", &wrapped));
        member = Ref::steal(wrapped);
    }
}

// inspect.signature(stub), with annotations as written when one of them cannot be evaluated.
Ref signature_of(const Ref& inspect, PyObject* stub) {
    try {
        return call_method(inspect, "signature", stub);
    } catch (Error& e) {
        if (!e.matches(PyExc_NameError) && !e.matches(PyExc_AttributeError)) throw;
    }
    Ref annotationlib = check(PyImport_ImportModule("annotationlib"));
    Ref format = getattr(getattr(annotationlib, "Format"), "STRING");
    return call_method(inspect, "signature", stub, kw("annotation_format", format));
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Drops the C type that a compiled module writes before a typed parameter ("str name: str").
std::string without_parameter_types(const std::string& line) {
    static constexpr const char* types[] = {"str ", "list ", "dict ", "int ", "float ", "bool ", "set ", "object "};
    std::string out;
    for (size_t i = 0; i < line.size();) {
        bool at_word = i == 0 || !identifier_char(line[i - 1]);
        size_t skip = 0;
        for (const char* type : types) {
            size_t n = std::strlen(type);
            if (!at_word || line.compare(i, n, type) != 0) continue;
            size_t end = i + n;
            while (end < line.size() && identifier_char(line[end])) ++end;
            if (end > i + n && end < line.size() && std::strchr(":=,)", line[end])) skip = n;
        }
        if (skip) {
            i += skip;
        } else {
            out += line[i++];
        }
    }
    return out;
}

// "PackageIndexClient.f(self, str name: str) -> list" -> "def f(self, name: str) -> list: ...\n"
std::string stub_from_docstring(const std::string& cls_name, const std::string& name, const std::string& doc) {
    std::string prefix = cls_name + "." + name + "(";
    if (doc.compare(0, prefix.size(), prefix) != 0) return {};
    std::string line = doc.substr(prefix.size() - 1, doc.find('\n') - (prefix.size() - 1));
    return "def " + name + without_parameter_types(line) + ": ...\n";
}

Ref class_member(PyObject* cls, PyObject* name) {
    Ref dict = getattr(cls, "__dict__");
    return check(PyObject_GetItem(dict.get(), name));
}

}  // namespace

void set_signatures(PyObject* cls, const char* stubs, PyObject* names) {
    Ref ns = run_stubs(stubs, names);
    Ref inspect = check(PyImport_ImportModule("inspect"));
    Ref functions = check(PyDict_Items(ns.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(functions.get(), i);
        PyObject* name = PyTuple_GET_ITEM(item, 0);
        PyObject* stub = PyTuple_GET_ITEM(item, 1);
        if (!PyFunction_Check(stub)) continue;
        attach(class_member(cls, name), signature_of(inspect, stub));
    }
}

void set_signatures_by_prefix(PyObject* cls, const char* prefix, const char* skip, const char* parameters,
                              PyObject* names) {
    Ref dict = getattr(cls, "__dict__");
    Ref keys = check(PySequence_List(dict.get()));
    std::string stubs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        std::string name = utf8(PyList_GET_ITEM(keys.get(), i));
        if (name.rfind(prefix, 0) != 0 || name == skip) continue;
        stubs += "def " + name + "(" + parameters + "): ...\n";
    }
    set_signatures(cls, stubs.c_str(), names);
}

void set_signatures_from_docstrings(PyObject* cls, PyObject* names) {
    std::string cls_name = utf8(getattr(cls, "__name__").get());
    Ref dict = getattr(cls, "__dict__");
    Ref items = check(PyMapping_Items(dict.get()));
    std::string stubs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* doc = nullptr;
        check_int(PyObject_GetOptionalAttrString(PyTuple_GET_ITEM(item, 1), "__doc__", &doc));
        Ref owned = Ref::steal(doc);
        if (!doc || !PyUnicode_Check(doc)) continue;
        stubs += stub_from_docstring(cls_name, utf8(PyTuple_GET_ITEM(item, 0)), utf8(doc));
    }
    set_signatures(cls, stubs.c_str(), names);
}

}  // namespace pyglue
