// Signatures for methods defined in C++, so that inspect.signature() shows what a `def` would.
#pragma once
#include "ref.hpp"

namespace pyglue {

// `stubs` is Python source made of `def name(self, ...) -> ...: ...` lines, one per method, whose
// annotations are evaluated in `names` (a dict, e.g. the module namespace; an annotation that names
// nothing there stays a string). Each member of `cls`
// that a stub names gets the stub's inspect.Signature as __signature__, and so does every function
// it wraps (through __wrapped__), so decorated members show it too.
void set_signatures(PyObject* cls, const char* stubs, PyObject* names);

// The same signature for every member of `cls` whose name starts with `prefix` (except `skip`):
// `parameters` is the text between the parentheses of a def, e.g. "self, data: dict".
void set_signatures_by_prefix(PyObject* cls, const char* prefix, const char* skip, const char* parameters,
                              PyObject* names);

// For every member of `cls` whose docstring begins with its signature line, "Class.name(...) -> ...",
// as compiled modules write it (a typed parameter appears as "str name: str"): that signature.
void set_signatures_from_docstrings(PyObject* cls, PyObject* names);

}  // namespace pyglue
