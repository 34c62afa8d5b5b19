// Kernels of the exponential and power cones against independent mathematics: barrier values
// written out here, central differences, the conjugate-barrier identities, the two secant equations
// of the primal-dual scaling and a bisection oracle for step lengths.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cones/cone.hpp"
#include "support/panic_text.hpp"
#include "support/param_name.hpp"

namespace qc = quorix::cones;
using qc::Vec3;

namespace {

// A cone kind under test: exponential (alpha NaN) or power with exponent alpha.
struct Kind {
  double alpha;
  bool is_exp() const { return std::isnan(alpha); }
  qc::Cone make() const {
    return is_exp() ? qc::make_cone(qc::ExponentialConeT{}) : qc::make_cone(qc::PowerConeT{alpha});
  }
};

void PrintTo(const Kind& k, std::ostream* os) {
  if (k.is_exp()) *os << "exp"; else *os << "pow " << k.alpha;
}

const Kind kKinds[] = {{std::nan("")}, {0.1}, {0.37}, {0.5}, {0.73}, {0.9}};

// The barriers exactly as the mathematics defines them (not as the kernels evaluate them).
double dual_barrier(const Kind& k, const Vec3& z) {
  if (k.is_exp()) return -std::log(z[1] - z[0] - z[0] * std::log(-z[2] / z[0])) - std::log(-z[0]) - std::log(z[2]);
  const double a = k.alpha;
  const double phi = std::pow(z[0] / a, 2 * a) * std::pow(z[1] / (1 - a), 2 - 2 * a);
  return -std::log(phi - z[2] * z[2]) - (1 - a) * std::log(z[0]) - a * std::log(z[1]);
}
double primal_barrier(const Kind& k, const Vec3& x) {
  if (k.is_exp()) return -std::log(x[1] * std::log(x[2] / x[1]) - x[0]) - std::log(x[1]) - std::log(x[2]);
  const double a = k.alpha;
  return -std::log(std::pow(x[0], 2 * a) * std::pow(x[1], 2 - 2 * a) - x[2] * x[2]) - (1 - a) * std::log(x[0]) -
         a * std::log(x[1]);
}

// Random points well inside the primal and the dual cone.
Vec3 primal_point(const Kind& k, std::mt19937& rng) {
  std::uniform_real_distribution<double> pos(0.2, 3.0), frac(-0.95, 0.95), gap(0.05, 2.0);
  const double x1 = pos(rng), x2 = pos(rng);
  if (k.is_exp()) return {x1 * std::log(x2 / x1) - gap(rng), x1, x2};
  return {x1, x2, frac(rng) * std::pow(x1, k.alpha) * std::pow(x2, 1 - k.alpha)};
}
Vec3 dual_point(const Kind& k, std::mt19937& rng) {
  std::uniform_real_distribution<double> pos(0.2, 3.0), frac(-0.95, 0.95), gap(0.05, 2.0);
  const double a = pos(rng), b = pos(rng);
  if (k.is_exp()) return {-a, -a + -a * std::log(b / a) + gap(rng), b};
  return {a, b, frac(rng) * std::pow(a / k.alpha, k.alpha) * std::pow(b / (1 - k.alpha), 1 - k.alpha)};
}

const qc::ThreeDimState& state(const qc::Cone& c) {
  if (const auto* e = std::get_if<qc::ExponentialCone>(&c.data)) return *e;
  return std::get<qc::PowerCone>(c.data);
}
void dual_terms(qc::Cone& c, const Vec3& z) {
  if (auto* e = std::get_if<qc::ExponentialCone>(&c.data)) return qc::exp_dual_barrier_terms(*e, z);
  qc::pow_dual_barrier_terms(std::get<qc::PowerCone>(c.data), z);
}
void primal_terms(qc::Cone& c, const Vec3& x) {
  if (auto* e = std::get_if<qc::ExponentialCone>(&c.data)) return qc::exp_primal_barrier_terms(*e, x);
  qc::pow_primal_barrier_terms(std::get<qc::PowerCone>(c.data), x);
}
Vec3 primal_gradient(const Kind& k, const Vec3& s) {
  if (k.is_exp()) return qc::exp_primal_gradient(s);
  Vec3 g{};
  qc::pow_conjugate_gradient(g, s, k.alpha);
  return g;
}
Vec3 dual_third(const Kind& k, const Vec3& z, const Vec3& u, const Vec3& v) {
  return k.is_exp() ? qc::exp_dual_third(z, u, v) : qc::pow_dual_third(k.alpha, z, u, v);
}
Vec3 primal_third(const Kind& k, const Vec3& x, const Vec3& d) {
  return k.is_exp() ? qc::exp_primal_third(x, d) : qc::pow_primal_third(k.alpha, x, d);
}
bool dual_interior(const Kind& k, const Vec3& y) {
  return k.is_exp() ? qc::exp_is_dual_interior(y) : qc::pow_is_dual_interior(k.alpha, y);
}
bool primal_interior(const Kind& k, const Vec3& y) {
  return k.is_exp() ? qc::exp_is_primal_interior(y) : qc::pow_is_primal_interior(k.alpha, y);
}

double h_at(const qc::Sym3& h, std::size_t i, std::size_t j) { return h[qc::nonsym3::packed_index(i, j)]; }
Vec3 add(const Vec3& a, double t, const Vec3& b) { return {a[0] + t * b[0], a[1] + t * b[1], a[2] + t * b[2]}; }
Vec3 unit(std::size_t i) { Vec3 e{}; e[i] = 1.0; return e; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void expect_near_rel(double got, double want, double rel, const char* what) {
  EXPECT_NEAR(got, want, rel * std::fmax(1.0, std::fabs(want))) << what;
}

// Gradient (central differences of the value), Hessian (of the gradient) and third derivative
// (of the Hessian) of one barrier at y.
void check_derivatives(const std::function<double(const Vec3&)>& f,
                       const std::function<void(const Vec3&, Vec3&, qc::Sym3&)>& terms,
                       const std::function<Vec3(const Vec3&, const Vec3&, const Vec3&)>& third, const Vec3& y,
                       bool third_symmetric_only) {
  Vec3 g{};
  qc::Sym3 h{};
  terms(y, g, h);
  const double step = 1e-6;
  for (std::size_t i = 0; i < 3; ++i) {
    const double fd = (f(add(y, step, unit(i))) - f(add(y, -step, unit(i)))) / (2 * step);
    expect_near_rel(g[i], fd, 1e-6, "gradient");
    Vec3 gp{}, gm{};
    qc::Sym3 hp{}, hm{};
    terms(add(y, step, unit(i)), gp, hp);
    terms(add(y, -step, unit(i)), gm, hm);
    for (std::size_t j = 0; j < 3; ++j) expect_near_rel(h_at(h, i, j), (gp[j] - gm[j]) / (2 * step), 1e-5, "Hessian");
  }
  EXPECT_NEAR(dot(g, y), -3.0, 1e-10);  // logarithmic homogeneity of degree 3
  // ∇³f[u, v] = d/dt ∇²f(y + t u) v.
  const Vec3 u{0.3, -0.7, 0.5}, v = third_symmetric_only ? u : Vec3{-0.2, 0.4, 0.9};
  Vec3 gp{}, gm{};
  qc::Sym3 hp{}, hm{};
  terms(add(y, step, u), gp, hp);
  terms(add(y, -step, u), gm, hm);
  const Vec3 t = third(y, u, v);
  for (std::size_t i = 0; i < 3; ++i) {
    double fd = 0.0;
    for (std::size_t j = 0; j < 3; ++j) fd += (h_at(hp, i, j) - h_at(hm, i, j)) / (2 * step) * v[j];
    expect_near_rel(t[i], fd, 1e-5, "third derivative");
  }
}

class NonsymKernels : public ::testing::TestWithParam<Kind> {};

TEST_P(NonsymKernels, BarrierDerivativesMatchCentralDifferences) {
  const Kind k = GetParam();
  std::mt19937 rng(7);
  qc::Cone c = k.make();
  for (int trial = 0; trial < 20; ++trial) {
    check_derivatives([&](const Vec3& y) { return dual_barrier(k, y); },
                      [&](const Vec3& y, Vec3& g, qc::Sym3& h) {
                        dual_terms(c, y);
                        g = state(c).grad_dual;
                        h = state(c).H_dual;
                      },
                      [&](const Vec3& y, const Vec3& u, const Vec3& v) { return dual_third(k, y, u, v); },
                      dual_point(k, rng), false);
    check_derivatives([&](const Vec3& y) { return primal_barrier(k, y); },
                      [&](const Vec3& y, Vec3& g, qc::Sym3& h) {
                        primal_terms(c, y);
                        g = state(c).grad_primal;
                        h = state(c).H_primal;
                      },
                      [&](const Vec3& y, const Vec3& u, const Vec3&) { return primal_third(k, y, u); },
                      primal_point(k, rng), true);
  }
}

// g̃ = −∇f*⁻¹(−s): −g̃ lies in the dual cone and the dual gradient there gives back −s; the barrier
// term of the step search at (s, z) is f*(z) plus the conjugate barrier −f*(−g̃) − 3 at s.
TEST_P(NonsymKernels, PrimalGradientInvertsTheDualGradient) {
  const Kind k = GetParam();
  std::mt19937 rng(11);
  qc::Cone c = k.make();
  std::vector<Vec3> points;
  for (int i = 0; i < 40; ++i) points.push_back(primal_point(k, rng));
  // Points near the boundary and with a tiny or negative third entry.
  if (k.is_exp()) {
    points.push_back({1.0 * std::log(2.0) - 1e-6, 1.0, 2.0});
    points.push_back({-30.0, 1.0, 1.0});
  } else {
    const double r = std::pow(1.1, k.alpha) * std::pow(0.8, 1 - k.alpha);
    points.push_back({1.1, 0.8, 0.3});
    points.push_back({1.1, 0.8, -0.3});
    // (The scalar equation loses digits like 1/distance to the boundary: 1e-4 still gives 1e-11.)
    points.push_back({1.1, 0.8, r * (1 - 1e-4)});
    points.push_back({1.1, 0.8, 1e-12});
    points.push_back({1e3, 1e-3, 1e-3});
  }
  for (const Vec3& s : points) {
    const Vec3 g = primal_gradient(k, s);
    const Vec3 mg{-g[0], -g[1], -g[2]};
    ASSERT_TRUE(dual_interior(k, mg)) << s[0] << ' ' << s[1] << ' ' << s[2];
    EXPECT_NEAR(dot(g, s), -3.0, 1e-9);
    dual_terms(c, mg);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(state(c).grad_dual[i], -s[i], 1e-9 * std::fmax(1.0, std::fabs(s[i])))
          << "entry " << i << " at " << s[0] << ' ' << s[1] << ' ' << s[2];
    }
  }
  for (int i = 0; i < 10; ++i) {
    const Vec3 s = primal_point(k, rng), z = dual_point(k, rng), zero{};
    const Vec3 g = primal_gradient(k, s);
    EXPECT_NEAR(qc::barrier_along_step(c, z, s, zero, zero, 0.0),
                dual_barrier(k, z) - dual_barrier(k, {-g[0], -g[1], -g[2]}) - 3.0, 1e-9);
  }
}

// Hs z = s and Hs δz = δs (δ the shadow pair s + μ̃g, z + μ̃g̃), and Hs positive definite.
TEST_P(NonsymKernels, PrimalDualScalingSatisfiesBothSecantEquations) {
  const Kind k = GetParam();
  std::mt19937 rng(3);
  qc::Cone c = k.make();
  int built = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const Vec3 s = primal_point(k, rng), z = dual_point(k, rng);
    ASSERT_TRUE(qc::update_scaling(c, s, z, 0.7, qc::ScalingStrategy::PrimalDual));
    const qc::ThreeDimState& st = state(c);
    const double mu_t = dot(s, z) / 3.0;
    const Vec3 gt = primal_gradient(k, s), g = st.grad_dual;
    const Vec3 ds = add(s, mu_t, g), dz = add(z, mu_t, gt);
    const bool fell_back = !(std::fabs(mu_t * dot(gt, g) / 3.0 - 1.0) > 1.4901161193847656e-8) || !(dot(ds, dz) > 0);
    if (fell_back) continue;
    ++built;
    std::vector<double> hz(3), hdz(3), work(3);
    qc::mul_H(c, hz, z, work);
    qc::mul_H(c, hdz, dz, work);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(hz[i], s[i], 1e-9 * std::fmax(1.0, std::fabs(s[i])));
      EXPECT_NEAR(hdz[i], ds[i], 1e-8 * std::fmax(1.0, std::fabs(ds[i])));
    }
    Vec3 sol{};
    EXPECT_TRUE(qc::nonsym3::cholesky_solve3(st.Hs, s, sol)) << "Hs not positive definite";
    EXPECT_EQ(st.z_saved, z);
  }
  EXPECT_GT(built, 25);
}

TEST_P(NonsymKernels, FallBacksAndDualStrategyScaleTheDualHessian) {
  const Kind k = GetParam();
  std::mt19937 rng(5);
  qc::Cone c = k.make();
  const Vec3 s = primal_point(k, rng), z = dual_point(k, rng);
  ASSERT_TRUE(qc::update_scaling(c, s, z, 0.25, qc::ScalingStrategy::Dual));
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(state(c).Hs[i], 0.25 * state(c).H_dual[i]);
  // On the central path, s = −μ∇f*(z): the secant terms degenerate and Hs = μ̃∇²f*(z).
  dual_terms(c, z);
  const double mu = 0.3;
  const Vec3 g = state(c).grad_dual, sc{-mu * g[0], -mu * g[1], -mu * g[2]};
  ASSERT_TRUE(qc::update_scaling(c, sc, z, 1.0, qc::ScalingStrategy::PrimalDual));
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(state(c).Hs[i], mu * state(c).H_dual[i], 1e-12);
  // The central point itself is on the central path with μ = 1 (the exponential one to its ~9 digits).
  std::vector<double> s0(3), z0(3);
  qc::unit_initial_point(c, s0, z0);
  dual_terms(c, {z0[0], z0[1], z0[2]});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(state(c).grad_dual[i], -z0[i], 1e-8);
  EXPECT_EQ(s0, z0);
}

// Direct-x exponential cones with the PrimalDual strategy: W = Hs⁻¹ of the slack scaling with x as
// s and z_x as z, so W x = z_x and W δx = δz_x (δx = x + μ̃g, δz_x = z_x + μ̃g̃), W positive definite.
// (Power cones keep the primal-barrier scaling with both strategies.)
TEST(ExponentialCone, DirectXPrimalDualScalingMapsXToItsDual) {
  const Kind k{std::nan("")};
  std::mt19937 rng(8);
  qc::Cone c = k.make();
  int built = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const Vec3 x = primal_point(k, rng), zx = dual_point(k, rng);
    ASSERT_TRUE(qc::update_scaling_x(c, x, zx, 0.7, qc::ScalingStrategy::PrimalDual));
    const qc::ThreeDimState& st = state(c);
    if (!st.x_primal_dual) continue;
    ++built;
    const double mu_t = dot(x, zx) / 3.0;
    const Vec3 gt = primal_gradient(k, x), g = st.grad_dual;
    const Vec3 dx = add(x, mu_t, g), dzx = add(zx, mu_t, gt);
    std::vector<double> wx(3), wdx(3), work(3);
    qc::mul_H(c, wx, x, work);
    qc::mul_H(c, wdx, dx, work);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(wx[i], zx[i], 1e-9 * std::fmax(1.0, std::fabs(zx[i])));
      EXPECT_NEAR(wdx[i], dzx[i], 1e-8 * std::fmax(1.0, std::fabs(dzx[i])));
    }
    Vec3 sol{};
    EXPECT_TRUE(qc::nonsym3::cholesky_solve3(st.Hs, x, sol)) << "W not positive definite";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(st.grad_conj[i], gt[i], 1e-12 * std::fmax(1.0, std::fabs(gt[i])));
  }
  EXPECT_GT(built, 25);
}

TEST_P(NonsymKernels, DirectXScalingUsesThePrimalBarrierAndRefusesOutsidePoints) {
  const Kind k = GetParam();
  std::mt19937 rng(9);
  qc::Cone c = k.make();
  const Vec3 x = primal_point(k, rng), zx = dual_point(k, rng);
  // Exponential cones take the primal barrier with the Dual strategy; power cones with both.
  const auto strategy = k.is_exp() ? qc::ScalingStrategy::Dual : qc::ScalingStrategy::PrimalDual;
  ASSERT_TRUE(qc::update_scaling_x(c, x, zx, 0.5, strategy));
  const qc::ThreeDimState& st = state(c);
  EXPECT_FALSE(st.x_primal_dual);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(st.Hs[i], 0.5 * st.H_primal[i]);
  EXPECT_EQ(st.x_saved, x);
  EXPECT_EQ(st.z_saved, zx);
  EXPECT_EQ(st.mu_saved, 0.5);
  const qc::ThreeDimState before = st;
  const Vec3 outside = k.is_exp() ? Vec3{1.0, 1.0, 1.0} : Vec3{1.0, 1.0, 2.0};
  EXPECT_FALSE(qc::update_scaling_x(c, outside, zx, 0.5, qc::ScalingStrategy::PrimalDual));
  EXPECT_FALSE(qc::update_scaling_x(c, x, x, 0.5, qc::ScalingStrategy::PrimalDual) && !dual_interior(k, x));
  EXPECT_EQ(state(c).Hs, before.Hs);  // nothing written on refusal
}

// The backtracked step lies inside, and one more factor would not have been needed: a/β is past
// the boundary that bisection finds (or a is the full step).
TEST_P(NonsymKernels, StepLengthsMatchABisectionOracle) {
  const Kind k = GetParam();
  std::mt19937 rng(13);
  std::normal_distribution<double> normal(0.0, 2.0);
  qc::Cone c = k.make();
  const qc::StepSearchSettings settings{0.8, 1e-4};
  auto boundary = [&](const Vec3& y, const Vec3& dy, bool dual) {
    auto inside = [&](double t) { return dual ? dual_interior(k, add(y, t, dy)) : primal_interior(k, add(y, t, dy)); };
    double lo = 0.0, hi = 1.0;
    if (inside(hi)) return hi;
    for (int i = 0; i < 200; ++i) (inside(0.5 * (lo + hi)) ? lo : hi) = 0.5 * (lo + hi);
    return lo;
  };
  for (int trial = 0; trial < 100; ++trial) {
    const Vec3 s = primal_point(k, rng), z = dual_point(k, rng);
    const Vec3 ds{normal(rng), normal(rng), normal(rng)}, dz{normal(rng), normal(rng), normal(rng)};
    const qc::StepPair p = qc::step_length(c, dz, ds, z, s, 1.0, settings);
    for (const auto& [a, y, dy, dual] : {std::tuple{p.alpha_z, z, dz, true}, std::tuple{p.alpha_s, s, ds, false}}) {
      const double t = boundary(y, dy, dual);
      if (t < settings.min_terminate_step) continue;
      EXPECT_LE(a, t);
      if (a < 1.0) {
        EXPECT_GT(a / settings.backtrack_step, t * (1 - 1e-12));
      }
    }
  }
  // A dual point that never gets inside gives 0.
  const Vec3 z = dual_point(k, rng), away{-1e9 * z[0], -1e9 * z[1], -1e9 * z[2]};
  EXPECT_EQ(qc::step_length(c, away, away, z, primal_point(k, rng), 1.0, settings).alpha_z, 0.0);
}

// With a zero affine direction the corrector's shift is the first-order term σμ·∇f*(z); the
// third-order term is ½∇³f*(z)[H⁻¹ds, dz] with H the dual Hessian at the saved z.
TEST_P(NonsymKernels, CombinedShiftAddsTheThirdOrderCorrection) {
  const Kind k = GetParam();
  std::mt19937 rng(17);
  qc::Cone c = k.make();
  const Vec3 s = primal_point(k, rng), z = dual_point(k, rng);
  ASSERT_TRUE(qc::update_scaling(c, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  std::vector<double> out(3), dz(3, 0.0), ds(3, 0.0);
  qc::combined_ds_shift(c, out, dz, ds, 0.2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(out[i], 0.2 * state(c).grad_dual[i]);
  const Vec3 u{0.3, -0.1, 0.2}, v{0.05, 0.4, -0.3};
  // ds = H u, so that H⁻¹ ds = u.
  std::vector<double> hu(3);
  qc::nonsym3::sym3_mul_vec(state(c).H_dual, hu, u);
  ds = hu;
  dz = {v[0], v[1], v[2]};
  qc::combined_ds_shift(c, out, dz, ds, 0.2);
  const Vec3 t = dual_third(k, z, u, v);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(out[i], 0.2 * state(c).grad_dual[i] - 0.5 * t[i], 1e-10);
}

// Direct-x: σμ·∇f(x) − η with η = μ⁴·½∇³f(x)[dx, dx], scaled down to at most half the largest |dx_i|.
TEST_P(NonsymKernels, DirectXShiftUsesThePrimalThirdDerivativeWithItsCap) {
  const Kind k = GetParam();
  std::mt19937 rng(19);
  qc::Cone c = k.make();
  const Vec3 x = primal_point(k, rng);
  ASSERT_TRUE(qc::update_scaling_x(c, x, dual_point(k, rng), 0.9, qc::ScalingStrategy::Dual));
  const Vec3& grad = state(c).grad_primal;
  std::vector<double> out(3), unused(3);
  for (double scale : {1e-3, 1e3}) {  // below and above the cap
    const Vec3 d{0.2 * scale, -0.1 * scale, 0.3 * scale};
    std::vector<double> dx(d.begin(), d.end());
    qc::combined_ds_shift_x(c, out, dx, unused, 0.4);
    Vec3 eta = primal_third(k, x, d);
    double emax = 0.0;
    for (double& e : eta) {
      e *= 0.5 * std::pow(0.9, 4);
      emax = std::fmax(emax, std::fabs(e));
    }
    const double cap = 0.5 * 0.3 * scale, f = emax > cap ? cap / emax : 1.0;
    EXPECT_EQ(emax > cap, scale > 1.0);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(out[i], 0.4 * grad[i] - f * eta[i], 1e-12 * std::fmax(1.0, cap));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonsymKernels, ::testing::ValuesIn(kKinds), quorix::testing::PrintedName{});

TEST(ExponentialCone, DualTermsAtAPointWithClosedForms) {
  qc::ExponentialCone k;
  qc::exp_dual_barrier_terms(k, Vec3{-1.0, 0.0, 1.0});
  EXPECT_EQ(k.grad_dual, (Vec3{1.0, -1.0, -2.0}));
  EXPECT_EQ(k.H_dual, (qc::Sym3{2.0, 0.0, 1.0, 1.0, 1.0, 3.0}));
}

// uᵀ∇²f*(z)⁻¹u and uᵀ∇²f(x)⁻¹u against the factorised Hessians at ordinary points, and in closed
// form next to the boundary, where the Hessian spans 1 to 1/ψ² and no factorisation of it keeps the
// answer: at z = (−1, ψ − 1, 1), u = e₁, (1 + ψ)/(2 + ψ) + ψ²; at x = (−ψ, 1, 1), u = e₀, 2ψ/(2 + ψ) + ψ².
TEST(ExponentialCone, InverseQuadraticsMatchTheHessiansAndHoldAtTheBoundary) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  qc::ExponentialCone k;
  for (int trial = 0; trial < 40; ++trial) {
    const bool dual = trial % 2 == 0;
    const Vec3 y = dual ? dual_point(Kind{std::nan("")}, rng) : primal_point(Kind{std::nan("")}, rng);
    const Vec3 u{unit(rng), unit(rng), unit(rng)};
    if (dual) qc::exp_dual_barrier_terms(k, y); else qc::exp_primal_barrier_terms(k, y);
    Vec3 v{};
    ASSERT_TRUE(qc::nonsym3::cholesky_solve3(dual ? k.H_dual : k.H_primal, u, v));
    const double want = dot(u, v);
    const double got = dual ? qc::exp_dual_inverse_quadratic(y, u) : qc::exp_primal_inverse_quadratic(y, u);
    EXPECT_NEAR(got, want, 1e-9 * want) << (dual ? "dual" : "primal");
  }
  for (double psi : {1e-3, 1e-8, 1e-12}) {
    const double dual = (1.0 + psi) / (2.0 + psi) + psi * psi, primal = 2.0 * psi / (2.0 + psi) + psi * psi;
    EXPECT_NEAR(qc::exp_dual_inverse_quadratic(Vec3{-1.0, psi - 1.0, 1.0}, Vec3{0.0, 1.0, 0.0}), dual, 1e-6 * dual) << psi;
    EXPECT_NEAR(qc::exp_primal_inverse_quadratic(Vec3{-psi, 1.0, 1.0}, Vec3{1.0, 0.0, 0.0}), primal, 1e-6 * primal)
        << psi;
  }
  EXPECT_TRUE(std::isnan(qc::exp_dual_inverse_quadratic(Vec3{1.0, 0.0, 1.0}, Vec3{1.0, 0.0, 0.0})));
  EXPECT_TRUE(std::isnan(qc::exp_primal_inverse_quadratic(Vec3{1.0, 1.0, 1.0}, Vec3{1.0, 0.0, 0.0})));
}

TEST(ExponentialCone, WrightOmegaSolvesItsEquation) {
  EXPECT_EQ(qc::wright_omega(1.0), 1.0);
  EXPECT_EQ(qc::wright_omega(-0.5), 1.0);
  EXPECT_NEAR(qc::wright_omega(0.0), 0.5671432904097838, 1e-15);
  for (double x : {0.0, 0.3, 1.0, 2.5, 4.141592653589792, 4.141592653589793, 4.2, 10.0, 1e3, 1e8}) {
    const double w = qc::wright_omega(x);
    EXPECT_NEAR(w + std::log(w), x, 1e-12 * std::fmax(1.0, x)) << x;
  }
}

TEST(ExponentialCone, CorrectionIsDroppedNearTheBoundary) {
  qc::Cone c = qc::make_cone(qc::ExponentialConeT{});
  auto& k = std::get<qc::ExponentialCone>(c.data);
  qc::exp_dual_barrier_terms(k, Vec3{-1.0, 0.5, 1.0});
  k.z_saved = {-1e-9, 0.5, 1.0};
  std::vector<double> out(3), dz = {0.3, 0.2, 0.1}, ds = {0.1, -0.2, 0.3};
  qc::combined_ds_shift(c, out, dz, ds, 0.5);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], 0.5 * k.grad_dual[i]);
}

TEST(PowerCone, ConjugateGradientEdgeCases) {
  // α = ½: the start value is already the root, so the result has closed form.
  Vec3 g{};
  qc::pow_conjugate_gradient(g, Vec3{1.1, 0.8, 0.3}, 0.5);
  EXPECT_NEAR(g[0], -1.59147416985, 1e-10);
  EXPECT_NEAR(g[1], -2.18827698354, 1e-10);
  EXPECT_NEAR(g[2], 1.67081057889, 1e-10);
  // α = 0.37: the root of the scalar equation, not the start value 1.82994585273.
  qc::pow_conjugate_gradient(g, Vec3{1.1, 0.8, 0.3}, 0.37);
  EXPECT_NEAR(g[2], 1.78561942763, 1e-10);
  Vec3 gm{};
  qc::pow_conjugate_gradient(gm, Vec3{1.1, 0.8, -0.3}, 0.37);
  EXPECT_EQ(gm, (Vec3{g[0], g[1], -g[2]}));
  qc::pow_conjugate_gradient(g, Vec3{1.0, 1.0, 0.0}, 0.5);
  EXPECT_EQ(g, (Vec3{-1.5, -1.5, 0.0}));
}

TEST(NonsymmetricCones, SymmetricOnlyOperationsStop) {
  for (qc::SupportedConeT spec : {qc::SupportedConeT{qc::ExponentialConeT{}}, qc::SupportedConeT{qc::PowerConeT{0.3}}}) {
    qc::Cone c = qc::make_cone(spec);
    std::vector<double> x(3, 1.0);
    EXPECT_EQ(quorix::testing::panic_text([&] { qc::set_identity_scaling(c); }),
              "internal error: entered unreachable code");
    EXPECT_EQ(quorix::testing::panic_text([&] { qc::cone_margins(c, x); }), "internal error: entered unreachable code");
    EXPECT_EQ(quorix::testing::panic_text([&] { qc::add_scaled_unit(c, x, 1.0, qc::ConeSide::Primal); }),
              "internal error: entered unreachable code");
    EXPECT_EQ(qc::block_size(c), 6u);
    EXPECT_EQ(qc::h_block_shape(c), qc::HBlockShape::PackedTriangle);
  }
}

}  // namespace
