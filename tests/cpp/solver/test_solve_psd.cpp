// A PSD problem with a closed-form optimum through the interior-point loop, on every LDL backend:
// min ⟨C, X⟩ s.t. trace X = 1, X ⪰ 0 has the value λ_min(C). C = Q·diag(d)·Qᵀ with a Householder
// Q, so the expected value is min(d) without any eigen-solver. Order 3 runs the closed-form
// decompositions, order 8 the LAPACK ones; the residuals are recomputed from x, s, z.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "linalg/dense_matrix.hpp"
#include "solver/default_solver.hpp"
#include "support/param_name.hpp"
#include "support/qp_fixtures.hpp"
#include "support/system_blas_lapack.hpp"

namespace quorix::solver {
namespace {

using linalg::DenseMatrix;

class SolvePsd : public ::testing::TestWithParam<std::tuple<std::size_t, std::string>> {
 protected:
  void SetUp() override { testing::publish_system_blas_lapack(); }
};

TEST_P(SolvePsd, SmallestEigenvalueByTraceConstraint) {
  const auto& [n, method] = GetParam();
  const std::size_t m = linalg::triangle_numel(n);
  // C = (I − 2vvᵀ/vᵀv)·diag(d)·(I − 2vvᵀ/vᵀv).
  std::vector<double> v(n), d(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = 1.0 + static_cast<double>(i % 3) - 0.3 * static_cast<double>(i);
    d[i] = std::cos(1.7 * static_cast<double>(i) + 0.4) * 3.0;
  }
  double vv = 0.0;
  for (double x : v) vv += x * x;
  DenseMatrix Q = DenseMatrix::identity(n), C = DenseMatrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) Q(i, j) -= 2.0 * v[i] * v[j] / vv;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) C(i, j) += Q(i, k) * d[k] * Q(j, k);
  std::vector<double> q(m), unit(m);
  linalg::mat_to_svec(q, C);
  linalg::mat_to_svec(unit, DenseMatrix::identity(n));

  // Rows: trace X = 1 (zero cone), then s = svec(X) (A = −I).
  std::vector<std::vector<double>> rows(m + 1, std::vector<double>(m, 0.0));
  rows[0] = unit;
  for (std::size_t i = 0; i < m; ++i) rows[i + 1][i] = -1.0;
  std::vector<double> b(m + 1, 0.0);
  b[0] = 1.0;
  SolverSettings settings = default_solver_settings();
  settings.verbose = false;
  settings.direct_solve_method = method;
  const std::vector<cones::SupportedConeT> cone_list = {cones::ZeroConeT{1}, cones::PSDTriangleConeT{n}};
  auto made = new_default_solver(linalg::CscMatrix::spalloc(m, m, 0), q, testing::dense_to_csc(rows), b, cone_list,
                                 {}, settings);
  ASSERT_TRUE(made.has_value());
  DefaultSolver s = std::move(made).value();
  solve_ipm(s);
  ASSERT_EQ(s.solution.status, static_cast<std::uint32_t>(SolverStatus::Solved));
  EXPECT_NEAR(s.solution.obj_val, *std::min_element(d.begin(), d.end()), 1e-7);

  const auto& x = s.solution.x;
  const auto& sl = s.solution.s;
  const auto& z = s.solution.z;
  double trace = 0.0, r_dual = 0.0, qx = 0.0, bz = z[0];
  for (std::size_t i = 0; i < m; ++i) {
    trace += unit[i] * x[i];
    EXPECT_NEAR(sl[i + 1], x[i], 1e-8);                      // A x + s = b on the PSD rows
    r_dual = std::fmax(r_dual, std::fabs(q[i] + unit[i] * z[0] - z[i + 1]));  // q + Aᵀz = 0
    qx += q[i] * x[i];
  }
  EXPECT_NEAR(trace, 1.0, 1e-8);
  // The solver stops on residuals relative to the data's size (entries of C up to about 3).
  EXPECT_LT(r_dual, 1e-8 * (1.0 + 3.0));
  EXPECT_NEAR(qx, -bz, 1e-7);  // zero duality gap
}

INSTANTIATE_TEST_SUITE_P(OrdersAndBackends, SolvePsd,
                         ::testing::Combine(::testing::Values(3, 8), ::testing::Values("qdldl", "sldl", "sldl-nt")),
                         [](const auto& tp) {
                           std::string name = "order_";
                           name += std::to_string(std::get<0>(tp.param));
                           name += '_';
                           name += std::get<1>(tp.param);
                           return testing::param_name(name);
                         });

}  // namespace
}  // namespace quorix::solver
