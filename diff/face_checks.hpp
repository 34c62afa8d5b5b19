// diff/face_checks.hpp — the checks that accept a reading's face or refuse it: the accuracy of its
// system, the Newton step onto its face and that face's point, and the refusals of the pass.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "cones/cone.hpp"
#include "core/expected.hpp"
#include "diff/gradient_assembly.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/errors.hpp"

namespace quorix::diff {

// The pass's refusal for accuracy (solver::Refusal::Accuracy): its documented text, then why in
// parentheses.
Unexpected<solver::SolverError> inaccurate_gradients(const std::string& why);

// The pass's refusal where the answer leaves a row's or cone's reading ambiguous
// (solver::Refusal::Ambiguity), in the same text.
Unexpected<solver::SolverError> ambiguous_reading(const std::string& why);

// The refusal where a row's two readings differentiate to gradients `apart` (relative) from each other
// and the answer does not tell which reading is its own.
Unexpected<solver::SolverError> ambiguous_row(double apart);

// The refusal where the refined solution grew `growth` times the regularised one (singular to the
// answer's accuracy), `more` said after it.
Unexpected<solver::SolverError> singular_reading(double growth, const char* more = "");

// Brings B to unit rows and columns, factorises the regularised system with the solver's own LDL
// backend (direct_solve_method) or refactors the cache's, and solves it refined and checked.
// How closely a solution of the system meets it (see DerivativeSolution): its residual relative to
// the right-hand side, its componentwise backward error, and its size over the regularised
// solution's (its growth).
struct SystemAccuracy {
  double residual = 0.0;
  double componentwise = 0.0;
  double growth = 1.0;
  // Zero and nonnegative rows alone: the Newton step onto the reading's face in x, relative to x's
  // size (at least 1; 0 where the step was not solved), the share of the face's residual it leaves
  // unmet, the nonnegative rows whose slack or multiplier the face's own point leaves below zero
  // beyond rounding and the least relative margin of any (face_point_margins), and, where the step is
  // above kMaxFaceStep, whether that point is feasible, and so optimal.
  double face_step = 0.0;
  bool face_step_solved = false;
  double face_unmet = 0.0;  // of the step, and against the residual's terms (ForwardStepSolution)
  double face_unmet_terms = 0.0;
  std::vector<std::size_t> face_violations;
  double face_margin = std::numeric_limits<double>::infinity();  // the least (face_point_margins)
  bool face_point_optimal = false;
  // Of a reading holding its other cones wholly inactive: whether the face's point holds their slacks
  // inside them (inactive_cones_inside).
  bool inactive_cones_inside = false;
};

// The Newton step onto a reading's face (zero and nonnegative rows alone) is taken where it moves x
// by at most kMaxFaceStep of x's size, or where the face's point is feasible (face_point_feasible:
// it is then the answer). The multipliers may move by far more: at the default tolerances an
// inactive row of entries 1e6 kept a multiplier of 1e-3 whose terms the active rows' multipliers,
// 800 times their own size, balanced (x right to 3e-7, gradients 6e-4 off). Otherwise the reading is
// not the answer's. Measured at the default tolerances: seeded QPs with entries of 1e6 beside unit
// ones lay 4e-7 (relative) and less from their own faces, and 1e-2 to 0.6 from faces whose
// gradients came out 3e4 to 1e6 times off; Maros–Meszaros QPs lay up to 7e-6 from faces whose
// gradients were right to 1e-13 (up to 1e-4 from feasible ones), and 3e-5 to 3e-4 from infeasible
// faces whose gradients came out 0.15 to 96 off.
constexpr double kMaxFaceStep = 1e-5;

// The componentwise backward error of the derivative system above which a face (zero and
// nonnegative rows alone) is not the answer's: its equations are linear, and a reading's own face
// solves to rounding (1e-12 and below once refined). Rows of entries 1e6 read active at the
// default tolerances (slack 1 and multiplier 1e-3 left by the solve) made a face of more active
// rows than variables, whose system met only 1e-6 of its terms at a relative residual of 6e-7,
// within the general tolerance; every gradient came out 0.7 to 1 off.
constexpr double kFaceComponentwise = 1e-10;

// The share of a face's residual its Newton step may leave unmet (ForwardStepSolution) and still
// place the face: a reading's own face solves to rounding, or, where its system is nearly singular in
// the pass's units, leaves part of the residual along that direction (right gradients of seeded QPs
// with rows ×1e-6 and entries of 1e3: 5e-2 and 0.5 unmet at a solution grown 2e8 to 1e9 times). Where
// the backward solution stays within kDeterminedGrowth of its regularised one, a step that leaves
// more unmet, and more than kFaceUnmetRounding of the terms the residual sums, met a face the answer
// is not on: more rows read active than their multipliers can balance (QPs of two and three variables
// read at as many or more active rows of entries 1e6 beside unit ones: 0.36 to 0.52 unmet, 5e-13 to
// 1e-7 of the terms, every gradient 50 % to 100 % off). An answer on its face to rounding leaves only
// rounding unmet (two consistent rows on one variable: 7e-3 of the residual, 4e-19 of its terms).
constexpr double kFaceUnmet = 1e-3;
constexpr double kFaceUnmetRounding = 1e-14;

// The residual, in B's row order (derivative_matrix.hpp), of the optimality conditions B is the
// Jacobian of at (x, s, z) with diagonal blocks D: P̂x + q̂ + Âᵀz, Âx + s − b̂ and z − D·(z − s) (the
// projection onto the dual cone is D·v on the face its reading holds), τ's row 0. A row that
// vanishes is an equation of its own (its multiplier held at 0, Â's row out of the rest): 0 there.
std::vector<double> face_residual(const linalg::CscMatrix& P, const linalg::CscMatrix& A, std::span<const double> q,
                                  std::span<const double> b, std::span<const double> x, std::span<const double> s,
                                  std::span<const double> z, std::span<const cones::ConeDerivativeBlock> blocks,
                                  const std::vector<bool>& vanish, std::size_t N);

// The magnitudes of the terms face_residual sums: it taken at |P̂|, |Â|, |q̂|, −|b̂|, |x|, |s| and |z|
// (a block of D = 1 gives |z| − (|z| − |s|) = |s|, of D = 0 |z|).
std::vector<double> face_residual_terms(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                        std::span<const double> q, std::span<const double> b,
                                        std::span<const double> x, std::span<const double> s,
                                        std::span<const double> z, std::span<const cones::ConeDerivativeBlock> blocks,
                                        const std::vector<bool>& vanish, std::size_t N);

// Âx at a face's point x − t, and per row the sum of its terms |Â_ij·x_j|: computed once per face's
// point, for face_point_margins and inactive_cones_inside.
struct FacePointRows {
  std::vector<double> ax, terms;
};

FacePointRows face_point_rows(const linalg::CscMatrix& A, std::span<const double> x, std::span<const double> t);

// A slack or multiplier of the face's point this far below zero (relative to its row's terms, or to
// the largest multiplier) is rounding.
constexpr double kFaceFeasibility = 1e-9;

// The margin by which the point of a reading's face, (x, z) less the Newton step t (face_residual),
// keeps each nonnegative row in its cone, relative: a row read inactive its slack b̂ − Âx over its
// terms, one read active its multiplier over the largest multiplier; +∞ for the other rows. Where no
// margin lies below zero beyond rounding the point meets every optimality condition, and is the answer
// however far the answer as computed lies from it (a QP of P conditioned 1e6 Solved at the default
// tolerances with x 4e-3 off its unconstrained minimum).
std::vector<double> face_point_margins(const linalg::CscMatrix& A, const FacePointRows& rows, std::span<const double> b,
                                       std::span<const double> z, std::span<const double> t,
                                       std::span<const cones::SupportedConeT> specs,
                                       std::span<const cones::ConeDerivativeBlock> blocks,
                                       const std::vector<bool>& vanish);

// Whether the point of a face (x less the Newton step t) holds the slack b̂ − Âx of every cone but the
// zero and nonnegative ones inside the cone: the projection onto the dual cone vanishes, with its
// derivative, at −s exactly where s lies in the cone's interior (a multiplier of 0 is then optimal).
bool inactive_cones_inside(const FacePointRows& rows, std::span<const double> b,
                           std::span<const cones::SupportedConeT> specs);

// The largest relative difference (per gradient, in the ∞-norm) between the gradients of the two
// readings of the doubtful rows at which the answer is taken as not depending on them: that of the
// derivative system's own check.
constexpr double kReadingAgreement = 1e-6;

// So is a reading whose refined solution grew kSingularReadingGrowth times as much as the other
// reading's, where the other's stays within kDeterminedGrowth of its regularised solution: the
// reading's system is nearly singular along a direction the other does not have, and its gradients
// on the caller's upstream may be tens of percent off without being ten times the other's (a banded
// SDP decomposed, its pair at balance 2.2: growth 2.5e3 against 1.2, dq 30 % off).
constexpr double kSingularReadingGrowth = 100.0;
constexpr double kDeterminedGrowth = 10.0;

// Whether a reading's face holds the answer: placed, and its point within kMaxFaceStep of the answer or
// feasible.
bool face_holds(const SystemAccuracy& a);

// Whether a reading's face is the answer's: placed, its system determined (its solution within
// kDeterminedGrowth of the regularised one), and its point leaving every row in its cone. That point
// then meets every optimality condition: it is the answer, whatever the answer as computed lies
// nearer. (A system grown 7e7 times placed a face's point 2e-15 from an answer solved to 1e-4, where
// it lies 2.5e-2 off and leaves a slack 2.5e-3 of its terms below 0: 26 times off.)
bool face_is_answer(const SystemAccuracy& a);

// Which of a row's two readings is the answer's by their faces alone (zero and nonnegative rows, whose
// faces are linear): the one whose face is the answer's (face_is_answer: its point meets every
// optimality condition, so it is the optimum, and its system is determined there) where the other's is
// not. The answer as computed may lie within its tolerance of both faces, and the first-order moves of
// FaceMoves::settle then tell neither (a box-simplex QP at the default tolerances, its deciding row at
// slack 2.3e-6 against multiplier 3.2e-4, refused as ambiguous); the faces' points still do: the active
// reading's keeps the multiplier at 3.15e-4, the inactive one's leaves the bound broken.
enum class FaceReading { Taken, Other, Neither };
FaceReading reading_by_face_point(const SystemAccuracy& taken, const SystemAccuracy& other);

// Whether gradients a are those of a nearly singular reading against b: in some kind (dP, dq, dA,
// db) kSingularReadingRatio times b's ∞-norm or more, while b's are in none that many times a's.
bool singular_against(const ProblemGradients& a, const ProblemGradients& b);

// A system's relative residual at which its right-hand side lies in its range to rounding: the
// right reading of a nondegenerate answer solves to 1e-14 or below, that of a face the answer misses
// by a slack s (in the system's units) only to about s.
constexpr double kConsistentResidual = 1e-11;

// A reading replaces another on its residual only where that falls by this factor at least.
constexpr double kResidualDrop = 1e-3;

// The largest componentwise backward error (see DerivativeSolution) of the reading taken at which its
// gradients are given. Measured on seeded QPs (rows and cost ×1e±12, entries of 1e±6, seeds 0–329)
// and the tests: right gradients came with errors up to 1e-7 and beyond (a decomposed SDP), gradients
// 1e-6 to 6e-4 off with up to 4e-7, and those of errors 2e-3 to 1.2e-2 came out 18 % to 100 % off;
// wholly active cones with entries of 1e6 whose refinement stalled at 6e-4 to 1e-3 came out 5e-3 off
// (no right gradient of the seeded families lies between 1e-4 and 1e-3).
constexpr double kComponentwiseTolerance = 1e-4;

}  // namespace quorix::diff
