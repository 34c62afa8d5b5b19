// python/module.cpp — the module's only exported symbol, PyInit__cpu_solver: the module is created
// once per process by the first interpreter that imports it, then gets __version__, the five module
// functions and the 31 classes, each name appended to __all__ in this order.
#include <atomic>
#include <cstdint>
#include <string>

#include "activeset/classes_py.hpp"
#include "batch/classes_py.hpp"
#include "python/args.hpp"
#include "python/blas_lapack.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "solver/errors.hpp"
#include "solver/version.hpp"

namespace quorix::python {
namespace {

std::atomic<std::int64_t> main_interpreter_id{-1};
PyObject* module_cell = nullptr;  // the module, kept for the process; guarded by the interpreter lock

// ---- The five module functions ----

PyObject* force_load_blas_lapack(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    if (!load_blas_table_now()) {
      const std::string text = pending_error_text();
      PyErr_Clear();
      return raise(PyExc_ImportError, "quorix requires scipy for BLAS/LAPACK bindings; failed to load BLAS: " + text);
    }
    if (!load_lapack_table_now()) {
      const std::string text = pending_error_text();
      PyErr_Clear();
      return raise(PyExc_ImportError,
                   "quorix requires scipy for BLAS/LAPACK bindings; failed to load LAPACK: " + text);
    }
    Py_RETURN_NONE;
  });
}

PyObject* get_infinity(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { return PyFloat_FromDouble(solver::get_infinity()); });
}

PyObject* set_infinity(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("set_infinity", args, kwargs, {"v"}, 1, a)) return nullptr;
    double v = 0.0;
    if (!to_f64(a[0], v)) {
      add_argument_name("v");
      return nullptr;
    }
    // NaN or a bound ≤ 0 would make every later presolve and clip wrong: refused, bound unchanged.
    auto stored = solver::set_infinity(v);
    if (!stored) return raise(PyExc_ValueError, stored.error());
    Py_RETURN_NONE;
  });
}

PyObject* default_infinity(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    solver::reset_infinity();
    Py_RETURN_NONE;
  });
}

PyObject* buildinfo(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef module_functions[] = {
    {"force_load_blas_lapack", &force_load_blas_lapack, METH_NOARGS, "force_load_blas_lapack()\n--\n\n"},
    {"get_infinity", &get_infinity, METH_NOARGS, "get_infinity()\n--\n\n"},
    {"set_infinity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_infinity)),
     METH_VARARGS | METH_KEYWORDS, "set_infinity(v)\n--\n\n"},
    {"default_infinity", &default_infinity, METH_NOARGS, "default_infinity()\n--\n\n"},
    {"buildinfo", &buildinfo, METH_NOARGS, "buildinfo()\n--\n\n"},
};

// Registration order is part of the interface (__all__ lists the classes in it). Each subsystem
// folder registers its own classes, in its own fixed order, at its place here.
using Register = int (*)(PyObject*);
constexpr Register kClasses[] = {
    &register_class<PyZeroConeT>,
    &register_class<PyNonnegativeConeT>,
    &register_class<PySecondOrderConeT>,
    &register_class<PyExponentialConeT>,
    &register_class<PyPowerConeT>,
    &register_class<PyGenPowerConeT>,
    &register_class<PyPSDTriangleConeT>,
    &register_class<PyNonnegativeXConeT>,
    &register_class<PySecondOrderXConeT>,
    &register_class<PyExponentialXConeT>,
    &register_class<PyPowerXConeT>,
    &register_class<PyGenPowerXConeT>,
    &register_class<PyPSDTriangleXConeT>,
    &register_class<PySolverStatus>,
    &register_class<PySolverType>,
    &register_class<PyDefaultSolution>,
    &register_class<PyBackwardResult>,
    &register_class<PyIPMSettings>,
    &register_class<PyDefaultSettings>,
    &register_class<PyDefaultInfo>,
    &register_class<PyLinearSolverInfo>,
    &register_class<PyDefaultSolver>,
    &batch::register_batch_classes,          // 6 classes
    &activeset::register_activeset_classes,  // 3 classes
};
static_assert(std::size(kClasses) == 22 + 2);  // 22 classes here, then the 9 of the two folders

int populate_module(PyObject* module) {
  // The banner prints the same constant, so the two cannot drift apart.
  PyObject* version = PyUnicode_FromStringAndSize(solver::kSolverVersion.data(),
                                                  static_cast<Py_ssize_t>(solver::kSolverVersion.size()));
  if (version == nullptr || add_to_module(module, "__version__", version) < 0) return -1;
  for (PyMethodDef& def : module_functions) {
    PyObject* fn = PyCFunction_NewEx(&def, nullptr, nullptr);
    if (fn == nullptr) return -1;
    if (add_to_module(module, def.ml_name, fn) < 0) {
      // The function exists: failing to add it means the module object itself is broken.
      if (PyErr_Occurred() == nullptr || !PyErr_GivenExceptionMatches(PyErr_Occurred(), panic_exception_type())) {
        const std::string text = pending_error_text();
        PyErr_Clear();
        raise_panic("could not add function " + std::string(def.ml_name) + " to the module: " + text);
      }
      return -1;
    }
  }
  for (Register reg : kClasses) {
    if (reg(module) < 0) return -1;
  }
  return 0;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_cpu_solver", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = interp != nullptr ? PyInterpreterState_GetID(interp) : -1;
  if (id == -1) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!main_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_cpu_solver does not support sub-interpreters: it can be imported by one interpreter per process");
    return nullptr;
  }
  if (module_cell != nullptr) {
    Py_INCREF(module_cell);
    return module_cell;
  }
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  if (populate_module(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  if (module_cell == nullptr) {
    module_cell = module;  // the cell's strong reference, never released
  } else {
    Py_DECREF(module);
  }
  Py_INCREF(module_cell);
  return module_cell;
}

}  // namespace
}  // namespace quorix::python

PyMODINIT_FUNC PyInit__cpu_solver(void) {
  return quorix::python::guarded([]() -> PyObject* { return quorix::python::init_module(); });
}
