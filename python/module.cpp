// python/module.cpp — module entry of _cpu_solver.
#include "python/py.hpp"

namespace {

int module_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.4.1");
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_cpu_solver", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__cpu_solver(void) { return PyModuleDef_Init(&module_def); }
