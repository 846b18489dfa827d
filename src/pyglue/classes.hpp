// Plain Python classes built from C++: methods, coroutine methods, properties and decorators.
#pragma once
#include "call.hpp"

namespace pyglue {

// A method body. `args[0]` is self; the remaining positional arguments follow, then the values of
// `kwnames` (vectorcall layout). `module` is the defining module. Must not throw: wrap the body in guard().
using MethodImpl = PyObject* (*)(PyObject* module, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept;

// Builds `class Name:` with base `object`, the instance __dict__ and weak references of any
// Python class. Members land in the class namespace in the order they are added; methods are
// descriptors that bind like Python functions and carry the exact __doc__ given.
class ClassBuilder {
public:
    ClassBuilder(PyObject* module, const char* name, const char* doc);

    void method(const char* name, MethodImpl impl, const char* doc);
    // A method whose call returns a coroutine object; marked so inspect.iscoroutinefunction() is True.
    void coroutine_method(const char* name, MethodImpl impl, const char* doc);
    // property(getter) with a getter method body; the property's __doc__ is the getter's doc.
    void property(const char* name, MethodImpl getter, const char* doc);
    // Replaces the member `name` with decorator(member), as `@decorator` on a def does.
    void decorate(const char* name, PyObject* decorator);
    // Sets a plain class attribute.
    void attribute(const char* name, PyObject* value);

    // type(name, (object,), namespace)
    Ref build();

private:
    Ref function(const char* name, MethodImpl impl, const char* doc);
    PyObject* module_;
    const char* name_;
    Ref ns_;
};

}  // namespace pyglue
