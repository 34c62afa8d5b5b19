// The backward pass from C++: the layout of the derivative matrix, the automatic method's choice,
// the cached factorisation against the one-off one, the smoothing iterations and the batch
// backward state. Gradient values against central differences are tested from Python
// (tests/python/test_backward.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cones/cone.hpp"
#include "diff/backward.hpp"
#include "diff/derivative_matrix.hpp"
#include "diff/face_checks.hpp"
#include "diff/gradient_assembly.hpp"
#include "solver/backward_state.hpp"
#include "support/dense_reference.hpp"
#include "support/qp_fixtures.hpp"
#include "support/system_blas_lapack.hpp"

namespace qc = quorix::cones;
namespace qd = quorix::diff;
namespace qs = quorix::solver;
using quorix::testing::dense_to_csc;
using quorix::testing::dense_to_csc_upper;
using Vec = std::vector<double>;

namespace {

// min ½xᵀPx + qᵀx over a zero row, two nonnegative rows and a three-row second-order cone, with
// the optimum strictly complementary: x* = (1, 0.5, −0.5), s* = (0, 0, 1 | 1, 0.6, 0.8),
// z* = (0.3, 1, 0 | 2, −1.2, −1.6); q follows from stationarity.
struct Problem {
  quorix::linalg::CscMatrix P = dense_to_csc_upper({{2.0, 0.5, 0.0}, {0.5, 3.0, 0.0}, {0.0, 0.0, 1.0}});
  quorix::linalg::CscMatrix A = dense_to_csc({{1.0, 1.0, 0.0},
                                              {0.0, 1.0, 1.0},
                                              {1.0, 0.0, 1.0},
                                              {-1.0, 0.0, 0.0},
                                              {0.0, -1.0, 0.0},
                                              {0.0, 0.0, -1.0}});
  Vec x{1.0, 0.5, -0.5}, s{0.0, 0.0, 1.0, 1.0, 0.6, 0.8}, z{0.3, 1.0, 0.0, 2.0, -1.2, -1.6};
  std::vector<qc::SupportedConeT> cones{qc::ZeroConeT{1}, qc::NonnegativeConeT{2}, qc::SecondOrderConeT{3}};
  Vec q() const {
    const std::vector<std::vector<double>> Pd{{2.0, 0.5, 0.0}, {0.5, 3.0, 0.0}, {0.0, 0.0, 1.0}};
    const std::vector<std::vector<double>> Ad{{1, 1, 0}, {0, 1, 1}, {1, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    Vec out(3, 0.0);
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) out[i] -= Pd[i][j] * x[j];
      for (std::size_t k = 0; k < 6; ++k) out[i] -= Ad[k][i] * z[k];
    }
    return out;
  }
  Vec b() const {
    Vec out(s);
    for (std::uint64_t j = 0; j < A.n; ++j)
      for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) out[A.rowval[k]] += A.nzval[k] * x[j];
    return out;
  }
  qs::DefaultSolver solver(qs::SolverSettings st = {}, std::vector<qc::SupportedXConeT> dir = {}) const {
    st.verbose = false;
    st.tol_gap_abs = st.tol_gap_rel = st.tol_feas = 1e-10;
    auto built = qs::new_default_solver(P, q(), A, b(), cones, dir, st);
    EXPECT_TRUE(built.has_value());
    return std::move(built).value();
  }
};

qs::DefaultSolver solved(qs::SolverSettings st = {}) {
  qs::DefaultSolver s = Problem().solver(st);
  qs::solve_ipm(s);
  EXPECT_EQ(s.info.status, static_cast<std::uint32_t>(qs::SolverStatus::Solved));
  return s;
}

const Vec kDx{1.0, -0.5, 0.25}, kDs{0.1, 0.2, -0.3, 0.4, 0.0, 0.5}, kDz{1.0, 0.0, -1.0, 0.5, 0.5, -0.25};

TEST(DerivativeMatrix, LayoutOfColumns) {
  const Problem p;
  const std::size_t n = 3, m = 6;
  const auto blocks = qc::cone_derivative_blocks(p.s, p.z, p.cones, false, 0.0);
  const qd::EmbeddingColumn col = qd::build_embedding_column(p.P, p.q(), p.b(), p.x);
  const Vec g(n + 2 * m + 1, 1.0);
  const qd::DerivativeSystem sys = qd::build_derivative_matrix(p.P, p.A, p.q(), p.b(), p.cones, blocks, {}, {}, col, g, true);
  const std::size_t N = n + 2 * m + 1 + 2;  // the second-order cone adds two auxiliary indices
  ASSERT_EQ(sys.K.n, 2 * N);
  for (std::size_t j = 0; j < N; ++j) {
    ASSERT_EQ(sys.K.colptr[j + 1] - sys.K.colptr[j], 1u);
    EXPECT_EQ(sys.K.rowval[sys.K.colptr[j]], j);
  }
  for (std::size_t c = 0; c < N; ++c) {
    const std::uint64_t last = sys.K.colptr[N + c + 1] - 1;
    EXPECT_EQ(sys.K.rowval[last], N + c);
    EXPECT_EQ(sys.K.nzval[last], -qd::kDerivativeRegularization);
    for (std::uint64_t k = sys.K.colptr[N + c] + 1; k <= last; ++k) EXPECT_LT(sys.K.rowval[k - 1], sys.K.rowval[k]);
  }
  // The slack column of the cone's first element: (z row, −1), (s row, −diag), (E0, −u), (E1, −v).
  const auto& soc = std::get<qc::SocSparseBlock>(blocks[2]);
  const std::size_t c = n + m + 3, T = n + 2 * m;
  const std::uint64_t start = sys.K.colptr[N + c];
  ASSERT_EQ(sys.K.colptr[N + c + 1] - start, 5u);
  EXPECT_EQ(sys.K.rowval[start], n + 3);
  EXPECT_EQ(sys.K.nzval[start], -1.0);
  EXPECT_EQ(sys.K.rowval[start + 1], c);
  EXPECT_EQ(sys.K.nzval[start + 1], -soc.diag[0]);
  EXPECT_EQ(sys.K.rowval[start + 2], T + 1);
  EXPECT_EQ(sys.K.nzval[start + 2], -soc.u[0]);
  EXPECT_EQ(sys.K.rowval[start + 3], T + 2);
  EXPECT_EQ(sys.K.nzval[start + 3], -soc.v[0]);
  // g lands in the second half for the backward pass, in the first for a pattern build.
  EXPECT_EQ(sys.rhs[N - 1], 0.0);
  EXPECT_EQ(sys.rhs[N], 1.0);
  const qd::DerivativeSystem front =
      qd::build_derivative_matrix(p.P, p.A, p.q(), p.b(), p.cones, blocks, {}, {}, col, g, false);
  EXPECT_EQ(front.rhs[0], 1.0);
  EXPECT_EQ(front.rhs[N], 0.0);
}

// The pattern depends on the blocks' kinds only: zero values (of P, q and the blocks) keep their entries.
TEST(DerivativeMatrix, PatternIndependentOfValues) {
  const Problem p;
  const Vec zeros_m(6, 0.0), zeros_n(3, 0.0);
  const auto at_solution = qc::cone_derivative_blocks(p.s, p.z, p.cones, false, 0.0);
  const auto at_zero = qc::cone_derivative_blocks(zeros_m, zeros_m, p.cones, false, 0.0);
  quorix::linalg::CscMatrix P0 = p.P;
  for (double& v : P0.nzval) v = 0.0;
  const Vec g(3 + 12 + 1, 0.0);
  const auto a = qd::build_derivative_matrix(p.P, p.A, p.q(), p.b(), p.cones, at_solution, {}, {},
                                             qd::build_embedding_column(p.P, p.q(), p.b(), p.x), g, true);
  const auto b = qd::build_derivative_matrix(P0, p.A, zeros_n, zeros_m, p.cones, at_zero, {}, {},
                                             qd::build_embedding_column(P0, zeros_n, zeros_m, zeros_n), g, false);
  EXPECT_EQ(a.K.colptr, b.K.colptr);
  EXPECT_EQ(a.K.rowval, b.K.rowval);
}

// B of the derivative system (its upper-right block in K) as a dense N × N matrix, row-major.
std::vector<Vec> derivative_B(const qd::DerivativeSystem& sys) {
  const std::size_t N = sys.K.n / 2;
  std::vector<Vec> B(N, Vec(N, 0.0));
  for (std::size_t c = 0; c < N; ++c) {
    for (std::uint64_t k = sys.K.colptr[N + c]; k < sys.K.colptr[N + c + 1]; ++k) {
      if (sys.K.rowval[k] < N) B[sys.K.rowval[k]][c] = sys.K.nzval[k];
    }
  }
  return B;
}

// A PSD cone's eigenbasis block expands into auxiliary indices whose elimination (the Schur
// complement of their block of B) leaves exactly the B of the dense Jacobian: the system solves for
// the same multipliers. Point: slack of rank 7 and dual of rank 1 on a cone of order 8, seeded.
TEST(DerivativeMatrix, PsdEigenBlockEliminatesToTheDenseJacobian) {
  quorix::testing::publish_system_blas_lapack();
  const std::size_t k = 8, m = k * (k + 1) / 2, n = 2;
  std::mt19937_64 rng(4711);
  std::normal_distribution<double> normal;
  // Slack of rank k − 1 and dual of rank 1 in one orthonormal basis (one seed, one basis).
  Vec slack_eigenvalues(k, 0.0), dual_eigenvalues(k, 0.0);
  for (std::size_t a = 1; a < k; ++a) slack_eigenvalues[a] = 1.0 + static_cast<double>(a);
  dual_eigenvalues[0] = 2.5;
  const Vec s = quorix::testing::svec_with_eigenvalues(slack_eigenvalues, 4711);
  const Vec z = quorix::testing::svec_with_eigenvalues(dual_eigenvalues, 4711);
  std::vector<std::vector<double>> Ad(m, std::vector<double>(n));
  for (auto& row : Ad) for (double& e : row) e = normal(rng);
  const auto A = dense_to_csc(Ad);
  const auto P = dense_to_csc_upper({{2.0, 0.3}, {0.3, 1.0}});
  const Vec qv{0.5, -1.0}, b(m, 0.25), x{0.3, -0.7};
  const std::vector<qc::SupportedConeT> cones{qc::PSDTriangleConeT{k}};
  const auto dense = qc::cone_derivative_blocks(s, z, cones, false, 0.0, false);
  const auto eigen = qc::cone_derivative_blocks(s, z, cones, false, 0.0, true);
  ASSERT_TRUE(std::holds_alternative<qc::DenseBlock>(dense[0]));
  ASSERT_TRUE(std::holds_alternative<qc::PsdEigenBlock>(eigen[0]));
  EXPECT_EQ(std::get<qc::PsdEigenBlock>(eigen[0]).side.size(), 1u);
  const qd::EmbeddingColumn col = qd::build_embedding_column(P, qv, b, x);
  const Vec g(n + 2 * m + 1, 0.0);
  const auto Bd = derivative_B(qd::build_derivative_matrix(P, A, qv, b, cones, dense, {}, {}, col, g, true));
  const auto Be = derivative_B(qd::build_derivative_matrix(P, A, qv, b, cones, eigen, {}, {}, col, g, true));
  const std::size_t N0 = Bd.size(), Na = Be.size() - N0;
  ASSERT_EQ(Na, 3 * k);
  // Schur complement B₁₁ − B₁₂·B₂₂⁻¹·B₂₁ by Gaussian elimination of the auxiliary block (partial pivoting).
  std::vector<Vec> M = Be;
  for (std::size_t p = N0; p < N0 + Na; ++p) {
    std::size_t piv = p;
    for (std::size_t r = p + 1; r < N0 + Na; ++r) {
      if (std::fabs(M[r][p]) > std::fabs(M[piv][p])) piv = r;
    }
    std::swap(M[p], M[piv]);
    ASSERT_GT(std::fabs(M[p][p]), 1e-12);
    for (std::size_t r = 0; r < N0 + Na; ++r) {
      if (r == p || M[r][p] == 0.0) continue;
      const double f = M[r][p] / M[p][p];
      for (std::size_t c = 0; c < N0 + Na; ++c) M[r][c] -= f * M[p][c];
    }
  }
  for (std::size_t r = 0; r < N0; ++r) {
    for (std::size_t c = 0; c < N0; ++c) EXPECT_NEAR(M[r][c], Bd[r][c], 1e-12) << r << ", " << c;
  }
}

TEST(Backward, AutomaticMethodChoice) {
  qs::DefaultSolver s = solved();
  using M = qs::DiffMethod;
  s.info.mu = 1e-6;
  EXPECT_EQ(qd::resolve_diff_method(s, M::Auto), M::Smoothed);
  s.info.mu = std::nextafter(1e-6, 0.0);
  EXPECT_EQ(qd::resolve_diff_method(s, M::Auto), M::Exact);
  s.info.mu = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(qd::resolve_diff_method(s, M::Auto), M::Exact);
  EXPECT_EQ(qd::resolve_diff_method(s, M::Smoothed), M::Smoothed);
  EXPECT_EQ(qd::resolve_diff_method(s, static_cast<M>(7)), M::Exact);

  // A cone without a smoothed block, slack or direct-x, keeps the automatic method exact.
  const Problem p;
  qs::SolverSettings st;
  st.verbose = false;
  for (auto dir : {std::vector<qc::SupportedXConeT>{qc::ExponentialXConeT{{0, 1, 2}}},
                   std::vector<qc::SupportedXConeT>{qc::PowerXConeT{{2, 1, 0}, 0.4}}}) {
    qs::DefaultSolver with_x = p.solver(st, dir);
    with_x.info.mu = 1.0;
    EXPECT_EQ(qd::resolve_diff_method(with_x, M::Auto), M::Exact);
  }
  qs::DefaultSolver exp_slack = [] {
    auto built = qs::new_default_solver(dense_to_csc_upper({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}), Vec{1, 1, 1},
                                        dense_to_csc({{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}), Vec{0, 0, 0},
                                        std::vector<qc::SupportedConeT>{qc::ExponentialConeT{}}, {}, {});
    return std::move(built).value();
  }();
  exp_slack.info.mu = 1.0;
  EXPECT_EQ(qd::resolve_diff_method(exp_slack, M::Auto), M::Exact);
}

// A cached factorisation (any backend) gives the one-off QDLDL pass's gradients, and stays reusable.
TEST(Backward, CachedFactorisationMatchesOneOff) {
  const qs::DefaultSolver s = solved();
  auto plain = qd::compute_gradients(s, kDx, kDs, kDz, {}, nullptr, qs::DiffMethod::Exact);
  ASSERT_TRUE(plain.has_value());
  for (const char* backend : {"qdldl", "sldl"}) {
    qd::BackwardLdlCache cache = qd::new_backward_ldl_cache(s, backend);
    for (int round = 0; round < 2; ++round) {
      auto cached = qd::compute_gradients(s, kDx, kDs, kDz, {}, &cache, qs::DiffMethod::Exact);
      ASSERT_TRUE(cached.has_value());
      for (std::size_t i = 0; i < plain->dq.size(); ++i) EXPECT_NEAR(cached->dq[i], plain->dq[i], 1e-10) << backend;
      for (std::size_t i = 0; i < plain->db.size(); ++i) EXPECT_NEAR(cached->db[i], plain->db[i], 1e-10) << backend;
      for (std::size_t i = 0; i < plain->dA.nzval.size(); ++i)
        EXPECT_NEAR(cached->dA.nzval[i], plain->dA.nzval[i], 1e-10) << backend;
      for (std::size_t i = 0; i < plain->dP.nzval.size(); ++i)
        EXPECT_NEAR(cached->dP.nzval[i], plain->dP.nzval[i], 1e-10) << backend;
    }
  }
}

// A decomposed problem without its undecomposed data kept has nothing to map its gradients back
// through: refused, not mixed.
TEST(Backward, RefusesAChordallyDecomposedProblem) {
  qs::DefaultSolver s = solved();
  s.data.chordal.emplace();
  auto g = qd::compute_gradients(s, kDx, kDs, kDz, {}, nullptr, qs::DiffMethod::Exact);
  ASSERT_FALSE(g.has_value());
  const auto* bad = std::get_if<qs::BadInputData>(&g.error().value);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->message, qd::kDecomposedBackwardText);
}

// The second look in other units is taken for a refusal of accuracy, never for an ambiguous reading: the
// kind travels with the refusal, whose text (the documented one, then why) the caller sees either way.
TEST(Backward, RefusalsCarryTheirKindBesideTheDocumentedText) {
  const std::pair<quorix::Unexpected<qs::SolverError>, qs::Refusal> cases[] = {
      {qd::inaccurate_gradients("relative residual 1e-3"), qs::Refusal::Accuracy},
      {qd::singular_reading(1e7), qs::Refusal::Accuracy},
      {qd::ambiguous_row(0.5), qs::Refusal::Ambiguity},
      {qd::ambiguous_reading("a cone's activity is ambiguous there"), qs::Refusal::Ambiguity},
      {qs::bad_input_data("P must be square"), qs::Refusal::None}};
  for (const auto& [refusal, kind] : cases) {
    const auto& bad = std::get<qs::BadInputData>(refusal.error.value);
    EXPECT_EQ(bad.refusal, kind) << bad.message;
    EXPECT_EQ(qd::is_inaccurate_gradients(refusal.error), kind != qs::Refusal::None) << bad.message;
  }
}

qs::SolverSettings with_gradients(qs::DiffMethod method) {
  qs::SolverSettings st;
  st.gradient_enabled = true;
  st.diff_method = method;
  return st;
}

// The smoothed iterate sits near complementarity diff_smoothing_mu; the answer is untouched, and
// exact-method or gradient-less solves smooth nothing.
TEST(Smoothing, RunsOnlyWhenAskedAndLeavesTheAnswer) {
  const qs::DefaultSolver plain = solved();
  EXPECT_FALSE(plain.smoothed_vars_valid);
  EXPECT_FALSE(solved(with_gradients(qs::DiffMethod::Exact)).smoothed_vars_valid);

  const qs::DefaultSolver s = solved(with_gradients(qs::DiffMethod::Auto));
  ASSERT_TRUE(s.smoothed_vars_valid);
  EXPECT_EQ(s.solution.x, plain.solution.x);
  EXPECT_EQ(s.solution.z, plain.solution.z);
  const qs::Variables& v = s.smoothed_vars;
  double sz = 0.0;
  for (std::size_t i = 0; i < v.s.size(); ++i) sz += v.s[i] * v.z[i];
  const double mu = (sz + v.tau * v.kappa) / static_cast<double>(s.cones.degree + 1);
  const double target = s.settings.diff_smoothing_mu * v.tau * v.tau;  // an unnormalised iterate scales μ by τ²
  EXPECT_GT(mu, 0.1 * target);
  EXPECT_LT(mu, 10.0 * target);

  // The smoothed pass on it stays finite and near the exact gradients.
  auto smooth = qd::compute_gradients(s, kDx, kDs, kDz, {}, nullptr, qs::DiffMethod::Smoothed);
  auto exact = qd::compute_gradients(s, kDx, kDs, kDz, {}, nullptr, qs::DiffMethod::Exact);
  ASSERT_TRUE(smooth.has_value() && exact.has_value());
  for (std::size_t i = 0; i < exact->dq.size(); ++i) {
    EXPECT_TRUE(std::isfinite(smooth->dq[i]));
    EXPECT_NEAR(smooth->dq[i], exact->dq[i], 0.05 * (1.0 + std::fabs(exact->dq[i])));
  }
}

// min ½‖x‖² + qᵀx with a nonnegative direct-x cone on x4 (direct-x cone 0) and a cone of `kind`
// (direct-x cone 1) on x0..x2 or x0..x3, beside no slack rows, one inactive nonnegative row, or a zero
// row x5 = −0.2 (the free optimum), two inactive nonnegative rows and an inactive second-order cone.
// Each cone's −q lies outside it, so the optimum sits on a smooth part of its boundary.
struct DirectXCase {
  const char* kind;
  qc::SupportedXConeT cone;
  Vec q;  // on x0..x3
};

std::vector<DirectXCase> direct_x_cases() {
  return {{"nonnegative", qc::NonnegativeXConeT{{0, 1, 2}}, {0.5, -0.6, 0.7, 0.1}},
          {"second-order", qc::SecondOrderXConeT{{0, 1, 2}}, {-1.0, -0.8, -1.5, 0.1}},
          {"exponential", qc::ExponentialXConeT{{0, 1, 2}}, {-1.0, -0.8, -1.5, 0.1}},
          {"power", qc::PowerXConeT{{0, 1, 2}, 0.4}, {-1.0, -0.8, -1.5, 0.1}},
          {"generalised power", qc::GenPowerXConeT{{0, 1, 2, 3}, {0.3, 0.7}, 2}, {-1.0, -0.8, -1.5, -0.5}},
          {"PSD", qc::PSDTriangleXConeT{{0, 1, 2}, 2}, {-1.0, -2.0, 0.5, 0.1}}};
}

struct SlackRows {
  std::vector<std::vector<double>> A;
  Vec b;
  std::vector<qc::SupportedConeT> cones;
};

std::vector<SlackRows> slack_row_sets() {
  const std::vector<double> e4{0, 0, 0, 0, 1, 0}, e5{0, 0, 0, 0, 0, 1};
  return {{{}, {}, {}},
          {{e5}, {10.0}, {qc::NonnegativeConeT{1}}},
          {{e5, e5, e4, {0, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0}, {0, -1, 0, 0, 0, 0}},
           {-0.2, 10.0, 10.0, 10.0, 0.0, 0.0},
           {qc::ZeroConeT{1}, qc::NonnegativeConeT{2}, qc::SecondOrderConeT{3}}}};
}

qs::DefaultSolver solved_direct_x(const DirectXCase& c, const SlackRows& rows, double q_shift, std::size_t j) {
  const std::size_t n = 6;
  std::vector<std::vector<double>> I(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) I[i][i] = 1.0;
  Vec q{c.q[0], c.q[1], c.q[2], c.q[3], -0.3, 0.2};
  q[j] += q_shift;
  quorix::linalg::CscMatrix A =
      rows.A.empty() ? quorix::linalg::CscMatrix::make(0, n, std::vector<std::uint64_t>(n + 1, 0), {}, {})
                     : dense_to_csc(rows.A);
  qs::SolverSettings st;
  st.verbose = false;
  st.tol_gap_abs = st.tol_gap_rel = st.tol_feas = 1e-10;
  const std::vector<qc::SupportedXConeT> dir{qc::NonnegativeXConeT{{4}}, c.cone};
  auto built = qs::new_default_solver(dense_to_csc_upper(I), q, A, rows.b, rows.cones, dir, st);
  EXPECT_TRUE(built.has_value()) << c.kind;
  qs::DefaultSolver s = std::move(built).value();
  qs::solve_ipm(s);
  EXPECT_EQ(s.info.status, static_cast<std::uint32_t>(qs::SolverStatus::Solved)) << c.kind;
  return s;
}

// Every direct-x kind, beside no, one and several slack cones: the backward pass (one-off and through
// a cached pattern) reads each auxiliary index from its own cone's block and gives dq = (∂x/∂q)ᵀdx,
// against central differences of tightly solved problems. With no slack rows the direct-x cone's
// auxiliary columns once read the (empty) slack-block list and crashed.
TEST(Backward, DirectXConesBesideAnySlackCones) {
  quorix::testing::publish_system_blas_lapack();
  const Vec dx{1.0, -0.5, 0.75, 0.25, 1.0, 0.0};
  const double h = 1e-2;  // the generalised power solves are good to about 1e-6 in x
  for (const DirectXCase& c : direct_x_cases()) {
    for (const SlackRows& rows : slack_row_sets()) {
      const qs::DefaultSolver s = solved_direct_x(c, rows, 0.0, 0);
      const std::size_t m = rows.b.size();
      const Vec zeros_m(m, 0.0);
      auto oneoff = qd::compute_gradients(s, dx, zeros_m, zeros_m, {}, nullptr, qs::DiffMethod::Exact);
      ASSERT_TRUE(oneoff.has_value()) << c.kind << ", m = " << m;
      qd::BackwardLdlCache cache = qd::new_backward_ldl_cache(s, "qdldl");
      auto cached = qd::compute_gradients(s, dx, zeros_m, zeros_m, {}, &cache, qs::DiffMethod::Exact);
      ASSERT_TRUE(cached.has_value()) << c.kind << ", m = " << m;
      for (std::size_t j = 0; j < 6; ++j) {
        const qs::DefaultSolver up = solved_direct_x(c, rows, h, j), down = solved_direct_x(c, rows, -h, j);
        double fd = 0.0;
        for (std::size_t i = 0; i < 6; ++i) fd += dx[i] * (up.solution.x[i] - down.solution.x[i]) / (2.0 * h);
        EXPECT_NEAR(oneoff->dq[j], fd, 1e-3 * (1.0 + std::fabs(fd))) << c.kind << ", m = " << m << ", q" << j;
        EXPECT_NEAR(cached->dq[j], oneoff->dq[j], 1e-9) << c.kind << ", m = " << m << ", q" << j;
      }
    }
  }
}

TEST(BatchBackwardState, CopiesTheSolvedProblem) {
  qs::DefaultSolver s = solved(with_gradients(qs::DiffMethod::Auto));
  const qs::BatchBackwardState st = qs::new_batch_backward_state(s);
  EXPECT_EQ(st.x, s.solution.x);
  EXPECT_EQ(st.z, s.solution.z);
  EXPECT_EQ(st.s, s.solution.s);
  EXPECT_TRUE(st.z_x.empty());
  EXPECT_EQ(st.D, s.data.equilibration.D);
  EXPECT_EQ(st.Einv, s.data.equilibration.Einv);
  EXPECT_EQ(st.P_values, s.data.P.nzval);
  EXPECT_EQ(st.A_values, s.data.A.nzval);
  EXPECT_EQ(st.c, s.data.equilibration.c);
  EXPECT_EQ(st.mu, s.info.mu);
  EXPECT_TRUE(st.smoothed_valid);
  EXPECT_EQ(st.smoothed_x, s.smoothed_vars.x);
  EXPECT_EQ(st.smoothed_tau, s.smoothed_vars.tau);
  // Nothing is shared: new values in the solver leave the state as it was.
  const Vec P_before = st.P_values;
  Vec P_new(s.data.P.nzval.size(), 1.0), q_new(3, 1.0), A_new(s.data.A.nzval.size(), 1.0), b_new(6, 1.0);
  qs::update_problem_values(s, P_new, q_new, A_new, b_new);
  EXPECT_EQ(st.P_values, P_before);
  EXPECT_FALSE(qs::new_batch_backward_state(solved()).smoothed_valid);
}

}  // namespace
