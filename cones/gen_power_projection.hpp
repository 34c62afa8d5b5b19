// cones/gen_power_projection.hpp — the projection onto the generalised power cone and the
// Jacobian of the projection onto its dual, in the low-rank form the backward pass expands with
// three auxiliary indices (dense below 65 rows).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"

namespace quorix::cones {

// From this many rows on the exact block stays GenPowerSparse; below it is expanded to Dense.
inline constexpr std::size_t kGenPowerSparseDerivativeDim = 65;

// Euclidean projection of w (dim1 + dim2 entries) onto the cone with exponents alpha.
std::vector<double> genpow_projection(std::span<const double> w, std::span<const double> alpha, std::size_t dim2);

// D = I − J at v, J the Jacobian of the projection of −v onto the cone, as diag + two rank-one
// terms + a symmetric rank-one term. v holds at least dim1 + dim2 entries (only those are read).
GenPowerSparseBlock genpow_projection_derivative(std::span<const double> v, std::span<const double> alpha,
                                                 std::size_t dim1, std::size_t dim2);

// The exact block of a cone: the low-rank block from 65 rows on, its dense expansion below.
ConeDerivativeBlock projection_derivative_exact(const GenPowerConeT& spec, std::span<const double> v);

}  // namespace quorix::cones
