// solver/detail/status_checks.hpp — what a final status promises, checked on the iterate it would
// return. The loop's own tests measure residuals against the size of the iterate, which a diverging
// iterate satisfies by growing; these checks measure the unscaled x, s, z against the data and the
// products Ax, Px, Aᵀz instead, and ask an infeasibility certificate to be one by a measure that
// does not depend on its length or on the size of b and q.
#pragma once

#include <limits>
#include <optional>

#include "solver/default_solver.hpp"
#include "solver/detail/ipm.hpp"

namespace quorix::solver::detail {

// Whether `v` (internal, equilibrated, homogeneous; `r` its residuals) is, once unscaled, a point
// with ‖Ax + s − b‖ ≤ √feas·max(‖b‖, ‖Ax + s‖, ‖s‖) and ‖Px + q + Aᵀz‖ ≤ √feas·max(‖q‖, ‖Px‖, ‖Aᵀz‖),
// and with residuals below a small fraction (1%, or √feas when larger) of ‖b‖ and ‖q‖; a side whose
// data are all zero counts them as 1 (data_floor), and data at rounding level beside the terms
// |A|·|x| (|P|·|x| + |Aᵀ|·|z|) count as a small multiple of ulps of those terms, at most 1. A NaN
// anywhere fails. Every row and column must also meet solution_row_misfit < feas.
struct RowMisfitMemo;
bool solution_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r, double feas,
                           bool rounding_met = false, RowMisfitMemo* memo = nullptr);

// How far `v` is from meeting every row and every column in its own units: the largest, over the
// rows, of |Ax + s − b|ᵢ relative to max(|bᵢ| + Σⱼ|Aᵢⱼxⱼ| + |sᵢ|, min(Σⱼ|Aᵢⱼ|·Xⱼ, maxⱼ|Aᵢⱼ|·max|x|)),
// and over the columns, of |Px + q + Aᵀz|ⱼ relative to max(|qⱼ| + Σₖ|Pⱼₖxₖ| + Σᵢ|Aᵢⱼzᵢ|,
// min(Σᵢ|Aᵢⱼ|·Zᵢ, maxₖ|Pⱼₖ|·max|x| + maxᵢ|Aᵢⱼ|·max|z|), and maxᵢ|Aᵢⱼ| times the largest |z| of row i's
// cone where that cone is neither zero nor nonnegative), all in the working (equilibrated) units,
// Xⱼ (Zᵢ) the answer's largest entry of x (z) read in column j's (row i's) units, in the working or
// the caller's units, whichever is smaller; the rows
// of a PSD block, and the rows without coefficients of the other cones but the zero and
// nonnegative ones, against the largest size in their cone, the other rows of those cones against
// no less than 1e-3 of it. A row without coefficients and with b = 0 is left to the norms, and,
// with `rounding_met`, a column within rounding of its coefficients times the larger of max|x| and
// max|z| is met. NaN when the iterate holds a NaN.
struct RowMisfit {
  double primal;
  double dual;
};
RowMisfit solution_row_misfit(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                              bool rounding_met = false);

// solution_row_misfit of one point, computed once for each reading of `rounding_met` and kept for
// the later checks of the same point (the loop's tests of one iterate read it up to three times).
// Its owner calls forget() whenever the point or its residuals change.
struct RowMisfitMemo {
  RowMisfit get(const ProblemData& d, const Variables& v, const DefaultResiduals& r, bool rounding_met) {
    std::optional<RowMisfit>& kept = kept_[rounding_met ? 1 : 0];
    if (!kept) kept = solution_row_misfit(d, v, r, rounding_met);
    return *kept;
  }
  void forget() { kept_[0] = kept_[1] = std::nullopt; }

 private:
  std::optional<RowMisfit> kept_[2];
};

// The same for a certificate (a ray): the largest, over the columns, of |Aᵀz|ⱼ relative to
// max(Σᵢ|Aᵢⱼzᵢ|, maxᵢ|Aᵢⱼ|·(the largest |z| of the cones but the zero and nonnegative rows)), and,
// over the rows, of |Ax + s|ᵢ relative to max(Σⱼ|Aᵢⱼxⱼ| + |sᵢ|, 1e-2·maxⱼ|Aᵢⱼ|·max|x|) together with
// |Px|ⱼ relative to max(Σₖ|Pⱼₖxₖ|, 1e-2·maxₖ|Pⱼₖ|·max|x|).
double primal_certificate_column_misfit(const ProblemData& d, const Variables& v, const DefaultResiduals& r);
double dual_certificate_row_misfit(const ProblemData& d, const Variables& v, const DefaultResiduals& r);

// The least `rel` at which the certificate checks below hold: +∞ (kNotACertificate) without the
// sign of a certificate (bᵀz < 0, qᵀx < 0), NaN when a measure is NaN. Smaller is a better
// certificate.
inline constexpr double kNotACertificate = std::numeric_limits<double>::infinity();
double primal_infeasibility_error(const ProblemData& d, const Variables& v, const DefaultResiduals& r);
double dual_infeasibility_error(const ProblemData& d, const Variables& v, const DefaultResiduals& r);

// Whether z of `v` proves Ax + s = b, s ∈ K infeasible: bᵀz < 0 and
// ‖Aᵀz‖ ≤ rel·cos·‖A‖_F·‖z‖ with cos = −bᵀz / Σᵢ|bᵢzᵢ|, everything unscaled, and every column
// within primal_certificate_column_misfit ≤ rel·cos.
bool primal_infeasibility_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                                       double rel);

// Whether x, s of `v` are a direction along which the objective falls without bound: qᵀx < 0,
// ‖Px‖ ≤ rel·cos·‖P‖_F·‖x‖ and ‖Ax + s‖ ≤ rel·cos·(‖A‖_F·‖x‖ + ‖s‖) with cos = −qᵀx / Σⱼ|qⱼxⱼ|,
// and every row and column within dual_certificate_row_misfit ≤ rel·cos.
bool dual_infeasibility_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                                     double rel);

// 1 when termination_test converges (or, with tol.rounding_met, fails only on a dual residual norm
// below 3·feas whose every column lies within rounding) and solution_is_certified holds (tol.feas);
// otherwise, when
// κ/τ > 1, 2 or 3 when the residual conditions of that infeasibility test hold and its certificate
// check above holds (tol.infeas_rel), whatever the test's own κ/τ threshold says; 0 otherwise.
int certified_termination_test(const DefaultInfo& info, const ProblemData& d, const Variables& v,
                               const DefaultResiduals& r, const TerminationTolerances& tol,
                               RowMisfitMemo* memo = nullptr);

}  // namespace quorix::solver::detail
