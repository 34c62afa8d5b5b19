// batch/backward.cpp — the batch engine's backward passes: from the states kept by the last batch
// solve, and from problems given with their solutions. Each problem runs in a leased slot with the
// slot's own analysed derivative factorisation; gradients come back in the caller's CSR order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <limits>
#include <string>
#include <utility>

#include <tbb/task_arena.h>

#include "batch/compiled_solver.hpp"
#include "batch/detail/numbers.hpp"
#include "batch/detail/text.hpp"
#include "batch/slot.hpp"
#include "batch/warm_start.hpp"
#include "core/format.hpp"
#include "core/panic.hpp"
#include "diff/backward.hpp"
#include "solver/equilibration.hpp"
#include "solver/timers.hpp"
#include "solver/variables.hpp"

namespace quorix::batch {

namespace {

using solver::SolverError;
using detail::decimal;
using Gradients = Expected<std::vector<BatchGradients>, SolverError>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// dst := src for vectors that must already agree in length.
void copy_same(std::vector<double>& dst, std::span<const double> src, const char* what) {
  check_eq(dst.size(), src.size(), what);
  std::copy(src.begin(), src.end(), dst.begin());
}

// Loads a kept state into a slot solver: the solution, the direct-x duals, μ, the equilibration,
// the problem values and the smoothed iterate. The KKT values are not touched (the backward pass
// does not read them; every solve rewrites them).
void load_state(solver::DefaultSolver& S, const solver::BatchBackwardState& st) {
  copy_same(S.solution.x, st.x, "kept state: len(x)");
  copy_same(S.solution.z, st.z, "kept state: len(z)");
  copy_same(S.solution.s, st.s, "kept state: len(s)");
  if (!st.z_x.empty()) copy_same(S.variables.z_x, st.z_x, "kept state: len(z_x)");
  S.info.mu = st.mu;
  solver::EquilibrationData& eq = S.data.equilibration;
  copy_same(eq.D, st.D, "kept state: len(D)");
  copy_same(eq.Dinv, st.Dinv, "kept state: len(Dinv)");
  copy_same(eq.E, st.E, "kept state: len(E)");
  copy_same(eq.Einv, st.Einv, "kept state: len(Einv)");
  eq.c = st.c;
  copy_same(S.data.P.nzval, st.P_values, "kept state: len(P)");
  copy_same(S.data.q, st.q, "kept state: len(q)");
  copy_same(S.data.A.nzval, st.A_values, "kept state: len(A)");
  copy_same(S.data.b, st.b, "kept state: len(b)");
  S.smoothed_vars_valid = st.smoothed_valid;
  if (st.smoothed_valid) {
    copy_same(S.smoothed_vars.x, st.smoothed_x, "kept state: len(smoothed x)");
    copy_same(S.smoothed_vars.z, st.smoothed_z, "kept state: len(smoothed z)");
    copy_same(S.smoothed_vars.s, st.smoothed_s, "kept state: len(smoothed s)");
    S.smoothed_vars.tau = st.smoothed_tau;
  }
}

// What backward_with_data changes in a slot besides its solution and iterate, saved on entry and
// put back on every exit, a stop included: the problem values, equilibration, μ and the
// smoothed-iterate flag.
class SlotValuesGuard {
 public:
  explicit SlotValuesGuard(solver::DefaultSolver& S)
      : S_(S), eq_(S.data.equilibration), P_(S.data.P.nzval), q_(S.data.q), A_(S.data.A.nzval), b_(S.data.b),
        mu_(S.info.mu), smoothed_valid_(S.smoothed_vars_valid) {}
  SlotValuesGuard(const SlotValuesGuard&) = delete;
  SlotValuesGuard& operator=(const SlotValuesGuard&) = delete;
  ~SlotValuesGuard() {
    S_.data.equilibration = std::move(eq_);
    S_.data.P.nzval = std::move(P_);
    S_.data.q = std::move(q_);
    S_.data.A.nzval = std::move(A_);
    S_.data.b = std::move(b_);
    S_.info.mu = mu_;
    S_.smoothed_vars_valid = smoothed_valid_;
  }

 private:
  solver::DefaultSolver& S_;
  solver::EquilibrationData eq_;
  std::vector<double> P_, q_, A_, b_;
  double mu_;
  bool smoothed_valid_;
};

// Entries [i·len, (i+1)·len) of a flat buffer.
std::span<const double> piece(std::span<const double> flat, std::size_t i, std::size_t len) {
  return flat.subspan(i * len, len);
}

// Runs body(i) → Expected<BatchGradients> for every problem on the pool; the first error recorded
// wins and problems not yet started are skipped after it.
template <class Body>
Gradients run_tasks(WorkerPool& pool, std::size_t count, Body&& body) {
  std::vector<BatchGradients> out(count);
  std::mutex error_mutex;
  std::optional<SolverError> first_error;
  std::atomic<bool> failed{false};
  pool.for_each_index(count, [&](std::size_t i) {
    if (failed.load(std::memory_order_acquire)) return;
    Expected<BatchGradients, SolverError> r = body(i);
    if (r) {
      out[i] = std::move(r).value();
      return;
    }
    std::scoped_lock lock(error_mutex);
    if (!first_error) first_error = r.error();
    failed.store(true, std::memory_order_release);
  });
  if (first_error) return Unexpected(std::move(*first_error));
  return out;
}

}  // namespace

std::uint64_t CompiledSolver::kept_states() const {
  const auto kept = kept_snapshot();
  return kept ? kept->size() : 0;
}

void CompiledSolver::store_kept_states(KeptStates states) const {
  auto fresh = std::make_shared<const KeptStates>(std::move(states));
  std::scoped_lock lock(kept_mutex_);
  kept_ = std::move(fresh);
}

std::shared_ptr<const CompiledSolver::KeptStates> CompiledSolver::kept_snapshot() const {
  std::scoped_lock lock(kept_mutex_);
  return kept_;
}

Expected<void, SolverError> CompiledSolver::check_upstream(std::span<const UpstreamGradients> upstream,
                                                           UpstreamNaming naming) const {
  const bool flat = naming == UpstreamNaming::Flat;
  const std::uint64_t count = upstream.size();
  for (std::size_t i = 0; i < upstream.size(); ++i) {
    const UpstreamGradients& u = upstream[i];
    const std::string at = "upstream_grads[" + decimal(i) + "].";
    // A flat buffer holds every problem's slice of one length, so its fault is the buffer's length.
    auto fault = [&](const char* field, std::size_t got, const char* dim, std::size_t want) {
      if (flat) {
        return solver::bad_input_data(std::string(field) + "_flat length " + decimal(got * count) +
                                      " != batch_size (" + decimal(count) + ") * " + dim + " (" + decimal(want) + ")");
      }
      return solver::bad_input_data(at + field + " length " + decimal(got) + " != " + dim + " (" + decimal(want) + ")");
    };
    if (u.dx.size() != n_) return fault("dx", u.dx.size(), "n", n_);
    if (u.ds.size() != m_) return fault("ds", u.ds.size(), "m", m_);
    if (u.dz.size() != m_) return fault("dz", u.dz.size(), "m", m_);
    if (total_xn_ > 0 && !u.dz_x.empty() && u.dz_x.size() != total_xn_) {
      return fault("dz_x", u.dz_x.size(), "total_xn", total_xn_);
    }
    // Named here, in the caller's rows: a decomposed problem's pass sees them in its own layout.
    for (const auto& [field, v] : {std::pair{"dx", std::span<const double>(u.dx)}, std::pair{"ds", std::span<const double>(u.ds)},
                                   std::pair{"dz", std::span<const double>(u.dz)},
                                   std::pair{"dz_x", total_xn_ > 0 ? std::span<const double>(u.dz_x)
                                                                   : std::span<const double>{}}}) {
      auto ok = flat ? diff::check_finite_upstream(std::string(field) + "_flat", v, i * v.size())
                     : diff::check_finite_upstream(at + field, v);
      if (!ok) return ok;
    }
  }
  return {};
}

Expected<BatchGradients, SolverError> CompiledSolver::gradients_in_slot(const solver::DefaultSolver& S,
                                                                      const UpstreamGradients& u,
                                                                      diff::BackwardLdlCache* cache) const {
  std::span<const double> dx = u.dx, ds = u.ds, dz = u.dz;
  std::vector<double> dx_in, ds_in, dz_in;
  if (chordal_) {
    diff::upstream_to_internal(chordal_->map, u.dx, u.ds, u.dz, dx_in, ds_in, dz_in);
    dx = dx_in;
    ds = ds_in;
    dz = dz_in;
  }
  auto grads = diff::compute_gradients(S, dx, ds, dz, u.dz_x, cache, settings_.diff_method);
  // Gradients that could not be computed to accuracy are NaN, like those of a failed solve: one
  // problem's point of non-differentiability does not stop its batch.
  if (!grads && diff::is_inaccurate_gradients(grads.error())) return nan_gradients();
  if (!grads) return Unexpected(grads.error());
  diff::ProblemGradients& pg = grads.value();
  const std::vector<double>& dP = pg.dP.nzval;
  const std::vector<double>& dA = pg.dA.nzval;
  BatchGradients g;
  g.dP_values.assign(P_grad_value_map_.size(), 0.0);
  for (std::size_t k = 0; k < P_grad_value_map_.size(); ++k) {
    const std::uint64_t at = P_grad_value_map_[k];
    if (at == kNoPosition) continue;
    g.dP_values[k] = P_grad_weight_[k] * dP.at(at);
  }
  g.dA_values.assign(A_value_map_.size(), 0.0);
  for (std::size_t k = 0; k < A_value_map_.size(); ++k) g.dA_values[k] = dA.at(A_value_map_[k]);
  g.dq = std::move(pg.dq);
  g.db = std::move(pg.db);
  if (chordal_) diff::gradients_to_given(chordal_->map, g.dq, g.db);
  return g;
}

// Per CSR entry of A: its position in the given A's CSC order (A_value_map_ points into the
// decomposed A).
std::vector<std::uint64_t> CompiledSolver::A_given_value_map() const {
  std::vector<double> zeros(A_col_indices_.size(), 0.0);
  return linalg::CsrMatrix::make(m_, n_, A_row_offsets_, A_col_indices_, std::move(zeros)).to_csc().second;
}

// The exact pass on the problem as given at its answer, on a solver that holds only what the pass
// reads (the data equilibrated as a slot of the undecomposed twin would, its cones, the answer): the
// twin's slots and cached factorisation carry the dense KKT and derivative blocks of the whole PSD
// cones, whose cost and memory grow with the fourth and sixth power of the order.
Expected<BatchGradients, SolverError> CompiledSolver::exact_gradients_as_given(const OwnedProblem& g,
                                                                               const UpstreamGradients& u) const {
  solver::SolverSettings st = settings_;
  st.presolve_enable = false;
  st.input_sparse_dropzeros = false;
  st.chordal_decomposition_enable = false;
  linalg::CscMatrix P = chordal_->P_given, A = chordal_->A_given;
  copy_same(P.nzval, g.P_values, "as given: len(P)");
  copy_same(A.nzval, g.A_values, "as given: len(A)");
  solver::DefaultSolver S{};
  S.data = solver::new_problem_data(P, g.q, A, g.b, chordal_->chordal_info.init_cones, dir_cones_, st);
  S.settings = st;
  S.cones = cones::build_cone_set(S.data.cone_specs);
  check_eq(S.cones.numel, S.data.m, "as given: cone rows");
  solver::equilibrate(S.data, S.cones, S.settings);
  S.variables = solver::new_variables(S.data.n, S.data.m, total_xn_);
  S.solution = solver::new_empty_solution(n_, m_);
  copy_same(S.solution.x, g.x, "as given: len(x)");
  copy_same(S.solution.z, g.z, "as given: len(z)");
  copy_same(S.solution.s, g.s, "as given: len(s)");
  if (!g.z_x.empty()) copy_same(S.variables.z_x, g.z_x, "as given: len(z_x)");
  const solver::EquilibrationData& eq = S.data.equilibration;
  double sz = 0.0;
  for (std::size_t k = 0; k < m_; ++k) sz += (g.s[k] * eq.E[k]) * (eq.c * eq.Einv[k] * g.z[k]);
  S.info.mu = S.cones.degree == 0 ? sz : sz / static_cast<double>(S.cones.degree);
  S.info.status = static_cast<std::uint32_t>(solver::SolverStatus::Solved);
  auto grads = diff::compute_gradients(S, u.dx, u.ds, u.dz, u.dz_x, nullptr, settings_.diff_method);
  if (!grads && diff::is_inaccurate_gradients(grads.error())) return nan_gradients();
  if (!grads) return Unexpected(grads.error());
  diff::ProblemGradients& pg = grads.value();
  // The given P's entries come first and in place in the decomposed P, so the position maps of P
  // serve; A's CSR entries are found again in the given A's CSC order.
  check_eq(pg.dP.nnz(), P.nnz(), "as given: dP entries");
  check_eq(pg.dA.nnz(), A.nnz(), "as given: dA entries");
  const std::vector<std::uint64_t> A_map = A_given_value_map();
  BatchGradients out;
  out.dP_values.assign(P_grad_value_map_.size(), 0.0);
  for (std::size_t k = 0; k < P_grad_value_map_.size(); ++k) {
    const std::uint64_t at = P_grad_value_map_[k];
    if (at == kNoPosition) continue;
    out.dP_values[k] = P_grad_weight_[k] * pg.dP.nzval.at(at);
  }
  out.dA_values.assign(A_map.size(), 0.0);
  for (std::size_t k = 0; k < A_map.size(); ++k) out.dA_values[k] = pg.dA.nzval.at(A_map[k]);
  out.dq = std::move(pg.dq);
  out.db = std::move(pg.db);
  return out;
}

Expected<BatchGradients, SolverError> CompiledSolver::gradients_as_given(const KeptState& kept,
                                                                         const UpstreamGradients& u) const {
  check(kept.given.has_value(), "a decomposed problem's kept state without the problem as given");
  const bool smoothed = settings_.diff_method == solver::DiffMethod::Smoothed;
  auto twin = smoothed ? undecomposed_twin() : Expected<const CompiledSolver*, SolverError>(this);
  if (!twin) return Unexpected(twin.error());
  const std::vector<std::uint8_t>& outside = chordal_->map.outside;
  UpstreamGradients on_answer = u;
  // Without the completion the answer's dual is 0 on the rows in no clique, whatever the data.
  if (!settings_.chordal_decomposition_complete_dual) {
    for (std::size_t row = 0; row < outside.size(); ++row) {
      if (outside[row] != 0) on_answer.dz[row] = 0.0;
    }
  }
  const OwnedProblem& g = *kept.given;
  auto grads = settings_.diff_method == solver::DiffMethod::Smoothed
                   ? twin.value()->gradients_from_given(g.P_values, g.A_values, g.q, g.b, g.x, g.z, g.s, g.z_x, on_answer)
                   : exact_gradients_as_given(g, on_answer);
  if (!grads) return grads;
  // The solve never reads b on the rows in no clique: their gradient is 0 by construction.
  std::vector<double>& db = grads.value().db;
  check_eq(db.size(), outside.size(), "decomposed gradients: one db entry per row");
  for (std::size_t row = 0; row < outside.size(); ++row) {
    if (outside[row] != 0) db[row] = 0.0;
  }
  return grads;
}

BatchGradients CompiledSolver::nan_gradients() const {
  return {std::vector<double>(nnz_P(), kNaN), std::vector<double>(n_, kNaN), std::vector<double>(nnz_A(), kNaN),
          std::vector<double>(m_, kNaN)};
}

template <class Run>
Gradients CompiledSolver::timed_backward(std::size_t count, const char* kind, Run&& run) const {
  const auto start = std::chrono::steady_clock::now();
  Gradients out = run();
  if (settings_.verbose) {
    const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration{0});
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const std::string text = detail::rule_line() + "◀ Backward pass: " + decimal(count) + " problems (" + kind +
                             ")\nbackward time = " +
                             solver::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
                             " (" + fmt_fixed(seconds / static_cast<double>(count) * 1000.0, 2) + "ms/problem)\n";
    check(write_text(text).has_value(), "failed to write the backward lines");
  }
  return out;
}

Gradients CompiledSolver::backward(std::span<const UpstreamGradients> upstream, UpstreamNaming naming) const {
  if (!enable_grad_) return solver::bad_input_data("backward() requires enable_grad=true in CompiledSolver constructor");
  // The states as they stand now; a solve that replaces them meanwhile does not reach this pass.
  const std::shared_ptr<const KeptStates> kept = kept_snapshot();
  if (!kept || kept->empty()) return solver::bad_input_data("backward() requires solve_batch_parallel() to be called first");
  if (kept->size() != upstream.size()) {
    return solver::bad_input_data("Batch size mismatch: upstream_grads length must match cached batch size");
  }
  if (auto ok = check_upstream(upstream, naming); !ok) return Unexpected(ok.error());
  return timed_backward(upstream.size(), "cached", [&] {
    return run_tasks(*pool_, upstream.size(), [&](std::size_t i) -> Expected<BatchGradients, SolverError> {
      const std::optional<KeptState>& kept_state = (*kept)[i];
      if (!kept_state) return nan_gradients();  // the solve failed: nothing to differentiate
      // A problem solved whole is differentiated where it was solved, in the given layout.
      const CompiledSolver* owner = this;
      if (kept_state->whole) {
        auto twin = undecomposed_twin();
        if (!twin) return Unexpected(twin.error());
        owner = twin.value();
      }
      const UpstreamGradients& u = upstream[i];
      // A decomposed answer that fixes the problem's dual is differentiated as given (the twin, at
      // the answer mapped back); otherwise on its cliques, where the answer's derivative lives, unless
      // dz reaches a dual the completion fills, which only the problem as given accounts for.
      if (chordal_ && !kept_state->whole && kept_state->given &&
          (kept_state->as_given || diff::reaches_completed_rows(chordal_->map, u.dz))) {
        return gradients_as_given(*kept_state, u);
      }
      SlotLease lease(*owner);
      solver::DefaultSolver& S = lease.solver();
      std::optional<Expected<BatchGradients, SolverError>> result;
      tbb::this_task_arena::isolate([&] {
        load_state(S, kept_state->state);
        result = owner->gradients_in_slot(S, u, lease.ldl_cache());
      });
      return std::move(*result);
    });
  });
}

Gradients CompiledSolver::backward_with_data(std::span<const UpstreamGradients> upstream,
                                             const GivenProblems& given) const {
  if (!enable_grad_) {
    return solver::bad_input_data("backward_with_data() requires enable_grad=true in CompiledSolver constructor");
  }
  // The derivative system of a non-finite point cannot be factorised (and an eigen-decomposition of
  // a PSD block may not even end): such data is refused before any slot is touched.
  const std::pair<const char*, std::span<const double>> data[] = {
      {"P_values_flat", given.P_values}, {"A_values_flat", given.A_values}, {"q_flat", given.q},
      {"b_flat", given.b}, {"x_flat", given.x}, {"z_flat", given.z}, {"s_flat", given.s}, {"z_x_flat", given.z_x}};
  for (const auto& [name, values] : data) {
    const auto bad = std::find_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); });
    if (bad != values.end()) {
      return solver::bad_input_data(std::string(name) + " holds a non-finite value at index " +
                                    decimal(static_cast<std::uint64_t>(bad - values.begin())));
    }
  }
  // A decomposing solver differentiates the given problems whole: exactly on a solver holding only
  // their data (exact_gradients_as_given), smoothed in the undecomposed twin's slots.
  if (chordal_ && settings_.diff_method == solver::DiffMethod::Smoothed) {
    auto twin = undecomposed_twin();
    if (!twin) return Unexpected(twin.error());
    return twin.value()->backward_with_data(upstream, given);
  }
  const std::size_t count = upstream.size();
  if (total_xn_ > 0 && given.z_x.empty()) {
    return solver::bad_input_data("backward_with_data() requires z_x_batch when the solver has direct-x cones");
  }
  const auto fits = [&](std::span<const double> flat, std::uint64_t per) {
    const auto total = detail::checked_mul(count, per);
    return total && flat.size() == *total;
  };
  if (!fits(given.P_values, nnz_P()) || !fits(given.A_values, nnz_A()) || !fits(given.q, n_) || !fits(given.b, m_) ||
      !fits(given.x, n_) || !fits(given.z, m_) || !fits(given.s, m_)) {
    return solver::bad_input_data("All batch arguments must have the same length");
  }
  if (total_xn_ > 0 && !fits(given.z_x, total_xn_)) {
    return solver::bad_input_data("z_x_batch[i] length must equal total direct-x dimension");
  }
  if (auto ok = check_upstream(upstream, UpstreamNaming::Flat); !ok) return Unexpected(ok.error());
  return timed_backward(count, "with_data", [&] {
    return run_tasks(*pool_, count, [&](std::size_t i) -> Expected<BatchGradients, SolverError> {
      const UpstreamGradients& u = upstream[i];
      const auto x = piece(given.x, i, n_), z = piece(given.z, i, m_), s = piece(given.s, i, m_);
      const auto z_x = given.z_x.empty() ? std::span<const double>{} : piece(given.z_x, i, total_xn_);
      if (chordal_) {
        // The given P's entries lead the decomposed P in place; A's CSR entries go to the given CSC order.
        OwnedProblem g;
        g.P_values = scatter_by_map(piece(given.P_values, i, nnz_P()), P_value_map_,
                                    std::vector<double>(chordal_->P_given.nnz(), 0.0));
        g.A_values = scatter_by_map(piece(given.A_values, i, nnz_A()), A_given_value_map(),
                                    std::vector<double>(chordal_->A_given.nnz(), 0.0));
        const auto copy = [](std::span<const double> v) { return std::vector<double>(v.begin(), v.end()); };
        g.q = copy(piece(given.q, i, n_));
        g.b = copy(piece(given.b, i, m_));
        g.x = copy(x);
        g.z = copy(z);
        g.s = copy(s);
        g.z_x = copy(z_x);
        return exact_gradients_as_given(g, u);
      }
      const std::vector<double> P = scatter_by_map(piece(given.P_values, i, nnz_P()), P_value_map_,
                                                   P_template_.nzval);
      const std::vector<double> A = scatter_by_map(piece(given.A_values, i, nnz_A()), A_value_map_,
                                                   A_template_.nzval);
      return gradients_from_given(P, A, piece(given.q, i, n_), piece(given.b, i, m_), x, z, s, z_x, u);
    });
  });
}

Expected<BatchGradients, SolverError> CompiledSolver::gradients_from_given(
    std::span<const double> P, std::span<const double> A, std::span<const double> q, std::span<const double> b,
    std::span<const double> x, std::span<const double> z, std::span<const double> s, std::span<const double> z_x,
    const UpstreamGradients& u) const {
  SlotLease lease(*this);
  solver::DefaultSolver& S = lease.solver();
  std::optional<Expected<BatchGradients, SolverError>> result;
  tbb::this_task_arena::isolate([&] {
    const SlotValuesGuard restore(S);
    solver::update_problem_values(S, P, q, A, b);
    copy_same(S.solution.x, x, "backward_with_data: len(x)");
    copy_same(S.solution.z, z, "backward_with_data: len(z)");
    copy_same(S.solution.s, s, "backward_with_data: len(s)");
    // μ of the given point in the solver's own scaling: (E·s)ᵀ(c·E⁻¹·z) = c·sᵀz.
    const solver::EquilibrationData& eq = S.data.equilibration;
    double sz = 0.0;
    for (std::size_t k = 0; k < m_; ++k) sz += (s[k] * eq.E[k]) * (eq.c * eq.Einv[k] * z[k]);
    S.info.mu = S.cones.degree == 0 ? sz : sz / static_cast<double>(S.cones.degree);
    S.smoothed_vars_valid = false;
    if (settings_.diff_method == solver::DiffMethod::Smoothed) {
      // Smoothing starts from the given solution, scaled as a warm start is.
      load_scaled_point(S, x, z, s, z_x);
      S.info.status = static_cast<std::uint32_t>(solver::SolverStatus::Solved);
      solver::run_smoothing_iterations(S);
    }
    // The backward pass reads the direct-x duals unscaled, as post-processing leaves them.
    if (!z_x.empty()) copy_same(S.variables.z_x, z_x, "backward_with_data: len(z_x)");
    result = gradients_in_slot(S, u, lease.ldl_cache());
  });
  return std::move(*result);
}

}  // namespace quorix::batch
