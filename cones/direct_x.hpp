// cones/direct_x.hpp — cones that constrain entries of x itself, x[indices] ∈ K, without a row of
// A. Each has its own dual slice of z_x (consecutive, in list order). Every cone kernel serves
// them by one role convention: the gathered x[indices] stands where z stands for a slack cone and
// the z_x slice where s stands (dx[indices] for dz, the dz_x slice for ds). The nonsymmetric kinds
// keep x in the primal cone, so their step and barrier tests take the pair the other way round.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cones/cone.hpp"
#include "cones/cone_set.hpp"
#include "cones/cone_spec.hpp"
#include "cones/kernel_types.hpp"

namespace quorix::cones {

struct DirectXCone {
  Cone cone;                                  // the kind's state, numel = len(indices)
  std::vector<std::size_t> indices;           // x positions in the caller's order; entry i of every slice is x[indices[i]]
  std::vector<std::size_t> sorted_indices;    // ascending; equal indices keep their order
  std::vector<std::size_t> sorted_positions;  // sorted_indices[k] = indices[sorted_positions[k]]
  IndexRange zx_range;                        // the cone's slice of z_x
  IndexRange h_range;                         // the cone's values in the direct-x H storage
  bool exclusive_indices = false;             // no index repeats here or belongs to another direct-x cone
};

// The first problem of a direct-x cone list for a problem with n variables, as a message naming
// the cone (its list position and class) and the offending index, or nothing. Checked: every
// index below n, and the index count the kind needs (at least 1 for Nonnegative and SecondOrder,
// 3 for Exponential and Power, len(alphas) + dim2 for GenPower, psd_k(psd_k + 1)/2 with psd_k >= 1
// for PSDTriangle) together with the kind's parameter checks. Indices may repeat, within a cone and
// across cones: the cones' blocks then add up on the shared entries of x.
std::optional<std::string> direct_x_error(std::span<const SupportedXConeT> dir_cones, std::size_t n);

// The cones of a checked list, with their sorted indices and consecutive z_x and H ranges.
std::vector<DirectXCone> build_direct_x_cones(std::span<const SupportedXConeT> dir_cones);

// out[i] = v[indices[i]]; the lengths must agree and every index lie inside v.
void gather(std::span<double> out, std::span<const double> v, std::span<const std::size_t> indices);
void scatter(std::span<double> v, std::span<const double> in, std::span<const std::size_t> indices);

// Σ over cones of Σ_i x[indices_i]·z_x[i].
double direct_x_dot(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> z_x);
// The same at (x + α dx, z_x + α dz_x).
double direct_x_dot_along(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> z_x,
                          std::span<const double> dx, std::span<const double> dz_x, double alpha);

// Scratch of the direct-x loops: four vectors as long as the largest cone.
struct DirectXWork {
  std::vector<double> a, b, c, d;
};
DirectXWork new_direct_x_work(std::span<const DirectXCone> cones);

// Every cone's scaling from the gathered x and its z_x slice (z, the slack cones' duals, weighs
// which side of a generalised power cone is nearer its apex); false at the first cone that fails.
bool update_scalings_x(std::span<DirectXCone> cones, std::span<const double> x, std::span<const double> z,
                       std::span<const double> z_x, double mu, ScalingStrategy strategy, DirectXWork& work);
// The start of a symmetric solve: each cone's gathered x shifted into its interior (scattered
// back) and its z_x slice set to −x[indices] (before that shift; 0 unless dual_from_x) and
// shifted into the dual interior.
void shift_into_interior_x(std::span<const DirectXCone> cones, std::span<double> x, std::span<double> z_x,
                           DirectXWork& work, bool dual_from_x);
// The start of a nonsymmetric solve: each cone's central point into x[indices] and its z_x slice.
void unit_initial_point_x(std::span<const DirectXCone> cones, std::span<double> x, std::span<double> z_x,
                          DirectXWork& work);

// The affine step's z_x rows: λ∘λ for the symmetric kinds, the z_x slice for the others, the
// gathered x for a generalised power cone with the inverse dual scaling.
void affine_ds_x(std::span<const DirectXCone> cones, std::span<double> out, std::span<const double> x,
                 std::span<const double> z_x);
// Adds each cone's combined-step shift, from dx[indices] and its dz_x slice (overwritten with
// scaled forms), to out.
void add_combined_ds_shift_x(std::span<const DirectXCone> cones, std::span<double> out, std::span<const double> dx,
                             std::span<double> dz_x, double sigma_mu, DirectXWork& work);
// The constant term of a Newton step, per cone: the z_x slice (affine) or the kind's step offset
// of rhs_zx with the gathered x in z's role, into offset (length of z_x).
void step_offset_x(std::span<const DirectXCone> cones, std::span<double> offset, std::span<const double> rhs_zx,
                   std::span<const double> x, bool affine, DirectXWork& work);
// Whether one of the cones is of a kind without a self-scaled barrier (exponential, power, ...).
bool has_nonsymmetric(std::span<const DirectXCone> cones);
// Σ over cones of v[indices]ᵀ·H·v[indices] (each cone's scaling block H).
double direct_x_quad_form(std::span<const DirectXCone> cones, std::span<const double> v, DirectXWork& work);
// dz_x = −H·dx[indices] − offset, cone by cone.
void direct_x_dual_step(std::span<const DirectXCone> cones, std::span<double> dz_x, std::span<const double> dx,
                        std::span<const double> offset, DirectXWork& work);

// The step bound of every cone from alpha (x + α dx and z_x + α dz_x interior), NaN-ignoring.
double step_length_x(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> dx,
                     std::span<const double> z_x, std::span<const double> dz_x, double alpha,
                     const StepSearchSettings& settings, DirectXWork& work);
// Σ of the cones' barrier terms at (x + α dx, z_x + α dz_x), x in the primal (s) role.
double barrier_along_step_x(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> dx,
                            std::span<const double> z_x, std::span<const double> dz_x, double alpha,
                            DirectXWork& work);

// The largest proximity of the generalised power cones of many weights at (x + α dx, z_x + α dz_x)
// (see proximity_x in gen_power.hpp); 0 when there are none.
double gen_power_proximity_x(std::span<const DirectXCone> cones, std::span<const double> x,
                             std::span<const double> dx, std::span<const double> z_x, std::span<const double> dz_x,
                             double alpha, DirectXWork& work);

}  // namespace quorix::cones
