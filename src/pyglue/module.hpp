// Multi-phase module definition shared by the modules: state, GC hooks, slots and error handling.
#pragma once
#include "error.hpp"
#include "runtime.hpp"

namespace pyglue {

// The definition of a module whose state is the shared Runtime and whose namespace `Fill` builds
// (it may throw; the exception becomes the import's error). Use:
//   PyModuleDef definition = Module<fill_namespace>::definition("name", doc);
//   PyMODINIT_FUNC PyInit_name() { return PyModuleDef_Init(&definition); }
template <void (*Fill)(PyObject* module)>
struct Module {
    static PyModuleDef definition(const char* name, const char* doc, PyMethodDef* methods = nullptr) {
        return {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = name,
            .m_doc = doc,
            .m_size = sizeof(Runtime),
            .m_methods = methods,
            .m_slots = slots,
            .m_traverse = traverse,
            .m_clear = clear,
            .m_free = free,
        };
    }

private:
    static int exec(PyObject* module) noexcept {
        if (init_runtime(module) < 0) return -1;
        try {
            Fill(module);
            return 0;
        } catch (...) {
            set_current_error();
            return -1;
        }
    }

    static int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
        auto* rt = static_cast<Runtime*>(PyModule_GetState(module));
        return rt ? traverse_runtime(*rt, visit, arg) : 0;
    }
    static int clear(PyObject* module) noexcept {
        if (auto* rt = static_cast<Runtime*>(PyModule_GetState(module))) clear_runtime(*rt);
        return 0;
    }
    static void free(void* module) noexcept { clear(static_cast<PyObject*>(module)); }

    // The interned-name table is per process, so one interpreter at a time.
    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(&exec)},
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
        {Py_mod_gil, Py_MOD_GIL_USED},
        {0, nullptr},
    };
};

}  // namespace pyglue
