// batch/setup.cpp — the set-up operations of a CompiledSolver: P and A values of a batch brought
// into the solver's order once, ahead of the solves that then only bring q and b.
#include <chrono>
#include <string>

#include "batch/compiled_solver.hpp"
#include "batch/detail/numbers.hpp"
#include "core/panic.hpp"

namespace quorix::batch {

using detail::checked_mul;
using detail::seconds_since;
using detail::decimal;

std::vector<double> scatter_by_map(std::span<const double> values, std::span<const std::uint64_t> map,
                                   std::span<const double> base) {
  check_eq(values.size(), map.size(), "scatter_by_map: one value per map entry");
  std::vector<double> out(base.begin(), base.end());
  for (std::size_t k = 0; k < map.size(); ++k) {
    if (map[k] == kNoPosition) continue;
    check(map[k] < out.size(), "scatter_by_map: position beyond the target");
    out[map[k]] = values[k];
  }
  return out;
}

Expected<void, solver::SolverError> CompiledSolver::setup(std::span<const double> P_values,
                                                          std::span<const double> A_values,
                                                          std::uint64_t batch_size) {
  const auto P_total = checked_mul(batch_size, nnz_P());
  const auto A_total = checked_mul(batch_size, nnz_A());
  if (!P_total || P_values.size() != *P_total) {
    return solver::bad_input_data("P_values_flat length must be batch_size * nnz_P");
  }
  if (!A_total || A_values.size() != *A_total) {
    return solver::bad_input_data("A_values_flat length must be batch_size * nnz_A");
  }
  if (auto ok = check_batch_memory(batch_size, BatchStorage::SetUp); !ok) return ok;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t B = batch_size, kP = nnz_P(), kA = nnz_A();
  // Built aside and moved in whole, so that a set-up that stops half-way leaves the last one intact.
  std::vector<std::vector<double>> P(B), A(B);
  pool_->for_each_index(B, [&](std::size_t i) {
    P[i] = scatter_by_map(P_values.subspan(i * kP, kP), P_value_map_, P_template_.nzval);
    A[i] = scatter_by_map(A_values.subspan(i * kA, kA), A_value_map_, A_template_.nzval);
  });
  prepared_P_ = std::move(P);
  prepared_A_ = std::move(A);
  finish_setup(false, batch_size, seconds_since(start));
  return {};
}

Expected<void, solver::SolverError> CompiledSolver::setup_shared(std::span<const double> P_values,
                                                                 std::span<const double> A_values,
                                                                 std::uint64_t batch_size) {
  if (P_values.size() != nnz_P()) {
    return solver::bad_input_data("P_values length " + decimal(P_values.size()) + " != nnz_P (" + decimal(nnz_P()) + ")");
  }
  if (A_values.size() != nnz_A()) {
    return solver::bad_input_data("A_values length " + decimal(A_values.size()) + " != nnz_A (" + decimal(nnz_A()) + ")");
  }
  // The batch size is fixed here for every later solve; one that no solve could hold is refused now.
  if (auto ok = check_batch_memory(batch_size, BatchStorage::SharedSolve); !ok) return ok;
  const auto start = std::chrono::steady_clock::now();
  prepared_P_.assign(1, scatter_by_map(P_values, P_value_map_, P_template_.nzval));
  prepared_A_.assign(1, scatter_by_map(A_values, A_value_map_, A_template_.nzval));
  finish_setup(true, batch_size, seconds_since(start));
  return {};
}

Expected<void, solver::SolverError> CompiledSolver::check_batch_memory(std::uint64_t batch_size,
                                                                     BatchStorage storage) const {
  // What the call keeps per problem besides the caller's buffers: the set-up's internal P and A
  // values; a backward pass's upstream record (dx, ds, dz, dz_x) and gradient record (dP, dq, dA,
  // db); or a shared set-up's later solves' q and b and solution (x, s, z, z_x). Each vector with
  // its header.
  std::uint64_t values = 0, vectors = 0;
  switch (storage) {
    case BatchStorage::SetUp:
      values = P_template_.nzval.size() + A_template_.nzval.size(), vectors = 2;
      break;
    case BatchStorage::Backward:
      values = n_ + 2 * m_ + total_xn_ + nnz_P() + n_ + nnz_A() + m_, vectors = 8;
      break;
    case BatchStorage::SharedSolve:
      values = n_ + m_ + n_ + 2 * m_ + total_xn_, vectors = 6;
      break;
  }
  const std::uint64_t per_problem = vectors * sizeof(std::vector<double>) + sizeof(double) * values;
  if (detail::fits_in_memory(batch_size, per_problem)) return {};
  return solver::bad_input_data("batch_size " + decimal(batch_size) + " is too large: " + decimal(batch_size) +
                                " problems need more memory than this machine has");
}

void CompiledSolver::finish_setup(bool shared, std::uint64_t batch_size, double seconds) {
  prepared_shared_ = shared;
  batch_size_ = batch_size;
  setup_done_ = true;
  setup_time_ = seconds;
}

Expected<void, solver::SolverError> CompiledSolver::precompute_equilibration(std::span<const double> P_values,
                                                                             std::span<const double> q,
                                                                             std::span<const double> A_values,
                                                                             std::span<const double> b) {
  if (q.size() != n_) return solver::bad_input_data("q length " + decimal(q.size()) + " != n (" + decimal(n_) + ")");
  if (b.size() != m_) return solver::bad_input_data("b length " + decimal(b.size()) + " != m (" + decimal(m_) + ")");
  return setup_shared(P_values, A_values, slots_.size());
}

std::span<const double> CompiledSolver::prepared_P(std::size_t i) const {
  return prepared_P_.at(prepared_shared_ ? 0 : i);
}
std::span<const double> CompiledSolver::prepared_A(std::size_t i) const {
  return prepared_A_.at(prepared_shared_ ? 0 : i);
}

}  // namespace quorix::batch
