// cones/nonnegative.hpp — the nonnegative orthant: inequality rows. Diagonal scaling W = diag(w)
// with w_i = sqrt(s_i/z_i); the KKT block is W^T W = diag(w^2) and λ = W z = sqrt(s∘z).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"
#include "cones/kernel_types.hpp"

namespace quorix::cones {

struct NonnegativeCone {
  static constexpr ConeKind kKind = ConeKind::Nonnegative;
  std::vector<double> w;       // length dim; the scaling
  std::vector<double> lambda;  // length dim; the scaled point λ = W z
  std::size_t dim = 0;
};

NonnegativeCone new_nonnegative_cone(std::size_t dim);  // w and λ zero
inline NonnegativeCone new_cone_state(const NonnegativeConeT& spec) { return new_nonnegative_cone(spec.dim); }

std::size_t numel(const NonnegativeCone& k);
std::size_t degree(const NonnegativeCone& k);      // dim
std::size_t block_size(const NonnegativeCone& k);  // dim (diagonal)
HBlockShape h_block_shape(const NonnegativeCone& k);
bool equalizes_by_mean(const NonnegativeCone& k);  // false

// w_i = sqrt(s_i/z_i), λ_i = sqrt(s_i z_i) over the common length; never fails (a non-positive
// pair gives NaN entries). The direct-x form swaps roles: x stands for z and z_x for s.
bool update_scaling(NonnegativeCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);
bool update_scaling_x(NonnegativeCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);
void set_identity_scaling(NonnegativeCone& k);  // w = 1; λ untouched
void unit_initial_point(const NonnegativeCone& k, std::span<double> s, std::span<double> z);  // s = z = 1
Margins cone_margins(const NonnegativeCone& k, std::span<const double> x);  // (min x_i, Σ max(x_i, 0))
void add_scaled_unit(const NonnegativeCone& k, std::span<double> x, double alpha, ConeSide side);  // x_i += alpha
void fill_H_block(const NonnegativeCone& k, std::span<double> out);  // w_i^2
void mul_H(const NonnegativeCone& k, std::span<double> y, std::span<const double> x,
           std::span<double> work);  // y_i = w_i (w_i x_i)
void step_s_offset(const NonnegativeCone& k, std::span<double> out, std::span<const double> ds,
                   std::span<double> work, std::span<const double> z);  // out_i = ds_i / z_i
void affine_ds(const NonnegativeCone& k, std::span<double> out, std::span<const double> s);  // λ_i^2
// Mehrotra term: dz := W dz, ds := W^-1 ds, out := ds∘dz − σμ. dz and ds are scratch afterwards.
void combined_ds_shift(const NonnegativeCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu);
StepPair step_length(const NonnegativeCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);
double barrier_along_step(const NonnegativeCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);

// The kernels behind the table above, on plain slices (also used by the active-set code's checks).
// Largest steps keeping z + α dz and s + α ds nonnegative, each capped at alpha_max; NaN-ignoring.
StepPair nonneg_step_length(std::span<const double> dz, std::span<const double> ds, std::span<const double> z,
                            std::span<const double> s, double alpha_max);
// −Σ log((s_i + α ds_i)(z_i + α dz_i)); +inf once a product is <= 0.
double nonneg_barrier_along_step(std::span<const double> z, std::span<const double> s, std::span<const double> dz,
                                 std::span<const double> ds, double alpha);
// a := w∘a, b := b/w, out := b∘a − σμ (all lengths equal to len(w)).
void nonneg_correction_product(std::span<const double> w, std::span<double> out, std::span<double> a,
                               std::span<double> b, double sigma_mu);


// ---- Projection derivatives ----
// Exact: diag 1 where v_i ≥ 0 (−0.0 included), else 0 (NaN too).
ConeDerivativeBlock projection_derivative_exact(const NonnegativeConeT& spec, std::span<const double> v);
// Smoothed: diag v_i²/(m + v_i²), m = μ when μ > 0, else 2⁻⁵² (a NaN μ stays NaN).
ConeDerivativeBlock projection_derivative_smoothed(const NonnegativeConeT& spec, std::span<const double> v,
                                                   double mu);

}  // namespace quorix::cones
