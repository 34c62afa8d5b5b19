// batch/classes_py.hpp — the batch engine's Python classes: the value records they hold and the
// entry that registers them. Included by binding files only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "batch/compiled_solver.hpp"
#include "python/box.hpp"

namespace quorix::batch {

struct PyBatchProblem { std::vector<double> P_values, q, A_values, b; };
struct PyUpstreamGradients { std::vector<double> dx, ds, dz, dz_x; };
struct PyComputedGradients { std::vector<double> dP_values, dq, dA_values, db; };
struct PyBatchedGradientsFlat { std::vector<double> dP_values, dq, dA_values, db; };
struct PyBatchedSolutionFlat {
  std::vector<double> x, s, z, z_x, obj_val, obj_val_dual;
  std::vector<std::int32_t> status;
  std::vector<std::uint32_t> iterations;
  double construction_time = 0, setup_time = 0, solve_time = 0;
};
// The batch solver, released whole with the object; never null once the object exists.
struct PyCompiledSolver {
  std::unique_ptr<CompiledSolver> solver;
  std::shared_ptr<solver::TextSink> sink;  // sys.stdout; every text of the solver goes through it
};

// Adds BatchProblem, UpstreamGradients, ComputedGradients, CompiledSolver, BatchedSolutionFlat and
// BatchedGradientsFlat to `module` in this order; -1 with a Python error at the first failure.
int register_batch_classes(PyObject* module);

}  // namespace quorix::batch

namespace quorix::python {
template <>
const ClassDef& class_def<batch::PyBatchProblem>();
template <>
const ClassDef& class_def<batch::PyUpstreamGradients>();
template <>
const ClassDef& class_def<batch::PyComputedGradients>();
template <>
const ClassDef& class_def<batch::PyCompiledSolver>();
template <>
const ClassDef& class_def<batch::PyBatchedSolutionFlat>();
template <>
const ClassDef& class_def<batch::PyBatchedGradientsFlat>();
}  // namespace quorix::python
