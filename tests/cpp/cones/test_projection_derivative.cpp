// Projection derivatives of every cone kind: exact blocks against central differences of the
// projection onto the dual cone, the projections themselves against their optimality conditions,
// the closed-form edge cases, the smoothed blocks and the dispatch's refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cones/cone.hpp"
#include "support/dense_reference.hpp"
#include "support/panic_text.hpp"
#include "support/system_blas_lapack.hpp"

namespace qc = quorix::cones;
using Vec = std::vector<double>;

namespace {

// Π_K for the kinds whose cone the tests project onto, written from the definitions where a
// closed form exists and through the kernels' projections otherwise (which the optimality tests
// below check independently).
Vec project_onto_cone(const qc::SupportedConeT& spec, const Vec& p) {
  return std::visit(
      [&](const auto& c) -> Vec {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, qc::ZeroConeT>) {
          return Vec(p.size(), 0.0);
        } else if constexpr (std::is_same_v<C, qc::NonnegativeConeT>) {
          Vec y(p);
          for (double& e : y) e = std::fmax(e, 0.0);
          return y;
        } else if constexpr (std::is_same_v<C, qc::SecondOrderConeT>) {
          double t = 0.0;
          for (std::size_t i = 1; i < p.size(); ++i) t += p[i] * p[i];
          t = std::sqrt(t);
          if (p[0] >= t) return p;
          if (p[0] <= -t) return Vec(p.size(), 0.0);
          Vec y(p.size());
          const double f = 0.5 * (p[0] + t);
          y[0] = f;
          for (std::size_t i = 1; i < p.size(); ++i) y[i] = f * p[i] / t;
          return y;
        } else if constexpr (std::is_same_v<C, qc::ExponentialConeT>) {
          const qc::Vec3 y = qc::exp_projection({p[0], p[1], p[2]});
          return {y[0], y[1], y[2]};
        } else if constexpr (std::is_same_v<C, qc::PowerConeT>) {
          const qc::Vec3 y = qc::pow_projection(c.alpha, {p[0], p[1], p[2]});
          return {y[0], y[1], y[2]};
        } else if constexpr (std::is_same_v<C, qc::GenPowerConeT>) {
          return qc::genpow_projection(p, c.alpha, c.dim2);
        } else {
          return qc::psd_projection(p, c.n);
        }
      },
      spec);
}

// Π_{K*}(v) = v + Π_K(−v) (Moreau); the zero cone's dual is the whole space.
Vec project_onto_dual(const qc::SupportedConeT& spec, const Vec& v) {
  Vec neg(v);
  for (double& e : neg) e = -e;
  Vec y = project_onto_cone(spec, neg);
  for (std::size_t i = 0; i < v.size(); ++i) y[i] += v[i];
  return y;
}

// Central differences of Π_{K*} at v, row by row like a Dense block.
Vec fd_jacobian(const qc::SupportedConeT& spec, const Vec& v, double h) {
  const std::size_t n = v.size();
  Vec J(n * n);
  for (std::size_t j = 0; j < n; ++j) {
    Vec a(v), b(v);
    a[j] += h;
    b[j] -= h;
    const Vec fa = project_onto_dual(spec, a), fb = project_onto_dual(spec, b);
    for (std::size_t i = 0; i < n; ++i) J[i * n + j] = (fa[i] - fb[i]) / (2.0 * h);
  }
  return J;
}

struct KindCase {
  const char* name;
  qc::SupportedConeT spec;
};

const KindCase kKinds[] = {
    {"zero", qc::ZeroConeT{3}},
    {"nonnegative", qc::NonnegativeConeT{4}},
    {"soc3", qc::SecondOrderConeT{3}},
    {"soc7", qc::SecondOrderConeT{7}},
    {"exp", qc::ExponentialConeT{}},
    {"pow03", qc::PowerConeT{0.3}},
    {"pow05", qc::PowerConeT{0.5}},
    {"pow08", qc::PowerConeT{0.8}},
    {"genpow_3_2", qc::GenPowerConeT{{0.2, 0.3, 0.5}, 2}},
    {"genpow_2_1", qc::GenPowerConeT{{0.6, 0.4}, 1}},
    {"genpow_sparse", qc::GenPowerConeT{Vec(40, 1.0 / 40.0), 30}},
    {"psd3", qc::PSDTriangleConeT{3}},
    {"psd5", qc::PSDTriangleConeT{5}},
};

class ExactDerivative : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override { quorix::testing::publish_system_blas_lapack(); }
};

// At random points (generically away from every kink) the exact block equals the derivative of
// the dual projection. A large genpow cone stays low rank; its dense expansion is compared.
TEST_P(ExactDerivative, MatchesCentralDifferences) {
  const KindCase& k = GetParam();
  const std::size_t n = qc::numel(k.spec);
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  int checked = 0;
  for (int trial = 0; trial < 40; ++trial) {
    Vec v(n);
    for (double& e : v) e = normal(rng);
    if (std::holds_alternative<qc::GenPowerConeT>(k.spec) && n > 20) {
      // Centre a large cone near its boundary so that the low-rank terms matter.
      for (std::size_t i = 0; i < 40; ++i) v[i] = -std::fabs(v[i]) * 0.3;
    }
    const qc::ConeDerivativeBlock block = qc::projection_derivative_exact(k.spec, v);
    ASSERT_EQ(qc::block_order(block), n);
    const Vec D = qc::to_dense(block).values;
    const Vec J = fd_jacobian(k.spec, v, 1e-6);
    double scale = 1.0;
    for (double e : J) scale = std::fmax(scale, std::fabs(e));
    for (std::size_t i = 0; i < n * n; ++i) {
      ASSERT_NEAR(D[i], J[i], 2e-6 * scale) << k.name << " trial " << trial << " entry " << i << " v " << ::testing::PrintToString(v);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 40);
}

// The projection is positively homogeneous, so its Jacobian at c·v is its Jacobian at v: a point's
// units must not move the block. Random points, and the cone's central point e on both sides (−e
// strictly inside K, where the block vanishes; +e strictly inside K*, where it is the identity), read
// from 1e-12 to 1e12 times their size (a slack of 1e-10 strictly inside a power cone was read on its
// boundary, with a block that kept the cone active).
TEST_P(ExactDerivative, SameAtEveryScaleOfThePoint) {
  const KindCase& k = GetParam();
  const std::size_t n = qc::numel(k.spec);
  Vec e(n), unused(n);
  qc::unit_initial_point(qc::make_cone(k.spec), e, unused);
  std::vector<Vec> points{e, e};
  for (double& a : points[0]) a = -a;
  std::mt19937 rng(23);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 10; ++trial) {
    points.emplace_back(n);
    for (double& a : points.back()) a = normal(rng);
  }
  for (std::size_t t = 0; t < points.size(); ++t) {
    const Vec D = qc::to_dense(qc::projection_derivative_exact(k.spec, points[t])).values;
    for (double c : {1e-12, 3e-7, 1e-3, 7e4, 1e12}) {
      Vec v(points[t]);
      for (double& a : v) a *= c;
      const Vec Dc = qc::to_dense(qc::projection_derivative_exact(k.spec, v)).values;
      for (std::size_t i = 0; i < n * n; ++i) {
        ASSERT_NEAR(Dc[i], D[i], 1e-9) << k.name << " point " << t << " times " << c << " entry " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExactDerivative, ::testing::ValuesIn(kKinds),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each projection used above solves its problem: y ∈ K, p − y in the polar cone (−K*), ⟨y, p − y⟩ = 0,
// at points spread over every region (inside, polar, the root-search region). The generalised power
// cone floors x_i at 1e-8, which bounds its accuracy near the faces x_i = 0 (kPowTol).
TEST(Projection, SatisfiesOptimalityConditions) {
  constexpr double kPowTol = 1e-7;
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  for (double alpha : {0.1, 0.37, 0.5, 0.9}) {
    for (int trial = 0; trial < 300; ++trial) {
      const qc::Vec3 p{2 * normal(rng), 2 * normal(rng), 2 * normal(rng)};
      const qc::Vec3 y = qc::pow_projection(alpha, p);
      const qc::Vec3 d{y[0] - p[0], y[1] - p[1], y[2] - p[2]};  // must lie in K*
      EXPECT_GE(y[0], -1e-12);
      EXPECT_GE(y[1], -1e-12);
      EXPECT_NEAR(y[0] * d[0] + y[1] * d[1] + y[2] * d[2], 0.0, kPowTol);
      // A projection within 1e-9 of a face x_i = 0 has the other x_j = p_j to rounding, so d_j is
      // no longer resolved and the membership tests are ill-conditioned (the high-precision
      // references above cover such points).
      if (std::fmin(y[0], y[1]) < 1e-9) continue;
      EXPECT_GE(std::pow(y[0], alpha) * std::pow(y[1], 1 - alpha) - std::fabs(y[2]), -kPowTol);
      EXPECT_GE(std::pow(std::fmax(d[0], 0.0) / alpha, alpha) * std::pow(std::fmax(d[1], 0.0) / (1 - alpha), 1 - alpha) -
                    std::fabs(d[2]),
                -kPowTol) << alpha << " " << ::testing::PrintToString(p);
    }
  }
  int exp_checked = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const qc::Vec3 p{2 * normal(rng), 2 * normal(rng), 2 * normal(rng)};
    const qc::Vec3 y = qc::exp_projection(p);
    const qc::Vec3 d{y[0] - p[0], y[1] - p[1], y[2] - p[2]};
    // Projections on or within e⁻²⁰ of the face {y = 0} leave these tests ill-conditioned (the
    // derivative treats them as the face; the central differences above cover them). The interior tests use the well-conditioned forms
    // y₁·ln(y₂/y₁) − y₀ ≥ 0 and d₁ − d₀ − d₀·ln(−d₂/d₀) ≥ 0.
    if (y[1] < 1e-10 || y[2] < 2e-9 * y[1]) continue;
    ++exp_checked;
    EXPECT_GE(y[1] * std::log(y[2] / y[1]) - y[0], -1e-8) << trial << ::testing::PrintToString(p);
    // d ∈ K* (d₀ = 0 needs d₁, d₂ ≥ 0).
    if (d[0] < -1e-10) {
      EXPECT_GE(d[1] - d[0] - d[0] * std::log(-d[2] / d[0]), -1e-8) << trial << ::testing::PrintToString(p);
    } else {
      EXPECT_LE(d[0], 1e-9);
      EXPECT_GE(d[1], -1e-9);
      EXPECT_GE(d[2], -1e-9);
    }
    EXPECT_NEAR(y[0] * d[0] + y[1] * d[1] + y[2] * d[2], 0.0, 1e-8) << trial;
  }
  EXPECT_GT(exp_checked, 150);
  const Vec alpha{0.2, 0.3, 0.5};
  for (int trial = 0; trial < 300; ++trial) {
    Vec p(5);
    for (double& e : p) e = 2 * normal(rng);
    const Vec y = qc::genpow_projection(p, alpha, 2);
    double lg = 0.0, ld = 0.0, dot = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      const double d = y[i] - p[i];
      EXPECT_GE(y[i], -1e-12);
      EXPECT_GE(d, -1e-12);
      lg += alpha[i] * std::log(std::fmax(y[i], 1e-300));
      ld += alpha[i] * std::log(std::fmax(d, 1e-300) / alpha[i]);
    }
    for (std::size_t i = 0; i < 5; ++i) dot += y[i] * (y[i] - p[i]);
    const double ny = std::hypot(y[3], y[4]), nd = std::hypot(y[3] - p[3], y[4] - p[4]);
    EXPECT_GE(std::exp(lg) - ny, -kPowTol);
    EXPECT_GE(std::exp(ld) - nd, -kPowTol);
    EXPECT_NEAR(dot, 0.0, kPowTol);
  }
}

// Points where the kernels' floors and margin tests used to decide the block: −v inside the
// exponential cone with y = 1e-7 (the margin test cannot see it: y·e^{x/y} underflows), and a power
// cone projection with x₁ ≈ 6e-12, below the old 1e-8 floor. References: central differences of
// v + Π_K(−v) at 60 digits (mpmath, h = 1e-12), Π_K from the cones' definitions (membership tests,
// then a one-dimensional search over the boundary: the power cone's root r, the exponential cone's
// rays y·(ρ, 1, e^ρ) and its face).
struct ReferenceJacobian {
  const char* name;
  qc::SupportedConeT spec;
  Vec v;
  Vec D;  // row by row
};

const ReferenceJacobian kReferenceJacobians[] = {
    {"exp_minus_v_inside_near_face", qc::ExponentialConeT{}, {0.5, -1e-7, -2.0}, Vec(9, 0.0)},
    {"exp_inside_dual", qc::ExponentialConeT{}, {-1.0, 0.5, 0.3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {"exp_boundary",
     qc::ExponentialConeT{},
     {1.0, -2.0, 0.5},
     {0.19032033103261276, 0.23783409062956645, -0.11632446061725893, 0.23783409062956645, 0.37616458407138689,
      -0.36693255252880331, -0.11632446061725893, -0.36693255252880331, 0.69287305243940542}},
    {"pow_x1_near_face",
     qc::PowerConeT{0.868},
     {-3.006, 3.070, 0.0593},
     {6.1709558236404482e-12, 7.9758498282436187e-13, 3.1281438871181138e-10, 7.9758498282436187e-13, 1.0,
      4.6579146687097446e-11, 3.1281438871181138e-10, 4.6579146687097446e-11, 1.5856999236694888e-8}},
    {"pow_boundary",
     qc::PowerConeT{0.3},
     {-1.0, 0.5, 0.8},
     {0.030930385969920692, -0.023015661938455593, 0.10488129859041309, -0.023015661938455593,
      0.73739156797439048, 0.32794125278283361, 0.10488129859041309, 0.32794125278283361, 0.58447738749618875}},
};

TEST(ExactDerivative, MatchesHighPrecisionReferences) {
  for (const ReferenceJacobian& ref : kReferenceJacobians) {
    const Vec D = qc::to_dense(qc::projection_derivative_exact(ref.spec, ref.v)).values;
    ASSERT_EQ(D.size(), ref.D.size()) << ref.name;
    for (std::size_t i = 0; i < D.size(); ++i) EXPECT_NEAR(D[i], ref.D[i], 1e-9) << ref.name << " entry " << i;
  }
}

// Closed-form blocks at the boundary cases of each kind.
TEST(ExactDerivative, ClosedFormCases) {
  using qc::DenseBlock;
  auto soc = std::get<qc::SocSparseBlock>(qc::projection_derivative_exact(qc::SecondOrderConeT{3}, Vec{0, 3, 4}));
  EXPECT_EQ(soc.diag, (Vec{0, 0.5, 0.5}));
  EXPECT_EQ(soc.u, (Vec{1, 0.6, 0.8}));
  EXPECT_EQ(soc.v, (Vec{0, 0.6, 0.8}));
  EXPECT_EQ(soc.c1, 0.5);
  EXPECT_EQ(soc.c2, -0.5);
  EXPECT_EQ(qc::to_dense(qc::projection_derivative_exact(qc::SecondOrderConeT{3}, Vec{5, 3, 4})).values,
            (Vec{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(qc::to_dense(qc::projection_derivative_exact(qc::SecondOrderConeT{3}, Vec{-5, 3, 4})).values, Vec(9, 0.0));
  EXPECT_EQ(std::get<qc::DiagonalBlock>(qc::projection_derivative_exact(qc::NonnegativeConeT{3}, Vec{-0.0, 0.0, -1}))
                .diag,
            (Vec{1, 1, 0}));
  EXPECT_EQ(std::get<DenseBlock>(qc::projection_derivative_exact(qc::ExponentialConeT{}, Vec{-2, -2, 10})).values,
            (Vec{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  const Vec pow = std::get<DenseBlock>(qc::projection_derivative_exact(qc::PowerConeT{0.5}, Vec{-1, 2, 0})).values;
  const Vec expected{0, 0, 0, 0, 1, 0, 0, 0, 0.8};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(pow[i], expected[i], 1e-15) << i;
  // Generalised power cones stay low rank from 65 rows on.
  EXPECT_TRUE(std::holds_alternative<DenseBlock>(
      qc::projection_derivative_exact(qc::GenPowerConeT{Vec(32, 1.0 / 32), 32}, Vec(64, 0.5))));
  EXPECT_TRUE(std::holds_alternative<qc::GenPowerSparseBlock>(
      qc::projection_derivative_exact(qc::GenPowerConeT{Vec(32, 1.0 / 32), 33}, Vec(65, 0.5))));
  quorix::testing::publish_system_blas_lapack();
  EXPECT_EQ(std::get<DenseBlock>(qc::projection_derivative_exact(qc::PSDTriangleConeT{1}, Vec{0.5})).values, Vec{1});
  EXPECT_EQ(std::get<DenseBlock>(qc::projection_derivative_exact(qc::PSDTriangleConeT{1}, Vec{-0.5})).values, Vec{0});
}

TEST(SmoothedDerivative, ClosedFormCases) {
  const auto nn = std::get<qc::DiagonalBlock>(qc::projection_derivative_smoothed(qc::NonnegativeConeT{2}, Vec{0, 1}, 0));
  EXPECT_EQ(nn.diag[0], 0.0);
  EXPECT_EQ(nn.diag[1], 1.0 / (1.0 + qc::kSmoothingFloor));
  const auto soc =
      std::get<qc::SocSparseBlock>(qc::projection_derivative_smoothed(qc::SecondOrderConeT{3}, Vec{2, 0, 0}, 1e-4));
  for (double d : soc.diag) EXPECT_DOUBLE_EQ(d, 1.0 / (1.0 + 2.5e-5));
  EXPECT_EQ(qc::to_dense(qc::projection_derivative_smoothed(qc::SecondOrderConeT{2}, Vec{1, 2}, 1e-4)).values,
            (Vec{1, 0, 0, 1}));
  EXPECT_EQ(std::get<qc::DiagonalBlock>(qc::projection_derivative_smoothed(qc::ZeroConeT{2}, Vec{3, -1}, 1e-3)).diag,
            (Vec{1, 1}));
}

// Strictly inside the dual cone and far from its boundary, the smoothed blocks tend to the exact
// identity as μ → 0; at a boundary point with zero slack they stay finite.
TEST(SmoothedDerivative, TendsToExactAndStaysFinite) {
  const Vec z_nn{2.0, 0.5, 3.0};
  const Vec z_soc{3.0, 1.0, -1.5, 0.5};
  for (double mu : {1e-6, 1e-9}) {
    for (const auto& [spec, z] : {std::pair<qc::SupportedConeT, Vec>{qc::NonnegativeConeT{3}, z_nn},
                                  std::pair<qc::SupportedConeT, Vec>{qc::SecondOrderConeT{4}, z_soc}}) {
      const Vec D = qc::to_dense(qc::projection_derivative_smoothed(spec, z, mu)).values;
      const Vec E = qc::to_dense(qc::projection_derivative_exact(spec, z)).values;
      for (std::size_t i = 0; i < D.size(); ++i) EXPECT_NEAR(D[i], E[i], 20 * mu) << i;
    }
  }
  for (const Vec& z : {Vec{0.0, 0.0, 0.0}, Vec{1.0, 1.0, 0.0}}) {
    for (const qc::SupportedConeT& spec : {qc::SupportedConeT{qc::NonnegativeConeT{3}}, qc::SupportedConeT{qc::SecondOrderConeT{3}}}) {
      for (double e : qc::to_dense(qc::projection_derivative_smoothed(spec, z, 0.0)).values) EXPECT_TRUE(std::isfinite(e));
    }
  }
}

// The derivative matrix of a pattern is analysed once for either method, so both must give each
// cone a block of one kind. A one-row second-order cone is the half line: a diagonal block, whose
// smoothed value is the general formula's 1×1 matrix (the nonnegative cone's at the same point).
TEST(SmoothedDerivative, SameBlockKindAsExact) {
  for (std::uint64_t dim : {1u, 2u, 4u}) {
    for (double v0 : {-1.5, 0.0, 0.7}) {
      Vec v(dim, 0.25);
      v[0] = v0;
      const auto exact = qc::projection_derivative_exact(qc::SecondOrderConeT{dim}, v);
      const auto smoothed = qc::projection_derivative_smoothed(qc::SecondOrderConeT{dim}, v, 1e-3);
      EXPECT_EQ(exact.index(), smoothed.index()) << dim << " " << v0;
      EXPECT_EQ(qc::block_expansion_count(exact), qc::block_expansion_count(smoothed));
    }
  }
  const auto half_line = std::get<qc::DiagonalBlock>(qc::projection_derivative_smoothed(qc::SecondOrderConeT{1}, Vec{0.7}, 1e-3));
  const auto nn = std::get<qc::DiagonalBlock>(qc::projection_derivative_smoothed(qc::NonnegativeConeT{1}, Vec{0.7}, 1e-3));
  ASSERT_EQ(half_line.diag.size(), 1u);
  EXPECT_TRUE(std::isfinite(half_line.diag[0]));
  EXPECT_NEAR(half_line.diag[0], nn.diag[0], 1e-3);
}

TEST(SmoothedDerivative, KindsWithoutOneStopTheCall) {
  for (const qc::SupportedConeT& spec :
       {qc::SupportedConeT{qc::ExponentialConeT{}}, qc::SupportedConeT{qc::PowerConeT{0.5}},
        qc::SupportedConeT{qc::GenPowerConeT{{0.5, 0.5}, 1}}, qc::SupportedConeT{qc::PSDTriangleConeT{2}}}) {
    EXPECT_FALSE(qc::has_smoothed_derivative(qc::kind(spec)));
    EXPECT_EQ(quorix::testing::panic_text([&] { qc::projection_derivative_smoothed(spec, Vec(qc::numel(spec), 1.0), 1e-3); }),
              "Smoothed differentiation not yet implemented for _. Use diff_method='exact'.");
  }
}

// The block lists: exact at z − s (x[indices] for direct-x cones), smoothed at z (z_x).
TEST(DerivativeBlocks, PointsPerCone) {
  const std::vector<qc::SupportedConeT> specs{qc::ZeroConeT{1}, qc::NonnegativeConeT{2}};
  const Vec s{0.0, 1.0, 0.0}, z{4.0, 0.0, 2.0};
  const auto exact = qc::cone_derivative_blocks(s, z, specs, false, 0.0);
  EXPECT_EQ(std::get<qc::DiagonalBlock>(exact[1]).diag, (Vec{0, 1}));
  const std::vector<qc::SupportedXConeT> dir{qc::NonnegativeXConeT{{2, 0}}};
  const Vec x{1.0, 5.0, 0.0}, zx{3.0, 0.0};
  EXPECT_EQ(std::get<qc::DiagonalBlock>(qc::xcone_derivative_blocks(x, zx, dir, false, 0.0)[0]).diag, (Vec{1, 0}));
  EXPECT_EQ(std::get<qc::DiagonalBlock>(qc::xcone_derivative_blocks(x, zx, dir, true, 1e-3)[0]).diag,
            (Vec{9.0 / (1e-3 + 9.0), 0.0}));
}

}  // namespace

// The eigenbasis form of a PSD Jacobian is the dense one: on the nonnegative side (few nonnegative
// eigenvalues), on the negative side (few negative ones), with an eigenvalue exactly 0 and at the
// points where one side is empty (D = 0, D = I). Where neither side is short the block stays Dense.
TEST(ExactDerivative, PsdEigenBlockIsTheDenseJacobian) {
  quorix::testing::publish_system_blas_lapack();
  struct Case {
    const char* name;
    std::size_t k, nonneg;
    bool zero_eigenvalue, eigen_form;
  };
  const Case cases[] = {{"rank1_dual", 12, 1, false, true},    {"rank3_dual", 16, 3, false, true},
                        {"rank1_slack", 12, 11, false, true},  {"rank2_slack", 10, 8, true, true},
                        {"inactive", 9, 0, false, true},       {"interior", 9, 9, false, true},
                        {"half", 12, 6, false, false},         {"small_order", 6, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vec lambda(c.k);
    for (std::size_t a = 0; a < c.k; ++a) lambda[a] = a < c.nonneg ? 0.5 + static_cast<double>(a) : -1.0 - 0.3 * static_cast<double>(a);
    if (c.zero_eigenvalue) lambda[c.nonneg - 1] = 0.0;
    const Vec v = quorix::testing::svec_with_eigenvalues(lambda, 77 + c.k + c.nonneg);
    const qc::PSDTriangleConeT spec{c.k};
    const qc::ConeDerivativeBlock eig = qc::projection_derivative_factored(spec, v);
    const Vec dense = std::get<qc::DenseBlock>(qc::projection_derivative_exact(spec, v)).values;
    ASSERT_EQ(std::holds_alternative<qc::PsdEigenBlock>(eig), c.eigen_form);
    if (c.eigen_form) {
      const auto& b = std::get<qc::PsdEigenBlock>(eig);
      EXPECT_EQ(b.side.size(), std::min(c.nonneg, c.k - c.nonneg));
      EXPECT_EQ(qc::block_expansion_count(eig), 3 * c.k * b.side.size());
    }
    const Vec got = qc::to_dense(eig).values;
    ASSERT_EQ(got.size(), dense.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], dense[i], 1e-12) << i;
  }
}

// A slack and a multiplier in one eigenbasis, the multiplier with a leftover along one eigenvector
// of the slack: the block at the pair reads that eigenvector on its side alone (the Jacobian at the
// complementary point) where the leftover is the solve's (within 1e-5 of the cone's size), and at
// v = z − s as it is beyond that. Both forms of the block agree.
TEST(ExactDerivative, PsdPairReadOnEachSide) {
  quorix::testing::publish_system_blas_lapack();
  const std::size_t k = 16;
  const qc::PSDTriangleConeT spec{k};
  // Slack eigenvalues 0.3, 1.3, …, 12.3 on the first 13 eigenvectors, multiplier 2, 3, 4 on the last
  // three: the cone's size is 12.3.
  Vec slack(k, 0.0), dual(k, 0.0);
  for (std::size_t a = 0; a < 13; ++a) slack[a] = 0.3 + static_cast<double>(a);
  for (std::size_t a = 13; a < k; ++a) dual[a] = static_cast<double>(a) - 11.0;
  const Vec s = quorix::testing::svec_with_eigenvalues(slack, 5);
  auto v_of = [&](const Vec& z) {
    Vec v(z.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = z[i] - s[i];
    return v;
  };
  const Vec complementary = v_of(quorix::testing::svec_with_eigenvalues(dual, 5));
  for (const double leftover : {0.0, 1e-5, 1e-2}) {
    SCOPED_TRACE(leftover);
    Vec with_leftover = dual;
    with_leftover[0] = leftover;  // beside the slack's 0.3
    const Vec z = quorix::testing::svec_with_eigenvalues(with_leftover, 5);
    const bool alone = leftover <= 1e-5 * 12.3;
    const Vec want = std::get<qc::DenseBlock>(qc::projection_derivative_exact(spec, alone ? complementary : v_of(z))).values;
    const Vec other = std::get<qc::DenseBlock>(qc::projection_derivative_exact(spec, v_of(z))).values;
    const Vec dense = std::get<qc::DenseBlock>(qc::projection_derivative_at_pair(spec, s, z, false)).values;
    const qc::ConeDerivativeBlock factored = qc::projection_derivative_at_pair(spec, s, z, true);
    ASSERT_TRUE(std::holds_alternative<qc::PsdEigenBlock>(factored));
    const Vec eigen = qc::to_dense(factored).values;
    double apart = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(dense[i], want[i], 1e-12) << i;
      EXPECT_NEAR(eigen[i], want[i], 1e-12) << i;
      apart = std::fmax(apart, std::fabs(want[i] - other[i]));
    }
    // Read alone, the leftover moves the block measurably off the one at v as it is.
    if (leftover > 0.0 && alone) {
      EXPECT_GT(apart, 1e-8);
    }
  }
}
