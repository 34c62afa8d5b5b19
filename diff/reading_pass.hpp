// diff/reading_pass.hpp — one pass of the exact or smoothed method at one reading: the derivative system built,
// factorised and solved to its own accuracy.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <string_view>

#include "core/expected.hpp"
#include "diff/backward.hpp"
#include "diff/derivative_matrix.hpp"
#include "diff/derivative_solve.hpp"
#include "diff/face_checks.hpp"
#include "solver/errors.hpp"

namespace quorix::diff {

std::vector<std::int8_t> augmented_signs(std::size_t N);


// Whether the dense Jacobians of the PSD cones hold at most (1830)² entries, those of one cone of
// order 60: their system factorises in seconds at most.
bool dense_psd_affordable(std::span<const cones::SupportedConeT> specs);

// The residual f of the optimality conditions at the system's point, and the step t of B·t = f
// solve_system then also takes with its factorisation (nothing where it could not be solved).
struct ForwardStep {
  std::vector<double> f;
  std::vector<double> terms;  // the magnitudes of the terms f sums
  std::optional<ForwardStepSolution> step;
};

// `accuracy`, when given, receives that of the solution; `forward`, when given, its step (of a system
// solved to accuracy).
Expected<std::vector<double>, solver::SolverError> solve_system(DerivativeSystem& sys, BackwardLdlCache* cache,
                                                        std::string_view ldl_method,
                                                        SystemAccuracy* accuracy = nullptr,
                                                        ForwardStep* forward = nullptr);

}  // namespace quorix::diff
