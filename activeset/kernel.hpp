// activeset/kernel.hpp — the dense dual active-set kernel: one convex QP
//   minimise ½xᵀPx + qᵀx  subject to  lower_i ≤ A_i·x ≤ upper_i,
// solved entirely inside a preallocated workspace (no allocation while it runs, no shared state),
// so that the problems of a batch can run on different threads.
//
// The kernel works in the variables u = R·x + R⁻ᵀq with P = RᵀR: the objective becomes ½|u|² up to a
// constant, every row becomes a unit-length row M_i = ρ_i·A_i·R⁻¹, and the dual iterate is a set of
// multipliers on a working set W with u = −Σ_W λ_j·M_j. An LDLᵀ factor of M_W·M_Wᵀ is updated one row
// at a time while the most violated row is added or a row whose multiplier would change sign leaves.
#pragma once

#include <cstdint>
#include <vector>

namespace quorix::activeset {

// Bits of a row's flag word (`sense`).
struct ConstraintFlag {
  static constexpr std::int32_t Active = 1;     // in the working set
  static constexpr std::int32_t AtLower = 2;    // its active bound is the lower one (multiplier ≤ 0)
  static constexpr std::int32_t Immutable = 4;  // an equality row (also Active), or a row that vanished
};

// Codes of the kernel operations.
struct ActiveSetExit {
  enum : int {
    Optimal = 1,          // no row violated beyond primal_tol, multipliers dual feasible
    Prepared = 0,         // prepare_workspace succeeded
    Infeasible = -1,      // crossed bounds, vanishing row excluding 0, unbounded dual, fval too large
    Cycling = -2,         // no progress even after the one rebuild of the solve
    IterationLimit = -4,  // iteration counter reached iter_limit
    NotConvex = -5,       // a Cholesky pivot of P stayed ≤ zero_tol after regularisation
    Overdetermined = -6,  // kept for its code: dependent equality rows now stay as ordinary rows
    TimeLimit = -7,       // time_limit elapsed
  };
};

struct ActiveSetKernelSettings {
  double primal_tol = 1e-6;               // violation tolerance of a row; bound-crossing tolerance
  double dual_tol = 1e-12;                // sign tolerance of multipliers in the ratio test
  double zero_tol = 1e-11;                // equality gap, off-diagonal test of P, pivot floor, vanishing row
  double pivot_tol = 1e-6;                // small pivot: reorder the factor, refine at the optimum
  double progress_tol = 1e-14;            // least increase of fval that counts as progress
  double dependent_pivot_tol = 3.7e-11;   // a new row whose pivot is below this is dependent
  double refactor_pivot_tol = 1e-9;       // smallest pivot at the optimum that asks for a rebuild
  double hessian_regularization = 1e-6;   // added once to a pivot of P that is not above zero_tol
  double fval_bound = 1e30;               // ½·fval beyond this: infeasible
  std::int32_t iter_limit = 10000;
  double time_limit = 1e30;               // seconds; inactive at 1e29 and above
  std::int32_t cycle_tol = 10;            // stalled additions tolerated
  std::int32_t smoothed = 0;              // 1: smoothed differentiation (backward pass only)
  double diff_smoothing_mu = 1e-4;        // smoothing parameter (backward pass only)
};

// callback(iteration, n_active, added, dropped, user_data, fval), on the solving thread.
using IterationCallback = void (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, void*, double);

// All state of one problem. The views point into the owned buffers below, so a workspace is neither
// copied nor moved; it is sized once by resize() and reused by every solve of its problem.
struct ActiveSetWorkspace {
  std::int32_t n = 0, m = 0;

  double* M = nullptr;          // m × n row-major: transformed, normalised rows
  double* rinv = nullptr;       // packed R⁻¹ (upper triangle by rows), or null
  double* rinv_diag = nullptr;  // n entries 1/√P_kk when P is diagonal, or null (same buffer as rinv)
  double* v = nullptr;          // n: R⁻ᵀq
  double* upper = nullptr;      // m: transformed upper bounds
  double* lower = nullptr;      // m: transformed lower bounds
  std::int32_t* sense = nullptr;  // m ConstraintFlag words
  double* row_scale = nullptr;  // m: ρ_i = 1/|A_i·R⁻¹|
  double* x = nullptr;          // n: primal solution (recover_primal)
  double* u = nullptr;          // n: transformed primal point
  double* lam = nullptr;        // m: multipliers of the current dual point, by working-set position
  double* lam_star = nullptr;   // m: multipliers of the candidate point; views swapped with lam
  double* L = nullptr;          // packed unit lower factor: row r at r(r+1)/2 holds L[r][0..r−1]
  double* D = nullptr;          // m pivots
  double* fwd = nullptr;        // m: forward substitution, reused below reuse_pos
  double* fwd_scaled = nullptr; // m: fwd / D
  std::int32_t* ws = nullptr;   // m+1: working set, by position

  std::int32_t n_active = 0;
  std::int32_t pending_pos = -1;  // position of a linearly dependent row, −1 for none
  std::int32_t reuse_pos = 0;     // first position whose forward substitution must be redone

  double fval = 0.0;              // |u|² of the current dual point
  std::int32_t iterations = 0;    // of the last active_set_iterate

  std::int32_t* reg_marks = nullptr;  // n: 1 where a pivot of P was regularised
  std::int32_t reg_count = 0;

  ActiveSetKernelSettings settings;
  IterationCallback callback = nullptr;
  void* user_data = nullptr;

  ActiveSetWorkspace() = default;
  ActiveSetWorkspace(const ActiveSetWorkspace&) = delete;
  ActiveSetWorkspace& operator=(const ActiveSetWorkspace&) = delete;

  // Sizes every buffer for (n, m) (new entries 0, new row scales 1.0) and points every view at the
  // start of its buffer (rinv set, rinv_diag null). Throws only std::bad_alloc / std::length_error.
  void resize(std::int32_t n_, std::int32_t m_);

 private:
  std::vector<double> M_buf_, factor_buf_, v_buf_, upper_buf_, lower_buf_;
  std::vector<std::int32_t> sense_buf_;
  std::vector<double> row_scale_buf_, x_buf_, u_buf_, lam_buf_, lam_star_buf_, L_buf_, D_buf_, fwd_buf_,
      fwd_scaled_buf_;
  std::vector<std::int32_t> ws_buf_, reg_marks_buf_;
};

// Before it: the caller resets the counters (n_active 0, pending_pos −1, reuse_pos 0, fval 0,
// iterations 0), zeroes lam, lam_star and u, clears every flag word and writes the raw bounds into
// the workspace's own upper and lower, which are transformed in place. P n × n and A m × n row-major.
// Returns 0, Infeasible or NotConvex. An equality row that depends on earlier ones does not enter
// the working set: it stays an ordinary row with equal bounds.
int prepare_workspace(ActiveSetWorkspace& w, const double* P, const double* q, const double* A, double* upper,
                      double* lower);
// Puts row i into the working set with initial multiplier lam0 (warm starts use +1).
void add_constraint(ActiveSetWorkspace& w, std::int32_t i, double lam0);
// Optimal, Infeasible, Cycling, IterationLimit or TimeLimit; sets `iterations`.
int active_set_iterate(ActiveSetWorkspace& w);
// After Optimal: writes x and expresses lam_star for the rows before normalisation.
void recover_primal(ActiveSetWorkspace& w);

// Σ a_i·b_i over n entries (a fixed grouping of four partial sums); 0 for n ≤ 0.
double dense_dot(const double* a, const double* b, std::int64_t n);

}  // namespace quorix::activeset
