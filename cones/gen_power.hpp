// cones/gen_power.hpp — the generalised power cone {(u, w) : u ≥ 0, Π u_i^α_i ≥ ‖w‖}, α_i > 0
// summing to 1, u of dim1 = len(α) entries and w of dim2; barrier degree dim1 + 1. Nonsymmetric:
// its scaling comes from the barrier Hessians, whose structure (diagonal plus three rank-one terms)
// lets large cones stay O(L) in the KKT matrix. Cones with L = dim1 + dim2 ≤ 64 keep a dense L×L
// scaling instead; larger ones keep the diagonal, the rank-one factors and up to six signed
// rank-one correction terms, which the KKT matrix carries in nine expansion columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/kernel_types.hpp"
#include "linalg/dense_matrix.hpp"

namespace quorix::cones {

// Up to six signed rank-one terms Σ σ_k c_k w_k w_kᵀ added to μ·(barrier Hessian).
struct GenPowerCorrection {
  std::array<std::vector<double>, 6> vectors;  // w_k, each of length L
  std::array<double, 6> coefs{};               // c_k ≥ 0; 0 means the term is absent
  std::array<std::int8_t, 6> signs{1, 1, 1, 1, 1, 1};  // σ_k ∈ {+1, −1}
  bool active = false;
};

// Scratch of the primal-dual scaling, the conjugate gradient and the dense build; every vector has
// L entries and carries no meaning between calls.
struct GenPowerWork {
  std::vector<double> shadow_s, shadow_z;  // δs = s + μ̃ g, δz = z + μ̃ g̃
  std::vector<double> u1, u2, h1, h2, u3, u4;  // orthonormal basis and H*·u1, H*·u2
  std::vector<double> product, unit;       // H·v and e_j
  std::vector<double> conj_grad;           // g̃, the conjugate barrier's gradient at s
  linalg::DenseMatrix eig_a, eig_v;        // 4×4: the correction's small eigenproblem and its vectors
};

struct GenPowerConeData {
  // Barrier Hessian at the last point = D + p pᵀ − q̂ q̂ᵀ − r̂ r̂ᵀ with D = diag(d1, d2 … d2) and
  // q̂ = (q, 0), r̂ = (0, r); written by the dual (cone set) or primal (direct-x) barrier terms.
  std::vector<double> p;   // L
  std::vector<double> q;   // dim1
  std::vector<double> r;   // dim2
  std::vector<double> d1;  // dim1
  double d2 = 0.0;
  double mu = 1.0;  // μ of the last update; the scaling is μ times the Hessian (plus the correction)
  std::vector<double> grad;         // L; dual-barrier gradient at z_saved
  std::vector<double> grad_primal;  // L; primal-barrier gradient at x_saved (direct-x)
  std::vector<double> z_saved;      // L; z (or z_x) of the last update
  std::vector<double> x_saved;      // L; x of the last direct-x update
  GenPowerCorrection correction;    // low-rank form only
  // Direct-x only: the scaling is (μ∇²f*(z_x))⁻¹, the inverse of the dual barrier's Hessian, instead
  // of μ∇²f(x). The factors above then hold the dual barrier at z_x (as for a slack cone), the
  // low-rank form keeps the inverse as inv_diag plus the correction, and the cone's rows are
  // linearised as x + μ∇f*(z_x) = 0 (the slack cone's equation with x in s's role).
  bool inverse_dual = false;
  std::vector<double> inv_diag;     // L; (μD)⁻¹ of the dual factors
  GenPowerCorrection staged;        // the correction under construction
  // Dense form only (empty otherwise, so a large cone never holds an L×L matrix): the scaling,
  // row i at [i·L, i·L + L), kept symmetric, and the matrix the primal-dual scaling builds in.
  std::vector<double> dense_H;
  std::vector<double> pd_matrix;
  GenPowerWork work;
  double inv_sum_alpha_sq = 0.0;  // 1/Σα_i², the conjugate gradient's start parameter
  // Scratch of the proximity measure, a read-only query of the step search: a trial point and the
  // conjugate gradient there (L entries each). Only the solving thread runs it.
  mutable std::vector<double> trial, trial_grad;
};

struct GenPowerCone {
  static constexpr ConeKind kKind = ConeKind::GenPower;
  std::vector<double> alpha;  // dim1 exponents
  GenPowerConeData data;
  std::size_t dim2 = 0;
  bool is_dense = false;  // L ≤ 64: dense packed H block, no expansion columns
  std::size_t dim1() const { return alpha.size(); }
  std::size_t dim() const { return alpha.size() + dim2; }
};

// Which scaling form a cone keeps; BySize picks Dense exactly when L ≤ 64. The other two exist so
// that tests can compare both forms on one cone.
enum class GenPowerForm : std::uint8_t { BySize, Dense, LowRank };
inline constexpr std::size_t kGenPowerDenseMaxDim = 64;

// From this many weights on, a cone's iterates need the step search's bound on their distance from
// the cone's central path (see proximity), and a direct-x cone the scaling μ∇²f instead of the
// mirrored primal-dual one. Below it the primal-dual steps stay central by themselves: the bound
// would only shorten them.
inline constexpr std::size_t kGenPowerManyWeights = 8;
inline bool has_many_weights(const GenPowerCone& k) { return k.dim1() >= kGenPowerManyWeights; }

GenPowerCone new_gen_power_cone(std::vector<double> alpha, std::size_t dim2,
                                GenPowerForm form = GenPowerForm::BySize);
inline GenPowerCone new_cone_state(const GenPowerConeT& spec) { return new_gen_power_cone(spec.alpha, spec.dim2); }

std::size_t numel(const GenPowerCone& k);        // L
std::size_t degree(const GenPowerCone& k);       // dim1 + 1
std::size_t block_size(const GenPowerCone& k);   // L(L+1)/2 dense, else L (diagonal)
HBlockShape h_block_shape(const GenPowerCone& k);
bool equalizes_by_mean(const GenPowerCone& k);   // true

// False when z (x and z_x for the direct-x form) is not interior; otherwise true. A slack cone
// gets the primal-dual scaling when it passes its checks and the dual scaling μ∇²f* else; so does a
// direct-x cone with fewer than kGenPowerManyWeights weights (mirrored: μ∇²f, f the primal barrier
// at x), while one with more always gets μ∇²f.
bool update_scaling(GenPowerCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);
bool update_scaling_x(GenPowerCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);
// Direct-x: the scaling (μ∇²f*(z_x))⁻¹, f* the dual barrier, with the cone's rows linearised as
// x + μ∇f*(z_x) = 0. False (the cone is then to be updated by update_scaling_x) when x or z_x is
// not interior or the inverse is near singular.
bool update_scaling_x_inverse_dual(GenPowerCone& k, std::span<const double> x, std::span<const double> z_x,
                                   double mu);
// The nonsymmetric start never uses these three; reaching them is an internal error.
void set_identity_scaling(GenPowerCone& k);
Margins cone_margins(const GenPowerCone& k, std::span<const double> x);
void add_scaled_unit(const GenPowerCone& k, std::span<double> x, double alpha, ConeSide side);
// s = z = (√(1 + α_i) on the u block, 0 on the w block).
void unit_initial_point(const GenPowerCone& k, std::span<double> s, std::span<double> z);
void fill_H_block(const GenPowerCone& k, std::span<double> out);  // genpow_fill_H_block
void mul_H(const GenPowerCone& k, std::span<double> y, std::span<const double> x,
           std::span<double> work);  // genpow_mul_H
void step_s_offset(const GenPowerCone& k, std::span<double> out, std::span<const double> ds,
                   std::span<double> work, std::span<const double> z);  // out = ds
void affine_ds(const GenPowerCone& k, std::span<double> out, std::span<const double> s);  // out = s
// out = σμ·grad − ½∇³f*(z_saved)[H⁻¹ds, dz], H the dual Hessian of the last update; the
// third-order term is dropped when the point or the rank-three solve is too close to singular.
void combined_ds_shift(const GenPowerCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu);
// Direct-x: σμ·grad_primal − ½∇³f(x_saved)[H⁻¹dz_x, dx] (genpow_direct_x_shift); with the inverse
// dual scaling, the slack cone's shift with dx in ds's role and dz_x in dz's.
void combined_ds_shift_x(const GenPowerCone& k, std::span<double> out, std::span<double> dx, std::span<double> dz_x,
                         double sigma_mu);
// Backtracking from alpha_max by settings.backtrack_step while z + a dz (dual cone) or
// s + a ds (primal cone) is not interior; a side whose step falls below min_terminate_step gets 0.
StepPair step_length(const GenPowerCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);
// How far (s, z) + α(ds, dz) lies from the cone's central path: f*(z) + F(s) + ν·log(⟨s, z⟩/ν) + ν,
// with f* the dual barrier, whose Hessian the slack cone's scaling is built from, F its conjugate
// and ν the barrier degree. It is ≥ 0, and 0 exactly when s = −μ̃∇f*(z) with μ̃ = ⟨s, z⟩/ν; +inf
// outside either cone.
double proximity(const GenPowerCone& k, std::span<const double> z, std::span<const double> s,
                 std::span<const double> dz, std::span<const double> ds, double alpha);
// The same for a direct-x cone at (x, z_x) + α(dx, dz_x), measured with the primal barrier f at x,
// whose Hessian the direct-x scaling is built from, and its conjugate at z_x.
double proximity_x(const GenPowerCone& k, std::span<const double> x, std::span<const double> dx,
                   std::span<const double> z_x, std::span<const double> dz_x, double alpha);
// f*(z + α dz) + f(s + α ds); +inf outside either cone.
double barrier_along_step(const GenPowerCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);

// Expansion columns of the low-rank form (nine, see cone.hpp): q over the u rows, r over the w
// rows, p and the six correction vectors over all rows.
inline constexpr std::size_t kGenPowerExpansionColumns = 9;
std::pair<std::size_t, std::size_t> expansion_rows(const GenPowerCone& k, std::size_t column);
void fill_expansion(const GenPowerCone& k, std::span<double> columns, std::span<double> diag,
                    std::span<std::int8_t> signs, bool direct_x);

// ---- Kernels behind the table above (also read by the KKT update and the batch engine) ----
// Dual-barrier gradient into grad and Hessian factors at z (z interior; not tested here).
void genpow_dual_barrier_terms(GenPowerCone& k, std::span<const double> z);
// Primal-barrier gradient into grad_primal and the factors at x; false (nothing written) unless
// x is interior.
bool genpow_barrier_terms(GenPowerCone& k, std::span<const double> x);
// out = g̃ with ∇f*(−g̃) = −s: the gradient at s of the dual barrier's conjugate, by a Newton
// iteration on one scalar.
void genpow_conjugate_gradient(const GenPowerCone& k, std::span<double> out, std::span<const double> s);
// y = μ·(D x + (pᵀx) p − (qᵀx_u) q̂ − (rᵀx_w) r̂).
void genpow_low_rank_product(std::span<const double> p, std::span<const double> q, std::span<const double> r,
                             std::span<const double> d1, double d2, double mu, std::size_t dim1,
                             std::span<double> y, std::span<const double> x);
// y = H x: dense_H, or μ·Hessian plus the active correction terms.
void genpow_mul_H(const GenPowerCone& k, std::span<double> y, std::span<const double> x);
// The KKT block values: dense, the packed upper triangle of dense_H by columns; otherwise the
// diagonal μ·D (the rank-one terms go into the expansion columns).
void genpow_fill_H_block(const GenPowerCone& k, std::span<double> out);
// Clears the correction: H = μ·Hessian again.
void genpow_reset_workspace(GenPowerCone& k);
// dense_H = mu·Hessian from the current factors; clears the correction's active flag.
void genpow_assemble_dense_H(GenPowerCone& k);
// Direct-x combined-step shift: out = σμ·grad_primal − ½∇³f(x_saved)[H⁻¹dz_x, dx], H the primal
// Hessian of the last update; the mirror of combined_ds_shift, with the same guards. dx is the
// gathered x step, dz_x the cone's slice of the z_x step.
void genpow_direct_x_shift(const GenPowerCone& k, std::span<double> out, std::span<const double> dx,
                           std::span<const double> dz_x, double sigma_mu);

}  // namespace quorix::cones
