// Python exceptions as C++ exceptions inside the library, converted back once at the Python boundary.
#pragma once
#include "ref.hpp"

#include <exception>
#include <utility>

namespace pyglue {

// Carries one raised Python exception instance (its traceback lives in __traceback__).
// Deliberately not a std::exception: a generic catch must never swallow CancelledError or
// GeneratorExit. `catch (Error&)` means `except Exception:`; BaseError is everything else.
class BaseError {
public:
    explicit BaseError(Ref exc) noexcept : exc_(std::move(exc)) {}
    PyObject* get() const noexcept { return exc_.get(); }
    const Ref& exception() const noexcept { return exc_; }
    bool matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), type); }
    void restore() const noexcept { PyErr_SetRaisedException(exc_.new_ref()); }

private:
    Ref exc_;
};

class Error : public BaseError {
public:
    using BaseError::BaseError;
};

// Throws the given exception instance as Error or BaseError, by its class.
[[noreturn]] void raise(Ref exc);
// Throws the exception currently set in the interpreter (SystemError if none is set).
[[noreturn]] void raise_current();
// PyErr_Format, then throws it.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

inline Ref check(PyObject* p) {
    if (!p) raise_current();
    return Ref::steal(p);
}
inline int check_int(int r) {
    if (r < 0) raise_current();
    return r;
}

// The in-flight C++ exception as a new Python exception instance (BaseError: the same object;
// bad_alloc: MemoryError; std::exception: RuntimeError("C++ exception: ..."); else SystemError).
Ref exception_to_python(std::exception_ptr e) noexcept;
// Sets the in-flight C++ exception as the interpreter's current exception.
void set_current_error() noexcept;

// Runs f at a C-API entry point: returns its Ref released, or NULL with the exception set.
template <class F>
PyObject* guard(F&& f) noexcept {
    try {
        return std::forward<F>(f)().release();
    } catch (...) {
        set_current_error();
        return nullptr;
    }
}

// Makes `exc` the exception being handled (sys.exception()) for the lifetime of this object,
// so that logging with exc_info=True and implicit chaining see it as Python code would.
class Handling {
public:
    explicit Handling(const BaseError& e) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_;
};

}  // namespace pyglue
