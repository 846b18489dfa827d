// _bridgetest: C++ coroutines that exercise the bridge from Python tests and the benchmark.
#include "pyglue/call.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/module.hpp"

#include <new>
#include <optional>
#include <stdexcept>

namespace bridgetest {

using pyglue::AsyncIter;
using pyglue::AsyncWith;
using pyglue::Coro;
using pyglue::Ref;

namespace {

// Counts live instances, so tests can tell that a frame's locals and parameters were destroyed.
long live_count = 0;
struct Counted {
    Counted() noexcept { ++live_count; }
    Counted(const Counted&) noexcept { ++live_count; }
    Counted(Counted&&) noexcept { ++live_count; }
    ~Counted() { --live_count; }
};

Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = pyglue::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o ? o : Py_None));
    return t;
}

// ---- coroutine bodies ----

// `return await awaitable`, holding a counted parameter and local.
Coro await_one(Ref awaitable, Counted) {
    Counted local;
    co_return co_await awaitable;
}

// Awaits `awaitable` through `depth` levels of nested C++ coroutines.
Coro nested(Ref awaitable, long depth) {
    Counted local;
    if (depth <= 0) co_return co_await awaitable;
    co_return co_await nested(awaitable, depth - 1);
}

// ("value", v) or ("error", exc) for Exception subclasses; everything else passes through.
Coro catch_error(Ref awaitable) {
    Counted local;
    std::optional<pyglue::Error> caught;
    try {
        Ref v = co_await awaitable;
        co_return tuple({pyglue::str("value").get(), v.get()});
    } catch (pyglue::Error& e) {
        caught = e;
    }
    co_return tuple({pyglue::str("error").get(), caught->get()});
}

// Catches and rethrows the same exception object.
Coro rethrow(Ref awaitable) {
    try {
        co_return co_await awaitable;
    } catch (pyglue::Error&) {
        throw;
    }
}

// Appends to `log` what a handler of Exception subclasses saw; cancellation must pass it by.
Coro guarded(Ref awaitable, Ref log) {
    Counted local;
    try {
        co_await awaitable;
        pyglue::call_method(log, "append", pyglue::str("finished"));
    } catch (pyglue::Error&) {
        pyglue::call_method(log, "append", pyglue::str("caught Exception"));
    }
    co_return pyglue::none();
}

Coro raise_it(Ref exc) {
    pyglue::raise(exc);
    co_return pyglue::none();
}

// Exceptions that are not Python's, thrown from a frame.
Coro cxx_throw(long kind) {
    switch (kind) {
        case 0: throw std::runtime_error("boom");
        case 1: throw std::bad_alloc();
        case 2: throw 42;
        default: pyglue::raise(pyglue::call(PyExc_StopIteration, pyglue::str("leaked")));
    }
    co_return pyglue::none();
}

Coro try_await_it(Ref awaitable) {
    pyglue::Outcome o = co_await pyglue::try_await(awaitable);
    co_return tuple({pyglue::boolean(o.ok()).get(), o.value.get(), o.error.get()});
}

Coro try_nested(Ref awaitable) {
    pyglue::Outcome o = co_await pyglue::try_await(nested(awaitable, 1));
    co_return tuple({pyglue::boolean(o.ok()).get(), o.value.get(), o.error.get()});
}

// async with manager as entered: await body; raise exc (unless None) -> (entered, suppressed)
Coro with_inline(Ref manager, Ref body, Ref exc) {
    Counted local;
    AsyncWith cm(manager);
    Ref entered = co_await cm.enter();
    std::exception_ptr failure;
    try {
        co_await body;
        if (!exc.is_none()) {
            if (PyLong_Check(exc.get())) throw std::runtime_error("not Python");
            pyglue::raise(exc);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    bool suppressed = co_await cm.exit(failure);
    co_return tuple({entered.get(), pyglue::boolean(suppressed).get()});
}

// The lambda form, with an early co_return out of the body.
Coro with_lambda(Ref manager, Ref result, Ref exc) {
    co_return co_await pyglue::async_with(manager, [result, exc](Ref entered) -> Coro {
        if (!exc.is_none()) pyglue::raise(exc);
        if (!result.is_none()) co_return tuple({entered.get(), result.get()});
        co_return pyglue::str("fell through");
    });
}

// [x async for x in iterable][:limit], with `break` at the limit.
Coro collect(Ref iterable, long limit) {
    Counted local;
    AsyncIter it(iterable);
    Ref out = pyglue::new_list();
    while (std::optional<Ref> x = co_await it.next()) {
        pyglue::check_int(PyList_Append(out.get(), x->get()));
        if (limit >= 0 && PyList_GET_SIZE(out.get()) >= limit) break;
    }
    co_return out;
}

// Holds `obj` as a parameter while suspended on `awaitable`: a reference the GC must see.
Coro hold(Ref obj, Ref awaitable) {
    Counted local;
    co_await awaitable;
    co_return obj;
}

// ---- benchmark bodies ----

Coro ret(Ref value) { co_return value; }

Coro loop_await(Ref awaitable, long n) {
    for (long i = 0; i < n; ++i) co_await awaitable;
    co_return pyglue::none();
}

Coro loop_call(Ref fn, Ref arg, long n) {
    for (long i = 0; i < n; ++i) co_await pyglue::call(fn, arg);
    co_return pyglue::none();
}

Coro loop_nested(Ref value, long n) {
    for (long i = 0; i < n; ++i) co_await ret(value);
    co_return pyglue::none();
}

// ---- module functions ----

void arity(const char* name, Py_ssize_t nargs, Py_ssize_t want) {
    if (nargs != want) pyglue::raise_format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, want, nargs);
}

long as_long(PyObject* o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) pyglue::raise_current();
    return v;
}

Ref arg(PyObject* const* args, Py_ssize_t i) { return Ref::borrow(args[i]); }

#define BRIDGE_FUNCTION(NAME, N, ...)                                                              \
    PyObject* py_##NAME(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {      \
        return pyglue::guard([&] {                                                                 \
            arity(#NAME, nargs, N);                                                                \
            return pyglue::wrap_coroutine(module, NAME(__VA_ARGS__), #NAME, "_bridgetest." #NAME); \
        });                                                                                        \
    }

BRIDGE_FUNCTION(await_one, 1, arg(args, 0), Counted())
BRIDGE_FUNCTION(nested, 2, arg(args, 0), as_long(args[1]))
BRIDGE_FUNCTION(catch_error, 1, arg(args, 0))
BRIDGE_FUNCTION(rethrow, 1, arg(args, 0))
BRIDGE_FUNCTION(guarded, 2, arg(args, 0), arg(args, 1))
BRIDGE_FUNCTION(raise_it, 1, arg(args, 0))
BRIDGE_FUNCTION(cxx_throw, 1, as_long(args[0]))
BRIDGE_FUNCTION(try_await_it, 1, arg(args, 0))
BRIDGE_FUNCTION(try_nested, 1, arg(args, 0))
BRIDGE_FUNCTION(with_inline, 3, arg(args, 0), arg(args, 1), arg(args, 2))
BRIDGE_FUNCTION(with_lambda, 3, arg(args, 0), arg(args, 1), arg(args, 2))
BRIDGE_FUNCTION(collect, 2, arg(args, 0), as_long(args[1]))
BRIDGE_FUNCTION(hold, 2, arg(args, 0), arg(args, 1))
BRIDGE_FUNCTION(ret, 1, arg(args, 0))
BRIDGE_FUNCTION(loop_await, 2, arg(args, 0), as_long(args[1]))
BRIDGE_FUNCTION(loop_call, 3, arg(args, 0), arg(args, 1), as_long(args[2]))
BRIDGE_FUNCTION(loop_nested, 2, arg(args, 0), as_long(args[1]))

PyObject* py_live(PyObject*, PyObject*) noexcept { return PyLong_FromLong(live_count); }

// Deliberate leaks, planted for the reference-leak checks to catch: one reference to the argument
// per call, and one new object per call.
PyObject* py_leak_reference(PyObject*, PyObject* arg) noexcept {
    Py_INCREF(arg);
    Py_RETURN_NONE;
}

PyObject* py_leak_object(PyObject*, PyObject*) noexcept {
    if (PyList_New(0) == nullptr) return nullptr;
    Py_RETURN_NONE;
}

#define FASTCALL(NAME) \
    {#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_##NAME)), METH_FASTCALL, nullptr}

PyMethodDef functions[] = {
    FASTCALL(await_one),
    FASTCALL(nested),
    FASTCALL(catch_error),
    FASTCALL(rethrow),
    FASTCALL(guarded),
    FASTCALL(raise_it),
    FASTCALL(cxx_throw),
    FASTCALL(try_await_it),
    FASTCALL(try_nested),
    FASTCALL(with_inline),
    FASTCALL(with_lambda),
    FASTCALL(collect),
    FASTCALL(hold),
    FASTCALL(ret),
    FASTCALL(loop_await),
    FASTCALL(loop_call),
    FASTCALL(loop_nested),
    {"live", py_live, METH_NOARGS, "Number of live counted objects held by C++ frames."},
    {"leak_reference", py_leak_reference, METH_O, "Leaks one reference to the argument (for the leak checks)."},
    {"leak_object", py_leak_object, METH_NOARGS, "Leaks one new empty list (for the leak checks)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void fill_namespace(PyObject*) {}  // the module's functions come from its method table

PyModuleDef definition = pyglue::Module<fill_namespace>::definition(
    "_bridgetest", "Test-only module exercising the C++ coroutine bridge.", functions);

}  // namespace bridgetest

PyMODINIT_FUNC PyInit__bridgetest() { return PyModuleDef_Init(&bridgetest::definition); }
