// The flat interface: result codes, the per-thread last error and its exact texts, getters, and the
// solver's own checks of sizes, patterns and caller-given states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "activeset/active_set_solver.hpp"
#include "activeset/flat_interface.hpp"

namespace quorix::activeset {
namespace {

// Turns the calling thread's last error into a string, with a null pointer shown as "<null>". The
// tests treat a null pointer from active_set_last_error as "no error recorded on this thread".
std::string last() {
  const char* e = active_set_last_error();
  return e == nullptr ? "<null>" : e;
}

// min ½x² − x subject to x ≤ 0.5 (and x + 0 ≤ b1 in a second row): x = 0.5, z = (0.5, 0).
struct Tiny {
  // These are CSR row offsets and column indices. P is 1×1 with its one entry at (0,0). A has two
  // rows, each with a single entry in column 0, so n = 1 and m = 2.
  std::vector<std::int64_t> Pro{0, 1}, Pci{0}, Aro{0, 1, 2}, Aci{0, 0};
  ActiveSetSolver* h = nullptr;
  // batch defaults to 2, so 1 is the last valid batch index. grad is passed straight to create;
  // EachFailureLeavesItsOwnText passes 0 so that both backward calls are refused.
  explicit Tiny(std::uint64_t batch = 2, std::int32_t grad = 1) {
    // The two arguments after A's nonzero count (0 and 2) are cone dimensions that must sum to m.
    // A failing create below quotes "1 + 0 = 1, expected 2" for the values 1, 0. Passing nullptr
    // settings here leaves settings at their defaults.
    EXPECT_EQ(active_set_create(&h, 1, 2, batch, Pro.data(), Pci.data(), 1, Aro.data(), Aci.data(), 2, 0, 2, nullptr,
                                grad, 0),
              ActiveSetResult::Ok);
  }
  // active_set_destroy returns a pointer, and CodesAndTexts checks that it returns nullptr when
  // given nullptr.
  ~Tiny() { active_set_destroy(h); }
};

TEST(FlatInterface, CodesAndTexts) {
  // The last error is kept per thread, so a thread that has made no call yet must read null.
  std::thread([] { EXPECT_EQ(active_set_last_error(), nullptr); }).join();  // a fresh thread
  Tiny t;
  ActiveSetSolution sol{};
  ActiveSetGradients grad{};
  ActiveSetBackwardStateView view{};
  // time starts at −1, so the later check that it equals 0.0 shows that get_solve_time really
  // wrote it.
  double time = -1.0;
  const double P[] = {1.0}, A[] = {1.0, 1.0}, q[] = {-1.0, -1.0}, b[] = {0.5, 3.0, 0.5, 3.0};
  // Each case pairs a call with its expected code and the exact text it must leave. The code is 1
  // for argument errors and 99 for calls made in the wrong solver state.
  struct Case {
    std::function<std::int32_t()> call;
    std::int32_t expected;
    const char* text;
  };
  // The calls on t.h run before setup. That is why solve, warm start and backward fail with the
  // "before setup"/"before solve" texts.
  const Case cases[] = {
      {[&] { return active_set_create(nullptr, 1, 1, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 1, nullptr, 0, 0); }, 1,
       "solver_out is NULL"},
      {[&] { return active_set_solve(t.h, q, b); }, 99, "ActiveSetSolver::solve() called before setup()"},
      {[&] { return active_set_solve_warm_start(t.h, q, b, nullptr, b, b); }, 99,
       "ActiveSetSolver::solve_warm_start() called before setup()"},
      {[&] { return active_set_backward(t.h, q, b, b); }, 99, "ActiveSetSolver::backward() called before solve()."},
      {[&] { return active_set_setup(nullptr, P, A, 1); }, 1, "solver is NULL"},
      {[&] { return active_set_solve(nullptr, q, b); }, 1, "solver is NULL"},
      {[&] { return active_set_solve_warm_start(nullptr, q, b, q, b, b); }, 1, "solver is NULL"},
      {[&] { return active_set_backward(nullptr, q, b, b); }, 1, "solver is NULL"},
      {[&] { return active_set_backward_with_data(nullptr, q, b, b, P, A, 1, q, b, q, b, b, P, P, nullptr, nullptr, nullptr,
                                     nullptr, b); },
       1, "solver is NULL"},
      {[&] { return active_set_get_solution(t.h, 0, nullptr); }, 1, "solver or sol is NULL"},
      {[&] { return active_set_get_solution(t.h, 7, nullptr); }, 1, "solver or sol is NULL"},
      {[&] { return active_set_get_solution(t.h, -1, &sol); }, 1, "batch_idx out of range"},
      {[&] { return active_set_get_solution(t.h, 2, &sol); }, 1, "batch_idx out of range"},
      {[&] { return active_set_get_solve_time(nullptr, &time); }, 1, "solver or time_out is NULL"},
      {[&] { return active_set_get_gradients(t.h, 0, nullptr); }, 1, "solver or grad is NULL"},
      {[&] { return active_set_get_gradients(t.h, 2, &grad); }, 1, "batch_idx out of range"},
      {[&] { return active_set_get_backward_state(nullptr, 0, &view); }, 1, "solver or state is NULL"},
      {[&] { return active_set_get_backward_state(t.h, -1, &view); }, 1, "batch_idx out of range"},
  };
  // Every failing call must replace the per-thread text. A stale text left by the previous case
  // would therefore fail the second check.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.text;
    EXPECT_EQ(last(), c.text);
  }
  // Reading the error does not clear it: the last case's text is still there after the loop.
  EXPECT_EQ(last(), "batch_idx out of range");
  // A fresh solver: solve time 0, empty backward states (null pointers), and success clears the text.
  EXPECT_EQ(active_set_get_solve_time(t.h, &time), 0);
  EXPECT_EQ(time, 0.0);
  EXPECT_EQ(active_set_last_error(), nullptr);
  EXPECT_EQ(active_set_get_backward_state(t.h, 1, &view), 0);
  EXPECT_TRUE(view.rinv == nullptr && view.rinv_diag == nullptr && view.ws == nullptr && view.sense == nullptr &&
              view.lam_star == nullptr && view.n_active == 0 && view.use_rinv_diag == 0);
  EXPECT_EQ(active_set_get_solution(t.h, 1, &sol), 0);  // batch_size − 1 is in range
  EXPECT_EQ(active_set_destroy(nullptr), nullptr);
}

// Built without gradients (grad = 0), so both backward entry points return 99 with their own
// texts, even on all-zero inputs.
TEST(FlatInterface, EachFailureLeavesItsOwnText) {
  Tiny t(2, 0);
  const double v[] = {0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(active_set_backward(t.h, v, v, v), 99);
  EXPECT_EQ(last(), "ActiveSetSolver::backward() requires enable_grad=True at construction.");
  EXPECT_EQ(active_set_backward_with_data(t.h, v, v, v, v, v, 1, v, v, v, v, v, v, v, nullptr, nullptr, nullptr,
                                          nullptr, v),
            99);
  EXPECT_EQ(last(), "ActiveSetSolver::backward_with_data() requires enable_grad=True at construction.");
  // h is seeded with a non-null value, so the following check shows that a failed create writes
  // null to the out-parameter.
  ActiveSetSolver* h = reinterpret_cast<ActiveSetSolver*>(1);
  // One row with one entry in column 0. This pattern is reused for both P and A in the failing
  // creates below.
  std::vector<std::int64_t> ro{0, 1}, ci{0};
  // m = 2 while the cone dimensions 1 and 0 sum to 1.
  EXPECT_EQ(active_set_create(&h, 1, 2, 1, ro.data(), ci.data(), 1, ro.data(), ci.data(), 1, 1, 0, nullptr, 0, 0),
            1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(last(), "ActiveSetSolver: Total cone dimensions must equal m. Got 1 + 0 = 1, expected 2");
  // Patterns are checked before anything is read through them.
  std::vector<std::int64_t> bad_cols{5};
  // With n = 1, P's only entry is placed in column 5.
  EXPECT_EQ(active_set_create(&h, 1, 1, 1, ro.data(), bad_cols.data(), 1, ro.data(), ci.data(), 1, 0, 1, nullptr, 0, 0),
            1);
  EXPECT_EQ(last(), "P_col_indices[0] = 5 is outside [0, 1)");
  EXPECT_EQ(active_set_create(&h, 1, 1, 1, nullptr, ci.data(), 1, ro.data(), ci.data(), 1, 0, 1, nullptr, 0, 0), 1);
  EXPECT_EQ(last(), "P_row_offsets is NULL");
  // n = 2^40 = 1099511627776, which is above the bound 2147483646 quoted in the text.
  EXPECT_EQ(active_set_create(&h, 1ull << 40, 1, 1, ro.data(), ci.data(), 1, ro.data(), ci.data(), 1, 0, 1, nullptr,
                              0, 0),
            1);
  EXPECT_EQ(last(), "n must lie in [0, 2147483646], got 1099511627776");
  // default_settings fills and returns the struct it is given, and returns null for null.
  ActiveSetSettings s{};
  EXPECT_EQ(active_set_default_settings(nullptr), nullptr);
  EXPECT_EQ(active_set_default_settings(&s), &s);
  EXPECT_EQ(s.iter_limit, 10000);
  EXPECT_EQ(s.diff_smoothing_mu, 1e-4);
  s.diff_smoothing_mu = std::nan("");
  // Unlike the neighbouring creates, this one passes grad = 1, and the NaN is reported as "nan".
  EXPECT_EQ(active_set_create(&h, 1, 1, 1, ro.data(), ci.data(), 1, ro.data(), ci.data(), 1, 0, 1, &s, 1, 0), 1);
  EXPECT_EQ(last(), "diff_smoothing_mu must be positive, got nan");
  // Settings outside their working range are refused as arguments, naming the key.
  active_set_default_settings(&s);
  s.primal_tol = HUGE_VAL;
  EXPECT_EQ(active_set_create(&h, 1, 1, 1, ro.data(), ci.data(), 1, ro.data(), ci.data(), 1, 0, 1, &s, 0, 0), 1);
  EXPECT_EQ(last(), "primal_tol must lie in [1e-09, 0.001], got inf");
  active_set_default_settings(&s);
  s.cycle_tol = -1;
  EXPECT_EQ(active_set_create(&h, 1, 1, 1, ro.data(), ci.data(), 1, ro.data(), ci.data(), 1, 0, 1, &s, 0, 0), 1);
  EXPECT_EQ(last(), "cycle_tol must be non-negative, got -1");
  // A batch that cannot fit is refused before anything is allocated for it.
  EXPECT_EQ(active_set_create(&h, 1, 1, 1ull << 40, ro.data(), ci.data(), 1, ro.data(), ci.data(), 1, 0, 1, nullptr,
                              0, 0),
            99);
  EXPECT_EQ(h, nullptr);
  // rfind(prefix, 0) == 0 checks only that the text starts with the prefix; the byte count that
  // follows is not checked.
  EXPECT_EQ(last().rfind("Out of memory: ActiveSetSolver: batch_size = 1099511627776 with n = 1, m = 1 needs ", 0), 0u)
      << last();
}

TEST(FlatInterface, SolveGettersAndCheckedStates) {
  Tiny t;
  // q and b hold both problems back to back: q = −1 and b = (0.5, 3.0) for each problem.
  // Unconstrained, ½x² − x is minimised at x = 1. Row 0 caps x at 0.5, so z0 = 1 − 0.5 = 0.5, s1 =
  // 3 − 0.5 = 2.5 and obj = 0.125 − 0.5 = −0.375.
  const double P[] = {1.0}, A[] = {1.0, 1.0}, q[] = {-1.0, -1.0}, b[] = {0.5, 3.0, 0.5, 3.0};
  ASSERT_EQ(active_set_setup(t.h, P, A, 1), 0);
  ASSERT_EQ(active_set_solve(t.h, q, b), 0);
  ActiveSetSolution sol{};
  ASSERT_EQ(active_set_get_solution(t.h, 1, &sol), 0);
  // The test expects status 1 for this solved problem.
  EXPECT_EQ(sol.status, 1);
  EXPECT_DOUBLE_EQ(sol.x[0], 0.5);
  EXPECT_DOUBLE_EQ(sol.z[0], 0.5);
  EXPECT_EQ(sol.z[1], 0.0);
  EXPECT_DOUBLE_EQ(sol.s[1], 2.5);
  EXPECT_DOUBLE_EQ(sol.obj_val, -0.375);
  const double dx[] = {1.0, 1.0}, zeros[] = {0.0, 0.0, 0.0, 0.0};
  // dx = 1 for each problem, with zero upstream for s and z. Since x equals b0 while row 0 is
  // active, dx/db0 = 1 and dx/dq = 0.
  ASSERT_EQ(active_set_backward(t.h, dx, zeros, zeros), 0);
  ActiveSetGradients g{};
  ASSERT_EQ(active_set_get_gradients(t.h, 1, &g), 0);
  EXPECT_NEAR(g.db[0], 1.0, 1e-10);  // x = b₀ while the row is active
  EXPECT_NEAR(g.dq[0], 0.0, 1e-10);
  // Caller-given states are checked: an n_active beyond min(m, n), a working-set row outside [0, m).
  const double rinv[] = {1.0, 1.0}, lam[] = {0.5, 0.0, 0.5, 0.0}, x[] = {0.5, 0.5};
  const std::int32_t diag[] = {0, 0}, sense[] = {1, 0, 1, 0};
  // too_many gives problem 1 n_active = 2, which is above min(m, n) = 1. ws_bad puts −3 in problem
  // 1's second slot (ws[1]), while the valid arrays keep rows within [0, 2).
  const std::int32_t too_many[] = {1, 2}, ws_ok[] = {0, 0, 0, 0}, ws_bad[] = {0, 0, 0, -3}, one[] = {1, 1};
  EXPECT_EQ(active_set_backward_with_data(t.h, dx, zeros, zeros, P, A, 1, q, b, x, lam, b, rinv, rinv, diag,
                                          too_many, ws_ok, sense, lam),
            1);
  EXPECT_EQ(last(), "backward state 1: n_active = 2 is outside [0, min(m, n) = 1]");
  EXPECT_EQ(active_set_backward_with_data(t.h, dx, zeros, zeros, P, A, 1, q, b, x, lam, b, rinv, rinv, diag, one,
                                          ws_bad, sense, lam),
            1);
  EXPECT_EQ(last(), "backward state 1: ws[1] = -3 is outside [0, m = 2)");
  // With valid states the call succeeds, and g.db[0] is read again afterwards and still equals 1.
  ASSERT_EQ(active_set_backward_with_data(t.h, dx, zeros, zeros, P, A, 1, q, b, x, lam, b, rinv, rinv, diag, one,
                                          ws_ok, sense, lam),
            0);
  EXPECT_NEAR(g.db[0], 1.0, 1e-10);
}

}  // namespace
}  // namespace quorix::activeset
