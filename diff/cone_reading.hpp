// diff/cone_reading.hpp — how each row and cone of a reading enters the derivative system (rows
// whose block vanishes, blocks that are the identity) and the other readings a doubtful nonnegative
// row or PSD pair is given.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "cones/cone.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/default_solver.hpp"

namespace quorix::diff {

// Whether every row of a cone's block vanishes (the cone read wholly inactive).
bool block_vanishes(const cones::ConeDerivativeBlock& block);

// On a row whose block row and column vanish (a cone inactive at the point: s strictly inside,
// z = 0, D = 0; an inactive nonnegative row) the slack variable v_i enters B only in its own z row,
// so the system fixes that row's multiplier, r_z,i = dŝ_i, by itself. Its other entries, Â_i in the
// x columns, then only carry a known term, which moves to the right-hand side: g_x −= Â_iᵀ·dŝ_i.
// Left in B they would couple a row of Â to the x columns through a slack of unit weight, a
// coupling as far from unit size as the equilibration left that row (a cone's rows share one
// scale, so one small entry lifts them all). The elimination is exact; the entries stay stored
// (as zeros) for the pattern. Â with the vanishing rows' entries zeroed, or nothing (and no copy
// of Â) when no row vanishes.
std::vector<bool> vanishing_mask(std::span<const cones::ConeDerivativeBlock> blocks, std::size_t m);

std::optional<linalg::CscMatrix> eliminate_vanishing_rows(const linalg::CscMatrix& A_in, const std::vector<bool>& vanish,
                                                          std::span<const double> ds, std::vector<double>& g);

// The identity of a block's own kind, its pattern kept (the entries it drops stay stored as zeros):
// what a cone read wholly inside the dual cone contributes in any units.
void set_identity(cones::ConeDerivativeBlock& block);

// Whether the block is the identity to rounding; if so, it is made exactly that (set_identity).
bool snap_identity_block(cones::ConeDerivativeBlock& block);

// Rows of a cone whose block is the identity (other than the zero and nonnegative cones, whose
// blocks are exact as built), the block made exactly that. Such a cone's slack is 0 near the answer:
// its row of Bᵀ for s reads r_z + r_s = dŝ, and with it the z row Â_i·r_x = dẑ_i, whatever dŝ
// is. The upstream dŝ then only moves r_s, which no gradient reads; left in the right-hand side it
// would set the system's size (a row ×1e12 beyond the equilibration's bounds has dŝ 1e24 times its
// other entries), and every check of the solution relative to it, while the part the gradients read
// is lost in its rounding. It is taken out exactly (see ReadingPass::read_rows).
std::vector<bool> identity_rows(std::span<const cones::SupportedConeT> specs,
                                std::span<cones::ConeDerivativeBlock> blocks, std::size_t m);

// An upstream dŝ this many times the upstream dx̂ (∞-norms) on a row sets the right-hand side's size.
constexpr double kDominantUpstream = 1e8;

// Nonnegative rows read active (their block's entry exactly 1) whose upstream dŝ dominates the
// right-hand side (kDominantUpstream) are added to `rows`: their slack is 0 near the answer as a
// wholly active cone's is, and dŝ there only moves r_s (see identity_rows), so it is taken out alike.
// A row ×1e12 looked at in the caller's units, with an upstream ds of unit size there, carried it
// 1e24 times the rest, and its rounding left every gradient 1e-3 off.
void add_active_nonnegative_rows(std::span<const cones::SupportedConeT> specs,
                                 std::span<const cones::ConeDerivativeBlock> blocks, std::span<const double> ds,
                                 std::span<const double> dx, std::vector<bool>& rows);

// Whether every cone is a zero or nonnegative one and no direct-x cone is given: the optimality
// conditions of a reading's face are then linear, with B their Jacobian at any point.
bool linear_faces(std::span<const cones::SupportedConeT> specs, std::span<const cones::SupportedXConeT> dir_cones);

// Whether the blocks of every cone but the zero and nonnegative ones vanish wholly (read inactive).
bool others_vanish(std::span<const cones::SupportedConeT> specs, std::span<const cones::ConeDerivativeBlock> blocks);

// Doubtful rows up to this many are each read on their other side alone; more are flipped together.
constexpr std::size_t kMaxSeparateReadings = 8;

// One PSD cone's slice of the point with its doubtful eigenpair read inactive.
struct PsdInactiveReading {
  std::size_t offset = 0;
  std::vector<double> s, z;
  double balance = 0.0;  // the pair's larger side over its smaller
};

// The exact block of a PSD cone reads each eigenpair of v = z − s on the side of its sign. Where the
// solve left both sides of a pair small but positive (at the default tolerances, slack 1.8e-5 against
// multiplier 3.6e-3, μ ≈ 6e-8, where the optimum's multiplier is 0), no unit reads it firmly: the
// solve's, the system's and the units-free shares of invariant_reading all read it active. Read
// active, the pair couples to the inactive eigenpairs with weights of the size the solve happened to
// leave its multiplier (z_a/(z_a + s_b): 6e-4 to 0.06 there): the derivative system of a face the
// answer is not on, nearly singular, with gradients hundreds of times the true ones. Per PSD cone (at
// most kMaxSeparateReadings, those nearest balance) the active pair nearest balance within
// kDoubtfulPairBalance is offered inactive, its multiplier's component dropped. Only that way: a
// pair read inactive holds its cone's slack, and the active reading of it adds constraints whose
// gradients may be far smaller without being those of the answer (x pinned: dq 3000 times smaller).
// A pair that is active with a small multiplier is no nearly singular system: its two readings'
// gradients on a fixed dx stay within a few times of each other.
std::vector<PsdInactiveReading> psd_inactive_readings(std::span<const cones::SupportedConeT> specs,
                                                      std::span<const cones::ConeDerivativeBlock> blocks,
                                                      std::span<const double> s, std::span<const double> z);

// Nonnegative rows whose balance (multiplier over slack, in the system's units) lies within this
// factor of 1 are read on weak evidence.
constexpr double kWeakReading = 1e3;

// The nonnegative rows read on weak evidence at (s, z): both sides positive, their balance within
// kWeakReading; nearest balance first, at most kMaxSeparateReadings.
std::vector<std::size_t> weakly_read_rows(const solver::ProblemData& d, std::span<const double> s,
                                          std::span<const double> z);

// The point with nonnegative row i read on its other side: its slack and multiplier swapped, which
// flips the sign of z − s (all its block reads) and keeps the sizes.
struct Reading {
  std::vector<double> s, z;
};

Reading flipped_rows(std::span<const double> s, std::span<const double> z, std::span<const std::size_t> rows);

// The point with the nonnegative rows `rows` each read on its other side at unit size: slack 1 and
// multiplier 0 for a row read active (z − s ≥ 0), the reverse for one read inactive.
Reading flipped_point(std::span<const double> s, std::span<const double> z, std::span<const std::size_t> rows);

// The sets of weakly read rows to read on their other side, smallest first (two misread rows of an
// over-determined face are only put right together: either alone leaves the face over-determined).
std::vector<std::vector<std::size_t>> reading_subsets(const std::vector<std::size_t>& weak);

}  // namespace quorix::diff
