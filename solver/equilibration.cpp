// solver/equilibration.cpp — the scaling factors: their maps between the caller's and the working
// quantities, and their computation by modified Ruiz passes.
#include "solver/equilibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "cones/cone_set.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/vector_ops.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"
#include "solver/variables.hpp"

namespace quorix::solver {

// Zero entries are skipped; `scale` holds the largest magnitude seen and `ssq` the sum of squares
// relative to it, so that no square overflows or underflows.
double scaled_norm(std::span<const double> w, std::span<const double> v) {
  double scale = 0.0;
  double ssq = 1.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double e = w.empty() ? v[i] : w[i] * v[i];
    if (e == 0.0) continue;
    const double a = std::fabs(e);
    if (scale < a) {
      const double r = scale / a;
      ssq = 1.0 + ssq * r * r;
      scale = a;
    } else {
      // a == scale also covers a second infinite entry, whose ratio ∞/∞ would be NaN.
      const double r = a == scale ? 1.0 : a / scale;
      ssq += r * r;  // NaN lands here (the comparison above is false) and stays
    }
  }
  return scale * std::sqrt(ssq);
}

namespace {

// Largest |w_i·v_i|, ignoring NaN products; 0 for empty vectors.
double max_abs_weighted(std::span<const double> w, std::span<const double> v) {
  check(w.size() >= v.size(), "scaling factors shorter than the vector they scale");
  double m = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) m = std::fmax(m, std::fabs(w[i] * v[i]));
  return m;
}

}  // namespace

void EquilibrationData::set_identity(std::uint64_t n, std::uint64_t m) {
  D.assign(n, 1.0);
  Dinv.assign(n, 1.0);
  E.assign(m, 1.0);
  Einv.assign(m, 1.0);
  c = 1.0;
  other_sigma = 1.0;
  other_pending = false;
}

double EquilibrationData::unscaled_q_norm_inf(std::span<const double> q) const {
  return max_abs_weighted(Dinv, q) / c;
}

double EquilibrationData::unscaled_b_norm_inf(std::span<const double> b) const { return max_abs_weighted(Einv, b); }

double EquilibrationData::unscaled_x_norm(std::span<const double> x) const {
  check(D.size() >= x.size(), "scaling factors shorter than x");
  return scaled_norm(D, x);
}

double EquilibrationData::unscaled_s_norm(std::span<const double> s) const {
  check(Einv.size() >= s.size(), "scaling factors shorter than s");
  return scaled_norm(Einv, s);
}

double EquilibrationData::unscaled_z_norm(std::span<const double> z) const {
  check(E.size() >= z.size(), "scaling factors shorter than z");
  return scaled_norm(E, z) / c;
}

double EquilibrationData::unscaled_zx_norm(std::span<const cones::SupportedXConeT> dir_cones,
                                           std::span<const double> z_x) const {
  double ssq = 0.0;
  for_each_direct_x_index(dir_cones, Dinv.size(), z_x.size(), [&](std::size_t idx, std::size_t k) {
    const double e = Dinv[idx] * z_x[k];
    ssq += e * e;
  });
  return std::sqrt(ssq) / c;
}

double EquilibrationData::dual_residual_norm(std::span<const double> r) const {
  check(Dinv.size() >= r.size(), "scaling factors shorter than the dual residual");
  return scaled_norm(Dinv, r);
}

void EquilibrationData::unscale_variables(Variables& v, std::span<const cones::SupportedXConeT> dir_cones,
                                          double scale) const {
  check_eq(D.size(), v.x.size(), "unscale: D length");
  check_eq(E.size(), v.z.size(), "unscale: E length");
  check_eq(Einv.size(), v.s.size(), "unscale: Einv length");
  for (std::size_t i = 0; i < v.x.size(); ++i) v.x[i] = (D[i] * v.x[i]) / scale;
  for (std::size_t i = 0; i < v.z.size(); ++i) v.z[i] = (E[i] * v.z[i]) / (scale * c);
  for (std::size_t i = 0; i < v.s.size(); ++i) v.s[i] = (Einv[i] * v.s[i]) / scale;
  for_each_direct_x_index(dir_cones, Dinv.size(), v.z_x.size(),
                          [&](std::size_t idx, std::size_t k) { v.z_x[k] = v.z_x[k] * Dinv[idx] / (scale * c); });
  v.tau /= scale;
  v.kappa /= scale;
}

namespace {

// Keeps the cumulative factor total·f inside [lo, hi]: f is clamped to [lo/total, hi/total].
double clamp_step(double f, double total, double lo, double hi) {
  const double l = lo / total;
  const double h = hi / total;
  return f < l ? l : std::fmin(f, h);
}

// Turns per-row or per-column norms into this pass's factors 1/√norm (a zero norm gives 1) and
// clamps them against the cumulative scaling.
void norms_to_factors(std::span<double> f, std::span<const double> total, double lo, double hi) {
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double norm = f[i] == 0.0 ? 1.0 : f[i];
    f[i] = clamp_step(1.0 / std::sqrt(norm), total[i], lo, hi);
  }
}

// The sizes the cost scale is set from: the mean column norm of P (stored triangle only; the
// column norms pass through eq.Dinv, free between passes) and the largest |q_j|.
struct CostSize {
  double mean_P;
  double norm_q;
};
CostSize cost_size(ProblemData& data) {
  std::span<double> delta(data.equilibration.Dinv);
  std::fill(delta.begin(), delta.end(), 0.0);
  linalg::csc_col_norms_no_reset(data.P, delta);
  double sum = 0.0;
  for (double d : delta) sum += d;
  const double mean = delta.empty() ? 0.0 : sum / static_cast<double>(delta.size());
  return {mean, linalg::norm_inf_nan(data.q)};
}

// One Ruiz pass over P, A, q, b with the cost rescaling at its end.
void ruiz_pass(ProblemData& data, double lo, double hi) {
  EquilibrationData& eq = data.equilibration;
  linalg::CscMatrix& P = data.P;
  linalg::CscMatrix& A = data.A;
  std::span<double> delta(eq.Dinv);
  std::span<double> eps(eq.Einv);

  // Column norms of [P; A], P taken as the full symmetric matrix.
  linalg::csc_col_norms_sym(P, delta);
  linalg::csc_col_norms_no_reset(A, delta);

  // Row norms of A; fmax keeps a NaN entry from becoming a norm.
  check_eq(A.colptr.back(), A.rowval.size(), "A: colptr end = stored entries");
  std::fill(eps.begin(), eps.end(), 0.0);
  for (std::size_t k = 0; k < A.rowval.size(); ++k) {
    double& e = eps[A.rowval[k]];
    e = std::fmax(e, std::fabs(A.nzval[k]));
  }

  norms_to_factors(delta, eq.D, lo, hi);
  norms_to_factors(eps, eq.E, lo, hi);

  linalg::scale_csc_two_sided(P, delta, delta);
  linalg::scale_csc_two_sided(A, eps, delta);
  for (std::size_t j = 0; j < data.q.size(); ++j) data.q[j] *= delta[j];
  for (std::size_t i = 0; i < data.b.size(); ++i) data.b[i] *= eps[i];
  for (std::size_t j = 0; j < eq.D.size(); ++j) eq.D[j] *= delta[j];
  for (std::size_t i = 0; i < eq.E.size(); ++i) eq.E[i] *= eps[i];

  // Cost scale: bring the average column norm of P (stored triangle only) or the largest |q_j| to 1.
  const CostSize cost = cost_size(data);
  if (cost.mean_P == 0.0 || cost.norm_q == 0.0) return;
  const double gamma = clamp_step(1.0 / std::fmax(cost.mean_P, cost.norm_q), eq.c, lo, hi);
  for (double& v : P.nzval) v *= gamma;
  for (double& v : data.q) v *= gamma;
  eq.c *= gamma;
}

// The factor that brings the range [least, largest] of the nonzero finite magnitudes |v_i / w_i|
// (|v_i| when w is empty) to overlap [1/kUnitBand, kUnitBand] at its nearer end: 1 when some entry
// already lies in that band or there is no such entry. It moves with the units of v, and a vector
// whose entries are of mixed sizes (one remote bound among ordinary ones) is left alone.
constexpr double kUnitBand = 100.0;
// σ for a QP without a linear term stays within [1e-150, 1e150]: its objective is of σ²'s size,
// and the cost scale 1/σ² must stay representable.
constexpr double kQpFactorFloor = 1e-150;
double out_of_unit_band(std::span<const double> v, std::span<const double> w) {
  double least = std::numeric_limits<double>::infinity();
  double largest = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double m = std::fabs(w.empty() ? v[i] : v[i] / w[i]);
    if (!(m > 0.0) || !std::isfinite(m)) continue;
    least = std::fmin(least, m);
    largest = std::fmax(largest, m);
  }
  if (!(largest > 0.0)) return 1.0;
  double f = 1.0;
  if (least > kUnitBand) f = least / kUnitBand;
  if (largest < 1.0 / kUnitBand) f = largest * kUnitBand;
  return std::isfinite(f) && std::isfinite(1.0 / f) ? f : 1.0;
}

// Largest |A_ij| of every row into `norms`, 1 for an empty row (as the passes treat a zero norm):
// |b_i| / norms_i is then the size of x that row i asks for, whatever units the row is written in.
void row_norms(const linalg::CscMatrix& A, std::span<double> norms) {
  std::fill(norms.begin(), norms.end(), 0.0);
  for (std::size_t k = 0; k < A.rowval.size(); ++k) {
    double& e = norms[A.rowval[k]];
    e = std::fmax(e, std::fabs(A.nzval[k]));
  }
  for (double& e : norms) e = e > 0.0 ? e : 1.0;
}

// The sizes of x the problem asks for, measured on the caller's data before any scaling, each as
// a factor out of the unit band (1 when in it, or when nothing sets that size). From b: |b_i| in
// the caller's units when every entry lies out of the band (the rule the rescaling was built and
// measured with). For QPs, when most entries but not all lie out of the band on one side, each
// row's |b_i| over its largest |A_ij| decides instead, so that a row written in other units (b_i
// in the band only because the row is scaled down with it) does not hold the others back. Rows of large
// entries beside b of unit size are left alone: SDPLIB's arch0 (an LP) took more iterations to an
// AlmostSolved when its rows decided. The rows decide for every problem, whatever share of b lies
// out of the band, where they ask for a large x and some entry of b lies above the band: a row
// whose b_i lies far above its own entries needs an x at least that large (an equality row forces
// it), where b_i far below them forces no size (arch0's bounds x ≥ 1e-6). Left in the caller's
// units, b of size 1e10 beside rows restated in units 1e-10 kept the iterate at 1e10 beside a cost
// of unit size, the KKT solves' rounding in the dual rows alone near a tenth of the cost, and LPs
// and degenerate QPs ended without an answer. From the cost, for QPs with both P and q: |q|∞ over
// the mean column size of P (the size of P⁻¹q).
struct AnswerSizes {
  double from_b = 1.0;
  double from_cost = 1.0;
};
// Whether most nonzero entries of v lie below the band.
bool mostly_below(std::span<const double> v) {
  std::size_t nonzero = 0, below = 0;
  for (double e : v) {
    const double a = std::fabs(e);
    if (!(a > 0.0) || !std::isfinite(a)) continue;
    ++nonzero;
    below += a < 1.0 / kUnitBand;
  }
  return 2 * below > nonzero;
}
// Whether some nonzero entry of v lies above the band.
bool some_above(std::span<const double> v) {
  for (double e : v) {
    const double a = std::fabs(e);
    if (a > kUnitBand && std::isfinite(a)) return true;
  }
  return false;
}
AnswerSizes answer_sizes(ProblemData& data) {
  EquilibrationData& eq = data.equilibration;
  AnswerSizes out;
  out.from_b = out_of_unit_band(data.b, {});
  const bool qp = data.P.nnz() != 0;
  if (out.from_b == 1.0) {
    row_norms(data.A, eq.Einv);
    const double by_rows = out_of_unit_band(data.b, eq.Einv);
    const bool rows_decide = by_rows > 1.0 ? some_above(data.b) : qp && mostly_below(data.b);
    if (by_rows != 1.0 && rows_decide) out.from_b = by_rows;
  }
  if (!qp) return out;
  const CostSize cost = cost_size(data);
  if (cost.mean_P > 0.0 && cost.norm_q > 0.0) {
    const double ratio = cost.norm_q / cost.mean_P;
    out.from_cost = out_of_unit_band(std::span<const double>(&ratio, 1), {});
  }
  return out;
}

// The common factor σ for x̂, and the other candidate, if any (tried by a second solve when the
// first finds no answer). An LP, and a QP without a linear term, are homogeneous in b (the optimum
// for β·b is β times that for b), so the size b asks for is the answer's and σ is exact. A QP with
// both P and q is not: its answer may be set by b (a small box) or by the cost (b at rounding
// level, x where P and q put it), and the two can differ by any amount. Where the cost asks for
// the same direction, σ goes as far as the nearer of the two. Where they disagree and b is far
// out of unit size (σ beyond [1/100, 100]), the problem is first solved in the units it came in,
// as it was before this rescaling existed; a σ within that range is applied, as before, with
// the units it came in as the other candidate.
struct CommonFactor {
  double sigma;
  double other;  // 0 when there is no other candidate
};
CommonFactor common_x_factor(const ProblemData& data, const AnswerSizes& sizes) {
  const double from_b = sizes.from_b;
  if (from_b == 1.0 || data.P.nnz() == 0) return {from_b, 0.0};
  if (!(linalg::norm_inf_nan(data.q) > 0.0))
    return {std::fmin(std::fmax(from_b, kQpFactorFloor), 1.0 / kQpFactorFloor), 0.0};
  const double from_cost = sizes.from_cost;
  if ((from_b > 1.0) != (from_cost > 1.0) || from_cost == 1.0) {
    const bool near = from_b >= 1.0 / kUnitBand && from_b <= kUnitBand;
    return near ? CommonFactor{from_b, 1.0} : CommonFactor{1.0, from_b};
  }
  if (std::fabs(std::log(from_b)) <= std::fabs(std::log(from_cost))) return {from_b, 0.0};
  return {from_cost, from_b};
}

// A nonnegative row whose right-hand side lies far beyond what its own entries can reach at the
// size of x̂ (b̂_i > kRemoteRow·|Â_i|∞, x̂ near unit size after σ) is a remote bound: its slack is of
// b̂_i's size while the rest of the problem is of unit size, and the iterate has to cover both (an
// inactive x₂ ≥ −1e14 beside unit data ended NumericalError). The row is rescaled (row and b̂_i
// alike) so that b̂_i / |Â_i|∞ = kRemoteRow; the constraint is the same. Only positive b̂_i: a
// remote bound below (−x ≤ −1e12) forces x̂ to its size instead, which a row scaling does not
// change. Rows of that size that are not remote (the Maros–Meszaros set has bounds of 1e6 beside
// unit entries that bind) can take more iterations so scaled, so the rule is kept for a second
// solve (equilibrate_at_other_size). Returns whether some row qualifies; with `apply` false
// nothing changes.
constexpr double kRemoteRow = 1e4;
bool shrink_remote_rows(ProblemData& data, bool apply) {
  EquilibrationData& eq = data.equilibration;
  std::span<double> f(eq.Einv);
  row_norms(data.A, f);
  bool any = false;
  std::size_t row = 0;
  for (const cones::SupportedConeT& spec : data.cone_specs) {
    const std::size_t len = cones::numel(spec);
    check(row + len <= f.size(), "cone rows beyond b");
    const bool nonneg = std::holds_alternative<cones::NonnegativeConeT>(spec);
    for (std::size_t i = row; i < row + len; ++i) {
      const double reach = kRemoteRow * f[i];
      f[i] = nonneg && data.b[i] > reach && std::isfinite(data.b[i]) ? reach / data.b[i] : 1.0;
      any = any || f[i] != 1.0;
    }
    row += len;
  }
  check_eq(row, f.size(), "cone rows = m");
  if (!any || !apply) return any;
  for (std::size_t k = 0; k < data.A.rowval.size(); ++k) data.A.nzval[k] *= f[data.A.rowval[k]];
  for (std::size_t i = 0; i < data.b.size(); ++i) {
    data.b[i] *= f[i];
    eq.E[i] *= f[i];
  }
  return true;
}

// The Ruiz passes balance the matrices but leave b and q in the caller's units: a budget of 1e6
// makes x of that size, and costs per unit of it make z tiny, while the starting point, the
// regularisation and the refinement all work at unit size, and the iterate never finds the
// answer. One common factor σ (common_x_factor) on every column and its inverse on every row (D·σ,
// E/σ) leaves Â unchanged and brings b̂ that much closer to unit size. The cost follows: for QPs
// the passes' rule again (the larger of P̂'s mean column size and |q̂| brought to 1); for LPs,
// which the passes leave unscaled, q̂ is brought to the band as b was. With `remote_rows`, remote
// upper bounds are then brought within reach of the rest (shrink_remote_rows). Only σ and that row
// rule take D and E beyond the scaling bounds. Returns the σ applied: 1 when the cost scale that
// goes with it would not be representable.
double rescale_to_unit_size(ProblemData& data, double sigma, bool remote_rows) {
  EquilibrationData& eq = data.equilibration;
  const bool qp = data.P.nnz() != 0;
  // For QPs σ and the cost scale γ that follows it go on as one factor each (P̂·σ²γ, q̂·σγ), so that
  // σ² never stands alone: for σ = 1e-200 it would underflow P̂ to zero.
  double p_factor = 1.0, q_factor = sigma, gamma = 1.0;
  if (qp && sigma != 1.0) {
    const CostSize cost = cost_size(data);
    if (cost.norm_q > 0.0 && cost.norm_q >= sigma * cost.mean_P) {  // the linear term is the larger
      p_factor = sigma / cost.norm_q;
      q_factor = 1.0 / cost.norm_q;
      gamma = 1.0 / (sigma * cost.norm_q);
    } else if (cost.mean_P > 0.0) {
      p_factor = 1.0 / cost.mean_P;
      q_factor = 1.0 / (sigma * cost.mean_P);
      gamma = 1.0 / ((sigma * cost.mean_P) * sigma);  // σ² alone may underflow
    }
    const double c = eq.c * gamma;
    if (!(std::isfinite(c) && c > 0.0 && std::isfinite(p_factor) && std::isfinite(q_factor))) {
      p_factor = gamma = 1.0;
      q_factor = sigma = 1.0;
    }
  }
  if (sigma != 1.0) {
    for (double& v : data.b) v /= sigma;
    for (double& v : eq.E) v /= sigma;
    for (double& v : eq.D) v *= sigma;
    for (double& v : data.q) v *= q_factor;
    for (double& v : data.P.nzval) v *= p_factor;
    eq.c *= gamma;
  }
  if (remote_rows) shrink_remote_rows(data, /*apply=*/true);
  if (qp) return sigma;
  // LPs, which the passes leave unscaled: q̂ to the band as b was.
  const double lp_gamma = 1.0 / out_of_unit_band(data.q, {});
  if (lp_gamma == 1.0) return sigma;
  for (double& v : data.q) v *= lp_gamma;
  eq.c *= lp_gamma;
  return sigma;
}

void finish_inverses(EquilibrationData& eq) {
  for (std::size_t j = 0; j < eq.D.size(); ++j) eq.Dinv[j] = 1.0 / eq.D[j];
  for (std::size_t i = 0; i < eq.E.size(); ++i) eq.Einv[i] = 1.0 / eq.E[i];
}

// Rows of cones whose scaling block must see one common row scale (second-order, PSD, ...) get
// the cone's mean scale, so that equilibration keeps each cone's geometry intact.
void equalize_cone_rows(ProblemData& data, const cones::ConeSet& cones, cones::ExpRowMean exp_mean) {
  EquilibrationData& eq = data.equilibration;
  if (!cones::equalize_cone_scaling(cones, eq.Einv, eq.E, exp_mean)) return;
  const std::span<const double> f(eq.Einv);
  for (std::size_t k = 0; k < data.A.rowval.size(); ++k) data.A.nzval[k] *= f[data.A.rowval[k]];
  for (std::size_t i = 0; i < data.b.size(); ++i) {
    data.b[i] *= f[i];
    eq.E[i] *= f[i];
  }
}

// A direct-x cone constrains x[indices] directly, so its variables must share one column scale:
// replace D on the cone's indices by their geometric mean. Cones that share an entry of x must
// then share the scale too, so cones are grouped through their common entries and each group takes
// the geometric mean over all its cones' index lists (for a cone alone: over its own list).
void equalize_direct_x_columns(ProblemData& data) {
  EquilibrationData& eq = data.equilibration;
  std::span<double> w(eq.Dinv);
  std::fill(w.begin(), w.end(), 1.0);
  auto treated = [](const cones::SupportedXConeT& spec) {
    const cones::ConeKind kind = cones::kind(spec);
    return kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && !cones::indices_of(spec).empty();
  };
  if (std::none_of(data.dir_cones.begin(), data.dir_cones.end(), treated)) return;

  // Union–find over the entries of x, joined along every treated cone's index list.
  std::vector<std::size_t> parent(eq.D.size());
  for (std::size_t j = 0; j < parent.size(); ++j) parent[j] = j;
  auto root = [&](std::size_t j) {
    while (parent[j] != j) j = parent[j] = parent[parent[j]];
    return j;
  };
  for (const cones::SupportedXConeT& spec : data.dir_cones) {
    if (!treated(spec)) continue;
    const auto& indices = cones::indices_of(spec);
    for (std::size_t idx : indices) check(idx < eq.D.size(), "direct-x cone index out of range of x");
    for (std::size_t idx : indices) parent[root(idx)] = root(indices.front());
  }
  // Per group, at its root: Σ log D over the cones' index lists and their length.
  std::vector<double> log_sum(eq.D.size(), 0.0), count(eq.D.size(), 0.0);
  for (const cones::SupportedXConeT& spec : data.dir_cones) {
    if (!treated(spec)) continue;
    for (std::size_t idx : cones::indices_of(spec)) {
      const std::size_t r = root(idx);
      log_sum[r] += eq.D[idx] > 0.0 ? std::log(eq.D[idx]) : -std::numeric_limits<double>::infinity();
      count[r] += 1.0;
    }
  }
  for (const cones::SupportedXConeT& spec : data.dir_cones) {
    if (!treated(spec)) continue;
    for (std::size_t idx : cones::indices_of(spec)) {
      const std::size_t r = root(idx);
      w[idx] = std::exp(log_sum[r] / count[r]) / eq.D[idx];
    }
  }
  std::fill(eq.Einv.begin(), eq.Einv.end(), 1.0);
  linalg::scale_csc_two_sided(data.P, w, w);
  linalg::scale_csc_two_sided(data.A, eq.Einv, w);
  for (std::size_t j = 0; j < data.q.size(); ++j) data.q[j] *= w[j];
  for (std::size_t j = 0; j < eq.D.size(); ++j) eq.D[j] *= w[j];
}

}  // namespace

void equilibrate(ProblemData& data, const cones::ConeSet& cones, const SolverSettings& settings,
                 cones::ExpRowMean exp_mean) {
  if (!settings.equilibrate_enable) return;
  EquilibrationData& eq = data.equilibration;
  check_eq(eq.D.size(), data.n, "len(D) = n");
  check_eq(eq.Dinv.size(), data.n, "len(Dinv) = n");
  check_eq(eq.E.size(), data.m, "len(E) = m");
  check_eq(eq.Einv.size(), data.m, "len(Einv) = m");
  check_eq(data.q.size(), data.n, "len(q) = n");
  check_eq(data.b.size(), data.m, "len(b) = m");
  check_eq(data.P.n, data.n, "columns of P = n");
  check_eq(data.A.n, data.n, "columns of A = n");
  check_eq(data.A.m, data.m, "rows of A = m");
  check_eq(cones.numel, data.m, "cone rows = m");
  // The row passes below index E-sized vectors by A's row indices.
  check_eq(data.A.colptr.back(), data.A.rowval.size(), "A: colptr end = stored entries");
  for (std::uint64_t r : data.A.rowval) check(r < data.m, "A: row index outside the matrix");

  const AnswerSizes sizes = answer_sizes(data);
  const double lo = settings.equilibrate_min_scaling;
  const double hi = settings.equilibrate_max_scaling;
  for (std::uint32_t pass = 0; pass < settings.equilibrate_max_iter; ++pass) ruiz_pass(data, lo, hi);

  equalize_cone_rows(data, cones, exp_mean);
  equalize_direct_x_columns(data);
  const CommonFactor factor = common_x_factor(data, sizes);
  const double applied = rescale_to_unit_size(data, factor.sigma, /*remote_rows=*/false);
  eq.other_sigma = factor.other > 0.0 && factor.other != applied ? factor.other / applied : 1.0;
  eq.other_pending = eq.other_sigma != 1.0 || shrink_remote_rows(data, /*apply=*/false);
  finish_inverses(eq);
}

bool equilibrate_at_other_size(ProblemData& data) {
  EquilibrationData& eq = data.equilibration;
  if (!eq.other_pending) return false;
  // The other size relative to the one applied: a second common factor on top of the first, the
  // cost scale applied again at the new size, and the remote rows brought within reach.
  rescale_to_unit_size(data, eq.other_sigma, /*remote_rows=*/true);
  eq.other_sigma = 1.0;
  eq.other_pending = false;
  finish_inverses(eq);
  data.normq.reset();
  data.normb.reset();
  return true;
}

bool cap_lp_cost(ProblemData& data, double ceiling) {
  if (data.P.nnz() != 0) return false;
  const double largest = linalg::norm_inf_nan(data.q);
  if (!(largest > ceiling) || !std::isfinite(largest)) return false;
  const double f = ceiling / largest;
  for (double& v : data.q) v *= f;
  data.equilibration.c *= f;
  data.normq.reset();
  return true;
}

void unequilibrate(ProblemData& d) {
  EquilibrationData& eq = d.equilibration;
  linalg::scale_csc_two_sided(d.P, eq.Dinv, eq.Dinv);
  for (double& p : d.P.nzval) p /= eq.c;
  for (std::size_t j = 0; j < d.q.size(); ++j) d.q[j] *= eq.Dinv[j] / eq.c;
  linalg::scale_csc_two_sided(d.A, eq.Einv, eq.Dinv);
  for (std::size_t i = 0; i < d.b.size(); ++i) d.b[i] *= eq.Einv[i];
  eq.set_identity(d.n, d.m);
  d.normq.reset();
  d.normb.reset();
}

}  // namespace quorix::solver
