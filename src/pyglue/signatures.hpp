// Signatures for methods defined in C++, so that inspect.signature() shows what a `def` would.
#pragma once
#include "ref.hpp"

namespace pyglue {

// `stubs` is Python source made of `def name(self, ...) -> ...: ...` lines, one per method, whose
// annotations are evaluated in `names` as it is now (a dict, e.g. the module namespace; an annotation
// that names nothing there stays a string). Each member of `cls` that a stub names shows the stub's
// inspect.Signature as __signature__, and so does a decorated member (inspect follows __wrapped__).
// Nothing is compiled here: a method compiles its own stub the first time its __signature__ is read.
void set_signatures(PyObject* cls, const char* stubs, PyObject* names);

// The inspect.Signature of a stub kept by set_signatures, and the function its def defines.
Ref signature_from_stub(PyObject* stub);
Ref function_from_stub(PyObject* stub);

// The same signature for every member of `cls` whose name starts with `prefix` (except `skip`):
// `parameters` is the text between the parentheses of a def, e.g. "self, data: dict".
void set_signatures_by_prefix(PyObject* cls, const char* prefix, const char* skip, const char* parameters,
                              PyObject* names);

// For every member of `cls` whose docstring begins with its signature line, "Class.name(...) -> ...",
// as compiled modules write it (a typed parameter appears as "str name: str"): that signature.
void set_signatures_from_docstrings(PyObject* cls, PyObject* names);

}  // namespace pyglue
