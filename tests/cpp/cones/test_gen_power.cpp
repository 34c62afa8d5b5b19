// Kernels of the generalised power cone on random interior points: barrier derivatives against
// central differences, the conjugate gradient identity, the primal-dual scaling's secant
// equations, dense and low-rank forms against each other, step lengths against bisection, the
// third-order correction, and allocation-free updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cones/gen_power.hpp"
#include "support/alloc_counter.hpp"
#include "support/panic_text.hpp"

namespace qc = quorix::cones;
using Vec = std::vector<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Shape {
  std::size_t dim1;
  std::size_t dim2;
};

// α_i > 0 summing to 1, not all equal (equal weights make the conjugate gradient's start exact).
Vec random_alpha(std::mt19937& rng, std::size_t dim1) {
  std::uniform_real_distribution<double> u(0.2, 1.0);
  Vec a(dim1);
  double sum = 0.0;
  for (double& x : a) sum += (x = u(rng));
  for (double& x : a) x /= sum;
  return a;
}

// φ = Π (x_i/c_i)^(2α_i) with c_i = α_i (dual) or 1 (primal).
double phi(const Vec& alpha, const Vec& x, bool dual) {
  double sum = 0.0;
  for (std::size_t i = 0; i < alpha.size(); ++i) sum += 2.0 * alpha[i] * std::log(dual ? x[i] / alpha[i] : x[i]);
  return std::exp(sum);
}

double tail_sq(const Vec& alpha, const Vec& x) {
  double f = 0.0;
  for (std::size_t j = alpha.size(); j < x.size(); ++j) f += x[j] * x[j];
  return f;
}

// −log(φ − ‖w‖²) − Σ(1 − α_i) log u_i; +inf outside the cone.
double barrier(const Vec& alpha, const Vec& x, bool dual) {
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    if (!(x[i] > 0.0)) return kInf;
  }
  const double psi = phi(alpha, x, dual) - tail_sq(alpha, x);
  if (!(psi > 0.0)) return kInf;
  double f = -std::log(psi);
  for (std::size_t i = 0; i < alpha.size(); ++i) f -= (1.0 - alpha[i]) * std::log(x[i]);
  return f;
}

bool interior(const Vec& alpha, const Vec& x, bool dual) { return std::isfinite(barrier(alpha, x, dual)); }

// u in [0.5, 2], w of squared norm a random fraction of φ.
Vec interior_point(std::mt19937& rng, const Vec& alpha, std::size_t dim2, bool dual) {
  std::uniform_real_distribution<double> u(0.5, 2.0), frac(0.05, 0.9);
  std::normal_distribution<double> g;
  Vec x(alpha.size() + dim2);
  for (std::size_t i = 0; i < alpha.size(); ++i) x[i] = u(rng);
  double nw = 0.0;
  for (std::size_t j = alpha.size(); j < x.size(); ++j) nw += (x[j] = g(rng)) * x[j];
  const double target = std::sqrt(frac(rng) * phi(alpha, x, dual));
  for (std::size_t j = alpha.size(); j < x.size(); ++j) x[j] *= target / std::sqrt(nw);
  return x;
}

Vec random_vec(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<double> g;
  Vec v(n);
  for (double& x : v) x = g(rng);
  return v;
}

// Weights and a primal-interior s with a dual-interior z.
struct Draw {
  Vec alpha, s, z;
};
Draw draw(std::mt19937& rng, Shape shape) {
  Vec alpha = random_alpha(rng, shape.dim1);
  Vec s = interior_point(rng, alpha, shape.dim2, false);
  Vec z = interior_point(rng, alpha, shape.dim2, true);
  return {std::move(alpha), std::move(s), std::move(z)};
}

Vec axpy(const Vec& x, double a, const Vec& d) {
  Vec y(x);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += a * d[i];
  return y;
}

double max_abs_diff(const Vec& a, const Vec& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double max_abs(const Vec& a) {
  double m = 0.0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

double dot(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The Hessian factors' product D v + (pᵀv) p − (qᵀv_u) q̂ − (rᵀv_w) r̂ (μ = 1).
Vec hessian_times(const qc::GenPowerCone& k, const Vec& v) {
  const auto& d = k.data;
  Vec y(k.dim());
  qc::genpow_low_rank_product(d.p, d.q, d.r, d.d1, d.d2, 1.0, k.dim1(), y, v);
  return y;
}

Vec mul_H(const qc::GenPowerCone& k, const Vec& v) {
  Vec y(k.dim()), work(k.dim());
  qc::mul_H(k, y, v, work);
  return y;
}

// ∇f at x by central differences of the test's own barrier.
Vec fd_gradient(const Vec& alpha, const Vec& x, bool dual) {
  Vec g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double h = 1e-6 * std::max(1.0, std::fabs(x[i]));
    Vec xp(x), xm(x);
    xp[i] += h;
    xm[i] -= h;
    g[i] = (barrier(alpha, xp, dual) - barrier(alpha, xm, dual)) / (2.0 * h);
  }
  return g;
}

// The gradient and Hessian factors of one barrier, written by the kernel at x.
qc::GenPowerCone terms_at(const Vec& alpha, std::size_t dim2, const Vec& x, bool dual) {
  qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
  if (dual) {
    qc::genpow_dual_barrier_terms(k, x);
  } else {
    EXPECT_TRUE(qc::genpow_barrier_terms(k, x));
  }
  return k;
}
const Vec& gradient_of(const qc::GenPowerCone& k, bool dual) { return dual ? k.data.grad : k.data.grad_primal; }

// ∇³f(x)[a, c] = d/dt ∇²f(x + t a)·c, by central differences of the kernel's Hessian factors.
Vec fd_third(const Vec& alpha, std::size_t dim2, const Vec& x, const Vec& a, const Vec& c, bool dual) {
  const double h = 1e-5;
  const Vec hp = hessian_times(terms_at(alpha, dim2, axpy(x, h, a), dual), c);
  const Vec hm = hessian_times(terms_at(alpha, dim2, axpy(x, -h, a), dual), c);
  Vec t(x.size());
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = (hp[i] - hm[i]) / (2.0 * h);
  return t;
}

const std::vector<Shape> kShapes = {{1, 1}, {2, 1}, {3, 2}, {5, 0}, {4, 6}, {66, 3}};

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
  std::string name = "d";
  name += std::to_string(info.param.dim1);
  name += '_';
  name += std::to_string(info.param.dim2);
  return name;
}

class GenPowerKernels : public ::testing::TestWithParam<Shape> {
 protected:
  std::mt19937 rng{static_cast<unsigned>(1000 + 17 * GetParam().dim1 + GetParam().dim2)};
  std::size_t dim1 = GetParam().dim1;
  std::size_t dim2 = GetParam().dim2;
  std::size_t n = dim1 + dim2;
};

}  // namespace

TEST_P(GenPowerKernels, BarrierGradientsAndHessiansMatchCentralDifferences) {
  for (int trial = 0; trial < 3; ++trial) {
    const Vec alpha = random_alpha(rng, dim1);
    for (bool dual : {true, false}) {
      SCOPED_TRACE(dual ? "dual barrier" : "primal barrier");
      const Vec x = interior_point(rng, alpha, dim2, dual);
      const qc::GenPowerCone k = terms_at(alpha, dim2, x, dual);
      const Vec& g = gradient_of(k, dual);
      const Vec g_fd = fd_gradient(alpha, x, dual);
      EXPECT_LT(max_abs_diff(g, g_fd), 1e-6 * std::max(1.0, max_abs(g)));
      // Logarithmic homogeneity: ⟨∇f(x), x⟩ = −degree.
      EXPECT_NEAR(dot(g, x), -static_cast<double>(dim1 + 1), 1e-9 * static_cast<double>(dim1 + 1));
      // Hessian columns from the factors against differences of the kernel's gradient.
      const double h = 1e-6;
      for (std::size_t j = 0; j < n; j += std::max<std::size_t>(1, n / 7)) {
        Vec e(n, 0.0);
        e[j] = 1.0;
        const Vec col = hessian_times(k, e);
        const Vec gp = gradient_of(terms_at(alpha, dim2, axpy(x, h, e), dual), dual);
        const Vec gm = gradient_of(terms_at(alpha, dim2, axpy(x, -h, e), dual), dual);
        Vec col_fd(n);
        for (std::size_t i = 0; i < n; ++i) col_fd[i] = (gp[i] - gm[i]) / (2.0 * h);
        EXPECT_LT(max_abs_diff(col, col_fd), 1e-6 * std::max(1.0, max_abs(col))) << "column " << j;
      }
    }
  }
}

TEST_P(GenPowerKernels, ConjugateGradientInvertsTheDualGradient) {
  for (int trial = 0; trial < 4; ++trial) {
    const Vec alpha = random_alpha(rng, dim1);
    const Vec s = interior_point(rng, alpha, dim2, false);
    const qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
    Vec gt(n);
    qc::genpow_conjugate_gradient(k, gt, s);
    Vec minus_gt(n);
    for (std::size_t i = 0; i < n; ++i) minus_gt[i] = -gt[i];
    ASSERT_TRUE(interior(alpha, minus_gt, true));
    // ∇f*(−g̃) = −s, and ⟨g̃, s⟩ = −degree.
    const qc::GenPowerCone at = terms_at(alpha, dim2, minus_gt, true);
    Vec minus_s(n);
    for (std::size_t i = 0; i < n; ++i) minus_s[i] = -s[i];
    // The Newton loop takes its last step (below 2^-26 relative to t) before stopping, so with
    // quadratic convergence the identity holds far below that step size.
    EXPECT_LT(max_abs_diff(at.data.grad, minus_s), 1e-9 * std::max(1.0, max_abs(s)));
    EXPECT_NEAR(dot(gt, s), -static_cast<double>(dim1 + 1), 1e-9 * static_cast<double>(dim1 + 1));
  }
}

TEST(GenPowerConjugateGradient, ConvergesFromTheStartBelowTheRootAndHandlesAZeroTail) {
  const Vec alpha = {0.37, 0.63};
  const qc::GenPowerCone k = qc::new_gen_power_cone(alpha, 1);
  const Vec s = {1.1, 0.8, 0.3};
  Vec gt(3);
  qc::genpow_conjugate_gradient(k, gt, s);
  const qc::GenPowerCone at = terms_at(alpha, 1, {-gt[0], -gt[1], -gt[2]}, true);
  EXPECT_LT(max_abs_diff(at.data.grad, {-1.1, -0.8, -0.3}), 1e-12);

  // No w block to speak of: g̃ = (−(1 + α_i)/s_i, 0).
  const Vec s0 = {2.0, 0.5, 0.0};
  qc::genpow_conjugate_gradient(k, gt, s0);
  EXPECT_EQ(gt, (Vec{-1.37 / 2.0, -1.63 / 0.5, 0.0}));
}

// Near the boundary (|w| within 1e-9 of its bound) the root of the scalar equation is large and
// the equation's slope below 2^-52; the iteration must still converge, to the accuracy that the
// point's distance from the boundary leaves (about 1e-6 here; stopping at the start was 27 % off).
TEST(GenPowerConjugateGradient, ConvergesNearTheBoundary) {
  const Vec alpha = {0.2, 0.3, 0.5};
  const qc::GenPowerCone k = qc::new_gen_power_cone(alpha, 1);
  const Vec s = {1.0, 2.0, 0.5, 0.8705505624255736};
  Vec gt(4);
  qc::genpow_conjugate_gradient(k, gt, s);
  const qc::GenPowerCone at = terms_at(alpha, 1, {-gt[0], -gt[1], -gt[2], -gt[3]}, true);
  EXPECT_LT(max_abs_diff(at.data.grad, {-1.0, -2.0, -0.5, -0.8705505624255736}), 1e-4);
}

// Far from the central path the construction may be rejected (⟨δs, δz⟩ ≤ 0); the cone then keeps
// μ times the barrier Hessian. Either way the scaling is checked, and most draws must be accepted.
TEST_P(GenPowerKernels, PrimalDualScalingSatisfiesBothSecantEquations) {
  const double mu = 0.7;
  for (qc::GenPowerForm form : {qc::GenPowerForm::Dense, qc::GenPowerForm::LowRank}) {
    SCOPED_TRACE(form == qc::GenPowerForm::Dense ? "dense" : "low rank");
    int accepted = 0;
    const int trials = 8;
    for (int trial = 0; trial < trials; ++trial) {
      const auto [alpha, s, z] = draw(rng, GetParam());
      qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2, form);
      ASSERT_TRUE(qc::update_scaling(k, s, z, mu, qc::ScalingStrategy::PrimalDual));
      const Vec v = random_vec(rng, n);
      if (!k.data.correction.active) {
        const Vec hv = hessian_times(k, v);
        EXPECT_LT(max_abs_diff(mul_H(k, v), axpy(Vec(n, 0.0), mu, hv)), 1e-12 * std::max(1.0, max_abs(hv)));
        continue;
      }
      ++accepted;
      // δs = s + μ̃ g and δz = z + μ̃ g̃ with μ̃ = ⟨s, z⟩/degree.
      Vec gt(n);
      qc::genpow_conjugate_gradient(k, gt, s);
      const double mu_t = dot(s, z) / static_cast<double>(dim1 + 1);
      const Vec ds = axpy(s, mu_t, k.data.grad), dz = axpy(z, mu_t, gt);
      EXPECT_LT(max_abs_diff(mul_H(k, z), s), 1e-8 * std::max(1.0, max_abs(s)));
      EXPECT_LT(max_abs_diff(mul_H(k, dz), ds), 1e-8 * std::max(1.0, max_abs(ds)));
      // Symmetric: vᵀ(H e) = (H v)ᵀe.
      const Vec e = random_vec(rng, n);
      EXPECT_NEAR(dot(v, mul_H(k, e)), dot(mul_H(k, v), e), 1e-10 * (1.0 + max_abs(mul_H(k, v)) * max_abs(e) * static_cast<double>(n)));
    }
    EXPECT_GE(accepted, trials / 2);
  }
}

// A direct-x cone of many weights is scaled by μ∇²f(x) under either strategy, in either form: with
// logarithmic homogeneity ∇²f(x)·x = −∇f(x), so H·x = −μ∇f(x), and no correction term is left
// active. With fewer weights the PrimalDual strategy mirrors the slack cone's scaling, which maps x
// to z_x when its checks accept it.
TEST_P(GenPowerKernels, DirectXScalingFollowsTheNumberOfWeights) {
  for (qc::GenPowerForm form : {qc::GenPowerForm::Dense, qc::GenPowerForm::LowRank}) {
    int accepted = 0;
    const int trials = 8;
    for (int trial = 0; trial < trials; ++trial) {
      const auto [alpha, x, zx] = draw(rng, GetParam());
      qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2, form);
      for (qc::ScalingStrategy strategy : {qc::ScalingStrategy::Dual, qc::ScalingStrategy::PrimalDual}) {
        ASSERT_TRUE(qc::update_scaling_x(k, x, zx, 0.7, strategy));
        EXPECT_EQ(k.data.x_saved, x);
        EXPECT_EQ(k.data.z_saved, zx);
        if (strategy == qc::ScalingStrategy::PrimalDual && !qc::has_many_weights(k)) {
          if (!k.data.correction.active) continue;
          ++accepted;
          EXPECT_LT(max_abs_diff(mul_H(k, x), zx), 1e-8 * std::max(1.0, max_abs(zx)));
          continue;
        }
        EXPECT_FALSE(form == qc::GenPowerForm::LowRank && k.data.correction.active);
        const Vec g = fd_gradient(alpha, x, false);
        Vec expected(n);
        for (std::size_t i = 0; i < n; ++i) expected[i] = -0.7 * g[i];
        EXPECT_LT(max_abs_diff(mul_H(k, x), expected), 1e-6 * std::max(1.0, max_abs(expected)));
      }
    }
    if (dim1 < qc::kGenPowerManyWeights) {
      EXPECT_GE(accepted, trials / 2);
    }
  }
}

// The proximity is f*(z) + F(s) + ν log(⟨s, z⟩/ν) + ν with F the conjugate of f* (slack), or the
// same with the primal barrier at x and its conjugate at z_x (direct-x): by the Fenchel–Young
// inequality it is ≥ 0, with equality exactly on the central path s = −μ∇f*(z) (z_x = −μ∇f(x)).
// It is invariant under scaling either point, and +inf outside either cone.
TEST_P(GenPowerKernels, ProximityVanishesOnTheCentralPathOnlyAndIsScaleInvariant) {
  const double nu = static_cast<double>(dim1 + 1);
  for (int trial = 0; trial < 4; ++trial) {
    const Vec alpha = random_alpha(rng, dim1);
    const qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
    const Vec zero(n, 0.0);
    for (double mu : {0.3, 2e-6}) {
      const Vec z = interior_point(rng, alpha, dim2, true);
      const Vec x = interior_point(rng, alpha, dim2, false);
      Vec s(n), zx(n);
      const Vec& gd = terms_at(alpha, dim2, z, true).data.grad;
      const Vec& gp = terms_at(alpha, dim2, x, false).data.grad_primal;
      for (std::size_t i = 0; i < n; ++i) {
        s[i] = -mu * gd[i];
        zx[i] = -mu * gp[i];
      }
      EXPECT_NEAR(qc::proximity(k, z, s, zero, zero, 0.0), 0.0, 1e-8 * nu);
      EXPECT_NEAR(qc::proximity_x(k, x, zero, zx, zero, 0.0), 0.0, 1e-8 * nu);
    }
  }
  for (int trial = 0; trial < 6; ++trial) {
    const auto [alpha, s, z] = draw(rng, GetParam());
    const qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
    const Vec zero(n, 0.0);
    const double slack = qc::proximity(k, z, s, zero, zero, 0.0);
    const double direct = qc::proximity_x(k, s, zero, z, zero, 0.0);
    ASSERT_TRUE(std::isfinite(slack) && std::isfinite(direct));
    EXPECT_GT(slack, -1e-9 * nu);
    EXPECT_GT(direct, -1e-9 * nu);
    Vec s_big(s), z_small(z);
    for (double& v : s_big) v *= 3.0;
    for (double& v : z_small) v *= 1e-3;
    EXPECT_NEAR(qc::proximity(k, z_small, s_big, zero, zero, 0.0), slack, 1e-9 * nu * std::max(1.0, slack));
    EXPECT_NEAR(qc::proximity_x(k, s_big, zero, z_small, zero, 0.0), direct, 1e-9 * nu * std::max(1.0, direct));
    // Along a step the measure is that of the moved point.
    Vec dz = random_vec(rng, n), ds = random_vec(rng, n);
    for (double& v : dz) v *= 0.02;
    for (double& v : ds) v *= 0.02;
    const double at = qc::proximity(k, z, s, dz, ds, 0.5);
    if (std::isfinite(at)) {
      EXPECT_NEAR(at, qc::proximity(k, axpy(z, 0.5, dz), axpy(s, 0.5, ds), zero, zero, 0.0),
                  1e-9 * nu * std::max(1.0, at));
    }
    Vec out_dir(n, 0.0);
    out_dir[0] = -1.0;  // u_0 crosses 0 at a = z_0 (or s_0)
    EXPECT_EQ(qc::proximity(k, z, s, out_dir, zero, z[0] * 1.5), kInf);
    EXPECT_EQ(qc::proximity(k, z, s, zero, out_dir, s[0] * 1.5), kInf);
    EXPECT_EQ(qc::proximity_x(k, s, out_dir, z, zero, s[0] * 1.5), kInf);
  }
}

TEST_P(GenPowerKernels, DenseAndLowRankFormsGiveTheSameScaling) {
  for (qc::ScalingStrategy strategy : {qc::ScalingStrategy::PrimalDual, qc::ScalingStrategy::Dual}) {
    for (int trial = 0; trial < 3; ++trial) {
      const auto [alpha, s, z] = draw(rng, GetParam());
      qc::GenPowerCone dense = qc::new_gen_power_cone(alpha, dim2, qc::GenPowerForm::Dense);
      qc::GenPowerCone low = qc::new_gen_power_cone(alpha, dim2, qc::GenPowerForm::LowRank);
      ASSERT_TRUE(qc::update_scaling(dense, s, z, 1.3, strategy));
      ASSERT_TRUE(qc::update_scaling(low, s, z, 1.3, strategy));
      ASSERT_EQ(dense.data.correction.active, low.data.correction.active);
      for (int v_trial = 0; v_trial < 3; ++v_trial) {
        const Vec v = random_vec(rng, n);
        const Vec hd = mul_H(dense, v), hl = mul_H(low, v);
        EXPECT_LT(max_abs_diff(hd, hl), 1e-9 * std::max(1.0, max_abs(hd)));
      }
      // The dense KKT block is dense_H's upper triangle by columns.
      Vec block(qc::block_size(dense));
      qc::fill_H_block(dense, block);
      for (std::size_t j = 0, pos = 0; j < n; ++j) {
        for (std::size_t i = 0; i <= j; ++i, ++pos) ASSERT_EQ(block[pos], dense.data.dense_H[i * n + j]);
      }
    }
  }
}

// Eliminating the nine expansion columns from the stored diagonal must give the whole scaling
// block: −H next to a slack cone's z rows, +H next to a direct-x cone's x rows. μ = 1e13 gives
// columns whose weight times squared norm is far above 1e12, as near the end of a solve.
TEST_P(GenPowerKernels, ExpansionColumnsRebuildTheScalingBlock) {
  for (double mu : {1.3, 1e13}) {
    for (qc::ScalingStrategy strategy : {qc::ScalingStrategy::PrimalDual, qc::ScalingStrategy::Dual}) {
      for (bool direct_x : {false, true}) {
        const auto [alpha, s, z] = draw(rng, GetParam());
        qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2, qc::GenPowerForm::LowRank);
        ASSERT_TRUE(direct_x ? qc::update_scaling_x(k, s, z, mu, strategy) : qc::update_scaling(k, s, z, mu, strategy));
        Vec block(n), diag(qc::kGenPowerExpansionColumns), cols;
        std::vector<std::int8_t> signs(qc::kGenPowerExpansionColumns);
        std::vector<std::pair<std::size_t, std::size_t>> rows;
        for (std::size_t c = 0; c < qc::kGenPowerExpansionColumns; ++c) rows.push_back(qc::expansion_rows(k, c));
        ASSERT_EQ(rows[0], std::make_pair(std::size_t{0}, dim1));
        ASSERT_EQ(rows[1], std::make_pair(dim1, n));
        for (std::size_t c = 2; c < rows.size(); ++c) ASSERT_EQ(rows[c], std::make_pair(std::size_t{0}, n));
        cols.resize(dim1 + dim2 + 7 * n);
        qc::fill_H_block(k, block);
        qc::fill_expansion(k, cols, diag, signs, direct_x);

        const double side = direct_x ? 1.0 : -1.0;
        std::vector<Vec> K(n, Vec(n, 0.0));
        double largest_term = max_abs(block);  // the rebuilt entries cancel down from this size
        for (std::size_t i = 0; i < n; ++i) K[i][i] = side * block[i];
        for (std::size_t c = 0, off = 0; c < rows.size(); off += rows[c].second - rows[c].first, ++c) {
          for (std::size_t i = rows[c].first; i < rows[c].second; ++i) {
            for (std::size_t j = rows[c].first; j < rows[c].second; ++j) {
              const double term = cols[off + i - rows[c].first] * cols[off + j - rows[c].first] / diag[c];
              K[i][j] -= term;
              largest_term = std::max(largest_term, std::fabs(term));
            }
          }
          // Pivot signs: (−1, −1, +1, σ_k) beside a slack cone, all flipped beside x.
          const double sigma = c < 2 ? -1.0 : c == 2 ? 1.0 : k.data.correction.signs[c - 3];
          EXPECT_EQ(signs[c], static_cast<std::int8_t>(-side * sigma)) << c;
        }
        for (std::size_t j = 0; j < n; ++j) {
          Vec e(n, 0.0);
          e[j] = 1.0;
          const Vec h = mul_H(k, e);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(K[i][j], side * h[i], 1e-12 * largest_term) << i << "," << j;
          }
        }
      }
    }
  }
}

// The inverse dual scaling of a direct-x cone is (μ∇²f*(z))⁻¹: applied after the dual scaling it
// gives the identity, in both forms, at a μ of the start and one of the end; the low-rank form's
// KKT values (diagonal plus expansion columns beside x) rebuild the same matrix.
TEST_P(GenPowerKernels, InverseDualScalingInvertsTheDualHessian) {
  for (double mu : {1.3, 1e-9}) {
    for (qc::GenPowerForm form : {qc::GenPowerForm::Dense, qc::GenPowerForm::LowRank}) {
      const auto [alpha, x, z] = draw(rng, GetParam());
      qc::GenPowerCone dual = qc::new_gen_power_cone(alpha, dim2, form);
      qc::GenPowerCone inv = qc::new_gen_power_cone(alpha, dim2, form);
      ASSERT_TRUE(qc::update_scaling(dual, x, z, mu, qc::ScalingStrategy::Dual));
      ASSERT_TRUE(qc::update_scaling_x_inverse_dual(inv, x, z, mu));
      std::vector<Vec> H(n);
      for (std::size_t j = 0; j < n; ++j) {
        Vec e(n, 0.0);
        e[j] = 1.0;
        H[j] = mul_H(inv, e);
        const Vec back = mul_H(inv, mul_H(dual, e));
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], i == j ? 1.0 : 0.0, 1e-8) << i << "," << j;
      }
      if (form == qc::GenPowerForm::Dense) continue;
      Vec block(n), diag(qc::kGenPowerExpansionColumns), cols(dim1 + dim2 + 7 * n);
      std::vector<std::int8_t> signs(qc::kGenPowerExpansionColumns);
      qc::fill_H_block(inv, block);
      qc::fill_expansion(inv, cols, diag, signs, true);
      std::vector<Vec> K(n, Vec(n, 0.0));
      for (std::size_t i = 0; i < n; ++i) K[i][i] = block[i];
      for (std::size_t c = 0, off = 0; c < qc::kGenPowerExpansionColumns; ++c) {
        const auto [lo, hi] = qc::expansion_rows(inv, c);
        for (std::size_t i = lo; i < hi; ++i) {
          for (std::size_t j = lo; j < hi; ++j) K[i][j] -= cols[off + i - lo] * cols[off + j - lo] / diag[c];
        }
        off += hi - lo;
      }
      double largest = 0.0;
      for (const Vec& col : H) largest = std::max(largest, max_abs(col));
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(K[i][j], H[j][i], 1e-12 * largest) << i << "," << j;
      }
    }
  }
}

TEST_P(GenPowerKernels, CombinedShiftCarriesTheThirdDerivativeOfTheDualBarrier) {
  const auto [alpha, s, z] = draw(rng, GetParam());
  qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
  ASSERT_TRUE(qc::update_scaling(k, s, z, 0.5, qc::ScalingStrategy::Dual));
  // With ds = ∇²f*(z)·u the shift is σμ g − ½∇³f*(z)[u, dz].
  const Vec u = random_vec(rng, n);
  Vec ds = hessian_times(k, u);
  Vec dz = random_vec(rng, n);
  const Vec dz_in = dz;
  Vec out(n);
  qc::combined_ds_shift(k, out, dz, ds, 0.25);
  const Vec third = fd_third(alpha, dim2, z, u, dz_in, true);
  Vec expected(n);
  for (std::size_t i = 0; i < n; ++i) expected[i] = 0.25 * k.data.grad[i] - 0.5 * third[i];
  EXPECT_LT(max_abs_diff(out, expected), 1e-6 * std::max(1.0, max_abs(expected)));
}

TEST_P(GenPowerKernels, DirectXShiftCarriesTheThirdDerivativeOfThePrimalBarrier) {
  const auto [alpha, x, zx] = draw(rng, GetParam());
  qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
  ASSERT_TRUE(qc::update_scaling_x(k, x, zx, 0.8, qc::ScalingStrategy::Dual));
  // The mirror of the slack cone: with dz_x = ∇²f(x)·u the shift is σμ g − ½∇³f(x)[u, dx], whatever
  // the sizes of dx and dz_x (a step much longer than dz_x keeps its whole term).
  const Vec u = random_vec(rng, n);
  Vec dx = random_vec(rng, n);
  for (double& v : dx) v *= 1e3;
  const Vec dz_x = hessian_times(k, u);
  Vec out(n);
  qc::genpow_direct_x_shift(k, out, dx, dz_x, 0.1);
  const Vec third = fd_third(alpha, dim2, x, u, dx, false);
  Vec expected(n);
  for (std::size_t i = 0; i < n; ++i) expected[i] = 0.1 * k.data.grad_primal[i] - 0.5 * third[i];
  EXPECT_LT(max_abs_diff(out, expected), 1e-6 * std::max(1.0, max_abs(expected)));
}

TEST_P(GenPowerKernels, StepLengthIsTheLastBacktrackBeforeTheBisectedBoundary) {
  const qc::StepSearchSettings settings{0.8, 1e-4};
  for (int trial = 0; trial < 6; ++trial) {
    const auto [alpha, s, z] = draw(rng, GetParam());
    Vec dz = random_vec(rng, n), ds = random_vec(rng, n);
    const qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
    const double alpha_max = 1.0;
    const qc::StepPair got = qc::step_length(k, dz, ds, z, s, alpha_max, settings);
    // The cone is convex, so along a ray from an interior point the interior steps form [0, a*).
    for (auto [point, dir, dual, a] : {std::tuple{z, dz, true, got.alpha_z}, std::tuple{s, ds, false, got.alpha_s}}) {
      double lo = 0.0, hi = 1e3;
      if (interior(alpha, axpy(point, hi, dir), dual)) {
        lo = hi;
      } else {
        for (int it = 0; it < 200; ++it) {
          const double mid = 0.5 * (lo + hi);
          (interior(alpha, axpy(point, mid, dir), dual) ? lo : hi) = mid;
        }
      }
      if (lo >= alpha_max) {
        EXPECT_EQ(a, alpha_max);
      } else if (a == 0.0) {
        EXPECT_LT(lo, settings.min_terminate_step / settings.backtrack_step * 1.0000001);
      } else {
        EXPECT_LE(a, lo * (1 + 1e-12));
        EXPECT_GT(a / settings.backtrack_step, lo * (1 - 1e-12));
      }
    }
  }
}

TEST_P(GenPowerKernels, BarrierAlongStepSumsBothBarriersAndIsInfiniteOutside) {
  const auto [alpha, s, z] = draw(rng, GetParam());
  const Vec dz = random_vec(rng, n), ds = random_vec(rng, n);
  const qc::GenPowerCone k = qc::new_gen_power_cone(alpha, dim2);
  for (double a : {0.0, 0.01, 0.1}) {
    const double expected = barrier(alpha, axpy(z, a, dz), true) + barrier(alpha, axpy(s, a, ds), false);
    const double got = qc::barrier_along_step(k, z, s, dz, ds, a);
    if (std::isfinite(expected)) {
      EXPECT_NEAR(got, expected, 1e-12 * std::max(1.0, std::fabs(expected)));
    } else {
      EXPECT_EQ(got, kInf);
    }
  }
  Vec out_dir(n, 0.0);
  out_dir[0] = -1.0;  // u_0 crosses 0 at a = z_0
  EXPECT_EQ(qc::barrier_along_step(k, z, s, out_dir, ds, z[0] * 1.5), kInf);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GenPowerKernels, ::testing::ValuesIn(kShapes), shape_name);

TEST(GenPowerCone, FormFollowsTheDimensionAndLargeConesHoldNoSquareMatrix) {
  const qc::GenPowerCone at64 = qc::new_gen_power_cone(Vec(60, 1.0 / 60), 4);
  EXPECT_TRUE(at64.is_dense);
  EXPECT_EQ(at64.data.dense_H.size(), 4096u);
  EXPECT_EQ(qc::block_size(at64), 64u * 65u / 2u);
  EXPECT_EQ(qc::h_block_shape(at64), qc::HBlockShape::PackedTriangle);
  // Fifty thousand entries: L² doubles would be 20 GB per matrix.
  const qc::GenPowerCone large = qc::new_gen_power_cone(Vec(50000, 1.0 / 50000), 2);
  EXPECT_FALSE(large.is_dense);
  EXPECT_TRUE(large.data.dense_H.empty());
  EXPECT_TRUE(large.data.pd_matrix.empty());
  EXPECT_EQ(qc::block_size(large), 50002u);
  EXPECT_EQ(qc::h_block_shape(large), qc::HBlockShape::Diagonal);
  const qc::GenPowerCone at65 = qc::new_gen_power_cone(Vec(65, 1.0 / 65), 0);
  EXPECT_FALSE(at65.is_dense);
  EXPECT_EQ(qc::numel(at65), 65u);
  EXPECT_EQ(qc::degree(at65), 66u);
  EXPECT_TRUE(qc::equalizes_by_mean(at65));
}

TEST(GenPowerCone, UnitInitialPointIsCentralAndItsPrimalDualScalingFallsBack) {
  const Vec alpha = {0.2, 0.3, 0.5};
  qc::GenPowerCone k = qc::new_gen_power_cone(alpha, 2);
  Vec s(5, 9.0), z(5, 9.0);
  qc::unit_initial_point(k, s, z);
  EXPECT_EQ(s, (Vec{std::sqrt(1.2), std::sqrt(1.3), std::sqrt(1.5), 0.0, 0.0}));
  EXPECT_EQ(z, s);
  // On the central path s = −∇f*(z) with μ = 1, so δs = δz = 0 and the dual scaling is used.
  ASSERT_TRUE(qc::update_scaling(k, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(k.data.grad[i], -s[i], 1e-14);
  EXPECT_FALSE(k.data.correction.active);
  EXPECT_LT(max_abs_diff(mul_H(k, z), s), 1e-12);
}

TEST(GenPowerCone, LowRankBlockIsTheScaledDiagonal) {
  qc::GenPowerCone k = qc::new_gen_power_cone({0.5, 0.5}, 2, qc::GenPowerForm::LowRank);
  k.data.mu = 2.0;
  k.data.d1 = {1.0, 3.0};
  k.data.d2 = 0.5;
  Vec out(4);
  qc::fill_H_block(k, out);
  EXPECT_EQ(out, (Vec{2.0, 6.0, 1.0, 1.0}));
}

TEST(GenPowerCone, NonInteriorPointsAreRefusedWithoutWriting) {
  const Vec alpha = {0.2, 0.3, 0.5};
  qc::GenPowerCone k = qc::new_gen_power_cone(alpha, 2);
  const Vec s = {1.0, 1.0, 1.0, 0.1, 0.1};
  EXPECT_FALSE(qc::update_scaling(k, s, Vec{0.7, 0.0, 1.3, 0.2, -0.3}, 1.0, qc::ScalingStrategy::PrimalDual));
  EXPECT_FALSE(qc::update_scaling(k, s, Vec{0.7, 1.1, 1.3, 20.0, 0.0}, 1.0, qc::ScalingStrategy::Dual));
  EXPECT_FALSE(qc::update_scaling_x(k, Vec{1.0, 1.0, 1.0, 2.0, 0.0}, s, 1.0, qc::ScalingStrategy::Dual));
  EXPECT_EQ(k.data.grad, Vec(5, 0.0));
  EXPECT_EQ(k.data.z_saved, Vec(5, 0.0));
  EXPECT_EQ(k.data.mu, 1.0);
}

TEST(GenPowerCone, SymmetricOnlyOperationsAreUnreachable) {
  qc::GenPowerCone k = qc::new_gen_power_cone({0.5, 0.5}, 1);
  Vec x(3, 1.0);
  const std::string msg = "internal error: entered unreachable code";
  EXPECT_EQ(quorix::testing::panic_text([&] { qc::set_identity_scaling(k); }), msg);
  EXPECT_EQ(quorix::testing::panic_text([&] { qc::cone_margins(k, x); }), msg);
  EXPECT_EQ(quorix::testing::panic_text([&] { qc::add_scaled_unit(k, x, 1.0, qc::ConeSide::Primal); }), msg);
}

TEST(GenPowerCone, IterationOperationsDoNotAllocate) {
  std::mt19937 rng(7);
  for (Shape shape : {Shape{3, 2}, Shape{70, 4}}) {
    const std::size_t n = shape.dim1 + shape.dim2;
    const auto [alpha, s, z] = draw(rng, shape);
    Vec dz = random_vec(rng, n), ds = random_vec(rng, n), y(n), work(n), out(n);
    qc::GenPowerCone k = qc::new_gen_power_cone(alpha, shape.dim2);
    qc::GenPowerCone kx = qc::new_gen_power_cone(alpha, shape.dim2);
    Vec block(qc::block_size(k));

    if (!quorix::testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
    const std::uint64_t before = quorix::testing::allocation_count();
    bool ok = qc::update_scaling(k, s, z, 0.9, qc::ScalingStrategy::PrimalDual);
    const bool accepted = k.data.correction.active;
    ok = qc::update_scaling(k, s, z, 0.9, qc::ScalingStrategy::Dual) && ok;
    ok = qc::update_scaling(k, s, z, 0.9, qc::ScalingStrategy::PrimalDual) && ok;
    ok = qc::update_scaling_x(kx, s, z, 0.9, qc::ScalingStrategy::PrimalDual) && ok;
    ok = qc::update_scaling_x(kx, s, z, 0.9, qc::ScalingStrategy::Dual) && ok;
    qc::fill_H_block(k, block);
    qc::mul_H(k, y, dz, work);
    qc::step_s_offset(k, out, ds, work, z);
    qc::affine_ds(k, out, s);
    qc::combined_ds_shift(k, out, dz, ds, 0.1);
    qc::genpow_direct_x_shift(kx, out, dz, ds, 0.1);
    const qc::StepPair step = qc::step_length(k, dz, ds, z, s, 1.0, {});
    const double b = qc::barrier_along_step(k, z, s, dz, ds, 0.5 * std::min(step.alpha_z, step.alpha_s));
    const double prox = qc::proximity(k, z, s, dz, ds, 0.5 * std::min(step.alpha_z, step.alpha_s)) +
                        qc::proximity_x(kx, s, dz, z, ds, 0.0);
    const std::uint64_t after = quorix::testing::allocation_count();

    EXPECT_TRUE(ok);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(std::isfinite(b));
    EXPECT_TRUE(std::isfinite(prox));
    EXPECT_EQ(after - before, 0u) << "L = " << n;
  }
}
