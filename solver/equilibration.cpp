// solver/equilibration.cpp — the scaling factors: their maps between the caller's and the working
// quantities, and their computation by modified Ruiz passes.
#include "solver/equilibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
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

// The Ruiz passes balance the matrices but leave b and q in the caller's units: a budget of 1e6
// makes x of that size, and costs per unit of it make z tiny, while the starting point, the
// regularisation and the refinement all work at unit size, and the iterate never finds the
// answer. When every |b_i| of the caller lies beyond [1/100, 100], one common factor σ on every
// column and its inverse on every row (D·σ, E/σ) leaves Â unchanged and brings b̂ that much closer
// to unit size. The cost follows: for QPs the passes' rule again (with P̂ alone when q̂ is zero, so
// that σ² does not stay on P̂); for LPs, which the passes leave unscaled, q̂ is brought to the band
// as b was. Right-hand sides with an entry of moderate size, and every other problem, stay as the
// passes made them; only σ takes D and E beyond the scaling bounds.
void bring_right_hand_sides_to_unit_size(ProblemData& data) {
  EquilibrationData& eq = data.equilibration;
  const double sigma = out_of_unit_band(data.b, eq.E);
  if (sigma != 1.0) {
    for (double& v : data.b) v /= sigma;
    for (double& v : eq.E) v /= sigma;
    for (double& v : eq.D) v *= sigma;
    for (double& v : data.q) v *= sigma;
    for (double& v : data.P.nzval) v *= sigma * sigma;
  }
  double gamma = 1.0;
  if (data.P.nnz() == 0) {
    gamma = 1.0 / out_of_unit_band(data.q, {});
  } else if (sigma != 1.0) {
    const CostSize cost = cost_size(data);
    const double scale = std::fmax(cost.mean_P, cost.norm_q);
    if (scale > 0.0 && std::isfinite(1.0 / scale)) gamma = 1.0 / scale;
  }
  if (gamma == 1.0) return;
  for (double& v : data.P.nzval) v *= gamma;
  for (double& v : data.q) v *= gamma;
  eq.c *= gamma;
}

// Rows of cones whose scaling block must see one common row scale (second-order, PSD, ...) get
// the cone's mean scale, so that equilibration keeps each cone's geometry intact.
void equalize_cone_rows(ProblemData& data, const cones::ConeSet& cones) {
  EquilibrationData& eq = data.equilibration;
  if (!cones::equalize_cone_scaling(cones, eq.Einv, eq.E)) return;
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

void equilibrate(ProblemData& data, const cones::ConeSet& cones, const SolverSettings& settings) {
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

  const double lo = settings.equilibrate_min_scaling;
  const double hi = settings.equilibrate_max_scaling;
  for (std::uint32_t pass = 0; pass < settings.equilibrate_max_iter; ++pass) ruiz_pass(data, lo, hi);

  equalize_cone_rows(data, cones);
  equalize_direct_x_columns(data);
  bring_right_hand_sides_to_unit_size(data);

  for (std::size_t j = 0; j < eq.D.size(); ++j) eq.Dinv[j] = 1.0 / eq.D[j];
  for (std::size_t i = 0; i < eq.E.size(); ++i) eq.Einv[i] = 1.0 / eq.E[i];
}

}  // namespace quorix::solver
