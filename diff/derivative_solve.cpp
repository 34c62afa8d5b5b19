// diff/derivative_solve.cpp — the scaled, refined and checked solve of the backward pass's system.
//
// Why scale: B holds the equilibrated data, and where the caller's rows come in different units the
// equilibration leaves rows of [Â b̂] (and the cone blocks' rows beside them) orders of magnitude
// apart; B's singular values spread with them, and the fixed −1e-8 regularisation then moves the
// solution in the directions of the small ones by about 1e-8/σ². Bringing B's rows and columns to
// unit size first leaves only the problem's own conditioning.
// Why Krylov refinement: plain refinement with the regularised factorisation shrinks the bias of a
// direction of singular value σ by 1e-8/(σ² + 1e-8) per step, which is no progress once σ² is near
// 1e-8; the preconditioned operator M⁻¹K₀ has its eigenvalues at 1 except σ²/(σ² + 1e-8) for those
// few directions, which a short GMRES resolves in about as many iterations.
#include "diff/derivative_solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/panic.hpp"

namespace quorix::diff {

namespace {

constexpr int kScalingPasses = 16;
// Residuals at this relative size are rounding: nothing left to refine.
constexpr double kRoundingResidual = 1e-14;
// Plain steps that stall below this leave a solution a thousand times inside the tolerance: no
// Krylov correction is spent on it.
constexpr double kGoodEnoughResidual = 1e-3 * kDerivativeResidualTolerance;
constexpr int kMaxRefinementSteps = 12;
// Krylov vectors per correction (two of length 2N each): enough for the few slow directions that
// ill-conditioning leaves, bounded so that memory stays a small multiple of the system's.
constexpr int kMaxKrylov = 24;
// A plain refinement step that shrinks the residual at least this much needs no Krylov help.
constexpr double kPlainStepEnough = 1e-2;
// Componentwise refinement: from a backward error above kComponentwiseRefine (a hundred times
// rounding and more: below it a step only moves an ill-conditioned solution within its own
// error), at most kMaxComponentwiseSteps steps.
constexpr double kComponentwiseRefine = 1e-12;
constexpr int kMaxComponentwiseSteps = 8;
// Where a plain step no longer halves a componentwise error above this, Krylov corrections take its
// place while they halve it: the factorisation's error along B's small singular values, 1e-8/σ²
// relative, stalls plain steps there as it does in the first refinement (rows x1e12 beside entries of
// 1e6: stalled at 3e-7, gradients 1.6e-4 and 5.6e-4 off; after one Krylov correction 7e-17, right to
// 4e-9; stalled at 0.16 to 0.92, refused, now right to 3e-9).
constexpr double kComponentwiseKrylov = 1e-10;
// A Krylov correction that changes the solution's size (∞-norm) by more than this factor is not taken.
constexpr double kKrylovSizeChange = 1.5;

// std::fmax's value, inline: the larger of a and b; the other where one is NaN (b where both are);
// b where they compare equal.
inline double max_of(double a, double b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a > b ? a : b;
}

double inf_norm(std::span<const double> v) {
  double out = 0.0;
  for (double e : v) out = max_of(out, std::fabs(e));
  return out;
}

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// 2^round(log2(x)) for finite positive x, else 1.
double power_of_two_near(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
  return std::exp2(std::round(std::log2(x)));
}

// The factor power_of_two_near(1/√norm) that brings a row or column of largest entry `norm` to unit
// size; 1 without computing it where norm lies so near 1 that log2(1/√norm) is far inside ±1/2.
double unit_scaling_factor(double norm) {
  if (norm >= 0.75 && norm <= 1.25) return 1.0;
  return power_of_two_near(1.0 / std::sqrt(norm));
}

// Multiplies each factor by the power of two that brings its row's (or column's) largest entry `norm`
// to unit size; whether any factor changed.
bool rescale(std::span<const double> norm, std::span<double> factor) {
  bool changed = false;
  for (std::size_t i = 0; i < norm.size(); ++i) {
    const double f = unit_scaling_factor(norm[i]);
    changed = changed || f != 1.0;
    factor[i] *= f;
  }
  return changed;
}

// res = rhs − K₀·w, K₀ = K with its −1e-8 block removed.
void unregularised_residual(const linalg::CscMatrix& K, std::span<const double> rhs, std::span<const double> w,
                            std::span<double> res) {
  const std::size_t N = K.n / 2;
  std::copy(rhs.begin(), rhs.end(), res.begin());
  linalg::csc_sym_mul_vec(K, res, w, -1.0, 1.0);
  for (std::size_t i = N; i < 2 * N; ++i) res[i] -= kDerivativeRegularization * w[i];
}

// ‖second half of res‖∞ / rhs_norm (the bare norm when the right-hand side is zero).
double equation_residual(std::span<const double> res, double rhs_norm) {
  const double r = inf_norm(res.subspan(res.size() / 2));
  return rhs_norm > 0.0 ? r / rhs_norm : r;
}

// y = K₀·x.
void apply_unregularised(const linalg::CscMatrix& K, std::span<const double> x, std::span<double> y) {
  const std::size_t N = K.n / 2;
  linalg::csc_sym_mul_vec(K, y, x, 1.0, 0.0);
  for (std::size_t i = N; i < 2 * N; ++i) y[i] += kDerivativeRegularization * x[i];
}

// A correction d with K₀·d ≈ r by GMRES on K₀·M⁻¹ (M the factorised, regularised K), from d = 0,
// until the residual falls by `reduction` or kMaxKrylov iterations are spent. The preconditioned
// vectors z_j = M⁻¹·v_j are kept and d = Σ y_j·z_j is formed from them (flexible GMRES): applying
// M⁻¹ once more to Σ y_j·v_j would carry the factorisation's rounding, up to 1e-8/σ² relative for
// B's small singular values σ, into exactly the directions being resolved.
std::vector<double> krylov_correction(const linalg::CscMatrix& K, FactorSolve& ldl, std::span<const double> r,
                                      double reduction) {
  const std::size_t len = r.size();
  const double beta = std::sqrt(dot(r, r));
  std::vector<double> d(len, 0.0);
  if (!(beta > 0.0) || !std::isfinite(beta)) return d;
  std::vector<std::vector<double>> V, Z;
  V.reserve(kMaxKrylov + 1);
  Z.reserve(kMaxKrylov);
  V.emplace_back(r.begin(), r.end());
  for (double& e : V[0]) e /= beta;
  // H is kept as its QR factor through Givens rotations: R column by column, rotations (c, s), and
  // the rotated right-hand side e₁·β.
  std::vector<std::vector<double>> R;
  std::vector<double> cs, sn, rhs{beta};
  std::vector<double> u(len);
  int k = 0;
  for (; k < kMaxKrylov; ++k) {
    Z.emplace_back(len, 0.0);
    ldl.solve(Z[k], V[k]);
    apply_unregularised(K, Z[k], u);
    std::vector<double> h(k + 2, 0.0);
    // Modified Gram–Schmidt, twice: the basis stays orthogonal where the operator is nearly singular.
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i <= k; ++i) {
        const double c = dot(u, V[i]);
        h[i] += c;
        for (std::size_t t = 0; t < len; ++t) u[t] -= c * V[i][t];
      }
    }
    h[k + 1] = std::sqrt(dot(u, u));
    for (int i = 0; i < k; ++i) {
      const double a = cs[i] * h[i] + sn[i] * h[i + 1];
      h[i + 1] = -sn[i] * h[i] + cs[i] * h[i + 1];
      h[i] = a;
    }
    const double rho = std::hypot(h[k], h[k + 1]);
    const double c = rho > 0.0 ? h[k] / rho : 1.0, s = rho > 0.0 ? h[k + 1] / rho : 0.0;
    cs.push_back(c);
    sn.push_back(s);
    const double next = h[k + 1];
    h[k] = rho;
    h.resize(k + 1);
    R.push_back(std::move(h));
    rhs.push_back(-s * rhs[k]);
    rhs[k] *= c;
    const bool done = std::fabs(rhs[k + 1]) <= reduction * beta || !(next > 0.0) || !std::isfinite(next);
    if (done) {
      ++k;
      break;
    }
    V.emplace_back(u);
    for (double& e : V.back()) e /= next;
  }
  // y = R⁻¹·rhs (R upper triangular, column i holds R[0..i][i]), then d = Σ y_j·z_j.
  std::vector<double> y(k, 0.0);
  for (int i = k - 1; i >= 0; --i) {
    double t = rhs[i];
    for (int j = i + 1; j < k; ++j) t -= R[j][i] * y[j];
    y[i] = R[i][i] != 0.0 ? t / R[i][i] : 0.0;
  }
  for (int i = 0; i < k; ++i) {
    for (std::size_t t = 0; t < len; ++t) d[t] += y[i] * Z[i][t];
  }
  return d;
}

// Refines w, the regularised solve's solution of K̃·w = rhs, toward K̃₀ and leaves in `best` the
// refined solution whose residual measures least by `measure` (applied to rhs − K̃₀·w); returns that
// measure. Plain steps while each shrinks it by kPlainStepEnough (one that stalls at `good_enough`
// ends it), then Krylov corrections while they halve it.
template <class Measure>
double refine_toward_unregularised(const linalg::CscMatrix& K, FactorSolve& ldl, std::span<const double> rhs,
                                   std::vector<double>& w, std::vector<double>& best, Measure measure,
                                   double good_enough, std::vector<double>* best_res = nullptr) {
  std::vector<double> res(rhs.size()), step(rhs.size());
  best = w;
  double best_eta = std::numeric_limits<double>::infinity();
  double last_eta = std::numeric_limits<double>::infinity();
  bool plain = true;  // the next correction is a plain refinement step
  for (int it = 0;; ++it) {
    unregularised_residual(K, rhs, w, res);
    const double eta = measure(std::span<const double>(res));
    if (!std::isfinite(eta)) break;
    if (eta < best_eta) {
      best_eta = eta;
      best = w;
      if (best_res != nullptr) *best_res = res;
    }
    if (eta <= kRoundingResidual || it == kMaxRefinementSteps) break;
    // A Krylov correction that no longer halves the residual has met rounding (or a singular B).
    if (!plain && !(eta < 0.5 * last_eta)) break;
    if (plain && it > 0 && !(eta <= kPlainStepEnough * last_eta)) {
      if (eta <= good_enough) break;
      plain = false;
    }
    last_eta = eta;
    if (plain) {
      std::fill(step.begin(), step.end(), 0.0);
      ldl.solve(step, res);
    } else {
      step = krylov_correction(K, ldl, res, 1e-6);
    }
    for (std::size_t i = 0; i < w.size(); ++i) w[i] += step[i];
  }
  return best_eta;
}

// The componentwise backward error of w in the equation rows (the second half): the largest
// |rhs_i − (K₀w)_i| / ((|K|·|w|)_i + |rhs_i|). Unlike the residual relative to the whole right-hand
// side, it sees an equation whose terms all lie far below the largest ones (rows the equilibration
// could not bring to size, ×1e12 beside entries of 1e6: their active rows' multipliers came out
// 100 % off at a relative residual of 1e-16, with this error at 1e-2). K holds its upper triangle;
// |K|·|w| is formed from it entry by entry.
double componentwise_error(const linalg::CscMatrix& K, std::span<const double> rhs, std::span<const double> w,
                           std::span<const double> res, std::vector<double>& w_abs, std::vector<double>& terms) {
  const std::size_t N = K.n / 2;
  for (std::size_t i = 0; i < w.size(); ++i) w_abs[i] = std::fabs(w[i]);
  std::fill(terms.begin(), terms.end(), 0.0);
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      const double a = std::fabs(K.nzval[k]);
      terms[i] += a * w_abs[j];
      if (i != j) terms[j] += a * w_abs[i];
    }
  }
  double omega = 0.0;
  for (std::size_t i = N; i < 2 * N; ++i) {
    const double r = std::fabs(res[i]);
    if (r == 0.0) continue;
    // The −1e-8 diagonal stays in the size: the residual of an equation B̃ has no entries in (a
    // vanishing direct-x row, say) is the rounding of its adding back.
    const double size = terms[i] + std::fabs(rhs[i]);
    omega = std::fmax(omega, size > 0.0 ? r / size : std::numeric_limits<double>::infinity());
  }
  return omega;
}

}  // namespace

DerivativeScaling scale_derivative_system(DerivativeSystem& sys) {
  linalg::CscMatrix& K = sys.K;
  const std::size_t N = K.n / 2;
  check_eq(sys.rhs.size(), K.n, "derivative system: right-hand side length");
  for (std::size_t i = 0; i < N; ++i) check(sys.rhs[i] == 0.0, "derivative system: first half of the right-hand side");
  DerivativeScaling sc{std::vector<double>(N, 1.0), std::vector<double>(N, 1.0)};
  // B's entries: column N + c of K, rows below N (the last entry of each such column is its −1e-8).
  // The first pass reads them in K; where it changes a factor, their magnitudes and rows are gathered
  // for the passes after it.
  std::vector<double> row_norm(N, 0.0), col_norm(N, 0.0);
  for (std::size_t c = 0; c < N; ++c) {
    for (std::uint64_t k = K.colptr[N + c]; k < K.colptr[N + c + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      if (i >= N) continue;
      const double a = std::fabs(K.nzval[k]);
      row_norm[i] = max_of(row_norm[i], a);
      col_norm[c] = max_of(col_norm[c], a);
    }
  }
  const bool rows_moved = rescale(row_norm, sc.row), cols_moved = rescale(col_norm, sc.col);
  if (!rows_moved && !cols_moved) return sc;  // every factor 1: B as it is
  std::vector<std::size_t> entry_row, col_start(N + 1, 0);
  std::vector<double> entry_abs;
  entry_row.reserve(K.colptr[2 * N] - K.colptr[N]);
  entry_abs.reserve(entry_row.capacity());
  for (std::size_t c = 0; c < N; ++c) {
    for (std::uint64_t k = K.colptr[N + c]; k < K.colptr[N + c + 1]; ++k) {
      if (K.rowval[k] >= N) continue;
      entry_row.push_back(K.rowval[k]);
      entry_abs.push_back(std::fabs(K.nzval[k]));
    }
    col_start[c + 1] = entry_row.size();
  }
  for (int pass = 1; pass < kScalingPasses; ++pass) {
    std::fill(row_norm.begin(), row_norm.end(), 0.0);
    std::fill(col_norm.begin(), col_norm.end(), 0.0);
    for (std::size_t c = 0; c < N; ++c) {
      for (std::size_t e = col_start[c]; e < col_start[c + 1]; ++e) {
        const std::size_t i = entry_row[e];
        const double a = entry_abs[e] * sc.row[i] * sc.col[c];
        row_norm[i] = max_of(row_norm[i], a);
        col_norm[c] = max_of(col_norm[c], a);
      }
    }
    const bool rows_changed = rescale(row_norm, sc.row), cols_changed = rescale(col_norm, sc.col);
    if (!rows_changed && !cols_changed) break;
  }
  for (std::size_t c = 0; c < N; ++c) {
    for (std::uint64_t k = K.colptr[N + c]; k < K.colptr[N + c + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      if (i < N) K.nzval[k] *= sc.row[i] * sc.col[c];
    }
    sys.rhs[N + c] *= sc.col[c];
  }
  return sc;
}

DerivativeSolution solve_scaled_derivative_system(const DerivativeSystem& scaled, const DerivativeScaling& scaling,
                                                  FactorSolve& ldl) {
  const linalg::CscMatrix& K = scaled.K;
  const std::size_t N = K.n / 2;
  const std::span<const double> rhs = scaled.rhs;
  const double rhs_norm = inf_norm(rhs);
  std::vector<double> w(rhs.size(), 0.0), res, step(rhs.size());
  ldl.solve(w, rhs);
  const double regularised_size = inf_norm(w);
  std::vector<double> best;
  // The equation B̃ᵀr̃ = g̃ (the second half) is the derivative system; the first half only asks
  // r̃ = −B̃t̃ of the augmented form, whose t̃ grows as 1/σ² for B̃'s small singular values σ, so
  // that its rounding says nothing of r̃. Relative to the right-hand side alone: measured against
  // ‖B̃‖·‖r̃‖ too, a singular system whose right-hand side it cannot reach would pass with an r̃
  // grown as large as the regularisation lets it; against ‖g̃‖ that one fails.
  double best_eta = refine_toward_unregularised(
      K, ldl, rhs, w, best, [&](std::span<const double> r) { return equation_residual(r, rhs_norm); },
      kGoodEnoughResidual, &res);
  // The refinement above meets the residual relative to the whole right-hand side; equations whose
  // terms all lie far below the largest may still be unmet. Where they are, plain steps continue
  // while they halve the componentwise backward error (keeping the residual), down to rounding, and
  // Krylov corrections where plain steps stall (kComponentwiseKrylov).
  double omega = 0.0;
  {
    std::vector<double> w_abs(best.size()), terms(best.size()), trial(best.size()), trial_res(best.size());
    // res holds rhs − K₀·best from the refinement, unless no refined solution measured finite.
    if (res.empty()) {
      res.resize(rhs.size());
      unregularised_residual(K, rhs, best, res);
    }
    omega = componentwise_error(K, rhs, best, res, w_abs, terms);
    bool plain_step = true;
    for (int it = 0; it < kMaxComponentwiseSteps && omega > kComponentwiseRefine; ++it) {
      if (plain_step) {
        std::fill(step.begin(), step.end(), 0.0);
        ldl.solve(step, res);
      } else {
        step = krylov_correction(K, ldl, res, 1e-10);
      }
      for (std::size_t i = 0; i < trial.size(); ++i) trial[i] = best[i] + step[i];
      unregularised_residual(K, rhs, trial, trial_res);
      const double trial_eta = equation_residual(trial_res, rhs_norm);
      const double trial_omega = componentwise_error(K, rhs, trial, trial_res, w_abs, terms);
      // A Krylov correction may also move the solution along B's near-null directions: one that
      // changes its size is not taken (an arrow SDP's gradients went from 1e-4 to 6e-3 off).
      const bool moved_far = !plain_step && !(inf_norm(trial) <= kKrylovSizeChange * inf_norm(best) &&
                                              inf_norm(best) <= kKrylovSizeChange * inf_norm(trial));
      if (moved_far || !(trial_omega < 0.5 * omega) || !(trial_eta <= std::fmax(best_eta, kRoundingResidual))) {
        if (!plain_step || !(omega > kComponentwiseKrylov)) break;
        plain_step = false;
        continue;
      }
      best.swap(trial);
      res.swap(trial_res);
      best_eta = std::fmin(best_eta, trial_eta);
      omega = trial_omega;
    }
  }
  DerivativeSolution out;
  out.componentwise = omega;
  out.residual = best_eta;
  out.growth = regularised_size > 0.0 ? inf_norm(best) / regularised_size : 1.0;
  out.accurate = best_eta <= kDerivativeResidualTolerance && !(out.growth > kSingularGrowth);
  out.w = std::move(best);
  for (std::size_t i = 0; i < N; ++i) {
    out.w[i] *= scaling.row[i];
    out.w[N + i] *= scaling.col[i];
  }
  return out;
}

std::optional<ForwardStepSolution> solve_forward_step(const DerivativeSystem& scaled, const DerivativeScaling& scaling,
                                                      FactorSolve& ldl, std::span<const double> f,
                                                      std::span<const double> terms) {
  const linalg::CscMatrix& K = scaled.K;
  const std::size_t N = K.n / 2;
  check_eq(f.size(), N, "forward step: residual length");
  check_eq(terms.size(), N, "forward step: terms length");
  if (!std::all_of(f.begin(), f.end(), [](double e) { return std::isfinite(e); })) return std::nullopt;
  std::vector<double> rhs(2 * N, 0.0);
  for (std::size_t i = 0; i < N; ++i) rhs[i] = scaling.row[i] * f[i];
  const double rhs_norm = inf_norm(rhs);
  if (!std::isfinite(rhs_norm)) return std::nullopt;
  ForwardStepSolution out;
  out.t.assign(N, 0.0);
  if (rhs_norm == 0.0) return out;
  std::vector<double> w(2 * N, 0.0), best;
  ldl.solve(w, rhs);
  // On the whole residual: its first half is the equation B̃·t̃ = row·f.
  const double best_eta = refine_toward_unregularised(
      K, ldl, rhs, w, best, [&](std::span<const double> r) { return inf_norm(r) / rhs_norm; },
      /*good_enough=*/0.0);
  if (!(best_eta <= kForwardStepResidual)) return std::nullopt;
  const double u_norm = inf_norm(std::span<const double>(best.data(), N));
  double terms_norm = 0.0;
  for (std::size_t i = 0; i < N; ++i) terms_norm = std::fmax(terms_norm, scaling.row[i] * std::fabs(terms[i]));
  out.unmet = u_norm / rhs_norm;
  if (terms_norm > 0.0) out.unmet_terms = u_norm / terms_norm;
  for (std::size_t i = 0; i < N; ++i) out.t[i] = scaling.col[i] * best[N + i];
  if (!std::all_of(out.t.begin(), out.t.end(), [](double e) { return std::isfinite(e); })) return std::nullopt;
  return out;
}

}  // namespace quorix::diff
