// solver/kkt_system.hpp — the KKT part of the interior-point solver. Every iteration solves with
// one fixed pattern, the quasi-definite K = [P + εI, Aᵀ; A, −(H + εI)] (upper triangle stored);
// this header lays K out once, records where every source entry landed so that later value
// updates are plain scatters, and owns the step vectors the Newton step reuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cones/cone_spec.hpp"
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
};

// Stored scaling-block values of the cone: dim (diagonal) or dim(dim+1)/2 (packed triangle).
std::uint64_t stored_h_values(const KktConeBlock& block);
// Expansion columns that carry the low-rank part of a large cone's block: 2 for a diagonal
// second-order cone, 9 for a diagonal generalised power cone, none otherwise.
std::uint64_t expansion_columns(const KktConeBlock& block);

// The blocks of a cone set, in cone order (the rows come from its cone ranges).
std::vector<KktConeBlock> kkt_cone_blocks(const cones::ConeSet& cones);

// K with the K position of every source entry. Positions index K.rowval / K.nzval.
struct KktLayout {
  linalg::CscMatrix K;          // N × N upper triangle; rows ascending, the diagonal last in every column
  linalg::PositionMap p_map;    // one per stored entry of P, in P's storage order
  linalg::PositionMap a_map;    // one per stored entry of A, in A's storage order
  linalg::PositionMap h_map;    // one per stored H value, cone by cone, within a cone in storage order
  linalg::PositionMap diag_map; // length N: the diagonal entry of each column
};

// Two-pass assembly of K from P (n × n upper triangle), A (m × n) and the cone blocks (which
// must tile the m rows in order). x columns hold P plus a zero diagonal where P has none, z
// column n+i holds row i of A (as Aᵀ) above the cone block; H entries are 0 until the first update.
// Stops on inconsistent shapes, an entry of P below the diagonal, or blocks that need expansion
// columns (those cones are laid out by a later extension of this function).
KktLayout assemble_kkt_matrix(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                              std::span<const KktConeBlock> blocks);

// Expected pivot signs of K: +1 on the n x rows, −1 on the m z rows.
std::vector<std::int8_t> kkt_signs(std::uint64_t n, std::uint64_t m);

// The ordering handed to the LDL backend. A given permutation is used unchanged. Without
// generalised-power expansion columns none is computed (the backend orders K itself). With them,
// unless KKT_PERM_NATURAL is set to valid UTF-8, an AMD ordering of K (dense-row scale 1.5) with
// the expansion columns moved to the front, each group in its AMD order.
std::optional<std::vector<std::uint64_t>> kkt_ordering(const linalg::CscMatrix& K,
                                                       std::span<const std::uint64_t> genpow_expansion_columns,
                                                       std::optional<std::vector<std::uint64_t>> given);
// The rearrangement step alone: the listed columns first, then the others, each in `perm` order.
std::vector<std::uint64_t> columns_to_front(std::span<const std::uint64_t> perm,
                                            std::span<const std::uint64_t> front_columns);

// ---- The KKT system owned by a solver ----

struct KktSystem {
  // Direct-x cones act on entries of x itself; none are laid out by this system yet, so these
  // stay 0 (the cones' dual length and barrier degree).
  std::uint64_t direct_x_dim = 0;
  std::uint64_t direct_x_degree = 0;

  std::vector<double> sol_x;     // n: x part of the latest step solve
  std::vector<double> sol_z;     // m: z part of the latest step solve
  std::vector<double> x1;        // n: x part of K·[x1; z1] = [−q; b], valid for one iteration
  std::vector<double> z1;        // m: z part of that solution
  std::vector<double> work_x;    // n: right-hand side x part; scratch
  std::vector<double> work_z;    // m: right-hand side z part; scratch
  std::vector<double> s_offset;  // m: constant term of the slack cones in the step equations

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
