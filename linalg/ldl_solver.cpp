// linalg/ldl_solver.cpp — the backend factory: maps a direct_solve_method name to a constructor.
#include "linalg/ldl_solver.hpp"

#include <string>

#include "core/panic.hpp"
#include "linalg/qdldl_solver.hpp"

namespace quorix::linalg {

LdlSolverConstructor ldl_solver_constructor(std::string_view name) {
  // The three "sldl" spellings return the same constructor.
  if (name == "auto") return &new_auto_ldl_solver;
  if (name == "sldl" || name == "sldl-1t" || name == "sldl-nt") return &new_sldl_solver;
  if (name == "qdldl") return &new_qdldl_solver;
  panic("Unrecognized LDL solver type: \"" + std::string(name) + "\"");
}

void LdlSolver::solve_many(std::span<double> x, std::span<const double> b, std::size_t count) {
  check_eq(x.size(), b.size(), "solve_many: solution and right-hand side lengths");
  // A count of 0 stops the call here, before any division. Example: length 12 and count 3 give
  // blocks of n = 4 at offsets 0, 4 and 8, solved in order.
  check(count > 0 && x.size() % count == 0, "solve_many: length not a multiple of the count");
  const std::size_t n = x.size() / count;
  for (std::size_t c = 0; c < count; ++c) solve(x.subspan(c * n, n), b.subspan(c * n, n));
}

std::unique_ptr<LdlSolver> new_qdldl_solver(const CscMatrix& K, std::span<const std::int8_t> signs,
                                            const LdlSettings& settings,
                                            std::optional<std::vector<std::uint64_t>> perm) {
  check(K.m == K.n, "KKT matrix is not square");
  QdldlSettings qs;
  // eps becomes the threshold and delta the replacement value; max_threads is not passed to this
  // backend.
  qs.dense_row_scale = 1.5;
  qs.reg_threshold = settings.dynamic_regularization_eps;
  qs.reg_value = settings.dynamic_regularization_delta;
  // The KKT path always regularises with this backend; dynamic_regularization_enable is not read.
  qs.reg_enable = true;
  qs.symbolic_only = true;
  // The signs are copied into the settings, so the solver keeps no reference to the caller's span.
  qs.signs = std::vector<std::int8_t>(signs.begin(), signs.end());
  qs.perm = std::move(perm);
  auto made = QdldlSolver::make(K, qs);
  // A failed construction stops the call with the error's name, so the caller always receives a
  // solver.
  if (!made) panic(std::string("QDLDL factorisation failed: ") + qdldl_error_name(made.error()));
  return std::make_unique<QdldlSolver>(std::move(made).value());
}

std::unique_ptr<LdlSolver> new_auto_ldl_solver(const CscMatrix& K, std::span<const std::int8_t> signs,
                                               const LdlSettings& settings,
                                               std::optional<std::vector<std::uint64_t>> perm) {
  // The copy differs from the caller's settings only in max_threads = 1; everything else reaches
  // the sldl constructor unchanged.
  LdlSettings sequential = settings;
  sequential.max_threads = 1;
  return new_sldl_solver(K, signs, sequential, std::move(perm));
}

}  // namespace quorix::linalg
