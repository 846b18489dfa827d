// Import statements: builtins.__import__, and the name lookup of a from-import.
#include "imports.hpp"

#include <string>

namespace pyglue {

namespace {

// builtins.__import__ as it is now (a host may have replaced it); the builtins module is found in
// sys.modules, where it always is, without an import.
Ref builtin_import() {
    Ref builtins = loaded_module("builtins");
    return getattr(builtins ? builtins : import_quietly("builtins"), "__import__");
}

// The __import__ of the statement run by statement_import_from(): it hands over the module that
// was imported already (its `self`), whatever it is asked for.
PyObject* hand_over_module(PyObject* module, PyObject*, PyObject*) noexcept { return Py_NewRef(module); }
PyMethodDef hand_over_module_def = {"__import__",
                                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hand_over_module)),
                                    METH_VARARGS | METH_KEYWORDS, nullptr};

// Runs `from <source_module> import <name>` itself, so that what it answers or raises is the
// interpreter's own: the submodule fallback and every wording of the ImportError included.
Ref statement_import_from(const Ref& source_module, const char* name) {
    std::string statement = std::string("from _ import ") + name;
    Ref code = check(Py_CompileString(statement.c_str(), "<from-import>", Py_file_input));
    Ref import_function = check(PyCFunction_New(&hand_over_module_def, source_module.get()));
    Ref builtins = new_dict();
    dict_set(builtins.get(), "__import__", import_function);
    Ref globals = new_dict();
    dict_set(globals.get(), "__builtins__", builtins);
    PyObject* done = PyEval_EvalCode(code.get(), globals.get(), globals.get());
    if (!done) {
        // The statement ran in a frame of this helper's, not of the code that asked: the error
        // carries no traceback entry from it.
        Ref error = Ref::steal(PyErr_GetRaisedException());
        PyException_SetTraceback(error.get(), Py_None);
        raise(std::move(error));
    }
    Py_DECREF(done);
    Ref value = dict_lookup(globals.get(), str(name).get());
    if (!value) raise_format(PyExc_SystemError, "from-import of '%s' bound nothing", name);
    return value;
}

}  // namespace

Ref import_quietly(const char* name) {
    Ref module_name = str(name);
    return check(PyImport_ImportModuleLevelObject(module_name.get(), nullptr, nullptr, nullptr, 0));
}

Ref loaded_module(Name name) {
    Ref module = Ref::steal(PyImport_GetModule(interned(name)));
    if (!module) PyErr_Clear();
    return module;
}

Ref import_module(PyObject* module, const char* name) {
    Ref globals = Ref::borrow(PyModule_GetDict(module));
    return call(builtin_import(), str(name), globals, Py_None, Py_None, integer(0));
}

Ref import_source(PyObject* module, const char* source, std::initializer_list<const char*> names, int level) {
    Ref fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, str(n).release());
    Ref globals = Ref::borrow(PyModule_GetDict(module));
    return call(builtin_import(), str(source), globals, Py_None, fromlist, integer(level));
}

Ref import_name(const Ref& source_module, const char* name) {
    PyObject* value = nullptr;
    Ref attribute_name = str(name);
    if (check_int(PyObject_GetOptionalAttr(source_module.get(), attribute_name.get(), &value)) == 1)
        return Ref::steal(value);
    return statement_import_from(source_module, name);
}

}  // namespace pyglue
