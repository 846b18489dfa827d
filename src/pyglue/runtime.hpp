// The per-module part of the shared layer: its heap types, which make up the whole state of each module.
#pragma once
#include "ref.hpp"

namespace pyglue {

// The state of every module defined with pyglue::Module (module.hpp), so that the shared layer
// finds its types from the module object alone.
struct Runtime {
    PyObject* function_type = nullptr;   // methods of the classes built by ClassBuilder
    PyObject* coroutine_type = nullptr;  // Python face of C++ coroutines (coro.hpp), made on first use
};

inline Runtime& runtime(PyObject* module) { return *static_cast<Runtime*>(PyModule_GetState(module)); }

// Creates the shared types for `module` that its namespace needs (call from its Py_mod_exec slot); -1 with an
// exception set on failure.
int init_runtime(PyObject* module) noexcept;
int traverse_runtime(Runtime& rt, visitproc visit, void* arg) noexcept;
void clear_runtime(Runtime& rt) noexcept;

}  // namespace pyglue
