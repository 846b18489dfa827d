// Plain Python classes built from C++: methods declared with their parameters, coroutine methods, properties, decorators.
#pragma once
#include "args.hpp"
#include "coro.hpp"

#include <string>
#include <tuple>
#include <utility>

namespace pyglue {

// The method being called, as its body sees it: the defining module and the method's names (the
// qualname is "Class.name", from the class it was built into).
struct MethodInfo {
    PyObject* module;
    PyObject* name;
    PyObject* qualname;
};

// A method body. `args[0]` is self; the remaining positional arguments follow, then the values of
// `kwnames` (vectorcall layout). Must not throw: wrap the body in guard().
using MethodImpl = PyObject* (*)(const MethodInfo& method, PyObject* const* args, size_t nargs,
                                 PyObject* kwnames) noexcept;

namespace detail {
// Ref Body(PyObject* module, PyObject* self, PyObject* argument...): the arguments bound to P and
// checked, borrowed for the call (nullptr when left out); its result is the call's.
template <const auto& P, auto Body>
PyObject* plain_method(const MethodInfo& m, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return guard([&] {
        auto bound = bind(P, m.qualname, args + 1, nargs - 1, kwnames);
        return std::apply([&](const auto&... arg) -> Ref { return Body(m.module, args[0], arg.get()...); }, bound);
    });
}

// Coro Body(Ref module, Ref self, Ref argument...): the arguments are checked when the method is
// called, before the coroutine object exists (an empty Ref when left out); that object runs the
// body and carries the method's names.
template <const auto& P, auto Body>
PyObject* coroutine_method(const MethodInfo& m, PyObject* const* args, size_t nargs, PyObject* kwnames) noexcept {
    return guard([&] {
        auto bound = bind(P, m.qualname, args + 1, nargs - 1, kwnames);
        return std::apply(
            [&](auto&... arg) {
                Coro body = Body(Ref::borrow(m.module), Ref::borrow(args[0]), std::move(arg)...);
                return wrap_coroutine(m.module, std::move(body), m.name, m.qualname);
            },
            bound);
    });
}
}  // namespace detail

// Builds `class Name:` with base `object`, the instance __dict__ and weak references of any
// A method of a class made here that a call site may call without the Python call, while the class's
// own method is the one found (own_method): its name and its body in one constant, which both the
// registration (ClassBuilder::method) and the call sites use, so that the two cannot name different
// methods. Made by own_method_of or own_coroutine_of.
struct OwnMethod {
    Name name;
    MethodImpl impl;
    bool coroutine;
};

// `def name(self, <P>)` whose body is Body, and `async def name(self, <P>)` whose body is the C++ coroutine Body.
template <const auto& P, auto Body>
consteval OwnMethod own_method_of(Name name) {
    return {name, &detail::plain_method<P, Body>, false};
}
template <const auto& P, auto Body>
consteval OwnMethod own_coroutine_of(Name name) {
    return {name, &detail::coroutine_method<P, Body>, true};
}

// Python class. Members land in the class namespace in the order they are added; methods are
// descriptors that bind like Python functions and carry the exact __doc__ given.
class ClassBuilder {
public:
    ClassBuilder(PyObject* module, const char* name, const char* doc);

    // `def name(self, <P>)` whose body is Body (detail::plain_method says what it is given).
    template <const auto& P, auto Body>
    void method(const char* name, const char* doc) {
        method(name, &detail::plain_method<P, Body>, doc);
    }
    // `async def name(self, <P>)` whose body is the C++ coroutine Body (detail::coroutine_method).
    template <const auto& P, auto Body>
    void coroutine_method(const char* name, const char* doc) {
        coroutine_method(name, &detail::coroutine_method<P, Body>, doc);
    }
    // property(getter) whose getter is `def name(self)` with the body Getter(module, self); the
    // property's __doc__ is the getter's doc.
    template <auto Getter>
    void property(const char* name, const char* doc) {
        property(name, &detail::plain_method<no_params, Getter>, doc);
    }

    // A method that call sites may call without the Python call (OwnMethod).
    void method(const OwnMethod& method, const char* doc);
    // A method with a hand-written MethodImpl, for a signature that Params cannot declare
    // (`*args, **kwargs`).
    void method(const char* name, MethodImpl impl, const char* doc);
    // Replaces the member `name` with decorator(member), as `@decorator` on a def does.
    void decorate(const char* name, PyObject* decorator);
    // Sets a plain class attribute.
    void attribute(const char* name, PyObject* value);

    // type(name, (object,), namespace)
    Ref build();

private:
    void coroutine_method(const char* name, MethodImpl impl, const char* doc);
    void property(const char* name, MethodImpl getter, const char* doc);
    Ref function(const char* name, MethodImpl impl, const char* doc);
    PyObject* key(const char* name);
    void put(const char* name, const Ref& value);
    PyObject* module_;
    const char* name_;
    Ref ns_;
    Ref qualname_prefix_;    // "Name."
    std::string last_name_;  // the member key() made last, and its str
    Ref last_key_;
    Ref mark_coroutine_;  // inspect.markcoroutinefunction, looked up with the first coroutine method
};

// The method `self.<method.name>` would find when it is, as the class defined it, `method`: the
// class (or a base) holds that very method, the instance has no attribute of that name and
// attribute lookup is the default one. Empty for a method replaced in the class, shadowed on the
// instance or overridden in a subclass: the caller then looks the method up.
Ref own_method(PyObject* self, const OwnMethod& method);

// self.<method.name>(args...): the class's own method (own_method) is called with self directly,
// with no bound method; anything else is looked up on self and called.
template <class... A>
Ref call_own_method(PyObject* self, const OwnMethod& method, const A&... args) {
    if (Ref own = own_method(self, method)) return call(own, self, args...);
    return call_method(self, method.name, args...);
}

// Gives `member`, when it is a method made here, a signature stub that its first read of
// __signature__ compiles (signature_from_stub); false for any other object.
bool defer_signature(PyObject* member, PyObject* stub);

}  // namespace pyglue
