// diff/backward.cpp — the backward pass: choose the method and the point, build the cones'
// derivative blocks and the augmented system, solve it once, read the gradients back and map them
// to the caller's scaling (and rows).
#include "diff/backward.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <variant>
#include <string>

#include "cones/cone.hpp"
#include "cones/psd_triangle_projection.hpp"
#include "chordal/reverse.hpp"
#include "diff/decomposition_map.hpp"
#include "diff/derivative_solve.hpp"
#include "core/format.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"
#include "solver/equilibration.hpp"
#include "solver/info.hpp"
#include "solver/variables.hpp"

namespace quorix::diff {

namespace {

using solver::DiffMethod;
using solver::SolverError;

// Smallest μ of a solve at which the automatic method still smooths: below it the solution is
// sharp enough for the exact derivative.
constexpr double kAutoSmoothingMinMu = 1e-6;
// Order of the largest PSD cone from which a pass with a cached factorisation takes the eigenbasis
// form of PSD Jacobians (and factorises afresh).
constexpr std::size_t kMinFactoredOrderPastCache = 12;

bool every_cone_has_smoothed_block(const solver::DefaultSolver& s) {
  for (const cones::SupportedConeT& spec : s.data.cone_specs) {
    if (!cones::has_smoothed_derivative(cones::kind(spec))) return false;
  }
  for (const cones::SupportedXConeT& x : s.data.dir_cones) {
    if (!cones::has_smoothed_derivative(cones::kind(x))) return false;
  }
  return true;
}

std::string length_error(const char* name, const char* dim, std::size_t expected, std::size_t got) {
  return std::string(name) + " length must equal " + dim + " (" + std::to_string(expected) + "), got " +
         std::to_string(got);
}

// The primal-dual point in internal scaling, with the upstream gradients mapped alike.
struct InternalPoint {
  std::vector<double> x, s, z, zx;      // x̂, ŝ, ẑ (internal rows), ẑ_x
  std::vector<double> dx, ds, dz, dzx;  // the upstream gradients in the same scaling
};

// Internal row i's caller row (the kept rows when presolve removed some).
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
  check_eq(rows.size(), d.m, "backward: kept rows");
  return rows;
}

// The answer (px, ps, pz: unscaled) and the upstream gradients, each read at row rows[i] for
// internal row i, in the solver's internal scaling; or, for the smoothed method with a smoothed
// iterate, that iterate as the point.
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
      p.zx[k] = c * s.variables.z_x[k] * eq.D[idx];
      if (!dz_x.empty()) p.dzx[k] = dz_x[k] / (c * eq.D[idx]);
      ++k;
    }
  }
  return p;
}

std::vector<std::size_t> flat_direct_x_indices(std::span<const cones::SupportedXConeT> dir_cones) {
  std::vector<std::size_t> flat;
  for (const cones::SupportedXConeT& x : dir_cones) {
    const std::vector<std::size_t>& idx = cones::indices_of(x);
    flat.insert(flat.end(), idx.begin(), idx.end());
  }
  return flat;
}

std::vector<std::int8_t> augmented_signs(std::size_t N) {
  std::vector<std::int8_t> signs(2 * N, 1);
  std::fill(signs.begin() + static_cast<std::ptrdiff_t>(N), signs.end(), std::int8_t{-1});
  return signs;
}

// The error of a derivative system that cannot be factorised: data so large (or so badly scaled)
// at this solution that a pivot overflows or vanishes. The caller's data, not the code, is at fault.
constexpr const char* kSingularSystemText =
    "backward pass: the derivative system could not be factorised at this solution (a pivot is zero or "
    "not finite); the problem is numerically singular or its data too large to differentiate";

// Whether the dense Jacobians of the PSD cones hold at most (1830)² entries, those of one cone of
// order 60: their system factorises in seconds at most.
bool dense_psd_affordable(std::span<const cones::SupportedConeT> specs) {
  double entries = 0.0;
  for (const cones::SupportedConeT& c : specs) {
    if (const auto* psd = std::get_if<cones::PSDTriangleConeT>(&c)) {
      const double dim = static_cast<double>(psd->n) * static_cast<double>(psd->n + 1) / 2.0;
      entries += dim * dim;
    }
  }
  return entries <= 1830.0 * 1830.0;
}

// The pass's refusal: its documented text, then why in parentheses.
Unexpected<solver::SolverError> inaccurate_gradients(const std::string& why) {
  return solver::bad_input_data(std::string(kInaccurateGradientsText) + " (" + why + ")");
}

// The refusal where a row's two readings differentiate to gradients `apart` (relative) from each other
// and the answer does not tell which reading is its own.
Unexpected<solver::SolverError> ambiguous_row(double apart) {
  return inaccurate_gradients("a row's activity is ambiguous there: its two readings' gradients differ by " +
                              fmt_exp(apart, 1) + " relative");
}

// Brings B to unit rows and columns, factorises the regularised system with the solver's own LDL
// backend (direct_solve_method) or refactors the cache's, and solves it refined and checked.
// How closely a solution of the system meets it (see DerivativeSolution): its residual relative to
// the right-hand side, its componentwise backward error, and its size over the regularised
// solution's (its growth).
struct SystemAccuracy {
  double residual = 0.0;
  double componentwise = 0.0;
  double growth = 1.0;
  // Zero and nonnegative rows alone: the Newton step onto the reading's face in x, relative to x's
  // size (at least 1; 0 where the step was not solved), the share of the face's residual it leaves
  // unmet, the nonnegative rows whose slack or multiplier the face's own point leaves below zero
  // beyond rounding and the least relative margin of any (face_point_margins), and, where the step is
  // above kMaxFaceStep, whether that point is feasible, and so optimal.
  double face_step = 0.0;
  bool face_step_solved = false;
  double face_unmet = 0.0;  // of the step, and against the residual's terms (ForwardStepSolution)
  double face_unmet_terms = 0.0;
  std::vector<std::size_t> face_violations;
  double face_margin = std::numeric_limits<double>::infinity();  // the least (face_point_margins)
  bool face_point_optimal = false;
  // Of a reading holding its other cones wholly inactive: whether the face's point holds their slacks
  // inside them (inactive_cones_inside).
  bool inactive_cones_inside = false;
};

// The residual f of the optimality conditions at the system's point, and the step t of B·t = f
// solve_system then also takes with its factorisation (nothing where it could not be solved).
struct ForwardStep {
  std::vector<double> f;
  std::vector<double> terms;  // the magnitudes of the terms f sums
  std::optional<ForwardStepSolution> step;
};

// `accuracy`, when given, receives that of the solution; `forward`, when given, its step (of a system
// solved to accuracy).
Expected<std::vector<double>, SolverError> solve_system(DerivativeSystem& sys, BackwardLdlCache* cache,
                                                        std::string_view ldl_method,
                                                        SystemAccuracy* accuracy = nullptr,
                                                        ForwardStep* forward = nullptr) {
  const DerivativeScaling scaling = scale_derivative_system(sys);
  std::unique_ptr<linalg::LdlSolver> own;
  linalg::LdlSolver* ldl = nullptr;
  if (cache == nullptr) {
    linalg::LdlSettings settings;
    settings.direct_solve_method = std::string(ldl_method);
    own = linalg::ldl_solver_constructor(ldl_method)(sys.K, augmented_signs(sys.K.n / 2), settings, std::nullopt);
    ldl = own.get();
  } else {
    check_eq(sys.K.nnz(), cache->matrix.nnz(), "backward cache: derivative matrix entries");
    std::vector<std::uint64_t> all(sys.K.nnz());
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    cache->ldl->update_values(all, sys.K.nzval);
    std::copy(sys.K.nzval.begin(), sys.K.nzval.end(), cache->matrix.nzval.begin());
    ldl = cache->ldl.get();
  }
  if (!ldl->refactor()) return solver::bad_input_data(kSingularSystemText);
  DerivativeSolution solved = solve_scaled_derivative_system(sys, scaling, *ldl);
  if (accuracy != nullptr) {
    *accuracy = SystemAccuracy{};
    accuracy->residual = solved.residual;
    accuracy->componentwise = solved.componentwise;
    accuracy->growth = solved.growth;
  }
  if (!solved.accurate) {
    // Met, but along a direction singular to the answer's accuracy.
    if (solved.residual <= kDerivativeResidualTolerance) {
      return inaccurate_gradients("singular to the answer's accuracy: the refined solution is " +
                                  fmt_exp(solved.growth, 1) + " times the regularised one");
    }
    return inaccurate_gradients("relative residual " + fmt_exp(solved.residual, 1));
  }
  if (forward != nullptr) forward->step = solve_forward_step(sys, scaling, *ldl, forward->f, forward->terms);
  return std::move(solved.w);
}

// From internal to caller scaling, in place.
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

// A and b back to the caller's rows when presolve removed some (the removed rows get 0).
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

// Blocks at a placeholder point: their kinds, hence the pattern, do not depend on the point.
DerivativeSystem placeholder_system(const solver::DefaultSolver& s) {
  const solver::ProblemData& d = s.data;
  const std::size_t n = d.n, m = d.m;
  const std::size_t L = cones::direct_x_length(d.dir_cones);
  const std::vector<double> zeros_n(n, 0.0), zeros_m(m, 0.0), zeros_L(L, 0.0);
  const auto blocks = cones::cone_derivative_blocks(zeros_m, zeros_m, d.cone_specs, false, 0.0);
  const auto xblocks = cones::xcone_derivative_blocks(zeros_n, zeros_L, d.dir_cones, false, 0.0);
  const EmbeddingColumn column = build_embedding_column(d.P, d.q, d.b, zeros_n);
  const std::vector<double> g(n + 2 * m + L + 1, 0.0);
  return build_derivative_matrix(d.P, d.A, d.q, d.b, d.cone_specs, blocks, d.dir_cones, xblocks, column, g, false);
}

// The answer of a decomposed solver on the rows the analysis saw (presolve's kept rows): s, and z
// completed even when the answer returned leaves the duals outside the cliques at 0 (the completion
// is the dual of the problem as given).
struct AnswerAsGiven {
  std::vector<double> s, z;
};
AnswerAsGiven answer_as_given(const solver::DefaultSolver& s) {
  const std::vector<std::size_t> rows = internal_rows(*s.undecomposed);
  AnswerAsGiven out{std::vector<double>(rows.size()), std::vector<double>(rows.size())};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.s[i] = s.solution.s[rows[i]];
    out.z[i] = s.solution.z[rows[i]];
  }
  if (!s.settings.chordal_decomposition_complete_dual) {
    // The iterate stays in the decomposed layout after the solve, unscaled like the answer.
    const solver::Variables& v = s.variables;
    chordal::ReversedIterate r =
        chordal::reverse_decomposition(*s.data.chordal, v.x, v.s, v.z, v.z_x, s.data.cone_specs,
                                       s.settings.chordal_decomposition_compact, /*complete_dual=*/true);
    check_eq(r.z.size(), rows.size(), "backward: one completed dual per kept row");
    out.z = std::move(r.z);
  }
  return out;
}

// A solver of the problem before decomposition holding the decomposed solver's answer (in the
// caller's layout, its dual completed), with the μ of that answer in its own scaling.
// Only what the pass reads is built: the problem equilibrated as a solve of it would be, its cones,
// the answer and the settings; no KKT system (whose dense PSD blocks would cost what the pass saves).
solver::DefaultSolver undecomposed_at_solution(const solver::DefaultSolver& s, const AnswerAsGiven& answer) {
  solver::DefaultSolver whole{};
  whole.data = *s.undecomposed;
  whole.settings = s.settings;
  whole.cones = cones::build_cone_set(whole.data.cone_specs);
  check_eq(whole.cones.numel, whole.data.m, "backward: cone set of the problem as given");
  solver::equilibrate(whole.data, whole.cones, whole.settings);
  whole.variables = solver::new_variables(whole.data.n, whole.data.m, cones::direct_x_length(whole.data.dir_cones));
  whole.solution = s.solution;
  whole.variables.z_x = s.variables.z_x;  // unscaled by the post-processing, as the pass reads it
  whole.info.status = s.info.status;
  const solver::ProblemData& d = whole.data;
  const std::vector<std::size_t> rows = internal_rows(d);
  double sz = 0.0;
  for (std::size_t i = 0; i < d.m; ++i) {
    whole.solution.z[rows[i]] = answer.z[i];
    sz += (answer.s[i] * d.equilibration.E[i]) * (d.equilibration.c * answer.z[i] * d.equilibration.Einv[i]);
  }
  whole.info.mu = whole.cones.degree == 0 ? sz : sz / static_cast<double>(whole.cones.degree);
  return whole;
}

// dz in the caller's rows, with the rows of entries in no clique cleared when the answer leaves
// their dual at 0 (no completion): that 0 depends on no data.
std::vector<double> upstream_dz_of_answer(const solver::DefaultSolver& s, std::span<const double> dz) {
  std::vector<double> out(dz.begin(), dz.end());
  if (s.settings.chordal_decomposition_complete_dual) return out;
  const std::vector<std::uint8_t> outside = chordal::rows_outside_cliques(*s.data.chordal);
  const std::vector<std::size_t> rows = internal_rows(*s.undecomposed);
  check_eq(outside.size(), rows.size(), "backward: one flag per kept row");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (outside[i] != 0) out[rows[i]] = 0.0;
  }
  return out;
}

}  // namespace

Expected<void, SolverError> check_finite_upstream(std::string_view name, std::span<const double> v,
                                                  std::size_t first_index) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isfinite(v[i])) continue;
    const char* what = std::isnan(v[i]) ? "NaN" : v[i] > 0.0 ? "inf" : "-inf";
    return solver::bad_input_data("upstream gradient " + std::string(name) + "[" + std::to_string(first_index + i) + "] is " + what +
                                  "; upstream gradients must be finite");
  }
  return {};
}

bool is_inaccurate_gradients(const SolverError& error) {
  const auto* bad = std::get_if<solver::BadInputData>(&error.value);
  return bad != nullptr && bad->message.starts_with(kInaccurateGradientsText);
}

Expected<void, SolverError> check_solved_for_backward(const solver::DefaultSolver& s) {
  const std::uint32_t st = s.info.status;
  if (st == static_cast<std::uint32_t>(solver::SolverStatus::Solved) ||
      st == static_cast<std::uint32_t>(solver::SolverStatus::AlmostSolved))
    return {};
  return solver::bad_input_data(std::string("backward pass needs a solution with status Solved or AlmostSolved, got ") +
                                solver::solver_status_name(st));
}

BackwardLdlCache new_backward_ldl_cache(const solver::DefaultSolver& solver, std::string_view ldl_method) {
  BackwardLdlCache cache;
  DerivativeSystem sys = placeholder_system(solver);
  cache.matrix = std::move(sys.K);
  cache.dir_cones = solver.data.dir_cones;
  for (const cones::SupportedXConeT& x : cache.dir_cones) {
    const std::vector<std::size_t>& idx = cones::indices_of(x);
    cache.dir_indices.emplace_back(idx.begin(), idx.end());
  }
  linalg::LdlSettings settings;
  settings.direct_solve_method = std::string(ldl_method);
  cache.ldl = linalg::ldl_solver_constructor(ldl_method)(cache.matrix, augmented_signs(cache.matrix.n / 2), settings,
                                                         std::nullopt);
  cache.n = solver.data.n;
  cache.m = solver.data.m;
  return cache;
}

DiffMethod resolve_diff_method(const solver::DefaultSolver& solver, DiffMethod requested) {
  if (requested == DiffMethod::Smoothed) return DiffMethod::Smoothed;
  if (requested != DiffMethod::Auto) return DiffMethod::Exact;
  if (!every_cone_has_smoothed_block(solver)) return DiffMethod::Exact;
  return solver.info.mu >= kAutoSmoothingMinMu ? DiffMethod::Smoothed : DiffMethod::Exact;
}

namespace {

// Whether row a of a cone's block D vanishes together with column a: the rows of a cone inactive at
// the point (s strictly inside, z = 0, D = 0), and the inactive rows of a nonnegative cone.
std::vector<bool> vanishing_rows(const cones::ConeDerivativeBlock& block) {
  const std::size_t k = cones::block_order(block);
  std::vector<bool> out(k, false);
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        for (std::size_t a = 0; a < k; ++a) {
          if constexpr (std::is_same_v<B, cones::ZeroBlock>) {
            out[a] = true;
          } else if constexpr (std::is_same_v<B, cones::DiagonalBlock>) {
            out[a] = b.diag[a] == 0.0;
          } else if constexpr (std::is_same_v<B, cones::DenseBlock>) {
            bool zero = true;
            for (std::size_t j = 0; j < k && zero; ++j) {
              zero = b.values[a * k + j] == 0.0 && b.values[j * k + a] == 0.0;
            }
            out[a] = zero;
          } else if constexpr (std::is_same_v<B, cones::SocSparseBlock>) {
            out[a] = b.diag[a] == 0.0 && b.c1 * b.u[a] == 0.0 && b.c2 * b.v[a] == 0.0;
          } else if constexpr (std::is_same_v<B, cones::PsdEigenBlock>) {
            out[a] = b.diag == 0.0 && b.side.empty();  // D = 0: no eigenvalue is nonnegative
          } else {
            out[a] = b.diag[a] == 0.0 && b.left1[a] == 0.0 && b.right1[a] == 0.0 && b.left2[a] == 0.0 &&
                     b.right2[a] == 0.0 && b.sigma * b.w[a] == 0.0;
          }
        }
      },
      block);
  return out;
}

// Whether every row of a cone's block vanishes (the cone read wholly inactive).
bool block_vanishes(const cones::ConeDerivativeBlock& block) {
  const std::vector<bool> rows = vanishing_rows(block);
  return std::all_of(rows.begin(), rows.end(), [](bool r) { return r; });
}

// On a row whose block row and column vanish (a cone inactive at the point: s strictly inside,
// z = 0, D = 0; an inactive nonnegative row) the slack variable v_i enters B only in its own z row,
// so the system fixes that row's multiplier, r_z,i = dŝ_i, by itself. Its other entries, Â_i in the
// x columns, then only carry a known term, which moves to the right-hand side: g_x −= Â_iᵀ·dŝ_i.
// Left in B they would couple a row of Â to the x columns through a slack of unit weight, a
// coupling as far from unit size as the equilibration left that row (a cone's rows share one
// scale, so one small entry lifts them all). The elimination is exact; the entries stay stored
// (as zeros) for the pattern. Â with the vanishing rows' entries zeroed, or nothing (and no copy
// of Â) when no row vanishes.
std::vector<bool> vanishing_mask(std::span<const cones::ConeDerivativeBlock> blocks, std::size_t m) {
  std::vector<bool> vanish;
  vanish.reserve(m);
  for (const cones::ConeDerivativeBlock& block : blocks) {
    const std::vector<bool> rows = vanishing_rows(block);
    vanish.insert(vanish.end(), rows.begin(), rows.end());
  }
  check_eq(vanish.size(), m, "backward: blocks tile the rows");
  return vanish;
}

std::optional<linalg::CscMatrix> eliminate_vanishing_rows(const linalg::CscMatrix& A_in, const std::vector<bool>& vanish,
                                                          std::span<const double> ds, std::vector<double>& g) {
  const std::size_t n = A_in.n;
  check(n < g.size(), "backward: right-hand side shorter than the system");
  if (std::find(vanish.begin(), vanish.end(), true) == vanish.end()) return std::nullopt;
  linalg::CscMatrix A = A_in;
  for (std::uint64_t j = 0; j < A.n; ++j) {
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      const std::uint64_t i = A.rowval[k];
      if (!vanish[i]) continue;
      g[j] -= A.nzval[k] * ds[i];
      A.nzval[k] = 0.0;
    }
  }
  return A;
}

// A cone's block within this of the identity (entry by entry) is the identity: the projection's
// derivative is exactly I wherever the point lies inside the dual cone (a cone wholly active, its
// slack ≡ 0 near the answer), and a block computed there differs from it by rounding alone.
constexpr double kIdentityBlockTolerance = 1e-10;

// The identity of a block's own kind, its pattern kept (the entries it drops stay stored as zeros):
// what a cone read wholly inside the dual cone contributes in any units.
void set_identity(cones::ConeDerivativeBlock& block) {
  std::visit(
      [](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, cones::DiagonalBlock>) {
          std::fill(b.diag.begin(), b.diag.end(), 1.0);
        } else if constexpr (std::is_same_v<B, cones::DenseBlock>) {
          std::fill(b.values.begin(), b.values.end(), 0.0);
          for (std::size_t i = 0; i < b.order; ++i) b.values[i * b.order + i] = 1.0;
        } else if constexpr (std::is_same_v<B, cones::SocSparseBlock>) {
          std::fill(b.diag.begin(), b.diag.end(), 1.0);
          std::fill(b.u.begin(), b.u.end(), 0.0);
          std::fill(b.v.begin(), b.v.end(), 0.0);
          b.c1 = b.c2 = 0.0;
        } else if constexpr (std::is_same_v<B, cones::GenPowerSparseBlock>) {
          std::fill(b.diag.begin(), b.diag.end(), 1.0);
          for (std::vector<double>* v : {&b.left1, &b.right1, &b.left2, &b.right2, &b.w})
            std::fill(v->begin(), v->end(), 0.0);
          b.sigma = 0.0;
        } else if constexpr (std::is_same_v<B, cones::PsdEigenBlock>) {
          b.diag = 1.0;
          b.side.clear();
          b.gamma.clear();
        }
      },
      block);
}

// Whether the block is the identity to rounding; if so, it is made exactly that (set_identity).
bool snap_identity_block(cones::ConeDerivativeBlock& block) {
  auto near_one = [](std::span<const double> d) {
    return std::all_of(d.begin(), d.end(), [](double e) { return std::fabs(e - 1.0) <= kIdentityBlockTolerance; });
  };
  auto largest = [](std::span<const double> v) {
    double out = 0.0;
    for (double e : v) out = std::fmax(out, std::fabs(e));
    return out;
  };
  const bool identity = std::visit(
      [&](const auto& b) -> bool {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, cones::ZeroBlock>) {
          return false;
        } else if constexpr (std::is_same_v<B, cones::DiagonalBlock>) {
          return !b.diag.empty() && near_one(b.diag);
        } else if constexpr (std::is_same_v<B, cones::DenseBlock>) {
          const std::size_t k = b.order;
          if (k == 0) return false;
          for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
              if (!(std::fabs(b.values[i * k + j] - (i == j ? 1.0 : 0.0)) <= kIdentityBlockTolerance)) return false;
            }
          }
          return true;
        } else if constexpr (std::is_same_v<B, cones::SocSparseBlock>) {
          const double u = largest(b.u), v = largest(b.v);
          return !b.diag.empty() && near_one(b.diag) && std::fabs(b.c1) * u * u <= kIdentityBlockTolerance &&
                 std::fabs(b.c2) * v * v <= kIdentityBlockTolerance;
        } else if constexpr (std::is_same_v<B, cones::GenPowerSparseBlock>) {
          const double w = largest(b.w);
          return !b.diag.empty() && near_one(b.diag) &&
                 largest(b.left1) * largest(b.right1) <= kIdentityBlockTolerance &&
                 largest(b.left2) * largest(b.right2) <= kIdentityBlockTolerance &&
                 std::fabs(b.sigma) * w * w <= kIdentityBlockTolerance;
        } else {
          return b.diag == 1.0 && b.side.empty();  // D = I: every eigenvalue nonnegative
        }
      },
      block);
  if (identity && !std::holds_alternative<cones::PsdEigenBlock>(block)) set_identity(block);
  return identity;
}

// Rows of a cone whose block is the identity (other than the zero and nonnegative cones, whose
// blocks are exact as built), the block made exactly that. Such a cone's slack is 0 near the answer:
// its row of Bᵀ for s reads r_z + r_s = dŝ, and with it the z row Â_i·r_x = dẑ_i, whatever dŝ
// is. The upstream dŝ then only moves r_s, which no gradient reads; left in the right-hand side it
// would set the system's size (a row ×1e12 beyond the equilibration's bounds has dŝ 1e24 times its
// other entries), and every check of the solution relative to it, while the part the gradients read
// is lost in its rounding. It is taken out exactly (see pass in gradients_at).
std::vector<bool> identity_rows(std::span<const cones::SupportedConeT> specs,
                                std::span<cones::ConeDerivativeBlock> blocks, std::size_t m) {
  std::vector<bool> rows(m, false);
  std::size_t o = 0;
  for (std::size_t c = 0; c < specs.size() && c < blocks.size(); ++c) {
    const std::size_t k = cones::numel(specs[c]);
    const cones::ConeKind kind = cones::kind(specs[c]);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && snap_identity_block(blocks[c])) {
      for (std::size_t i = o; i < o + k && i < m; ++i) rows[i] = true;
    }
    o += k;
  }
  return rows;
}

// The Newton step onto a reading's face (zero and nonnegative rows alone) is taken where it moves x
// by at most kMaxFaceStep of x's size, or where the face's point is feasible (face_point_feasible:
// it is then the answer). The multipliers may move by far more: at the default tolerances an
// inactive row of entries 1e6 kept a multiplier of 1e-3 whose terms the active rows' multipliers,
// 800 times their own size, balanced (x right to 3e-7, gradients 6e-4 off). Otherwise the reading is
// not the answer's. Measured at the default tolerances: seeded QPs with entries of 1e6 beside unit
// ones lay 4e-7 (relative) and less from their own faces, and 1e-2 to 0.6 from faces whose
// gradients came out 3e4 to 1e6 times off; Maros–Meszaros QPs lay up to 7e-6 from faces whose
// gradients were right to 1e-13 (up to 1e-4 from feasible ones), and 3e-5 to 3e-4 from infeasible
// faces whose gradients came out 0.15 to 96 off.
constexpr double kMaxFaceStep = 1e-5;
// The componentwise backward error of the derivative system above which a face (zero and
// nonnegative rows alone) is not the answer's: its equations are linear, and a reading's own face
// solves to rounding (1e-12 and below once refined). Rows of entries 1e6 read active at the
// default tolerances (slack 1 and multiplier 1e-3 left by the solve) made a face of more active
// rows than variables, whose system met only 1e-6 of its terms at a relative residual of 6e-7,
// within the general tolerance; every gradient came out 0.7 to 1 off.
constexpr double kFaceComponentwise = 1e-10;

// The share of a face's residual its Newton step may leave unmet (ForwardStepSolution) and still
// place the face: a reading's own face solves to rounding, or, where its system is nearly singular in
// the pass's units, leaves part of the residual along that direction (right gradients of seeded QPs
// with rows ×1e-6 and entries of 1e3: 5e-2 and 0.5 unmet at a solution grown 2e8 to 1e9 times). Where
// the backward solution stays within kDeterminedGrowth of its regularised one, a step that leaves
// more unmet, and more than kFaceUnmetRounding of the terms the residual sums, met a face the answer
// is not on: more rows read active than their multipliers can balance (QPs of two and three variables
// read at as many or more active rows of entries 1e6 beside unit ones: 0.36 to 0.52 unmet, 5e-13 to
// 1e-7 of the terms, every gradient 50 % to 100 % off). An answer on its face to rounding leaves only
// rounding unmet (two consistent rows on one variable: 7e-3 of the residual, 4e-19 of its terms).
constexpr double kFaceUnmet = 1e-3;
constexpr double kFaceUnmetRounding = 1e-14;

// Whether every cone is a zero or nonnegative one and no direct-x cone is given: the optimality
// conditions of a reading's face are then linear, with B their Jacobian at any point.
bool linear_faces(std::span<const cones::SupportedConeT> specs, std::span<const cones::SupportedXConeT> dir_cones) {
  return dir_cones.empty() && std::all_of(specs.begin(), specs.end(), [](const cones::SupportedConeT& c) {
           const cones::ConeKind k = cones::kind(c);
           return k == cones::ConeKind::Zero || k == cones::ConeKind::Nonnegative;
         });
}

// The residual, in B's row order (derivative_matrix.hpp), of the optimality conditions B is the
// Jacobian of at (x, s, z) with diagonal blocks D: P̂x + q̂ + Âᵀz, Âx + s − b̂ and z − D·(z − s) (the
// projection onto the dual cone is D·v on the face its reading holds), τ's row 0. A row that
// vanishes is an equation of its own (its multiplier held at 0, Â's row out of the rest): 0 there.
std::vector<double> face_residual(const linalg::CscMatrix& P, const linalg::CscMatrix& A, std::span<const double> q,
                                  std::span<const double> b, std::span<const double> x, std::span<const double> s,
                                  std::span<const double> z, std::span<const cones::ConeDerivativeBlock> blocks,
                                  const std::vector<bool>& vanish, std::size_t N) {
  const std::size_t n = A.n, m = A.m;
  std::vector<double> f(N, 0.0);
  const std::span<double> fx(f.data(), n), fz(f.data() + n, m);
  std::copy(q.begin(), q.end(), fx.begin());
  linalg::csc_sym_mul_vec(P, fx, x, 1.0, 1.0);
  std::vector<double> z_kept(z.begin(), z.end());
  for (std::size_t i = 0; i < m; ++i) {
    if (vanish[i]) z_kept[i] = 0.0;
    fz[i] = s[i] - b[i];
  }
  linalg::csc_mul_and_tmul_vec(A, fz, x, fx, z_kept, 1.0);
  for (std::size_t i = 0; i < m; ++i) {
    if (vanish[i]) fz[i] = 0.0;
  }
  std::size_t o = 0;
  for (const cones::ConeDerivativeBlock& block : blocks) {
    const auto* diagonal = std::get_if<cones::DiagonalBlock>(&block);
    if (diagonal == nullptr) {  // a cone read wholly inactive: its rows vanish
      o += cones::block_order(block);
      continue;
    }
    for (std::size_t a = 0; a < diagonal->diag.size(); ++a, ++o) {
      if (!vanish[o]) f[n + m + o] = z[o] - diagonal->diag[a] * (z[o] - s[o]);
    }
  }
  return f;
}

// The magnitudes of the terms face_residual sums: it taken at |P̂|, |Â|, |q̂|, −|b̂|, |x|, |s| and |z|
// (a block of D = 1 gives |z| − (|z| − |s|) = |s|, of D = 0 |z|).
std::vector<double> face_residual_terms(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                        std::span<const double> q, std::span<const double> b,
                                        std::span<const double> x, std::span<const double> s,
                                        std::span<const double> z, std::span<const cones::ConeDerivativeBlock> blocks,
                                        const std::vector<bool>& vanish, std::size_t N) {
  auto magnitudes = [](std::span<const double> v, double sign) {
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = sign * std::fabs(v[i]);
    return out;
  };
  linalg::CscMatrix P_abs = P, A_abs = A;
  for (double& e : P_abs.nzval) e = std::fabs(e);
  for (double& e : A_abs.nzval) e = std::fabs(e);
  return face_residual(P_abs, A_abs, magnitudes(q, 1.0), magnitudes(b, -1.0), magnitudes(x, 1.0), magnitudes(s, 1.0),
                       magnitudes(z, 1.0), blocks, vanish, N);
}

// Âx at a face's point x − t, and per row the sum of its terms |Â_ij·x_j|: computed once per face's
// point, for face_point_margins and inactive_cones_inside.
struct FacePointRows {
  std::vector<double> ax, terms;
};
FacePointRows face_point_rows(const linalg::CscMatrix& A, std::span<const double> x, std::span<const double> t) {
  FacePointRows rows{std::vector<double>(A.m, 0.0), std::vector<double>(A.m, 0.0)};
  for (std::uint64_t j = 0; j < A.n; ++j) {
    const double xj = x[j] - t[j];
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      rows.ax[A.rowval[k]] += A.nzval[k] * xj;
      rows.terms[A.rowval[k]] += std::fabs(A.nzval[k] * xj);
    }
  }
  return rows;
}

// A slack or multiplier of the face's point this far below zero (relative to its row's terms, or to
// the largest multiplier) is rounding.
constexpr double kFaceFeasibility = 1e-9;

// The margin by which the point of a reading's face, (x, z) less the Newton step t (face_residual),
// keeps each nonnegative row in its cone, relative: a row read inactive its slack b̂ − Âx over its
// terms, one read active its multiplier over the largest multiplier; +∞ for the other rows. Where no
// margin lies below zero beyond rounding the point meets every optimality condition, and is the answer
// however far the answer as computed lies from it (a QP of P conditioned 1e6 Solved at the default
// tolerances with x 4e-3 off its unconstrained minimum).
std::vector<double> face_point_margins(const linalg::CscMatrix& A, const FacePointRows& rows, std::span<const double> b,
                                       std::span<const double> z, std::span<const double> t,
                                       std::span<const cones::SupportedConeT> specs,
                                       std::span<const cones::ConeDerivativeBlock> blocks,
                                       const std::vector<bool>& vanish) {
  const std::size_t n = A.n, m = A.m;
  const std::vector<double>& ax = rows.ax;
  const std::vector<double>& terms = rows.terms;
  double zmax = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (!vanish[i]) zmax = std::fmax(zmax, std::fabs(z[i] - t[n + i]));
  }
  std::vector<double> margins(m, std::numeric_limits<double>::infinity());
  std::size_t o = 0;
  for (std::size_t c = 0; c < blocks.size(); ++c) {
    const bool nonneg = cones::kind(specs[c]) == cones::ConeKind::Nonnegative;
    if (!nonneg) {
      o += cones::block_order(blocks[c]);
      continue;
    }
    const auto& diag = std::get<cones::DiagonalBlock>(blocks[c]).diag;
    for (std::size_t a = 0; a < diag.size(); ++a, ++o) {
      // A row whose terms (or every multiplier) vanish lies on its cone's boundary: margin 0.
      if (vanish[o]) {
        const double size = terms[o] + std::fabs(b[o]);
        margins[o] = size > 0.0 ? (b[o] - ax[o]) / size : 0.0;
      } else if (diag[a] == 1.0) {
        margins[o] = zmax > 0.0 ? (z[o] - t[n + o]) / zmax : 0.0;
      }
    }
  }
  return margins;
}

// Whether the blocks of every cone but the zero and nonnegative ones vanish wholly (read inactive).
bool others_vanish(std::span<const cones::SupportedConeT> specs, std::span<const cones::ConeDerivativeBlock> blocks) {
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const cones::ConeKind kind = cones::kind(specs[c]);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && !block_vanishes(blocks[c])) return false;
  }
  return true;
}

// How far inside its cone, as a share of its rows' terms, a slack read inactive must lie at a face's
// point (inactive_cones_inside): a point exact to rounding places it to a few 1e-16 of them.
constexpr double kInsideMargin = 1e-12;

// Whether the point of a face (x less the Newton step t) holds the slack b̂ − Âx of every cone but the
// zero and nonnegative ones inside the cone: the projection onto the dual cone vanishes, with its
// derivative, at −s exactly where s lies in the cone's interior (a multiplier of 0 is then optimal).
bool inactive_cones_inside(const FacePointRows& rows, std::span<const double> b,
                           std::span<const cones::SupportedConeT> specs) {
  const std::vector<double>& ax = rows.ax;
  const std::vector<double>& terms = rows.terms;
  std::size_t o = 0;
  for (const cones::SupportedConeT& spec : specs) {
    const std::size_t k = cones::numel(spec);
    const cones::ConeKind kind = cones::kind(spec);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative) {
      // The slack less kInsideMargin of its largest row's terms along the cone's central point e must
      // still lie inside: a slack nearer the boundary than the rounding of b̂ − Âx is not held inside.
      std::vector<double> v(k), e(k), unused(k);
      cones::unit_initial_point(cones::make_cone(spec), e, unused);
      double size = 0.0;
      for (std::size_t a = 0; a < k; ++a) size = std::fmax(size, terms[o + a] + std::fabs(b[o + a]));
      for (std::size_t a = 0; a < k; ++a) v[a] = ax[o + a] - b[o + a] + kInsideMargin * size * e[a];
      if (!block_vanishes(cones::projection_derivative_exact(spec, v))) return false;
    }
    o += k;
  }
  return true;
}

// The units of the exact system. The exact blocks read the point at v = ẑ − ŝ, which compares a
// slack with a multiplier: in balanced units the two sides of a complementary pair are told apart
// by far more than the solve's tolerance, in arbitrary ones they are not (a row of size 1e-6 has
// its slack 1e6 times smaller than its multiplier, and an inactive row computed with z = 4e-6 and
// s = 7e-7 read as active; a cost of size 1e12 makes every multiplier 1e12 times larger). So:
// - the cost (P̂, q̂, and with it every multiplier) is brought to a largest entry near 1 (κ);
// - a nonnegative row's block is 0 or 1 by the sign of v. No one unit reads every row right: the
//   solve's units leave a row the equilibration could not bring to size (its bounds) far off
//   balance; its largest entry misleads where that entry sits in a column the equilibration
//   scaled down (an inactive row with slack 0.05 and multiplier 3e-21 in the solve's units, whose
//   largest entry 8.6e9 beside terms of 2.4e4 reads it active); the units in which slack and
//   multiplier are shares of their own equations (invariant_reading), which no scaling changes,
//   cannot tell a slack of 1e-7 of its row's terms from a multiplier left at 1e-6 of the
//   objective. The row is read at the median of the three factors (1, its largest entry's, the
//   shares'), which reads it as two of them do;
// - with the equilibration on, a zero or nonnegative row stays in the solve's units in the system
//   (the upstream gradients keep the sizes the equilibration gave them). With it off, the solve's
//   units are the caller's, which may leave a row far from the size of the cone's unit entries
//   beside it: the row is moved to the median of three factors too, 1 (the caller's), its largest
//   entry's, and the one that brings the nonzero side of its pair (the slack of an inactive row,
//   the multiplier of an active one or of an equality, in the caller's units of the cost: κ, set
//   by the largest entry of q̂, carries that of Â with it) to size 1. A row of uniformly small
//   entries moves (two say so); a row of unit entries and one of 1e6, whose pair is of unit size,
//   stays (moved to its largest entry, its other entries shrink to 1e-6 beside the unit ones of
//   its block, and the system loses the six orders of magnitude its columns could not restore);
// - any other cone's block depends on the balance of s and z, and the absolute margins of the
//   blocks (1e-6 inside a cone, 1e-8 on a face) on their size: its rows are brought to units in
//   which the side it is read on (as a nonnegative row is, by the median of three factors) has
//   size at least 1, and the system is built in them (cone_factor).
// The system is the same in any such units at an exact solution: s·F, z·κ/F, rows of Â·F, P̂·κ.
// Factors within 16 of 1 are 1, and so is a factor the data's range cannot carry (an entry of
// 1e-300).
struct ExactUnits {
  std::vector<double> row;   // F per row in the system; empty when every one is 1
  std::vector<double> sign;  // per zero or nonnegative row, its reading's factor over F; empty when all 1
  double cost = 1.0;         // κ
  // Nonnegative rows whose side the point does not decide (see exact_units), in increasing order.
  std::vector<std::size_t> ambiguous;
  // Cones (other than zero and nonnegative) whose side the point does not decide: (offset, length).
  std::vector<std::pair<std::size_t, std::size_t>> ambiguous_cones;
  // Whether some wholly active cone's rows are at their largest entries' factors (see exact_units).
  bool active_moved = false;
  // Cones (other than zero and nonnegative) read wholly inside the dual cone, whose block is the
  // identity in any units, with factors of their own per row (see rowwise_factors).
  struct IdentityCone {
    std::size_t cone = 0;  // its index in the cone list (and among the blocks)
    std::size_t offset = 0, length = 0;
  };
  std::vector<IdentityCone> identity_cones;
  // Nonnegative rows whose side the units read against the shares' weaker dissent, in increasing order.
  std::vector<std::size_t> weakly_ambiguous;
  bool none() const { return row.empty() && cost == 1.0; }
};

// Balances (multiplier over slack at a unit factor) within this factor of 1 are weak evidence of a
// nonnegative row's side; beyond kFirmBalance they are firm.
constexpr double kWeakBalance = 10.0;
constexpr double kFirmBalance = 100.0;
// A reading within this factor of balance against which the invariant shares dissent beyond
// kWeakBalance is in doubt too, more weakly (see gradients_at).
constexpr double kWeakDissent = 1e3;
// The largest relative difference (per gradient, in the ∞-norm) between the gradients of the two
// readings of the doubtful rows at which the answer is taken as not depending on them: that of the
// derivative system's own check.
constexpr double kReadingAgreement = 1e-6;
// Doubtful rows up to this many are each read on their other side alone; more are flipped together.
constexpr std::size_t kMaxSeparateReadings = 8;

// Units within 2^4 of the solve's are left as they are: the balance the equilibration (or the
// caller) set is kept wherever it is not far off.
constexpr double kUnitSlack = 4.0;

double unit_factor(double largest) {
  if (!(largest > 0.0) || !std::isfinite(largest) || std::fabs(std::log2(largest)) <= kUnitSlack) return 1.0;
  const double f = std::exp2(std::round(-std::log2(largest)));
  return std::isfinite(f) && f > 0.0 ? f : 1.0;
}

double median_of_three(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The factor that brings the side a cone is read on at factor f (its slack at f against its
// multiplier at 1/f) up to size 1 where it lies below; f itself otherwise.
double read_side_to_unit(double slack, double mult, double f) {
  if (slack * f >= mult / f) return slack * f < 1.0 ? unit_factor(slack) : f;
  return mult / f < 1.0 ? 1.0 / unit_factor(mult) : f;
}

// A balance (multiplier over slack) this many decades from 1 is firm evidence of a cone's side.
constexpr double kFirmDecades = 3.0;
// A cone's balance read within this many decades of 1 in one of the three units of cone_factor is
// weak evidence of its side.
constexpr double kWeakConeDecades = 2.0;

// log10 of a cone's balance (multiplier over slack) with its rows at factor f: above 0 it reads
// active, below inactive.
double balance_decades(double slack, double mult, double f) {
  return std::log10(mult / slack) - 2.0 * std::log10(f);
}

// The stationarity share (multiplier_shares) from which a cone's multiplier overrules the caller's
// units in cone_factor. Measured with the equilibration off on seeded problems (entries of 1e±6, data
// at 1e±12): the wholly active cones carried 0.02 to 1, the leftover multipliers of inactive cones
// beside them 6e-4 at most.
constexpr double kOverrulingShare = 1e-2;

// The factor of a cone's rows. Without the equilibration the solve's units are the caller's, and
// the larger of the cone's slack and multiplier (the latter in the cost's units) there is brought
// to size 1, unless the invariant shares and the largest entry both read the cone firmly (by more
// than kFirmDecades) on the other side, and the caller's units read it no more firmly than they do
// by more than kFirmDecades: then it is read on their side, at the median of the three factors.
// Wholly active cones with entries of 1e6 (slack 1.7e-6 against multiplier 9.5e-7 in the cost's
// units, active by 10^12 in theirs) read inactive gave dq 10^7 times too large; with rows x1e12 too
// (slack 1.9 against 1.9e-18, inactive by 10^18 in the caller's units, active by 10^19 in theirs)
// 10^8 times; an inactive PSD cone, rows x1e-12, read active at a balance of 3 against 10^-17 in
// theirs, gave every gradient half the true one.
// With it, the cone is read in three units: the solve's, its invariant shares' (as for a
// nonnegative row, over the cone's largest row terms; 0 where there are none) and its largest entry
// of Â's: on the side of their median, unless the one that dissents from the other two reads firmly
// where they read weakly (by more than kFirmDecades), then on its side; and that side is brought up
// to size 1 if it lies below, for the blocks' absolute margins. Each unit alone misleads somewhere:
// the larger side brought to 1 where the complementarity is far from small in the solve's units (an
// inactive cone with slack 133 and multiplier 0.01, rows ×1e-12 beyond the equilibration's bounds,
// has its multiplier at 1.3 with its slack at 1); the solve's units where both are near 0 in them
// (slack 1.7e-8 against multiplier 1.6e-7, an inactive cone whose shares read it inactive by 1e3);
// the shares and the largest entry where a row's terms cancel (entries of 1e6 beside a slack of 1:
// balances of 30 to 900 the wrong way, against 1e-10 in the solve's). In the caller's units a firm
// reading misleads as often as not (inactive cones read right at 1e-10 against shares and an entry
// that read them weakly active, an active cone read wrong at 3e-12).
// A firm reading of the caller's units is also overruled beyond that margin where the shares and the
// largest entry read the cone active and its multiplier carries kOverrulingShare or more of its
// columns' stationarity terms (`carries`), which an inactive cone's leftover multiplier does not at an
// accurate answer: wholly active cones, entries of 1e6 and rows ×1e12 (entries up to 1e18), leave a
// slack of rounding (7.7e3 beside row terms of 1e18) against a multiplier of 4.8e-19 in the cost's
// units, inactive by 10^22 in the caller's units, active by 10^15 in the shares' and the largest
// entry's: read inactive, the cone's rows dropped out of the system and dq came out 10^6 times off.
double cone_factor(double slack, double mult, double invariant, double largest, bool equilibrated,
                   bool carries = false) {
  if (!equilibrated) {
    if (invariant > 0.0 && slack > 0.0 && mult > 0.0) {
      const double at_caller = balance_decades(slack, mult, 1.0);
      const double at_invariant = balance_decades(slack, mult, invariant);
      const double at_largest = balance_decades(slack, mult, largest);
      const bool against =
          (at_invariant >= 0.0) == (at_largest >= 0.0) && (at_caller >= 0.0) != (at_invariant >= 0.0);
      const double theirs = std::fmin(std::fabs(at_invariant), std::fabs(at_largest));
      const bool overruled = std::fabs(at_caller) - theirs <= kFirmDecades || (carries && at_invariant >= 0.0);
      if (against && theirs > kFirmDecades && overruled)
        return read_side_to_unit(slack, mult, median_of_three(1.0, invariant, largest));
    }
    return slack >= mult ? unit_factor(slack) : 1.0 / unit_factor(mult);
  }
  if (!(invariant > 0.0)) return read_side_to_unit(slack, mult, largest);
  const std::array<double, 3> factor{1.0, invariant, largest};
  double f = median_of_three(factor[0], factor[1], factor[2]);
  if (slack > 0.0 && mult > 0.0) {
    std::array<double, 3> decades{};  // log10 of the balance at each factor
    for (std::size_t j = 0; j < 3; ++j) decades[j] = balance_decades(slack, mult, factor[j]);
    for (std::size_t d = 0; d < 3; ++d) {
      const double a = decades[(d + 1) % 3], b = decades[(d + 2) % 3];
      const bool lone = (a >= 0.0) == (b >= 0.0) && (decades[d] >= 0.0) != (a >= 0.0);
      if (lone && std::fabs(decades[d]) - std::fmax(std::fabs(a), std::fabs(b)) > kFirmDecades) f = factor[d];
    }
  }
  return read_side_to_unit(slack, mult, f);
}

// A cone's slack and multiplier whose cosine is at least this lie both well inside their cones
// (a pair on a face is complementary: its cosine is near 0).
constexpr double kInteriorCosine = 0.1;

// Whether a cone's side may be in doubt: its slack and multiplier both well inside their cones (the
// cone is read wholly active or wholly inactive, and the solve left the other side small but not 0)
// and some unit of cone_factor (the solve's, the invariant shares', the largest entry's) reads
// their balance weakly (exact_units then keeps those whose multiplier carries next to none of its
// columns' stationarity terms, see multiplier_shares). Every unit may read such a cone on one side
// and the answer lie on the other: an inactive PSD cone, rows ×1e-12 beyond the equilibration's
// bounds, whose slack of 1.6e-8 against a multiplier of 2.2e-5 all three read active (by 10^3.1,
// 10^1.1 and 10^3.1), gave every gradient half the true one; so did one with the equilibration off,
// read active in the caller's units at a balance of 3 (slack 1.4e-12, multiplier 4.4e-12) where its
// shares and largest entry read it inactive by 10^17; an inactive exponential cone read active at
// its largest entry's balance of 3 (the solve's units reading it inactive by 10^5, just short of
// overruling) gave gradients of 0.
bool cone_in_doubt(double slack, double mult, double invariant, double largest, double cosine) {
  if (!(slack > 0.0) || !(mult > 0.0) || !(invariant > 0.0) || !(cosine >= kInteriorCosine)) return false;
  for (double f : {1.0, invariant, largest}) {
    if (std::fabs(balance_decades(slack, mult, f)) <= kWeakConeDecades) return true;
  }
  return false;
}

// The multiplier's share of the stationarity equations at or above which a cone is active beyond
// doubt: an inactive cone's leftover multiplier moves x by its share, which an answer accurate to
// the solve's tolerance keeps far below this.
constexpr double kFirmMultiplierShare = 1e-4;

// Per column j, the magnitudes of its stationarity terms but Â's: |q̂_j| + Σ_k |P̂_jk x̂_k| (with the
// direct-x multipliers on their columns).
std::vector<double> stationarity_terms_but_A(const solver::ProblemData& d, const InternalPoint& p) {
  std::vector<double> terms(d.n, 0.0);
  for (std::size_t j = 0; j < d.n; ++j) terms[j] = std::fabs(d.q[j]);
  for (std::uint64_t j = 0; j < d.P.n; ++j) {  // the upper triangle: an off-diagonal entry in both columns
    for (std::uint64_t k = d.P.colptr[j]; k < d.P.colptr[j + 1]; ++k) {
      const std::uint64_t i = d.P.rowval[k];
      terms[j] += std::fabs(d.P.nzval[k] * p.x[i]);
      if (i != j) terms[i] += std::fabs(d.P.nzval[k] * p.x[j]);
    }
  }
  const std::vector<std::size_t> direct = flat_direct_x_indices(d.dir_cones);
  for (std::size_t k = 0; k < direct.size() && k < p.zx.size(); ++k) terms[direct[k]] += std::fabs(p.zx[k]);
  return terms;
}

// Per cone given by (offset, length), the largest share its multiplier carries of a column's
// stationarity terms: |Σ_{i in cone} Â_ij ẑ_i| against |q̂_j| + Σ_k |P̂_jk x̂_k| + Σ_i |Â_ij ẑ_i| (with
// the direct-x multipliers on their columns). No scaling of rows, columns or cost changes it: a cone
// active at the answer carries a share of its columns, an inactive one whose multiplier the solve
// left small but not 0 carries next to none (x is off by it).
std::vector<double> multiplier_shares(const solver::ProblemData& d, const InternalPoint& p,
                                      std::span<const std::pair<std::size_t, std::size_t>> cones_at) {
  const std::vector<double> terms = stationarity_terms_but_A(d, p);
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> cone_of(d.m, kNone);
  for (std::size_t c = 0; c < cones_at.size(); ++c) {
    for (std::size_t i = cones_at[c].first; i < cones_at[c].first + cones_at[c].second; ++i) cone_of[i] = c;
  }
  std::vector<double> share(cones_at.size(), 0.0), sum(cones_at.size(), 0.0);
  std::vector<std::size_t> touched;
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    double total = terms[j];
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k) {
      const std::size_t i = d.A.rowval[k];
      total += std::fabs(d.A.nzval[k] * p.z[i]);
      if (cone_of[i] == kNone) continue;
      if (sum[cone_of[i]] == 0.0) touched.push_back(cone_of[i]);
      sum[cone_of[i]] += d.A.nzval[k] * p.z[i];
    }
    for (std::size_t c : touched) {
      if (total > 0.0) share[c] = std::fmax(share[c], std::fabs(sum[c]) / total);
      sum[c] = 0.0;
    }
    touched.clear();
  }
  return share;
}

// The reading of each row (of a nonnegative cone; over its largest row, of any other) in units that
// no scaling of rows, columns or cost changes:
// its slack as a share of its row's terms, σ = ŝ_i / t_i with t_i = |b̂_i| + Σ_j |Â_ij x̂_j| + |ŝ_i|,
// and its multiplier as the share of the objective it carries over those terms, ζ = ẑ_i·t_i / Ω
// with Ω = Σ_j |q̂_j x̂_j| + Σ_jk |x̂_j P̂_jk x̂_k| + Σ_i |b̂_i ẑ_i| (σ·ζ = ŝ_i·ẑ_i / Ω, the row's share of
// the gap). Scaling row i by d scales ŝ_i and t_i by d and ẑ_i by 1/d; a column scales x̂_j and its
// entries inversely; the cost scales ẑ and Ω alike: σ and ζ stay. The row reads active where
// ζ ≥ σ, i.e. at ŝ·f against ẑ/f with f = √Ω / t_i: the factor per row, 0 where the row or the
// objective has no terms (or the sizes leave the range).
std::vector<double> invariant_reading(const solver::ProblemData& d, const InternalPoint& p) {
  const std::size_t m = d.m;
  std::vector<double> row_terms(m, 0.0);
  double omega = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    row_terms[i] = std::fabs(d.b[i]) + std::fabs(p.s[i]);
    omega += std::fabs(d.b[i] * p.z[i]);
  }
  for (std::size_t j = 0; j < d.n; ++j) omega += std::fabs(d.q[j] * p.x[j]);
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
      row_terms[d.A.rowval[k]] += std::fabs(d.A.nzval[k] * p.x[j]);
  }
  for (std::uint64_t j = 0; j < d.P.n; ++j) {  // the upper triangle: off-diagonal entries twice
    for (std::uint64_t k = d.P.colptr[j]; k < d.P.colptr[j + 1]; ++k) {
      const std::uint64_t i = d.P.rowval[k];
      omega += (i == j ? 1.0 : 2.0) * std::fabs(p.x[i] * d.P.nzval[k] * p.x[j]);
    }
  }
  std::vector<double> f(m, 0.0);
  if (!(omega > 0.0) || !std::isfinite(omega)) return f;
  const double root = std::sqrt(omega);
  for (std::size_t i = 0; i < m; ++i) {
    const double fi = root / row_terms[i];
    if (std::isfinite(fi) && fi > 0.0) f[i] = fi;
  }
  return f;
}

// One PSD cone's slice of the point with its doubtful eigenpair read inactive.
struct PsdInactiveReading {
  std::size_t offset = 0;
  std::vector<double> s, z;
  double balance = 0.0;  // the pair's larger side over its smaller
};

std::vector<PsdInactiveReading> psd_inactive_readings(std::span<const cones::SupportedConeT> specs,
                                                      std::span<const cones::ConeDerivativeBlock> blocks,
                                                      std::span<const double> s, std::span<const double> z);

// Cones of up to this many rows are tested for an identity block.
constexpr std::size_t kMaxRowwiseConeRows = 64;

// Whether the cone at rows [o, o + k) read at factor f (its slack ŝ·f against its multiplier κ·ẑ/f,
// the equilibration's uneven part undone by e_ref/E_i where E is given) has the identity for its
// block: its point lies inside the dual cone.
bool wholly_active_at(const cones::SupportedConeT& spec, const InternalPoint& p, std::size_t o, std::size_t k,
                      double f, double kappa, std::span<const double> E, double e_ref) {
  std::vector<double> v(k);
  for (std::size_t a = 0; a < k; ++a) {
    const double undo = E.empty() ? 1.0 : e_ref / E[o + a];
    v[a] = kappa * p.z[o + a] / (f * undo) - p.s[o + a] * f * undo;
    if (!std::isfinite(v[a])) return false;
  }
  cones::ConeDerivativeBlock block;
  if (const auto* psd = std::get_if<cones::PSDTriangleConeT>(&spec)) {
    block = cones::projection_derivative_factored(*psd, v);
  } else {
    block = cones::projection_derivative_exact(spec, v);
  }
  return snap_identity_block(block);
}

// Without the equilibration, a cone read wholly inside its dual cone (its multiplier interior, its
// slack 0 to the solve's accuracy) has the identity for its block, which no diagonal scaling of its
// rows changes. Two things then go: the block as computed is the identity only to the rounding of
// its formulas, which the system's conditioning multiplies; and at one factor for the whole cone, a
// row of unit entries beside one with entries of 1e6 keeps its entries at 1e-6 beside the unit ones
// of its block, which the system's own scaling cannot restore. Wholly active PSD cones with entries
// of 1e6, their blocks 3e-14 off the identity in systems conditioned 3e7 to 1e8, came out 1e-6 to
// 1.5e-5 off. So the block is taken as the identity itself (set_identity) and the cone's rows take
// units of their own, each brought to its largest entry as a zero row is (the systems' conditions
// fell to 20 to 6e6). A PSD cone with an eigenpair whose slack and multiplier are both small
// (psd_inactive_readings) keeps its one factor, so that the pair's other reading is read in the
// cone's own units. The factor of row i over the cone's f, or nothing when the block at f is not the
// identity (or the cone is too large to test).
std::optional<std::vector<double>> rowwise_factors(const cones::SupportedConeT& spec, const InternalPoint& p,
                                                   std::span<const double> row_max, std::size_t o, double f,
                                                   double kappa) {
  const std::size_t k = cones::numel(spec);
  if (k > kMaxRowwiseConeRows || !wholly_active_at(spec, p, o, k, f, kappa, {}, 0.0)) return std::nullopt;
  std::vector<double> out(k);
  for (std::size_t a = 0; a < k; ++a) out[a] = unit_factor(row_max[o + a] * f);
  if (std::holds_alternative<cones::PSDTriangleConeT>(spec)) {
    std::vector<double> s(k), z(k);
    for (std::size_t a = 0; a < k; ++a) {
      s[a] = p.s[o + a] * f;
      z[a] = kappa * p.z[o + a] / f;
    }
    if (!psd_inactive_readings(std::span(&spec, 1), {}, s, z).empty()) return std::nullopt;
  }
  return out;
}


ExactUnits exact_units(const solver::ProblemData& d, const InternalPoint& p, bool sign_only,
                       bool active_at_entries = false) {
  ExactUnits u;
  double cost = 0.0;
  for (double e : d.P.nzval) cost = std::fmax(cost, std::fabs(e));
  for (double e : d.q) cost = std::fmax(cost, std::fabs(e));
  u.cost = unit_factor(cost);
  std::vector<double> row_max(d.m, 0.0);
  for (std::uint64_t k = 0; k < d.A.nnz(); ++k)
    row_max[d.A.rowval[k]] = std::fmax(row_max[d.A.rowval[k]], std::fabs(d.A.nzval[k]));
  u.row.assign(d.m, 1.0);
  const std::vector<double> shares = invariant_reading(d, p);
  // Without the equilibration, the stationarity share of each cone other than the zero and
  // nonnegative ones (cone_factor's `carries`), in cone order.
  std::vector<double> carried;
  if (!sign_only) {
    std::vector<std::pair<std::size_t, std::size_t>> at;
    std::size_t start = 0;
    for (const cones::SupportedConeT& spec : d.cone_specs) {
      const cones::ConeKind kind = cones::kind(spec);
      if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && start + cones::numel(spec) <= d.m)
        at.emplace_back(start, cones::numel(spec));
      start += cones::numel(spec);
    }
    if (!at.empty()) carried = multiplier_shares(d, p, at);
  }
  std::size_t next_carried = 0;
  std::size_t o = 0;
  for (const cones::SupportedConeT& spec : d.cone_specs) {
    const std::size_t k = cones::numel(spec);
    check(o + k <= d.m, "backward: cones tile the rows");
    const cones::ConeKind kind = cones::kind(spec);
    if (kind == cones::ConeKind::Zero || kind == cones::ConeKind::Nonnegative) {
      for (std::size_t i = o; i < o + k; ++i) {
        // The reading's factor in the solve's units (κ on the multiplier, as the system has it).
        const double largest = unit_factor(row_max[i]);
        double read = largest;
        if (kind == cones::ConeKind::Nonnegative && shares[i] > 0.0) {
          const double invariant = shares[i] * std::sqrt(u.cost);
          read = median_of_three(largest, invariant, 1.0);
          // The row's side is in doubt where it is read on weak evidence against a dissenting
          // unit: against the solve's own units at a balance within 10, or against the invariant
          // shares, firm beyond 100, at a balance within 100. The balance at factor f: κ·ẑ_i/f
          // against ŝ_i·f.
          if (p.s[i] > 0.0 && p.z[i] > 0.0) {
            auto balance = [&](double f) { return u.cost * p.z[i] / (p.s[i] * f * f); };
            const double at_solve = balance(1.0), at_read = balance(read), at_invariant = balance(invariant);
            auto within = [](double b, double r) { return b <= r && b >= 1.0 / r; };
            const bool against_solve = (at_read >= 1.0) != (at_solve >= 1.0) && within(at_read, kWeakBalance);
            const bool against_shares = (at_invariant >= 1.0) != (at_read >= 1.0) &&
                                        within(at_read, kFirmBalance) && !within(at_invariant, kFirmBalance);
            // Weaker: the shares dissent beyond kWeakBalance from a reading within kWeakDissent. An
            // active row read inactive there (balance 1/113 in the solve's units, 79 in the shares',
            // entries of 1e6 beside it and the cost x1e12) gave every gradient 1.4 off.
            const bool against_shares_weakly = (at_invariant >= 1.0) != (at_read >= 1.0) &&
                                               within(at_read, kWeakDissent) && !within(at_invariant, kWeakBalance);
            if (against_solve || against_shares) {
              u.ambiguous.push_back(i);
            } else if (against_shares_weakly) {
              u.weakly_ambiguous.push_back(i);
            }
          }
        }
        // Without the equilibration each row takes units of its own. With it, so does a row the
        // equilibration left far below unit size (its bounds reached: rows x1e-12 kept at 1e-8): the
        // system's fixed regularisation is of that row's size there, and refinement had to grow its
        // solution 1e6 to 1e9 times (active QPs 5e-4 to 6e-3 off at the default tolerances). Rows far
        // above unit size stay in the solve's units: brought down to unit size, rows x1e12 turned
        // right answers into refusals or gradients up to 1.9 off.
        if (!sign_only || largest > 1.0) {
          const bool active = kind == cones::ConeKind::Zero || u.cost * p.z[i] / read >= p.s[i] * read;
          const double pair = active ? 1.0 / unit_factor(std::fabs(p.z[i])) : unit_factor(std::fabs(p.s[i]));
          u.row[i] = median_of_three(largest, pair, 1.0);
        }
        const double f = read / u.row[i];  // the same reading in the system's units
        if (f == 1.0) continue;
        if (u.sign.empty()) u.sign.assign(d.m, 1.0);
        u.sign[i] = f;
      }
    } else {
      // The cone read by its slack and multiplier (the latter in the cost's units), its rows'
      // invariant shares and their largest entry (cone_factor); its rows of Â need not tell the size
      // of its slack (an entry of 1e3 beside a slack of 1).
      // The equilibration may scale a power cone's rows apart (by one of its automorphisms, (a, b,
      // a^α b^(1−α))), which moves its slack against its multiplier row by row (an inactive cone's
      // slack entry 2.7e-4 beside a multiplier entry left at 9e-4); that part is undone first, by
      // the inverse automorphism E_ref/E_i, so that the cone is read as one.
      const std::vector<double>& E = d.equilibration.E;
      const auto first = E.begin() + static_cast<std::ptrdiff_t>(o);
      const bool uneven =
          std::any_of(first, first + static_cast<std::ptrdiff_t>(k), [&](double e) { return e != E[o]; });
      double e_ref = 0.0;
      for (std::size_t i = o; i < o + k; ++i) e_ref = std::fmax(e_ref, E[i]);
      double slack = 0.0, mult = 0.0, invariant = 0.0, largest = 0.0;
      double sz = 0.0, ss = 0.0, zz = 0.0;  // for the cosine of the pair
      for (std::size_t i = o; i < o + k; ++i) {
        const double undo = uneven ? e_ref / E[i] : 1.0;
        const double si = p.s[i] * undo, zi = p.z[i] / undo;
        sz += si * zi;
        ss += si * si;
        zz += zi * zi;
        slack = std::fmax(slack, std::fabs(p.s[i]) * undo);
        mult = std::fmax(mult, u.cost * std::fabs(p.z[i]) / undo);
        largest = std::fmax(largest, row_max[i] * undo);
        const double share = shares[i] * (uneven ? E[i] / e_ref : 1.0);
        if (share > 0.0) invariant = invariant > 0.0 ? std::fmin(invariant, share) : share;
      }
      const bool equilibrated = sign_only;  // the solve's units are the caller's without it
      const double carried_share = next_carried < carried.size() ? carried[next_carried++] : 0.0;
      const bool carries = carried_share >= kFirmMultiplierShare;
      const double f = cone_factor(slack, mult, invariant * std::sqrt(u.cost), unit_factor(largest), equilibrated,
                                   carried_share >= kOverrulingShare);
      const double cosine = sz / (std::sqrt(ss) * std::sqrt(zz));
      const bool in_doubt = cone_in_doubt(slack, mult, invariant * std::sqrt(u.cost), unit_factor(largest), cosine);
      // A cone whose multiplier carries a share of its columns' stationarity terms is active whatever
      // the units say; without the equilibration that share is known here (`carries`), with it it is
      // asked below of the cones in doubt only.
      if (in_doubt && !carries) u.ambiguous_cones.emplace_back(o, k);
      for (std::size_t i = o; i < o + k; ++i) u.row[i] = uneven ? f * (e_ref / E[i]) : f;
      // A cone read wholly active has the identity for its block, whatever its units: the factor
      // then only sets the size of its rows of Â against the unit entries its slack and multiplier
      // have in the system. The reading's factor brings the multiplier to 1 and may leave those
      // rows far below it (rows ×1e12 beyond the equilibration's bounds: factor 2.8e-17 against
      // entries of 1e-2, which the system's scaling could not restore, so that it solved only to a
      // componentwise error of 5e-2). Asked to (gradients_at's second look), the system takes each
      // row at its own largest entry's factor (the identity stays the identity under any scaling of
      // its rows: a cone's rows of entries 1e18 and 1e12 at one factor left the latter 1e-6 of the
      // others), the cone still read at its own factor.
      if (active_at_entries && equilibrated && balance_decades(slack, mult, f) > kFirmDecades &&
          wholly_active_at(spec, p, o, k, f, u.cost, uneven ? std::span<const double>(E) : std::span<const double>{},
                           e_ref)) {
        for (std::size_t i = o; i < o + k; ++i) {
          const double at_largest = unit_factor(row_max[i]);
          if (at_largest == u.row[i]) continue;
          if (u.sign.empty()) u.sign.assign(d.m, 1.0);
          u.sign[i] = u.row[i] / at_largest;
          u.row[i] = at_largest;
          u.active_moved = true;
        }
      }
      // (A cone in doubt whose multiplier carries its columns' stationarity terms is no longer in
      // doubt, see above.)
      if (!equilibrated && (!in_doubt || carries)) {
        if (const auto apart = rowwise_factors(spec, p, row_max, o, f, u.cost)) {
          for (std::size_t i = o; i < o + k; ++i) u.row[i] = f * (*apart)[i - o];
          u.identity_cones.push_back({static_cast<std::size_t>(&spec - d.cone_specs.data()), o, k});
        }
      }
    }
    o += k;
  }
  check_eq(o, d.m, "backward: cones tile the rows");
  // With the equilibration, the cones in doubt whose multiplier carries a share of its columns'
  // stationarity terms are active too (fully active cones, rows ×1e12, have weak units as well).
  if (sign_only && !u.ambiguous_cones.empty()) {
    const std::vector<double> share = multiplier_shares(d, p, u.ambiguous_cones);
    std::size_t kept = 0;
    for (std::size_t c = 0; c < share.size(); ++c) {
      if (!(share[c] >= kFirmMultiplierShare)) u.ambiguous_cones[kept++] = u.ambiguous_cones[c];
    }
    u.ambiguous_cones.resize(kept);
  }
  if (std::all_of(u.row.begin(), u.row.end(), [](double f) { return f == 1.0; })) u.row.clear();
  return u;
}

// The largest difference of two sets of gradients on one pattern, each relative to the larger of
// the two ∞-norms of its kind (dP, dq, dA, db).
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

// A PSD eigenpair read active (on its multiplier's side) whose slack and multiplier are both
// positive and within this factor of each other, in the system's units, may be read on the wrong side.
constexpr double kDoubtfulPairBalance = 1e3;
// A reading whose gradients on a fixed upstream dx are this many times the other reading's, in some
// kind, while the other's are in none that many times its own, is taken as the nearly singular system
// of a face the answer is not on (see psd_inactive_readings).
constexpr double kSingularReadingRatio = 10.0;

// So is a reading whose refined solution grew kSingularReadingGrowth times as much as the other
// reading's, where the other's stays within kDeterminedGrowth of its regularised solution: the
// reading's system is nearly singular along a direction the other does not have, and its gradients
// on the caller's upstream may be tens of percent off without being ten times the other's (a banded
// SDP decomposed, its pair at balance 2.2: growth 2.5e3 against 1.2, dq 30 % off).
constexpr double kSingularReadingGrowth = 100.0;
constexpr double kDeterminedGrowth = 10.0;

// Whether a reading's face is placed by its Newton step: the step solved to kFaceUnmet, the face's
// system met to rounding.
bool face_placed(const SystemAccuracy& a) {
  return a.face_step_solved && a.face_unmet <= kFaceUnmet && a.componentwise <= kFaceComponentwise;
}

// Whether a reading's face holds the answer: placed, and its point within kMaxFaceStep of the answer or
// feasible.
bool face_holds(const SystemAccuracy& a) {
  return face_placed(a) && (a.face_step <= kMaxFaceStep || a.face_point_optimal);
}

// A face's point that leaves every margin (face_point_margins) at or above this is the answer's: a
// margin a little below zero is not rounding there, and the face it marks another problem's (a QP solved
// to 1e-6 whose face with an active row read inactive left its slack 7e-11 of its terms below 0, at a
// system solved to 1e-16: every gradient 100 % off). The other reading of PRIMAL3's row keeps 7e-6.
constexpr double kFaceAnswerMargin = 0.0;
// Readings of the rows a face's point leaves off their cone, taken in turn from the reading taken.
constexpr std::size_t kMaxFaceRounds = 3;
// The largest share of any column's stationarity terms the multipliers of the cones read active
// (other than zero and nonnegative ones) may carry for those cones to be read inactive too
// (idle_cones_inactive): cones inactive at the optimum left with multipliers by the solve carried 2e-9
// to 1e-6; seeded cones wholly active at it carry 0.05 and more.
constexpr double kIdleShare = 1e-5;

// Whether a reading's face is the answer's: placed, its system determined (its solution within
// kDeterminedGrowth of the regularised one), and its point leaving every row in its cone. That point
// then meets every optimality condition: it is the answer, whatever the answer as computed lies
// nearer. (A system grown 7e7 times placed a face's point 2e-15 from an answer solved to 1e-4, where
// it lies 2.5e-2 off and leaves a slack 2.5e-3 of its terms below 0: 26 times off.)
bool face_is_answer(const SystemAccuracy& a) {
  return face_placed(a) && a.growth <= kDeterminedGrowth && a.face_margin >= -kFaceAnswerMargin;
}

// The exact block of a PSD cone reads each eigenpair of v = z − s on the side of its sign. Where the
// solve left both sides of a pair small but positive (at the default tolerances, slack 1.8e-5 against
// multiplier 3.6e-3, μ ≈ 6e-8, where the optimum's multiplier is 0), no unit reads it firmly: the
// solve's, the system's and the units-free shares of invariant_reading all read it active. Read
// active, the pair couples to the inactive eigenpairs with weights of the size the solve happened to
// leave its multiplier (z_a/(z_a + s_b): 6e-4 to 0.06 there): the derivative system of a face the
// answer is not on, nearly singular, with gradients hundreds of times the true ones. Per PSD cone (at
// most kMaxSeparateReadings, those nearest balance) the active pair nearest balance within
// kDoubtfulPairBalance is offered inactive, its multiplier's component dropped. Only that way: a
// pair read inactive holds its cone's slack, and the active reading of it adds constraints whose
// gradients may be far smaller without being those of the answer (x pinned: dq 3000 times smaller).
// A pair that is active with a small multiplier is no nearly singular system: its two readings'
// gradients on a fixed dx stay within a few times of each other.
std::vector<PsdInactiveReading> psd_inactive_readings(std::span<const cones::SupportedConeT> specs,
                                                      std::span<const cones::ConeDerivativeBlock> blocks,
                                                      std::span<const double> s, std::span<const double> z) {
  std::vector<PsdInactiveReading> out;
  std::size_t o = 0;
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const std::size_t len = cones::numel(specs[c]);
    const auto* psd = std::get_if<cones::PSDTriangleConeT>(&specs[c]);
    if (psd == nullptr || psd->n < 2) {
      o += len;
      continue;
    }
    const std::size_t k = psd->n;
    const std::span<const double> s_cone = s.subspan(o, len), z_cone = z.subspan(o, len);
    linalg::DenseMatrix S = linalg::DenseMatrix::zeros(k, k), Z = linalg::DenseMatrix::zeros(k, k);
    linalg::svec_to_mat(S, s_cone);
    linalg::svec_to_mat(Z, z_cone);
    // The eigenvectors of v = z − s (column-major) and those read active (eigenvalue ≥ 0): the
    // eigenbasis block's own where the pass took that form, else from a decomposition here.
    std::vector<double> Q;
    std::vector<std::size_t> active;
    if (const auto* eig = c < blocks.size() ? std::get_if<cones::PsdEigenBlock>(&blocks[c]) : nullptr) {
      Q = eig->Q;
      std::vector<bool> on_side(k, false);
      for (std::size_t a : eig->side) on_side[a] = true;
      const bool side_active = eig->diag == 0.0;  // the side is the nonnegative eigenvalues
      for (std::size_t a = 0; a < k; ++a) {
        if (on_side[a] == side_active) active.push_back(a);
      }
    } else {
      linalg::DenseMatrix V = linalg::DenseMatrix::zeros(k, k);
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < k; ++i) V(i, j) = Z(i, j) - S(i, j);
      }
      linalg::SymEigWorkspace ws = linalg::SymEigWorkspace::make(k);
      if (!linalg::eigen_sym(ws, V) || !ws.z) {  // nothing to offer; the pass proper reports the failure
        o += len;
        continue;
      }
      Q.resize(k * k);
      for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t i = 0; i < k; ++i) Q[i + a * k] = (*ws.z)(i, a);
        if (ws.w[a] >= 0.0) active.push_back(a);
      }
    }
    // q_aᵀ·S·q_a and q_aᵀ·Z·q_a of the active eigenvectors, through two products with all of them.
    const std::size_t na = active.size();
    linalg::DenseMatrix Qa = linalg::DenseMatrix::zeros(k, na), SQ = linalg::DenseMatrix::zeros(k, na),
                        ZQ = linalg::DenseMatrix::zeros(k, na);
    for (std::size_t col = 0; col < na; ++col) {
      for (std::size_t i = 0; i < k; ++i) Qa(i, col) = Q[i + active[col] * k];
    }
    if (na > 0) {
      linalg::matmul_nn(SQ, S, Qa);
      linalg::matmul_nn(ZQ, Z, Qa);
    }
    std::size_t best = k;
    double best_balance = kDoubtfulPairBalance, best_z = 0.0;
    for (std::size_t col = 0; col < na; ++col) {
      double sa = 0.0, za = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        sa += Qa(i, col) * SQ(i, col);
        za += Qa(i, col) * ZQ(i, col);
      }
      if (!(sa > 0.0) || !(za > 0.0)) continue;
      const double balance = std::fmax(sa, za) / std::fmin(sa, za);
      if (balance <= best_balance) {
        best = active[col];
        best_balance = balance;
        best_z = za;
      }
    }
    if (best < k) {
      const double* q = Q.data() + best * k;
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < k; ++i) Z(i, j) -= best_z * q[i] * q[j];
      }
      PsdInactiveReading r{o, std::vector<double>(s_cone.begin(), s_cone.end()), std::vector<double>(len),
                           best_balance};
      linalg::mat_to_svec(r.z, Z);
      out.push_back(std::move(r));
    }
    o += len;
  }
  if (out.size() > kMaxSeparateReadings) {
    std::sort(out.begin(), out.end(),
              [](const PsdInactiveReading& a, const PsdInactiveReading& b) { return a.balance < b.balance; });
    out.resize(kMaxSeparateReadings);
  }
  return out;
}

// The growth (DerivativeSolution) beyond which a pass with eigenbasis PSD blocks is checked with the
// dense ones, and the dense ones' taken only below it. Measured on the seeded SDP families: systems
// the answer determines grow by at most 1e2 in either form (1.7e7 once, a doubtful pair's other
// reading), those singular at the answer by 6e7 and more in both forms.
constexpr double kDenseCheckGrowth = 1e6;

// Whether gradients a are those of a nearly singular reading against b: in some kind (dP, dq, dA,
// db) kSingularReadingRatio times b's ∞-norm or more, while b's are in none that many times a's.
bool singular_against(const ProblemGradients& a, const ProblemGradients& b) {
  auto norm = [](std::span<const double> v) {
    double size = 0.0;
    for (double e : v) size = std::fmax(size, std::fabs(e));
    return size;
  };
  bool far = false;
  const std::pair<std::span<const double>, std::span<const double>> kinds[] = {
      {a.dP.nzval, b.dP.nzval}, {a.dq, b.dq}, {a.dA.nzval, b.dA.nzval}, {a.db, b.db}};
  for (const auto& [u, v] : kinds) {
    const double nu = norm(u), nv = norm(v);
    if (nv >= kSingularReadingRatio * nu && nv > 0.0) return false;
    if (nu >= kSingularReadingRatio * nv && nu > 0.0) far = true;
  }
  return far;
}

// A system's relative residual at which its right-hand side lies in its range to rounding: the
// right reading of a nondegenerate answer solves to 1e-14 or below, that of a face the answer misses
// by a slack s (in the system's units) only to about s.
constexpr double kConsistentResidual = 1e-11;
// A reading replaces another on its residual only where that falls by this factor at least.
constexpr double kResidualDrop = 1e-3;
// The largest componentwise backward error (see DerivativeSolution) of the reading taken at which its
// gradients are given. Measured on seeded QPs (rows and cost ×1e±12, entries of 1e±6, seeds 0–329)
// and the tests: right gradients came with errors up to 1e-7 and beyond (a decomposed SDP), gradients
// 1e-6 to 6e-4 off with up to 4e-7, and those of errors 2e-3 to 1.2e-2 came out 18 % to 100 % off;
// wholly active cones with entries of 1e6 whose refinement stalled at 6e-4 to 1e-3 came out 5e-3 off
// (no right gradient of the seeded families lies between 1e-4 and 1e-3).
constexpr double kComponentwiseTolerance = 1e-4;
// Nonnegative rows whose balance (multiplier over slack, in the system's units) lies within this
// factor of 1 are read on weak evidence.
constexpr double kWeakReading = 1e3;

// The nonnegative rows read on weak evidence at (s, z): both sides positive, their balance within
// kWeakReading; nearest balance first, at most kMaxSeparateReadings.
std::vector<std::size_t> weakly_read_rows(const solver::ProblemData& d, std::span<const double> s,
                                          std::span<const double> z) {
  std::vector<std::pair<double, std::size_t>> found;
  std::size_t o = 0;
  for (const cones::SupportedConeT& spec : d.cone_specs) {
    const std::size_t k = cones::numel(spec);
    if (cones::kind(spec) == cones::ConeKind::Nonnegative) {
      for (std::size_t i = o; i < o + k; ++i) {
        if (!(s[i] > 0.0) || !(z[i] > 0.0)) continue;
        const double decades = std::fabs(std::log10(z[i] / s[i]));
        if (decades <= std::log10(kWeakReading)) found.emplace_back(decades, i);
      }
    }
    o += k;
  }
  std::sort(found.begin(), found.end());
  if (found.size() > kMaxSeparateReadings) found.resize(kMaxSeparateReadings);
  std::vector<std::size_t> rows;
  for (const auto& [decades, i] : found) rows.push_back(i);
  return rows;
}

// The point with nonnegative row i read on its other side: its slack and multiplier swapped, which
// flips the sign of z − s (all its block reads) and keeps the sizes.
struct Reading {
  std::vector<double> s, z;
};
Reading flipped_rows(std::span<const double> s, std::span<const double> z, std::span<const std::size_t> rows) {
  Reading r{std::vector<double>(s.begin(), s.end()), std::vector<double>(z.begin(), z.end())};
  for (std::size_t i : rows) std::swap(r.s[i], r.z[i]);
  return r;
}

// A doubtful row is settled on the reading whose face the answer lies within kOnFaceMove of
// (relative, see row_moves in gradients_at) where the other reading's face lies at least kOffFaceMove
// and kFaceMoveRatio times as far by that row's own move. Measured on the seeded QPs (entries of
// 1e±6, rows and cost x1e±12) solved to 1e-10: the answer lay at up to 5e-9 from the right faces and
// at 2e-5 and more from the wrong ones; solved to the default tolerances, at 3.6e-7 from a wrong one
// (x itself 6e-7 off) where the other face lay off by other misread rows as much as by that one.
constexpr double kOnFaceMove = 1e-6;
constexpr double kOffFaceMove = 1e-5;
constexpr double kFaceMoveRatio = 1e3;

// Weakly read rows up to this many are read on their other side in every combination; more, each
// alone and all together.
constexpr std::size_t kMaxCombinedReadings = 4;

// The sets of weakly read rows to read on their other side, smallest first (two misread rows of an
// over-determined face are only put right together: either alone leaves the face over-determined).
std::vector<std::vector<std::size_t>> reading_subsets(const std::vector<std::size_t>& weak) {
  std::vector<std::vector<std::size_t>> out;
  const std::size_t k = weak.size();
  if (k == 0) return out;
  if (k > kMaxCombinedReadings) {
    for (std::size_t i : weak) out.push_back({i});
    out.push_back(weak);
    return out;
  }
  for (std::uint32_t mask = 1; mask < (1u << k); ++mask) {
    std::vector<std::size_t> rows;
    for (std::size_t j = 0; j < k; ++j) {
      if (mask & (1u << j)) rows.push_back(weak[j]);
    }
    out.push_back(std::move(rows));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return out;
}

// The pass proper at the point p (internal layout and scaling): the derivative blocks, the system,
// its solution and the gradients on the solver's own layout, brought back to the caller's scaling.
Expected<ProblemGradients, SolverError> gradients_in_units(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                           bool smoothed, BackwardLdlCache* cache, bool eigen_psd,
                                                           bool active_at_entries) {
  const solver::ProblemData& d = s.data;
  BackwardLdlCache* const given_cache = cache;
  // The exact system in balanced units (the smoothed point is a central point of the solve's own
  // scaling and keeps it).
  const ExactUnits units =
      smoothed ? ExactUnits{} : exact_units(d, p_in, s.settings.equilibrate_enable, active_at_entries);
  if (active_at_entries && !units.active_moved) return inaccurate_gradients("no wholly active cone to move");
  InternalPoint scaled_point;
  std::optional<linalg::CscMatrix> scaled_A, scaled_P;
  if (!units.none()) {
    scaled_point = p_in;
    const double kappa = units.cost;
    for (std::size_t i = 0; i < d.m; ++i) {
      const double f = units.row.empty() ? 1.0 : units.row[i];
      scaled_point.s[i] *= f;
      scaled_point.z[i] *= kappa / f;
      scaled_point.ds[i] /= f;
      scaled_point.dz[i] *= f / kappa;
    }
    for (double& e : scaled_point.zx) e *= kappa;
    for (double& e : scaled_point.dzx) e /= kappa;
    if (!units.row.empty()) {
      scaled_A = d.A;
      for (std::uint64_t k = 0; k < scaled_A->nnz(); ++k) scaled_A->nzval[k] *= units.row[scaled_A->rowval[k]];
    }
    if (kappa != 1.0) {
      scaled_P = d.P;
      for (double& e : scaled_P->nzval) e *= kappa;
    }
  }
  const InternalPoint& p = units.none() ? p_in : scaled_point;
  const linalg::CscMatrix& A = scaled_A ? *scaled_A : d.A;
  const linalg::CscMatrix& P = scaled_P ? *scaled_P : d.P;
  const std::size_t L = p.zx.size();
  double sz = 0.0;
  for (std::size_t i = 0; i < d.m; ++i) sz += p.s[i] * p.z[i];
  const double mu = s.cones.degree == 0 ? sz : sz / static_cast<double>(s.cones.degree);

  const std::span<const cones::SupportedXConeT> dir_cones =
      cache != nullptr ? std::span<const cones::SupportedXConeT>(cache->dir_cones) : std::span(d.dir_cones);
  // PSD blocks in their eigenbasis form: a large cone whose slack or dual has low rank then costs a
  // few auxiliary indices per eigenvector instead of its dense Jacobian. That form's pattern depends
  // on the point, so a pass holding one factorises afresh rather than through the cache, which for
  // cones below order 12 costs more than their dense blocks do.
  const bool factored_psd =
      eigen_psd && (cache == nullptr || std::any_of(d.cone_specs.begin(), d.cone_specs.end(),
                                                    [](const cones::SupportedConeT& c) {
                                                      const auto* psd = std::get_if<cones::PSDTriangleConeT>(&c);
                                                      return psd != nullptr && psd->n >= kMinFactoredOrderPastCache;
                                                    }));
  std::vector<double> s_read(p.s), z_read(p.z);
  if (!units.sign.empty()) {
    for (std::size_t i = 0; i < d.m; ++i) {
      s_read[i] *= units.sign[i];
      z_read[i] /= units.sign[i];
    }
  }
  const std::vector<double> s_as_read(s_read), z_as_read(z_read);
  // What does not depend on how the zero and nonnegative rows are read: the direct-x blocks, the
  // embedding column and the right-hand side.
  const auto xblocks = cones::xcone_derivative_blocks(p.x, p.zx, dir_cones, smoothed, mu);
  EmbeddingColumn column = build_embedding_column(P, d.q, d.b, p.x);
  std::vector<double> g_base =
      assemble_backward_rhs(p.dx, p.dz, p.ds, p.dzx, p.x, p.s, p.z, p.zx, flat_direct_x_indices(dir_cones));
  // τ = 1 is fixed for both methods: the system is the derivative of the optimality conditions
  // themselves (Px + Aᵀz + q = 0, Ax + s = b, s and z complementary in their cones; for the
  // smoothed method s∘z = μe on the central path). Left free, τ carries the embedding's scale
  // invariance, which makes B singular at an exact solution (the point itself spans its kernel,
  // and the gradients do not depend on that component); at the computed point, off the solution by
  // the solve's tolerance, B is then only nearly singular and the right-hand side nearly consistent,
  // and their ratio moved the gradients by up to their own size where rows come in mixed units. At
  // a central point, where the smoothed projections are not positively homogeneous, coupling τ
  // would be off by O(μ) besides. The τ row and column keep their entries (the pattern is the
  // cache's), with zero values but for τ's own diagonal.
  std::fill(column.col_x.begin(), column.col_x.end(), 0.0);
  std::fill(column.col_z.begin(), column.col_z.end(), 0.0);
  column.xPx = 1.0;
  g_base.back() = 0.0;
  const std::vector<double> tau_q(d.q.size(), 0.0), tau_b(d.b.size(), 0.0);
  // Zero and nonnegative rows alone: the point is taken one Newton step onto its reading's face
  // (face_residual) before the gradients are read at it.
  const bool newton = !smoothed && linear_faces(d.cone_specs, dir_cones);
  // Set for a pass whose reading holds every cone but the zero and nonnegative ones wholly inactive:
  // its face's conditions are linear too (idle_cones_inactive).
  bool linear_reading = false;
  std::vector<double> q_units, b_units;
  if (!smoothed && dir_cones.empty()) {
    q_units = d.q;
    b_units = d.b;
    for (double& e : q_units) e *= units.cost;
    if (!units.row.empty()) {
      for (std::size_t i = 0; i < d.m; ++i) b_units[i] *= units.row[i];
    }
  }

  // One pass with the cones read at (s_read, z_read): the gradients in the caller's scaling.
  bool has_eigen = false;
  SystemAccuracy pass_accuracy;  // of the last pass's system
  std::vector<cones::ConeDerivativeBlock> first_blocks;
  auto pass = [&](std::span<const double> sr, std::span<const double> zr, BackwardLdlCache* pass_cache,
                  const std::vector<double>& g_in,
                  std::span<const double> ds_in) -> Expected<ProblemGradients, SolverError> {
    std::vector<cones::ConeDerivativeBlock> blocks =
        cones::cone_derivative_blocks(sr, zr, d.cone_specs, smoothed, mu, factored_psd);
    // The cones read wholly inside their dual cones, at the reading that found them so, keep the
    // identity their rows' own units hide (set_identity).
    for (const ExactUnits::IdentityCone& c : units.identity_cones) {
      const auto at = static_cast<std::ptrdiff_t>(c.offset), len = static_cast<std::ptrdiff_t>(c.length);
      if (!std::equal(sr.begin() + at, sr.begin() + at + len, s_as_read.begin() + at) ||
          !std::equal(zr.begin() + at, zr.begin() + at + len, z_as_read.begin() + at))
        continue;
      set_identity(blocks[c.cone]);
    }
    has_eigen = std::any_of(blocks.begin(), blocks.end(), [](const cones::ConeDerivativeBlock& b) {
      return std::holds_alternative<cones::PsdEigenBlock>(b);
    });
    if (has_eigen) pass_cache = nullptr;
    std::vector<double> g = g_in;  // eliminating rows changes it
    std::optional<linalg::CscMatrix> kept;
    std::vector<bool> vanish, identity;
    if (!smoothed) {
      vanish = vanishing_mask(blocks, d.m);
      kept = eliminate_vanishing_rows(A, vanish, ds_in, g);
      identity = identity_rows(d.cone_specs, blocks, d.m);
      // The z row held dẑ_i + dŝ_i: it is set to dẑ_i itself (the difference would lose dẑ_i to the
      // rounding of a large dŝ_i), the s row's −dŝ_i to 0.
      const bool upstream = ds_in.data() == p.ds.data();
      for (std::size_t i = 0; i < identity.size(); ++i) {
        if (!identity[i] || ds_in[i] == 0.0) continue;
        g[d.n + i] = upstream ? p.dz[i] : g[d.n + i] - ds_in[i];
        g[d.n + d.m + i] = 0.0;
      }
    }
    DerivativeSystem sys = build_derivative_matrix(P, kept ? *kept : A, tau_q, tau_b, d.cone_specs, blocks,
                                                   dir_cones, xblocks, column, g, true);
    ForwardStep forward;
    // A reading meant to hold the other cones wholly inactive does so only where their blocks vanish.
    const bool step = newton || (linear_reading && !smoothed && others_vanish(d.cone_specs, blocks));
    if (step) {
      forward.f = face_residual(P, A, q_units, b_units, p.x, p.s, p.z, blocks, vanish, sys.K.n / 2);
      forward.terms = face_residual_terms(P, A, q_units, b_units, p.x, p.s, p.z, blocks, vanish, sys.K.n / 2);
    }
    first_blocks = std::move(blocks);  // the reading's blocks, for the doubtful PSD pairs
    auto solved =
        solve_system(sys, pass_cache, s.settings.direct_solve_method, &pass_accuracy, step ? &forward : nullptr);
    if (!solved) return Unexpected(solved.error());
    std::vector<double> w = std::move(solved).value();
    // The multiplier of an eliminated row is dŝ_i exactly; the solve gives it only to the accuracy of
    // the whole system, which for a row whose units the scaling moved far is not its own.
    for (std::size_t i = 0; i < vanish.size(); ++i) {
      if (vanish[i]) w[d.n + i] = ds_in[i];
    }
    for (std::size_t i = 0; i < identity.size(); ++i) {
      if (identity[i]) w[d.n + d.m + i] += ds_in[i];  // the part of r_s taken out above
    }

    // The solution differentiated has a vanishing row's multiplier at 0 (its cone read inactive);
    // the computed one is 0 only to the solve's accuracy, and would enter dA as ẑ_i·r_x.
    std::vector<double> z_read_at(p.z);
    for (std::size_t i = 0; i < vanish.size(); ++i) {
      if (vanish[i]) z_read_at[i] = 0.0;
    }
    std::vector<double> x_at(p.x);
    if (forward.step) {
      const std::vector<double>& t = forward.step->t;
      double xs = 1.0, tx = 0.0;  // x's size at least 1: an answer at x = 0 has no scale
      for (std::size_t j = 0; j < d.n; ++j) {
        xs = std::fmax(xs, std::fabs(p.x[j]));
        tx = std::fmax(tx, std::fabs(t[j]));
      }
      pass_accuracy.face_step = tx / xs;
      pass_accuracy.face_step_solved = true;
      pass_accuracy.face_unmet = forward.step->unmet;
      pass_accuracy.face_unmet_terms = forward.step->unmet_terms;
      const FacePointRows rows = face_point_rows(A, p.x, t);
      const std::vector<double> margins =
          face_point_margins(A, rows, b_units, p.z, t, d.cone_specs, first_blocks, vanish);
      for (std::size_t i = 0; i < margins.size(); ++i) {
        if (!(margins[i] >= -kFaceFeasibility)) pass_accuracy.face_violations.push_back(i);
        pass_accuracy.face_margin = std::isnan(margins[i]) ? -std::numeric_limits<double>::infinity()
                                                           : std::fmin(pass_accuracy.face_margin, margins[i]);
      }
      pass_accuracy.face_point_optimal = tx > kMaxFaceStep * xs && pass_accuracy.face_violations.empty();
      if (linear_reading) pass_accuracy.inactive_cones_inside = inactive_cones_inside(rows, b_units, d.cone_specs);
      if (tx <= kMaxFaceStep * xs || pass_accuracy.face_point_optimal) {
        for (std::size_t j = 0; j < d.n; ++j) x_at[j] -= t[j];
        for (std::size_t i = 0; i < d.m; ++i) {
          if (!vanish[i]) z_read_at[i] -= t[d.n + i];
        }
      }
    }
    // The gradient of an entry dropped as an explicit zero is as well defined as any other: read it
    // off the caller's pattern.
    ProblemGradients grads = assemble_gradients(w, d.P_with_zeros ? *d.P_with_zeros : d.P,
                                                d.A_with_zeros ? *d.A_with_zeros : d.A, x_at, z_read_at, L);
    if (!units.row.empty()) {
      for (std::uint64_t k = 0; k < grads.dA.nnz(); ++k) grads.dA.nzval[k] *= units.row[grads.dA.rowval[k]];
      for (std::size_t i = 0; i < d.m; ++i) grads.db[i] *= units.row[i];
    }
    if (units.cost != 1.0) {
      for (double& e : grads.dP.nzval) e *= units.cost;
      for (double& e : grads.dq) e *= units.cost;
    }
    unscale(grads, d);
    return grads;
  };
  // The right-hand side of a fixed upstream dx of ±1 (no ds, dz): readings are compared, and the
  // answer's distance to a reading's face measured, on it.
  auto probe_rhs = [&]() {
    std::vector<double> probe(d.n);
    for (std::size_t j = 0; j < d.n; ++j) probe[j] = ((j * 2654435761u) >> 7) & 1u ? 1.0 : -1.0;
    const std::vector<double> no_ds(d.m, 0.0), no_zx(p.zx.size(), 0.0);
    std::vector<double> g = assemble_backward_rhs(probe, no_ds, no_ds, no_zx, p.x, p.s, p.z, p.zx,
                                                  flat_direct_x_indices(dir_cones));
    g.back() = 0.0;
    return g;
  };
  auto grads = pass(s_read, z_read, cache, g_base, p.ds);
  SystemAccuracy accuracy = pass_accuracy;
  // The wholly active cones' rows moved to their entries' units are a second look at a system the
  // reading's units could not solve: it stands only where its solution stays far from singular
  // (rows of entries 1e-6 beside 1, where the answer itself is only accurate to 1e-9, solved there
  // with a solution grown 1e4 to 1e7 times and gradients 3e-4 to 2e-3 off).
  if (active_at_entries && grads && accuracy.growth > kDeterminedGrowth) {
    return inaccurate_gradients("singular to the answer's accuracy: the refined solution is " +
                                fmt_exp(accuracy.growth, 1) + " times the regularised one");
  }
  // The eigenbasis form's auxiliary indices lower B's least singular values a little; where the
  // system is already nearly singular its solve may miss its accuracy. Such a pass is taken again
  // with dense blocks where they are affordable (up to the entries of one cone of order 60).
  if (!grads && has_eigen && dense_psd_affordable(d.cone_specs))
    return gradients_in_units(s, p_in, smoothed, given_cache, /*eigen_psd=*/false, active_at_entries);
  if (grads && !smoothed && all_finite(grads.value())) {
    const std::vector<cones::ConeDerivativeBlock> read_blocks = std::move(first_blocks);
    std::vector<PsdInactiveReading> doubtful_pairs = psd_inactive_readings(d.cone_specs, read_blocks, s_read, z_read);
    // A cone read wholly inside its dual cone has no pair on the boundary; its rows' own units are no
    // PSD cone's either.
    std::erase_if(doubtful_pairs, [&](const PsdInactiveReading& r) {
      return std::any_of(units.identity_cones.begin(), units.identity_cones.end(),
                         [&](const ExactUnits::IdentityCone& c) { return c.offset == r.offset; });
    });
    // The readings are compared on a fixed upstream dx of ±1 (no ds, dz): the caller's upstream may
    // weigh the pair's own multiplier, which the inactive reading holds at 0, and so make that
    // reading's gradients far smaller without its system being any better.
    std::vector<double> g_probe;
    const std::vector<double> no_ds(d.m, 0.0);
    if (!doubtful_pairs.empty()) g_probe = probe_rhs();
    std::optional<Expected<ProblemGradients, SolverError>> probe_read;  // of the reading as it stands
    double probe_read_growth = 1.0;
    for (const PsdInactiveReading& r : doubtful_pairs) {
      std::vector<double> sf(s_read), zf(z_read);
      std::copy(r.s.begin(), r.s.end(), sf.begin() + static_cast<std::ptrdiff_t>(r.offset));
      std::copy(r.z.begin(), r.z.end(), zf.begin() + static_cast<std::ptrdiff_t>(r.offset));
      if (!probe_read) {
        probe_read = pass(s_read, z_read, cache, g_probe, no_ds);
        probe_read_growth = pass_accuracy.growth;
      }
      auto probe_other = pass(sf, zf, cache, g_probe, no_ds);
      if (!*probe_read || !probe_other || !all_finite(probe_read->value()) || !all_finite(probe_other.value()))
        continue;
      if (!singular_against(probe_read->value(), probe_other.value()) &&
          !(pass_accuracy.growth <= kDeterminedGrowth &&
            probe_read_growth > kSingularReadingGrowth * pass_accuracy.growth))
        continue;
      auto other = pass(sf, zf, cache, g_base, p.ds);
      if (!other || !all_finite(other.value())) continue;
      grads = std::move(other);
      accuracy = pass_accuracy;
      s_read = std::move(sf);
      z_read = std::move(zf);
      probe_read.reset();
    }
  }
  // The eigenbasis form may also meet the accuracy only along a direction the dense blocks do not
  // have (refined solutions 1e10 times the regularised one where the dense form's stay within 2 of
  // it): a pass whose solution grew far beyond what a system the answer determines shows is taken
  // again with dense blocks where they are affordable. That dense pass (a second look at a system
  // found nearly singular) stands only where its own solution stays far from singular: grown 8e8 to
  // 1e9 times, just inside the general bound, the whole chain SDPs' dense systems gave db 4 to 40
  // times off (the slack's entries that no row of A reaches, whose dual the answer leaves free).
  if (grads && accuracy.growth > kDenseCheckGrowth) {
    if (has_eigen && dense_psd_affordable(d.cone_specs))
      return gradients_in_units(s, p_in, smoothed, given_cache, /*eigen_psd=*/false, active_at_entries);
    if (!eigen_psd) {
      return inaccurate_gradients("singular to the answer's accuracy: the refined solution is " +
                                  fmt_exp(accuracy.growth, 1) + " times the regularised one, with either form of " +
                                  "the PSD blocks");
    }
  }
  if (grads && !smoothed && all_finite(grads.value()) && accuracy.residual > kConsistentResidual) {
    // A nonnegative row read on its wrong side makes the system that of a face the answer is not
    // on: read active, a row whose slack is small but not zero (an inactive row of entries 1e6
    // beside a slack of 1, 5e-7 in the solve's units, with a multiplier of 4e-6 left by the solve)
    // adds to the active rows a constraint their point does not meet, and the system's right-hand
    // side then lies outside its range by about that slack, within the tolerance of its solve
    // (residual 5e-7 there, gradients 2 times off). The right reading's system solves to rounding.
    // So where the reading's residual is above rounding, the rows read on weak evidence (a balance
    // within kWeakReading in the system's units, slack and multiplier both positive) are each read
    // on their other side (alone, nearest balance first, then together): a reading whose system
    // solves to rounding, where this one did not, is taken. Rows the units left in doubt are still
    // read on both sides below: the residual tells a face the answer misses, not the accuracy of the
    // gradients on the other one.
    const std::vector<std::size_t> weak = weakly_read_rows(d, s_read, z_read);
    for (const std::vector<std::size_t>& rows : reading_subsets(weak)) {
      Reading flip = flipped_rows(s_read, z_read, rows);
      auto other = pass(flip.s, flip.z, cache, g_base, p.ds);
      if (!other || !all_finite(other.value())) continue;
      if (!(pass_accuracy.residual <= kConsistentResidual &&
            pass_accuracy.residual <= kResidualDrop * accuracy.residual))
        continue;
      grads = std::move(other);
      accuracy = pass_accuracy;
      s_read = std::move(flip.s);
      z_read = std::move(flip.z);
      break;
    }
  }
  // An equation of the reading's system whose terms all lie far below the largest, still unmet
  // after the componentwise refinement: the gradients it carries are not those of the system.
  if (grads && !smoothed && all_finite(grads.value()) && accuracy.componentwise > kComponentwiseTolerance) {
    return inaccurate_gradients("componentwise backward error " + fmt_exp(accuracy.componentwise, 1));
  }
  if (grads && !units.ambiguous_cones.empty()) {
    // A cone read active (on its multiplier's side) whose side the point does not decide is read
    // wholly inactive too, its multiplier 0: where the gradients then differ, the answer depends on a
    // reading the point cannot make, and no number is one. Only that way, as for the doubtful PSD
    // pairs: read inactive, the cone holds its slack, and its active reading adds constraints whose
    // gradients differ from it whether or not it is the answer's (seeded inactive cones read inactive
    // on weak evidence, right in every case, differed from their active reading by 100 % in 70 of
    // 70). Where the inactive reading's system cannot be solved, the active one stands unconfirmed.
    for (const auto& [o, k] : units.ambiguous_cones) {
      double slack = 0.0, mult = 0.0;
      for (std::size_t i = o; i < o + k; ++i) {
        slack = std::fmax(slack, std::fabs(s_read[i]));
        mult = std::fmax(mult, std::fabs(z_read[i]));
      }
      if (!(mult >= slack)) continue;
      std::vector<double> sf(s_read), zf(z_read);
      std::fill_n(zf.begin() + static_cast<std::ptrdiff_t>(o), k, 0.0);
      auto other = pass(sf, zf, cache, g_base, p.ds);
      if (!other || !all_finite(other.value())) continue;
      const double apart = relative_difference(grads.value(), other.value());
      if (apart <= kReadingAgreement) continue;
      return inaccurate_gradients("a cone's activity is ambiguous there: its two readings' gradients differ by " +
                                  fmt_exp(apart, 1) + " relative");
    }
  }
  auto flipped_point = [&](std::span<const std::size_t> rows) {
    Reading r{s_read, z_read};
    for (std::size_t i : rows) {
      const bool active = z_read[i] - s_read[i] >= 0.0;
      r.s[i] = active ? 1.0 : 0.0;
      r.z[i] = active ? 0.0 : 1.0;
    }
    return r;
  };
  auto flipped = [&](std::span<const std::size_t> rows) {
    const Reading r = flipped_point(rows);
    return pass(r.s, r.z, cache, g_base, p.ds);
  };
  // Cones other than zero and nonnegative ones read active whose multipliers carry next to none of
  // their columns' stationarity terms (at most kIdleShare of any column's) may be inactive at the
  // optimum: at the default tolerances, beside entries of 1e6, the solve left one-cone problems whose
  // cone holds its slack strictly inside with a multiplier far above that slack in its own units,
  // carrying 2e-9 to 1e-6 of the terms (every gradient 100 % off). Where every other such cone is read
  // wholly inactive, these are read wholly inactive too: that reading's face is linear, and where its
  // point is the answer's (face_is_answer) and holds their slacks inside them, its gradients are the
  // answer's. Nothing otherwise.
  auto idle_cones_inactive = [&]() -> std::optional<ProblemGradients> {
    if (newton || smoothed || !dir_cones.empty()) return std::nullopt;
    const std::vector<cones::ConeDerivativeBlock> read =
        cones::cone_derivative_blocks(s_read, z_read, d.cone_specs, smoothed, mu, factored_psd);
    // Per column, the magnitudes of its stationarity terms P̂x + q̂ + Âᵀz (any units: a share is
    // invariant under the scaling of rows and cost), as multiplier_shares weighs them.
    std::vector<double> terms = stationarity_terms_but_A(d, p_in);
    for (std::uint64_t j = 0; j < d.A.n; ++j) {
      for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
        terms[j] += std::fabs(d.A.nzval[k] * p_in.z[d.A.rowval[k]]);
    }
    std::vector<bool> idle_row(d.m, false);
    bool any = false;
    std::size_t o = 0;
    for (std::size_t c = 0; c < d.cone_specs.size(); ++c) {
      const std::size_t k = cones::numel(d.cone_specs[c]);
      const cones::ConeKind kind = cones::kind(d.cone_specs[c]);
      if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && !block_vanishes(read[c])) {
        std::fill_n(idle_row.begin() + static_cast<std::ptrdiff_t>(o), k, true);
        any = true;
      }
      o += k;
    }
    if (!any) return std::nullopt;
    std::vector<double> carried(d.n, 0.0);
    for (std::uint64_t j = 0; j < d.A.n; ++j) {
      for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k) {
        const std::uint64_t i = d.A.rowval[k];
        if (idle_row[i]) carried[j] += d.A.nzval[k] * p_in.z[i];
      }
    }
    for (std::size_t j = 0; j < d.n; ++j) {
      if (!(std::fabs(carried[j]) <= kIdleShare * terms[j])) return std::nullopt;
    }
    std::vector<double> zf(z_read);
    for (std::size_t i = 0; i < d.m; ++i) {
      if (idle_row[i]) zf[i] = 0.0;
    }
    linear_reading = true;
    auto other = pass(s_read, zf, cache, g_base, p.ds);
    linear_reading = false;
    if (!other || !all_finite(other.value()) || !face_is_answer(pass_accuracy) || !pass_accuracy.inactive_cones_inside)
      return std::nullopt;
    return std::move(other).value();
  };
  // On zero and nonnegative rows alone, a reading whose face does not hold the answer (its system
  // met only above rounding, or its point far from the answer and infeasible) is not the answer's:
  // its gradients are another problem's. Gradients beyond the floating-point range are reported as
  // such by the caller.
  auto on_face = [&]() -> Expected<ProblemGradients, SolverError> {
    if (!grads || !all_finite(grads.value())) return std::move(grads);
    if (auto inactive = idle_cones_inactive()) return std::move(*inactive);
    if (newton && accuracy.componentwise > kFaceComponentwise) {
      return inaccurate_gradients("its reading's face does not hold the answer: componentwise backward error " +
                                  fmt_exp(accuracy.componentwise, 1));
    }
    if (newton && accuracy.face_step_solved && accuracy.face_unmet > kFaceUnmet &&
        accuracy.face_unmet_terms > kFaceUnmetRounding && accuracy.growth <= kDeterminedGrowth) {
      return inaccurate_gradients("its reading's face does not hold the answer: the step onto it leaves " +
                                  fmt_exp(accuracy.face_unmet, 1) + " of its residual unmet, " +
                                  fmt_exp(accuracy.face_unmet_terms, 1) + " of its terms");
    }
    if (accuracy.face_step > kMaxFaceStep && !accuracy.face_point_optimal) {
      return inaccurate_gradients("the answer lies " + fmt_exp(accuracy.face_step, 1) +
                                  " (relative) off its reading's face");
    }
    // A face near the answer whose point leaves rows off their cone is not the answer's; the answer
    // as computed may lie as near the face those rows' other reading describes (at the default
    // tolerances, inactive rows of entries 1e6 beside a slack of 1 lie within 1e-7 of being active;
    // Maros–Meszaros PRIMAL3 solved to 1e-12 lies 4e-7 from a face whose point leaves a row's slack
    // 2e-5 of its terms below 0, 1e-8 from the face with that row active). So those rows are read on
    // their other side, and again those that face's point leaves off, while the faces so read hold the
    // answer (up to kMaxFaceRounds readings): a face that is the answer's gives its gradients; where
    // none is, and one that holds the answer as well differs in its gradients, the answer does not
    // tell which are its own; where none holds it with the same gradients, the reading's face is
    // still not the answer's (rows of entries 1e6 beside unit ones at the default tolerances: a row
    // read active whose multiplier the face's point leaves 5e-7 of the largest below 0, every
    // gradient 2.6 times off, the faces of its rows' other readings 0.4 from the answer).
    if (newton && !accuracy.face_violations.empty()) {
      std::vector<std::size_t> rows;  // on their other side, against the reading taken
      std::vector<std::size_t> off = accuracy.face_violations;
      double apart = 0.0;
      bool agreed = false;  // a face that holds the answer, with the same gradients
      for (std::size_t round = 0; round < kMaxFaceRounds && !off.empty(); ++round) {
        for (std::size_t i : off) {
          const auto at = std::find(rows.begin(), rows.end(), i);
          if (at == rows.end()) {
            rows.push_back(i);
          } else {
            rows.erase(at);
          }
        }
        auto other = flipped(rows);
        if (!other || !all_finite(other.value())) break;
        if (face_is_answer(pass_accuracy)) return other;
        if (!face_holds(pass_accuracy)) break;
        const double other_apart = relative_difference(grads.value(), other.value());
        agreed = agreed || other_apart <= kReadingAgreement;
        apart = std::fmax(apart, other_apart);
        off = pass_accuracy.face_violations;
      }
      if (apart > kReadingAgreement) {
        return ambiguous_row(apart);
      }
      if (!agreed) {
        return inaccurate_gradients("its reading's face does not hold the answer: its point leaves a row " +
                                    fmt_exp(-accuracy.face_margin, 1) + " (relative) off its cone");
      }
    }
    return std::move(grads);
  };
  if (!grads || (units.ambiguous.empty() && units.weakly_ambiguous.empty())) return on_face();
  // How far the answer lies from the face a reading of the nonnegative rows describes, along a fixed
  // probe of x (±1, as for the doubtful PSD pairs): the first-order move of probeᵀx̂ when the side each
  // row's reading drops is taken out of the answer, summed in absolute value, relative to
  // Σ|probe_j x̂_j|. Read inactive, the answer is the face's point for q̂ + ẑ_i·Â_iᵀ (move
  // |ẑ_i·Σ_j Â_ij·∂/∂q̂_j|); read active, for b̂_i − ŝ_i (move |ŝ_i·∂/∂b̂_i|). No scaling of rows,
  // columns or cost changes either. Every row counts: one row's other reading measured beside other
  // rows read on their wrong side says nothing (at the default tolerances an inactive row's
  // leftover multiplier moved the answer by 0.3 off a face with another active row read inactive).
  // (The taken reading's, the other's with row i on its other side); NaN where a probe's system
  // cannot be solved.
  std::vector<bool> nonneg_row(d.m, false);
  {
    std::size_t o = 0;
    for (const cones::SupportedConeT& spec : d.cone_specs) {
      const std::size_t k = cones::numel(spec);
      if (cones::kind(spec) == cones::ConeKind::Nonnegative)
        std::fill_n(nonneg_row.begin() + static_cast<std::ptrdiff_t>(o), k, true);
      o += k;
    }
  }
  struct FaceMove {
    double total = 0.0;  // of every nonnegative row
    double own = 0.0;    // of row i alone
  };
  // The first-order move of the loss whose gradients g are when the side each nonnegative row's
  // reading (sr, zr) drops is taken out of the answer, over `size`: read inactive, the answer is the
  // face's point for q̂ + ẑ_k·Â_kᵀ (move |ẑ_k·Σ_j Â_kj·∂/∂q̂_j|); read active, for b̂_k − ŝ_k (move
  // |ŝ_k·∂/∂b̂_k|). Summed over the rows, and row i's alone.
  auto face_move = [&](const ProblemGradients& g, std::span<const double> sr, std::span<const double> zr,
                       double size, std::size_t i) {
    // Caller-scaled gradients against the internal answer: db_k/E_k and dq_j/(c·D_j) are internal.
    const solver::EquilibrationData& eq = d.equilibration;
    std::vector<double> along(d.m, 0.0);  // Σ_j Â_kj·∂/∂q̂_j per row
    for (std::uint64_t j = 0; j < d.A.n; ++j) {
      for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
        along[d.A.rowval[k]] += d.A.nzval[k] * g.dq[j] * eq.Dinv[j] / eq.c;
    }
    FaceMove out;
    for (std::size_t k = 0; k < d.m; ++k) {
      if (!nonneg_row[k]) continue;
      const double moved =
          zr[k] - sr[k] >= 0.0 ? std::fabs(p_in.s[k] * g.db[k] * eq.Einv[k]) : std::fabs(p_in.z[k] * along[k]);
      out.total += moved / size;
      if (k == i) out.own = moved / size;
    }
    return out;
  };
  auto row_moves = [&](std::size_t i) -> std::pair<FaceMove, FaceMove> {
    constexpr double kUnsolved = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> no_ds(d.m, 0.0);
    const std::vector<double> g_probe = probe_rhs();
    double size = 0.0;
    for (std::size_t j = 0; j < d.n; ++j) size += std::fabs(p_in.x[j]);
    const std::size_t one[] = {i};
    auto move = [&](std::span<const double> sr, std::span<const double> zr) {
      auto gr = pass(sr, zr, cache, g_probe, no_ds);
      if (!gr || !all_finite(gr.value())) return FaceMove{kUnsolved, kUnsolved};
      return face_move(gr.value(), sr, zr, size, i);
    };
    const Reading flip = flipped_point(one);
    return {move(s_read, z_read), move(flip.s, flip.z)};
  };
  // A reading whose face the answer lies on (row_moves), against one whose face it lies far off,
  // settles a doubtful row: the first is taken, with its gradients (its system met to the
  // componentwise tolerance). An active row read inactive against its shares (solve's balance
  // 1/113, shares' 79) left the answer 9e-2 off its face and 1e-9 off the other one.
  enum class Face { Taken, Other, Undecided };
  auto settle = [&](std::size_t i) {
    const auto [taken, other] = row_moves(i);
    // The answer on one face, and off the other by row i's own move: the other rows' moves there a
    // thousandth of it at most.
    auto on_against = [](const FaceMove& on, const FaceMove& off) {
      return on.total <= kOnFaceMove && off.own >= kOffFaceMove && off.own >= kFaceMoveRatio * on.total &&
             off.total - off.own <= off.own / kFaceMoveRatio;
    };
    if (on_against(taken, other)) return Face::Taken;
    if (on_against(other, taken)) return Face::Other;
    return Face::Undecided;
  };
  auto take_other = [&](std::size_t i, ProblemGradients&& other, const SystemAccuracy& other_accuracy) {
    const std::size_t one[] = {i};
    Reading flip = flipped_point(one);
    grads = std::move(other);
    accuracy = other_accuracy;
    s_read = std::move(flip.s);
    z_read = std::move(flip.z);
  };
  // Rows whose side the point does not decide are read on their other side too, each alone (all
  // together where there are many): where the gradients then differ and the answer's distances to the
  // two faces do not settle the row, the answer depends on a reading the point cannot make, and no
  // number is one. Nor where the other reading's system cannot be solved to accuracy: the reading the
  // pass took is then unconfirmed (a QP with rows ×1e12 beside entries of 1e6 whose other reading's
  // system was singular at the answer came out 4e5 off).
  const std::span<const std::size_t> doubtful(units.ambiguous);
  const std::size_t readings = doubtful.size() <= kMaxSeparateReadings ? doubtful.size() : 1;
  for (std::size_t r = 0; r < readings; ++r) {
    auto other = readings == doubtful.size() ? flipped(doubtful.subspan(r, 1)) : flipped(doubtful);
    if (!other || !all_finite(other.value())) {
      return inaccurate_gradients("a row's activity is ambiguous there, and its other reading's system could not be "
                                  "solved");
    }
    const SystemAccuracy other_accuracy = pass_accuracy;
    const double apart = relative_difference(grads.value(), other.value());
    if (apart <= kReadingAgreement) continue;
    if (readings == doubtful.size() && other_accuracy.componentwise <= kComponentwiseTolerance) {
      const Face face = settle(doubtful[r]);
      // Settled on the reading taken by first-order moves, while only the other's face holds the
      // answer by its step: not settled.
      const bool unplaced = newton && !face_holds(accuracy) && face_holds(other_accuracy);
      if (face == Face::Taken && !unplaced) continue;
      if (face == Face::Other) {
        take_other(doubtful[r], std::move(other).value(), other_accuracy);
        continue;
      }
    }
    return ambiguous_row(apart);
  }
  // Rows in weaker doubt are read on their other side each alone where the answer lies off the face of
  // the reading taken by the loss's own gradients (face_move, no further pass: beside a right reading
  // the answer lies within its accuracy of that face, and reading such rows wherever they are cost a
  // plain QP of n = 2000 six more passes). The other reading is taken where the answer's distances to
  // the two faces settle the row on it; otherwise the reading stands. Only a reading the answer may lie
  // on is looked at: not one whose system cannot be solved, nor one whose system the right-hand side
  // misses above rounding where the one taken meets it to rounding (both are faces the answer is not
  // on: an inactive row read active beside as many active rows as variables). Left undecided these
  // rows keep their reading rather than refuse: at the default tolerances inactive rows with entries
  // of 1e6 beside a slack of 1 lie within the answer's accuracy of both faces, and their reading is
  // right.
  double loss_size = 0.0;
  for (std::size_t j = 0; j < d.n; ++j) loss_size += std::fabs(p_in.dx[j] * p_in.x[j]);
  for (std::size_t i = 0; i < d.m; ++i)
    loss_size += std::fabs(p_in.dz[i] * p_in.z[i]) + std::fabs(p_in.ds[i] * p_in.s[i]);
  for (std::size_t k = 0; k < p_in.zx.size(); ++k) loss_size += std::fabs(p_in.dzx[k] * p_in.zx[k]);
  const bool off_face = !units.weakly_ambiguous.empty() && loss_size > 0.0 &&
                        !(face_move(grads.value(), s_read, z_read, loss_size, d.m).total <= kOnFaceMove);
  const std::size_t weak_readings = off_face ? std::min(units.weakly_ambiguous.size(), kMaxSeparateReadings) : 0;
  for (std::size_t r = 0; r < weak_readings; ++r) {
    const std::size_t i = units.weakly_ambiguous[r];
    const std::size_t one[] = {i};
    auto other = flipped(one);
    if (!other || !all_finite(other.value())) continue;
    const SystemAccuracy other_accuracy = pass_accuracy;
    if (other_accuracy.residual > kConsistentResidual && accuracy.residual <= kConsistentResidual) continue;
    const double apart = relative_difference(grads.value(), other.value());
    if (apart <= kReadingAgreement) continue;
    if (other_accuracy.componentwise <= kComponentwiseTolerance && settle(i) == Face::Other) {
      take_other(i, std::move(other).value(), other_accuracy);
      continue;
    }
    // The reading taken stands unplaced by its own face's step while the other's places the answer
    // on its face: that face is the answer's where its point leaves every row in its cone; otherwise
    // the answer does not tell which gradients are its own.
    if (newton && !face_holds(accuracy)) {
      if (face_is_answer(other_accuracy)) {
        take_other(i, std::move(other).value(), other_accuracy);
        continue;
      }
      if (face_holds(other_accuracy)) return ambiguous_row(apart);
    }
  }
  return on_face();
}

// The pass at the point p_in, in the units exact_units reads it in; where its system cannot be solved
// to accuracy there and a cone is read wholly active, again with that cone's rows at their largest
// entries' factors (see exact_units). Neither set of units solves every such system: the reading's
// left rows ×1e12 beyond the equilibration's bounds at 1e-19 against the unit entries of their
// block, while rows of entries 1 beside 1e5 brought to 1e-5 by their largest one lost what the
// reading's kept. Each is checked alike; the first error stands where both fail.
Expected<ProblemGradients, SolverError> gradients_at(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                     bool smoothed, BackwardLdlCache* cache) {
  auto grads = gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/true, /*active_at_entries=*/false);
  if (grads || smoothed || !s.settings.equilibrate_enable || !is_inaccurate_gradients(grads.error())) return grads;
  auto again = gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/true, /*active_at_entries=*/true);
  if (again) return again;
  return grads;
}

// A decomposed solver (compact form) differentiated on its decomposed problem, through the map
// shared with the batch engine; nothing when the upstream dz reaches a dual the completion fills (or
// the form is the standard one), which only the problem as given can account for.
std::optional<Expected<ProblemGradients, SolverError>> decomposed_gradients(
    const solver::DefaultSolver& s, std::span<const double> dx, std::span<const double> ds,
    std::span<const double> dz, std::span<const double> dz_x, bool smoothed) {
  const solver::ProblemData& d = s.data;
  const solver::ProblemData& whole = *s.undecomposed;
  if (!d.chordal->cone_maps) return std::nullopt;
  const linalg::CscMatrix& P_given = whole.P_with_zeros ? *whole.P_with_zeros : whole.P;
  const linalg::CscMatrix& A_given = whole.A_with_zeros ? *whole.A_with_zeros : whole.A;
  const DecompositionMap map = build_decomposition_map(*d.chordal, P_given, A_given, d.cone_specs,
                                                       s.settings.chordal_decomposition_complete_dual);
  // The caller's rows → the rows presolve kept → the decomposed rows.
  const std::vector<std::size_t> kept = internal_rows(whole);
  std::vector<double> ds_kept(kept.size()), dz_kept(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ds_kept[i] = ds[kept[i]];
    dz_kept[i] = dz[kept[i]];
  }
  if (reaches_completed_rows(map, dz_kept)) return std::nullopt;
  std::vector<double> dx_in, ds_in, dz_in;
  upstream_to_internal(map, dx, ds_kept, dz_kept, dx_in, ds_in, dz_in);
  std::vector<std::size_t> rows(d.m);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  // The iterate stays in the decomposed layout after the solve, unscaled like the answer.
  const solver::Variables& v = s.variables;
  const InternalPoint p = internal_point(s, smoothed, rows, v.x, v.s, v.z, dx_in, ds_in, dz_in, dz_x);
  auto internal = gradients_at(s, p, smoothed, nullptr);
  if (!internal) return Unexpected(internal.error());
  ProblemGradients& gi = internal.value();
  ProblemGradients out;
  out.dP = P_given;
  out.dA = A_given;
  values_to_given(map, gi.dP.nzval, gi.dA.nzval, out.dP.nzval, out.dA.nzval);
  out.dq = std::move(gi.dq);
  out.db = std::move(gi.db);
  gradients_to_given(map, out.dq, out.db);
  undo_presolve(out, whole);
  return out;
}

// The gradients are linear in the upstream gradients, so non-finite gradients from finite upstream
// ones have two causes: a derivative system that is singular at this solution, or gradients that
// are finite in exact arithmetic but beyond the double range because the upstream gradients are huge
// (an upstream dx of 1e308, say). The pass is run again on the upstream gradients scaled by a power
// of two that brings their largest entry to about 1 (exact, but for entries that underflow): finite
// gradients there mean an overflow, which the caller mends by scaling, not a singular system.
template <class Run>
Unexpected<SolverError> non_finite_gradients_error(std::span<const double> dx, std::span<const double> ds,
                                                   std::span<const double> dz, std::span<const double> dzx,
                                                   Run&& run) {
  double largest = 0.0;
  for (std::span<const double> v : {dx, ds, dz, dzx}) {
    for (double e : v) largest = std::fmax(largest, std::fabs(e));
  }
  if (largest > 1.0) {
    int exponent = 0;
    std::frexp(largest, &exponent);
    auto scaled = [&](std::span<const double> v) {
      std::vector<double> out(v.begin(), v.end());
      for (double& e : out) e = std::ldexp(e, -exponent);
      return out;
    };
    const std::vector<double> sx = scaled(dx), ss = scaled(ds), sz = scaled(dz), szx = scaled(dzx);
    auto again = run(sx, ss, sz, szx);
    if (again && all_finite(again.value())) {
      return solver::bad_input_data("backward pass overflowed: the gradients exceed the floating-point range for "
                                    "upstream gradients as large as " + fmt_exp_shortest(largest) +
                                    " (the gradients are linear in them: pass them scaled down and scale the "
                                    "gradients back)");
    }
  }
  return solver::bad_input_data(
      "backward pass produced non-finite gradients: the derivative system is singular at this solution");
}

}  // namespace

Expected<ProblemGradients, SolverError> compute_gradients(const solver::DefaultSolver& s, std::span<const double> dx,
                                                          std::span<const double> ds, std::span<const double> dz,
                                                          std::span<const double> dz_x, BackwardLdlCache* cache,
                                                          DiffMethod method) {
  const solver::ProblemData& d = s.data;
  // Without the problem as given, nothing maps a decomposed problem's gradients back.
  if (d.chordal && (!s.undecomposed || cache != nullptr)) return solver::bad_input_data(kDecomposedBackwardText);
  const std::size_t n = s.solution.x.size(), m = s.solution.s.size();
  if (dx.size() != n) return solver::bad_input_data(length_error("dx", "n", n, dx.size()));
  if (ds.size() != m) return solver::bad_input_data(length_error("ds", "m", m, ds.size()));
  if (dz.size() != m) return solver::bad_input_data(length_error("dz", "m", m, dz.size()));
  const std::size_t L = cones::direct_x_length(d.dir_cones);
  if (L > 0 && !dz_x.empty() && dz_x.size() != L)
    return solver::bad_input_data("dz_x length must equal total direct-x dimension");
  // Without direct-x cones dz_x is ignored, whatever it holds.
  const std::span<const double> dzx = L > 0 ? dz_x : std::span<const double>{};
  for (const auto& [name, v] : {std::pair{"dx", dx}, std::pair{"ds", ds}, std::pair{"dz", dz}, std::pair{"dz_x", dzx}}) {
    if (auto ok = check_finite_upstream(name, v); !ok) return Unexpected(ok.error());
  }
  const DiffMethod chosen = resolve_diff_method(s, method);
  const bool smoothed = chosen == DiffMethod::Smoothed;
  if (smoothed && !every_cone_has_smoothed_block(s))
    return solver::bad_input_data("diff_method='smoothed' requires only zero, nonneg, and SOC cones");

  auto run = [&](std::span<const double> ux, std::span<const double> us, std::span<const double> uz,
                 std::span<const double> uzx) -> Expected<ProblemGradients, SolverError> {
    if (d.chordal) {
      // The decomposed problem's derivative need not be the given problem's: where cliques overlap,
      // a shared slack entry may split between the cliques in many optimal ways, and the derivative
      // of the answer the solve picked among them is not the problem's; and it holds no row for an
      // entry in no clique, whose b the given problem does read. The problem as given is therefore
      // differentiated, at the answer mapped back, wherever that answer fixes its dual; where the
      // dual outside the cliques is free, only the decomposed problem's derivative is the answer's
      // (see dual_fixed_off_cliques), and there it is taken, as far as the upstream dz allows.
      const AnswerAsGiven answer = answer_as_given(s);
      std::optional<Expected<ProblemGradients, SolverError>> mapped;
      if (!dual_fixed_off_cliques(*d.chordal, answer.s, answer.z))
        mapped = decomposed_gradients(s, ux, us, uz, uzx, smoothed);
      if (mapped) return std::move(*mapped);
      return compute_gradients(undecomposed_at_solution(s, answer), ux, us, upstream_dz_of_answer(s, uz), uzx,
                               nullptr, method);
    }
    const std::vector<std::size_t> rows = internal_rows(d);
    const InternalPoint p = internal_point(s, smoothed, rows, s.solution.x, s.solution.s, s.solution.z, ux, us, uz, uzx);
    auto g = gradients_at(s, p, smoothed, cache);
    if (g) undo_presolve(g.value(), d);
    return g;
  };
  auto grads = run(dx, ds, dz, dzx);
  if (!grads || all_finite(grads.value())) return grads;
  return non_finite_gradients_error(dx, ds, dz, dzx, run);
}

}  // namespace quorix::diff
