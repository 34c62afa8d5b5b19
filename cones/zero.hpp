// cones/zero.hpp — the zero cone {0}: equality rows. The slack must vanish and the dual is free,
// so there is no scaling state and every scaling-related kernel writes zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"
#include "cones/kernel_types.hpp"

namespace quorix::cones {

struct ZeroCone {
  static constexpr ConeKind kKind = ConeKind::Zero;
  std::size_t dim = 0;
};

ZeroCone new_zero_cone(std::size_t dim);
inline ZeroCone new_cone_state(const ZeroConeT& spec) { return new_zero_cone(spec.dim); }

// Sizes: rows in s and z, barrier degree (0) and stored scaling-block values (dim zeros).
std::size_t numel(const ZeroCone& k);
std::size_t degree(const ZeroCone& k);
std::size_t block_size(const ZeroCone& k);
HBlockShape h_block_shape(const ZeroCone& k);
bool equalizes_by_mean(const ZeroCone& k);  // false: equilibration leaves its rows alone

bool update_scaling(ZeroCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);  // nothing to do; true
bool update_scaling_x(ZeroCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);  // true
void set_identity_scaling(ZeroCone& k);
void unit_initial_point(const ZeroCone& k, std::span<double> s, std::span<double> z);  // s = z = 0
Margins cone_margins(const ZeroCone& k, std::span<const double> x);  // (kMaxFinite, 0)
// Primal side: x := 0 whatever alpha; dual side: unchanged.
void add_scaled_unit(const ZeroCone& k, std::span<double> x, double alpha, ConeSide side);
void fill_H_block(const ZeroCone& k, std::span<double> out);  // dim zeros
void mul_H(const ZeroCone& k, std::span<double> y, std::span<const double> x, std::span<double> work);  // y = 0
void step_s_offset(const ZeroCone& k, std::span<double> out, std::span<const double> ds, std::span<double> work,
                   std::span<const double> z);  // out = 0
void affine_ds(const ZeroCone& k, std::span<double> out, std::span<const double> s);  // out = 0
void combined_ds_shift(const ZeroCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu);  // out = 0
StepPair step_length(const ZeroCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);  // no bound: (alpha_max, alpha_max)
double barrier_along_step(const ZeroCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);  // 0


// ---- Projection derivatives (the dual of {0} is the whole space, whose projection is the identity) ----
ConeDerivativeBlock projection_derivative_exact(const ZeroConeT& spec, std::span<const double> v);
ConeDerivativeBlock projection_derivative_smoothed(const ZeroConeT& spec, std::span<const double> v, double mu);

}  // namespace quorix::cones
