// diff/low_rank_solve.hpp — a derivative system solved through the factorisation of another of its
// pattern. The readings of one point differ in a few rows (a doubtful row read on its other side),
// and so do their scaled systems K̃: where K̃₂ differs from a factorised K̃₁ in the rows and columns
// of a small set R, K̃₂ = K̃₁ + U·C·Uᵀ with U of 2|R| columns, and K̃₂⁻¹ follows from K̃₁'s factor by
// the Sherman–Morrison–Woodbury formula: 2|R| solves and a dense system of order 2|R|, instead of a
// factorisation, where that costs less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diff/derivative_solve.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/ldl_solver.hpp"

namespace quorix::diff {

// The largest number of rows and columns a system may differ in from a factorised one of order
// `order` whose factor holds `factor_entries` entries, for it to be solved through that factor: its
// 2|R| new solves stay within the factorisation's estimated cost (the columns are solved once for
// all the readings that share them, several in one sweep of the factor). A factorisation costs at
// least factor_entries²/order flops against 4·factor_entries per solve, and runs nearer the
// processor's peak: it is taken at factor_entries / (8·order) solves (a QP of n = 2000: estimated 46,
// measured 61). 0 below 2^20 factor entries, where the copies and checks cost as much as a
// factorisation.
std::size_t low_rank_limit(std::uint64_t factor_entries, std::size_t order);

// A factorised system kept as the base of others of its pattern while a backward call's readings are
// solved; its solver goes back to the kept ones (keep_solver) when it is dropped.
class FactoredBase {
 public:
  FactoredBase() = default;
  FactoredBase(const FactoredBase&) = delete;
  FactoredBase& operator=(const FactoredBase&) = delete;
  ~FactoredBase();

  bool held() const { return ldl_ != nullptr; }
  // Keeps K (scaled, regularised, as factorised) and the solver holding its factorisation, through
  // which systems differing from K in up to `limit` rows and columns are then solved (low_rank_limit).
  void hold(const linalg::CscMatrix& K, std::string_view method, std::unique_ptr<linalg::LdlSolver> ldl,
            std::size_t limit);
  const linalg::CscMatrix& matrix() const { return K_; }
  linalg::LdlSolver& solver() { return *ldl_; }
  std::size_t limit() const { return limit_; }
  // K̃⁻¹·u for each sparse u, each solved once while the base is held (those not solved before in one
  // call of the solver's solve_many): the readings of several doubtful rows share each row's columns.
  struct SparseColumn {
    std::vector<std::size_t> rows;
    std::vector<double> values;
  };
  std::vector<const std::vector<double>*> solved_columns(std::span<const SparseColumn> columns);

 private:
  linalg::CscMatrix K_;
  std::string method_;
  std::unique_ptr<linalg::LdlSolver> ldl_;
  std::size_t limit_ = 0;
  struct SolvedColumn {
    std::vector<std::size_t> rows;
    std::vector<double> values;
    std::vector<double> solution;
  };
  std::vector<std::unique_ptr<SolvedColumn>> solved_;
};

// K̃₂⁻¹ through the base's factor: x = y − W·S⁻¹·Uᵀy with y = K̃₁⁻¹b, W = K̃₁⁻¹U, S = C⁻¹ + UᵀW.
class LowRankSolve final : public FactorSolve {
 public:
  // Nothing where K (scaled, regularised) has another pattern than the base's, or where the rows and
  // columns its values differ in cannot be covered by the base's limit of them.
  static std::optional<LowRankSolve> of(FactoredBase& base, const linalg::CscMatrix& K);
  void solve(std::span<double> x, std::span<const double> b) override;
  std::size_t rank() const { return cover_.size(); }

 private:
  LowRankSolve(FactoredBase& base, std::vector<std::size_t>&& cover) : base_(&base), cover_(std::move(cover)) {}
  // U's products: Uᵀy = [y_R; Vᵀy] for the columns E_R and V = ΔK[:, R].
  void apply_ut(std::span<const double> y, std::span<double> out) const;
  bool factor_capacitance();
  // x ← x − W·S⁻¹·Uᵀx: K̃₁⁻¹b made K̃₂⁻¹b.
  void correct(std::span<double> x) const;
  // Whether the correction solves K̃₂·x = e_i for the covered i as well as the base's factor solves
  // K̃₁·x = e_i (kCheckErrorFactor).
  bool corrects_cover(const FactoredBase& base, const linalg::CscMatrix& K) const;

  FactoredBase* base_;
  std::vector<std::size_t> cover_;       // R
  std::vector<std::size_t> v_start_;     // V by columns: rows and values
  std::vector<std::size_t> v_row_;
  std::vector<double> v_val_;
  std::vector<const std::vector<double>*> W_;  // 2|R| columns of 2N, the base's solved columns
  std::vector<double> S_;                // 2|R| × 2|R| LU factors, column-major
  std::vector<std::size_t> pivot_;
};

}  // namespace quorix::diff
