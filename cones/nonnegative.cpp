// cones/nonnegative.cpp — kernels of the nonnegative orthant. Everything is elementwise; no
// kernel allocates.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cones/nonnegative.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

// Both scaling vectors start at zero, so w and λ hold no usable scaling until update_scaling or
// update_scaling_x runs; dim is stored apart from the vectors and is what numel, degree and
// block_size report.
NonnegativeCone new_nonnegative_cone(std::size_t dim) {
  return NonnegativeCone{std::vector<double>(dim, 0.0), std::vector<double>(dim, 0.0), dim};
}

std::size_t numel(const NonnegativeCone& k) { return k.dim; }
std::size_t degree(const NonnegativeCone& k) { return k.dim; }
std::size_t block_size(const NonnegativeCone& k) { return k.dim; }
HBlockShape h_block_shape(const NonnegativeCone&) { return HBlockShape::Diagonal; }
bool equalizes_by_mean(const NonnegativeCone&) { return false; }

namespace {
// Shared by both scaling forms: p plays s (primal), d plays z (dual).
void set_scaling(NonnegativeCone& k, std::span<const double> p, std::span<const double> d) {
  // Only the shortest of the four lengths is processed and entries past it keep their old values.
  // For example, with dim 3 and slices of length 2, the third w and λ stay unchanged.
  const std::size_t n = std::min({k.w.size(), k.lambda.size(), p.size(), d.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // A zero d_i gives an infinite w_i, and a negative ratio or product gives NaN; neither case is
    // rejected here.
    k.w[i] = std::sqrt(p[i] / d[i]);
    k.lambda[i] = std::sqrt(p[i] * d[i]);
  }
}
}  // namespace

// μ and the strategy play no part for this cone, and the result is always true, so callers never
// see a failed scaling from the orthant.
bool update_scaling(NonnegativeCone& k, std::span<const double> s, std::span<const double> z, double,
                    ScalingStrategy) {
  set_scaling(k, s, z);
  return true;
}

bool update_scaling_x(NonnegativeCone& k, std::span<const double> x, std::span<const double> z_x, double,
                      ScalingStrategy) {
  // The arguments are passed in swapped order, so z_x takes the primal role: w_i = sqrt(z_x_i /
  // x_i) and λ_i = sqrt(z_x_i · x_i).
  set_scaling(k, z_x, x);
  return true;
}

// Only w is reset, so fill_H_block and mul_H then act as the identity, while affine_ds still reads
// λ from the last real scaling.
void set_identity_scaling(NonnegativeCone& k) { std::fill(k.w.begin(), k.w.end(), 1.0); }

void unit_initial_point(const NonnegativeCone& k, std::span<double> s, std::span<double> z) {
  check_eq(s.size(), k.dim, "nonnegative cone: s length");
  check_eq(z.size(), k.dim, "nonnegative cone: z length");
  std::fill(s.begin(), s.end(), 1.0);
  std::fill(z.begin(), z.end(), 1.0);
}

// Starting at +inf means an empty x gives (inf, 0), and fmin drops a NaN entry in favour of the
// running minimum. For example, x = (2, −1, 3) gives margin −1 and positive_sum 5.
Margins cone_margins(const NonnegativeCone&, std::span<const double> x) {
  double margin = std::numeric_limits<double>::infinity();
  double positive_sum = 0.0;
  for (double v : x) {
    margin = std::fmin(margin, v);
    if (v > 0.0) positive_sum += v;
  }
  return {margin, positive_sum};
}

// The orthant's unit element is all ones, so the same shift is applied whichever side is named.
void add_scaled_unit(const NonnegativeCone&, std::span<double> x, double alpha, ConeSide) {
  for (double& v : x) v += alpha;
}

void fill_H_block(const NonnegativeCone& k, std::span<double> out) {
  check_eq(out.size(), k.w.size(), "nonnegative cone: H block length");
  // Each entry is the diagonal of WᵀW. For example, w_i = 2 stores 4.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = k.w[i] * k.w[i];
}

void mul_H(const NonnegativeCone& k, std::span<double> y, std::span<const double> x, std::span<double>) {
  check_eq(y.size(), k.w.size(), "nonnegative cone: H product y length");
  check_eq(x.size(), k.w.size(), "nonnegative cone: H product x length");
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = k.w[i] * (k.w[i] * x[i]);
}

void step_s_offset(const NonnegativeCone&, std::span<double> out, std::span<const double> ds, std::span<double>,
                   std::span<const double> z) {
  check_eq(ds.size(), out.size(), "nonnegative cone: step offset ds length");
  check_eq(z.size(), out.size(), "nonnegative cone: step offset z length");
  // A zero z_i gives ±inf or NaN; no guard is applied.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = ds[i] / z[i];
}

void affine_ds(const NonnegativeCone& k, std::span<double> out, std::span<const double>) {
  check_eq(k.lambda.size(), out.size(), "nonnegative cone: affine term length");
  // The s argument is not read. λ_i² equals s_i·z_i at the point where the scaling was last set,
  // so the value comes from the saved λ.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = k.lambda[i] * k.lambda[i];
}

void combined_ds_shift(const NonnegativeCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  nonneg_correction_product(k.w, out, dz, ds, sigma_mu);
}

StepPair step_length(const NonnegativeCone&, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings&) {
  return nonneg_step_length(dz, ds, z, s, alpha_max);
}

double barrier_along_step(const NonnegativeCone&, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  return nonneg_barrier_along_step(z, s, dz, ds, alpha);
}

StepPair nonneg_step_length(std::span<const double> dz, std::span<const double> ds, std::span<const double> z,
                            std::span<const double> s, double alpha_max) {
  check_eq(z.size(), s.size(), "nonnegative step length: z and s lengths");
  check_eq(dz.size(), z.size(), "nonnegative step length: dz length");
  check_eq(ds.size(), z.size(), "nonnegative step length: ds length");
  // Only entries moving toward zero (negative direction) can bound the step, and each ratio is how
  // far that entry can go before reaching zero. For example, z_i = 2 and dz_i = −4 limit alpha_z
  // to 0.5; with no negative entries both results stay at alpha_max.
  double alpha_z = alpha_max;
  double alpha_s = alpha_max;
  for (std::size_t i = 0; i < z.size(); ++i) {
    // fmin keeps the current bound when a ratio is NaN.
    if (dz[i] < 0.0) alpha_z = std::fmin(alpha_z, -z[i] / dz[i]);
    if (ds[i] < 0.0) alpha_s = std::fmin(alpha_s, -s[i] / ds[i]);
  }
  return {alpha_z, alpha_s};
}

double nonneg_barrier_along_step(std::span<const double> z, std::span<const double> s, std::span<const double> dz,
                                 std::span<const double> ds, double alpha) {
  check_eq(z.size(), s.size(), "nonnegative barrier: z and s lengths");
  check_eq(dz.size(), z.size(), "nonnegative barrier: dz length");
  check_eq(ds.size(), z.size(), "nonnegative barrier: ds length");
  double barrier = 0.0;
  for (std::size_t i = 0; i < z.size(); ++i) {
    // Each pair's product must stay positive for the trial point to remain inside the orthant. For
    // example, s = 1, ds = −1, z = 1, dz = 0 at α = 1 gives p = 0 and an infinite barrier.
    const double p = (s[i] + alpha * ds[i]) * (z[i] + alpha * dz[i]);
    if (p <= 0.0) return std::numeric_limits<double>::infinity();
    barrier -= std::log(p);
  }
  return barrier;
}

void nonneg_correction_product(std::span<const double> w, std::span<double> out, std::span<double> a,
                               std::span<double> b, double sigma_mu) {
  check_eq(a.size(), out.size(), "nonnegative correction: a length");
  check_eq(w.size(), out.size(), "nonnegative correction: w length");
  check_eq(b.size(), out.size(), "nonnegative correction: b length");
  // a and b are overwritten in place with the scaled directions, which is why the callers treat dz
  // and ds as scratch afterwards.
  for (std::size_t i = 0; i < out.size(); ++i) {
    a[i] *= w[i];  // W dz
    b[i] /= w[i];  // W^-1 ds
    // For example, w = 2, a = 1, b = 4 turns a into 2 and b into 2, so out = 4 − σμ.
    out[i] = b[i] * a[i] - sigma_mu;
  }
}

ConeDerivativeBlock projection_derivative_exact(const NonnegativeConeT&, std::span<const double> v) {
  std::vector<double> diag(v.size());
  // The comparison is true for −0.0 and false for NaN, so those map to 1 and 0.
  for (std::size_t i = 0; i < v.size(); ++i) diag[i] = v[i] >= 0.0 ? 1.0 : 0.0;
  return DiagonalBlock{std::move(diag)};
}

ConeDerivativeBlock projection_derivative_smoothed(const NonnegativeConeT&, std::span<const double> v, double mu) {
  // The derivative of the smoothed ramp ½(v + √(v² + 4m)) is ½ + v/(2√(v² + 4m)); its ratio form
  // v²/(m + v²) keeps the same limits (1 far inside, 0 far outside) and stays in (0, 1) for m > 0.
  const double m = mu <= 0.0 ? kSmoothingFloor : mu;
  std::vector<double> diag(v.size());
  // For example, with m = 1: v = 1 gives 0.5, v = 0 gives 0, and v = 10 gives 100/101.
  for (std::size_t i = 0; i < v.size(); ++i) diag[i] = v[i] * v[i] / (m + v[i] * v[i]);
  return DiagonalBlock{std::move(diag)};
}

}  // namespace quorix::cones
