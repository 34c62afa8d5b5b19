// cones/zero.cpp — kernels of the zero cone. Every scaling quantity is zero: the rows are
// equalities, so the KKT block is empty (stored zeros) and the slack is pinned to 0.
#include <algorithm>

#include "cones/zero.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

ZeroCone new_zero_cone(std::size_t dim) { return ZeroCone{dim}; }

std::size_t numel(const ZeroCone& k) { return k.dim; }
// Returns 0 whatever dim is, while numel and block_size still report dim, so the rows still take
// space in s, z and the H block.
std::size_t degree(const ZeroCone&) { return 0; }
std::size_t block_size(const ZeroCone& k) { return k.dim; }
HBlockShape h_block_shape(const ZeroCone&) { return HBlockShape::Diagonal; }
bool equalizes_by_mean(const ZeroCone&) { return false; }

// Nothing is stored, so both updates ignore their inputs and always report success.
bool update_scaling(ZeroCone&, std::span<const double>, std::span<const double>, double, ScalingStrategy) {
  return true;
}
bool update_scaling_x(ZeroCone&, std::span<const double>, std::span<const double>, double, ScalingStrategy) {
  return true;
}
void set_identity_scaling(ZeroCone&) {}

// Both lengths are checked before either fill, so a wrong length panics with nothing written.
void unit_initial_point(const ZeroCone& k, std::span<double> s, std::span<double> z) {
  check_eq(s.size(), k.dim, "zero cone: s length");
  check_eq(z.size(), k.dim, "zero cone: z length");
  std::fill(s.begin(), s.end(), 0.0);
  std::fill(z.begin(), z.end(), 0.0);
}

// x is not read; the same pair comes back for every point.
Margins cone_margins(const ZeroCone&, std::span<const double>) { return {kMaxFinite, 0.0}; }

void add_scaled_unit(const ZeroCone&, std::span<double> x, double, ConeSide side) {
  // The slack of an equality row is 0 whatever the shift; its dual is free and stays as it is.
  if (side == ConeSide::Primal) std::fill(x.begin(), x.end(), 0.0);
}

// The block is stored as dim zeros, e.g. dim 3 writes {0, 0, 0}; out must have exactly dim
// entries.
void fill_H_block(const ZeroCone& k, std::span<double> out) {
  check_eq(out.size(), k.dim, "zero cone: H block length");
  std::fill(out.begin(), out.end(), 0.0);
}

// Only the lengths are checked; y is zeroed whatever x holds, and work is not used.
void mul_H(const ZeroCone&, std::span<double> y, std::span<const double> x, std::span<double>) {
  check_eq(y.size(), x.size(), "zero cone: H product lengths");
  std::fill(y.begin(), y.end(), 0.0);
}

// Writes zeros over all of out; ds, work and z are not read.
void step_s_offset(const ZeroCone&, std::span<double> out, std::span<const double>, std::span<double>,
                   std::span<const double>) {
  std::fill(out.begin(), out.end(), 0.0);
}

void affine_ds(const ZeroCone&, std::span<double> out, std::span<const double>) {
  std::fill(out.begin(), out.end(), 0.0);
}

void combined_ds_shift(const ZeroCone&, std::span<double> out, std::span<double>, std::span<double>, double) {
  std::fill(out.begin(), out.end(), 0.0);
}

// This cone bounds neither step, so both lengths come back as alpha_max unchanged.
StepPair step_length(const ZeroCone&, std::span<const double>, std::span<const double>, std::span<const double>,
                     std::span<const double>, double alpha_max, const StepSearchSettings&) {
  return {alpha_max, alpha_max};
}

double barrier_along_step(const ZeroCone&, std::span<const double>, std::span<const double>,
                          std::span<const double>, std::span<const double>, double) {
  return 0.0;
}

// Identity derivative: a diagonal of ones as long as v, e.g. v of length 3 gives {1, 1, 1},
// whatever v's values are.
ConeDerivativeBlock projection_derivative_exact(const ZeroConeT&, std::span<const double> v) {
  return DiagonalBlock{std::vector<double>(v.size(), 1.0)};
}
// The smoothing parameter is ignored; the result is the exact block.
ConeDerivativeBlock projection_derivative_smoothed(const ZeroConeT& spec, std::span<const double> v, double) {
  return projection_derivative_exact(spec, v);
}

}  // namespace quorix::cones
