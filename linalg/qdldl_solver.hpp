// linalg/qdldl_solver.hpp — the built-in LDLᵀ backend: an up-looking factorisation of a
// quasi-definite matrix given by its upper triangle, with a fill-reducing permutation, an entry
// map from the caller's storage order and dynamic regularisation of small pivots by expected sign.
// Used through LdlSolver by the KKT system and directly by the backward pass and chordal analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/expected.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/ldl_solver.hpp"

namespace quorix::linalg {

struct QdldlSettings {
  std::optional<std::vector<std::uint64_t>> perm;   // absent: AMD ordering of K's pattern
  std::optional<std::vector<std::int8_t>> signs;    // expected pivot sign per row of K; absent: all +1
  double dense_row_scale = 1.0;                     // AMD dense-row control = 10·dense_row_scale
  double reg_threshold = 1e-12;                     // |pivot| below this (strictly) is regularised
  double reg_value = 1e-7;                          // ... to reg_value·sign
  bool symbolic_only = false;                       // construct without a numeric factorisation
  bool reg_enable = true;
};

enum class QdldlError : std::uint8_t {
  IncompatibleDimension = 0,
  EmptyColumn = 1,
  NotUpperTriangular = 2,
  ZeroPivot = 3,
  InvalidPermutation = 4,
};
// The bare variant name, e.g. "ZeroPivot".
const char* qdldl_error_name(QdldlError e);

class QdldlSolver final : public LdlSolver {
 public:
  // K: square upper triangle (m = n, no entry below the diagonal, no empty column). Computes the
  // ordering, the permuted copy, the elimination tree and the pattern of L, then factorises
  // numerically unless settings.symbolic_only. A zero pivot there is returned as ZeroPivot.
  static Expected<QdldlSolver, QdldlError> make(const CscMatrix& K, const QdldlSettings& settings = {});

  // x ← K⁻¹x; stops in the symbolic-only state and when len(x) ≠ n.
  void solve_in_place(std::span<double> x);

  LinearSolverInfo linear_solver_info() const override;
  void update_values(std::span<const std::uint64_t> index, std::span<const double> values) override;
  void scale_values(std::span<const std::uint64_t> index, double c) override;
  void offset_values(std::span<const std::uint64_t> index, double c, std::span<const std::int8_t> signs) override;
  void update_signs(std::span<const std::int8_t> signs) override;
  void solve(std::span<double> x, std::span<const double> b) override;
  // Numeric factorisation of the current values; false when a pivot ends up zero or not finite
  // (after regularisation) or an entry of D⁻¹ is not finite. Allocates nothing.
  bool refactor() override;
  std::uint64_t wrong_sign_pivots() const override;
  void keep_factor() override;
  void restore_factor() override;
  std::vector<std::uint64_t> permutation() const override { return perm_; }

  std::uint64_t dim() const { return n_; }
  bool is_symbolic() const { return is_symbolic_; }
  std::uint64_t positive_pivots() const { return num_pos_d_; }       // of the last factorisation
  std::uint64_t regularized_pivots() const { return num_reg_d_; }    // of the last factorisation
  std::span<const double> D() const { return D_; }
  std::span<const double> Dinv() const { return Dinv_; }
  std::span<const std::uint64_t> Lp() const { return Lp_; }          // L: unit lower, strict part by columns
  std::span<const std::uint64_t> Li() const { return Li_; }
  std::span<const double> Lx() const { return Lx_; }
  std::span<const std::uint64_t> iperm() const { return iperm_; }
  const CscMatrix& permuted_matrix() const override { return PKPt_; }  // upper triangle of P·K·Pᵀ, rows unsorted
  std::span<double> permuted_values() override { return PKPt_.nzval; }
  std::span<const std::uint64_t> entry_map() const override { return map_; }  // caller position → permuted position

 private:
  enum class FactorResult { Ok, ZeroPivot, NonFinite };
  QdldlSolver() = default;
  FactorResult factor(bool symbolic);

  std::uint64_t n_ = 0;
  std::vector<std::uint64_t> perm_, iperm_;  // factor position i is caller row perm_[i]
  CscMatrix PKPt_;
  PositionMap map_;
  std::vector<std::uint64_t> Lp_, Li_;
  std::vector<double> Lx_, D_, Dinv_;
  // keep_factor's copy of the numeric factor (L's pattern follows K's and does not change)
  std::vector<double> kept_Lx_, kept_D_, kept_Dinv_;
  std::uint64_t kept_pos_d_ = 0, kept_reg_d_ = 0;
  std::vector<std::int64_t> etree_;          // −1 for a root
  std::vector<std::uint64_t> Lnz_;
  std::vector<std::uint64_t> iwork_;         // 3n: row pattern, elimination stack, next free slot per column
  std::vector<std::uint8_t> bwork_;          // n: row marker
  std::vector<double> fwork_;                // n: values of the sparse triangular solve
  std::vector<std::int8_t> signs_;           // expected pivot signs in factor order
  std::vector<double> work_;                 // n: solve work vector
  double reg_threshold_ = 1e-12;
  double reg_value_ = 1e-7;
  bool reg_enable_ = true;
  std::uint64_t num_pos_d_ = 0;
  std::uint64_t num_reg_d_ = 0;
  bool is_symbolic_ = false;
};

}  // namespace quorix::linalg
