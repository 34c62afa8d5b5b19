// solver/kkt_solver.hpp — the object that owns the assembled KKT matrix K, its position maps and
// the LDL backend: per-iteration value refresh and refactorisation, right-hand side, and solves
// with iterative refinement against the unregularised K.
#pragma once

#include <chrono>
#include <cstdint>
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

class KktSolver {
 public:
  virtual ~KktSolver() = default;
  virtual linalg::LinearSolverInfo linear_solver_info() const = 0;
  // Writes the cones' scaling blocks (as −H), the pivot signs and the static regularisation, then
  // refactors. False when the factorisation fails (K and the backend keep the values written).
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

  // The instant at which a solve's time limit runs out; once it has passed, solve() stops refining
  // and keeps the solution it has. None by default; solve_ipm sets it for the length of a solve.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

 protected:
  bool past_deadline() const { return deadline_ && std::chrono::steady_clock::now() > *deadline_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class DirectLdlKktSolver final : public KktSolver {
 public:
  // Takes the assembled layout; `ldl` was built on layout.K and `signs`.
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

  // Read-only views for diagnostics and tests.
  const linalg::CscMatrix& kkt() const { return kkt_; }  // diagonal always unregularised
  const linalg::PositionMap& p_map() const { return p_map_; }
  const linalg::PositionMap& a_map() const { return a_map_; }
  const linalg::PositionMap& h_map() const { return h_map_; }
  const linalg::PositionMap& diag_map() const { return diag_map_; }
  std::span<const std::int8_t> signs() const { return signs_; }
  // The regularised diagonal handed to the backend at the latest update (length N); valid until
  // the next solve, which reuses the buffer.
  std::span<const double> regularized_diagonal() const { return sol2_; }

 private:
  // Writes the static regularisation into the backend only, refactors, and leaves K unregularised.
  bool refactor_regularized(const SolverSettings& settings);
  // Max-abs norm of rhs − K·x into work_; NaN when any entry is NaN.
  double residual_norm(std::span<const double> x);

  std::vector<double> sol_;   // N: latest solution
  std::vector<double> rhs_;   // N: latest right-hand side
  std::vector<double> work_;  // N: refinement residual; unregularised diagonal during update
  std::vector<double> sol2_;  // N: refinement candidate; regularised diagonal during update
  linalg::PositionMap p_map_, a_map_, h_map_, diag_map_;
  std::vector<std::int8_t> signs_;  // N: expected pivot signs
  std::vector<double> h_values_;    // stored H values of the cone set, negated after update
  linalg::CscMatrix kkt_;
  std::unique_ptr<linalg::LdlSolver> ldl_;  // holds the regularised values and the factor
  std::uint64_t m_ = 0;
  std::uint64_t n_ = 0;
  std::uint64_t p_ = 0;  // expansion columns
};

// Picks the backend from direct_solve_method and builds it on the assembled K with its signs and
// the ordering of kkt_ordering. Stops with "Indirect and other solve strategies not yet
// supported." when direct_kkt_solver is false.
std::unique_ptr<KktSolver> build_kkt_matrix(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                            const cones::ConeSet& cones, const SolverSettings& settings,
                                            std::optional<std::vector<std::uint64_t>> perm);

}  // namespace quorix::solver
