// Signatures for methods defined in C++: stubs kept per method and compiled when first asked for.
#include "signatures.hpp"

#include "call.hpp"
#include "classes.hpp"
#include "imports.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyglue {

namespace {

// The namespace a class's stubs run in: a copy of `names` as it is now, with the builtins.
Ref stub_globals(PyObject* names) {
    Ref globals = check(PyDict_Copy(names));
    check_int(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    return globals;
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
        check_int(PyObject_GetOptionalAttr(member.get(), interned("__wrapped__"), &wrapped));
        member = Ref::steal(wrapped);
    }
}

// inspect.signature(stub), with annotations as written when one of them cannot be evaluated.
Ref signature_of(PyObject* stub) {
    Ref inspect = import_quietly("inspect");
    try {
        return call_method(inspect, "signature", stub);
    } catch (Error& e) {
        if (!e.matches(PyExc_NameError) && !e.matches(PyExc_AttributeError)) throw;
    }
    Ref format = getattr(getattr(import_quietly("annotationlib"), "Format"), "STRING");
    return call_method(inspect, "signature", stub, kw("annotation_format", format));
}

// Runs one stub, a def, in `globals`; returns the function it defined.
Ref run_stub(PyObject* name, const std::string& source, PyObject* globals) {
    Ref defined = new_dict();
    Ref code = check(Py_CompileStringObject(source.c_str(), interned("<signatures>"), Py_file_input, nullptr, -1));
    check(PyEval_EvalCode(code.get(), globals, defined.get()));
    return check(PyObject_GetItem(defined.get(), name));
}

// Gives the member named by a stub its signature: the method made in C++ that it is, or wraps,
// compiles the stub when __signature__ is first read. A member without such a method (a decorator
// that keeps no __wrapped__) gets the signature now.
void defer_or_attach(const Ref& member, const Ref& stub) {
    for (Ref m = member; m;) {
        if (defer_signature(m.get(), stub.get())) return;
        PyObject* wrapped = nullptr;
        check_int(PyObject_GetOptionalAttr(m.get(), interned("__wrapped__"), &wrapped));
        m = Ref::steal(wrapped);
    }
    attach(member, signature_from_stub(stub.get()));
}

// Where the line of `text` that starts at `at` ends: after its newline, or at the end of the text.
size_t after_line(std::string_view text, size_t at) {
    size_t newline = text.find('\n', at);
    return newline == std::string_view::npos ? text.size() : newline + 1;
}

// The names that the defs of `stubs` define, in order: a def runs from its "def " line to the next one.
std::vector<std::string> stub_names(std::string_view stubs) {
    std::vector<std::string> names;
    for (size_t at = 0; at < stubs.size(); at = after_line(stubs, at)) {
        if (stubs.substr(at, 4) != "def ") continue;
        size_t open = stubs.find('(', at);
        names.emplace_back(stubs.substr(at + 4, open - at - 4));
    }
    return names;
}

// The def of `name` among `stubs` (empty when there is none).
std::string def_of(const std::string& name, std::string_view stubs) {
    std::string opening = "def " + name + "(";
    for (size_t at = 0; at < stubs.size(); at = after_line(stubs, at)) {
        if (stubs.substr(at, opening.size()) != opening) continue;
        size_t next = after_line(stubs, at);
        while (next < stubs.size() && stubs.substr(next, 4) != "def ") next = after_line(stubs, next);
        return std::string(stubs.substr(at, next - at));
    }
    return {};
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

// What a stub's text holds: the defs of a whole class (the member's own is picked out when compiled),
// the text between a def's parentheses, or a docstring opening with its signature line.
enum class StubText : long { defs = 0, parameters = 1, docstring = 2 };

// The def that a stub's text stands for ("PackageIndexClient.f(self, str name: str) -> list" gives
// "def f(self, name: str) -> list: ...").
std::string stub_source(const std::string& name, const std::string& text, StubText kind) {
    if (kind == StubText::defs) return def_of(name, text);
    if (kind == StubText::parameters) return "def " + name + "(" + text + "): ...\n";
    size_t open = text.find('(');
    std::string line = text.substr(open, text.find('\n') - open);
    return "def " + name + without_parameter_types(line) + ": ...\n";
}

// Whether the docstring `doc` opens with the signature line of `cls_name`.`name`.
bool opens_with_signature(const std::string& cls_name, const std::string& name, PyObject* doc) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(doc, &size);
    if (!text) raise_current();
    std::string prefix = cls_name + "." + name + "(";
    return std::string_view(text, static_cast<size_t>(size)).starts_with(prefix);
}

// Gives the member `name` of the class namespace `members` the stub (name, text, globals, kind); the
// text and the globals are shared by all the members a call describes.
void add_stub(PyObject* members, PyObject* name, PyObject* text, PyObject* globals, StubText kind) {
    Ref kind_number = check(PyLong_FromLong(static_cast<long>(kind)));
    Ref stub = check(PyTuple_Pack(4, name, text, globals, kind_number.get()));
    defer_or_attach(check(PyObject_GetItem(members, name)), stub);
}

}  // namespace

Ref function_from_stub(PyObject* stub) {
    PyObject* name = PyTuple_GET_ITEM(stub, 0);
    auto kind = static_cast<StubText>(PyLong_AsLong(PyTuple_GET_ITEM(stub, 3)));
    std::string source = stub_source(utf8(name), utf8(PyTuple_GET_ITEM(stub, 1)), kind);
    return run_stub(name, source, PyTuple_GET_ITEM(stub, 2));
}

Ref signature_from_stub(PyObject* stub) { return signature_of(function_from_stub(stub).get()); }

void set_signatures(PyObject* cls, const char* stubs, PyObject* names) {
    Ref members = getattr(cls, "__dict__");
    Ref globals = stub_globals(names);
    Ref text = str(stubs);
    for (const std::string& name : stub_names(stubs))
        add_stub(members.get(), str(name).get(), text.get(), globals.get(), StubText::defs);
}

void set_signatures_by_prefix(PyObject* cls, const char* prefix, const char* skip, const char* parameters,
                              PyObject* names) {
    Ref members = getattr(cls, "__dict__");
    Ref globals = stub_globals(names);
    Ref text = str(parameters);
    Ref prefix_str = str(prefix);
    Ref keys = check(PySequence_List(members.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (!PyUnicode_Check(key) ||
            check_int(static_cast<int>(PyUnicode_Tailmatch(key, prefix_str.get(), 0, PY_SSIZE_T_MAX, -1))) == 0 ||
            PyUnicode_CompareWithASCIIString(key, skip) == 0) {
            continue;
        }
        add_stub(members.get(), key, text.get(), globals.get(), StubText::parameters);
    }
}

void set_signatures_from_docstrings(PyObject* cls, PyObject* names) {
    std::string cls_name = utf8(getattr(cls, "__name__").get());
    Ref members = getattr(cls, "__dict__");
    Ref globals = stub_globals(names);
    Ref items = check(PyMapping_Items(members.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* doc = nullptr;
        check_int(PyObject_GetOptionalAttrString(PyTuple_GET_ITEM(item, 1), "__doc__", &doc));
        Ref owned = Ref::steal(doc);
        if (!doc || !PyUnicode_Check(doc)) continue;
        PyObject* name = PyTuple_GET_ITEM(item, 0);
        if (opens_with_signature(cls_name, utf8(name), doc))
            add_stub(members.get(), name, doc, globals.get(), StubText::docstring);
    }
}

}  // namespace pyglue
