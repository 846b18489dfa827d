// The cratewatch module: its state, its namespace and its initialisation.
#include "pyglue/module.hpp"

namespace cratewatch {

struct State {
    pyglue::Runtime rt;
    int traverse(visitproc, void*) { return 0; }
    void clear() {}
};
using Def = pyglue::ModuleDef<State>;

int exec_module(PyObject* module) noexcept {
    return pyglue::init_runtime(module);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "cratewatch",
    .m_doc = nullptr,
    .m_size = sizeof(State),
    .m_methods = nullptr,
    .m_slots = slots,
    .m_traverse = Def::traverse,
    .m_clear = Def::clear,
    .m_free = Def::free,
};

}  // namespace cratewatch

PyMODINIT_FUNC PyInit_cratewatch() { return PyModuleDef_Init(&cratewatch::definition); }
