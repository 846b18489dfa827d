// The import statements of a module body or a function, performed as CPython performs them.
#pragma once
#include "call.hpp"

#include <initializer_list>

namespace pyglue {

// `import name`: builtins.__import__(name, globals, None, None, 0) with `module`'s namespace as the
// globals, so an import hook or a None entry in sys.modules has the effect it has on Python code.
// For a dotted name the answer is the top-level package, which is what the statement binds.
Ref import_module(PyObject* module, const char* name);

// The module that `from source import names...` takes its names from (level 1: `from .source`,
// relative to `module`'s package), imported through builtins.__import__ with that fromlist.
Ref import_source(PyObject* module, const char* source, std::initializer_list<const char*> names, int level = 0);

// The name lookup of `from source import name` on the module import_source() gave: an attribute,
// else an already imported submodule, else exactly the ImportError the statement raises (text,
// name, name_from and path, "(unknown location)" and the circular-import wording included).
Ref import_name(const Ref& source_module, const char* name);

// `from source import name`, both steps.
inline Ref from_import(PyObject* module, const char* source, const char* name, int level = 0) {
    return import_name(import_source(module, source, {name}, level), name);
}

// `import name` for this layer's own needs (inspect, annotationlib), straight through the import
// system: not through builtins.__import__, so a host's import hook (PySide's reads the imported
// module's source) does not run for it.
Ref import_quietly(const char* name);

// The module `name` when it is in sys.modules already, else an empty Ref: nothing is imported, and
// a failed lookup counts as not loaded.
Ref loaded_module(Name name);

}  // namespace pyglue
