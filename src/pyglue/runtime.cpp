// Creation and GC support of the shared layer's per-module types.
#include "runtime.hpp"

namespace pyglue {

PyObject* new_function_type(PyObject* module) noexcept;  // classes.cpp

int init_runtime(PyObject* module) noexcept {
    Runtime& rt = runtime(module);
    rt.function_type = new_function_type(module);
    if (!rt.function_type) return -1;
    return 0;  // the coroutine type is made with the module's first coroutine (wrap_coroutine)
}

int traverse_runtime(Runtime& rt, visitproc visit, void* arg) noexcept {
    Py_VISIT(rt.function_type);
    Py_VISIT(rt.coroutine_type);
    return 0;
}

void clear_runtime(Runtime& rt) noexcept {
    Py_CLEAR(rt.function_type);
    Py_CLEAR(rt.coroutine_type);
}

}  // namespace pyglue
