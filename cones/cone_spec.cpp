// cones/cone_spec.cpp — the parameter checks of the constraint-block specifications.
#include "cones/cone_spec.hpp"

#include <cmath>

namespace quorix::cones {

// Returns the message of the first failed check or nothing; a zero dimension is the only failure.
std::optional<const char*> spec_error(const ZeroConeT& c) {
  if (c.dim == 0) return "ZeroCone dimension must be positive";
  return std::nullopt;
}

std::optional<const char*> spec_error(const NonnegativeConeT& c) {
  if (c.dim == 0) return "NonnegativeCone dimension must be positive";
  return std::nullopt;
}

// Both 0 and 1 fail here.
std::optional<const char*> spec_error(const SecondOrderConeT& c) {
  if (c.dim < 2) return "SecondOrderCone dimension must be >= 2";
  return std::nullopt;
}

// The exponential cone has no parameters and always three rows, so nothing can fail.
std::optional<const char*> spec_error(const ExponentialConeT&) { return std::nullopt; }

std::optional<const char*> spec_error(const PowerConeT& c) {
  // The negated test also rejects a NaN alpha, since every comparison with NaN is false.
  if (!(c.alpha > 0.0 && c.alpha < 1.0)) return "PowerCone alpha must be in (0, 1)";
  return std::nullopt;
}

std::optional<const char*> spec_error(const GenPowerConeT& c) {
  // Checks run in order (empty alpha, then dim2, then each weight, then the sum), and only the
  // first failure is reported.
  if (c.alpha.empty()) return "GenPowerCone: alpha must have at least one element";
  if (c.dim2 == 0) return "GenPowerCone: dim2 must be >= 1";
  double sum = 0.0;
  for (double a : c.alpha) {
    // Written as !(a > 0) so NaN weights fail too.
    if (!(a > 0.0)) return "GenPowerCone: all alpha values must be > 0";
    sum += a;
  }
  // The tolerance scales with the weight count: four weights summing to 1 + 3e-8 pass, since 3e-8
  // ≤ 4e-8.
  if (std::fabs(sum - 1.0) > static_cast<double>(c.alpha.size()) * 1e-8) {
    return "GenPowerCone: alpha values must sum to 1";
  }
  return std::nullopt;
}

std::optional<const char*> spec_error(const PSDTriangleConeT& c) {
  if (c.n == 0) return "PSDTriangleCone dimension must be positive";
  return std::nullopt;
}

}  // namespace quorix::cones
