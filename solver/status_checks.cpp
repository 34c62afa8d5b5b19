// solver/status_checks.cpp — the checks a status must pass on the iterate it returns (see
// solver/detail/status_checks.hpp). All measures are of the caller's problem: the equilibration
// D, E, c and the homogeneous scaling are undone in the norms, never in the iterate itself.
#include "solver/detail/status_checks.hpp"

#include <cmath>
#include <cstdint>
#include <span>

#include "linalg/csc_matrix.hpp"

namespace quorix::solver::detail {

namespace {

// Frobenius norm of the matrix with entries row_w[i]·M[i][j]·col_w[j]·factor, computed relative to
// its largest entry so that no square overflows; with `upper_triangle` each stored off-diagonal
// entry stands for two. NaN when an entry is NaN.
double frobenius(const linalg::CscMatrix& M, std::span<const double> row_w, std::span<const double> col_w,
                 double factor, bool upper_triangle) {
  auto entry = [&](std::uint64_t j, std::uint64_t k) {
    return std::fabs(row_w[M.rowval[k]] * M.nzval[k] * col_w[j] * factor);
  };
  double largest = 0.0;
  for (std::uint64_t j = 0; j < M.n; ++j)
    for (std::uint64_t k = M.colptr[j]; k < M.colptr[j + 1]; ++k) {
      const double e = entry(j, k);
      if (!(e <= largest)) largest = e;  // a NaN entry makes the result NaN
    }
  if (largest == 0.0 || !std::isfinite(largest)) return largest;
  double sum = 0.0;
  for (std::uint64_t j = 0; j < M.n; ++j)
    for (std::uint64_t k = M.colptr[j]; k < M.colptr[j + 1]; ++k) {
      const double r = entry(j, k) / largest;
      sum += (upper_triangle && M.rowval[k] != j) ? 2.0 * r * r : r * r;
    }
  return largest * std::sqrt(sum);
}

// The largest residual, as a fraction of b or q, that an answer may leave. Accurate answers of the
// Maros–Meszaros set and of random tiny problems leave at most 2e-4 (and below 1e-4 when Solved);
// iterates that diverge on unbounded problems leave about 1. A residual of 1% of the data lies
// two orders from either.
constexpr double kDataFraction = 1e-2;

// Data at rounding level beside the terms of their rows (b = 1e-15 where A·x has terms of size 1,
// the cost having put x there) cannot be met to a fraction of themselves: A·x is only known to a
// few ulps of its terms. Such a side is measured like a side whose data are zero, against
// kRoundingTerms times its terms, and never more loosely than that side (against 1).
constexpr double kRoundingTerms = 100.0 * 2.220446049250313e-16 / kDataFraction;
double data_or_rounding(double data, double terms) {
  return std::fmax(data, std::fmin(data_floor(0.0), kRoundingTerms * terms));
}

}  // namespace

bool solution_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r, double feas) {
  const EquilibrationData& eq = d.equilibration;
  const double tau = v.tau;
  const double c = eq.c;
  // Unscaled: b = Einv∘b̂, Ax + s = Einv∘(Âx̂ + ŝ)/τ, s = Einv∘ŝ/τ; q = Dinv∘q̂/c, Px = Dinv∘P̂x̂/(τc),
  // Aᵀz = Dinv∘Âᵀẑ/(τc). Ax itself lies within a factor 2 of max(‖Ax + s‖, ‖s‖).
  // Each side is measured in its own units: the floor is the data's size, or 1 for a side whose data
  // are all zero (data_floor), never an absolute 1 beside small data, which would let a residual
  // of the data's own size pass.
  const double primal = scaled_norm(eq.Einv, r.rz) / tau;
  const double primal_data = data_floor(scaled_norm(eq.Einv, d.b));
  const double primal_size = std::fmax(
      primal_data, std::fmax(scaled_norm(eq.Einv, r.rz_inf), scaled_norm(eq.Einv, v.s)) / tau);
  const double dual = scaled_norm(eq.Dinv, r.rx) / (tau * c);
  const double dual_data = data_floor(scaled_norm(eq.Dinv, d.q) / c);
  const double dual_size =
      std::fmax(dual_data, std::fmax(scaled_norm(eq.Dinv, r.Px), scaled_norm(eq.Dinv, r.rx_inf)) / (tau * c));
  // The loop's own test already bounds the residuals by `feas` relative to the iterate's size; a
  // legitimately large solution earns that allowance, a diverging iterate does not. Against the
  // data and the products, √feas is demanded: met by every accurate solution however large.
  // The products still grow with a diverging iterate, only more slowly than the iterate (an
  // unbounded QP's x leaves along a recession direction d with Pd = 0, but drifts across it too):
  // there Px and Aᵀz grow and cancel, and a residual of the size of q itself passes. The point then
  // solves a problem whose q (or b) differs by a sizeable fraction, which no accurate answer needs:
  // against the data alone, the residual must stay below kDataFraction (or √feas when that is
  // looser).
  const double allowed = std::sqrt(feas);
  const double allowed_data = std::fmax(allowed, kDataFraction);
  if (primal <= allowed * primal_size && primal <= allowed_data * primal_data && dual <= allowed * dual_size &&
      dual <= allowed_data * dual_data)
    return true;
  // Where the terms of a row cancel (A·x + s = b with b and s at rounding level beside |A|·|x|),
  // ‖A·x + s‖ and ‖s‖ lose the size of the products too: the terms stand in for them.
  const ProductSizes terms = product_sizes(d, v, /*dual=*/true);
  const double primal_terms = terms.primal / tau;
  const double dual_terms = terms.dual / (tau * c);
  return primal <= allowed * std::fmax(primal_size, primal_terms) && dual <= allowed * std::fmax(dual_size, dual_terms) &&
         primal <= allowed_data * data_or_rounding(primal_data, primal_terms) &&
         dual <= allowed_data * data_or_rounding(dual_data, dual_terms);
}

namespace {

// lhs / bound, the least tolerance at which lhs ≤ tolerance·bound holds: 0 when lhs is 0, NaN
// when either is NaN (so that no tolerance is met).
double least_tolerance(double lhs, double bound) { return lhs == 0.0 ? 0.0 : lhs / bound; }

}  // namespace

double primal_infeasibility_error(const ProblemData& d, const Variables& v, const DefaultResiduals& r) {
  const EquilibrationData& eq = d.equilibration;
  // z = E∘ẑ/c up to a positive factor, which every side of the test shares: Aᵀz = −Dinv∘rx_inf/c,
  // bᵀz = b̂ᵀẑ/c.
  const double c = eq.c;
  const double btz = r.dot_bz / c;
  if (!(btz < 0.0)) return kNotACertificate;
  const double nz = scaled_norm(eq.E, v.z) / c;
  // A z that vanishes in the caller's units (its entries underflow there) certifies nothing, and
  // its cosine would be ∞/∞.
  if (!(nz > 0.0) || !std::isfinite(nz)) return kNotACertificate;
  const double cosine = -btz / (scaled_norm(eq.Einv, d.b) * nz);
  const double norm_a = frobenius(d.A, eq.Einv, eq.Dinv, 1.0, false);
  return least_tolerance(scaled_norm(eq.Dinv, r.rx_inf) / c, cosine * norm_a * nz);
}

double dual_infeasibility_error(const ProblemData& d, const Variables& v, const DefaultResiduals& r) {
  const EquilibrationData& eq = d.equilibration;
  // x = D∘x̂ and s = Einv∘ŝ up to a shared positive factor: Px = Dinv∘P̂x̂/c, Ax + s = Einv∘rz_inf,
  // qᵀx = q̂ᵀx̂/c.
  const double c = eq.c;
  const double qtx = r.dot_qx / c;
  if (!(qtx < 0.0)) return kNotACertificate;
  const double nx = scaled_norm(eq.D, v.x);
  // Likewise an x that vanishes in the caller's units: every test below would pass at 0/∞.
  if (!(nx > 0.0) || !std::isfinite(nx)) return kNotACertificate;
  const double cosine = -qtx / ((scaled_norm(eq.Dinv, d.q) / c) * nx);
  const double norm_p = frobenius(d.P, eq.Dinv, eq.Dinv, 1.0 / c, true);
  const double norm_a = frobenius(d.A, eq.Einv, eq.Dinv, 1.0, false);
  const double curvature = least_tolerance(scaled_norm(eq.Dinv, r.Px) / c, cosine * norm_p * nx);
  const double residual =
      least_tolerance(scaled_norm(eq.Einv, r.rz_inf), cosine * (norm_a * nx + scaled_norm(eq.Einv, v.s)));
  if (std::isnan(curvature) || std::isnan(residual)) return std::nan("");
  return std::fmax(curvature, residual);
}

bool primal_infeasibility_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                                       double rel) {
  return primal_infeasibility_error(d, v, r) <= rel;
}

bool dual_infeasibility_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                                     double rel) {
  return dual_infeasibility_error(d, v, r) <= rel;
}

int certified_termination_test(const DefaultInfo& info, const ProblemData& d, const Variables& v,
                               const DefaultResiduals& r, const TerminationTolerances& tol) {
  if (termination_test(info, r, tol) == 1) return solution_is_certified(d, v, r, tol.feas) ? 1 : 0;
  // The κ/τ threshold of the loop's own infeasibility test stands in for evidence that the
  // iterate has become a ray. The checks here prove the certificate directly, so that evidence is
  // not needed, and waiting for it loses certificates: τ and κ can shrink together towards
  // zero, so that κ/τ stalls far below the threshold while z (or x) already certifies. κ/τ > 1
  // is kept, so that no claim is made while the iterate leans towards a solution.
  if (!(info.ktratio > 1.0)) return 0;
  if (primal_infeasibility_measures_met(info, r, tol) && primal_infeasibility_is_certified(d, v, r, tol.infeas_rel))
    return 2;
  if (dual_infeasibility_measures_met(info, r, tol) && dual_infeasibility_is_certified(d, v, r, tol.infeas_rel))
    return 3;
  return 0;
}

SolverStatus status_on_whole_problem(ProblemData& whole, Variables point, SolverStatus claimed,
                                     const SolverSettings& settings) {
  int wanted = 0;
  SolverStatus almost = claimed;
  switch (claimed) {
    case SolverStatus::Solved:
    case SolverStatus::AlmostSolved: wanted = 1; almost = SolverStatus::AlmostSolved; break;
    case SolverStatus::PrimalInfeasible:
    case SolverStatus::AlmostPrimalInfeasible: wanted = 2; almost = SolverStatus::AlmostPrimalInfeasible; break;
    case SolverStatus::DualInfeasible:
    case SolverStatus::AlmostDualInfeasible: wanted = 3; almost = SolverStatus::AlmostDualInfeasible; break;
    default: return claimed;
  }
  // An answer is a point (τ = 1, κ = 0); a certificate is a ray (τ = 0, κ = 1), for which only the
  // infeasibility measures are finite.
  const bool ray = wanted != 1;
  point.tau = ray ? 0.0 : 1.0;
  point.kappa = ray ? 1.0 : 0.0;
  DefaultResiduals r = new_residuals(whole.n, whole.m);
  update_residuals(r, point, whole);
  DefaultInfo measures;
  update_info_measures(measures, whole, point, r);
  const bool full_claim = claimed == SolverStatus::Solved || claimed == SolverStatus::PrimalInfeasible ||
                          claimed == SolverStatus::DualInfeasible;
  if (full_claim && certified_termination_test(measures, whole, point, r, full_tolerances(settings)) == wanted)
    return claimed;
  if (certified_termination_test(measures, whole, point, r, reduced_tolerances(settings)) == wanted) return almost;
  return SolverStatus::InsufficientProgress;
}

}  // namespace quorix::solver::detail
