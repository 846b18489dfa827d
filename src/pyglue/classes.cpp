// The method object type and the class builder.
#include "classes.hpp"

#include "imports.hpp"
#include "runtime.hpp"
#include "signatures.hpp"

#include <cstddef>
#include <string>

namespace pyglue {

namespace {

// A method defined in C++. It is a descriptor like a Python function (binding through
// PyMethod_New, and Py_TPFLAGS_METHOD_DESCRIPTOR so that obj.m(...) skips the bound object) and
// carries __name__, __qualname__, __module__, __doc__ and a __dict__ for decorators.
// __signature__ lives in that __dict__ like any attribute, but until it is first read it may be
// only a stub to compile (signatures.hpp): importing the module does not pay for introspection.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    MethodImpl impl;
    PyObject* module;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* signature_stub;   // compiled into __signature__ on first read; NULL once resolved
    PyObject* annotation_stub;  // the same stub, kept for __annotate__
    PyObject* annotate;         // __annotate__, made on first read
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(self);
    size_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "%U() needs an argument", f->qualname);
        return nullptr;
    }
    MethodInfo method{f->module, f->name, f->qualname};
    return f->impl(method, args, nargs, kwnames);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->signature_stub);
    Py_VISIT(f->annotation_stub);
    Py_VISIT(f->annotate);
    PyObject_VisitManagedDict(self, visit, arg);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->signature_stub);
    Py_CLEAR(f->annotation_stub);
    Py_CLEAR(f->annotate);
    PyObject_ClearManagedDict(self);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_get_module(PyObject* self, void*) noexcept {
    return guard([&] { return getattr(as_function(self)->module, "__name__"); });
}

// A def's __type_params__: a method made here declares none. (functools.wraps copies it; without it,
// each decoration would raise and catch an AttributeError.)
PyObject* function_get_type_params(PyObject*, void*) noexcept { return PyTuple_New(0); }

// __annotate__(format), as a def's: the annotations its stub declares (the def the method stands for),
// evaluated when asked for, in every format annotationlib knows (the string forms are the stub's own
// source text); a method without a stub declares none. functools.wraps copies it, so a decorated
// method's wrapper shows these annotations too.
PyObject* function_annotate(PyObject* self, PyObject* format) noexcept {
    return guard([&]() -> Ref {
        FunctionObject* f = as_function(self);
        long value = PyLong_AsLong(format);
        if (value == -1 && PyErr_Occurred()) raise_current();
        if (value < 1 || value > 4) raise_format(PyExc_NotImplementedError, "");
        if (!f->annotation_stub) return new_dict();
        Ref stub = Ref::borrow(f->annotation_stub);
        Ref defined = function_from_stub(stub.get());
        if (value > 2) {
            // FORWARDREF and STRING: annotationlib runs the stub's compiled annotations as it would a def's.
            return call(getattr(import_quietly("annotationlib"), "get_annotations"), defined, kw("format", format));
        }
        Ref annotate = getattr(defined, "__annotate__");
        return annotate.get() == Py_None ? new_dict() : call(annotate, format);
    });
}

PyMethodDef function_annotate_def = {"__annotate__", function_annotate, METH_O, nullptr};

PyObject* function_get_annotate(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (!f->annotate) f->annotate = PyCFunction_New(&function_annotate_def, self);
    return Py_XNewRef(f->annotate);
}

// __signature__: the value in __dict__, compiled from the stub first if one is pending. Setting or
// deleting it drops the stub, as it would replace a value a `def` had been given.
PyObject* function_get_signature(PyObject* self, void*) noexcept {
    return guard([&] {
        FunctionObject* f = as_function(self);
        Ref dict = check(PyObject_GenericGetDict(self, nullptr));
        if (f->signature_stub) {
            Ref stub = Ref::borrow(f->signature_stub);
            Ref signature = signature_from_stub(stub.get());
            // Compiling runs Python code: keep what another thread resolved or assigned meanwhile.
            if (f->signature_stub == stub.get()) {
                Py_CLEAR(f->signature_stub);
                check_int(PyDict_SetItem(dict.get(), interned("__signature__"), signature.get()));
            }
        }
        Ref value = dict_lookup(dict.get(), interned("__signature__"));
        if (!value) {
            raise_format(PyExc_AttributeError, "'%s' object has no attribute '__signature__'", Py_TYPE(self)->tp_name);
        }
        return value;
    });
}

int function_set_signature(PyObject* self, PyObject* value, void*) noexcept {
    FunctionObject* f = as_function(self);
    bool had_stub = f->signature_stub != nullptr;
    Py_CLEAR(f->signature_stub);
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return -1;
    int result = 0;
    if (value) {
        result = PyDict_SetItem(dict, interned("__signature__"), value);
    } else if (PyDict_PopString(dict, "__signature__", nullptr) == 0 && !had_stub) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__signature__'", Py_TYPE(self)->tp_name);
        result = -1;
    }
    Py_DECREF(dict);
    return result;
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__module__", function_get_module, nullptr, nullptr, nullptr},
    {"__type_params__", function_get_type_params, nullptr, nullptr, nullptr},
    {"__annotate__", function_get_annotate, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    .name = "pyglue.method",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = function_slots,
};

}  // namespace

Ref own_method(PyObject* self, const OwnMethod& own) {
    Name name = own.name;
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return {};
    // Any failure below only means "not sure": the caller's full lookup meets it again and raises.
    Ref method = try_getattr(reinterpret_cast<PyObject*>(type), name);
    if (!method) return {};
    PyObject* found = method.get();
    if (Py_TYPE(found)->tp_dealloc != function_dealloc || as_function(found)->impl != own.impl) return {};
    if (!not_shadowed(self, name)) return {};
#ifdef ZM_AUDIT_SHORT_CUTS
    // Builds with the test modules raise an audit event for each short cut taken, so that the suite can
    // show that each is taken while nothing stands in its way. The release wheel has none.
    if (PySys_Audit("zentrivo.short_cut", "s", name.text()) < 0) PyErr_Clear();
#endif
    return method;
}

bool defer_signature(PyObject* member, PyObject* stub) {
    if (Py_TYPE(member)->tp_dealloc != function_dealloc) return false;
    FunctionObject* f = as_function(member);
    Py_XSETREF(f->signature_stub, Py_NewRef(stub));
    Py_XSETREF(f->annotation_stub, Py_NewRef(stub));
    return true;
}

PyObject* new_function_type(PyObject* module) noexcept {
    return PyType_FromModuleAndSpec(module, &function_spec, nullptr);
}

ClassBuilder::ClassBuilder(PyObject* module, const char* name, const char* doc)
    : module_(module), name_(name), ns_(new_dict()) {
    dict_set(ns_.get(), "__module__", getattr(module, "__name__"));
    Ref qualname = str(name);
    dict_set(ns_.get(), "__qualname__", qualname);
    if (doc) dict_set(ns_.get(), "__doc__", str(doc));
    Ref dot = str(".");
    qualname_prefix_ = check(PyUnicode_Concat(qualname.get(), dot.get()));
}

// The member's name as the namespace key and as its __name__: one interned str, made once per member
// (decorate() names the member that was just added).
PyObject* ClassBuilder::key(const char* name) {
    if (!last_key_ || last_name_ != name) {
        PyObject* s = PyUnicode_InternFromString(name);
        if (!s) raise_current();
        last_key_ = Ref::steal(s);
        last_name_ = name;
    }
    return last_key_.get();
}

void ClassBuilder::put(const char* name, const Ref& value) {
    check_int(PyDict_SetItem(ns_.get(), key(name), value.get()));
}

Ref ClassBuilder::function(const char* name, MethodImpl impl, const char* doc) {
    PyObject* name_str = key(name);
    auto* type = reinterpret_cast<PyTypeObject*>(runtime(module_).function_type);
    Ref self = check(type->tp_alloc(type, 0));
    FunctionObject* f = as_function(self.get());
    f->vectorcall = function_vectorcall;
    f->impl = impl;
    f->module = Py_NewRef(module_);
    f->name = Py_NewRef(name_str);
    f->qualname = check(PyUnicode_Concat(qualname_prefix_.get(), name_str)).release();
    f->doc = doc ? str(doc).release() : Py_NewRef(Py_None);
    return self;
}

void ClassBuilder::method(const char* name, MethodImpl impl, const char* doc) { put(name, function(name, impl, doc)); }

void ClassBuilder::method(const OwnMethod& own, const char* doc) {
    if (own.coroutine) {
        coroutine_method(own.name.text(), own.impl, doc);
    } else {
        method(own.name.text(), own.impl, doc);
    }
}

void ClassBuilder::coroutine_method(const char* name, MethodImpl impl, const char* doc) {
    Ref f = function(name, impl, doc);
    if (!mark_coroutine_) mark_coroutine_ = getattr(import_quietly("inspect"), "markcoroutinefunction");
    put(name, call(mark_coroutine_, f));
}

void ClassBuilder::property(const char* name, MethodImpl getter, const char* doc) {
    Ref fget = function(name, getter, doc);
    put(name, call(reinterpret_cast<PyObject*>(&PyProperty_Type), fget));
}

void ClassBuilder::decorate(const char* name, PyObject* decorator) {
    Ref member = dict_lookup(ns_.get(), key(name));
    if (!member) raise_format(PyExc_KeyError, "no member '%s' to decorate", name);
    put(name, call(decorator, member));
}

void ClassBuilder::attribute(const char* name, PyObject* value) { put(name, Ref::borrow(value)); }

Ref ClassBuilder::build() {
    Ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    Ref cls_name = str(name_);
    return call(reinterpret_cast<PyObject*>(&PyType_Type), cls_name, bases, ns_);
}

}  // namespace pyglue
