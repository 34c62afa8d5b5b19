// solver/residuals.hpp — residuals of the homogeneous embedding at one iterate, recomputed once per
// iteration by `update_residuals` from the iterate and the (scaled) problem data.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "solver/variables.hpp"

namespace quorix::solver {

struct ProblemData;

struct DefaultResiduals {
  std::vector<double> rx;      // −P·x − τ·q − Aᵀ·z + (direct-x term), length n
  std::vector<double> rz;      // A·x + s − τ·b, length m
  double rtau = 1.0;           // xᵀPx/τ + qᵀx + bᵀz + κ
  std::vector<double> rx_inf;  // −Aᵀ·z + (direct-x term), length n
  std::vector<double> rz_inf;  // A·x + s, length m
  double dot_qx = 0.0;         // qᵀx
  double dot_bz = 0.0;         // bᵀz
  double dot_sz = 0.0;         // sᵀz
  double dot_xPx = 0.0;        // xᵀPx
  std::vector<double> Px;      // P·x (symmetric product of the stored upper triangle), length n
};

// rx, rx_inf, Px zeros of length n; rz, rz_inf zeros of length m; rτ = 1; dot products 0.
DefaultResiduals new_residuals(std::size_t n, std::size_t m);

// Recomputes every field from `v` and `data` (internal, equilibrated layout). The direct-x term adds
// z_x entries at the cones' x indices, consumed consecutively in cone order. Inconsistent lengths stop.
void update_residuals(DefaultResiduals& r, const Variables& v, const ProblemData& data);

}  // namespace quorix::solver
