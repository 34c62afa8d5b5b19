// cones/second_order.hpp — the second-order (Lorentz) cone {x : x₀ ≥ ‖x₁‖}, x₁ the last dim − 1
// entries. Symmetric and self-dual; Nesterov–Todd scaling W = η·[[w₀, w₁ᵀ], [w₁, I + w₁w₁ᵀ/(1 + w₀)]]
// with res(w) = w₀² − ‖w₁‖² = 1, so that λ = W z = W⁻¹ s and H = WᵀW = η²(2wwᵀ − J), J = diag(1, −1, …).
// Below dimension 5 the KKT block is that dense matrix; from 5 on it is stored as the diagonal
// η²I plus two rank-one terms η²(uuᵀ − vvᵀ) that the KKT system carries in two expansion columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"
#include "cones/kernel_types.hpp"

namespace quorix::cones {

// H = η²(I + uuᵀ − vvᵀ) with u ⟂ v: u and v lie along H's two eigenvectors off the identity, so
// ‖u‖² = λ_max/η² − 1 and ‖v‖² = 1 − λ_min/η² (< 1).
struct SocSparseData {
  std::vector<double> u;  // length dim
  std::vector<double> v;  // length dim
};

struct SecondOrderCone {
  static constexpr ConeKind kKind = ConeKind::SecondOrder;
  std::vector<double> w;       // length dim; the normalised scaling point, res(w) = 1
  std::vector<double> lambda;  // length dim; λ = W z
  std::optional<SocSparseData> sparse_data;  // present exactly when dim >= kSocSparseDim
  std::size_t dim = 0;
  double eta = 0.0;  // scale factor η
};

// From this dimension on the block is stored sparse (diagonal plus expansion columns).
inline constexpr std::size_t kSocSparseDim = 5;

SecondOrderCone new_second_order_cone(std::size_t dim);  // all zero, η = 0
inline SecondOrderCone new_cone_state(const SecondOrderConeT& spec) { return new_second_order_cone(spec.dim); }

std::size_t numel(const SecondOrderCone& k);
std::size_t degree(const SecondOrderCone& k);      // 1
std::size_t block_size(const SecondOrderCone& k);  // dim (sparse) or dim(dim+1)/2 (dense)
HBlockShape h_block_shape(const SecondOrderCone& k);
bool equalizes_by_mean(const SecondOrderCone& k);  // true

// Nesterov–Todd scaling from (s, z); false when either point (or their combination) is not strictly
// inside the cone. The direct-x form swaps roles: x stands for z and z_x for s.
bool update_scaling(SecondOrderCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);
bool update_scaling_x(SecondOrderCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);
void set_identity_scaling(SecondOrderCone& k);  // w = e, η = 1 (H = I); λ untouched
void unit_initial_point(const SecondOrderCone& k, std::span<double> s, std::span<double> z);  // s = z = e
Margins cone_margins(const SecondOrderCone& k, std::span<const double> x);  // (x₀ − ‖x₁‖, max(that, 0))
void add_scaled_unit(const SecondOrderCone& k, std::span<double> x, double alpha, ConeSide side);  // x₀ += alpha
void fill_H_block(const SecondOrderCone& k, std::span<double> out);  // dense packed H, or η² on the diagonal
void mul_H(const SecondOrderCone& k, std::span<double> y, std::span<const double> x,
           std::span<double> work);  // y = H x (dense formula either way)
// out = W(λ \ ds): the s-part offset of a Newton step, so that λ∘(W⁻¹ out) = ds.
void step_s_offset(const SecondOrderCone& k, std::span<double> out, std::span<const double> ds,
                   std::span<double> work, std::span<const double> z);
void affine_ds(const SecondOrderCone& k, std::span<double> out, std::span<const double> s);  // λ∘λ
// Mehrotra term: dz := W dz, ds := W⁻¹ ds, out := ds∘dz − σμ e. dz and ds are scratch afterwards.
void combined_ds_shift(const SecondOrderCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu);
StepPair step_length(const SecondOrderCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);
double barrier_along_step(const SecondOrderCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);

// Expansion columns of the sparse form (v first, then u), each over all dim rows; see cone.hpp.
std::pair<std::size_t, std::size_t> expansion_rows(const SecondOrderCone& k, std::size_t column);
void fill_expansion(const SecondOrderCone& k, std::span<double> columns, std::span<double> diag,
                    std::span<std::int8_t> signs, bool direct_x);

// ---- Kernels on plain slices ----
// Largest α <= alpha_max keeping x + α dx in the (closed) cone; x must be inside it.
double soc_step_length(std::span<const double> x, std::span<const double> dx, double alpha_max);
// −½ log(res(y + α dy)·res(x + α dx)); +inf once either leaves the open cone.
double soc_barrier_along_step(std::span<const double> x, std::span<const double> y, std::span<const double> dx,
                              std::span<const double> dy, double alpha);
// out₀ = ⟨x, y⟩, out_i = x₀ y_i + y₀ x_i.
void soc_jordan_product(std::span<double> out, std::span<const double> x, std::span<const double> y);
// y = W x and y = W⁻¹ x with the cone's current scaling (y and x may not alias).
void soc_mul_W(const SecondOrderCone& k, std::span<double> y, std::span<const double> x);
void soc_mul_Winv(const SecondOrderCone& k, std::span<double> y, std::span<const double> x);

// ---- Projection derivatives (SocSparse blocks at every size, so large cones stay low rank) ----
// Exact Jacobian of the projection at v: identity inside, zero inside the polar cone, and between
// [[½, ½w̄ᵀ], [½w̄, αI + (½ − α)w̄w̄ᵀ]] with w̄ = v̄/‖v̄‖, α = (v₀ + ‖v̄‖)/(2‖v̄‖).
ConeDerivativeBlock projection_derivative_exact(const SecondOrderConeT& spec, std::span<const double> v);
// The Jacobian of the smoothed projection with parameter m (μ, or 2⁻⁵² when μ ≤ 0); identity where
// v₀² ≤ ‖v̄‖².
ConeDerivativeBlock projection_derivative_smoothed(const SecondOrderConeT& spec, std::span<const double> v,
                                                   double mu);

}  // namespace quorix::cones
