// solver/status_checks.cpp — the checks a status must pass on the iterate it returns (see
// solver/detail/status_checks.hpp). All measures are of the caller's problem: the equilibration
// D, E, c and the homogeneous scaling are undone in the norms, never in the iterate itself.
#include "solver/detail/status_checks.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/panic.hpp"

#include "cones/cone_spec.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/detail/status_measure.hpp"
#include "solver/problem_data.hpp"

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
// Rounding of a unit-size term: where the answer is x = 0, a row with b = 0 whose residual is below
// its largest coefficient times this is met (see solution_row_misfit).
constexpr double kRowRounding = 100.0 * 2.220446049250313e-16;
// Multipliers of working size 1 (which the cost scaling brings them to) below this are zero: their
// terms in any column lie below the accuracy the norms ask of the dual residual (tol_feas, 1e-8 by
// default). See solution_row_misfit.
constexpr double kZeroMultipliers = 1e-8;
double data_or_rounding(double data, double terms) {
  return std::fmax(data, std::fmin(data_floor(0.0), kRoundingTerms * terms));
}

// ---- row by row ----
//
// The norms above weigh every row against the whole problem: a row whose units are small beside the
// others (a row restated ×1e-12, rows of size 1e-6 beside bounds of 1e12) can be violated entirely
// while the norm hardly moves. Each row and each column is therefore also judged on its own. A
// row's residual and its terms carry the same row factor of the equilibration, a column's the same
// column factor (and c·τ), so their ratio is the same in the working and in the caller's units,
// and dividing a row or a column by a constant does not change it.

// Per-row and per-column sums and largest coefficients of the working problem at `v`; reused
// across calls, so that the loop allocates nothing per iteration.
struct RowTerms {
  std::vector<double> row_terms;  // Σ_j |Â_ij|·|x̂_j|
  std::vector<double> row_coef;   // max_j |Â_ij|
  std::vector<double> row_floor;  // Σ_j |Â_ij|·X̂_j (answer_sizes)
  std::vector<double> col_floor;  // Σ_i |Â_ij|·Ẑ_i
  std::vector<double> col_a;      // Σ_i |Â_ij|·|ẑ_i| + |ẑ_x| at a direct-x index
  std::vector<double> col_a_coef; // max_i |Â_ij|
  std::vector<double> col_p;      // Σ_k |P̂_jk|·|x̂_k|
  std::vector<double> col_p_coef; // max_k |P̂_jk|
  std::vector<char> direct_x;     // the column is an index of a direct-x cone
  double xmax = 0.0, zmax = 0.0, zxmax = 0.0;
  bool nan = false;
};

double max_abs(std::span<const double> v, bool& nan) {
  double m = 0.0;
  for (double e : v) {
    const double a = std::fabs(e);
    if (std::isnan(a)) nan = true;
    else if (a > m) m = a;
  }
  return m;
}

// The answer's size of one entry of x (or z), in the working units: the largest entry of the
// answer read in that entry's units, in the working units (`largest`) or in the caller's
// (`caller_largest` = maxₖ scaleₖ·|v̂ₖ|, over the entry's own factor `scale`), whichever is smaller.
// Each reading alone can pair a row's coefficient with an entry of x from units far from its own:
// in the working units, where the equilibration has moved a column far (a column restated ×1e8
// brings the others' x̂ to 1e2…1e3 beside it), and in the caller's, where the caller has. Neither
// reading can inflate the other's.
double answer_size(double largest, double caller_largest, double scale) {
  return std::fmin(largest, caller_largest / scale);
}

// The largest entry of the answer in the caller's units, up to a factor common to every entry
// (maxₖ scaleₖ·|v̂ₖ|, `scale` = D for x, E for z).
double caller_largest(std::span<const double> v, std::span<const double> scale) {
  double m = 0.0;
  for (std::size_t k = 0; k < v.size(); ++k) m = std::fmax(m, scale[k] * std::fabs(v[k]));
  return m;
}

// Per-row sums, coefficients and floors of A at `v` (the row-by-row part of row_terms).
void fill_rows(const ProblemData& d, const Variables& v, RowTerms& t) {
  const linalg::CscMatrix& A = d.A;
  const EquilibrationData& eq = d.equilibration;
  const double x_caller = caller_largest(v.x, eq.D);
  t.row_terms.assign(A.m, 0.0);
  t.row_coef.assign(A.m, 0.0);
  t.row_floor.assign(A.m, 0.0);
  for (std::size_t j = 0; j < A.n; ++j) {
    const double xj = std::fabs(v.x[j]);
    const double size = answer_size(t.xmax, x_caller, eq.D[j]);
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      const std::size_t i = A.rowval[k];
      const double a = std::fabs(A.nzval[k]);
      t.row_terms[i] += a * xj;
      t.row_floor[i] += a * size;
      if (a > t.row_coef[i]) t.row_coef[i] = a;
    }
  }
}

RowTerms& row_terms(const ProblemData& d, const Variables& v, bool columns) {
  thread_local RowTerms t;
  const linalg::CscMatrix& A = d.A;
  const linalg::CscMatrix& P = d.P;
  const EquilibrationData& eq = d.equilibration;
  check(A.m == v.z.size() && A.n == v.x.size() && P.n == v.x.size() && A.colptr.size() == A.n + 1 &&
            P.colptr.size() == P.n + 1 && v.s.size() == A.m && eq.D.size() == A.n && eq.E.size() == A.m,
        "row terms: matrices, scaling and iterate disagree in size");
  t.nan = false;
  t.xmax = max_abs(v.x, t.nan);
  fill_rows(d, v, t);
  if (!columns) return t;
  t.zmax = max_abs(v.z, t.nan);
  t.zxmax = max_abs(v.z_x, t.nan);
  const double z_caller = caller_largest(v.z, eq.E);
  t.col_a.assign(A.n, 0.0);
  t.col_a_coef.assign(A.n, 0.0);
  t.col_floor.assign(A.n, 0.0);
  t.col_p.assign(A.n, 0.0);
  t.col_p_coef.assign(A.n, 0.0);
  t.direct_x.assign(A.n, 0);
  for (std::size_t j = 0; j < A.n; ++j) {
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      const std::size_t i = A.rowval[k];
      const double a = std::fabs(A.nzval[k]);
      t.col_a[j] += a * std::fabs(v.z[i]);
      t.col_floor[j] += a * answer_size(t.zmax, z_caller, eq.E[i]);
      if (a > t.col_a_coef[j]) t.col_a_coef[j] = a;
    }
  }
  for (std::size_t j = 0; j < P.n; ++j) {
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      const std::size_t i = P.rowval[k];
      const double p = std::fabs(P.nzval[k]);
      t.col_p[i] += p * std::fabs(v.x[j]);
      if (p > t.col_p_coef[i]) t.col_p_coef[i] = p;
      if (i != j) {
        t.col_p[j] += p * std::fabs(v.x[i]);
        if (p > t.col_p_coef[j]) t.col_p_coef[j] = p;
      }
    }
  }
  for_each_direct_x_index(d.dir_cones, A.n, v.z_x.size(), [&](std::size_t idx, std::size_t k) {
    t.col_a[idx] += std::fabs(v.z_x[k]);
    t.direct_x[idx] = 1;
  });
  return t;
}

// |residual| / size: 0 for a zero residual, +∞ for another where the size is 0, NaN when either
// is NaN.
double misfit(double residual, double size) {
  const double r = std::fabs(residual);
  if (std::isnan(r) || std::isnan(size)) return std::nan("");
  if (r == 0.0) return 0.0;
  return r / size;
}

// The larger of two misfits, NaN when either is.
double worse(double a, double b) { return (std::isnan(a) || std::isnan(b)) ? std::nan("") : std::fmax(a, b); }

std::vector<double>& row_sizes() {
  thread_local std::vector<double> sizes;
  return sizes;
}

// The rows of a cone other than the zero and nonnegative ones are one constraint (the entries of one
// matrix, the three entries of an exponential cone), which the steps move together, to the accuracy
// of the whole cone. A PSD block's entries are moved to the accuracy of the whole iterate: each of
// its rows is measured against the largest size in the block, and no less than its largest
// coefficient times max|x̂| (`row_coef`, `xmax`), as the norms read them. In the other cones only an
// entry that the data alone fix (a row without coefficients: the constant pᵢ of (−tᵢ, xᵢ, pᵢ) in a
// KL projection's exponential cone) is met to the cone's accuracy rather than its own size; a row
// with coefficients keeps its own terms, and no less than kConeShare of the cone's largest size (read
// against the whole of it, the wholly active cones of far units stopped short of the accuracy their
// gradients need; against its own terms alone, a power cone's row in units 1e-4 of its neighbours
// was held to an accuracy the steps, which move the cone as one, do not give it).
constexpr double kConeShare = 1e-3;
void per_cone_block(const ProblemData& d, std::vector<double>& sizes, std::span<const double> row_coef, double xmax) {
  std::size_t row = 0;
  for (const cones::SupportedConeT& spec : d.cone_specs) {
    const std::size_t len = cones::numel(spec);
    check(row + len <= sizes.size(), "row sizes: cone rows beyond the rows");
    if (!std::holds_alternative<cones::ZeroConeT>(spec) && !std::holds_alternative<cones::NonnegativeConeT>(spec)) {
      const bool psd = std::holds_alternative<cones::PSDTriangleConeT>(spec);
      double largest = 0.0;
      for (std::size_t i = row; i < row + len; ++i) {
        if (psd) sizes[i] = std::fmax(sizes[i], row_coef[i] * xmax);
        largest = std::fmax(largest, std::fmax(sizes[i], row_coef[i] * xmax));
      }
      for (std::size_t i = row; i < row + len; ++i)
        sizes[i] = std::fmax(sizes[i], (psd || row_coef[i] == 0.0) ? largest : kConeShare * largest);
    }
    row += len;
  }
}

// The dual side of per_cone_block: a cone's multipliers are one point of its dual cone, accurate to
// its largest entry, so a column is measured against no less than maxᵢ |Âᵢⱼ|·(the largest |ẑ| of row
// i's cone) over the rows of cones other than the zero and nonnegative ones (into `terms`, one per
// column). Returns the largest |ẑ| over those cones.
double cone_block_terms(const ProblemData& d, std::span<const double> z, std::vector<double>& terms) {
  thread_local std::vector<double> zblock;
  zblock.assign(z.size(), 0.0);
  std::size_t row = 0;
  for (const cones::SupportedConeT& spec : d.cone_specs) {
    const std::size_t len = cones::numel(spec);
    check(row + len <= z.size(), "cone blocks: cone rows beyond the rows");
    if (!std::holds_alternative<cones::ZeroConeT>(spec) && !std::holds_alternative<cones::NonnegativeConeT>(spec)) {
      double largest = 0.0;
      for (std::size_t i = row; i < row + len; ++i) largest = std::fmax(largest, std::fabs(z[i]));
      for (std::size_t i = row; i < row + len; ++i) zblock[i] = largest;
    }
    row += len;
  }
  const linalg::CscMatrix& A = d.A;
  terms.assign(A.n, 0.0);
  for (std::size_t j = 0; j < A.n; ++j)
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k)
      terms[j] = std::fmax(terms[j], std::fabs(A.nzval[k]) * zblock[A.rowval[k]]);
  double largest = 0.0;
  for (double e : zblock) largest = std::fmax(largest, e);
  return largest;
}

// Whether a column's residual is within the rounding of the linear algebra that produced it: the
// steps solve for x̂ and ẑ together, each to a few ulps of the larger of the two, so a column whose
// coefficients meet an x̂ (or ẑ) far larger than its own terms (a cost ×1e-12 beside x of unit size)
// keeps a residual of that rounding, which no iteration removes. Only the verdict on the returned
// point meets it (rounding_met): the loop runs on while the steps still reduce the residual, which
// the answer's multipliers, and the gradients read from them, still gain from.
bool column_within_rounding(const RowTerms& t, const DefaultResiduals& r, std::size_t j) {
  return std::fabs(r.rx[j]) <= kRowRounding * ((t.col_p_coef[j] + t.col_a_coef[j]) * std::fmax(t.xmax, t.zmax));
}

// A certificate's rows (and its P·x) whose terms vanish where the ray is orthogonal to them keep
// the ray's rounding and drift, a fixed fraction of the ray's size: they are measured against no
// less than kRayRowFloor times their largest coefficient times max|x̂|. The full product let rays
// pass rows in units 1e-10 beside the rest.
constexpr double kRayRowFloor = 1e-2;

}  // namespace

RowMisfit solution_row_misfit(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                              bool rounding_met) {
  const RowTerms& t = row_terms(d, v, /*columns=*/true);
  if (t.nan) return {std::nan(""), std::nan("")};
  const double tau = v.tau;
  // A side whose data are all zero has no units of its own, and its answer may be zero too (x = 0
  // where b = 0): as in the norms (data_floor), 1 stands in for the data there.
  bool nan = false;
  const double primal_floor = max_abs(d.b, nan) > 0.0 ? 0.0 : tau;
  const double dual_floor = max_abs(d.q, nan) > 0.0 ? 0.0 : tau;
  // Row i: |Âx̂ + ŝ − τb̂|ᵢ against τ|b̂ᵢ| + Σⱼ|Âᵢⱼ x̂ⱼ| + |ŝᵢ| (the sum of its terms, as the norms
  // sum theirs), or what its coefficients give at the answer's size of x, Σⱼ|Âᵢⱼ|·X̂ⱼ (answer_size),
  // where that is larger (and no larger than maxⱼ|Âᵢⱼ|·max|x̂|): the steps meet a row whose terms
  // vanish (x at a degenerate vertex) only to the accuracy of the whole iterate.
  std::vector<double>& sizes = row_sizes();
  sizes.resize(r.rz.size());
  for (std::size_t i = 0; i < r.rz.size(); ++i)
    sizes[i] = std::fmax(std::fmax(tau * std::fabs(d.b[i]) + t.row_terms[i] + std::fabs(v.s[i]),
                                   std::fmin(t.row_floor[i], t.row_coef[i] * t.xmax)),
                         primal_floor);
  per_cone_block(d, sizes, t.row_coef, t.xmax);
  double primal = 0.0;
  const bool answer_at_zero = t.xmax <= kRowRounding * tau;
  for (std::size_t i = 0; i < r.rz.size(); ++i) {
    // A row without coefficients and with b = 0 says only s = 0: it has no units of its own, x
    // meets it whatever it is, and s keeps a remainder of the size of the complementarity gap, as
    // every slack of an active row does. The norms above judge it.
    if (t.row_coef[i] == 0.0 && d.b[i] == 0.0) continue;
    // Where the answer is x = 0 (every entry within rounding of x's working size, 1, which the
    // equilibration brings x to), a row with b_i = 0 has terms that shrink with the iterate and a
    // residual that shrinks with them but can stay a fixed fraction of them: against its terms it
    // never looks met. There a residual within rounding of the row's coefficients is met.
    if (answer_at_zero && d.b[i] == 0.0 && std::fabs(r.rz[i]) <= kRowRounding * t.row_coef[i]) continue;
    primal = worse(primal, misfit(r.rz[i], sizes[i]));
  }
  // Column j: |P̂x̂ + τq̂ + Âᵀẑ − ẑ_x|ⱼ against τ|q̂ⱼ| + Σₖ|P̂ⱼₖ x̂ₖ| + Σᵢ|Âᵢⱼ ẑᵢ| + |ẑ_x|, or what its
  // coefficients give at the answer's size of z, Σᵢ|Âᵢⱼ|·Ẑᵢ (and its cones' multipliers,
  // cone_block_terms), where that is larger. P·x adds no floor of its own (the largest x̂ beside a
  // coefficient of P, that column's own entry of x̂ 1e6 times smaller, let a column pass 3e-5 off its
  // own terms). Neither floor exceeds the whole iterate's (the coefficients times max|x̂| and
  // max|ẑ|): summed over a column's rows it let an answer pass a step early, 3e-5 off the optimum.
  thread_local std::vector<double> block_terms;
  cone_block_terms(d, v.z, block_terms);
  double dual = 0.0;
  const bool no_multipliers = std::fmax(t.zmax, t.zxmax) <= kZeroMultipliers * tau;
  for (std::size_t j = 0; j < r.rx.size(); ++j) {
    // Where the answer's multipliers all vanish (every constraint inactive: the unconstrained
    // minimiser is feasible), a column with q_j = 0 and no P terms at the answer has no size of its
    // own: its terms are the multipliers' leftover, which shrinks with the iterate and leaves a
    // residual of its own size, so against them it never looks met. The norms above judge it.
    if (no_multipliers && d.q[j] == 0.0 && t.col_p[j] == 0.0) continue;
    if (rounding_met && column_within_rounding(t, r, j)) continue;
    const double whole = t.col_p_coef[j] * t.xmax + t.col_a_coef[j] * t.zmax;
    const double coef = std::fmax(std::fmin(t.col_floor[j], whole), block_terms[j]) + (t.direct_x[j] ? t.zxmax : 0.0);
    const double size = std::fmax(tau * std::fabs(d.q[j]) + t.col_p[j] + t.col_a[j], coef);
    dual = worse(dual, misfit(r.rx[j], std::fmax(size, dual_floor)));
  }
  return {primal, dual};
}

// A certificate is a ray: where a row (or column) of it is orthogonal to the ray its terms vanish
// with the ray's own rounding and drift, and only its coefficients set its size. A column is measured
// against its coefficients times the largest multiplier of the cones (PSD, second-order,
// exponential, power), not of the zero and nonnegative rows: a row restated ×1e-12 carries a ray
// entry 1e12 times the rest, which every column's coefficients would read. A row, against
// kRayRowFloor of its coefficients times the ray's largest entry of x.
double primal_certificate_column_misfit(const ProblemData& d, const Variables& v, const DefaultResiduals& r) {
  const RowTerms& t = row_terms(d, v, /*columns=*/true);
  if (t.nan) return std::nan("");
  thread_local std::vector<double> block_terms;
  const double cone_zmax = cone_block_terms(d, v.z, block_terms);
  double worst = 0.0;
  for (std::size_t j = 0; j < r.rx_inf.size(); ++j) {
    const double coef =
        std::fmax(block_terms[j], t.col_a_coef[j] * cone_zmax) + (t.direct_x[j] ? t.zxmax : 0.0);
    worst = worse(worst, misfit(r.rx_inf[j], std::fmax(t.col_a[j], coef)));
  }
  return worst;
}

double dual_certificate_row_misfit(const ProblemData& d, const Variables& v, const DefaultResiduals& r) {
  const RowTerms& t = row_terms(d, v, /*columns=*/true);
  if (t.nan) return std::nan("");
  std::vector<double>& sizes = row_sizes();
  sizes.resize(r.rz_inf.size());
  for (std::size_t i = 0; i < r.rz_inf.size(); ++i)
    sizes[i] = std::fmax(t.row_terms[i] + std::fabs(v.s[i]), kRayRowFloor * t.row_coef[i] * t.xmax);
  per_cone_block(d, sizes, t.row_coef, t.xmax);
  double worst = 0.0;
  for (std::size_t i = 0; i < r.rz_inf.size(); ++i) {
    // A row without coefficients asks s = 0 of the ray, which holds it only to the ray's own
    // accuracy, with no units of its own to judge that by: the norms judge it, and the ray
    // returned has s = 0 there (a nonnegative row's remnant is cleared when the solution is made).
    if (t.row_coef[i] == 0.0) continue;
    worst = worse(worst, misfit(r.rz_inf[i], sizes[i]));
  }
  for (std::size_t j = 0; j < r.Px.size(); ++j)
    worst = worse(worst, misfit(r.Px[j], std::fmax(t.col_p[j], kRayRowFloor * t.col_p_coef[j] * t.xmax)));
  return worst;
}

namespace {

bool rows_hold(const ProblemData& d, const Variables& v, const DefaultResiduals& r, double feas, bool rounding_met,
               RowMisfitMemo* memo) {
  const RowMisfit m = memo ? memo->get(d, v, r, rounding_met) : solution_row_misfit(d, v, r, rounding_met);
  return m.primal < feas && m.dual < feas;  // strictly below, as every tolerance of the loop's test
}

}  // namespace

bool solution_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r, double feas,
                           bool rounding_met, RowMisfitMemo* memo) {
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
    return rows_hold(d, v, r, feas, rounding_met, memo);
  // Where the terms of a row cancel (A·x + s = b with b and s at rounding level beside |A|·|x|),
  // ‖A·x + s‖ and ‖s‖ lose the size of the products too: the terms stand in for them.
  const ProductSizes terms = product_sizes(d, v, /*dual=*/true);
  const double primal_terms = terms.primal / tau;
  const double dual_terms = terms.dual / (tau * c);
  return primal <= allowed * std::fmax(primal_size, primal_terms) && dual <= allowed * std::fmax(dual_size, dual_terms) &&
         primal <= allowed_data * data_or_rounding(primal_data, primal_terms) &&
         dual <= allowed_data * data_or_rounding(dual_data, dual_terms) && rows_hold(d, v, r, feas, rounding_met, memo);
}

namespace {

// lhs / bound, the least tolerance at which lhs ≤ tolerance·bound holds: 0 when lhs is 0, NaN
// when either is NaN (so that no tolerance is met).
double least_tolerance(double lhs, double bound) { return lhs == 0.0 ? 0.0 : lhs / bound; }

// How much of its terms a certificate's objective keeps: −Σ dᵢ·yᵢ / Σ |dᵢ·yᵢ| (`dot` is Σ dᵢ·yᵢ,
// negative for a certificate), the same in the working and the caller's units. A ray whose
// objective is a small remainder of large terms proves little: a misfit ε of it changes that
// objective by about ε/cosine of itself, so the norm tests and the row-by-row misfits alike are
// read divided by it. Unlike −bᵀz/(‖b‖·‖z‖), it is not made small by entries of b (bounds of
// 1e10) beside which the ray is zero, and it cannot be made large by data the ray does not meet.
double termwise_cosine(std::span<const double> data, std::span<const double> ray, double dot) {
  double terms = 0.0;
  for (std::size_t i = 0; i < data.size(); ++i) terms += std::fabs(data[i] * ray[i]);
  return terms > 0.0 ? -dot / terms : 0.0;
}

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
  const double cosine = termwise_cosine(d.b, v.z, r.dot_bz);
  const double norm_a = frobenius(d.A, eq.Einv, eq.Dinv, 1.0, false);
  return worse(least_tolerance(scaled_norm(eq.Dinv, r.rx_inf) / c, cosine * norm_a * nz),
               primal_certificate_column_misfit(d, v, r) / cosine);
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
  const double cosine = termwise_cosine(d.q, v.x, r.dot_qx);
  const double norm_p = frobenius(d.P, eq.Dinv, eq.Dinv, 1.0 / c, true);
  const double norm_a = frobenius(d.A, eq.Einv, eq.Dinv, 1.0, false);
  const double curvature = least_tolerance(scaled_norm(eq.Dinv, r.Px) / c, cosine * norm_p * nx);
  const double residual =
      least_tolerance(scaled_norm(eq.Einv, r.rz_inf), cosine * (norm_a * nx + scaled_norm(eq.Einv, v.s)));
  return worse(worse(curvature, residual), dual_certificate_row_misfit(d, v, r) / cosine);
}

bool primal_infeasibility_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                                       double rel) {
  return primal_infeasibility_error(d, v, r) <= rel;
}

bool dual_infeasibility_is_certified(const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                                     double rel) {
  return dual_infeasibility_error(d, v, r) <= rel;
}

namespace {

// Whether every column's residual is within the rounding of its coefficients times the answer's
// largest entry (column_within_rounding), where no step can take it lower.
bool columns_at_rounding(const ProblemData& d, const Variables& v, const DefaultResiduals& r) {
  const RowTerms& t = row_terms(d, v, /*columns=*/true);
  if (t.nan) return false;
  for (std::size_t j = 0; j < r.rx.size(); ++j)
    if (!column_within_rounding(t, r, j)) return false;
  return true;
}

// The verdict on a returned point (rounding_met) reads the dual residual's norm as met where it
// fails the loop's test alone, by no more than kDualRoundingNorm times the tolerance, and every
// column of it lies within the rounding its data reach: the norm then only sums that rounding. A
// cost ×1e-12 beside x of unit size left the norm at 1.1e-8–2e-8 (the tolerance 1e-8) with every
// column at rounding, and answers within 1e-8 of every column's own terms ended AlmostSolved. A norm
// far above the tolerance is not read so, though its columns pass: beside an answer entry far larger
// than their own terms their rounding allows much (4.3e-7 with cones of a cost ×1e-12, where the
// second solve's answer, 3.5e-10, gave gradients 1e3 times more accurate).
constexpr double kDualRoundingNorm = 3.0;
bool converged_but_for_dual_rounding(const DefaultInfo& info, const ProblemData& d, const Variables& v,
                                     const DefaultResiduals& r, const TerminationTolerances& tol) {
  if (!tol.rounding_met || !(info.res_dual >= tol.feas && info.res_dual < kDualRoundingNorm * tol.feas)) return false;
  DefaultInfo without = info;
  without.res_dual = 0.0;
  return termination_test(without, r, tol) == 1 && columns_at_rounding(d, v, r);
}

}  // namespace

int certified_termination_test(const DefaultInfo& info, const ProblemData& d, const Variables& v,
                               const DefaultResiduals& r, const TerminationTolerances& tol, RowMisfitMemo* memo) {
  if (termination_test(info, r, tol) == 1 || converged_but_for_dual_rounding(info, d, v, r, tol))
    return solution_is_certified(d, v, r, tol.feas, tol.rounding_met, memo) && objective_met(info, d, v, r, tol) ? 1
                                                                                                                 : 0;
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

}  // namespace quorix::solver::detail
