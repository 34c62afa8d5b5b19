// solver/kkt_system.hpp — the KKT part of the interior-point solver. Every iteration solves with
// one fixed pattern, the quasi-definite K = [P + Hx + εI, Aᵀ; A, −(H + εI)] (upper triangle stored;
// Hx the blocks of the direct-x cones), extended by expansion columns that carry the low-rank parts
// of large cone blocks. This header lays K out once, records where every source entry landed so
// that later value updates are plain scatters, and owns the step vectors the Newton step reuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/direct_x.hpp"
#include "cones/kernel_types.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::cones {
struct ConeSet;
}

namespace quorix::solver {

struct ProblemData;
struct SolverSettings;
class KktSolver;

// ---- Layout: where each slack cone's scaling block lives in K ----

// One cone of the cone set as the layout sees it: its rows and how its block is stored.
struct KktConeBlock {
  cones::ConeKind kind = cones::ConeKind::Zero;
  cones::HBlockShape shape = cones::HBlockShape::Diagonal;
  std::uint64_t row_start = 0;  // first z row of the cone (0-based among the m constraint rows)
  std::uint64_t dim = 0;        // rows covered
  // Per expansion column (expansion_columns of them): the cone positions [first, second) it couples to.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expansion_rows = {};
};

// A direct-x cone as the layout sees it: its block joins the x–x part of K at its indices.
struct KktDirectXBlock {
  cones::ConeKind kind = cones::ConeKind::Nonnegative;
  cones::HBlockShape shape = cones::HBlockShape::Diagonal;
  std::vector<std::uint64_t> indices;  // x positions in cone order (may repeat)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expansion_rows = {};  // as for KktConeBlock
};

// Stored scaling-block values of the cone: dim (diagonal) or dim(dim+1)/2 (packed triangle).
std::uint64_t stored_h_values(const KktConeBlock& block);
// Expansion columns that carry the low-rank part of a large cone's block: 2 for a diagonal
// second-order cone, 9 for a diagonal generalised power cone, none otherwise.
std::uint64_t expansion_columns(const KktConeBlock& block);

// The blocks of a cone set, in cone order (the rows come from its cone ranges).
std::vector<KktConeBlock> kkt_cone_blocks(const cones::ConeSet& cones);
std::vector<KktDirectXBlock> kkt_direct_x_blocks(std::span<const cones::DirectXCone> cones);
// Stored Hx values of a direct-x block (its pattern entries, in generation order): one per position
// (diagonal) or one per pair i <= j, j ascending (packed triangle).
std::uint64_t stored_h_values(const KktDirectXBlock& block);

// One expansion column: its row entries (rows ascending) and diagonal, and for every cone position
// of its row range the entry that position's value adds to (positions sharing an x index share one).
struct KktExpansionColumn {
  std::uint64_t column = 0;         // the column of K (n + m + …)
  std::uint64_t first = 0;          // first cone position of its rows
  std::vector<std::uint64_t> slot;  // per position first + k: index into map
  linalg::PositionMap map;          // K position of each row entry
  std::uint64_t diag = 0;           // K position of the column's diagonal
};
// The expansion columns of one cone: a cone of the cone set (owner = its index there) or a
// direct-x cone (owner = its list position).
struct KktExpansion {
  cones::ConeKind kind = cones::ConeKind::SecondOrder;
  bool direct_x = false;
  std::size_t owner = 0;
  std::vector<KktExpansionColumn> columns;
};

// K with the K position of every source entry. Positions index K.rowval / K.nzval.
struct KktLayout {
  linalg::CscMatrix K;          // N × N upper triangle; rows ascending, the diagonal last in every column
  linalg::PositionMap p_map;    // one per stored entry of P, in P's storage order
  linalg::PositionMap a_map;    // one per stored entry of A, in A's storage order
  linalg::PositionMap h_map;    // one per stored H value, cone by cone, within a cone in storage order
  linalg::PositionMap diag_map; // length N: the diagonal entry of each column
  std::vector<KktExpansion> expansions;  // cone-set cones first, then direct-x cones, in order
  linalg::PositionMap x_entry_map;       // one per direct-x pattern entry, cone by cone
  // Per direct-x pattern entry: the P entry stored at the same place, or kNoEntry.
  std::vector<std::uint64_t> x_p_entries;
};

inline constexpr std::uint64_t kNoEntry = UINT64_MAX;

// P's pattern joined with the direct-x blocks' entries (upper triangle; an entry shared by several
// sources appears once), with where each P entry and each direct-x entry landed in it.
struct PExt {
  linalg::CscMatrix P;          // P's values at its entries, 0 elsewhere
  linalg::PositionMap p_pos;    // per entry of P
  linalg::PositionMap x_pos;    // per direct-x pattern entry, cone by cone
};
PExt build_P_ext(const linalg::CscMatrix& P, std::span<const KktDirectXBlock> xblocks);

// Two-pass assembly of K from P (n × n upper triangle), A (m × n), the cone blocks (which must tile
// the m rows in order) and the direct-x blocks. x columns hold P (joined with the direct-x
// pattern) plus a zero diagonal where it has none, z column n+i holds row i of A (as Aᵀ) above the
// cone block, and the expansion columns follow: the cone set's, then the direct-x cones'. H, Hx
// and expansion entries are 0 until the first update. Stops on inconsistent shapes, an entry of P
// below the diagonal, or expansion row ranges that do not match the kind's column count.
KktLayout assemble_kkt_matrix(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                              std::span<const KktConeBlock> blocks, std::span<const KktDirectXBlock> xblocks = {});

// Expected pivot signs of K: +1 on the n x rows, −1 on the m z rows.
std::vector<std::int8_t> kkt_signs(std::uint64_t n, std::uint64_t m);

// The dense-row scale of the AMD ordering kkt_ordering computes.
inline constexpr double kKktDenseRowScale = 1.5;

// The ordering handed to the LDL backend. A given permutation is used unchanged. Without columns
// to pivot first none is computed (the backend orders K itself). With them, unless
// KKT_PERM_NATURAL is set to valid UTF-8: `eliminated_first` (second-order expansion columns, where
// their fill is cheap), then the AMD ordering (dense-row scale kKktDenseRowScale) of the
// pattern left once those are eliminated (each one's rows joined into a clique), with `front_columns` (the
// expansion columns of generalised power cones, the dense rows of positive semidefinite cones that
// couple no more variables than they have rows) moved to its front, each group in its AMD order.
// Without `eliminated_first`, the AMD ordering of K itself with `front_columns` moved to the front.
std::optional<std::vector<std::uint64_t>> kkt_ordering(const linalg::CscMatrix& K,
                                                       std::span<const std::uint64_t> front_columns,
                                                       std::optional<std::vector<std::uint64_t>> given,
                                                       std::span<const std::uint64_t> eliminated_first = {});
// The pattern (upper triangle) that eliminating the given columns of K leaves on the other
// columns: the entries between them, and one clique over the neighbours of each connected set of
// eliminated columns. `kept` receives the old index of every remaining column in order.
linalg::CscMatrix pattern_after_eliminating(const linalg::CscMatrix& K, std::span<const std::uint64_t> columns,
                                           std::vector<std::uint64_t>& kept);
// The rearrangement step alone: the listed columns first, then the others, each in `perm` order.
std::vector<std::uint64_t> columns_to_front(std::span<const std::uint64_t> perm,
                                            std::span<const std::uint64_t> front_columns);

// ---- The KKT system owned by a solver ----

struct KktSystem {
  std::vector<cones::DirectXCone> direct_x_cones;  // in the problem's order
  std::uint64_t direct_x_dim = 0;     // Σ numel: the length of z_x
  std::uint64_t direct_x_degree = 0;  // Σ barrier degrees
  std::uint64_t direct_x_h_len = 0;   // Σ stored Hx values

  std::vector<double> sol_x;     // n: x part of the latest step solve
  std::vector<double> sol_z;     // m: z part of the latest step solve
  std::vector<double> x1;        // n: x part of K·[x1; z1] = [−q; b], valid for one iteration
  std::vector<double> z1;        // m: z part of that solution
  std::vector<double> work_x;    // n: right-hand side x part; scratch
  std::vector<double> work_z;    // m: right-hand side z part; scratch
  std::vector<double> s_offset;  // m: constant term of the slack cones in the step equations
  std::vector<double> x_offset;  // direct_x_dim: constant term of the direct-x cones
  // Whether the dτ bracket of the latest Affine or Combined step was lost to cancellation near an
  // answer (see solve_kkt_step), and whether such steps keep τ where it is (dτ = 0): set by the
  // solve loop for the rest of one solve, once its steps have collapsed with the bracket lost.
  bool tau_bracket_lost = false;
  bool hold_tau = false;
  // Gather scratch of the direct-x loops; holds nothing between calls, so read-only operations
  // (the step length) may use it too.
  mutable cones::DirectXWork x_work;

  std::unique_ptr<KktSolver> kkt_solver;  // owns K, its maps and the LDL backend

  KktSystem();
  KktSystem(KktSystem&&) noexcept;
  KktSystem& operator=(KktSystem&&) noexcept;
  ~KktSystem();
};

// Lays out K for the problem and cone set, creates the backend named by direct_solve_method
// (symbolic factorisation only) and sizes the step vectors. `perm` is another solver's ordering
// of the same pattern (batch slots share it). Inconsistencies stop the call.
KktSystem new_kkt_system(const ProblemData& data, const cones::ConeSet& cones, const SolverSettings& settings,
                         std::optional<std::vector<std::uint64_t>> perm = std::nullopt);

}  // namespace quorix::solver
