// cones/detail/power_root.hpp — the one-dimensional root behind the projections onto the power
// and generalised power cones. For a point (u, z) outside the cone and its polar, the projection
// is (x(r), (r/r₀)·z) with r₀ = ‖z‖, x_i(r) = (u_i + √(u_i² + 4α_i·r·(r₀ − r)))/2 and r ∈ [0, r₀]
// the root of Π x_i(r)^α_i = r.
#pragma once

#include <span>

namespace quorix::cones::detail {

// x_i(r) for every i into x, each floored at 1e-8 (len(x) = len(u) = len(alpha)).
void power_root_x(std::span<double> x, std::span<const double> u, std::span<const double> alpha, double r0,
                  double r);

// The root r, by Newton's method inside a sign bracket [lo, hi] ⊂ [0, r₀] that bisects whenever a
// step would leave it (plain Newton falls into 2-cycles at some points). Leaves x = x(r).
double power_root(std::span<double> x, std::span<const double> u, std::span<const double> alpha, double r0);

}  // namespace quorix::cones::detail
