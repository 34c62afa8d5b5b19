// diff/backward_point.cpp — the backward pass's point and the gradients' way back to the caller.
#include "diff/backward_point.hpp"

#include <numeric>

#include "core/panic.hpp"
#include "solver/equilibration.hpp"
#include "solver/variables.hpp"

namespace quorix::diff {

using solver::SolverError;

// Without presolve the map is the identity 0..m−1. With presolve it lists the caller rows whose
// keep_rows flag is set, in ascending order, so keep_rows {1, 0, 1} gives {0, 2}: internal row 1
// reads caller row 2.
std::vector<std::size_t> internal_rows(const solver::ProblemData& d) {
  std::vector<std::size_t> rows;
  rows.reserve(d.m);
  if (!d.presolve) {
    rows.resize(d.m);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
  }
  for (std::size_t i = 0; i < d.presolve->keep_rows.size(); ++i) {
    if (d.presolve->keep_rows[i]) rows.push_back(i);
  }
  // The set flags must number exactly d.m, the internal row count, so that rows[i] exists for
  // every internal row.
  check_eq(rows.size(), d.m, "backward: kept rows");
  return rows;
}

// Maps the answer into internal scaling (x̂ = x·D⁻¹, ŝ = s·E, ẑ = c·z·E⁻¹) and each upstream
// gradient by the reciprocal factor. Every product of a gradient entry with its point entry is
// therefore unchanged: dx̂_i·x̂_i = dx_i·D_i·x_i·Dinv_i = dx_i·x_i.
InternalPoint internal_point(const solver::DefaultSolver& s, bool smoothed, std::span<const std::size_t> rows,
                             std::span<const double> px, std::span<const double> ps, std::span<const double> pz,
                             std::span<const double> dx, std::span<const double> ds, std::span<const double> dz,
                             std::span<const double> dz_x) {
  const solver::ProblemData& d = s.data;
  const solver::EquilibrationData& eq = d.equilibration;
  const double c = eq.c;
  const std::size_t n = d.n, m = d.m;
  check_eq(rows.size(), m, "backward: one row per internal row");
  InternalPoint p;
  p.x.resize(n);
  p.s.resize(m);
  p.z.resize(m);
  // The smoothed iterate is homogeneous and already internal, so dividing by τ gives the point and
  // px, ps, pz do not enter this branch. Without a valid smoothed iterate, the smoothed method
  // falls back to the given answer.
  if (smoothed && s.smoothed_vars_valid) {
    const solver::Variables& v = s.smoothed_vars;
    for (std::size_t i = 0; i < n; ++i) p.x[i] = v.x[i] / v.tau;
    for (std::size_t i = 0; i < m; ++i) {
      p.s[i] = v.s[i] / v.tau;
      p.z[i] = v.z[i] / v.tau;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) p.x[i] = px[i] * eq.Dinv[i];
    for (std::size_t i = 0; i < m; ++i) {
      p.s[i] = ps[rows[i]] * eq.E[i];
      p.z[i] = c * pz[rows[i]] * eq.Einv[i];
    }
  }
  p.dx.resize(n);
  p.ds.resize(m);
  p.dz.resize(m);
  for (std::size_t i = 0; i < n; ++i) p.dx[i] = dx[i] * eq.D[i];
  for (std::size_t i = 0; i < m; ++i) {
    p.dz[i] = dz[rows[i]] * eq.E[i] / c;
    p.ds[i] = ds[rows[i]] * eq.Einv[i];
  }
  // Direct-x duals: post-processing leaves z_x = D⁻¹·ẑ_x/c at each cone's positions.
  const std::size_t L = cones::direct_x_length(d.dir_cones);
  p.zx.resize(L);
  p.dzx.assign(L, 0.0);
  std::size_t k = 0;
  for (const cones::SupportedXConeT& x : d.dir_cones) {
    for (std::size_t idx : cones::indices_of(x)) {
      // Position k runs over the direct-x cones in order, the same order flat_direct_x_indices
      // gives. An empty dz_x leaves every dẑ_x entry at 0.
      p.zx[k] = c * s.variables.z_x[k] * eq.D[idx];
      if (!dz_x.empty()) p.dzx[k] = dz_x[k] / (c * eq.D[idx]);
      ++k;
    }
  }
  return p;
}

// Divides out, entry by entry, each factor that internal_point applies on its unsmoothed branch: x
// = x̂·D and z = ẑ·E/c, with the gradients taking the reciprocal factors.
InternalPoint point_in_caller_units(const InternalPoint& p_in, const solver::ProblemData& d) {
  const solver::EquilibrationData& eq = d.equilibration;
  InternalPoint p = p_in;
  for (std::size_t j = 0; j < d.n; ++j) {
    p.x[j] *= eq.D[j];
    p.dx[j] *= eq.Dinv[j];
  }
  for (std::size_t i = 0; i < d.m; ++i) {
    p.s[i] *= eq.Einv[i];
    p.z[i] *= eq.E[i] / eq.c;
    p.ds[i] *= eq.E[i];
    p.dz[i] *= eq.c * eq.Einv[i];
  }
  std::size_t k = 0;
  for (const cones::SupportedXConeT& x : d.dir_cones) {
    for (std::size_t idx : cones::indices_of(x)) {
      p.zx[k] /= eq.c * eq.D[idx];
      p.dzx[k] *= eq.c * eq.D[idx];
      ++k;
    }
  }
  return p;
}

// Entry k is the x position of direct-x multiplier k, in the order that zx and dzx use.
std::vector<std::size_t> flat_direct_x_indices(std::span<const cones::SupportedXConeT> dir_cones) {
  std::vector<std::size_t> flat;
  for (const cones::SupportedXConeT& x : dir_cones) {
    const std::vector<std::size_t>& idx = cones::indices_of(x);
    flat.insert(flat.end(), idx.begin(), idx.end());
  }
  return flat;
}

// Each gradient entry is multiplied by the factor its data entry carries into internal scaling, by
// the chain rule: c·D_row·D_col for P, c·D_i for q, E_row·D_col for A and E_i for b. Row indices
// here are internal, so this must run before undo_presolve.
void unscale(ProblemGradients& g, const solver::ProblemData& d) {
  const solver::EquilibrationData& eq = d.equilibration;
  for (std::uint64_t j = 0; j < g.dP.n; ++j) {
    for (std::uint64_t k = g.dP.colptr[j]; k < g.dP.colptr[j + 1]; ++k)
      g.dP.nzval[k] *= eq.c * eq.D[g.dP.rowval[k]] * eq.D[j];
  }
  for (std::size_t i = 0; i < g.dq.size(); ++i) g.dq[i] *= eq.c * eq.D[i];
  for (std::uint64_t j = 0; j < g.dA.n; ++j) {
    for (std::uint64_t k = g.dA.colptr[j]; k < g.dA.colptr[j + 1]; ++k) g.dA.nzval[k] *= eq.E[g.dA.rowval[k]] * eq.D[j];
  }
  for (std::size_t i = 0; i < g.db.size(); ++i) g.db[i] *= eq.E[i];
}

// Scatters each kept A gradient to its place in the full pattern through A_kept_positions, and
// each internal db entry to its caller row. Entries and rows that presolve dropped stay 0.
void undo_presolve(ProblemGradients& g, const solver::ProblemData& d) {
  if (!d.presolve) return;
  const solver::PresolveRecord& pre = *d.presolve;
  check_eq(pre.A_kept_positions.size(), g.dA.nnz(), "backward: kept A entries");
  linalg::CscMatrix dA_full;
  dA_full.m = pre.A_pattern_full.m;
  dA_full.n = pre.A_pattern_full.n;
  dA_full.colptr = pre.A_pattern_full.colptr;
  dA_full.rowval = pre.A_pattern_full.rowval;
  dA_full.nzval.assign(dA_full.rowval.size(), 0.0);
  for (std::size_t k = 0; k < g.dA.nnz(); ++k) dA_full.nzval[pre.A_kept_positions[k]] = g.dA.nzval[k];
  std::vector<double> db_full(pre.m_full, 0.0);
  const std::vector<std::size_t> rows = internal_rows(d);
  for (std::size_t i = 0; i < rows.size(); ++i) db_full[rows[i]] = g.db[i];
  g.dA = std::move(dA_full);
  g.db = std::move(db_full);
}

bool all_finite(const ProblemGradients& g) {
  auto finite = [](std::span<const double> v) {
    for (double e : v) {
      if (!std::isfinite(e)) return false;
    }
    return true;
  };
  return finite(g.dP.nzval) && finite(g.dq) && finite(g.dA.nzval) && finite(g.db);
}

// For each kind, takes the largest absolute difference over the largest magnitude in either set; a
// kind that is all zeros counts as 0. For dq = {2, 0} against {1, 0} this gives 1/2 = 0.5. Both
// sets must have the same sizes.
double relative_difference(const ProblemGradients& a, const ProblemGradients& b) {
  auto apart = [](std::span<const double> u, std::span<const double> v) {
    double diff = 0.0, size = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) {
      diff = std::fmax(diff, std::fabs(u[i] - v[i]));
      size = std::fmax(size, std::fmax(std::fabs(u[i]), std::fabs(v[i])));
    }
    return size > 0.0 ? diff / size : 0.0;
  };
  return std::fmax(std::fmax(apart(a.dP.nzval, b.dP.nzval), apart(a.dq, b.dq)),
                   std::fmax(apart(a.dA.nzval, b.dA.nzval), apart(a.db, b.db)));
}

}  // namespace quorix::diff
