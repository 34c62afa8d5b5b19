// solver/problem_data.hpp — the solver's own copy of a problem (P, q, A, b, cones) in the form the
// interior-point method works on: P as its upper triangle, the cone list normalised, nonnegative
// rows with infinite bounds removed (presolve), b clipped to the infinity bound, and the scaling
// factors that equilibration fills in. Also the data check that precedes every solver construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "chordal/chordal_info.hpp"
#include "cones/cone_spec.hpp"
#include "core/expected.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/equilibration.hpp"
#include "solver/errors.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {

// Calls f(factor index, z_x position) for every index of every direct-x cone, in cone order.
template <class F>
void for_each_direct_x_index(std::span<const cones::SupportedXConeT> dir_cones, std::size_t n, std::size_t zx_len,
                             F&& f) {
  std::size_t k = 0;
  for (const cones::SupportedXConeT& cone : dir_cones) {
    for (std::size_t idx : cones::indices_of(cone)) {
      check(idx < n && k < zx_len, "direct-x index out of range");
      f(idx, k++);
    }
  }
}

// What undoing the presolve needs: which caller rows were kept.
struct PresolveRecord {
  std::vector<cones::SupportedConeT> cones_before_presolve;  // normalised list, before rows were removed
  std::vector<bool> keep_rows;  // one flag per row before presolve (m_full); true = kept
  std::uint64_t m_full = 0;     // rows before presolve
  std::uint64_t m_reduced = 0;  // rows kept
  double infbound = 0.0;        // the bound the presolve used; removed rows report s = infbound, z = 0
  // The caller's A pattern and, per entry of the reduced A, its position there: gradients with
  // respect to A are reported in the caller's pattern (zero on removed rows).
  linalg::CscPattern A_pattern_full;
  std::vector<std::uint64_t> A_kept_positions;
};

// With a chordal decomposition, P, q, A, b and the cone list are those of the decomposed problem
// (n and m grow) and `chordal` holds what the post-processing needs to map the solution back.
struct ProblemData {
  linalg::CscMatrix P;                               // n × n, upper triangle
  std::vector<double> q;                             // n
  linalg::CscMatrix A;                               // m × n
  std::vector<double> b;                             // m; clipped to the infinity bound (NaN stays NaN)
  std::vector<cones::SupportedConeT> cone_specs;     // internal cone list; numels sum to m
  std::vector<cones::SupportedXConeT> dir_cones;     // direct-x cones as given (indices into x)
  EquilibrationData equilibration;                   // identity until equilibrate() runs
  std::optional<PresolveRecord> presolve;            // present only when presolve removed a row
  std::optional<chordal::ChordalInfo> chordal;       // present only when a PSD cone was decomposed
  // P and A as they were before input_sparse_dropzeros removed their explicit zeros, present only
  // when it removed some: gradients are reported per entry the caller stored, the zeros included.
  std::optional<linalg::CscMatrix> P_with_zeros, A_with_zeros;
  std::optional<double> normq;                       // cached max |q_i| (NaN if q holds a NaN)
  std::optional<double> normb;                       // cached max |b_i| (NaN if b holds a NaN)
  std::uint64_t n = 0;                               // internal variables (columns of A)
  std::uint64_t m = 0;                               // internal constraint rows (rows of A)
};

// First failing check as BadInputData, in this order: "P must be square"; "P dimensions
// incompatible with q (expected n x n)"; "P must be symmetric (or upper triangular)"; "A row
// dimension incompatible with b"; "A column dimension incompatible with q"; "Cone dimensions are too
// large (their total overflows 64 bits)"; "Cone dimensions must sum to number of constraints (m)";
// then each cone's own check ("ZeroCone dimension must be positive", "PowerCone alpha must be in
// (0, 1)", ...). A structurally broken P or A (colptr, lengths, rows out of range) stops the call.
Expected<void, SolverError> validate_problem_data(const linalg::CscMatrix& P, std::size_t q_len,
                                                  std::uint64_t a_rows, std::uint64_t a_cols, std::size_t b_len,
                                                  std::span<const cones::SupportedConeT> cones);

// "<Kind>Cone is not supported yet" as BadInputData for the first cone of the normalised list whose
// kind has no kernels yet. Runs after validate_problem_data (the list must be valid).
Expected<void, SolverError> validate_cone_kinds_built(std::span<const cones::SupportedConeT> cones);

// The cone list with dimension-0 cones dropped and every run of nonnegative-like cones
// (Nonnegative, SecondOrder of dim 1, PSDTriangle of order 1) merged into one NonnegativeConeT.
std::vector<cones::SupportedConeT> normalize_cones(std::span<const cones::SupportedConeT> cones);

// Builds the working copy from validated input (copies everything). Reads presolve_enable and
// input_sparse_dropzeros, and the infinity bound once; PSD cones are kept whole. Equilibration factors are left at 1;
// equilibrate() runs afterwards. Inconsistent lengths stop the call (validation rules them out).
ProblemData new_problem_data(const linalg::CscMatrix& P, std::span<const double> q, const linalg::CscMatrix& A,
                             std::span<const double> b, std::span<const cones::SupportedConeT> cones,
                             std::span<const cones::SupportedXConeT> dir_cones, const SolverSettings& settings);

// Splits every sparse PSD cone of order 4 or more of a built problem into its cliques (compact or
// standard form by chordal_decomposition_compact, merged by chordal_decomposition_merge_method)
// and keeps the record for the post-processing; a problem with no cone worth splitting is left
// as it is. new_problem_data does not call it yet: see there.
void apply_chordal_decomposition(ProblemData& data, const SolverSettings& settings);

// Overwrites the values of P, q, A, b in the internal layout (lengths must equal the stored ones,
// else the call stops), clips b to the infinity bound, resets the scaling to 1 and the cached norms
// to absent. No presolve. The caller re-equilibrates and pushes P and A into its KKT system.
void set_problem_values(ProblemData& data, std::span<const double> P_values, std::span<const double> q,
                        std::span<const double> A_values, std::span<const double> b);

// Value-map record of a problem whose internal layout extends the caller's (built by the batch
// engine for the augmented decomposition): the caller's P and A values come first in the internal
// CSC order, the added entries are constants held by the templates, the added q entries and the
// right-hand sides of the added equality rows are zero.
struct ProblemValueMaps {
  std::vector<double> P_template;            // the stored values of the internal P
  std::vector<double> A_template;            // the stored values of the internal A
  std::uint64_t n_internal = 0;              // length of the internal q
  std::uint64_t m_internal = 0;              // length of the internal b
  std::vector<std::uint64_t> b_row_map;      // per internal row: the caller's row, or kNoRow
  std::uint64_t n_caller_P_values = 0;       // number of caller P values
  std::uint64_t n_caller_A_values = 0;       // number of caller A values
  std::uint64_t n_caller = 0;                // the caller's n
  static constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();
};

struct MappedProblemValues {
  std::vector<double> P_values;  // internal P values
  std::vector<double> q;         // internal q
  std::vector<double> A_values;  // internal A values
  std::vector<double> b;         // internal b
};

// One caller problem's values in the internal layout. An empty input gives the template (P, A) or
// zeros (q, b). A non-empty P_values (A_values) must hold exactly the caller's count of values, no
// more than the template; a non-empty q exactly the caller's n, no more than the internal n; b is
// gathered through the row map (internal row i takes b[map[i]], rows marked kNoRow stay 0). Any
// mismatch, a map entry beyond len(b) or a mapped row beyond the internal m stops the call.
MappedProblemValues map_problem_values(const ProblemValueMaps& maps, std::span<const double> P_values,
                                       std::span<const double> q, std::span<const double> A_values,
                                       std::span<const double> b);

// True when b, the right-hand side of a nonnegative row, counts as +∞ against the infinity bound
// `bound` (at least the bound, up to rounding): such a row constrains nothing and is dropped.
bool counts_as_infinite_bound(double b, double bound);

// b_i := min(b_i, bound) for the rows of nonnegative cones (`cone_specs` lays out the rows of b); a
// NaN entry stays NaN so that the solve ends in NumericalError instead of treating the row as a
// finite bound. Only an inequality can be relaxed to infinity: an equality or a cone row moved to the
// bound would be a different problem, so those rows keep their values.
void clip_to_infinity_bound(std::span<double> b, std::span<const cones::SupportedConeT> cone_specs, double bound);

// BadInputData naming the first row of b, outside the nonnegative cones, whose |b_i| exceeds `bound`:
// such a row cannot be dropped, and clipping it would solve another problem.
Expected<void, SolverError> validate_b_within_bound(std::span<const double> b,
                                                    std::span<const cones::SupportedConeT> cone_specs, double bound);

}  // namespace quorix::solver
