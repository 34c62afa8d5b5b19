// linalg/ldl_solver.hpp — direct LDLᵀ backends behind one interface; a KKT system owns exactly one.
// Positions in index arguments always refer to the caller's upper-triangular matrix, in its
// storage order; each backend maps them onto its own permuted copy, which is the only copy of the
// values it keeps: a caller that holds no matrix of its own reads and writes that one directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linalg/csc_matrix.hpp"

namespace quorix::linalg {

struct LinearSolverInfo {
  std::string name;          // "qdldl" or "sldl"
  std::uint64_t threads = 1; // threads the numeric work may use, at least 1
  bool direct = true;
  std::uint64_t nnzA = 0;    // stored entries of the permuted upper triangle
  std::uint64_t nnzL = 0;    // stored entries of the strictly lower factor
};

// What a backend needs of the solver settings (the settings record lives above linalg).
//
// Dynamic regularisation of small pivots differs between the backends by design (eps, delta and
// enable below; a NaN pivot is never regularised by either):
// - "qdldl": always on (dynamic_regularization_enable is not read). A pivot d with |d| < eps
//   (strict) becomes delta·s, where s is the expected sign of its row as given at construction or
//   by update_signs. A pivot that is then 0, or a non-finite pivot or entry of D⁻¹, makes refactor
//   return false.
// - "sldl", "sldl-1t", "sldl-nt", "auto": only while dynamic_regularization_enable. A pivot d with
//   |d| ≤ |eps| (non-strict) becomes −|delta| when d < 0 and +|delta| otherwise (so ±0 becomes
//   +|delta|), unless delta is 0 or NaN. The sign comes from the pivot itself: the expected signs are
//   stored but never read. A pivot that is then 0 or not finite makes refactor return false.
struct LdlSettings {
  std::string direct_solve_method = "auto";  // "auto", "qdldl", "sldl", "sldl-1t", "sldl-nt"
  std::uint32_t max_threads = 0;             // read only by "sldl-nt"; 0 = size of the current pool
  double dynamic_regularization_eps = 1e-13;
  double dynamic_regularization_delta = 2e-7;
  bool dynamic_regularization_enable = true;
};

class LdlSolver {
 public:
  virtual ~LdlSolver() = default;
  virtual LinearSolverInfo linear_solver_info() const = 0;
  virtual void update_values(std::span<const std::uint64_t> index, std::span<const double> values) = 0;
  virtual void scale_values(std::span<const std::uint64_t> index, double c) = 0;
  // "qdldl": len(index) = len(signs), adds +c or −c by the sign's direction (nothing for 0);
  // the other backends: over the shorter of the two, adds c·sign.
  virtual void offset_values(std::span<const std::uint64_t> index, double c,
                             std::span<const std::int8_t> signs) = 0;
  virtual void update_signs(std::span<const std::int8_t> signs) = 0;
  virtual void solve(std::span<double> x, std::span<const double> b) = 0;
  // `count` solves at once: column c of x (n × count, by columns) for column c of b. One solve per
  // column unless the backend solves several right-hand sides in one sweep of its factor.
  virtual void solve_many(std::span<double> x, std::span<const double> b, std::size_t count);
  virtual bool refactor() = 0;  // false on a zero or non-finite pivot; numerics never throw
  // Pivots of the last factorisation whose sign differs from the expected sign of their row (a
  // zero expected sign counts as +1): 0 for a factor with the inertia the signs describe.
  virtual std::uint64_t wrong_sign_pivots() const = 0;
  // keep_factor copies the last factorisation aside; restore_factor puts that copy back, as it was,
  // where another factor of other values was tried and declined: the same values are not
  // factorised a second time. restore_factor stops the call when no factor was kept.
  virtual void keep_factor() = 0;
  virtual void restore_factor() = 0;
  virtual std::vector<std::uint64_t> permutation() const = 0;

  // The values the next refactor factorises: the upper triangle of the symmetric permutation of
  // the caller's matrix (factor position i holds the caller's row permutation()[i]; rows within a
  // column ascend for "sldl" and follow no order for "qdldl"). The pattern never changes.
  virtual const CscMatrix& permuted_matrix() const = 0;
  // Writable values of permuted_matrix(), for callers that keep position maps into it.
  virtual std::span<double> permuted_values() = 0;
  // Position in permuted_matrix() of each stored entry of the caller's matrix, in its storage order.
  virtual std::span<const std::uint64_t> entry_map() const = 0;
};

// K: upper triangle (borrowed); signs: expected pivot sign per row (+1/−1);
// perm: fill-reducing ordering to use, or absent to compute one.
using LdlSolverConstructor = std::unique_ptr<LdlSolver> (*)(const CscMatrix& K, std::span<const std::int8_t> signs,
                                                            const LdlSettings& settings,
                                                            std::optional<std::vector<std::uint64_t>> perm);

// Stops with 'Unrecognized LDL solver type: "{name}"' for any other name.
LdlSolverConstructor ldl_solver_constructor(std::string_view name);

std::unique_ptr<LdlSolver> new_qdldl_solver(const CscMatrix& K, std::span<const std::int8_t> signs,
                                            const LdlSettings& settings,
                                            std::optional<std::vector<std::uint64_t>> perm);
std::unique_ptr<LdlSolver> new_sldl_solver(const CscMatrix& K, std::span<const std::int8_t> signs,
                                           const LdlSettings& settings,
                                           std::optional<std::vector<std::uint64_t>> perm);
std::unique_ptr<LdlSolver> new_auto_ldl_solver(const CscMatrix& K, std::span<const std::int8_t> signs,
                                               const LdlSettings& settings,
                                               std::optional<std::vector<std::uint64_t>> perm);

}  // namespace quorix::linalg
