// solver/equilibration.hpp — the scaling between the caller's problem and the solver's working copy
// (modified Ruiz equilibration). EquilibrationData owns the factors and every map from working
// quantities back to the caller's; equilibrate computes the factors and rescales the working copy.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cones/cone_spec.hpp"

namespace quorix::cones {
struct ConeSet;
}

namespace quorix::solver {

struct ProblemData;
struct SolverSettings;
struct Variables;

// Euclidean norm of (w_i·v_i) (of v when w is empty) in the overflow-safe scaled form; a NaN
// entry gives NaN. len(w) ≥ len(v) when w is given.
double scaled_norm(std::span<const double> w, std::span<const double> v);

// Working problem P̂ = c·D·P·D, q̂ = c·D·q, Â = E·A·D, b̂ = E·b; the working iterate maps back by
// x = D·x̂, s = E⁻¹·ŝ, z = E·ẑ/c and z_x = D⁻¹·ẑ_x/c (at each direct-x cone's x indices).
// All factors 1 and c = 1 is the identity, which is what "equilibration off" leaves.
struct EquilibrationData {
  std::vector<double> D;     // n; column scaling, all > 0
  std::vector<double> Dinv;  // n; 1/D once equilibration has finished (a work vector while it runs)
  std::vector<double> E;     // m; row scaling, all > 0
  std::vector<double> Einv;  // m; 1/E once equilibration has finished
  double c = 1.0;            // cost scale
  // The scaling a second solve may try (equilibrate_at_other_size): the other common column factor
  // (σ, see equilibrate) when the one applied was a choice between the size the right-hand sides
  // ask for and the size the cost asks for (1 when there was none), and remote inequality rows
  // brought within reach of the rest. other_pending: there is such a scaling.
  double other_sigma = 1.0;
  bool other_pending = false;

  // The identity for n columns and m rows, reusing the vectors' storage.
  void set_identity(std::uint64_t n, std::uint64_t m);

  // Largest |entry| of the caller's q and b, from the working q̂ and b̂ (NaN products ignored, 0
  // for empty vectors).
  double unscaled_q_norm_inf(std::span<const double> q) const;
  double unscaled_b_norm_inf(std::span<const double> b) const;

  // Euclidean norms (scaled_norm) of the caller's quantities, from the working ones.
  double unscaled_x_norm(std::span<const double> x) const;  // ‖D∘x̂‖
  // ‖E⁻¹∘ŝ‖; also the norm of a primal residual, whose rows (A·x + s − b·τ) scale like s.
  double unscaled_s_norm(std::span<const double> s) const;
  double unscaled_z_norm(std::span<const double> z) const;  // ‖E∘ẑ‖ / c
  // ‖D⁻¹∘ẑ_x‖ / c over the direct-x cones' indices, as a plain sum of squares; a cone's index
  // beyond n or more indices than z_x entries stop the call.
  double unscaled_zx_norm(std::span<const cones::SupportedXConeT> dir_cones, std::span<const double> z_x) const;
  // ‖D⁻¹∘r̂‖ for a dual residual (rows of P·x + Aᵀz + q·τ): c times the caller's norm. The cost scale
  // is left to the caller, who divides by c together with τ, or keeps it.
  double dual_residual_norm(std::span<const double> r) const;

  // The caller's x, s, z, z_x from the working iterate, in place, each also divided by `scale` (the
  // τ or κ that normalises the homogeneous iterate); τ and κ are divided by it too. Lengths must
  // match the factors, and the direct-x indices must lie below n, else the call stops.
  void unscale_variables(Variables& v, std::span<const cones::SupportedXConeT> dir_cones, double scale) const;
};

// Computes D, E, c and applies them in place: P := c·D·P·D, q := c·D·q, A := E·A·D, b := E·b.
// Expects unscaled data with the identity scaling (as new_problem_data and set_problem_values leave
// it); ends with Dinv = 1/D, Einv = 1/E. Reads equilibrate_enable (off: returns at once),
// equilibrate_max_iter, equilibrate_min_scaling and equilibrate_max_scaling; cones is the set built
// from data.cone_specs; exp_mean is the common factor of an exponential cone's rows. Allocates
// nothing. A direct-x index beyond n or vector lengths that disagree stop the call.
void equilibrate(ProblemData& data, const cones::ConeSet& cones, const SolverSettings& settings,
                 cones::ExpRowMean exp_mean = cones::ExpRowMean::Arithmetic);

// Moves an equilibrated problem to its other scaling (other_sigma, remote rows rescaled), so that a
// solve that found no answer can be tried once more. False, with nothing changed, when there is no
// other scaling; afterwards there is none left. The caller refreshes whatever holds the scaled P
// and A (the KKT matrix).
bool equilibrate_at_other_size(ProblemData& data);

// Brings an equilibrated LP's cost down to |q̂|∞ = ceiling where it lies above (c follows), and
// says whether it did. A QP's cost, which the passes bring to |q̂|∞ = 1, is left as it is.
bool cap_lp_cost(ProblemData& data, double ceiling);

// Undoes the equilibration of `data` in place: the (presolved) problem as given, with the identity
// scaling, as `equilibrate` expects it.
void unequilibrate(ProblemData& data);

}  // namespace quorix::solver
