// cones/kernel_types.hpp — small value types shared by every cone kind's kernels and by their
// callers: which side of the primal-dual pair a vector is, the scaling strategy, step-length
// pairs and settings, and the margin of a point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix::cones {

// Which vector of the pair a kernel sees: the primal s (or a direct-x cone's gathered x) or the
// dual z (or a direct-x cone's z_x slice). Only the Zero cone treats the two differently.
enum class ConeSide : std::uint8_t { Primal = 0, Dual = 1 };

// How the nonsymmetric kinds build their scaling; symmetric kinds ignore it.
enum class ScalingStrategy : std::uint8_t { PrimalDual = 0, Dual = 1 };

// Largest admissible steps of one cone: dual side (z + a dz) and primal side (s + a ds).
struct StepPair {
  double alpha_z;
  double alpha_s;
};

// Backtracking parameters of the nonsymmetric kinds' step search (from the solver settings).
struct StepSearchSettings {
  double backtrack_step = 0.8;        // factor per backtracking round, in (0, 1)
  double min_terminate_step = 1e-4;   // below this the cone's step is 0
};

// How far a point lies inside a cone: the smallest "eigenvalue" and the sum of the positive ones.
struct Margins {
  double margin;
  double positive_sum;
};

// Storage of a cone's scaling block in the KKT value array (positions are the cone's z rows).
enum class HBlockShape : std::uint8_t {
  Diagonal,        // one value per row: (i, i)
  PackedTriangle,  // upper triangle by columns over the cone's rows
};

// The largest finite double: the Zero cone's margin and the "no bound" of step lengths.
inline constexpr double kMaxFinite = 1.7976931348623157e308;

}  // namespace quorix::cones
