// solver/kkt_solver.cpp — construction of the direct LDL KKT solver, right-hand side, solve with
// iterative refinement, and value updates of P and A.
#include "solver/kkt_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cones/cone_set.hpp"
#include "core/panic.hpp"
#include "linalg/amd_order.hpp"
#include "linalg/vector_ops.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {

namespace {

// A map into the assembled K, moved onto the backend's permuted copy of it.
linalg::PositionMap onto_stored(linalg::PositionMap map, std::span<const std::uint64_t> entry_map,
                                std::size_t stored, const char* outside) {
  for (std::uint64_t& pos : map) {
    check(pos < entry_map.size() && entry_map[pos] < stored, outside);
    pos = entry_map[pos];
  }
  return map;
}

// Above the rounding of a null-space step's residual (2e-8 of it at ε = 1e-8, 2e-7 at 1e-9), below
// the shrink of every refinement step kept on the Maros–Meszaros set.
constexpr double kNullSpaceShrink = 1e-6;

// The two expansion columns of a second-order cone are pivoted first, which forms −H in the cone's
// rows exactly as a dense block would hold it, when the factor then has at most
// kSocPivotFirstFill times the entries of L that AMD's ordering of K gives. In AMD's order the
// answers on cones that end on their boundary come out up to a digit less accurate in max-abs
// terms, and a few end AlmostSolved (seeded families whose dense-block factors are 1.3–3.2 times
// AMD's, which the bound keeps). The dense blocks cost d²/2 entries of L per cone of dimension d,
// and the factor grows several times AMD's when many cones couple few variables each (banded
// problems), where AMD's order is kept. The cones' own cliques alone above kSocCliqueShare of
// AMD's factor decide that without computing the other ordering.
constexpr double kSocPivotFirstFill = 3.5;
constexpr double kSocCliqueShare = 0.5;
// Larger cones keep AMD's order whatever the fill: a dense block of several hundred rows costs d³/3
// of its own per factorisation, and in a seeded family with cones of 401–1000 entries the dense
// blocks made the solves four times slower and one of eight ended AlmostSolved (AMD's order: 8 of 8).
constexpr std::size_t kSocPivotFirstMaxDim = 400;

// The rows of a positive semidefinite cone that AMD counts as dense (the cone's own block makes
// them long) are pivoted before the variables, when those are no more than the cone's rows. AMD
// orders dense rows last, so every variable they touch would be pivoted before them; a variable
// without a diagonal entry of P pivots on the static regularisation ε alone, which adds terms of
// size ‖a‖²/ε to the cone's rows, and the cone's H, whose eigenvalues spread as μ falls, keeps only
// its part above that rounding: once μ is small, pivots of the wrong sign follow and the
// refinement fails (with either backend, each with its own rounding). Pivoting the rows first
// factorises H on its own (it is definite) and forms the variables' Schur complement from it; the
// variables' block fills densely, which is no larger than the cone's own block under the bound.
// The dense-row threshold is AMD's at the ordering's dense-row scale on the N columns of K.
void append_psd_rows_to_pivot_first(const linalg::CscMatrix& A, const cones::ConeSet& cones, std::uint64_t N,
                                    std::vector<std::uint64_t>& front) {
  const std::size_t count = std::min(cones.cones.size(), cones.cone_ranges.size());
  std::vector<std::size_t> cone_of_row(A.m, count);
  bool any = false;
  for (std::size_t k = 0; k < count; ++k) {
    if (cones.cones[k].kind() != cones::ConeKind::PSDTriangle) continue;
    any = true;
    for (std::size_t r = cones.cone_ranges[k].start; r < cones.cone_ranges[k].end && r < A.m; ++r) cone_of_row[r] = k;
  }
  if (!any) return;
  // Entries of A in each row, and the distinct columns of A with an entry in each cone's rows.
  std::vector<std::uint64_t> row_entries(A.m, 0), columns(count, 0), last_column(count, 0);
  for (std::uint64_t j = 0; j < A.n; ++j) {
    for (std::uint64_t p = A.colptr[j]; p < A.colptr[j + 1]; ++p) {
      ++row_entries[A.rowval[p]];
      const std::size_t k = cone_of_row[A.rowval[p]];
      if (k == count || last_column[k] == j + 1) continue;
      last_column[k] = j + 1;
      ++columns[k];
    }
  }
  const double dense_above = linalg::amd_dense_row_threshold(N, kKktDenseRowScale);
  for (std::size_t k = 0; k < count; ++k) {
    const cones::IndexRange rows = cones.cone_ranges[k];
    if (cones.cones[k].kind() != cones::ConeKind::PSDTriangle || columns[k] > rows.size()) continue;
    bool dense = true;
    for (std::size_t r = rows.start; r < rows.end && dense; ++r) {
      dense = static_cast<double>(row_entries[r] + rows.size() - 1) > dense_above;
    }
    if (!dense) continue;
    for (std::size_t r = rows.start; r < rows.end; ++r) front.push_back(A.n + r);
  }
}

// The ordering of K (none: the backend's own AMD ordering). With second-order expansion columns:
// those columns pivoted first when that is cheap in fill (above), else AMD's ordering; with
// `front_columns` ahead of the rest in either.
std::optional<std::vector<std::uint64_t>> choose_kkt_ordering(const linalg::CscMatrix& K,
                                                              std::span<const std::uint64_t> front_columns,
                                                              std::span<const std::uint64_t> soc_columns) {
  std::optional<std::vector<std::uint64_t>> plain = kkt_ordering(K, front_columns, std::nullopt);
  if (soc_columns.empty()) return plain;
  // The backend's own ordering is this AMD ordering; handing it over saves computing it twice.
  if (!plain) plain = linalg::amd_order(K, kKktDenseRowScale).perm;
  const double amd_fill = static_cast<double>(linalg::factor_entry_count(K, *plain));
  // Pivoting a cone's two columns first joins its d rows into a clique: d(d − 1)/2 entries of L
  // whatever comes after (both columns have the same d rows).
  double cliques = 0.0;
  for (std::uint64_t c : soc_columns) {
    const double d = static_cast<double>(K.colptr[c + 1] - K.colptr[c] - 1);
    cliques += 0.25 * d * (d - 1.0);
  }
  if (cliques > kSocCliqueShare * amd_fill) return plain;
  std::optional<std::vector<std::uint64_t>> first = kkt_ordering(K, front_columns, std::nullopt, soc_columns);
  if (!first) return plain;  // KKT_PERM_NATURAL: the backend's own ordering, which is AMD's
  const double first_fill = static_cast<double>(linalg::factor_entry_count(K, *first));
  return first_fill <= kSocPivotFirstFill * amd_fill ? std::move(first) : std::move(plain);
}

// A factor whose solve is worse than zero is computed again with the static regularisation
// raised by kRegBoostStep, at most up to kMostRegBoost times its set value.
constexpr double kRegBoostStep = 100.0;
constexpr double kMostRegBoost = 1e4;

// A refined residual above this share of the right-hand side (max-abs norms) is far from
// rounding (healthy solves end near 1e-14 of it): the factor does not represent K well.
constexpr double kFarResidual = 1e-8;
// A retry with the raised regularisation is kept only if it lowers the residual this many times:
// a factor farther from K that does little better would only move the next iterates.
constexpr double kRetryGain = 4.0;
// Without a quadratic term, on exponential and power cones on x, refinement against a factor with
// the raised regularisation ends near this share of the right-hand side (seeded families: 5e-9 at
// the least, mostly 1e-8…5e-8), and a raised retry was declined again at a residual at most this
// many times the one last declined in the solve (see raising_may_pay).
constexpr double kRaisedFloor = 1e-8;
constexpr double kRaisingResidualGrowth = 2.0;
// A refined residual above this share of the right-hand side, on a factor with pivots of the wrong
// sign, is refinement stalled against the regularisation: a lowered one is tried (see solve).
constexpr double kStalledResidual = 1e-9;

}  // namespace

DirectLdlKktSolver::DirectLdlKktSolver(KktLayout layout, std::vector<std::int8_t> signs,
                                       std::unique_ptr<linalg::LdlSolver> ldl, std::uint64_t n, std::uint64_t m)
    : signs_(std::move(signs)), ldl_(std::move(ldl)), m_(m), n_(n) {
  const std::uint64_t N = layout.K.n;
  check(ldl_ != nullptr, "DirectLdlKktSolver: no LDL backend");
  check(N >= n + m && signs_.size() == N && layout.diag_map.size() == N, "DirectLdlKktSolver: inconsistent layout");
  const std::span<const std::uint64_t> entry_map = ldl_->entry_map();
  const std::size_t stored = ldl_->permuted_values().size();
  check(entry_map.size() == layout.K.nnz() && ldl_->permuted_matrix().n == N,
        "DirectLdlKktSolver: backend built on another matrix");
  p_ = N - n - m;
  p_map_ = onto_stored(std::move(layout.p_map), entry_map, stored, "DirectLdlKktSolver: P map outside K");
  a_map_ = onto_stored(std::move(layout.a_map), entry_map, stored, "DirectLdlKktSolver: A map outside K");
  h_map_ = onto_stored(std::move(layout.h_map), entry_map, stored, "DirectLdlKktSolver: H map outside K");
  diag_map_ = onto_stored(std::move(layout.diag_map), entry_map, stored, "DirectLdlKktSolver: diagonal map outside K");

  std::size_t most_values = 0, most_columns = 0, most_rows = 0;
  for (KktExpansion& e : layout.expansions) {
    std::size_t values = 0;
    for (KktExpansionColumn& col : e.columns) {
      col.map = onto_stored(std::move(col.map), entry_map, stored, "DirectLdlKktSolver: expansion map outside K");
      check(col.diag < entry_map.size(), "DirectLdlKktSolver: expansion diagonal outside K");
      col.diag = entry_map[col.diag];
      values += col.slot.size();
      most_rows = std::max(most_rows, col.map.size());
    }
    most_values = std::max(most_values, values);
    most_columns = std::max(most_columns, e.columns.size());
  }
  // The static regularisation goes on the x and z rows only. On a second-order cone's expansion
  // columns (diagonal ±η²) it would change the cone's H by about ε·‖u‖², far more than the ε a
  // dense block takes, and refinement against the unregularised K would recover less. Their
  // pivots keep their signs without it: with u ⟂ v and ‖v‖ < 1, K stays quasi-definite (the u
  // column joins the positive side, the v column the negative one, or the reverse for direct-x).
  unregularized_.assign(N, 0);
  for (const KktExpansion& e : layout.expansions) {
    if (e.kind != cones::ConeKind::SecondOrder) continue;
    for (const KktExpansionColumn& col : e.columns) unregularized_.at(col.column) = 1;
    has_unregularized_ = true;
  }
  expansions_ = std::move(layout.expansions);
  exp_columns_.assign(most_values, 0.0);
  exp_diag_.assign(most_columns, 0.0);
  exp_signs_.assign(most_columns, 0);
  exp_rows_.assign(most_rows, 0.0);

  // One slot per distinct place of K among the direct-x entries, in order of first use.
  const std::size_t nx = layout.x_entry_map.size();
  check_eq(layout.x_p_entries.size(), nx, "DirectLdlKktSolver: one P entry mark per direct-x entry");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_place(nx);  // (assembled position, entry)
  for (std::size_t e = 0; e < nx; ++e) by_place[e] = {layout.x_entry_map[e], e};
  std::sort(by_place.begin(), by_place.end());
  x_slot_of_entry_.assign(nx, 0);
  for (std::size_t i = 0; i < nx; ++i) {
    const auto [place, e] = by_place[i];
    if (i == 0 || by_place[i - 1].first != place) {
      check(place < entry_map.size() && entry_map[place] < stored, "DirectLdlKktSolver: direct-x map outside K");
      x_slot_pos_.push_back(entry_map[place]);
      x_slot_p_entry_.push_back(layout.x_p_entries[e]);
      x_slot_base_.push_back(layout.K.nzval[place]);
    }
    x_slot_of_entry_[e] = x_slot_pos_.size() - 1;
  }
  x_slot_values_.assign(x_slot_pos_.size(), 0.0);
  direct_x_row_.assign(N, 0);  // set by update()
  x_h_values_.assign(nx, 0.0);
  perm_ = ldl_->permutation();
  check_eq(perm_.size(), N, "DirectLdlKktSolver: len(permutation) == KKT dimension");
  // The values stay with the backend; only the pattern of the assembled K is kept.
  pattern_ = linalg::CscPattern{layout.K.m, N, std::move(layout.K.colptr), std::move(layout.K.rowval)};
  sol_.assign(N, 0.0);
  rhs_.assign(N, 0.0);
  work_.assign(N, 0.0);
  sol2_.assign(N, 0.0);
  kept_.assign(N, 0.0);
  h_values_.assign(h_map_.size(), 0.0);
}

linalg::LinearSolverInfo DirectLdlKktSolver::linear_solver_info() const { return ldl_->linear_solver_info(); }

std::vector<std::uint64_t> DirectLdlKktSolver::permutation() const { return perm_; }

KktLayoutView DirectLdlKktSolver::layout() const {
  return KktLayoutView{ldl_->permuted_matrix(), p_map_, a_map_, h_map_, diag_map_, perm_, signs_, pattern_,
                       ldl_->entry_map()};
}

void DirectLdlKktSolver::write_values(std::span<const std::uint64_t> map, std::span<const double> values) {
  check_eq(values.size(), map.size(), "KKT value update: one value per mapped entry");
  const std::span<double> K = ldl_->permuted_values();
  for (std::size_t k = 0; k < map.size(); ++k) K[map[k]] = values[k];
}

void DirectLdlKktSolver::setrhs(std::span<const double> rhs_x, std::span<const double> rhs_z) {
  check_eq(rhs_x.size(), n_, "KKT setrhs: len(rhs_x) == n");
  check_eq(rhs_z.size(), m_, "KKT setrhs: len(rhs_z) == m");
  std::copy(rhs_x.begin(), rhs_x.end(), rhs_.begin());
  std::copy(rhs_z.begin(), rhs_z.end(), rhs_.begin() + static_cast<std::ptrdiff_t>(n_));
  std::fill(rhs_.begin() + static_cast<std::ptrdiff_t>(n_ + m_), rhs_.end(), 0.0);
}

double DirectLdlKktSolver::residual_norm(std::span<const double> x) {
  // The product walks the assembled pattern, reading each value from the permuted copy, so that
  // its sums run in assembly order whatever ordering the backend chose.
  std::copy(rhs_.begin(), rhs_.end(), work_.begin());
  linalg::csc_sym_mul_vec(pattern_, ldl_->permuted_matrix().nzval, ldl_->entry_map(), work_, x, -1.0, 1.0);
  return linalg::norm_inf_nan(work_);
}

bool DirectLdlKktSolver::is_null_space_step(double normr, double normr2) const {
  // On a singular K with a right-hand side that K cannot reach (an unbounded or rank-deficient
  // problem), the correction is the regularised factor's answer to the unreachable part r of the
  // residual: a null-space vector of size about ‖r‖/ε (ε the static regularisation), as large as
  // the solution itself, which leaves the residual the same up to its rounding, about
  // u·‖K‖·‖r‖/ε — 2e-8 of it at the default ε. Keeping it would double that component at random,
  // differently in the solves that one Newton step combines. Nearly singular systems take large
  // corrections that do lower the residual, and a correction at the rounding floor is small, so
  // both signs are asked for: a step at least half as large as the solution, and a residual that
  // fell by no more than kNullSpaceShrink of itself.
  if (!(normr - normr2 <= kNullSpaceShrink * normr)) return false;
  double step = 0.0, size = 0.0;
  for (std::size_t i = 0; i < sol_.size(); ++i) {
    step = std::fmax(step, std::fabs(sol2_[i] - sol_[i]));
    size = std::fmax(size, std::fabs(sol_[i]));
  }
  return step >= 0.5 * size;
}

std::optional<std::pair<double, double>> DirectLdlKktSolver::solve_and_refine(const SolverSettings& settings) {
  ldl_->solve(sol_, rhs_);

  if (!settings.iterative_refinement_enable) {
    for (double v : sol_) {
      if (!std::isfinite(v)) return std::nullopt;
    }
    return std::pair{0.0, 0.0};
  }
  // Refinement against the unregularised K: each round solves for the correction of the current
  // residual with the (regularised) factor, and is kept only while the residual shrinks.
  const double normb = linalg::norm_inf_nan(rhs_);
  double normr = residual_norm(sol_);
  if (std::isnan(normr) || normr == INFINITY) return std::nullopt;
  const std::uint32_t max_iter = settings.iterative_refinement_max_iter;
  if (max_iter > 0) {
    const double tol = settings.iterative_refinement_abstol + settings.iterative_refinement_reltol * normb;
    std::uint32_t steps = 0;
    while (!(normr <= tol)) {
      ldl_->solve(sol2_, work_);
      for (std::size_t i = 0; i < sol2_.size(); ++i) sol2_[i] += sol_[i];
      const double normr2 = residual_norm(sol2_);
      if (std::isnan(normr2) || normr2 == INFINITY) return std::nullopt;
      const double ratio = normr / normr2;
      if (ratio < settings.iterative_refinement_stop_ratio) {
        if (ratio > 1.0 && !is_null_space_step(normr, normr2)) {
          std::swap(sol_, sol2_);
          normr = normr2;
        }
        break;
      }
      std::swap(sol_, sol2_);
      normr = normr2;
      if (++steps == max_iter || past_deadline()) break;
    }
  }
  return std::pair{normb, normr};
}

bool DirectLdlKktSolver::solve(std::optional<std::span<double>> x_out, std::optional<std::span<double>> z_out,
                               const SolverSettings& settings) {
  if (x_out) check_eq(x_out->size(), n_, "KKT solve: len(x_out) == n");
  if (z_out) check_eq(z_out->size(), m_, "KKT solve: len(z_out) == m");

  std::optional<std::pair<double, double>> norms = solve_and_refine(settings);
  // A refined solution with a residual larger than √N times its right-hand side (max-abs norms) is
  // worse than zero in the 2-norm, which no solution of a consistent system nor the least-squares
  // one of an inconsistent system is: the factor does not represent K. This happens when P's block
  // is zero on free variables and A's rows are dependent: pivots of the size of the static
  // regularisation are lost to rounding (some change sign) and the factor's errors grow without
  // bound. A larger regularisation keeps them above rounding, and refinement against the
  // unregularised K recovers the accuracy. The raised value holds until the next update.
  const double worse_than_zero = std::sqrt(static_cast<double>(sol_.size()));
  while (norms && norms->second > worse_than_zero * norms->first && settings.iterative_refinement_enable &&
         settings.static_regularization_enable && reg_boost_ < kMostRegBoost && !past_deadline()) {
    reg_boost_ *= kRegBoostStep;
    if (!refactor_regularized(settings)) return false;
    norms = solve_and_refine(settings);
  }
  // Without ε on the second-order expansion columns the factor keeps more of H, but a cone whose
  // columns are pivoted before its rows gets its rows' block from entries of size η²‖u‖², and near
  // the cone's boundary H's smallest eigenvalue η²(w₀ − r)² can fall below their rounding: pivots
  // change sign and refinement stalls or diverges far above rounding, though not worse than zero.
  // A larger ε on the rows keeps their pivots; it is tried only then, so that every solve that
  // goes well is left as it is. Refinement also ends far above rounding on factors with every
  // pivot of its expected sign, where K is merely ill-conditioned (many small cones, late
  // iterations) and converges slowly against the regularised factor: a raised ε does worse there
  // and the retry costs two factorisations per solve, so a factor whose pivot signs all hold is
  // not retried, nor one whose retry was declined already.
  // With exponential or power cones on x the x block is P + Hx + ε, and the dense cliques a
  // quadratic term makes are pivoted after the constraint rows: where P and the cones leave
  // directions of x with ε alone, those pivots stand on ε against Schur-complement entries of
  // size ‖a‖²/(s/z), whose rounding changes their signs from the first iteration on; late in a
  // solve refinement then stalls at 1e-7…1e-5 of the right-hand side and the steps lose
  // centrality. A raised ε on those rows keeps their signs, while the cones' own rows keep the set
  // one (see refactor_regularized).
  const bool far = !norms || norms->second > kFarResidual * norms->first + settings.iterative_refinement_abstol;
  if (far && (has_unregularized_ || has_nonsymmetric_x_) && !retry_declined_ && settings.iterative_refinement_enable &&
      settings.static_regularization_enable && reg_boost_ < kMostRegBoost && !past_deadline() &&
      ldl_->wrong_sign_pivots() > 0) {
    const double share = norms ? norms->second / norms->first : INFINITY;
    if (raising_may_pay(share)) {
      retry_with_regularization(reg_boost_ * kRegBoostStep, retry_declined_, norms, settings);
      raising_declined_at_ = retry_declined_ ? share : 0.0;
    } else {
      retry_declined_ = true;  // as if tried and declined: no other solve with this factor tries it
    }
  }
  // Refinement also stalls far above rounding where the regularisation itself is the error. Near
  // an answer, an exponential or power cone whose s and z both lie next to its boundary has a
  // scaling block spanning μ to μ/ψ² (ψ the distance to the boundary, 1e-11 and less): its small
  // eigenvalues sit far below ε and the rounding of its large ones, pivots change sign, and
  // against such a factor refinement converges at a rate of about ε/λ, which is no rate at all.
  // The directions then keep errors across the cone's boundary as large as the steps the cone
  // allows, and the steps collapse a few digits before the gap closes (b of size 1e8–1e10: a gap
  // held at 2.5e-8). Where the solver allows it (see allow_lowered_regularization), such a factor,
  // left as it is by the raised retry above, is tried once per update with ε lowered by
  // kRegBoostStep; the retry stands when its residual is kRetryGain times smaller, and serves the
  // iteration's other solves as well. Where the rounding of the large eigenvalues is the error
  // instead, a lowered ε does worse, and it does so at every iterate that follows: in the seeded
  // exponential and power families 920 such retries were declined against 15 kept (declined
  // mostly 10–3000 times worse), and once declined in a solve, one was kept again only where the
  // stall had grown. Within a solve the retry is therefore tried again only where the stall is
  // more than kLoweringStallGrowth times the one at which it was last declined (lowering_may_pay).
  const bool stalled = norms && norms->second > kStalledResidual * norms->first + settings.iterative_refinement_abstol;
  const double stall = stalled ? norms->second / norms->first : 0.0;
  if (stalled && lowering_allowed_ && !lowering_declined_ && lowering_may_pay(stall) && reg_boost_ == 1.0 &&
      settings.iterative_refinement_enable && settings.static_regularization_enable && !past_deadline() &&
      ldl_->wrong_sign_pivots() > 0) {
    retry_with_regularization(1.0 / kRegBoostStep, lowering_declined_, norms, settings);
    lowering_declined_at_ = lowering_declined_ ? stall : 0.0;
  }
  if (!norms) return false;

  if (x_out) std::copy(sol_.begin(), sol_.begin() + static_cast<std::ptrdiff_t>(n_), x_out->begin());
  if (z_out) {
    std::copy(sol_.begin() + static_cast<std::ptrdiff_t>(n_), sol_.begin() + static_cast<std::ptrdiff_t>(n_ + m_),
              z_out->begin());
  }
  return true;
}

bool DirectLdlKktSolver::raising_may_pay(double share) const {
  // With a quadratic term or second-order expansion columns the raised retry answers pivots whose
  // signs change from one iteration to the next, and it pays at any residual (see solve). On
  // exponential and power cones on x alone, a factor with the raised ε refines to about
  // kRaisedFloor of the right-hand side, so a residual below kRetryGain times that seldom falls
  // kRetryGain-fold; and once a retry was declined in a solve, one at a residual at most
  // kRaisingResidualGrowth times larger was declined again. In the seeded direct-x families
  // without a quadratic term (exponential and power, 80 seeds each), this skips 56 of 82 declined
  // retries and 2 of 52 kept ones (both problems Solved in the same iterations, as accurately);
  // with a quadratic term the same rule skipped a quarter of the kept ones, and those families keep
  // every retry.
  if (!p_map_.empty() || has_unregularized_) return true;
  return share >= kRetryGain * kRaisedFloor && share > kRaisingResidualGrowth * raising_declined_at_;
}

void DirectLdlKktSolver::retry_with_regularization(double boost, bool& declined,
                                                   std::optional<std::pair<double, double>>& norms,
                                                   const SolverSettings& settings) {
  if (norms) std::copy(sol_.begin(), sol_.end(), kept_.begin());
  ldl_->keep_factor();
  const double first_boost = reg_boost_;
  reg_boost_ = boost;
  std::optional<std::pair<double, double>> retried;
  if (refactor_regularized(settings)) retried = solve_and_refine(settings);
  if (retried && (!norms || kRetryGain * retried->second <= norms->second)) {
    norms = retried;
    return;
  }
  // The first factor comes back as it was computed, without a second factorisation.
  reg_boost_ = first_boost;
  declined = true;
  ldl_->restore_factor();
  if (norms) std::copy(kept_.begin(), kept_.end(), sol_.begin());
}

void DirectLdlKktSolver::update_P(const linalg::CscMatrix& P) {
  // A pattern other than the assembled one would scatter values into the wrong entries.
  check_eq(P.nzval.size(), p_map_.size(), "KKT update_P: P must keep the pattern given at construction");
  write_values(p_map_, P.nzval);
  for (std::size_t s = 0; s < x_slot_p_entry_.size(); ++s) {
    if (x_slot_p_entry_[s] != kNoEntry) x_slot_base_[s] = P.nzval[x_slot_p_entry_[s]];
  }
}

void DirectLdlKktSolver::update_A(const linalg::CscMatrix& A) {
  check_eq(A.nzval.size(), a_map_.size(), "KKT update_A: A must keep the pattern given at construction");
  write_values(a_map_, A.nzval);
}

std::unique_ptr<KktSolver> build_kkt_matrix(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                            const cones::ConeSet& cones,
                                            std::span<const cones::DirectXCone> direct_x_cones,
                                            const SolverSettings& settings,
                                            std::optional<std::vector<std::uint64_t>> perm) {
  check(settings.direct_kkt_solver, "Indirect and other solve strategies not yet supported.");
  const linalg::LdlSolverConstructor make_ldl = linalg::ldl_solver_constructor(settings.direct_solve_method);

  const std::vector<KktConeBlock> blocks = kkt_cone_blocks(cones);
  const std::vector<KktDirectXBlock> xblocks = kkt_direct_x_blocks(direct_x_cones);
  KktLayout layout = assemble_kkt_matrix(P, A, blocks, xblocks);
  const std::uint64_t n = A.n, m = A.m;
  std::vector<std::int8_t> signs = kkt_signs(n, m);
  signs.resize(layout.K.n, 1);
  // The expansion columns' pivot signs as their cones give them (the update keeps them current).
  // Generalised power columns and the dense rows of positive semidefinite cones with few variables
  // are pivoted first; second-order columns (of cones up to kSocPivotFirstMaxDim) where that costs
  // little fill.
  std::vector<std::uint64_t> front_columns, soc_columns;
  for (const KktExpansion& e : layout.expansions) {
    const cones::Cone& c = e.direct_x ? direct_x_cones[e.owner].cone : cones.cones[e.owner];
    std::size_t values = 0;
    for (const KktExpansionColumn& col : e.columns) values += col.slot.size();
    std::vector<double> columns(values), diag(e.columns.size());
    std::vector<std::int8_t> col_signs(e.columns.size());
    cones::fill_expansion(c, columns, diag, col_signs, e.direct_x);
    for (std::size_t j = 0; j < e.columns.size(); ++j) {
      signs[e.columns[j].column] = col_signs[j];
      if (e.kind == cones::ConeKind::GenPower) front_columns.push_back(e.columns[j].column);
      if (e.kind == cones::ConeKind::SecondOrder && cones::numel(c) <= kSocPivotFirstMaxDim) {
        soc_columns.push_back(e.columns[j].column);
      }
    }
  }
  append_psd_rows_to_pivot_first(A, cones, layout.K.n, front_columns);
  if (perm) check_eq(perm->size(), layout.K.n, "KKT ordering: len(permutation) == KKT dimension");

  std::optional<std::vector<std::uint64_t>> ordering =
      perm ? std::move(perm) : choose_kkt_ordering(layout.K, front_columns, soc_columns);

  std::unique_ptr<linalg::LdlSolver> ldl = make_ldl(layout.K, signs, ldl_settings_from(settings), std::move(ordering));
  return std::make_unique<DirectLdlKktSolver>(std::move(layout), std::move(signs), std::move(ldl), n, m);
}

}  // namespace quorix::solver

namespace quorix::solver {

KktSystem::KktSystem() = default;
KktSystem::KktSystem(KktSystem&&) noexcept = default;
KktSystem& KktSystem::operator=(KktSystem&&) noexcept = default;
KktSystem::~KktSystem() = default;

}  // namespace quorix::solver
