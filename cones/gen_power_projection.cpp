// cones/gen_power_projection.cpp — projection onto the generalised power cone
// K = {(x, y) : x ≥ 0, Π x_i^α_i ≥ ‖y‖} and the Jacobian of the projection onto its dual.
// Off the easy regions the projection of w = (u, z) is (x(r), (r/‖z‖)·z) with r the root of
// cones/detail/power_root.hpp; its Jacobian follows by implicit differentiation of that root.
#include "cones/gen_power_projection.hpp"

#include <cmath>

#include "cones/detail/power_root.hpp"
#include "cones/detail/unit_scale.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

namespace {

double norm2_sq(std::span<const double> z) {
  double s = 0.0;
  for (double e : z) s += e * e;
  return s;
}

// Π a_i^(2α_i) (1 with no entries); every a_i must be positive.
double weighted_product_sq(std::span<const double> a, std::span<const double> alpha) {
  double log_sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) log_sum += 2.0 * alpha[i] * std::log(a[i]);
  return std::exp(log_sum);
}

// The floor of x_i(r) and s_i in the Jacobian: far below any size that matters, yet its reciprocal
// stays finite.
constexpr double kGenPowDerivativeFloor = 1e-200;

GenPowerSparseBlock empty_block(std::size_t n, double diag) {
  std::vector<double> zeros(n, 0.0);
  return GenPowerSparseBlock{std::vector<double>(n, diag), zeros, zeros, zeros, zeros, zeros, n, 0.0};
}

}  // namespace

std::vector<double> genpow_projection(std::span<const double> w, std::span<const double> alpha, std::size_t dim2) {
  const std::size_t dim1 = alpha.size();
  check(w.size() >= dim1 + dim2, "generalised power projection: slice shorter than the cone");
  const std::span<const double> u = w.subspan(0, dim1);
  const std::span<const double> z = w.subspan(dim1, dim2);
  const double z2 = norm2_sq(z);
  std::vector<double> out(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(dim1 + dim2));
  bool u_nonneg = true, u_nonpos = true;
  for (double e : u) {
    u_nonneg = u_nonneg && e >= 0.0;
    u_nonpos = u_nonpos && e <= 0.0;
  }
  if (u_nonneg && weighted_product_sq(u, alpha) >= z2) return out;  // inside K
  if (u_nonpos) {
    std::vector<double> scaled(dim1);
    for (std::size_t i = 0; i < dim1; ++i) scaled[i] = -u[i] / alpha[i];
    if (weighted_product_sq(scaled, alpha) >= z2) return std::vector<double>(dim1 + dim2, 0.0);  // inside −K*
  }
  const double r0 = std::sqrt(z2);
  if (r0 == 0.0) {
    for (std::size_t i = 0; i < dim1; ++i) out[i] = std::fmax(u[i], 0.0);
    return out;
  }
  std::vector<double> x(dim1);
  const double r = detail::power_root(x, u, alpha, r0);
  for (std::size_t i = 0; i < dim1; ++i) out[i] = x[i];
  for (std::size_t j = 0; j < dim2; ++j) out[dim1 + j] = r / r0 * z[j];
  return out;
}

GenPowerSparseBlock genpow_projection_derivative(std::span<const double> v, std::span<const double> alpha,
                                                 std::size_t dim1, std::size_t dim2) {
  check(alpha.size() >= dim1, "generalised power derivative: alpha shorter than dim1");
  check(v.size() >= dim1 + dim2, "generalised power derivative: slice shorter than the cone");
  const std::size_t n = dim1 + dim2;
  const double unit = detail::unit_scale(v.subspan(0, n));
  std::vector<double> u(dim1), z(dim2);
  for (std::size_t i = 0; i < dim1; ++i) u[i] = -unit * v[i];
  for (std::size_t j = 0; j < dim2; ++j) z[j] = -unit * v[dim1 + j];
  const std::span<const double> a = alpha.subspan(0, dim1);
  const double z2 = norm2_sq(z);

  // −v strictly inside K: the dual projection is 0 nearby.
  {
    bool inside = true;
    for (double e : u) inside = inside && e > 1e-6;
    if (inside && weighted_product_sq(u, a) >= z2 + 1e-6) return empty_block(n, 0.0);
  }
  // v strictly inside K*: the identity. The entries are tested in order, the first failure ends it.
  {
    bool inside = true;
    std::vector<double> scaled(dim1);
    for (std::size_t i = 0; i < dim1 && inside; ++i) {
      inside = u[i] < -1e-6;
      scaled[i] = -u[i] / a[i];
    }
    if (inside && weighted_product_sq(scaled, a) >= z2 + 1e-6) return empty_block(n, 1.0);
  }

  const double r0 = std::sqrt(z2);
  if (r0 <= 1e-8) {
    GenPowerSparseBlock b = empty_block(n, 1.0);
    for (std::size_t i = 0; i < dim1; ++i) {
      const double jii = u[i] > 1e-8 ? 1.0 : (u[i] < -1e-8 ? 0.0 : 0.5);
      b.diag[i] = 1.0 - jii;
    }
    return b;
  }

  // x_i keeps its true size however near its face it lies (no 1e-8 floor, no floor under the
  // square root): the Jacobian divides by it and by s_i, and an answer on the cone's boundary with
  // one x_i of 1e-9 held up by a small α_i is an ordinary, smooth point of the projection.
  std::vector<double> x(dim1);
  const double r = detail::power_root(x, u, a, r0, kGenPowDerivativeFloor);
  double log_phi = 0.0;
  for (std::size_t i = 0; i < dim1; ++i) log_phi += a[i] * std::log(x[i]);
  const double phi = std::exp(log_phi);

  std::vector<double> av(dim1), bv(dim1), cv(dim1), g(dim1, 0.0);
  double s_r = -1.0;
  double h = 0.0;
  for (std::size_t i = 0; i < dim1; ++i) {
    // s_i = 2x_i − u_i = √(u_i² + 4α_i·r·(r₀ − r)); x_i from power_root_x without cancellation.
    const double s = std::fmax(std::sqrt(u[i] * u[i] + 4.0 * a[i] * r * (r0 - r)), kGenPowDerivativeFloor);
    av[i] = x[i] / s;                    // ∂x_i/∂u_i = (1 + u_i/s_i)/2
    bv[i] = (r0 - 2.0 * r) * a[i] / s;   // ∂x_i/∂r
    cv[i] = r * a[i] / s;                // ∂x_i/∂r₀
    if (!(x[i] > kGenPowDerivativeFloor)) continue;
    s_r += phi * a[i] * bv[i] / x[i];
    g[i] = phi * a[i] * av[i] / x[i];
    h += phi * a[i] * cv[i] / x[i];
  }
  const double d_r = s_r + std::copysign(1e-8, s_r);
  const double dr_dr0 = -h / d_r;

  GenPowerSparseBlock b = empty_block(n, 0.0);
  for (std::size_t i = 0; i < dim1; ++i) {
    b.diag[i] = 1.0 - av[i];
    b.left1[i] = -bv[i];
    b.right1[i] = -g[i] / d_r;
    b.left2[i] = -cv[i];
  }
  const bool single = dim2 == 1;  // its diagonal and symmetric terms cancel exactly
  for (std::size_t j = 0; j < dim2; ++j) {
    const double zr = z[j] / r0;
    b.diag[dim1 + j] = single ? 1.0 : 1.0 - r / r0;
    b.left1[dim1 + j] = -zr;
    b.right1[dim1 + j] = dr_dr0 * zr;
    b.right2[dim1 + j] = zr;
    b.w[dim1 + j] = single ? 0.0 : z[j];
  }
  b.sigma = single ? 0.0 : r / (r0 * r0 * r0);
  return b;
}

ConeDerivativeBlock projection_derivative_exact(const GenPowerConeT& spec, std::span<const double> v) {
  const std::size_t dim1 = spec.alpha.size();
  GenPowerSparseBlock b = genpow_projection_derivative(v, spec.alpha, dim1, spec.dim2);
  if (dim1 + spec.dim2 >= kGenPowerSparseDerivativeDim) return b;
  return to_dense(ConeDerivativeBlock(std::move(b)));
}

}  // namespace quorix::cones
