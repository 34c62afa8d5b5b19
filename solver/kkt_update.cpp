// solver/kkt_update.cpp — the per-iteration refresh of the KKT values: cone scaling blocks,
// pivot signs and static regularisation, followed by the numeric refactorisation.
#include <cmath>

#include "cones/cone_set.hpp"
#include "core/panic.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {

bool DirectLdlKktSolver::update(const cones::ConeSet& cones, const KktSystem& system,
                                const SolverSettings& settings) {
  // Direct-x blocks would be written here from the system's direct-x cones; it has none yet.
  check(system.direct_x_dim == 0, "KKT update: direct-x cones are not supported yet");
  check(cones.block_values == h_values_.size(), "KKT update: cone set differs from the assembled layout");

  // The z–z blocks hold −H, so that K is quasi-definite with a negative definite lower block.
  cones::fill_H_blocks(cones, h_values_);
  for (double& v : h_values_) v = -v;
  write_values(h_map_, h_values_);

  // Without expansion columns the signs never change, but the backend's dynamic regularisation
  // reads them at every factorisation, so they are always handed over.
  ldl_->update_signs(signs_);

  if (!settings.static_regularization_enable) return ldl_->refactor();
  return refactor_regularized(settings);
}

bool DirectLdlKktSolver::refactor_regularized(const SolverSettings& settings) {
  const std::size_t N = diag_map_.size();
  const std::span<const double> K = ldl_->permuted_matrix().nzval;
  // ε grows with the largest diagonal entry, so that it stays above rounding level; a NaN anywhere
  // makes it NaN and the factorisation then reports the failure.
  double maxabs = 0.0;
  bool saw_nan = false;
  for (std::size_t j = 0; j < N; ++j) {
    work_[j] = K[diag_map_[j]];
    if (std::isnan(work_[j])) saw_nan = true;
    maxabs = std::fmax(maxabs, std::fabs(work_[j]));
  }
  if (saw_nan) maxabs = std::nan("");
  const double eps =
      settings.static_regularization_constant + settings.static_regularization_proportional * maxabs;
  for (std::size_t j = 0; j < N; ++j) sol2_[j] = signs_[j] > 0 ? work_[j] + eps : work_[j] - eps;

  // Only the factor sees the shifted diagonal: once it is computed, K gets its true diagonal back,
  // which the refinement residuals and the layout view read.
  write_values(diag_map_, sol2_);
  const bool ok = ldl_->refactor();
  write_values(diag_map_, work_);
  return ok;
}

}  // namespace quorix::solver
