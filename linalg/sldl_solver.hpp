// linalg/sldl_solver.hpp — the default LDLᵀ backend ("auto", "sldl", "sldl-1t", "sldl-nt") on our
// sparse LDLᵀ library (linalg/sldl): a fill-reducing ordering, the permuted upper triangle with rows
// sorted, the entry map back to the caller's storage order, and optional work on the calling
// context's oneTBB pool. Construction is symbolic only: refactor before the first solve.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "linalg/csc_matrix.hpp"
#include "linalg/ldl_solver.hpp"
#include "linalg/sldl/sldl.hpp"

namespace quorix::linalg {

class SldlSolver final : public LdlSolver {
 public:
  // K: square upper triangle (borrowed); signs: at least n entries (expected pivot signs, kept in
  // factor order but not read by the factorisation); perm: ordering to use (checked), or absent for
  // AMD with dense-row scale 1.5. Every failure stops the call.
  static SldlSolver make(const CscMatrix& K, std::span<const std::int8_t> signs, const LdlSettings& settings,
                         std::optional<std::vector<std::uint64_t>> perm);

  LinearSolverInfo linear_solver_info() const override;
  void update_values(std::span<const std::uint64_t> index, std::span<const double> values) override;
  void scale_values(std::span<const std::uint64_t> index, double c) override;
  // Runs over the shorter of index and signs; adds c·sign.
  void offset_values(std::span<const std::uint64_t> index, double c, std::span<const std::int8_t> signs) override;
  void update_signs(std::span<const std::int8_t> signs) override;
  // len(b) = n; x holds at least n entries and receives K⁻¹·b in the caller's row order.
  void solve(std::span<double> x, std::span<const double> b) override;
  // The supernodal engine's right-hand sides in one sweep of the factor; one by one otherwise.
  void solve_many(std::span<double> x, std::span<const double> b, std::size_t count) override;
  bool refactor() override;  // false on a zero or non-finite pivot after regularisation
  std::uint64_t wrong_sign_pivots() const override;
  void keep_factor() override;
  void restore_factor() override;
  std::vector<std::uint64_t> permutation() const override;

  // Thread count as decided at construction: 0 for sequential work, k ≥ 2 for k threads.
  std::size_t thread_count() const { return threads_; }
  // The permuted upper triangle (rows strictly ascending) whose values the next refactor factorises.
  const CscMatrix& permuted_matrix() const override { return kkt_; }
  std::span<double> permuted_values() override { return kkt_.nzval; }
  std::span<const std::uint64_t> entry_map() const override { return map_; }
  std::span<const std::int8_t> stored_signs() const { return signs_; }
  // Factor values of the last factorisation: L's entries, then the n pivots of D.
  std::span<const double> factor_values() const { return factor_; }

  // Tuning values of the library's supernodal kernels; the simplicial engine does not read them.
  static constexpr std::size_t kSupernodeTuning[3] = {64, 64, 128};

 private:
  SldlSolver() = default;

  std::size_t n_ = 0;
  std::vector<std::uint64_t> perm_;   // perm_[i] = caller's row at factor position i
  std::vector<std::uint64_t> iperm_;  // iperm_[perm_[i]] = i
  CscMatrix kkt_;                     // upper triangle of P·K·Pᵀ, rows strictly ascending
  PositionMap map_;                   // caller's entry k lives at kkt_.nzval[map_[k]]
  std::vector<std::int8_t> signs_;    // factor order
  std::vector<double> work_;          // n
  sldl::SymbolicFactor symbolic_;
  std::vector<double> factor_;        // symbolic_.factor_values
  std::vector<double> kept_factor_;   // keep_factor's copy of factor_ (empty until then)
  sldl::ScratchBuffer scratch_;
  double reg_threshold_ = 0.0;
  double reg_value_ = 0.0;
  bool reg_enable_ = true;
  std::size_t threads_ = 0;
};

}  // namespace quorix::linalg
