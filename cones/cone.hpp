// cones/cone.hpp — one cone of the solver: a tagged variant of the per-kind states, and the one
// dispatch per operation. Callers never switch on the kind; they call these functions, which
// visit into the kind's kernels (cones/<kind>.cpp). Slices passed in are the cone's own ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"
#include "cones/exponential.hpp"
#include "cones/gen_power.hpp"
#include "cones/gen_power_projection.hpp"
#include "cones/kernel_types.hpp"
#include "cones/nonnegative.hpp"
#include "cones/power.hpp"
#include "cones/psd_triangle_projection.hpp"
#include "cones/second_order.hpp"
#include "cones/psd_triangle.hpp"
#include "cones/unbuilt.hpp"
#include "cones/zero.hpp"

namespace quorix::cones {

// Alternatives in ConeKind order, one per kind. A kind whose kernels are not written yet holds
// its place with UnbuiltCone<K>; building it means replacing that line by the kind's state type
// (whose header declares `new_cone_state` from its specification) and setting its table row to
// built. Every visit below then requires the kind's kernels, so a forgotten operation fails to compile.
using ConeData = std::variant<
    ZeroCone,
    NonnegativeCone,
    SecondOrderCone,
    ExponentialCone,
    PowerCone,
    GenPowerCone,
    PsdTriangleCone>;

namespace detail {
template <std::size_t... I>
constexpr bool variant_follows_cone_kind(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, ConeData>::kKind == static_cast<ConeKind>(I)) && ...);
}
template <std::size_t... I>
constexpr bool table_says_built_exactly_for_variant(std::index_sequence<I...>) {
  return ((kConeKinds[I].built == !is_unbuilt_cone<std::variant_alternative_t<I, ConeData>>) && ...);
}
}  // namespace detail
static_assert(std::variant_size_v<ConeData> == kNumConeKinds);
static_assert(detail::variant_follows_cone_kind(std::make_index_sequence<kNumConeKinds>{}),
              "ConeData alternatives must follow ConeKind order");
static_assert(detail::table_says_built_exactly_for_variant(std::make_index_sequence<kNumConeKinds>{}),
              "kConeKinds' built column must match ConeData");

struct Cone {
  ConeData data;
  ConeKind kind() const { return static_cast<ConeKind>(data.index()); }
};

// A cone of the specification's kind with zeroed scaling state. Solver construction refuses
// unbuilt kinds as input first; reaching one here stops the call ("<Kind>Cone is not supported yet").
Cone make_cone(const SupportedConeT& spec);
// The cone of a direct-x specification (Nonnegative: dim = number of indices).
Cone new_direct_x_cone(const SupportedXConeT& spec);

std::size_t numel(const Cone& c);       // rows in s and z
std::size_t degree(const Cone& c);      // barrier degree
std::size_t block_size(const Cone& c);  // stored values of the scaling block H
HBlockShape h_block_shape(const Cone& c);
bool is_symmetric(const Cone& c);
bool equalizes_by_mean(const Cone& c);  // whether equilibration averages the cone's row scales

// Scaling from the cone's slices of s and z; false when the point is unusable for this cone.
bool update_scaling(Cone& c, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);
// Direct-x scaling: x (gathered at the cone's indices) in z's role, the z_x slice in s's role.
bool update_scaling_x(Cone& c, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);
void set_identity_scaling(Cone& c);
// The kind's central point into both slices (each of length numel).
void unit_initial_point(const Cone& c, std::span<double> s, std::span<double> z);
Margins cone_margins(const Cone& c, std::span<const double> x);
// x += alpha·e (e the kind's unit element); the Zero cone clears a primal x and leaves a dual one.
void add_scaled_unit(const Cone& c, std::span<double> x, double alpha, ConeSide side);
// Shifts one cone's slice into its interior with the cone's own degree.
void shift_cone_into_interior(std::span<double> x, const Cone& c, ConeSide side);

// Copies one cone's slice; the lengths must agree.
void copy_cone_block(std::span<double> dst, std::span<const double> src);

// The scaling block's stored values (block_size of them; the caller negates them for the KKT matrix).
void fill_H_block(const Cone& c, std::span<double> out);
// y = H x on the cone's slices; work is scratch of the same length.
void mul_H(const Cone& c, std::span<double> y, std::span<const double> x, std::span<double> work);
// The s-part offset of a Newton step given the right-hand side ds and the iterate's z.
void step_s_offset(const Cone& c, std::span<double> out, std::span<const double> ds, std::span<double> work,
                   std::span<const double> z);
// Affine (predictor) right-hand-side term of the s rows: λ∘λ for symmetric kinds, s otherwise.
void affine_ds(const Cone& c, std::span<double> out, std::span<const double> s);
// Combined-step shift (Mehrotra term minus σμ e) from the affine step's dz and ds; the symmetric
// kinds overwrite dz and ds with their scaled forms.
void combined_ds_shift(const Cone& c, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu);
// The direct-x form of the shift: a = dx gathered at the cone's indices in dz's role, b = the cone's
// dz_x slice in ds's role. The symmetric kinds form the same product as above; the nonsymmetric
// ones their primal-barrier correction at the saved x.
void combined_ds_shift_x(const Cone& c, std::span<double> out, std::span<double> a, std::span<double> b,
                         double sigma_mu);
// Largest (dual, primal) steps keeping the cone's z and s interior, each at most alpha_max.
StepPair step_length(const Cone& c, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);
// The cone's barrier term at (s + α ds, z + α dz); +inf outside the cone.
double barrier_along_step(const Cone& c, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);

// ---- Expansion columns (kinds whose diagonal-stored block has a low-rank part, see cone_kinds.hpp) ----
// The positions [first, second) of the cone's rows that expansion column `column` couples to.
std::pair<std::size_t, std::size_t> expansion_rows(const Cone& c, std::size_t column);
// Every expansion column's values over its rows, concatenated in column order, its diagonal value
// and its pivot sign. `direct_x` gives the form coupling to a direct-x cone's x-block (which holds
// +H) instead of a slack cone's z-block (−H).
void fill_expansion(const Cone& c, std::span<double> columns, std::span<double> diag, std::span<std::int8_t> signs,
                    bool direct_x);

// ---- Projection derivatives (on specifications: they need no scaling state, so every kind has them) ----
// Exact: the Jacobian at v of the projection onto the kind's dual cone (len(v) = the cone's rows).
ConeDerivativeBlock projection_derivative_exact(const SupportedConeT& spec, std::span<const double> v);
// Smoothed, with parameter μ: Zero, Nonnegative and SecondOrder only (the table's smoothed_diff
// column); any other kind stops the call with kSmoothedNotImplemented, so callers check first.
ConeDerivativeBlock projection_derivative_smoothed(const SupportedConeT& spec, std::span<const double> v, double mu);
constexpr bool has_smoothed_derivative(ConeKind k) { return cone_kind_info(k).smoothed_diff; }

// One block per slack cone in order: exact at v = z − s (PSD cones read on each eigenvector's own
// side, projection_derivative_at_pair), smoothed at z. s and z must cover the cones.
// `factored_psd`: exact PSD blocks in their eigenbasis form (projection_derivative_factored), whose
// pattern depends on the point; otherwise Dense, whose pattern depends on the cone alone.
std::vector<ConeDerivativeBlock> cone_derivative_blocks(std::span<const double> s, std::span<const double> z,
                                                        std::span<const SupportedConeT> specs, bool smoothed,
                                                        double mu, bool factored_psd = false);
// One block per direct-x cone in order: exact at v = z_x − x[indices] (PSD cones as above), smoothed
// at the z_x slice.
std::vector<ConeDerivativeBlock> xcone_derivative_blocks(std::span<const double> x, std::span<const double> z_x,
                                                         std::span<const SupportedXConeT> dir_cones, bool smoothed,
                                                         double mu);

}  // namespace quorix::cones
