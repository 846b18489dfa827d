// Owning references to Python objects (the only way this code base holds a PyObject*), and borrowed parameters.
#pragma once
#include <Python.h>

#include <utility>

namespace pyglue {

// A strong reference. Copies add a reference, moves transfer it; all of it needs the GIL.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(const Ref& o) noexcept {
        Ref(o).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        Ref(std::move(o)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }  // hands the reference out
    PyObject* new_ref() const noexcept { return Py_XNewRef(p_); }        // a fresh reference for the caller
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
    bool is(PyObject* o) const noexcept { return p_ == o; }
    bool is_none() const noexcept { return p_ == Py_None; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }

// Anything that names a borrowed PyObject*: a raw pointer or a Ref.
inline PyObject* raw(PyObject* p) noexcept { return p; }
inline PyObject* raw(const Ref& r) noexcept { return r.get(); }

// A parameter that takes either, borrowed for the duration of the call.
class Borrowed {
public:
    Borrowed(PyObject* p) noexcept : p_(p) {}
    Borrowed(const Ref& r) noexcept : p_(r.get()) {}
    PyObject* get() const noexcept { return p_; }

private:
    PyObject* p_;
};

}  // namespace pyglue
