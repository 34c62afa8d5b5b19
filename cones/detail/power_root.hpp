// cones/detail/power_root.hpp — the one-dimensional root behind the projections onto the power
// and generalised power cones. For a point (u, z) outside the cone and its polar, the projection
// is (x(r), (r/r₀)·z) with r₀ = ‖z‖, x_i(r) = (u_i + √(u_i² + 4α_i·r·(r₀ − r)))/2 and r ∈ [0, r₀]
// the root of Π x_i(r)^α_i = r.
#pragma once

#include <span>

namespace quorix::cones::detail {

// The floor of every x_i of the generalised power cone's root.
inline constexpr double kPowerRootFloor = 1e-8;

// x_i(r) for every i into x, each floored at `floor` (len(x) = len(u) = len(alpha)). For u_i < 0
// the form 2α_i·r·(r₀ − r)/(√(…) − u_i) keeps the digits that u_i + √(…) would cancel.
void power_root_x(std::span<double> x, std::span<const double> u, std::span<const double> alpha, double r0,
                  double r, double floor = kPowerRootFloor);

// The root r, by Newton's method inside a sign bracket [lo, hi] ⊂ [0, r₀] that bisects whenever a
// step would leave it (plain Newton falls into 2-cycles at some points). Leaves x = x(r). The
// power cone passes a floor far below 1e-8, so that a projection near a face x_i = 0 keeps x_i's
// true size (its Jacobian divides by it).
double power_root(std::span<double> x, std::span<const double> u, std::span<const double> alpha, double r0,
                  double floor = kPowerRootFloor);

}  // namespace quorix::cones::detail
