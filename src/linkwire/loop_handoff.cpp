// Handing a coroutine to the worker loop from another thread, without the future that nobody keeps.
#include "loop_handoff.hpp"

#include "pyglue/call.hpp"
#include "pyglue/imports.hpp"

namespace linkwire {

namespace {

using pyglue::Ref;

// asyncio's own objects, found once in sys.modules (never imported from here) and kept for the life of
// the process. `known` stays false while asyncio is not loaded or does not look like the library.
struct AsyncioParts {
    bool looked = false;
    bool known = false;
    PyObject* run_threadsafe = nullptr;  // asyncio.tasks.run_coroutine_threadsafe, with its code
    PyObject* run_threadsafe_code = nullptr;
    PyObject* ensure_future = nullptr;         // asyncio.tasks.ensure_future, which it calls
    PyObject* base_loop = nullptr;             // asyncio.base_events.BaseEventLoop
    PyObject* call_soon_threadsafe = nullptr;  // BaseEventLoop.call_soon_threadsafe
};

AsyncioParts asyncio_parts;

// module.<name> of a module in sys.modules, or an empty Ref.
Ref loaded_attribute(pyglue::Name module_name, pyglue::Name name) {
    Ref module = pyglue::loaded_module(module_name);
    return module ? pyglue::try_getattr(module.get(), name) : Ref();
}

void look_for_asyncio() {
    asyncio_parts.looked = true;
    Ref run_threadsafe = loaded_attribute("asyncio.tasks", "run_coroutine_threadsafe");
    Ref ensure_future = loaded_attribute("asyncio.tasks", "ensure_future");
    Ref base_loop = loaded_attribute("asyncio.base_events", "BaseEventLoop");
    if (!run_threadsafe || !PyFunction_Check(run_threadsafe.get()) || !ensure_future || !base_loop ||
        !PyType_Check(base_loop.get())) {
        return;
    }
    Ref method = pyglue::try_getattr(base_loop.get(), "call_soon_threadsafe");
    if (!method) return;
    asyncio_parts.run_threadsafe = run_threadsafe.release();
    asyncio_parts.run_threadsafe_code = Py_NewRef(PyFunction_GET_CODE(asyncio_parts.run_threadsafe));
    asyncio_parts.ensure_future = ensure_future.release();
    asyncio_parts.base_loop = base_loop.release();
    asyncio_parts.call_soon_threadsafe = method.release();
    asyncio_parts.known = true;
}

// Whether run_coroutine_threadsafe(coroutine, loop) may be replaced by its steps: the function and
// what it calls are asyncio's own, and the loop takes callbacks through asyncio's own method.
bool steps_allowed(PyObject* run_threadsafe, PyObject* loop) {
    if (!asyncio_parts.looked) look_for_asyncio();
    if (!asyncio_parts.known || run_threadsafe != asyncio_parts.run_threadsafe ||
        PyFunction_GET_CODE(run_threadsafe) != asyncio_parts.run_threadsafe_code) {
        return false;
    }
    PyObject* ensure_future = nullptr;
    if (PyDict_GetItemRef(PyFunction_GET_GLOBALS(run_threadsafe), pyglue::interned("ensure_future"), &ensure_future) <
        0) {
        PyErr_Clear();
    }
    Ref held = Ref::steal(ensure_future);
    if (ensure_future != asyncio_parts.ensure_future) return false;

    PyTypeObject* type = Py_TYPE(loop);
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(asyncio_parts.base_loop)) ||
        type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    Ref method = pyglue::try_getattr(reinterpret_cast<PyObject*>(type), "call_soon_threadsafe");
    if (method.get() != asyncio_parts.call_soon_threadsafe) return false;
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

void run_threadsafe_dropped(PyObject* run_threadsafe, PyObject* coroutine, PyObject* loop) {
    if (!steps_allowed(run_threadsafe, loop)) {
        pyglue::call(run_threadsafe, coroutine, loop);
        return;
    }
    static PyObject* start = pyglue::check(PyCFunction_New(&start_task_def, nullptr)).release();
    pyglue::call_method(loop, "call_soon_threadsafe", start, loop, coroutine);
}

}  // namespace linkwire
