// activeset/active_set_solver.cpp — construction, set-up and the batch solves: per problem the range
// test and equilibration of the data, the kernel, and the conversion of its exit into a status and
// a solution in conic form (x, s = b − Ax, z).
#include "activeset/active_set_solver.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "activeset/fan_out.hpp"
#include "activeset/result_checks.hpp"
#include "activeset/saddle_solve.hpp"
#include "activeset/status.hpp"
#include "activeset/validate.hpp"

namespace quorix::activeset {

namespace {

constexpr double kNoLowerBound = -1e30;  // a nonnegative row's lower bound, an ordinary number to the kernel
constexpr double kScaleRatio = 1e4;       // data whose magnitudes spread wider than this are equilibrated
constexpr int kScalePasses = 20;
constexpr double kScaleConverged = 1e-3;
constexpr int kProximalSteps = 20;     // proximal steps of a problem whose P is singular
// ρ of the first proximal step, relative to P's largest diagonal entry: large enough that the
// transformed problem stays well conditioned (at the 1e-6 of the pivot regularisation random
// rank-deficient QPs still fail), small enough that two or three steps reach the optimum of P itself.
constexpr double kProximalWeight = 1e-4;
// Each step reaches at most |q|/ρ from the last one, so ρ shrinks tenfold per step down to this
// floor (relative to P's diagonal as above): a far optimum (a box of side 1e6 in an LP, P = 1e-12·I)
// is reached in a few steps, while every pivot of P + ρI stays far above the kernel's zero_tol.
constexpr double kProximalShrink = 0.1;
constexpr double kProximalFloor = 1e-9;
// The floor of ρ for a problem without curvature, relative to q's largest entry: a step then travels
// up to 1e14 times the cost's units, and its dual objective stays far below fval_bound.
constexpr double kLinearFloor = 1e-14;
constexpr double kTinyCost = 1e-300;
constexpr double kLinearWeightFloor = 1e-9;

// Whether a problem's data can be solved at all: P, q and A finite, b free of NaN (an infinite b is
// a bound). One pass over each array.
bool data_usable(const double* P, const double* q, const double* A, const double* b, std::size_t n, std::size_t m) {
  const auto finite = [](const double* v, std::size_t count) {
    return std::all_of(v, v + count, [](double e) { return std::isfinite(e); });
  };
  return finite(P, n * n) && finite(q, n) && finite(A, m * n) &&
         std::none_of(b, b + m, [](double e) { return std::isnan(e); });
}

// Largest |entry|, NaN entries ignored; 0 for an empty array.
double max_abs(const double* v, std::size_t count) {
  double out = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double a = std::fabs(v[k]);
    if (a > out) out = a;  // false for NaN
  }
  return out;
}

double clamp_scale(double t) { return 1.0 / std::sqrt(std::clamp(t, 1e-6, 1e6)); }

// The factor c of the equilibrated cost c·P, c·q. First try: a cost larger than 1 is shrunk to unit
// size. Where that fails, P's largest entry goes to 1, whichever way, so that the units of the cost
// do not decide which of P's pivots the kernel takes for zero (a cost times 1e-12, or a large q
// next to a unit P, would otherwise make a strictly convex P look singular). q then carries the
// distance of the optimum; it is held below kCostCeiling, where the kernel's dual objective still
// has room below fval_bound. Without P, q's largest entry goes to 1.
constexpr double kCostCeiling = 1e14;
double cost_factor(double p_max, double q_max, bool unit_curvature) {
  double c = 1.0;
  if (!unit_curvature) {
    const double V = std::fmax(p_max, q_max);
    c = V > 1.0 ? 1.0 / V : 1.0;
  } else if (p_max > 0.0 && std::isfinite(p_max)) {
    c = 1.0 / p_max;
    if (q_max > 0.0 && std::isfinite(q_max) && c * q_max > kCostCeiling) c = kCostCeiling / q_max;
  } else if (q_max > 0.0 && std::isfinite(q_max)) {
    c = 1.0 / q_max;
  }
  return std::isfinite(c) && c > 0.0 ? c : 1.0;
}

// The units of x that the kernel's absolute tolerances need: the power of two nearest the median size
// of the rows' nonzero finite bounds (rows at unit size, b = A·x + s, so that is the size of x the rows
// describe), or, where every bound is 0 or infinite, of |q|/|P| (the size of the cost's own optimum;
// `cost_units`, 1 without both), where that lies outside [kUnitsLow, kUnitsHigh]; else 1. A row's violation of 1e-6 is
// then 1e-6 of the row's own terms at the answer, not of a unit x (with b of size 1e-8 the kernel
// would otherwise take a row violated by 100 times its size for satisfied). The median, so that one
// far bound (1e12 standing for none) does not set the units of the others.
// Held within kUnitsRange of 1 and of the largest bound, so that no bound overflows.
constexpr double kUnitsLow = 1e-2, kUnitsHigh = 1e2, kUnitsRange = 1e150;
double solution_units(const double* b, std::size_t m, double cost_units) {
  // Nothing to sort where every size lies in range (the common case, and no allocation).
  bool any = false, outside = false;
  for (std::size_t k = 0; k < m; ++k) {
    const double a = std::fabs(b[k]);
    if (!std::isfinite(a) || a == 0.0) continue;
    any = true;
    outside = outside || a < kUnitsLow || a > kUnitsHigh;
  }
  if (any && !outside) return 1.0;
  std::vector<double> sizes;
  for (std::size_t k = 0; k < m; ++k) {
    if (std::isfinite(b[k]) && b[k] != 0.0) sizes.push_back(std::fabs(b[k]));
  }
  if (sizes.empty() && cost_units > 0.0 && std::isfinite(cost_units)) sizes.push_back(cost_units);
  if (sizes.empty()) return 1.0;
  const auto mid = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), mid, sizes.end());
  if (*mid >= kUnitsLow && *mid <= kUnitsHigh) return 1.0;
  const double largest = *std::max_element(sizes.begin(), sizes.end());
  const double units = std::clamp(*mid, std::max(1.0 / kUnitsRange, largest / kUnitsRange), kUnitsRange);
  return std::exp2(std::round(std::log2(units)));
}

// The power of two 2^(1−e) that takes t = f·2^e (f in [0.5, 1), t positive and finite) into [1, 2).
// Read from t's exponent field where both t and the factor are normal numbers: the library's frexp
// and ldexp cost more than the rest of the row scaling of a small problem.
double unit_row_factor(double t) {
  const auto bits = std::bit_cast<std::uint64_t>(t);
  const auto biased = static_cast<std::int64_t>((bits >> 52) & 0x7ff);  // t = 1.f·2^(biased − 1023)
  const std::int64_t factor_biased = 2046 - biased;                      // 2^(1023 − biased)
  if (biased == 0 || factor_biased <= 0) {
    int exponent = 0;
    std::frexp(t, &exponent);
    return std::ldexp(1.0, 1 - exponent);
  }
  return std::bit_cast<double>(static_cast<std::uint64_t>(factor_biased) << 52);
}

void throw_if(const std::optional<std::string>& failure) {
  if (failure) throw std::invalid_argument(*failure);
}

}  // namespace

// Private copies of one problem's data, equilibrated: Ps = c·D·P·D, qs = c·D·q, As = E·A·D, bs = E·b.
// When only the rows are scaled, P, q and d stay empty (the kernel reads the caller's P and q, D = I
// and c = 1).
struct ActiveSetSolver::Scaling {
  std::vector<double> P, q, A, b, d, e;
  double c = 1.0;
  double beta = 1.0;  // the units of x: x = β·D·x̂, so qs and bs are divided by β
  double a_max = 0.0;  // largest |entry| of A after the row scaling (NaN entries ignored)
  bool same_cost = true;  // c is the one of the first try's cost rule
};

ActiveSetSolver::ActiveSetSolver(std::uint64_t n_, std::uint64_t m_, std::uint64_t batch_size_,
                                 const std::int64_t* P_row_offsets, const std::int64_t* P_col_indices,
                                 std::uint64_t nnz_P_, const std::int64_t* A_row_offsets,
                                 const std::int64_t* A_col_indices, std::uint64_t nnz_A_, const ActiveSetCones& cones,
                                 const ActiveSetKernelSettings& settings_, bool enable_grad, bool verbose)
    : n(n_),
      m(m_),
      batch_size(batch_size_),
      nnz_P(nnz_P_),
      nnz_A(nnz_A_),
      num_zero(cones.num_zero),
      num_nonneg(cones.num_nonneg),
      settings(settings_),
      enable_grad_(enable_grad),
      verbose_(verbose) {
  if (!cones.second_order.empty() || !cones.second_order_dims.empty()) {
    throw std::invalid_argument("ActiveSetSolver: SOC cones not supported. Use SolverType::IPM for conic problems.");
  }
  if (cones.num_exponential > 0) {
    throw std::invalid_argument("ActiveSetSolver: Exponential cones not supported. Use SolverType::IPM.");
  }
  if (!cones.power.empty()) throw std::invalid_argument("ActiveSetSolver: Power cones not supported. Use SolverType::IPM.");
  if (!cones.gen_power.empty()) {
    throw std::invalid_argument("ActiveSetSolver: Generalized power cones not supported. Use SolverType::IPM.");
  }
  throw_if(check_cone_counts(num_zero, num_nonneg));
  if (static_cast<std::uint64_t>(num_zero) + static_cast<std::uint64_t>(num_nonneg) != m) {
    throw std::invalid_argument("ActiveSetSolver: Total cone dimensions must equal m. Got " + std::to_string(num_zero) +
                                " + " + std::to_string(num_nonneg) + " = " + std::to_string(num_zero + num_nonneg) +
                                ", expected " + std::to_string(m));
  }
  constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::uint64_t v : {n, m, batch_size, nnz_P, nnz_A}) {
    if (v > kMaxI64) throw_if(check_sizes(-1, 0, 0, 0, 0));  // reported as an n out of range
  }
  const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  throw_if(check_sizes(i64(n), i64(m), i64(batch_size), i64(nnz_P), i64(nnz_A)));
  throw_if(check_pattern("P", i64(n), i64(n), P_row_offsets, P_col_indices, i64(nnz_P)));
  throw_if(check_pattern("A", i64(m), i64(n), A_row_offsets, A_col_indices, i64(nnz_A)));
  if (!(settings.diff_smoothing_mu > 0.0)) {
    throw std::invalid_argument("diff_smoothing_mu must be positive, got " + format_float(settings.diff_smoothing_mu));
  }
  if (!std::isfinite(settings.diff_smoothing_mu)) {
    throw std::invalid_argument("diff_smoothing_mu must be finite, got " + format_float(settings.diff_smoothing_mu));
  }
  throw_if(check_settings(settings));
  check_batch_fits();
  P_row_offsets_.assign(P_row_offsets, P_row_offsets + n + 1);
  P_col_indices_.assign(P_col_indices, P_col_indices + nnz_P);
  A_row_offsets_.assign(A_row_offsets, A_row_offsets + m + 1);
  A_col_indices_.assign(A_col_indices, A_col_indices + nnz_A);
  if (enable_grad_) P_weights_ = build_symmetric_weights(n, P_row_offsets_.data(), P_col_indices_.data());
  x.assign(n * batch_size, 0.0);
  s.assign(m * batch_size, 0.0);
  z.assign(m * batch_size, 0.0);
  status.assign(batch_size, 0);
  obj_val.assign(batch_size, 0.0);
  iterations.assign(batch_size, 0);
  workspaces_.reserve(batch_size);
  for (std::uint64_t i = 0; i < batch_size; ++i) {
    workspaces_.push_back(std::make_unique<ActiveSetWorkspace>());
    workspaces_.back()->resize(static_cast<std::int32_t>(n), static_cast<std::int32_t>(m));
  }
  backward_states_.resize(batch_size);
  if (verbose_) print_banner();
}

ActiveSetSolver::~ActiveSetSolver() = default;

// What the batch will hold once every problem has been solved (workspaces, results, backward
// states), estimated before any of it is allocated: a batch that cannot fit is refused at once
// instead of growing until the system stops the process.
void ActiveSetSolver::check_batch_fits() const {
  const double N = static_cast<double>(n), Mr = static_cast<double>(m);
  constexpr double kBlock = 32.0;  // the least a heap block costs
  const double workspace = sizeof(ActiveSetWorkspace) + kBlock +
                           8.0 * (N * Mr + N * (N + 1) / 2 + Mr * (Mr + 1) / 2 + 3 * N + 9 * Mr) +
                           4.0 * (2 * Mr + 1 + N) + 17 * kBlock;
  const double results = 8.0 * (N + 2 * Mr) + 16.0;
  const double state = sizeof(ActiveSetBackwardState) + 8.0 * (N * (N + 1) / 2 + N + 3 * Mr) + 4.0 * 2 * Mr + 5 * kBlock;
  const double total = static_cast<double>(batch_size) * (workspace + results + state);
  const std::uint64_t available = allocatable_bytes();
  if (total > static_cast<double>(available)) {
    throw AllocationRefused("ActiveSetSolver: batch_size = " + std::to_string(batch_size) + " with n = " +
                                std::to_string(n) + ", m = " + std::to_string(m),
                            total, available);
  }
}

void csr_to_dense(double* dst, std::size_t rows, std::size_t cols, const std::int64_t* row_offsets,
                  const std::int64_t* col_indices, const double* values, bool mirror) {
  std::fill_n(dst, rows * cols, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (auto k = static_cast<std::size_t>(row_offsets[r]); k < static_cast<std::size_t>(row_offsets[r + 1]); ++k) {
      const auto c = static_cast<std::size_t>(col_indices[k]);
      dst[r * cols + c] = values[k];
      if (mirror && c != r) dst[c * cols + r] = values[k];
    }
  }
}

void ActiveSetSolver::setup(const double* P_values, const double* A_values, bool shared) {
  const std::size_t blocks = shared ? 1 : batch_size;
  if (blocks > dense_blocks_) {  // refused before anything changes: the old values stay usable
    const double bytes = 8.0 * static_cast<double>(blocks) * static_cast<double>(n) * static_cast<double>(n + m);
    const std::uint64_t available = allocatable_bytes();
    if (bytes > static_cast<double>(available)) {
      throw AllocationRefused("ActiveSetSolver::setup(): dense P and A of " + std::to_string(blocks) + " problems",
                              bytes, available);
    }
  }
  // Until every block is filled, neither the old values nor the new ones are there to solve with.
  setup_done_ = false;
  solved_ = false;
  shared_ = shared;
  if (blocks > dense_blocks_) {  // both allocated before either is replaced: a failure keeps the old ones
    std::unique_ptr<double[]> P(new double[blocks * n * n]);
    std::unique_ptr<double[]> A(new double[blocks * m * n]);
    dense_P_ = std::move(P);
    dense_A_ = std::move(A);
    dense_blocks_ = blocks;
  }
  fan_out(blocks, fan_out_thread_count(blocks), [&](std::size_t, std::size_t i) {
    csr_to_dense(dense_P_.get() + i * n * n, n, n, P_row_offsets_.data(), P_col_indices_.data(),
                 P_values + i * nnz_P, true);
    csr_to_dense(dense_A_.get() + i * m * n, m, n, A_row_offsets_.data(), A_col_indices_.data(),
                 A_values + i * nnz_A, false);
  });
  setup_done_ = true;
  // The kept states belong to the old values: a backward pass needs a new solve.
  clear_backward_states();
}

// Emptied, their buffers kept for the next solve to refill without allocating.
void ActiveSetSolver::clear_backward_states() {
  for (ActiveSetBackwardState& st : backward_states_) st.clear();
}

const double* ActiveSetSolver::dense_P_of(std::size_t i) const {
  return dense_P_.get() + (shared_ ? 0 : i * n * n);
}
const double* ActiveSetSolver::dense_A_of(std::size_t i) const {
  return dense_A_.get() + (shared_ ? 0 : i * m * n);
}

void ActiveSetSolver::begin_solve() {
  solved_ = false;
  // A problem that this solve does not reach (a failure elsewhere) has no state to differentiate.
  clear_backward_states();
}

void ActiveSetSolver::solve(const double* q, const double* b) {
  if (!setup_done_) throw std::runtime_error("ActiveSetSolver::solve() called before setup()");
  const bool log = verbose_ && batch_size == 1;
  if (verbose_) print_solve_start();
  begin_solve();
  const auto start = std::chrono::steady_clock::now();
  fan_out(batch_size, fan_out_thread_count(batch_size), [&](std::size_t, std::size_t i) {
    ActiveSetWorkspace& w = *workspaces_[i];
    if (log) {
      w.callback = &print_iteration;
      w.user_data = nullptr;
    }
    struct ClearCallback {
      ActiveSetWorkspace& w;
      ~ClearCallback() { w.callback = nullptr; }
    } clear{w};
    if (data_usable(dense_P_of(i), q + i * n, dense_A_of(i), b + i * m, n, m)) {
      solve_problem(i, dense_P_of(i), q + i * n, dense_A_of(i), b + i * m);
    } else {
      refuse_problem(i);
    }
    store_backward_state(i);
  });
  solve_time = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()) /
               1e9;
  solved_ = true;
  if (verbose_) print_summary();
}

void ActiveSetSolver::solve_warm_start(const double* q, const double* b, const double*, const double* warm_z,
                                       const double* warm_s) {
  if (!setup_done_) throw std::runtime_error("ActiveSetSolver::solve_warm_start() called before setup()");
  begin_solve();
  const auto start = std::chrono::steady_clock::now();
  fan_out(batch_size, fan_out_thread_count(batch_size),
          [&](std::size_t, std::size_t i) {
            if (data_usable(dense_P_of(i), q + i * n, dense_A_of(i), b + i * m, n, m)) {
              solve_problem_warm(i, q + i * n, b + i * m, warm_z, warm_s);
            } else {
              refuse_problem(i);
              store_backward_state(i);
            }
          });
  solve_time = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()) /
               1e9;
  solved_ = true;
}

// Counters, multipliers and settings back to the start; bounds from b (zero rows equal, nonnegative
// rows bounded above only) with every flag cleared.
void ActiveSetSolver::reset_workspace(ActiveSetWorkspace& w, const double* b) const {
  w.settings = settings;
  w.n_active = 0;
  w.pending_pos = -1;
  w.reuse_pos = 0;
  w.fval = 0.0;
  w.iterations = 0;
  std::fill_n(w.lam, m, 0.0);
  std::fill_n(w.lam_star, m, 0.0);
  std::fill_n(w.u, n, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    w.upper[k] = b[k];
    w.lower[k] = static_cast<std::int64_t>(k) < num_zero ? b[k] : kNoLowerBound;
    w.sense[k] = 0;
  }
}

// Every row goes to an infinity norm in [1, 2) by a power of two (exact, so dividing a row by a
// power of two changes nothing the kernel sees): the kernel measures violations against primal_tol
// in the units of each row, and a row of size 1e-5 would otherwise count as satisfied while violated
// by 10 % of itself. False when every row already has such a norm (nothing copied).
bool ActiveSetSolver::scale_rows(Scaling& sc, const double* A, const double* b) const {
  sc.e.assign(m, 1.0);
  sc.a_max = 0.0;
  bool rows_scaled = false;
  for (std::size_t k = 0; k < m; ++k) {
    const double t = max_abs(A + k * n, n);
    if (!(t > 0.0) || !std::isfinite(t)) {  // a zero row (or one with an infinite entry) stays
      sc.a_max = std::max(sc.a_max, t);
      continue;
    }
    sc.e[k] = unit_row_factor(t);
    sc.a_max = std::max(sc.a_max, t * sc.e[k]);  // exact: a power of two
    rows_scaled = rows_scaled || sc.e[k] != 1.0;
  }
  if (!rows_scaled) return false;
  sc.A.resize(m * n);
  sc.b.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double f = sc.e[k];
    const double* from = A + k * n;
    double* to = sc.A.data() + k * n;
    for (std::size_t j = 0; j < n; ++j) to[j] = from[j] * f;
    sc.b[k] = b[k] * f;
  }
  return true;
}

bool ActiveSetSolver::make_scaling(Scaling& sc, const double* P, const double* q, const double* A,
                                   const double* b, bool unit_rows, bool unit_curvature) const {
  // Rows to unit size (unless unit_rows is false), then the range test and equilibration: Ruiz
  // passes unless the data's magnitudes spread over at most four decades. False when nothing was
  // scaled (nothing copied).
  bool rows_scaled = false;
  if (unit_rows) {
    rows_scaled = scale_rows(sc, A, b);
  } else {
    sc.e.assign(m, 1.0);
    sc.a_max = max_abs(A, m * n);
  }
  if (rows_scaled) {
    A = sc.A.data();
    b = sc.b.data();
  }
  // A +inf bound is no bound: it sets no magnitude (−inf never gets here: impossible_bound).
  const double maxima[4] = {max_abs(P, n * n), max_abs(q, n), sc.a_max, finite_max_abs(b, m)};
  double vmin = std::numeric_limits<double>::infinity(), vmax = 0.0;
  for (double v : maxima) {
    if (v > 0.0 && std::isfinite(v)) vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  const bool spread = std::isfinite(vmin) && vmax / vmin > kScaleRatio;
  if (!spread && solution_units(b, m, maxima[0] > 0.0 ? maxima[1] / maxima[0] : 0.0) == 1.0) return rows_scaled;
  sc.P.assign(P, P + n * n);
  sc.q.assign(q, q + n);
  if (!rows_scaled) {
    sc.A.assign(A, A + m * n);
    sc.b.assign(b, b + m);
  }
  sc.d.assign(n, 1.0);
  for (int pass = 0; pass < (spread ? kScalePasses : 0); ++pass) {
    double deviation = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      double t = 0.0;
      for (std::size_t k = 0; k < n; ++k) t = std::fmax(t, std::fabs(sc.P[k * n + j]));
      for (std::size_t k = 0; k < m; ++k) t = std::fmax(t, std::fabs(sc.A[k * n + j]));
      const double f = clamp_scale(t);
      sc.d[j] *= f;
      for (std::size_t k = 0; k < n; ++k) sc.P[k * n + j] *= f;
      for (std::size_t k = 0; k < n; ++k) sc.P[j * n + k] *= f;
      for (std::size_t k = 0; k < m; ++k) sc.A[k * n + j] *= f;
      sc.q[j] *= f;
      deviation = std::fmax(deviation, std::fabs(f - 1.0));
    }
    for (std::size_t k = 0; k < m; ++k) {
      const double g = clamp_scale(max_abs(sc.A.data() + k * n, n));
      sc.e[k] *= g;
      for (std::size_t j = 0; j < n; ++j) sc.A[k * n + j] *= g;
      sc.b[k] *= g;
      deviation = std::fmax(deviation, std::fabs(g - 1.0));
    }
    if (deviation < kScaleConverged) break;
  }
  const double p_units = max_abs(sc.P.data(), n * n);
  sc.beta = solution_units(sc.b.data(), m, p_units > 0.0 ? max_abs(sc.q.data(), n) / p_units : 0.0);
  for (double& v : sc.q) v /= sc.beta;
  for (double& v : sc.b) v /= sc.beta;  // exact: a power of two; a +inf bound stays one
  const double p_max = max_abs(sc.P.data(), n * n), q_max = max_abs(sc.q.data(), n);
  sc.c = cost_factor(p_max, q_max, unit_curvature);
  sc.same_cost = sc.c == cost_factor(p_max, q_max, false);
  for (double& v : sc.P) v *= sc.c;
  for (double& v : sc.q) v *= sc.c;
  return true;
}

// The kernel on one problem's data (as the kernel sees it) from a fresh workspace.
int ActiveSetSolver::run_kernel(ActiveSetWorkspace& w, const double* P, const double* q, const double* A,
                                const double* b) const {
  reset_workspace(w, b);
  int code = prepare_workspace(w, P, q, A, w.upper, w.lower);
  if (code >= 0) {
    code = active_set_iterate(w);
    if (code > 0) recover_primal(w);
  }
  return code;
}

// Brings the kernel's answer back to the problem's own units (when it solved equilibrated data) and
// stores it; returns the status it earned.
std::int32_t ActiveSetSolver::finish(std::size_t i, ActiveSetWorkspace& w, int code, const Scaling* sc,
                                     const double* A, const double* b, const double* q) {
  if (sc != nullptr) {
    const bool columns = !sc->d.empty();
    if (code > 0) {
      if (columns) {
        for (std::size_t j = 0; j < n; ++j) w.x[j] *= sc->d[j] * sc->beta;
      }
      for (std::int32_t k = 0; k < w.n_active; ++k) {
        const auto r = static_cast<std::size_t>(w.ws[k]);
        w.lam_star[k] *= sc->e[r] / sc->c * sc->beta;
      }
    }
    // The kept factor is that of c·D·P·D; the backward pass needs the one of P itself:
    // R⁻¹(P) = √c·D·R⁻¹(c·D·P·D), row k scaled by √c·d_k (the same for the diagonal factor).
    if (columns) {
      const double root_c = std::sqrt(sc->c);
      if (w.rinv_diag != nullptr) {
        for (std::size_t k = 0; k < n; ++k) w.rinv_diag[k] *= root_c * sc->d[k];
      } else {
        double* row = w.rinv;
        for (std::size_t k = 0; k < n; ++k) {
          const double f = root_c * sc->d[k];
          for (std::size_t l = k; l < n; ++l) *row++ *= f;
        }
      }
    }
  }
  return store_result(i, w, code, A, b, q, sc != nullptr ? sc->e.data() : nullptr);
}

// The optimum of P itself on the kernel's final working set W: the saddle-point system
// [P A_Wᵀ; A_W 0][x; λ] = [−q; b_W] in the problem's own data. Where it has a unique solution that
// passes the KKT conditions, that point is stored as Solved and its multipliers replace the
// kernel's (for the backward state); otherwise nothing is stored and false comes back.
bool ActiveSetSolver::polish(std::size_t i, ActiveSetWorkspace& w, const double* A, const double* b,
                             const double* q) {
  const auto na = static_cast<std::size_t>(std::max<std::int32_t>(w.n_active, 0));
  std::vector<double> sol(n + na);
  for (std::size_t j = 0; j < n; ++j) sol[j] = -q[j];
  for (std::size_t k = 0; k < na; ++k) sol[n + k] = b[static_cast<std::size_t>(w.ws[k])];
  if (!solve_saddle(dense_P_of(i), n, A, w.ws, na, nullptr, sol.data())) return false;
  std::vector<double> zi(m, 0.0), si(m);
  for (std::size_t k = 0; k < na; ++k) zi[static_cast<std::size_t>(w.ws[k])] = sol[n + k];
  for (std::size_t k = 0; k < m; ++k) si[k] = b[k] - dense_dot(A + k * n, sol.data(), static_cast<std::int64_t>(n));
  const ProblemView view{n, m, static_cast<std::size_t>(num_zero), dense_P_of(i), q, A, b};
  if (!kkt_holds(view, sol.data(), zi.data(), si.data(), settings.primal_tol)) return false;
  std::copy_n(sol.data(), n, w.x);
  for (std::size_t k = 0; k < na; ++k) {
    const std::int32_t flags = w.sense[w.ws[k]];
    const bool negate = (flags & (ConstraintFlag::AtLower | ConstraintFlag::Immutable)) == ConstraintFlag::AtLower;
    w.lam_star[k] = negate ? -sol[n + k] : sol[n + k];
  }
  store_result(i, w, ActiveSetExit::Optimal, A, b, q, nullptr);
  return status[i] == ActiveSetStatus::Solved;
}

namespace {

// The workspace's factor belongs to P + ρI, not to P: zeroed, so that the backward state says that
// P has no factor and the backward pass solves with P itself.
void forget_factor(ActiveSetWorkspace& w, std::size_t n) {
  if (w.rinv_diag != nullptr) {
    std::fill_n(w.rinv_diag, n, 0.0);
  } else {
    std::fill_n(w.rinv, n * (n + 1) / 2, 0.0);
  }
}

}  // namespace

// A P without curvature in some direction: the kernel's regularisation of those pivots alone leaves
// the transformed problem so ill-conditioned that its answers (and infeasibility claims) can be
// wrong, and it biases the multipliers even when x is right. Solved instead by proximal steps:
// minimise ½xᵀ(P + ρW)x + (q − ρ·W·x_k)ᵀx from x_0 = 0 (W = I, or the weights of an LP below), each a
// well-conditioned strictly convex QP whose fixed point satisfies the KKT conditions of P itself. After each step the optimum of P
// itself on the step's working set is tried (polish): it ends the steps at once where it is unique
// and passes. Otherwise the steps stop when a point passes the KKT conditions (from the second on),
// when a step is certified infeasible, or when the kernel fails. An unbounded problem never passes
// and ends NumericalError after the last step.
std::int32_t ActiveSetSolver::solve_regularised(std::size_t i, ActiveSetWorkspace& w, const double* Pk,
                                                const double* qk, const double* Ak, const double* bk,
                                                const Scaling* sc, const double* A, const double* b,
                                                const double* q) {
  double curvature = 0.0;  // P's largest diagonal entry
  for (std::size_t j = 0; j < n; ++j) curvature = std::fmax(curvature, std::fabs(Pk[j * n + j]));
  const double diag = std::fmax(1.0, curvature);
  // Without any curvature (an LP) ρI is as well conditioned at any ρ: ρ may fall until a step can
  // travel 1/kLinearFloor times the cost's own size, so that a far vertex is reached whatever the
  // units of the cost.
  const double rho_floor = curvature > 0.0 ? kProximalFloor * diag : kLinearFloor * std::fmax(max_abs(qk, n), kTinyCost);
  double rho = kProximalWeight * diag;
  // Without curvature the proximal term is weighted by |q_j| (relative to q's largest entry, and at
  // least kLinearWeightFloor): every variable then travels as far per step, so a cost entry far
  // smaller than the others does not hold its variable back from a far bound.
  std::vector<double> weight(n, 1.0);
  const double q_max = max_abs(qk, n);
  if (curvature == 0.0 && q_max > 0.0 && std::isfinite(q_max)) {
    for (std::size_t j = 0; j < n; ++j) weight[j] = std::fmax(std::fabs(qk[j]) / q_max, kLinearWeightFloor);
  }
  std::vector<double> Pr(n * n), qr(n), xk(n, 0.0);
  std::int32_t st = ActiveSetStatus::NumericalError;
  for (int step = 0; step < kProximalSteps; ++step) {
    // The step's objective times σ = 1/√(ρ·(ρ + curvature)): the pivots of σ(P + ρI) then lie
    // between √(ρ/(ρ + curvature)) and its inverse, far from the kernel's absolute zero_tol however
    // small ρ becomes. Its multipliers come back divided by σ.
    const double sigma = 1.0 / std::sqrt(rho * (rho + curvature));
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) Pr[r * n + c] = sigma * Pk[r * n + c];
      Pr[r * n + r] = sigma * (Pk[r * n + r] + rho * weight[r]);
      qr[r] = sigma * (qk[r] - rho * weight[r] * xk[r]);
    }
    const int code = run_kernel(w, Pr.data(), qr.data(), Ak, bk);
    bool finite = true;
    if (code > 0) {
      std::copy_n(w.x, n, xk.data());  // before finish() takes x out of the scaled units
      for (double v : xk) finite = finite && std::isfinite(v);
      for (std::int32_t k = 0; k < w.n_active; ++k) w.lam_star[k] /= sigma;
    }
    if (code == ActiveSetExit::Optimal && finite && polish(i, w, A, b, q)) {
      st = ActiveSetStatus::Solved;
      break;
    }
    st = finish(i, w, code, sc, A, b, q);
    // The first step's multipliers carry the bias ρ·x of its proximal term: it is taken again from
    // its own point even when it passes.
    if (code != ActiveSetExit::Optimal || !finite || (st == ActiveSetStatus::Solved && step > 0)) break;
    rho = std::fmax(rho * kProximalShrink, rho_floor);
  }
  forget_factor(w, n);
  return st;
}

void ActiveSetSolver::refuse_problem(std::size_t i) {
  ActiveSetWorkspace& w = *workspaces_[i];
  w.n_active = 0;  // no working set: nothing to differentiate
  w.iterations = 0;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  status[i] = ActiveSetStatus::Unsolved;
  iterations[i] = 0;
  std::fill_n(x.data() + i * n, n, nan);
  std::fill_n(s.data() + i * m, m, nan);
  std::fill_n(z.data() + i * m, m, nan);
  obj_val[i] = nan;
}

void ActiveSetSolver::solve_problem(std::size_t i, const double* P, const double* q, const double* A,
                                    const double* b) {
  ActiveSetWorkspace& w = *workspaces_[i];
  if (impossible_bound(b)) {
    reset_workspace(w, b);
    store_result(i, w, ActiveSetExit::Infeasible, A, b, q, nullptr);
    return;
  }
  solve_cold(i, P, q, A, b);
}

void ActiveSetSolver::solve_cold(std::size_t i, const double* P, const double* q, const double* A, const double* b) {
  // The dual method's path through a degenerate vertex depends on the rows' units; where it fails
  // with the rows at unit size, the rows as given get a second chance (any Solved still has to pass
  // the KKT conditions, row by row in its own units).
  if (attempt(i, P, q, A, b, true, false) != ActiveSetStatus::NumericalError) return;
  if (attempt(i, P, q, A, b, false, false) != ActiveSetStatus::NumericalError) return;
  // The cost's units: where the kernel failed on a cost that the equilibration left far from P's
  // own size, a last try with P at unit size.
  attempt(i, P, q, A, b, true, true);
}

std::int32_t ActiveSetSolver::attempt(std::size_t i, const double* P, const double* q, const double* A,
                                      const double* b, bool unit_rows, bool unit_curvature) {
  ActiveSetWorkspace& w = *workspaces_[i];
  Scaling sc;
  const bool scale = make_scaling(sc, P, q, A, b, unit_rows, unit_curvature);
  const double* Pk = sc.P.empty() ? P : sc.P.data();
  const double* qk = sc.q.empty() ? q : sc.q.data();
  const double* Ak = sc.A.empty() ? A : sc.A.data();
  const double* bk = sc.b.empty() ? b : sc.b.data();
  // A try whose cost factor would be the first try's repeats it: its result stands.
  if (unit_curvature && (!scale || sc.same_cost)) return ActiveSetStatus::NumericalError;
  const Scaling* used = scale ? &sc : nullptr;
  reset_workspace(w, bk);
  int code = prepare_workspace(w, Pk, qk, Ak, w.upper, w.lower);
  if (code >= 0 && w.reg_count > 0) return solve_regularised(i, w, Pk, qk, Ak, bk, used, A, b, q);
  if (code >= 0) {
    code = active_set_iterate(w);
    if (code > 0) recover_primal(w);
  }
  const std::int32_t st = finish(i, w, code, used, A, b, q);
  // The kernel's point carries the rounding of its transformed problem; where it misses the KKT
  // test by that, the optimum of P itself on the same working set, solved in the given data, may not.
  // The kernel's factor is then not trusted to be P's (a P of size 1e-10 whose off-diagonal entries
  // fall below zero_tol is factored as diagonal): the backward pass solves with P itself.
  if (code == ActiveSetExit::Optimal && st == ActiveSetStatus::NumericalError && polish(i, w, A, b, q)) {
    forget_factor(w, n);
    return ActiveSetStatus::Solved;
  }
  return st;
}

void ActiveSetSolver::solve_problem_warm(std::size_t i, const double* q, const double* b, const double* warm_z,
                                         const double* warm_s) {
  ActiveSetWorkspace& w = *workspaces_[i];
  const double* A = dense_A_of(i);
  reset_workspace(w, b);
  if (impossible_bound(b)) {
    store_result(i, w, ActiveSetExit::Infeasible, A, b, q, nullptr);
    store_backward_state(i);
    return;
  }
  // As in a cold solve: the rows at unit size first, as given where that fails; where both fail, the
  // cold solve without the guess (with its equilibration and its try at the cost's units).
  if (attempt_warm(i, q, b, warm_z, warm_s, true) == ActiveSetStatus::NumericalError &&
      attempt_warm(i, q, b, warm_z, warm_s, false) == ActiveSetStatus::NumericalError) {
    solve_cold(i, dense_P_of(i), q, A, b);
  }
  store_backward_state(i);
}

std::int32_t ActiveSetSolver::attempt_warm(std::size_t i, const double* q, const double* b, const double* warm_z,
                                           const double* warm_s, bool unit_rows) {
  ActiveSetWorkspace& w = *workspaces_[i];
  const double* P = dense_P_of(i);
  const double* A = dense_A_of(i);
  // The warm start's slacks are the caller's; only the kernel sees the scaled rows.
  Scaling sc;
  const Scaling* used = unit_rows && scale_rows(sc, A, b) ? &sc : nullptr;
  const double* Ak = used != nullptr ? sc.A.data() : A;
  const double* bk = used != nullptr ? sc.b.data() : b;
  reset_workspace(w, bk);
  int code = prepare_workspace(w, P, q, Ak, w.upper, w.lower);
  if (code >= 0 && w.reg_count > 0) {  // a singular P: solved as in solve_problem, without the guess
    return solve_regularised(i, w, P, q, Ak, bk, used, A, b, q);
  }
  if (code >= 0) {
    bool dropped = false;
    for (std::size_t k = static_cast<std::size_t>(num_zero); k < m; ++k) {
      // A row set aside as numerically zero never enters the factor (its pivot would be 0).
      if ((w.sense[k] & ConstraintFlag::Immutable) != 0) continue;
      if (warm_s[i * m + k] < settings.primal_tol && warm_z[i * m + k] > settings.dual_tol) {
        add_constraint(w, static_cast<std::int32_t>(k), 1.0);
        if (w.pending_pos >= 0) {
          dropped = true;
          break;
        }
      }
    }
    if (dropped) {  // the guess is linearly dependent: solve the problem cold instead
      reset_workspace(w, bk);
      code = prepare_workspace(w, P, q, Ak, w.upper, w.lower);
    }
    if (code >= 0) {
      code = active_set_iterate(w);
      if (code > 0) recover_primal(w);
    }
  }
  return finish(i, w, code, used, A, b, q);
}

// ±inf on a zero row or −inf on a nonnegative row: no x meets the row.
bool ActiveSetSolver::impossible_bound(const double* b) const {
  for (std::size_t k = 0; k < m; ++k) {
    const bool zero_row = static_cast<std::int64_t>(k) < num_zero;
    if (b[k] == -HUGE_VAL || (zero_row && b[k] == HUGE_VAL)) return true;
  }
  return false;
}

// The kernel's claim of infeasibility as a certificate y in the problem's own rows, tested. After a
// failed preparation: the first row that vanished in the transformed space with bounds that exclude
// 0. After the iteration: the combination of working-set rows along which the dual is unbounded (a
// pending dependent row), or the dual point whose objective passed fval_bound. Either sign is tried
// (equality rows leave it open).
bool ActiveSetSolver::infeasibility_certified(const ActiveSetWorkspace& w, const ProblemView& view,
                                              const double* row_factors) const {
  std::vector<double> y(m, 0.0);
  const auto factor = [&](std::size_t r) { return row_factors != nullptr ? row_factors[r] : 1.0; };
  if (w.iterations == 0) {
    // Before load_bounds, upper and lower still hold the kernel's raw bounds.
    for (std::size_t r = 0; r < m; ++r) {
      const double* Mr = w.M + r * n;
      if (!(dense_dot(Mr, Mr, static_cast<std::int64_t>(n)) < settings.zero_tol)) continue;
      if (w.upper[r] < -settings.primal_tol) {
        y[r] = 1.0;
        break;
      }
      if (w.lower[r] > settings.primal_tol) {
        y[r] = -1.0;
        break;
      }
    }
  } else {
    const std::int32_t last = w.pending_pos >= 0 ? w.pending_pos : w.n_active - 1;
    for (std::int32_t j = 0; j <= last; ++j) {
      const auto r = static_cast<std::size_t>(w.ws[j]);
      y[r] += w.lam_star[j] * w.row_scale[r] * factor(r);
    }
  }
  std::vector<double> negated(m);
  for (std::size_t r = 0; r < m; ++r) negated[r] = -y[r];
  return farkas_holds(view, y.data()) || farkas_holds(view, negated.data());
}

std::int32_t ActiveSetSolver::store_result(std::size_t i, const ActiveSetWorkspace& w, int code, const double* A,
                                           const double* b, const double* q, const double* row_factors) {
  double* xi = x.data() + i * n;
  double* si = s.data() + i * m;
  double* zi = z.data() + i * m;
  iterations[i] = w.iterations;
  const ProblemView view{n, m, static_cast<std::size_t>(num_zero), dense_P_of(i), q, A, b};
  if (code != ActiveSetExit::Optimal) {
    std::int32_t st = ActiveSetStatus::NumericalError;
    switch (code) {
      case ActiveSetExit::Infeasible:
        // Reported only with a certificate that holds in the problem's own data; an impossible
        // bound is its own certificate.
        if (impossible_bound(b) || infeasibility_certified(w, view, row_factors)) st = ActiveSetStatus::PrimalInfeasible;
        break;
      case ActiveSetExit::IterationLimit: st = ActiveSetStatus::MaxIterations; break;
      case ActiveSetExit::TimeLimit: st = ActiveSetStatus::MaxTime; break;
      default: break;
    }
    status[i] = st;
    std::fill_n(xi, n, 0.0);
    std::fill_n(si, m, 0.0);
    std::fill_n(zi, m, 0.0);
    obj_val[i] = 0.0;
    return st;
  }
  std::copy_n(w.x, n, xi);
  for (std::size_t k = 0; k < m; ++k) si[k] = b[k] - dense_dot(A + k * n, xi, static_cast<std::int64_t>(n));
  std::fill_n(zi, m, 0.0);
  for (std::int32_t k = 0; k < w.n_active; ++k) {
    const std::int32_t row = w.ws[k];
    // The sign convention of a lower bound belongs to inequality rows; an equality row's multiplier
    // is z itself, whatever bound flag a rebuild left on it.
    const bool negate = (w.sense[row] & (ConstraintFlag::AtLower | ConstraintFlag::Immutable)) == ConstraintFlag::AtLower;
    zi[row] = negate ? -w.lam_star[k] : w.lam_star[k];
  }
  // Solved only for a point that passes the KKT conditions of the problem's own data (NaN data
  // fails them too), whatever the kernel's transformed problem said.
  const std::int32_t st =
      kkt_holds(view, xi, zi, si, settings.primal_tol) ? ActiveSetStatus::Solved : ActiveSetStatus::NumericalError;
  status[i] = st;
  const double* P = dense_P_of(i);
  double xPx = 0.0;
  for (std::size_t r = 0; r < n; ++r) xPx += xi[r] * dense_dot(P + r * n, xi, static_cast<std::int64_t>(n));
  obj_val[i] = 0.5 * xPx + dense_dot(q, xi, static_cast<std::int64_t>(n));
  return st;
}

void ActiveSetSolver::store_backward_state(std::size_t i) {
  extract_backward_state(*workspaces_[i], n, m, backward_states_[i]);
}

const ActiveSetBackwardState& ActiveSetSolver::backward_state(std::int64_t i) const {
  if (i < 0 || static_cast<std::uint64_t>(i) >= batch_size) {
    throw std::out_of_range("ActiveSetSolver::backward_state() batch index out of range");
  }
  return backward_states_[static_cast<std::size_t>(i)];
}

}  // namespace quorix::activeset
