// cones/cone_set.hpp — the solver's cones in constraint order, with where each one's rows lie in
// s and z (and every length-m vector) and where its scaling block lies in the KKT value storage.
// The whole-vector operations here loop over the cones and call the dispatch of cone.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "cones/cone.hpp"
#include "cones/cone_spec.hpp"
#include "cones/kernel_types.hpp"

namespace quorix::cones {

// Half-open index range [start, end).
struct IndexRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  bool operator==(const IndexRange&) const = default;
};

struct ConeSet {
  std::vector<Cone> cones;                // in specification order
  std::vector<IndexRange> cone_ranges;    // each cone's rows of s and z; consecutive from 0
  std::vector<IndexRange> block_ranges;   // each cone's values in the packed H storage; consecutive
  std::array<std::size_t, kNumConeKinds> kind_counts{};  // cones per kind, indexed by ConeKind
  std::size_t numel = 0;                  // Σ numel (= m for a valid problem)
  std::size_t block_values = 0;           // Σ block sizes (length of the H storage)
  std::size_t degree = 0;                 // Σ barrier degrees
  bool all_symmetric = true;              // no Exponential, Power or GenPower cone

  std::size_t size() const { return cones.size(); }
  std::size_t kind_count(ConeKind k) const { return kind_counts[static_cast<std::size_t>(k)]; }
};

// Builds one cone per specification with zeroed scaling state. Stops the call for a kind whose
// kernels are not built yet ("<Kind>Cone is not supported yet"; solver construction refuses such
// input before) and when the row or block counts overflow 64 bits ("cone dimensions overflow").
ConeSet build_cone_set(std::span<const SupportedConeT> specs);

// ---- Scaling ----
// Every cone's scaling from its slices of s and z; stops at the first cone that reports false.
bool update_scalings(ConeSet& cones, std::span<const double> s, std::span<const double> z, double mu,
                     ScalingStrategy strategy);
void set_identity_scaling(ConeSet& cones);
// Whether the exponential slack cones weigh their scaling's rank-one term by the bound μ̃·‖M‖_F
// (true) or by the weights matched to both barriers (false, as built); see primal_dual_scaling.
void use_bounded_exp_weight(ConeSet& cones, bool bounded);

// ---- Start ----
// The central point of every cone into s and z (both of length numel).
void unit_initial_point(const ConeSet& cones, std::span<double> s, std::span<double> z);
// Shifts the whole vector x (s with Primal, z with Dual) into the interior of every cone; Zero
// slices of s are cleared, those of z never change.
void shift_into_interior(std::span<double> x, const ConeSet& cones, ConeSide side);

// ---- Equilibration ----
// Per-row factors into out (all 1 first): rows of cones that average their scaling get
// mean(e over the cone)/e_i (arithmetic mean; an exponential cone's as exp_mean says), except the
// third row of a power cone, which gets e_x^α·e_y^(1−α)/e_z while its first two rows keep theirs
// (factor 1). True when any such cone exists; then the caller multiplies e by out.
bool equalize_cone_scaling(const ConeSet& cones, std::span<double> out, std::span<const double> e,
                           ExpRowMean exp_mean = ExpRowMean::Arithmetic);

// ---- KKT ----
// Every cone's scaling-block values into values[block_ranges[k]] (positive H; the KKT matrix
// holds −H). values must hold block_values entries.
void fill_H_blocks(const ConeSet& cones, std::span<double> values);
// y = H x cone by cone over cone_ranges; work is scratch of length numel.
void mul_H_blocks(const ConeSet& cones, std::span<double> y, std::span<const double> x, std::span<double> work);
// out = the s-part offset of a Newton step, cone by cone (Nonnegative: ds/z; Zero: 0).
void step_s_offset(const ConeSet& cones, std::span<double> out, std::span<const double> ds, std::span<double> work,
                   std::span<const double> z);

// ---- Step right-hand sides ----
// The affine step's s rows: λ∘λ for the symmetric kinds (0 on Zero rows), s for the others.
void affine_ds(const ConeSet& cones, std::span<double> out, std::span<const double> s);
// The combined step's shift of the s rows from the (weighted) affine step dz, ds; out is
// typically step_rhs.z used as scratch, dz and ds are overwritten with scaled forms.
void combined_ds_shift(const ConeSet& cones, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu);

// ---- Step length ----
// The largest step from alpha_start over the symmetric cones (symmetric = true) or the
// nonsymmetric ones (false); every minimum ignores NaN.
double cone_step_length(const ConeSet& cones, std::span<const double> dz, std::span<const double> ds,
                        std::span<const double> z, std::span<const double> s, const StepSearchSettings& settings,
                        bool symmetric, double alpha_start);
// Σ over cones of the barrier term at (s + α ds, z + α dz).
double barrier_along_step(const ConeSet& cones, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);
// The largest proximity to its central path of the generalised power cones of many weights
// (has_many_weights) at (s + α ds, z + α dz) (see proximity in gen_power.hpp); 0 when there are none.
double gen_power_proximity(const ConeSet& cones, std::span<const double> z, std::span<const double> s,
                           std::span<const double> dz, std::span<const double> ds, double alpha);

}  // namespace quorix::cones
