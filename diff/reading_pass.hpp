// diff/reading_pass.hpp — one pass of the exact or smoothed method at one reading of the point: the
// cones' derivative blocks at that reading, the derivative system built in the pass's units,
// factorised and solved to its own accuracy (with, on linear faces, the Newton step onto the
// reading's face), and the gradients read off its solution in the caller's scaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cones/cone.hpp"
#include "core/expected.hpp"
#include "diff/backward.hpp"
#include "diff/backward_point.hpp"
#include "diff/derivative_matrix.hpp"
#include "diff/derivative_solve.hpp"
#include "diff/exact_units.hpp"
#include "diff/face_checks.hpp"
#include "diff/low_rank_solve.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/default_solver.hpp"
#include "solver/errors.hpp"

namespace quorix::diff {

// The signs of the augmented system [I, B; Bᵀ, −δI] of N unknowns per half.
std::vector<std::int8_t> augmented_signs(std::size_t N);

// The residual f of the optimality conditions at a reading's point, and the step t of B·t = f its
// system's factorisation then also gives (nothing where it could not be solved).
struct ForwardStep {
  std::vector<double> f;
  std::vector<double> terms;  // the magnitudes of the terms f sums
  std::optional<ForwardStepSolution> step;
};

// Whether the dense Jacobians of the PSD cones hold at most (1830)² entries, those of one cone of
// order 60: their system factorises in seconds at most.
bool dense_psd_affordable(std::span<const cones::SupportedConeT> specs);

// The point in the pass's units (ExactUnits) with what every reading of it shares: the data in
// those units, μ, the direct-x blocks, the embedding column and the upstream right-hand side. A
// pass at a reading (s_read, z_read) of the point, on a right-hand side g with the slack part ds of
// the upstream, gives the gradients in the caller's scaling (internal rows) and leaves the accuracy
// of its system (accuracy()) and its cones' blocks (blocks()).
class ReadingPass {
 public:
  ReadingPass(const solver::DefaultSolver& s, const InternalPoint& p_in, const ExactUnits& units, bool smoothed,
              BackwardLdlCache* cache, bool eigen_psd);
  ReadingPass(const ReadingPass&) = delete;
  ReadingPass& operator=(const ReadingPass&) = delete;

  // `linear_reading`: the reading holds every cone but the zero and nonnegative ones wholly inactive,
  // so that its face's conditions are linear too (the Newton step is taken where their blocks vanish).
  Expected<ProblemGradients, solver::SolverError> run(std::span<const double> sr, std::span<const double> zr,
                                                      const std::vector<double>& g, std::span<const double> ds,
                                                      bool linear_reading = false);
  // The pass on the caller's upstream gradients.
  Expected<ProblemGradients, solver::SolverError> run(std::span<const double> sr, std::span<const double> zr,
                                                      bool linear_reading = false) {
    return run(sr, zr, g_base_, p_->ds, linear_reading);
  }
  // The accuracy of the reading's face alone (zero and nonnegative rows alone): its Newton step and
  // the margins of its point, as the pass at that reading leaves them, with the system's own
  // residual, growth and componentwise error left out (as if met exactly). Nothing where the pass
  // takes no such step or the step cannot be solved, and where no factorisation is held for low-rank
  // solves (a system that is cheap to factorise is not factorised twice for it). The reading's face
  // is the answer's only where this accuracy says it may be (face_is_answer of it), so readings whose
  // faces cannot be are passed over without solving their systems.
  std::optional<SystemAccuracy> face_at(std::span<const double> sr, std::span<const double> zr);
  // The right-hand side of a fixed upstream dx of ±1 (no ds, dz): readings are compared, and the
  // answer's distance to a reading's face measured, on it.
  std::vector<double> probe_rhs() const;

  const solver::ProblemData& data() const { return d_; }
  const InternalPoint& point() const { return *p_; }             // in the pass's units
  std::span<const double> s_read() const { return s_as_read_; }  // the point as the units read it
  std::span<const double> z_read() const { return z_as_read_; }
  bool smoothed() const { return smoothed_; }
  bool newton() const { return newton_; }  // zero and nonnegative rows alone: the step onto the face
  double mu() const { return mu_; }
  bool factored_psd() const { return factored_psd_; }
  bool direct_x() const { return !dir_cones_.empty(); }
  const SystemAccuracy& accuracy() const { return accuracy_; }  // of the last pass's system
  bool has_eigen() const { return has_eigen_; }                 // whether the last pass had eigenbasis blocks
  std::vector<cones::ConeDerivativeBlock> take_blocks() { return std::move(blocks_); }
  // Per cone, whether its block at the reading (sr, zr) vanishes wholly (block_vanishes), as the
  // blocks come from the projections (before any is made the identity); zero and nonnegative cones
  // false. Remembered from the last pass where it was at that reading, computed otherwise.
  std::vector<bool> cones_vanishing(std::span<const double> sr, std::span<const double> zr) const;

 private:
  // The vanishing rows eliminated (the A they leave) and the identity cones' slack taken out of g.
  struct ReadRows {
    std::vector<bool> vanish, identity;
    std::optional<linalg::CscMatrix> kept;
  };
  ReadRows read_rows(std::span<const double> ds, std::vector<double>& g);  // snaps identity blocks
  // A reading's system, built in the pass's units (its blocks, vanishing and identity rows in the
  // pass's state), with the face's residual where the pass takes its Newton step.
  struct Built {
    DerivativeSystem sys;
    ReadRows rows;
    ForwardStep forward;
    bool step = false;
    BackwardLdlCache* cache = nullptr;
  };
  Built build(std::span<const double> sr, std::span<const double> zr, const std::vector<double>& g,
              std::span<const double> ds, bool linear_reading);
  void set_identity_cones(std::span<const double> sr, std::span<const double> zr,
                          std::vector<cones::ConeDerivativeBlock>& blocks) const;
  // The face's step in accuracy_; x and z moved onto the face where it is taken.
  void read_face_step(const ForwardStepSolution& step, const std::vector<bool>& vanish, std::vector<double>& x_at,
                      std::vector<double>& z_at, bool linear_reading);
  ProblemGradients gradients_at(std::span<const double> w, std::span<const double> x_at,
                                std::span<const double> z_at) const;

  const solver::DefaultSolver& s_;
  const solver::ProblemData& d_;
  const ExactUnits& units_;
  const bool smoothed_;
  BackwardLdlCache* const cache_;
  InternalPoint scaled_point_;
  std::optional<linalg::CscMatrix> scaled_A_, scaled_P_;
  const InternalPoint* p_ = nullptr;
  const linalg::CscMatrix* A_ = nullptr;
  const linalg::CscMatrix* P_ = nullptr;
  double mu_ = 0.0;
  std::span<const cones::SupportedXConeT> dir_cones_;
  bool factored_psd_ = false;
  std::vector<double> s_as_read_, z_as_read_;
  std::vector<cones::ConeDerivativeBlock> xblocks_;
  EmbeddingColumn column_;
  std::vector<double> g_base_;
  std::vector<double> tau_q_, tau_b_;
  bool newton_ = false;
  std::vector<double> q_units_, b_units_;
  // Of the last pass.
  bool has_eigen_ = false;
  SystemAccuracy accuracy_;
  std::vector<cones::ConeDerivativeBlock> blocks_;
  // The last pass's reading and its cones' vanishing (cones_vanishing).
  std::vector<double> vanishing_s_, vanishing_z_;
  std::vector<bool> vanishing_;
  // The first large system the pass factorised, through whose factor the systems of its other
  // readings are solved where they differ from it in few rows and columns.
  FactoredBase base_;
  // The reading face_at last took the step onto its face at, and that step.
  std::vector<double> face_s_, face_z_;
  std::optional<ForwardStepSolution> face_step_;
};

}  // namespace quorix::diff
