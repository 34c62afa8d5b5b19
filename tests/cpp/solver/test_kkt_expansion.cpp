// The KKT layout with expansion columns and direct-x cones: after an update, eliminating the
// expansion columns from K must leave exactly [P + Σ Eₖᵀ Hₖ Eₖ, Aᵀ; A, −H], with direct-x cones
// out of index order, sharing entries of x and repeating an index; built dense from the cones'
// own H·v products.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cones/cone_set.hpp"
#include "cones/direct_x.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/kkt_system.hpp"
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

std::vector<double> interior(std::mt19937& g, std::size_t dim, qc::ConeKind kind) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(dim);
  double t = 0.0;
  for (std::size_t i = 0; i < dim; ++i) v[i] = kind == qc::ConeKind::Nonnegative ? 0.5 + u(g) * 0.4 : u(g);
  if (kind == qc::ConeKind::SecondOrder) {
    for (std::size_t i = 1; i < dim; ++i) t += v[i] * v[i];
    v[0] = std::sqrt(t) + 0.3;
  }
  return v;
}

class KktExpansion : public ::testing::TestWithParam<const char*> {};

TEST_P(KktExpansion, EliminatingExpansionColumnsGivesTheFullScaledSystem) {
  const std::size_t n = 7;
  const Dense P = {{3, 1, 0, 0, 0, 0, 0.5}, {1, 2, 0, 0, 0, 0, 0},   {0, 0, 0, 0, 0, 0, 0},
                   {0, 0, 0, 1, 0, 0, 0},   {0, 0, 0, 0, 0, 0, 0},   {0, 0, 0, 0, 0, 2, 0},
                   {0.5, 0, 0, 0, 0, 0, 1}};
  const std::vector<qc::SupportedConeT> specs = {qc::NonnegativeConeT{2}, qc::SecondOrderConeT{6},
                                                 qc::SecondOrderConeT{3}};
  const std::size_t m = 11;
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
  data.cone_specs = specs;
  // Out of order, a repeated index (2) and entries shared between cones (2, 5).
  data.dir_cones = {qc::SecondOrderXConeT{{6, 2, 4, 2, 0}}, qc::NonnegativeXConeT{{2, 5}},
                    qc::SecondOrderXConeT{{3, 1, 5}}};
  ASSERT_FALSE(qc::direct_x_error(data.dir_cones, n).has_value());
  qc::ConeSet cones = qc::build_cone_set(specs);

  SolverSettings settings = default_solver_settings();
  settings.direct_solve_method = GetParam();
  KktSystem sys = new_kkt_system(data, cones, settings);
  EXPECT_EQ(sys.direct_x_dim, 10u);
  EXPECT_EQ(sys.direct_x_degree, 1u + 2u + 1u);

  std::mt19937 g(7);
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const std::size_t d = cones.cone_ranges[k].size();
    const auto kind = cones.cones[k].kind();
    ASSERT_TRUE(qc::update_scaling(cones.cones[k], interior(g, d, kind), interior(g, d, kind), 1.0,
                                   qc::ScalingStrategy::PrimalDual));
  }
  for (qc::DirectXCone& x : sys.direct_x_cones) {
    const std::size_t d = x.indices.size();
    const auto kind = x.cone.kind();
    ASSERT_TRUE(qc::update_scaling_x(x.cone, interior(g, d, kind), interior(g, d, kind), 1.0,
                                     qc::ScalingStrategy::PrimalDual));
  }
  ASSERT_TRUE(sys.kkt_solver->update(cones, sys, settings));

  // Unpermuted dense K; the expansion columns follow the n + m rows: 2 of the sparse slack cone,
  // then 2 of the sparse direct-x cone.
  const KktLayoutView L = sys.kkt_solver->layout();
  const std::size_t N = L.K.n, base = n + m;
  ASSERT_EQ(N, base + 4);
  Dense K(N, std::vector<double>(N, 0.0));
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t p = L.K.colptr[j]; p < L.K.colptr[j + 1]; ++p) {
      const std::size_t r = L.perm[L.K.rowval[p]], c = L.perm[j];
      K[r][c] = K[c][r] = L.K.nzval[p];
    }
  }
  EXPECT_EQ(std::vector<std::int8_t>(L.signs.begin() + static_cast<std::ptrdiff_t>(base), L.signs.end()),
            (std::vector<std::int8_t>{-1, 1, 1, -1}));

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
      for (std::size_t c = base; c < N; ++c) v -= K[i][c] * K[c][j] / K[c][c];  // expansion block is diagonal
      EXPECT_NEAR(v, expect[i][j], 1e-10 * (1.0 + std::fabs(expect[i][j]))) << i << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KktExpansion, ::testing::Values("qdldl", "sldl"));

}  // namespace
