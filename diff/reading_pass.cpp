// diff/reading_pass.cpp — one reading's pass.
#include "diff/reading_pass.hpp"

#include <memory>
#include <numeric>

#include "core/format.hpp"
#include "core/panic.hpp"
#include "linalg/ldl_solver.hpp"

namespace quorix::diff {

using solver::SolverError;

// The error of a derivative system that cannot be factorised: data so large (or so badly scaled)
// at this solution that a pivot overflows or vanishes. The caller's data, not the code, is at fault.
constexpr const char* kSingularSystemText =
    "backward pass: the derivative system could not be factorised at this solution (a pivot is zero or "
    "not finite); the problem is numerically singular or its data too large to differentiate";

std::vector<std::int8_t> augmented_signs(std::size_t N) {
  std::vector<std::int8_t> signs(2 * N, 1);
  std::fill(signs.begin() + static_cast<std::ptrdiff_t>(N), signs.end(), std::int8_t{-1});
  return signs;
}

bool dense_psd_affordable(std::span<const cones::SupportedConeT> specs) {
  double entries = 0.0;
  for (const cones::SupportedConeT& c : specs) {
    if (const auto* psd = std::get_if<cones::PSDTriangleConeT>(&c)) {
      const double dim = static_cast<double>(psd->n) * static_cast<double>(psd->n + 1) / 2.0;
      entries += dim * dim;
    }
  }
  return entries <= 1830.0 * 1830.0;
}

Expected<std::vector<double>, SolverError> solve_system(DerivativeSystem& sys, BackwardLdlCache* cache,
                                                        std::string_view ldl_method,
                                                        SystemAccuracy* accuracy, ForwardStep* forward) {
  const DerivativeScaling scaling = scale_derivative_system(sys);
  std::unique_ptr<linalg::LdlSolver> own;
  linalg::LdlSolver* ldl = nullptr;
  if (cache == nullptr) {
    linalg::LdlSettings settings;
    settings.direct_solve_method = std::string(ldl_method);
    own = linalg::ldl_solver_constructor(ldl_method)(sys.K, augmented_signs(sys.K.n / 2), settings, std::nullopt);
    ldl = own.get();
  } else {
    check_eq(sys.K.nnz(), cache->matrix.nnz(), "backward cache: derivative matrix entries");
    std::vector<std::uint64_t> all(sys.K.nnz());
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    cache->ldl->update_values(all, sys.K.nzval);
    std::copy(sys.K.nzval.begin(), sys.K.nzval.end(), cache->matrix.nzval.begin());
    ldl = cache->ldl.get();
  }
  if (!ldl->refactor()) return solver::bad_input_data(kSingularSystemText);
  DerivativeSolution solved = solve_scaled_derivative_system(sys, scaling, *ldl);
  if (accuracy != nullptr) {
    *accuracy = SystemAccuracy{};
    accuracy->residual = solved.residual;
    accuracy->componentwise = solved.componentwise;
    accuracy->growth = solved.growth;
  }
  if (!solved.accurate) {
    // Met, but along a direction singular to the answer's accuracy.
    if (solved.residual <= kDerivativeResidualTolerance) {
      return inaccurate_gradients("singular to the answer's accuracy: the refined solution is " +
                                  fmt_exp(solved.growth, 1) + " times the regularised one");
    }
    return inaccurate_gradients("relative residual " + fmt_exp(solved.residual, 1));
  }
  if (forward != nullptr) forward->step = solve_forward_step(sys, scaling, *ldl, forward->f, forward->terms);
  return std::move(solved.w);
}

}  // namespace quorix::diff
