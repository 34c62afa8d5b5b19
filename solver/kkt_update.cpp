// solver/kkt_update.cpp — the per-iteration refresh of the KKT values: cone scaling blocks,
// pivot signs and static regularisation, followed by the numeric refactorisation.

#include "cones/cone_set.hpp"
#include "core/panic.hpp"
#include "linalg/vector_ops.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {

bool DirectLdlKktSolver::update(const cones::ConeSet& cones, const KktSystem& system,
                                const SolverSettings& settings) {
  check(cones.block_values == h_values_.size(), "KKT update: cone set differs from the assembled layout");
  check(system.direct_x_h_len == x_h_values_.size(), "KKT update: direct-x cones differ from the assembled layout");

  // The z–z blocks hold −H, so that K is quasi-definite with a negative definite lower block.
  cones::fill_H_blocks(cones, h_values_);
  for (double& v : h_values_) v = -v;
  write_values(h_map_, h_values_);

  write_expansions(cones, system);

  // The x–x block holds P + Hx (not negated).
  direct_x_row_.assign(diag_map_.size(), 0);
  has_nonsymmetric_x_ = false;
  for (const cones::DirectXCone& x : system.direct_x_cones) {
    check(x.h_range.end <= x_h_values_.size(), "KKT update: direct-x block outside its storage");
    if (!cones::is_symmetric(x.cone)) {
      for (const std::size_t i : x.indices) direct_x_row_.at(i) = 1;
      has_nonsymmetric_x_ = true;
    }
    cones::fill_H_block(x.cone, std::span<double>(x_h_values_).subspan(x.h_range.start, x.h_range.size()));
  }
  std::copy(x_slot_base_.begin(), x_slot_base_.end(), x_slot_values_.begin());
  for (std::size_t e = 0; e < x_h_values_.size(); ++e) x_slot_values_[x_slot_of_entry_[e]] += x_h_values_[e];
  write_values(x_slot_pos_, x_slot_values_);

  // The backend's dynamic regularisation reads the signs at every factorisation (and expansion
  // columns may change theirs), so they are always handed over.
  ldl_->update_signs(signs_);

  retry_declined_ = false;
  lowering_declined_ = false;
  if (!settings.static_regularization_enable) return ldl_->refactor();
  reg_boost_ = 1.0;
  return refactor_regularized(settings);
}

void DirectLdlKktSolver::write_expansions(const cones::ConeSet& cones, const KktSystem& system) {
  const std::span<double> K = ldl_->permuted_values();
  for (const KktExpansion& e : expansions_) {
    const cones::Cone& c =
        e.direct_x ? system.direct_x_cones.at(e.owner).cone : cones.cones.at(e.owner);
    check(c.kind() == e.kind, "sparse expansion: cone/map kind mismatch");
    std::size_t values = 0;
    for (const KktExpansionColumn& col : e.columns) values += col.slot.size();
    const std::span<double> columns = std::span<double>(exp_columns_).first(values);
    const std::span<double> diag = std::span<double>(exp_diag_).first(e.columns.size());
    const std::span<std::int8_t> signs = std::span<std::int8_t>(exp_signs_).first(e.columns.size());
    cones::fill_expansion(c, columns, diag, signs, e.direct_x);
    std::size_t offset = 0;
    for (std::size_t j = 0; j < e.columns.size(); ++j) {
      const KktExpansionColumn& col = e.columns[j];
      // Positions that share a row (a repeated direct-x index) add up in it.
      const std::span<double> rows = std::span<double>(exp_rows_).first(col.map.size());
      std::fill(rows.begin(), rows.end(), 0.0);
      for (std::size_t k = 0; k < col.slot.size(); ++k) rows[col.slot[k]] += columns[offset + k];
      offset += col.slot.size();
      write_values(col.map, rows);
      K[col.diag] = diag[j];
      signs_[col.column] = signs[j];
    }
  }
}

bool DirectLdlKktSolver::refactor_regularized(const SolverSettings& settings) {
  const std::size_t N = diag_map_.size();
  const std::span<const double> K = ldl_->permuted_matrix().nzval;
  // ε grows with the largest diagonal entry, so that it stays above rounding level; a NaN anywhere
  // makes it NaN and the factorisation then reports the failure.
  check_eq(work_.size(), N, "KKT refactor: one work entry per diagonal entry");
  for (std::size_t j = 0; j < N; ++j) work_[j] = K[diag_map_[j]];
  const double maxabs = linalg::norm_inf_nan(work_);
  const double set_eps = settings.static_regularization_constant + settings.static_regularization_proportional * maxabs;
  const double eps = reg_boost_ * set_eps;
  // A raised ε leaves the rows of exponential and power cones on x at the set one: their Hx has
  // eigenvalues far below ε near an answer, and a raised ε there changes the directions
  // across the cone's boundary more than refinement against the unregularised K recovers (seeded
  // direct-x families ended AlmostSolved where the set ε gave Solved). A lowered ε applies to all.
  const double eps_x = reg_boost_ > 1.0 ? set_eps : eps;
  for (std::size_t j = 0; j < N; ++j) {
    const bool added = j >= added_from_ && j < n_;
    const double e = direct_x_row_[j] ? eps_x : added ? added_share_ * eps : eps;
    sol2_[j] = unregularized_[j] ? work_[j] : signs_[j] > 0 ? work_[j] + e : work_[j] - e;
  }

  // Only the factor sees the shifted diagonal: once it is computed, K gets its true diagonal back,
  // which the refinement residuals and the layout view read.
  write_values(diag_map_, sol2_);
  const bool ok = ldl_->refactor();
  write_values(diag_map_, work_);
  return ok;
}

}  // namespace quorix::solver
