// Temporary: replaced by the coroutine bridge.
#include "runtime.hpp"
namespace pyglue {
PyObject* new_coroutine_type(PyObject*) noexcept { return Py_NewRef(Py_None); }
}
