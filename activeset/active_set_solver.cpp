// activeset/active_set_solver.cpp — construction, set-up and the batch solves: per problem the range
// test and equilibration of the data, the kernel, and the conversion of its exit into a status and
// a solution in conic form (x, s = b − Ax, z).
#include "activeset/active_set_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "activeset/fan_out.hpp"
#include "activeset/status.hpp"
#include "activeset/validate.hpp"

namespace quorix::activeset {

namespace {

constexpr double kNoLowerBound = -1e30;  // a nonnegative row's lower bound, an ordinary number to the kernel
constexpr double kScaleRatio = 1e4;       // data whose magnitudes spread wider than this are equilibrated
constexpr int kScalePasses = 20;
constexpr double kScaleConverged = 1e-3;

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

void throw_if(const std::optional<std::string>& failure) {
  if (failure) throw std::invalid_argument(*failure);
}

}  // namespace

// Private copies of one problem's data, equilibrated: Ps = c·D·P·D, qs = c·D·q, As = E·A·D, bs = E·b.
struct ActiveSetSolver::Scaling {
  std::vector<double> P, q, A, b, d, e;
  double c = 1.0;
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
    throw std::invalid_argument("diff_smoothing_mu must be positive, got " + std::to_string(settings.diff_smoothing_mu));
  }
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
  // Until every block is filled, neither the old values nor the new ones are there to solve with.
  setup_done_ = false;
  solved_ = false;
  shared_ = shared;
  const std::size_t blocks = shared ? 1 : batch_size;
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
    solve_problem(i, dense_P_of(i), q + i * n, dense_A_of(i), b + i * m);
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
          [&](std::size_t, std::size_t i) { solve_problem_warm(i, q + i * n, b + i * m, warm_z, warm_s); });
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

void ActiveSetSolver::solve_problem(std::size_t i, const double* P, const double* q, const double* A,
                                    const double* b) {
  ActiveSetWorkspace& w = *workspaces_[i];
  // Range test: data whose magnitudes spread over more than four decades are equilibrated first.
  const double maxima[4] = {max_abs(P, n * n), max_abs(q, n), max_abs(A, m * n), max_abs(b, m)};
  double vmin = std::numeric_limits<double>::infinity(), vmax = 0.0;
  for (double v : maxima) {
    if (v > 0.0 && std::isfinite(v)) vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  const bool scale = std::isfinite(vmin) && vmax / vmin > kScaleRatio;
  Scaling sc;
  const double *Pk = P, *qk = q, *Ak = A, *bk = b;
  if (scale) {
    sc.P.assign(P, P + n * n);
    sc.q.assign(q, q + n);
    sc.A.assign(A, A + m * n);
    sc.b.assign(b, b + m);
    sc.d.assign(n, 1.0);
    sc.e.assign(m, 1.0);
    for (int pass = 0; pass < kScalePasses; ++pass) {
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
    const double V = std::fmax(max_abs(sc.q.data(), n), max_abs(sc.P.data(), n * n));
    sc.c = V > 1.0 ? 1.0 / V : 1.0;
    for (double& v : sc.P) v *= sc.c;
    for (double& v : sc.q) v *= sc.c;
    Pk = sc.P.data();
    qk = sc.q.data();
    Ak = sc.A.data();
    bk = sc.b.data();
  }
  reset_workspace(w, bk);
  int code = prepare_workspace(w, Pk, qk, Ak, w.upper, w.lower);
  if (code >= 0) {
    code = active_set_iterate(w);
    if (code > 0) recover_primal(w);
  }
  if (scale) {
    if (code > 0) {
      for (std::size_t j = 0; j < n; ++j) w.x[j] *= sc.d[j];
      for (std::int32_t k = 0; k < w.n_active; ++k) {
        const auto r = static_cast<std::size_t>(w.ws[k]);
        w.lam_star[k] *= sc.e[r] / sc.c;
      }
    }
    // The kept factor is that of c·D·P·D; the backward pass needs the one of P itself:
    // R⁻¹(P) = √c·D·R⁻¹(c·D·P·D), row k scaled by √c·d_k (the same for the diagonal factor).
    const double root_c = std::sqrt(sc.c);
    if (w.rinv_diag != nullptr) {
      for (std::size_t k = 0; k < n; ++k) w.rinv_diag[k] *= root_c * sc.d[k];
    } else {
      double* row = w.rinv;
      for (std::size_t k = 0; k < n; ++k) {
        const double f = root_c * sc.d[k];
        for (std::size_t l = k; l < n; ++l) *row++ *= f;
      }
    }
  }
  store_result(i, w, code, A, b, q);
}

void ActiveSetSolver::solve_problem_warm(std::size_t i, const double* q, const double* b, const double* warm_z,
                                         const double* warm_s) {
  ActiveSetWorkspace& w = *workspaces_[i];
  const double* P = dense_P_of(i);
  const double* A = dense_A_of(i);
  reset_workspace(w, b);
  int code = prepare_workspace(w, P, q, A, w.upper, w.lower);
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
      reset_workspace(w, b);
      code = prepare_workspace(w, P, q, A, w.upper, w.lower);
    }
    if (code >= 0) {
      code = active_set_iterate(w);
      if (code > 0) recover_primal(w);
    }
  }
  store_result(i, w, code, A, b, q);
  store_backward_state(i);
}

void ActiveSetSolver::store_result(std::size_t i, const ActiveSetWorkspace& w, int code, const double* A,
                                   const double* b, const double* q) {
  double* xi = x.data() + i * n;
  double* si = s.data() + i * m;
  double* zi = z.data() + i * m;
  iterations[i] = w.iterations;
  if (code != ActiveSetExit::Optimal) {
    switch (code) {
      case ActiveSetExit::Infeasible: status[i] = ActiveSetStatus::PrimalInfeasible; break;
      case ActiveSetExit::IterationLimit: status[i] = ActiveSetStatus::MaxIterations; break;
      case ActiveSetExit::TimeLimit: status[i] = ActiveSetStatus::MaxTime; break;
      default: status[i] = ActiveSetStatus::NumericalError; break;
    }
    std::fill_n(xi, n, 0.0);
    std::fill_n(si, m, 0.0);
    std::fill_n(zi, m, 0.0);
    obj_val[i] = 0.0;
    return;
  }
  std::int32_t st = ActiveSetStatus::Solved;
  std::copy_n(w.x, n, xi);
  for (std::size_t k = 0; k < m; ++k) si[k] = b[k] - dense_dot(A + k * n, xi, static_cast<std::int64_t>(n));
  const double beta = std::max(1.0, max_abs(b, m));
  for (std::size_t k = static_cast<std::size_t>(num_zero); k < m; ++k) {
    if (si[k] < -settings.primal_tol * beta) st = ActiveSetStatus::NumericalError;
  }
  std::fill_n(zi, m, 0.0);
  for (std::int32_t k = 0; k < w.n_active; ++k) {
    const std::int32_t row = w.ws[k];
    // The sign convention of a lower bound belongs to inequality rows; an equality row's multiplier
    // is z itself, whatever bound flag a rebuild left on it.
    const bool negate = (w.sense[row] & (ConstraintFlag::AtLower | ConstraintFlag::Immutable)) == ConstraintFlag::AtLower;
    zi[row] = negate ? -w.lam_star[k] : w.lam_star[k];
  }
  // NaN in P, q, A or b passes every comparison of the kernel unnoticed: judge the result itself.
  bool finite = true;
  for (std::size_t k = 0; k < n; ++k) finite = finite && std::isfinite(xi[k]);
  for (std::size_t k = 0; k < m; ++k) finite = finite && std::isfinite(zi[k]) && std::isfinite(si[k]);
  if (!finite) st = ActiveSetStatus::NumericalError;
  // A direction without curvature was regularised: a bounded problem keeps x moderate, an unbounded
  // one runs off to about |q|/regularisation.
  if (w.reg_count > 0) {
    const double scale = std::max({1.0, max_abs(q, n), max_abs(b, m)});
    if (max_abs(xi, n) > 0.1 / settings.hessian_regularization * scale) st = ActiveSetStatus::NumericalError;
  }
  status[i] = st;
  const double* P = dense_P_of(i);
  double xPx = 0.0;
  for (std::size_t r = 0; r < n; ++r) xPx += xi[r] * dense_dot(P + r * n, xi, static_cast<std::int64_t>(n));
  obj_val[i] = 0.5 * xPx + dense_dot(q, xi, static_cast<std::int64_t>(n));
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
