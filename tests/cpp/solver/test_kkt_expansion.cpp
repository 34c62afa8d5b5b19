// The KKT layout with expansion columns and direct-x cones: after an update, eliminating the
// expansion columns from K must leave exactly [P + Σ Eₖᵀ Hₖ Eₖ, Aᵀ; A, −H], with direct-x cones
// out of index order, sharing entries of x and repeating an index; built dense from the cones'
// own H·v products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "cones/cone_set.hpp"
#include "cones/direct_x.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/kkt_system.hpp"
#include "linalg/ldl_solver.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"
#include "support/dense_reference.hpp"
#include "support/qp_fixtures.hpp"

namespace {

namespace qc = quorix::cones;
using namespace quorix::solver;
using quorix::testing::dense_to_csc;
using quorix::testing::dense_to_csc_upper;
using Dense = std::vector<std::vector<double>>;

// A point inside the cone and, for the kinds here, inside its dual cone too.
std::vector<double> interior(std::mt19937& g, const qc::Cone& c) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const std::size_t dim = qc::numel(c);
  std::vector<double> v(dim);
  for (std::size_t i = 0; i < dim; ++i) v[i] = u(g);
  if (c.kind() == qc::ConeKind::Nonnegative) {
    for (double& x : v) x = 0.5 + 0.4 * x;
  } else if (c.kind() == qc::ConeKind::SecondOrder) {
    double t = 0.0;
    for (std::size_t i = 1; i < dim; ++i) t += v[i] * v[i];
    v[0] = std::sqrt(t) + 0.3;
  } else if (c.kind() == qc::ConeKind::GenPower) {
    // u in [1, 2] and ‖w‖ ≤ 0.3: inside both cones, the dual one being larger.
    const auto& k = std::get<qc::GenPowerCone>(c.data);
    for (std::size_t i = 0; i < dim; ++i) v[i] = i < k.dim1() ? 1.5 + 0.5 * v[i] : 0.3 * v[i] / std::sqrt(double(k.dim2));
  }
  return v;
}

struct Case {
  const char* name;
  std::size_t n;
  std::vector<qc::SupportedConeT> specs;
  std::vector<qc::SupportedXConeT> dir_cones;
  std::size_t direct_x_dim, direct_x_degree;
};

// The expected pivot signs of a cone's expansion columns: second-order (−1, +1); generalised power
// (−1, −1, +1) for q, r, p and σ_k for the six correction terms; all flipped beside x.
void append_expansion_signs(std::vector<std::int8_t>& out, const qc::Cone& c, bool direct_x) {
  std::vector<std::int8_t> s;
  if (c.kind() == qc::ConeKind::SecondOrder && qc::h_block_shape(c) == qc::HBlockShape::Diagonal) {
    s = {-1, 1};
  } else if (c.kind() == qc::ConeKind::GenPower && qc::h_block_shape(c) == qc::HBlockShape::Diagonal) {
    s = {-1, -1, 1};
    // The test points are central enough for a slack cone's primal-dual scaling: its correction is
    // in use. A direct-x cone is scaled by its barrier's Hessian alone.
    EXPECT_EQ(std::get<qc::GenPowerCone>(c.data).data.correction.active, !direct_x);
    for (std::int8_t sigma : std::get<qc::GenPowerCone>(c.data).data.correction.signs) s.push_back(sigma);
  }
  for (std::int8_t v : s) out.push_back(direct_x ? static_cast<std::int8_t>(-v) : v);
}

std::vector<std::size_t> scrambled(std::size_t count, std::size_t n) {
  std::vector<std::size_t> idx(count);
  for (std::size_t i = 0; i < count; ++i) idx[i] = (7 * i + 3) % n;  // out of order, repeats once count > n
  return idx;
}

std::vector<Case> cases() {
  const std::vector<double> alpha60(60, 1.0 / 60), alpha3 = {0.2, 0.3, 0.5};
  return {
      // Out of order, a repeated index (2) and entries shared between cones (2, 5).
      {"second_order", 7, {qc::NonnegativeConeT{2}, qc::SecondOrderConeT{6}, qc::SecondOrderConeT{3}},
       {qc::SecondOrderXConeT{{6, 2, 4, 2, 0}}, qc::NonnegativeXConeT{{2, 5}}, qc::SecondOrderXConeT{{3, 1, 5}}},
       10, 1 + 2 + 1},
      // A low-rank cone (60 + 6 rows) among the slack cones and one on scrambled entries of x that
      // repeat 3 of them; a dense one (3 + 2) sharing entries with it.
      {"gen_power", 67, {qc::NonnegativeConeT{2}, qc::GenPowerConeT{alpha60, 6}, qc::GenPowerConeT{alpha3, 2}},
       {qc::GenPowerXConeT{scrambled(70, 67), alpha60, 10}, qc::GenPowerXConeT{{5, 66, 1, 0, 2}, alpha3, 2}},
       75, 61 + 4},
  };
}

class KktExpansion : public ::testing::TestWithParam<std::tuple<Case, const char*>> {};

TEST_P(KktExpansion, EliminatingExpansionColumnsGivesTheFullScaledSystem) {
  const auto& [c, method] = GetParam();
  const std::size_t n = c.n;
  Dense P(n, std::vector<double>(n, 0.0));
  P[0][0] = 3;
  P[1][1] = 2;
  P[0][1] = P[1][0] = 1;
  P[3][3] = 1;
  P[5][5] = 2;
  P[0][6] = P[6][0] = 0.5;
  P[6][6] = 1;
  qc::ConeSet cones = qc::build_cone_set(c.specs);
  const std::size_t m = cones.numel;
  Dense A(m, std::vector<double>(n));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) A[i][j] = (i + 2 * j) % 3 == 0 ? std::sin(1.0 + double(i * n + j)) : 0.0;

  ProblemData data;
  data.P = dense_to_csc_upper(P);
  data.P.m = data.P.n = n;
  data.A = dense_to_csc(A);
  data.A.n = n;
  data.n = n;
  data.m = m;
  data.q.assign(n, 0.0);
  data.b.assign(m, 0.0);
  data.cone_specs = c.specs;
  data.dir_cones = c.dir_cones;
  ASSERT_FALSE(qc::direct_x_error(data.dir_cones, n).has_value());

  SolverSettings settings = default_solver_settings();
  settings.direct_solve_method = method;
  ::unsetenv("KKT_PERM_NATURAL");
  KktSystem sys = new_kkt_system(data, cones, settings);
  EXPECT_EQ(sys.direct_x_dim, c.direct_x_dim);
  EXPECT_EQ(sys.direct_x_degree, c.direct_x_degree);

  std::mt19937 g(7);
  for (qc::Cone& k : cones.cones) {
    ASSERT_TRUE(qc::update_scaling(k, interior(g, k), interior(g, k), 1.0, qc::ScalingStrategy::PrimalDual));
  }
  for (qc::DirectXCone& x : sys.direct_x_cones) {
    ASSERT_TRUE(qc::update_scaling_x(x.cone, interior(g, x.cone), interior(g, x.cone), 1.0,
                                     qc::ScalingStrategy::PrimalDual));
  }
  ASSERT_TRUE(sys.kkt_solver->update(cones, sys, settings));

  // Unpermuted dense K; the expansion columns follow the n + m rows: the slack cones', then the
  // direct-x cones'.
  const KktLayoutView L = sys.kkt_solver->layout();
  const std::size_t N = L.K.n, base = n + m;
  std::vector<std::int8_t> expansion_signs;
  for (const qc::Cone& k : cones.cones) append_expansion_signs(expansion_signs, k, false);
  for (const qc::DirectXCone& x : sys.direct_x_cones) append_expansion_signs(expansion_signs, x.cone, true);
  ASSERT_EQ(N, base + expansion_signs.size());
  Dense K(N, std::vector<double>(N, 0.0));
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t p = L.K.colptr[j]; p < L.K.colptr[j + 1]; ++p) {
      const std::size_t r = L.perm[L.K.rowval[p]], col = L.perm[j];
      K[r][col] = K[col][r] = L.K.nzval[p];
    }
  }
  EXPECT_EQ(std::vector<std::int8_t>(L.signs.begin() + static_cast<std::ptrdiff_t>(base), L.signs.end()),
            expansion_signs);
  // Generalised power expansion columns are pivoted first; others keep the backend's order.
  if (std::string(c.name) == "gen_power") {
    for (std::size_t k = 0; k < N - base; ++k) EXPECT_GE(L.perm[k], base) << k;
  }

  Dense expect(base, std::vector<double>(base, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) expect[i][j] = P[i][j];
  for (const qc::DirectXCone& x : sys.direct_x_cones) {
    const Dense H = quorix::testing::dense_scaling_block(x.cone);
    for (std::size_t a = 0; a < x.indices.size(); ++a)
      for (std::size_t b = 0; b < x.indices.size(); ++b) expect[x.indices[a]][x.indices[b]] += H[a][b];
  }
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) expect[n + i][j] = expect[j][n + i] = A[i][j];
  }
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const Dense H = quorix::testing::dense_scaling_block(cones.cones[k]);
    const std::size_t r0 = n + cones.cone_ranges[k].start;
    for (std::size_t a = 0; a < H.size(); ++a)
      for (std::size_t b = 0; b < H.size(); ++b) expect[r0 + a][r0 + b] = -H[a][b];
  }
  for (std::size_t i = 0; i < base; ++i) {
    for (std::size_t j = 0; j < base; ++j) {
      double v = K[i][j];
      for (std::size_t col = base; col < N; ++col) v -= K[i][col] * K[col][j] / K[col][col];  // expansion block is diagonal
      EXPECT_NEAR(v, expect[i][j], 1e-10 * (1.0 + std::fabs(expect[i][j]))) << i << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KktExpansion, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Values("qdldl", "sldl")),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param);
                         });

// A backend that counts factorisations and can report pivots of the wrong sign, to see when the
// KKT solver factorises again with a raised regularisation.
class CountingLdl final : public quorix::linalg::LdlSolver {
 public:
  explicit CountingLdl(std::unique_ptr<quorix::linalg::LdlSolver> inner) : inner_(std::move(inner)) {}
  int refactors = 0;
  int restores = 0;
  int failing_refactors = 0;  // the next this many refactors compute the factor but report failure
  std::optional<std::uint64_t> reported_wrong_signs;  // none: the factor's own count

  quorix::linalg::LinearSolverInfo linear_solver_info() const override { return inner_->linear_solver_info(); }
  void update_values(std::span<const std::uint64_t> i, std::span<const double> v) override { inner_->update_values(i, v); }
  void scale_values(std::span<const std::uint64_t> i, double c) override { inner_->scale_values(i, c); }
  void offset_values(std::span<const std::uint64_t> i, double c, std::span<const std::int8_t> s) override {
    inner_->offset_values(i, c, s);
  }
  void update_signs(std::span<const std::int8_t> s) override { inner_->update_signs(s); }
  void solve(std::span<double> x, std::span<const double> b) override { inner_->solve(x, b); }
  bool refactor() override {
    ++refactors;
    const bool ok = inner_->refactor();
    if (failing_refactors == 0) return ok;
    --failing_refactors;
    return false;
  }
  std::uint64_t wrong_sign_pivots() const override {
    return reported_wrong_signs ? *reported_wrong_signs : inner_->wrong_sign_pivots();
  }
  void keep_factor() override { inner_->keep_factor(); }
  void restore_factor() override {
    ++restores;
    inner_->restore_factor();
  }
  std::vector<std::uint64_t> permutation() const override { return inner_->permutation(); }
  const quorix::linalg::CscMatrix& permuted_matrix() const override { return inner_->permuted_matrix(); }
  std::span<double> permuted_values() override { return inner_->permuted_values(); }
  std::span<const std::uint64_t> entry_map() const override { return inner_->entry_map(); }

 private:
  std::unique_ptr<quorix::linalg::LdlSolver> inner_;
};

class KktRetry : public ::testing::TestWithParam<const char*> {};

// A second-order cone with expansion columns, a large ε and one refinement round: the refined
// residual stays far above rounding on every solve. Only a factor with pivots of the wrong sign
// (the cone's rows losing theirs to rounding) is factorised again with a raised ε; a merely
// ill-conditioned one costs nothing more, and a retry that did not pay is not repeated with the
// same factor.
TEST_P(KktRetry, OnlyAFactorWithWrongPivotSignsIsFactorisedAgain) {
  const std::size_t n = 4;
  const std::vector<qc::SupportedConeT> specs{qc::NonnegativeConeT{2}, qc::SecondOrderConeT{6}};
  qc::ConeSet cones = qc::build_cone_set(specs);
  const std::size_t m = cones.numel;
  Dense P(n, std::vector<double>(n, 0.0));
  P[0][0] = 1e-3;
  Dense A(m, std::vector<double>(n));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) A[i][j] = std::sin(1.0 + double(3 * i + j));
  const auto Pc = dense_to_csc_upper(P);
  const auto Ac = dense_to_csc(A);

  std::mt19937 g(11);
  for (qc::Cone& k : cones.cones) {
    ASSERT_TRUE(qc::update_scaling(k, interior(g, k), interior(g, k), 1.0, qc::ScalingStrategy::PrimalDual));
  }
  KktLayout layout = assemble_kkt_matrix(Pc, Ac, kkt_cone_blocks(cones), {});
  ASSERT_EQ(layout.K.n, n + m + 2);
  std::vector<std::int8_t> signs = kkt_signs(n, m);
  signs.push_back(-1);
  signs.push_back(1);
  SolverSettings settings = default_solver_settings();
  settings.direct_solve_method = GetParam();
  settings.static_regularization_constant = 1e-2;
  settings.iterative_refinement_max_iter = 1;
  auto inner = quorix::linalg::ldl_solver_constructor(GetParam())(layout.K, signs,
                                                                   ldl_settings_from(settings), std::nullopt);
  auto counting = std::make_unique<CountingLdl>(std::move(inner));
  CountingLdl& ldl = *counting;
  DirectLdlKktSolver kkt(std::move(layout), signs, std::move(counting), n, m);
  KktSystem sys;

  std::vector<double> rx(n), rz(m), x(n), z(m);
  for (std::size_t j = 0; j < n; ++j) rx[j] = 1.0 + double(j);
  for (std::size_t i = 0; i < m; ++i) rz[i] = std::cos(double(i));
  auto solve_counting = [&]() {
    kkt.setrhs(rx, rz);
    const int before = ldl.refactors;
    EXPECT_TRUE(kkt.solve(x, z, settings));
    return ldl.refactors - before;
  };

  ASSERT_TRUE(kkt.update(cones, sys, settings));
  EXPECT_EQ(ldl.wrong_sign_pivots(), 0u);
  EXPECT_EQ(solve_counting(), 0);
  const std::vector<double> healthy = x;

  // The same factor reported with a wrong pivot sign: one retry, declined (the raised ε does
  // worse), the first factor put back as it was kept (not factorised again) and its solution kept;
  // the next solve retries nothing and solves with the first factor.
  ldl.reported_wrong_signs = 3;
  EXPECT_EQ(solve_counting(), 1);
  EXPECT_EQ(ldl.restores, 1);
  EXPECT_EQ(x, healthy);
  EXPECT_EQ(solve_counting(), 0);
  EXPECT_EQ(x, healthy);
  // A new factor may be retried again.
  ASSERT_TRUE(kkt.update(cones, sys, settings));
  EXPECT_EQ(solve_counting(), 1);
  EXPECT_EQ(ldl.restores, 2);
}

// Nonnegative cones, a large ε and one refinement round: every solve's refined residual stays
// above 1e-9 of its right-hand side, the stall at which a lowered ε is tried. A lowered ε declined
// in a solve is not tried again at the same stall on the next iterates' factors, only once the
// solve starts anew.
TEST_P(KktRetry, ALoweredRegularisationDeclinedAtAStallWaitsForALargerOne) {
  const std::size_t n = 4;
  const std::vector<qc::SupportedConeT> specs{qc::NonnegativeConeT{8}};
  qc::ConeSet cones = qc::build_cone_set(specs);
  const std::size_t m = cones.numel;
  Dense P(n, std::vector<double>(n, 0.0));
  Dense A(m, std::vector<double>(n));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) A[i][j] = std::sin(1.0 + double(3 * i + j));
  std::mt19937 g(5);
  for (qc::Cone& k : cones.cones) {
    ASSERT_TRUE(qc::update_scaling(k, interior(g, k), interior(g, k), 1.0, qc::ScalingStrategy::PrimalDual));
  }
  KktLayout layout = assemble_kkt_matrix(dense_to_csc_upper(P), dense_to_csc(A), kkt_cone_blocks(cones), {});
  const std::vector<std::int8_t> signs = kkt_signs(n, m);
  SolverSettings settings = default_solver_settings();
  settings.direct_solve_method = GetParam();
  settings.static_regularization_constant = 1e-2;
  settings.iterative_refinement_max_iter = 1;
  auto counting = std::make_unique<CountingLdl>(quorix::linalg::ldl_solver_constructor(GetParam())(
      layout.K, signs, ldl_settings_from(settings), std::nullopt));
  CountingLdl& ldl = *counting;
  DirectLdlKktSolver kkt(std::move(layout), signs, std::move(counting), n, m);
  KktSystem sys;
  kkt.allow_lowered_regularization(true);
  ldl.reported_wrong_signs = 2;

  std::vector<double> rx(n, 1.0), rz(m), x(n), z(m);
  for (std::size_t i = 0; i < m; ++i) rz[i] = std::cos(double(i));
  // Factorisations of one update and its solve.
  auto update_and_solve = [&]() {
    const int before = ldl.refactors;
    EXPECT_TRUE(kkt.update(cones, sys, settings));
    kkt.setrhs(rx, rz);
    EXPECT_TRUE(kkt.solve(x, z, settings));
    return ldl.refactors - before;
  };
  ASSERT_TRUE(kkt.update(cones, sys, settings));
  ldl.failing_refactors = 1;  // the retry's factor fails: declined
  kkt.setrhs(rx, rz);
  const int before = ldl.refactors;
  EXPECT_TRUE(kkt.solve(x, z, settings));
  EXPECT_EQ(ldl.refactors - before, 1);
  EXPECT_EQ(ldl.restores, 1);
  const std::vector<double> first = x;
  // The next factors stall at the same residual: no retry.
  EXPECT_EQ(update_and_solve(), 1);
  EXPECT_EQ(update_and_solve(), 1);
  EXPECT_EQ(x, first);
  // A new solve tries it again (declined again: the lowered ε refines no better here).
  kkt.forget_declined_retries();
  EXPECT_EQ(update_and_solve(), 2);
  EXPECT_EQ(ldl.restores, 2);
  EXPECT_EQ(x, first);
}

INSTANTIATE_TEST_SUITE_P(Backends, KktRetry, ::testing::Values("qdldl", "sldl"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
