// cones/detail/unit_scale.hpp — the factor that brings a point to unit size before a projection's
// Jacobian is read at it.
#pragma once

#include <cmath>
#include <span>

namespace quorix::cones::detail {

// The projection onto a cone is positively homogeneous, so its Jacobian at v equals its Jacobian at
// c·v for every c > 0. The kinds whose Jacobian tells regions apart by fixed margins (1e-6, 1e-8)
// read the point at unit size, so that the region found does not depend on the units the point is
// given in: a slack of 1e-10 strictly inside a cone would otherwise be read as on its boundary.
// The factor is a power of two (exact) that brings the largest entry into [1, 2); 1 for a point
// that is zero or not finite.
inline double unit_scale(std::span<const double> v) {
  double largest = 0.0;
  for (double e : v) largest = std::fmax(largest, std::fabs(e));
  if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
  return std::ldexp(1.0, -std::ilogb(largest));
}

}  // namespace quorix::cones::detail
