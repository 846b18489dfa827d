// Handing a coroutine to the worker loop from another thread, without the future that nobody keeps.
#include "loop_handoff.hpp"

#include "pyglue/call.hpp"
#include "pyglue/imports.hpp"
#include "pyglue/originals.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;

// asyncio's own objects, captured as the module is imported.
struct AsyncioParts {
    pyglue::Original run_threadsafe;        // asyncio.tasks.run_coroutine_threadsafe
    pyglue::Original ensure_future;         // asyncio.tasks.ensure_future, which it calls
    pyglue::Original base_loop;             // asyncio.base_events.BaseEventLoop
    pyglue::Original call_soon_threadsafe;  // BaseEventLoop.call_soon_threadsafe
};

AsyncioParts asyncio_parts;

// module.<name> of a module in sys.modules, or an empty Ref.
Ref loaded_attribute(pyglue::Name module_name, pyglue::Name name) {
    Ref module = pyglue::loaded_module(module_name);
    return module ? pyglue::try_getattr(module.get(), name) : Ref();
}

// Whether run_coroutine_threadsafe(coroutine, loop) may be replaced by its steps: the function and
// what it calls are asyncio's own, and the loop takes callbacks through asyncio's own method.
bool steps_allowed(PyObject* run_threadsafe, PyObject* loop) {
    const AsyncioParts& real = asyncio_parts;
    if (!real.run_threadsafe.is(run_threadsafe) || !real.base_loop || !real.call_soon_threadsafe) return false;
    PyObject* ensure_future = nullptr;
    if (PyDict_GetItemRef(PyFunction_GET_GLOBALS(run_threadsafe), pyglue::interned("ensure_future"), &ensure_future) <
        0) {
        PyErr_Clear();
    }
    Ref held = Ref::steal(ensure_future);
    if (!real.ensure_future.is(ensure_future)) return false;

    PyTypeObject* type = Py_TYPE(loop);
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(real.base_loop.get())) ||
        type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    Ref method = pyglue::try_getattr(reinterpret_cast<PyObject*>(type), "call_soon_threadsafe");
    if (!real.call_soon_threadsafe.is(method.get())) return false;
    return pyglue::not_shadowed(loop, "call_soon_threadsafe");
}

// The done callback of a handed-over task: what the chaining to the dropped future reads of it.
PyObject* retrieve_outcome(PyObject*, PyObject* task) noexcept {
    return pyglue::guard([&] {
        if (!pyglue::truthy(pyglue::call_method(task, "cancelled"))) pyglue::call_method(task, "exception");
        return pyglue::none();
    });
}

PyMethodDef retrieve_outcome_def = {"_retrieve_outcome", retrieve_outcome, METH_O, nullptr};

// On the loop: (loop, coroutine) -> the task, as ensure_future(coroutine, loop=loop) makes it, with
// its outcome retrieved when it ends.
PyObject* start_task(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return pyglue::guard([&] {
        if (nargs != 2) pyglue::raise_format(PyExc_TypeError, "_start_task expects (loop, coroutine)");
        PyObject* loop = args[0];
        PyObject* coroutine = args[1];
        Ref task;
        try {
            task = pyglue::call_method(loop, "create_task", coroutine);
        } catch (pyglue::Error& e) {
            if (e.matches(PyExc_RuntimeError)) pyglue::call_method(coroutine, "close");
            throw;
        }
        static PyObject* retrieve = pyglue::check(PyCFunction_New(&retrieve_outcome_def, nullptr)).release();
        pyglue::call_method(task, "add_done_callback", retrieve);
        return pyglue::none();
    });
}

PyMethodDef start_task_def = {"_start_task", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start_task)),
                              METH_FASTCALL, nullptr};

}  // namespace

void capture_asyncio() {
    AsyncioParts& parts = asyncio_parts;
    parts.run_threadsafe.capture(loaded_attribute("asyncio.tasks", "run_coroutine_threadsafe").get(), "asyncio.tasks",
                                 "run_coroutine_threadsafe");
    parts.ensure_future.capture(loaded_attribute("asyncio.tasks", "ensure_future").get(), "asyncio.tasks",
                                "ensure_future");
    parts.base_loop.capture(loaded_attribute("asyncio.base_events", "BaseEventLoop").get(), "asyncio.base_events",
                            "BaseEventLoop");
    Ref method = parts.base_loop ? pyglue::try_getattr(parts.base_loop.get(), "call_soon_threadsafe") : Ref();
    parts.call_soon_threadsafe.capture(method.get(), "asyncio.base_events", "BaseEventLoop.call_soon_threadsafe");
}

void run_threadsafe_dropped(PyObject* run_threadsafe, PyObject* coroutine, PyObject* loop) {
    if (!steps_allowed(run_threadsafe, loop)) {
        pyglue::call(run_threadsafe, coroutine, loop);
        return;
    }
    static PyObject* start = pyglue::check(PyCFunction_New(&start_task_def, nullptr)).release();
    pyglue::call_method(loop, "call_soon_threadsafe", start, loop, coroutine);
}

}  // namespace linkwire
