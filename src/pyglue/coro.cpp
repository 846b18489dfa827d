// The Python face of C++ coroutines: a coroutine type whose send/throw/close drive a C++ frame
// with the yield-from semantics of `await`, and the awaiters that connect co_await to it.
#include "coro.hpp"

#include "call.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace pyglue {

namespace {

// The coroutine's lifecycle. It is `created` until the first send, `running` while drive is inside
// the frame, and `suspended` between sends. It becomes `finished` only in destroy_frame, so every
// path that ends the frame also ends the state.
enum class State : uint8_t { created, suspended, running, finished };

// The Python object that owns one C++ frame. After wrap_with_type it holds the frame handle and a
// pointer to its promise, and the promise points back through `owner`. `frame` and `promise` are
// set and cleared together, so a null `promise` always means there is no frame. `yf` lives here
// rather than in the promise so that it outlives the frame across a throw.
struct CoroObject {
    PyObject_HEAD std::coroutine_handle<> frame;  // null once finished, closed or cleared
    detail::PromiseBase* promise;                 // promise of `frame`
    PyObject* yf;                                 // the iterator being awaited (strong), or NULL
    PyObject* name;                               // made from cname on first use unless given or assigned
    PyObject* qualname;
    const char* cname;  // nullptr when the names were given as str objects
    const char* cqualname;
    State state;
};

// Unchecked cast. Slot functions receive only objects of a coroutine type; other callers must test
// is_bridge_coro first.
CoroObject* as_coro(PyObject* o) noexcept { return reinterpret_cast<CoroObject*>(o); }

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept;

// Each module has its own coroutine type, but all of them share these slot functions.
bool is_bridge_coro(PyObject* o) noexcept {
    // `tp_as_async` is null for types with no async slots, so it is tested before being
    // dereferenced.
    PyTypeObject* t = Py_TYPE(o);
    return t->tp_as_async && t->tp_as_async->am_send == coro_am_send;
}

// A generator decorated with types.coroutine.
bool is_iterable_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    // PyGen_GetCode returns a new reference, which is released once the flag has been read.
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool result = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return result;
}

void destroy_frame(CoroObject* c) noexcept {
    // The exchange makes a second call a no-op. Close, clear, dealloc and the awaiter can all
    // reach here for the same object without destroying the frame twice. `promise` is nulled
    // because it lives inside the frame; coro_traverse reads it only when it is non-null.
    if (std::coroutine_handle<> h = std::exchange(c->frame, nullptr)) {
        c->promise = nullptr;
        c->state = State::finished;
        h.destroy();  // runs destructors of the frame's live locals and parameters
    }
}

Ref new_exception(PyObject* type, const char* text) noexcept {
    // Raising and then taking the exception back yields a normalized instance and leaves the error
    // indicator clear.
    PyErr_SetString(type, text);
    return Ref::steal(PyErr_GetRaisedException());
}

// StopIteration(value) as an instance: PyErr_SetObject would unpack a tuple value.
void set_stop_iteration(PyObject* value /* stolen */) noexcept {
    // The value becomes the exception's only argument, so returning the tuple (1, 2) gives a
    // StopIteration whose `.value` is (1, 2). If the call fails, its error stays set, and the
    // caller returns NULL either way.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc) PyErr_SetRaisedException(exc);
}

PyObject* name_of(CoroObject* c, bool qualified) noexcept {
    // The str is built once and cached in the slot, so later calls return the same object. The
    // result is borrowed; it is NULL with an error set if creation failed, and the next call then
    // tries again.
    PyObject*& slot = qualified ? c->qualname : c->name;
    if (!slot) slot = PyUnicode_FromString(qualified ? c->cqualname : c->cname);
    return slot;
}

// Resumes the frame with a value or an exception and reports how it stopped. The frame is
// destroyed as soon as it has finished, so everything it holds is released then.
PySendResult resume(CoroObject* c, Ref value, Ref exc, PyObject** out) noexcept {
    detail::PromiseBase* p = c->promise;
    // The awaiter's await_resume checks `inbox_error` first, so an exception takes priority over a
    // value.
    if (exc) p->inbox_error = std::move(exc);
    else if (value) p->inbox_value = std::move(value);  // (nothing for the first resume)
    // Runs the body until an awaiter suspends it (having filled `delegate` and `yielded`) or it
    // reaches final_suspend.
    c->frame.resume();
    if (!c->frame.done()) {
        // The awaited iterator's reference moves into `yf`, where step finds it on the next send.
        // The first yielded value becomes the caller's new reference.
        c->yf = p->delegate.release();
        *out = p->yielded.release();
        return PYGEN_NEXT;
    }
    // `result` and `error` live in the promise inside the frame, so they must be moved out before
    // destroy_frame frees it.
    Ref result = std::move(p->result);
    Ref error = std::move(p->error);
    destroy_frame(c);
    // Covers a body that finished with neither a value nor an exception recorded, for instance
    // `co_return` of an empty Ref.
    if (!error && !result) error = new_exception(PyExc_SystemError, "C++ coroutine ended without co_return");
    if (error) {
        // A StopIteration escaping the body would look like a normal return to whoever drives it.
        // As generators do, it is replaced by a RuntimeError whose cause and context are the
        // original. The cause gets a new reference and the context takes the last one.
        if (PyErr_GivenExceptionMatches(error.get(), PyExc_StopIteration)) {
            Ref wrapped = new_exception(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyException_SetCause(wrapped.get(), error.new_ref());
            PyException_SetContext(wrapped.get(), error.release());
            error = std::move(wrapped);
        }
        PyErr_SetRaisedException(error.release());
        return PYGEN_ERROR;
    }
    *out = result.release();
    return PYGEN_RETURN;
}

// Moves the current exception into a Ref and clears the indicator; the Ref is empty when nothing
// was raised.
Ref take_raised() noexcept { return Ref::steal(PyErr_GetRaisedException()); }

// obj.name or NULL without an error when absent: -1 with an error set, 0 absent, 1 found.
int optional_attr(PyObject* obj, Name name, PyObject** out) noexcept {
    // Any C++ exception from the lookup becomes the current Python error, so the function keeps
    // its noexcept contract.
    try {
        return PyObject_GetOptionalAttr(obj, interned(name), out);
    } catch (...) {
        set_current_error();
        return -1;
    }
}

// delegate.close(), as `yield from` does when GeneratorExit arrives; returns an error it raised.
Ref close_delegate(PyObject* yf) noexcept {
    PyObject* meth = nullptr;
    // A missing `close` is not an error. Failures of the lookup or the call are returned rather
    // than left set, so step can throw them into the frame in place of GeneratorExit.
    if (optional_attr(yf, "close", &meth) < 0) return take_raised();
    if (!meth) return {};
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return take_raised();
    Py_DECREF(r);
    return {};
}

// One step of the driver: feeds `arg` or `exc` to the delegate if there is one, and resumes the
// frame when the delegate finishes (or when there is none).
PySendResult step(CoroObject* c, PyObject* arg, Ref exc, PyObject** out) noexcept {
    // With no delegate, the value or exception goes straight to the frame's await point.
    if (!c->yf) return resume(c, Ref::borrow(arg), std::move(exc), out);
    if (!exc) {
        PyObject* r = nullptr;
        // PYGEN_NEXT means the delegate yielded. Its value passes out untouched, and the delegate
        // stays in `yf` for the next send.
        PySendResult s = PyIter_Send(c->yf, arg, &r);
        if (s == PYGEN_NEXT) {
            *out = r;
            return PYGEN_NEXT;
        }
        // The delegate has finished, so it is dropped before resuming; a following co_await can
        // then install a fresh one. Its return value becomes the await result; otherwise its
        // exception is raised at the await point.
        Py_CLEAR(c->yf);
        if (s == PYGEN_RETURN) return resume(c, Ref::steal(r), {}, out);
        return resume(c, {}, take_raised(), out);
    }
    // The delegate is taken out of `yf` before throwing. It is put back only if its throw() yields
    // again.
    Ref yf = Ref::steal(std::exchange(c->yf, nullptr));
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_GeneratorExit)) {
        // As in `yield from`, the delegate is closed first, and the frame then receives
        // GeneratorExit, or whatever close() raised in its place.
        if (Ref replaced = close_delegate(yf.get())) exc = std::move(replaced);
        return resume(c, {}, std::move(exc), out);
    }
    PyObject* meth = nullptr;
    // A failed lookup of `throw` and a missing `throw` both end the delegation. The frame receives
    // the lookup error or the original exception respectively.
    if (optional_attr(yf.get(), "throw", &meth) < 0) return resume(c, {}, take_raised(), out);
    if (!meth) return resume(c, {}, std::move(exc), out);
    PyObject* r = PyObject_CallOneArg(meth, exc.get());
    Py_DECREF(meth);
    // The delegate handled the exception and yielded, so it remains the delegate.
    if (r) {
        c->yf = yf.release();
        *out = r;
        return PYGEN_NEXT;
    }
    Ref raised = take_raised();
    // A StopIteration from throw() means the delegate returned. Its `value` (None when NULL)
    // becomes the await result.
    if (PyErr_GivenExceptionMatches(raised.get(), PyExc_StopIteration)) {
        PyObject* value = reinterpret_cast<PyStopIterationObject*>(raised.get())->value;
        return resume(c, Ref::borrow(value ? value : Py_None), {}, out);
    }
    return resume(c, {}, std::move(raised), out);
}

// send/throw entry point with CPython's state rules. `exc` is thrown in when given.
PySendResult drive(CoroObject* c, PyObject* arg, Ref exc, PyObject** out) noexcept {
    // Mirrors CPython's checks and messages. `running` catches re-entry, such as the body sending
    // to its own coroutine through something it awaits.
    switch (c->state) {
        case State::running: PyErr_SetString(PyExc_ValueError, "coroutine already executing"); return PYGEN_ERROR;
        case State::finished:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case State::created:
            // The frame is destroyed unstarted and the state becomes `finished`, so a later send
            // fails with "cannot reuse". The exception propagates to the caller unchanged.
            if (exc) {  // thrown in before the start: the body never runs
                destroy_frame(c);
                PyErr_SetRaisedException(exc.release());
                return PYGEN_ERROR;
            }
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            break;
        case State::suspended: break;
    }
    // Bounds chains of nested coroutines, each of which drives the next. On failure the state is
    // left untouched, which is why await_suspend tidies up a `created` coroutine that could not
    // start.
    if (Py_EnterRecursiveCall(" in a C++ coroutine")) return PYGEN_ERROR;
    bool first = c->state == State::created;
    c->state = State::running;
    // The first resume has nothing to deliver, since the only value accepted in `created` is None.
    PySendResult r = first ? resume(c, {}, {}, out) : step(c, arg, std::move(exc), out);
    // When the frame has finished, destroy_frame has already set `finished`. Otherwise the state
    // returns to `suspended`, including after an error raised at an await point that the body
    // caught.
    if (c->frame) c->state = State::suspended;
    Py_LeaveRecursiveCall();
    return r;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept {
    // The slot that PyIter_Send and the interpreter's await use, which avoids building
    // StopIteration for the return value.
    return drive(as_coro(self), arg, {}, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) noexcept {
    PyObject* out = nullptr;
    switch (drive(as_coro(self), arg, {}, &out)) {
        case PYGEN_NEXT: return out;
        // The method form must report a return as StopIteration(value); set_stop_iteration takes
        // ownership of `out`.
        case PYGEN_RETURN: set_stop_iteration(out); return nullptr;
        default: return nullptr;
    }
}

PyObject* coro_iternext(PyObject* self) noexcept {
    PyObject* out = nullptr;
    switch (drive(as_coro(self), Py_None, {}, &out)) {
        case PYGEN_NEXT: return out;
        case PYGEN_RETURN:
            // Under the tp_iternext protocol, NULL without an error already means "exhausted", so
            // a None result needs no StopIteration. A non-None result is wrapped so that `yield
            // from` sees it.
            if (out == Py_None) {
                Py_DECREF(out);
                return nullptr;  // exhausted, no exception needed
            }
            set_stop_iteration(out);
            return nullptr;
        default: return nullptr;
    }
}

// throw(value) / throw(type[, value[, traceback]])
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    // Only the legacy multi-argument form warns. When warnings are turned into errors, throw fails
    // before the coroutine is touched.
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    // A traceback of None is treated as absent.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Ref exc;
    // A class is instantiated by raising it and taking it back. For example, throw(KeyError, "k")
    // delivers KeyError('k'), and a class with no value is called with no arguments.
    if (PyExceptionClass_Check(typ)) {
        if (val) PyErr_SetObject(typ, val);
        else PyErr_SetNone(typ);
        exc = take_raised();
    } else if (PyExceptionInstance_Check(typ)) {
        // An instance may come only with a value of None.
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Ref::borrow(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    // The traceback is stored on the exception object itself before it is thrown in.
    if (tb && PyException_SetTraceback(exc.get(), tb) < 0) return nullptr;
    PyObject* out = nullptr;
    // `Py_None` is ignored when an exception is given; step and drive deliver only the exception.
    switch (drive(as_coro(self), Py_None, std::move(exc), &out)) {
        case PYGEN_NEXT: return out;
        case PYGEN_RETURN: set_stop_iteration(out); return nullptr;
        default: return nullptr;
    }
}

PyObject* coro_close(PyObject* self, PyObject* = nullptr) noexcept {
    CoroObject* c = as_coro(self);
    switch (c->state) {
        // Closing an unstarted coroutine destroys its frame without running it, and this counts as
        // awaited, so the finalizer later gives no warning.
        case State::created: destroy_frame(c); return Py_NewRef(Py_None);
        case State::finished: return Py_NewRef(Py_None);
        case State::running: PyErr_SetString(PyExc_ValueError, "coroutine already executing"); return nullptr;
        case State::suspended: break;
    }
    // A GeneratorExit instance is thrown in through the same path as throw(), so a delegate is
    // closed before the frame sees it.
    Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    switch (drive(c, Py_None, std::move(exit), &out)) {
        case PYGEN_NEXT:
            // The frame or its delegate yielded instead of exiting. The yielded value is discarded
            // and the coroutine stays suspended.
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        // A body that catches GeneratorExit and then co_returns makes that value close()'s result.
        case PYGEN_RETURN: return out;
        default:
            // GeneratorExit propagating out is the normal end, and StopIteration is also taken as
            // one. Both give None, while any other error propagates.
            if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                return Py_NewRef(Py_None);
            }
            return nullptr;
    }
}

PyObject* coro_await(PyObject* self) noexcept {
    // The object is its own iterator. Awaiting it again while another await drives it is refused.
    // A finished coroutine is returned as is, and the next send then fails with "cannot reuse".
    State s = as_coro(self)->state;
    if (s == State::suspended || s == State::running) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

void warn_never_awaited(CoroObject* c) noexcept {
    // Through warnings._warn_unawaited_coroutine, as native coroutines do, so that filters and
    // tracemalloc's "object allocated at" work the same way.
    PyObject* warn = PyImport_ImportModuleAttrString("warnings", "_warn_unawaited_coroutine");
    if (warn) {
        PyObject* r = PyObject_CallOneArg(warn, reinterpret_cast<PyObject*>(c));
        Py_DECREF(warn);
        if (r) {
            Py_DECREF(r);
            return;
        }
        // A RuntimeWarning raised here means warnings are errors. It is kept for reporting, and
        // the fallback is skipped. Any other failure is cleared, and the fallback warning is
        // tried.
        if (!PyErr_ExceptionMatches(PyExc_RuntimeWarning)) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    if (!PyErr_Occurred()) {
        PyObject* qualname = name_of(c, true);
        if (qualname) PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", qualname);
    }
    // A finalizer cannot raise, so a pending error is reported as unraisable.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(c));
}

void coro_finalize(PyObject* self) noexcept {
    CoroObject* c = as_coro(self);
    // There is nothing to finalize without a frame, and a running frame is in use by its driver.
    if (!c->frame || c->state == State::running) return;
    // Finalizers can run while an exception is set; it is saved here and restored afterwards.
    PyObject* saved = PyErr_GetRaisedException();
    if (c->state == State::created) {
        warn_never_awaited(c);
        destroy_frame(c);
    } else {
        // A suspended frame is closed so that its handlers and destructors run under
        // GeneratorExit, as a generator's would.
        PyObject* r = coro_close(self);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    CoroObject* c = as_coro(self);
    // Instances of heap types own a reference to their type and must report it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->yf);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    // Only the Refs the promise holds and the frame's by-value Ref parameters recorded by Promise
    // are reachable here. Locals of the frame are invisible to the collector.
    if (detail::PromiseBase* p = c->promise) {
        Py_VISIT(p->inbox_value.get());
        Py_VISIT(p->inbox_error.get());
        Py_VISIT(p->delegate.get());
        Py_VISIT(p->yielded.get());
        Py_VISIT(p->result.get());
        Py_VISIT(p->error.get());
        for (size_t i = 0; i < p->nparams; ++i) Py_VISIT(p->params[i]->get());
    }
    return 0;
}

int coro_clear(PyObject* self) noexcept {
    CoroObject* c = as_coro(self);
    // Only a frame that is not being driven can be destroyed. Destroying it runs its destructors,
    // which release its Refs and break cycles through them.
    if (c->state == State::running) return 0;  // the driver is using the frame and the delegate
    destroy_frame(c);
    Py_CLEAR(c->yf);
    return 0;
}

void coro_dealloc(PyObject* self) noexcept {
    CoroObject* c = as_coro(self);
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked first so that the collector never sees it half torn down.
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    if (c->frame) {  // (a finished coroutine, the common case, has nothing left to finalize)
        // The finalizer may run Python code (close, the warning); the object must look alive to the GC then.
        PyObject_GC_Track(self);
        // A negative result means the finalizer resurrected the object. It must then not be freed;
        // tracking stays on for its new life.
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
        // Destroys what the finalizer left, for example when it skipped a running frame.
        destroy_frame(c);
    }
    Py_CLEAR(c->yf);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    type->tp_free(self);
    // Heap-type instances hold a reference to their type, which is dropped after the memory is
    // freed.
    Py_DECREF(type);
}

PyObject* coro_repr(PyObject* self) noexcept {
    PyObject* qualname = name_of(as_coro(self), true);
    // A failure to create the name propagates as the repr's error.
    if (!qualname) return nullptr;
    return PyUnicode_FromFormat("<coroutine object %U at %p>", qualname, self);
}

PyObject* get_name(PyObject* self, void* qualified) noexcept {
    // A new reference, or NULL with the error from name_of.
    return Py_XNewRef(name_of(as_coro(self), qualified != nullptr));
}

int set_name(PyObject* self, PyObject* value, void* qualified) noexcept {
    // Deletion arrives as a NULL value and is refused with the same TypeError.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", qualified ? "__qualname__" : "__name__");
        return -1;
    }
    CoroObject* c = as_coro(self);
    // Py_XSETREF stores the new name before releasing the old one, replacing a lazily made name or
    // a given one alike.
    Py_XSETREF(qualified ? c->qualname : c->name, Py_NewRef(value));
    return 0;
}

PyObject* get_running(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coro(self)->state == State::running);
}
PyObject* get_suspended(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coro(self)->state == State::suspended);
}
PyObject* get_await(PyObject* self, void*) noexcept {
    PyObject* yf = as_coro(self)->yf;
    // While the frame waits on a delegate this is the delegate; otherwise it is None.
    return Py_NewRef(yf ? yf : Py_None);
}
PyObject* get_none(PyObject*, void*) noexcept { return Py_NewRef(Py_None); }

// Only its address is used, as a non-null closure pointer.
char name_tag;  // non-null closure marks __qualname__

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_name, set_name, nullptr, &name_tag},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    // There is no Python frame or code object behind a C++ body.
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
     "raise\nStopIteration.\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of "
     "Python."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {0, nullptr},
};

Ref wrap_with_type(PyTypeObject* type, Coro&& coro, const char* name, const char* qualname, PyObject* name_str,
                   PyObject* qualname_str) {
    // An empty Coro cannot be wrapped. The message uses whichever form of the qualname was given.
    if (!coro && qualname) raise_format(PyExc_SystemError, "empty C++ coroutine for '%s'", qualname);
    if (!coro) raise_format(PyExc_SystemError, "empty C++ coroutine for '%U'", qualname_str);
    CoroObject* c = PyObject_GC_New(CoroObject, type);
    // On failure `coro` still owns its frame, and the caller's Coro destroys it.
    if (!c) raise_current();
    c->promise = coro.promise();
    c->frame = coro.release_handle();
    // The back pointer is borrowed. The awaiters use it to find the owner's type and names.
    c->promise->owner = reinterpret_cast<PyObject*>(c);
    c->yf = nullptr;
    c->name = Py_XNewRef(name_str);
    c->qualname = Py_XNewRef(qualname_str);
    c->cname = name;
    c->cqualname = qualname;
    // Every field is set before tracking, since the collector may traverse the object as soon as
    // it is tracked.
    c->state = State::created;
    PyObject_GC_Track(c);
    return Ref::steal(reinterpret_cast<PyObject*>(c));
}

// Whether a native coroutine is suspended in an await of its own (cr_await is not None). Its
// getter is called directly: this check is on the path of every await of an `async def`.
bool native_is_awaited(PyObject* coro) {
    // Looked up once in the native coroutine type's getset table. When no `cr_await` entry is
    // found, the attribute is fetched normally.
    static getter get_await = [] {
        for (PyGetSetDef* g = PyCoro_Type.tp_getset; g && g->name; ++g)
            if (std::strcmp(g->name, "cr_await") == 0) return g->get;
        return static_cast<getter>(nullptr);
    }();
    Ref awaiting = get_await ? check(get_await(coro, nullptr)) : getattr(coro, "cr_await");
    return !awaiting.is_none();
}

// The iterator that `await obj` delegates to (what GET_AWAITABLE computes).
Ref awaitable_iterator(const Ref& obj) {
    PyObject* o = obj.get();
    // Bridge coroutines, native coroutines and types.coroutine generators are their own iterators,
    // once a coroutine already being awaited has been refused. Anything else goes through
    // `__await__`, whose result must be an iterator and must not be a coroutine.
    if (is_bridge_coro(o)) {
        State s = as_coro(o)->state;
        if (s == State::suspended || s == State::running)
            raise_format(PyExc_RuntimeError, "coroutine is being awaited already");
        return obj;
    }
    if (PyCoro_CheckExact(o)) {
        if (native_is_awaited(o)) raise_format(PyExc_RuntimeError, "coroutine is being awaited already");
        return obj;
    }
    if (is_iterable_coroutine(o)) return obj;
    PyTypeObject* t = Py_TYPE(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) raise_format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
    Ref it = check(getter(o));
    if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get()))
        raise_format(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.get()))
        raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
    return it;
}

// type(obj).name bound to obj, as the interpreter looks up special methods (skipping the instance).
Ref lookup_special(PyObject* obj, Name name) {
    // Walks the dicts along the MRO directly, so attributes on the instance are never seen. A
    // plain function found there is bound to `obj` through its descriptor; an empty Ref means the
    // name was not found.
    PyObject* mro = Py_TYPE(obj)->tp_mro;
    PyObject* key = interned(name);
    for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro) : 0; i < n; ++i) {
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (!dict) continue;
        PyObject* attr = nullptr;
        // PyDict_GetItemRef returns 0 when the key is absent and 1 with a new reference when it is
        // found.
        if (check_int(PyDict_GetItemRef(dict.get(), key, &attr)) == 0) continue;
        Ref found = Ref::steal(attr);
        descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
        if (!get) return found;
        return check(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    }
    return {};
}

}  // namespace

// ---- frames ----

namespace detail {

// The C++ exception becomes a Python exception object. resume raises it when it finds the frame
// done.
void PromiseBase::unhandled_exception() noexcept { error = exception_to_python(std::current_exception()); }

void* PromiseBase::operator new(size_t size) {
    // Failure must throw, as operator new does, rather than return null.
    if (void* p = PyMem_Malloc(size)) return p;
    throw std::bad_alloc();
}

void PromiseBase::operator delete(void* p) noexcept { PyMem_Free(p); }

// ---- awaiters ----

void Awaiter::prepare(PromiseBase& promise) {
    promise_ = &promise;
    if (coro_) {
        // A nested C++ coroutine becomes an object of the owner's type and is delegated to like any other.
        CoroObject* owner = as_coro(promise.owner);
        iter_ = owner->cname ? wrap_with_type(Py_TYPE(promise.owner), std::move(coro_), owner->cname, owner->cqualname,
                                              nullptr, nullptr)
                             : wrap_with_type(Py_TYPE(promise.owner), std::move(coro_), nullptr, nullptr,
                                              name_of(owner, false), name_of(owner, true));
    } else {
        if (!iter_) raise_format(PyExc_SystemError, "co_await on an empty reference");
        // Resolves the iterator at the co_await site, so "can't be awaited" is thrown there as a
        // C++ exception.
        iter_ = awaitable_iterator(iter_);
    }
}

bool Awaiter::await_suspend(std::coroutine_handle<>) noexcept {
    PyObject* r = nullptr;
    // Returning true suspends the frame back into resume, which passes `yielded` out and keeps
    // `delegate`. Returning false resumes at once with the inbox filled. If awaiting a coroutine
    // that returns 5 without suspending gives PYGEN_RETURN, `inbox_value` becomes 5 and the frame
    // goes on with no trip through the event loop.
    switch (PyIter_Send(iter_.get(), Py_None, &r)) {
        case PYGEN_NEXT:
            promise_->delegate = std::move(iter_);
            promise_->yielded = Ref::steal(r);
            return true;
        case PYGEN_RETURN:
            iter_.reset();
            promise_->inbox_value = Ref::steal(r);
            return false;
        default:
            // The error is raised at the await point by await_resume.
            promise_->inbox_error = take_raised();
            // A coroutine that failed to start here (recursion limit) was awaited all the same:
            // no "never awaited" warning for it later.
            if (is_bridge_coro(iter_.get()) && as_coro(iter_.get())->state == State::created)
                destroy_frame(as_coro(iter_.get()));
            iter_.reset();
            return false;
    }
}

Outcome TryAwaiter::await_resume() {
    if (Ref e = std::move(promise_->inbox_error)) {
        // Only Exception subclasses are captured. CancelledError, GeneratorExit and other
        // BaseExceptions are still thrown.
        if (!PyErr_GivenExceptionMatches(e.get(), PyExc_Exception)) raise(std::move(e));
        return Outcome{Ref(), std::move(e)};
    }
    return Outcome{std::move(promise_->inbox_value), Ref()};
}

std::optional<Ref> NextAwaiter::await_resume() {
    if (Ref e = std::move(promise_->inbox_error)) {
        // StopAsyncIteration ends the loop; any other error is thrown.
        if (PyErr_GivenExceptionMatches(e.get(), PyExc_StopAsyncIteration)) return std::nullopt;
        raise(std::move(e));
    }
    return std::optional<Ref>(std::move(promise_->inbox_value));
}

bool ExitAwaiter::await_resume() {
    if (Ref e = std::move(promise_->inbox_error)) {
        // The same object coming back means `__aexit__` re-raised the body's exception. The
        // original exception_ptr is rethrown so that its C++ type is kept.
        if (exc_ && e.get() == exc_.get()) std::rethrow_exception(failure_);  // __aexit__ re-raised it
        if (exc_) {
            // An exception raised by __aexit__ while handling the body's would carry it as context in Python.
            PyObject* ctx = PyException_GetContext(e.get());
            if (ctx) Py_DECREF(ctx);
            else PyException_SetContext(e.get(), exc_.new_ref());
        }
        raise(std::move(e));
    }
    Ref result = std::move(promise_->inbox_value);
    // Without a body failure, the result is ignored. With one, a truthy result suppresses it, and
    // anything else rethrows it.
    if (!failure_) return false;
    if (truthy(result)) return true;
    std::rethrow_exception(failure_);
}

}  // namespace detail

// ---- public API ----

PyObject* new_coroutine_type(PyObject* module) noexcept;  // below

namespace {
// The module's coroutine type, made when its first coroutine is: importing the module does not need it.
PyTypeObject* coroutine_type(PyObject* module) {
    Runtime& rt = runtime(module);
    // The type is created once per module and cached in the module's Runtime.
    if (!rt.coroutine_type) {
        rt.coroutine_type = new_coroutine_type(module);
        if (!rt.coroutine_type) raise_current();
    }
    return reinterpret_cast<PyTypeObject*>(rt.coroutine_type);
}
}  // namespace

Ref wrap_coroutine(PyObject* module, Coro&& coro, const char* name, const char* qualname) {
    // The names are kept as C string pointers and become str objects only when needed.
    return wrap_with_type(coroutine_type(module), std::move(coro), name, qualname, nullptr, nullptr);
}

Ref wrap_coroutine(PyObject* module, Coro&& coro, PyObject* name, PyObject* qualname) {
    // The str objects are referenced directly.
    return wrap_with_type(coroutine_type(module), std::move(coro), nullptr, nullptr, name, qualname);
}

AsyncWith::AsyncWith(const Ref& manager) : manager_(manager) {
    auto missing = [&](const char* method) {
        PyObject* m = manager_.get();
        const char* hint = "";
        // The hint is given only when the type has both synchronous methods.
        if (lookup_special(m, "__enter__") && lookup_special(m, "__exit__"))
            hint = " but it supports the context manager protocol. Did you mean to use 'with'?";
        raise_format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol (missed %s "
                     "method)%s",
                     Py_TYPE(m)->tp_name, method, hint);
    };
    // `__aexit__` is checked first, so an object missing both methods reports `__aexit__`.
    aexit_ = lookup_special(manager_.get(), "__aexit__");
    if (!aexit_) missing("__aexit__");
    aenter_ = lookup_special(manager_.get(), "__aenter__");
    if (!aenter_) missing("__aenter__");
}

// `__aenter__` is called here, eagerly. Only its result is awaited.
detail::Awaiter AsyncWith::enter() { return detail::Awaiter(check(PyObject_CallNoArgs(aenter_.get()))); }

detail::ExitAwaiter AsyncWith::exit(std::exception_ptr failure) {
    // Without a failure, `__aexit__(None, None, None)` is awaited, and the ExitAwaiter yields
    // false.
    if (!failure) return detail::ExitAwaiter(call(aexit_, Py_None, Py_None, Py_None), nullptr, Ref());
    Ref exc = exception_to_python(failure);
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    Ref awaitable;
    try {
        // The body's exception is passed as (type, instance, traceback or None), as `async with`
        // passes it.
        awaitable = call(aexit_, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc, tb ? tb : none());
    } catch (BaseError& e) {
        // An error from calling `__aexit__` itself gets the body's exception as its context unless
        // it already has one.
        if (e.get() != exc.get()) {
            PyObject* ctx = PyException_GetContext(e.get());
            if (ctx) Py_DECREF(ctx);
            else PyException_SetContext(e.get(), exc.new_ref());
        }
        throw;
    }
    // The ExitAwaiter keeps both forms of the failure. The Python instance lets it recognize a
    // re-raise by identity, and the exception_ptr lets it rethrow the original.
    return detail::ExitAwaiter(std::move(awaitable), std::move(failure), std::move(exc));
}

AsyncIter::AsyncIter(const Ref& iterable) {
    PyTypeObject* t = Py_TYPE(iterable.get());
    unaryfunc aiter = t->tp_as_async ? t->tp_as_async->am_aiter : nullptr;
    if (!aiter)
        raise_format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s", t->tp_name);
    // The `__anext__` slot is checked once here, so next() calls it without testing again.
    iter_ = check(aiter(iterable.get()));
    PyTypeObject* it = Py_TYPE(iter_.get());
    if (!it->tp_as_async || !it->tp_as_async->am_anext)
        raise_format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                     it->tp_name);
}

detail::NextAwaiter AsyncIter::next() {
    PyObject* it = iter_.get();
    // `__anext__` is called at once; the awaitable it returns is what the co_await delegates to.
    return detail::NextAwaiter(check(Py_TYPE(it)->tp_as_async->am_anext(it)));
}

// ---- the type ----

PyObject* new_coroutine_type(PyObject* module) noexcept {
    const char* modname = PyModule_GetName(module);
    if (!modname) return nullptr;
    // For a module `m` the type is named `m.coroutine`, one per module.
    std::string name = std::string(modname) + ".coroutine";
    PyType_Spec spec = {
        name.c_str(),
        sizeof(CoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE,
        coro_slots,
    };
    try {
        // C++ exceptions from type creation become the current Python error, keeping the noexcept
        // contract.
        return PyType_FromModuleAndSpec(module, &spec, nullptr);
    } catch (...) {
        set_current_error();
        return nullptr;
    }
}

}  // namespace pyglue
