// solver/kkt_solver.hpp — the object that owns the KKT matrix K, its position maps and the LDL
// backend: per-iteration value refresh and refactorisation, right-hand side, and solves with
// iterative refinement against the unregularised K. K is stored once, permuted, inside the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "linalg/csc_matrix.hpp"
#include "linalg/ldl_solver.hpp"
#include "solver/kkt_system.hpp"

namespace quorix::cones {
struct ConeSet;
}

namespace quorix::solver {

struct SolverSettings;

// Read-only view of the one stored K and of where everything lives in it, for code that works on
// the same matrix outside the iteration (a backward pass, batch slots sharing the ordering). Valid
// while its solver lives; the values change through update, update_P and update_A only.
struct KktLayoutView {
  // N × N upper triangle of the symmetric permutation: factor position i holds row perm[i] of K as
  // kkt_system.hpp lays it out; rows within a column may come in any order. Outside update its
  // diagonal is the unregularised one.
  const linalg::CscMatrix& K;
  std::span<const std::uint64_t> p_map;     // per stored entry of P (P's order): its position in K.nzval
  std::span<const std::uint64_t> a_map;     // per stored entry of A (A's order): its position in K.nzval
  std::span<const std::uint64_t> h_map;     // per stored H value, cone by cone: its position in K.nzval
  std::span<const std::uint64_t> diag_map;  // per unpermuted row (x, z, expansion): its diagonal's position
  std::span<const std::uint64_t> perm;      // length N: the unpermuted row at each factor position
  std::span<const std::int8_t> signs;       // per unpermuted row: the expected pivot sign
  // The pattern of K as assembled (unpermuted upper triangle, the diagonal last in every column);
  // its entry k has the value K.nzval[entry_map[k]].
  const linalg::CscPattern& pattern;
  std::span<const std::uint64_t> entry_map;
};

// The seven operations of a KKT solver, in this order, and the view of its layout.
class KktSolver {
 public:
  virtual ~KktSolver() = default;
  virtual linalg::LinearSolverInfo linear_solver_info() const = 0;
  // Writes the cones' scaling blocks (as −H), the pivot signs and the static regularisation, then
  // refactors. False when the factorisation fails (K keeps the values written; its diagonal stays
  // unregularised either way).
  virtual bool update(const cones::ConeSet& cones, const KktSystem& system, const SolverSettings& settings) = 0;
  // rhs = [rhs_x; rhs_z; 0]; lengths must be n and m.
  virtual void setrhs(std::span<const double> rhs_x, std::span<const double> rhs_z) = 0;
  // Solves K·sol = rhs; on success copies the x and z parts into the outputs that are given
  // (lengths n and m). False on a non-finite solution or residual; nothing is copied then.
  virtual bool solve(std::optional<std::span<double>> x_out, std::optional<std::span<double>> z_out,
                     const SolverSettings& settings) = 0;
  // New values of P or A with the pattern given at construction; they reach the factor at the
  // next update, and the refinement residuals at once.
  virtual void update_P(const linalg::CscMatrix& P) = 0;
  virtual void update_A(const linalg::CscMatrix& A) = 0;
  // The backend's ordering, to hand to further solvers of the same pattern.
  virtual std::vector<std::uint64_t> permutation() const = 0;

  virtual KktLayoutView layout() const = 0;

  // The instant at which a solve's time limit runs out; once it has passed, solve() stops refining
  // and keeps the solution it has. None by default; solve_ipm sets it for the length of a solve.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // Whether solve() may try a factor with a lowered static regularisation where refinement stalls
  // (see DirectLdlKktSolver::solve). Off by default; solve_ipm sets it before each update.
  void allow_lowered_regularization(bool allowed) { lowering_allowed_ = allowed; }
  // The columns of x from `first` on take `share` of the set static regularisation (by default
  // none; solve_ipm resets them as each solve starts and lowers the share where a decomposed
  // problem's wait on its rows runs out, see kAddedVariablesRegularizationShare).
  void set_added_variables_regularization(std::uint64_t first, double share) {
    added_from_ = first;
    added_share_ = share;
  }
  // Forgets the residuals at which a lowered or raised regularisation was last declined (see
  // lowering_may_pay, DirectLdlKktSolver::raising_may_pay); solve_ipm calls it as each solve starts.
  void forget_declined_retries() {
    lowering_declined_at_ = 0.0;
    raising_declined_at_ = 0.0;
  }

 protected:
  bool past_deadline() const { return deadline_ && std::chrono::steady_clock::now() > *deadline_; }
  // Whether a lowered regularisation may pay at a refined residual of `stall` times the
  // right-hand side, given where the last one of this solve was declined (see
  // DirectLdlKktSolver::solve).
  bool lowering_may_pay(double stall) const { return stall > kLoweringStallGrowth * lowering_declined_at_; }
  static constexpr double kLoweringStallGrowth = 10.0;
  bool lowering_allowed_ = false;
  double lowering_declined_at_ = 0.0;  // the stall of the last declined lowering; 0 for none
  double raising_declined_at_ = 0.0;   // likewise for the raised retry (DirectLdlKktSolver::raising_may_pay)
  std::uint64_t added_from_ = std::numeric_limits<std::uint64_t>::max();
  double added_share_ = 1.0;

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class DirectLdlKktSolver final : public KktSolver {
 public:
  // Takes the assembled layout; `ldl` was built on layout.K and `signs`. The maps are moved onto
  // the backend's permuted copy and only the pattern of layout.K is kept, so that its values are
  // held once. P's values under the direct-x entries are read from layout.K.
  DirectLdlKktSolver(KktLayout layout, std::vector<std::int8_t> signs, std::unique_ptr<linalg::LdlSolver> ldl,
                     std::uint64_t n, std::uint64_t m);

  linalg::LinearSolverInfo linear_solver_info() const override;
  bool update(const cones::ConeSet& cones, const KktSystem& system, const SolverSettings& settings) override;
  void setrhs(std::span<const double> rhs_x, std::span<const double> rhs_z) override;
  bool solve(std::optional<std::span<double>> x_out, std::optional<std::span<double>> z_out,
             const SolverSettings& settings) override;
  void update_P(const linalg::CscMatrix& P) override;
  void update_A(const linalg::CscMatrix& A) override;
  std::vector<std::uint64_t> permutation() const override;
  KktLayoutView layout() const override;

  // The regularised diagonal the latest update factorised, by unpermuted row (length N); valid
  // until the next solve, which reuses the buffer.
  std::span<const double> regularized_diagonal() const { return sol2_; }

 private:
  // K.nzval[map[k]] := values[k] for every entry of the map.
  void write_values(std::span<const std::uint64_t> map, std::span<const double> values);
  // Puts the static regularisation, times reg_boost_, on K's diagonal for the factorisation only:
  // refactors, then writes the unregularised diagonal back.
  bool refactor_regularized(const SolverSettings& settings);
  // Solves for rhs_ into sol_ and refines against the unregularised K (when refinement is on).
  // Returns the max-abs norms of the right-hand side and of the final residual, or nothing when
  // the solution is not finite.
  std::optional<std::pair<double, double>> solve_and_refine(const SolverSettings& settings);
  // Every expansion column's values, diagonal and pivot sign from its cone's current scaling.
  void write_expansions(const cones::ConeSet& cones, const KktSystem& system);
  // Solves once more with the static regularisation at `boost` times its constant (raised or
  // lowered by kRegBoostStep, see solve). The retry's solution stands when its residual is at most
  // 1/kRetryGain of the first one (or the first failed); otherwise the first factor is put back as
  // it was kept before the retry (not factorised again), the first solution kept, and `declined`
  // set, so that no later solve with this factor tries the same again.
  void retry_with_regularization(double boost, bool& declined, std::optional<std::pair<double, double>>& norms,
                                 const SolverSettings& settings);
  // Whether a retry with the raised regularisation may lower a refined residual of `share` times
  // the right-hand side kRetryGain-fold (see the definition).
  bool raising_may_pay(double share) const;
  // Max-abs norm of rhs − K·x into work_; NaN when any entry is NaN.
  double residual_norm(std::span<const double> x);
  // Whether the refinement candidate sol2_ (residual normr2) differs from sol_ (residual normr)
  // by a step at least half as large as sol_ that lowers the residual by no more than a
  // millionth of it: a step along K's null space, not a correction.
  bool is_null_space_step(double normr, double normr2) const;

  std::vector<double> sol_;     // N: latest solution
  std::vector<double> rhs_;     // N: latest right-hand side
  std::vector<double> work_;    // N: refinement residual; unregularised diagonal during update
  std::vector<double> sol2_;    // N: refinement candidate; regularised diagonal during update
  linalg::PositionMap p_map_, a_map_, h_map_, diag_map_;  // positions in the backend's permuted K
  std::vector<std::uint64_t> perm_;  // N: the backend's ordering
  std::vector<std::int8_t> signs_;   // N: expected pivot signs, by unpermuted row
  linalg::CscPattern pattern_;       // the assembled K without values, for the refinement residual
  std::vector<double> h_values_;     // stored H values of the cone set, negated after update
  std::vector<KktExpansion> expansions_;  // maps moved onto the permuted K
  // Scratch of the expansion update: column values, diagonals, signs, one column's row values.
  std::vector<double> exp_columns_, exp_diag_, exp_rows_;
  std::vector<std::int8_t> exp_signs_;
  std::vector<char> unregularized_;  // per column of K: 1 on second-order expansion columns
  bool has_unregularized_ = false;   // any entry of unregularized_ is 1
  std::vector<char> direct_x_row_;   // per column of K: 1 on the x rows of nonsymmetric direct-x cones
  bool has_nonsymmetric_x_ = false;  // any entry of direct_x_row_ is 1
  std::vector<double> kept_;         // N: the first solution while a retry is judged
  // Direct-x blocks: entries of several cones (or of one cone's repeated index) that share a place
  // of K share a slot, whose value is P's value there plus the sum of their Hx values.
  std::vector<std::uint64_t> x_slot_of_entry_;  // per direct-x pattern entry
  linalg::PositionMap x_slot_pos_;              // per slot: its position in the permuted K
  std::vector<std::uint64_t> x_slot_p_entry_;   // per slot: the P entry stored there, or kNoEntry
  std::vector<double> x_slot_base_;             // per slot: P's value there (0 without a P entry)
  std::vector<double> x_slot_values_;           // per slot: scratch of the update
  std::vector<double> x_h_values_;              // stored Hx values of the direct-x cones
  std::unique_ptr<linalg::LdlSolver> ldl_;  // holds K (permuted) and its factor
  std::uint64_t m_ = 0;
  std::uint64_t n_ = 0;
  std::uint64_t p_ = 0;  // expansion columns
  // Multiplies the static regularisation of the current factor: 1 after every update, raised by a
  // solve whose refined residual exceeds √N times its right-hand side, and, with second-order
  // expansion columns, by one whose residual stays far above rounding (see solve).
  double reg_boost_ = 1.0;
  bool retry_declined_ = false;  // a retry with this factor did not pay; reset by every update
  bool lowering_declined_ = false;  // likewise for the retry with a lowered regularisation
};

// Picks the backend from direct_solve_method and builds it on the assembled K with its signs and
// the ordering of kkt_ordering. Stops with "Indirect and other solve strategies not yet
// supported." when direct_kkt_solver is false.
std::unique_ptr<KktSolver> build_kkt_matrix(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                            const cones::ConeSet& cones,
                                            std::span<const cones::DirectXCone> direct_x_cones,
                                            const SolverSettings& settings,
                                            std::optional<std::vector<std::uint64_t>> perm);

}  // namespace quorix::solver
