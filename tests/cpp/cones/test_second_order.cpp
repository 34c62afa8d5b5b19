// Kernels of the second-order cone on random interior points: the scaling identities, the dense
// and sparse (expansion-column) forms of H, step offsets and corrections, barrier derivatives
// against central differences, and step lengths against bisection.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cones/cone.hpp"
#include "cones/second_order.hpp"
#include "support/dense_reference.hpp"

namespace qc = quorix::cones;

namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

double res(const Vec& x) {
  double t = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) t += x[i] * x[i];
  return x[0] * x[0] - t;
}

// A point strictly inside the cone: a random tail and a head above its norm.
Vec interior(std::mt19937& g, std::size_t dim) {
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> gap(0.05, 2.0);
  Vec x(dim);
  double t = 0.0;
  for (std::size_t i = 1; i < dim; ++i) {
    x[i] = nd(g);
    t += x[i] * x[i];
  }
  x[0] = std::sqrt(t) + gap(g);
  return x;
}

Vec random_vec(std::mt19937& g, std::size_t dim) {
  std::normal_distribution<double> nd(0.0, 1.0);
  Vec v(dim);
  for (double& e : v) e = nd(g);
  return v;
}

Vec jordan(const Vec& x, const Vec& y) {
  Vec out(x.size());
  qc::soc_jordan_product(out, x, y);
  return out;
}

const qc::SecondOrderCone& state(const qc::Cone& c) { return std::get<qc::SecondOrderCone>(c.data); }

void expect_near_vec(const Vec& a, const Vec& b, double tol, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol * (1.0 + std::fabs(b[i]))) << what << " " << i;
}

class SocKernels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SocKernels, ScalingIdentitiesOnRandomInteriorPoints) {
  const std::size_t dim = GetParam();
  std::mt19937 g(17 + static_cast<unsigned>(dim));
  for (int trial = 0; trial < 20; ++trial) {
    qc::Cone c = qc::make_cone(qc::SecondOrderConeT{dim});
    const Vec s = interior(g, dim), z = interior(g, dim);
    ASSERT_TRUE(qc::update_scaling(c, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
    const auto& k = state(c);
    EXPECT_NEAR(res(k.w), 1.0, 1e-12);
    Vec wz(dim), winv_s(dim), hz(dim), work(dim);
    qc::soc_mul_W(k, wz, z);
    qc::soc_mul_Winv(k, winv_s, s);
    qc::mul_H(c, hz, z, work);
    expect_near_vec(wz, k.lambda, 1e-10, "W z = λ");
    expect_near_vec(winv_s, k.lambda, 1e-10, "W⁻¹ s = λ");
    expect_near_vec(hz, s, 1e-10, "H z = s");

    // Step offset: λ∘(W⁻¹·offset) = ds for any ds.
    const Vec ds = random_vec(g, dim);
    Vec off(dim), y(dim);
    qc::step_s_offset(c, off, ds, work, z);
    qc::soc_mul_Winv(k, y, off);
    expect_near_vec(jordan(k.lambda, y), ds, 1e-9, "λ∘(W⁻¹ offset) = ds");

    // Corrector: (W⁻¹ds)∘(W dz) − σμe, with dz and ds left scaled.
    Vec dz = random_vec(g, dim), ds2 = random_vec(g, dim);
    Vec wdz(dim), winv_ds(dim), shift(dim);
    qc::soc_mul_W(k, wdz, dz);
    qc::soc_mul_Winv(k, winv_ds, ds2);
    Vec expect = jordan(winv_ds, wdz);
    expect[0] -= 0.3;
    qc::combined_ds_shift(c, shift, dz, ds2, 0.3);
    expect_near_vec(shift, expect, 1e-12, "corrector");
    expect_near_vec(dz, wdz, 1e-14, "dz scaled");

    // The stored block is H: dense packed triangle, or the diagonal plus the expansion columns,
    // which eliminated (a Schur complement) give back −H for a slack cone and +H for a direct-x one.
    const Mat H = quorix::testing::dense_scaling_block(c);
    Vec block(qc::block_size(c));
    qc::fill_H_block(c, block);
    if (dim < qc::kSocSparseDim) {
      ASSERT_EQ(qc::h_block_shape(c), qc::HBlockShape::PackedTriangle);
      std::size_t p = 0;
      for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i <= j; ++i) EXPECT_NEAR(block[p++], H[i][j], 1e-10 * (1 + std::fabs(H[i][j])));
    } else {
      ASSERT_EQ(qc::h_block_shape(c), qc::HBlockShape::Diagonal);
      for (bool direct_x : {false, true}) {
        Vec cols(2 * dim), diag(2);
        std::vector<std::int8_t> signs(2);
        qc::fill_expansion(c, cols, diag, signs, direct_x);
        EXPECT_EQ(signs[0], direct_x ? 1 : -1);
        EXPECT_EQ(signs[1], -signs[0]);
        const double sign = direct_x ? 1.0 : -1.0;
        for (std::size_t i = 0; i < dim; ++i) {
          for (std::size_t j = 0; j < dim; ++j) {
            double v = i == j ? sign * block[i] : 0.0;
            for (int col = 0; col < 2; ++col) v -= cols[col * dim + i] * cols[col * dim + j] / diag[col];
            EXPECT_NEAR(v, sign * H[i][j], 1e-9 * (1 + std::fabs(H[i][j]))) << i << "," << j;
          }
        }
      }
    }
  }
}

TEST_P(SocKernels, DirectXScalingSwapsRoles) {
  const std::size_t dim = GetParam();
  std::mt19937 g(5);
  const Vec x = interior(g, dim), zx = interior(g, dim);
  qc::Cone a = qc::make_cone(qc::SecondOrderConeT{dim}), b = qc::make_cone(qc::SecondOrderConeT{dim});
  ASSERT_TRUE(qc::update_scaling_x(a, x, zx, 1.0, qc::ScalingStrategy::Dual));
  ASSERT_TRUE(qc::update_scaling(b, zx, x, 1.0, qc::ScalingStrategy::Dual));
  EXPECT_EQ(state(a).w, state(b).w);
  EXPECT_EQ(state(a).lambda, state(b).lambda);
}

TEST_P(SocKernels, IdentityScalingIsTheIdentityBlock) {
  const std::size_t dim = GetParam();
  qc::Cone c = qc::make_cone(qc::SecondOrderConeT{dim});
  qc::set_identity_scaling(c);
  const Mat H = quorix::testing::dense_scaling_block(c);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j < dim; ++j) EXPECT_NEAR(H[i][j], i == j ? 1.0 : 0.0, 1e-15);
}

// The scaling is Nesterov–Todd: H is the inverse Hessian of the barrier F(x) = −½ log res(x) at
// η·w. The Hessian comes from central differences of F.
TEST_P(SocKernels, BlockIsInverseBarrierHessianAtTheScalingPoint) {
  const std::size_t dim = GetParam();
  std::mt19937 g(99);
  qc::Cone c = qc::make_cone(qc::SecondOrderConeT{dim});
  ASSERT_TRUE(qc::update_scaling(c, interior(g, dim), interior(g, dim), 1.0, qc::ScalingStrategy::PrimalDual));
  const auto& k = state(c);
  Vec p(dim);
  for (std::size_t i = 0; i < dim; ++i) p[i] = k.eta * k.w[i];
  auto F = [](Vec x) { return -0.5 * std::log(res(x)); };
  const double h = 1e-4 * std::sqrt(res(p));
  Mat hess(dim, Vec(dim));
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t j = 0; j < dim; ++j) {
      auto at = [&](double di, double dj) {
        Vec q = p;
        q[i] += di;
        q[j] += dj;
        return F(q);
      };
      hess[i][j] = (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
    }
  }
  const Mat H = quorix::testing::dense_scaling_block(c);
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t j = 0; j < dim; ++j) {
      double v = 0.0;
      for (std::size_t l = 0; l < dim; ++l) v += H[i][l] * hess[l][j];
      EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
    }
  }
}

// d/dα of the barrier along a step equals the closed-form gradient −⟨J x, dx⟩/res(x) per point.
TEST_P(SocKernels, BarrierSlopeMatchesCentralDifference) {
  const std::size_t dim = GetParam();
  std::mt19937 g(3);
  const Vec s = interior(g, dim), z = interior(g, dim), ds = random_vec(g, dim), dz = random_vec(g, dim);
  qc::Cone c = qc::make_cone(qc::SecondOrderConeT{dim});
  auto grad_dot = [](const Vec& x, const Vec& d) {
    double jx_d = x[0] * d[0];
    for (std::size_t i = 1; i < x.size(); ++i) jx_d -= x[i] * d[i];
    return -jx_d / res(x);
  };
  const double h = 1e-6;
  const double fd = (qc::barrier_along_step(c, z, s, dz, ds, h) - qc::barrier_along_step(c, z, s, dz, ds, -h)) / (2 * h);
  EXPECT_NEAR(fd, grad_dot(s, ds) + grad_dot(z, dz), 1e-6 * (1 + std::fabs(fd)));
  EXPECT_NEAR(qc::barrier_along_step(c, z, s, dz, ds, 0.0), -0.5 * std::log(res(s) * res(z)), 1e-13);
  // A step far enough along −e leaves the cone: +inf.
  Vec away(dim, 0.0);
  away[0] = -1.0;
  EXPECT_EQ(qc::barrier_along_step(c, z, s, away, ds, 1e6), std::numeric_limits<double>::infinity());
}

INSTANTIATE_TEST_SUITE_P(Dims, SocKernels, ::testing::Values(2, 3, 4, 5, 8));

TEST(SocBlock, DenseBlockOfAKnownScaling) {
  qc::Cone c = qc::make_cone(qc::SecondOrderConeT{2});
  auto& k = std::get<qc::SecondOrderCone>(c.data);
  k.w = {std::sqrt(2.0), 1.0};
  k.eta = 1.0;
  Vec block(3);
  qc::fill_H_block(c, block);
  EXPECT_NEAR(block[0], 3.0, 4e-15);
  EXPECT_NEAR(block[1], 2.0 * std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(block[2], 3.0, 1e-15);
  EXPECT_EQ(qc::block_size(qc::make_cone(qc::SecondOrderConeT{4})), 10u);
  EXPECT_EQ(qc::block_size(qc::make_cone(qc::SecondOrderConeT{5})), 5u);
}

TEST(SocScaling, PointsOnOrOutsideTheBoundaryFail) {
  qc::Cone c = qc::make_cone(qc::SecondOrderConeT{3});
  const Vec e = {1, 0, 0};
  EXPECT_FALSE(qc::update_scaling(c, Vec{1, 1, 0}, e, 1.0, qc::ScalingStrategy::PrimalDual));
  EXPECT_FALSE(qc::update_scaling(c, e, Vec{1, 0, 2}, 1.0, qc::ScalingStrategy::PrimalDual));
  ASSERT_TRUE(qc::update_scaling(c, e, e, 1.0, qc::ScalingStrategy::PrimalDual));
  EXPECT_EQ(state(c).w, e);
  EXPECT_EQ(state(c).lambda, e);
  EXPECT_EQ(state(c).eta, 1.0);
}

// The largest α in [0, alpha_max] with x + α dx in the closed cone, by bisection (x inside).
double bisect_step(const Vec& x, const Vec& dx, double alpha_max) {
  auto inside = [&](double a) {
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] + a * dx[i];
    return y[0] >= 0.0 && res(y) >= -1e-13 * y[0] * y[0];
  };
  if (inside(alpha_max)) {
    // Convexity: the segment stays inside when both ends are inside.
    return alpha_max;
  }
  double lo = 0.0, hi = alpha_max;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (inside(mid) ? lo : hi) = mid;
  }
  return lo;
}

TEST(SocStepLength, EdgeCases) {
  const struct {
    Vec x, dx;
    double alpha_max, expect;
  } table[] = {
      {{1, 0}, {-1, 1}, 10.0, 0.5},           // a = 0, b < 0: the boundary is at −c/b
      {{1, 0}, {0, 1}, 10.0, 1.0},            // a < 0
      {{2, 0, 0}, {1, 0.5, 0}, 10.0, 10.0},   // dx inside the cone, b > 0
      {{1, 1, 0}, {0, 1, 0}, 10.0, 0.0},      // on the boundary, b < 0 (a < 0)
      {{1, 1, 0}, {-1, -0.5, 0}, 10.0, 0.0},  // on the boundary, b < 0 (a > 0)
      {{1, 1, 0}, {0, -1, 0}, 10.0, 2.0},     // on the boundary, a < 0, b > 0: back inside until α = 2
      {{1, 0}, {1, 1}, 10.0, 10.0},           // a = 0, b > 0
  };
  for (const auto& row : table) {
    EXPECT_NEAR(qc::soc_step_length(row.x, row.dx, row.alpha_max), row.expect, 1e-15)
        << row.x[0] << " " << row.dx[0] << " " << row.dx[1];
  }
}

TEST(SocStepLength, MatchesBisectionOnRandomDirections) {
  std::mt19937 g(11);
  for (std::size_t dim : {2, 3, 6}) {
    for (int trial = 0; trial < 300; ++trial) {
      const Vec x = interior(g, dim);
      Vec dx = random_vec(g, dim);
      if (trial % 3 == 0) dx[0] = std::fabs(dx[0]) * 3.0;  // some directions grow the residual
      if (trial % 5 == 0) {                                // some with a = 0 exactly
        double t = 0.0;
        for (std::size_t i = 1; i < dim; ++i) t += dx[i] * dx[i];
        dx[0] = -std::sqrt(t);
      }
      const double alpha_max = trial % 2 == 0 ? 1.0 : 50.0;
      EXPECT_NEAR(qc::soc_step_length(x, dx, alpha_max), bisect_step(x, dx, alpha_max), 1e-8)
          << "dim " << dim << " trial " << trial;
    }
  }
}

}  // namespace
