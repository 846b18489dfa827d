// Conversion between raised Python exceptions and the C++ exceptions that carry them.
#include "error.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace pyglue {

// Sorts by class: an instance of Exception is thrown as Error, so `catch (Error&)` acts as `except
// Exception:`, while KeyboardInterrupt, SystemExit or GeneratorExit match only BaseError.
void raise(Ref exc) {
    if (PyObject_TypeCheck(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) throw Error(std::move(exc));
    throw BaseError(std::move(exc));
}

void raise_current() {
    PyObject* exc = PyErr_GetRaisedException();
    // A failing call that set no exception still needs something to throw, so a SystemError is set
    // and fetched in its place, and raise() never gets a null.
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc = PyErr_GetRaisedException();
    }
    raise(Ref::steal(exc));
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    raise_current();
}

static Ref new_exception(PyObject* type, const char* text) noexcept {
    PyErr_SetString(type, text);
    return Ref::steal(PyErr_GetRaisedException());
}

// Rethrowing lets catch clauses sort the exception; bad_alloc must be caught before
// std::exception, its base, or it would become a RuntimeError.
Ref exception_to_python(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const BaseError& err) {
        return err.exception();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Ref::steal(PyErr_GetRaisedException());
    } catch (const std::exception& err) {
        PyErr_Format(PyExc_RuntimeError, "C++ exception: %s", err.what());
        return Ref::steal(PyErr_GetRaisedException());
    } catch (...) {
        return new_exception(PyExc_SystemError, "unknown C++ exception");
    }
}

void set_current_error() noexcept { PyErr_SetRaisedException(exception_to_python(std::current_exception()).release()); }

// saved_ holds a new reference, possibly null, to what was being handled before; the destructor
// puts it back and then drops that reference, since PyErr_SetHandledException does not steal it.
Handling::Handling(const BaseError& e) noexcept : saved_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(e.get());
}

Handling::~Handling() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
}

}  // namespace pyglue
