// Multi-phase module definition shared by the modules: state layout, GC hooks and slots.
#pragma once
#include "runtime.hpp"

namespace pyglue {

// Defines PyModuleDef for a module whose state type `State` begins with a `Runtime rt` member and
// provides `int traverse(visitproc, void*)` and `void clear()`. `exec` fills the module namespace.
template <class State>
struct ModuleDef {
    static State& state(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

    static int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
        State* st = static_cast<State*>(PyModule_GetState(module));
        if (!st) return 0;
        if (int r = traverse_runtime(st->rt, visit, arg)) return r;
        return st->traverse(visit, arg);
    }
    static int clear(PyObject* module) noexcept {
        State* st = static_cast<State*>(PyModule_GetState(module));
        if (st) {
            st->clear();
            clear_runtime(st->rt);
        }
        return 0;
    }
    static void free(void* module) noexcept { clear(static_cast<PyObject*>(module)); }
};

}  // namespace pyglue
