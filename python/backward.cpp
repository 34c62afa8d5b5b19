// python/backward.cpp — DefaultSolver.backward_batch's call into the differentiation subsystem.
#include "python/classes.hpp"

namespace quorix::python {

PyObject* backward_pass(solver::DefaultSolver&, const std::vector<double>&, const std::vector<double>&,
                        const std::vector<double>&, const std::vector<double>&) {
  // The differentiation subsystem is not part of this build yet.
  PyErr_SetString(PyExc_NotImplementedError, "backward_batch: the differentiation subsystem is not available");
  return nullptr;
}

}  // namespace quorix::python
