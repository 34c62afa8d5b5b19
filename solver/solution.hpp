// solver/solution.hpp — the answer of a solve in the caller's dimensions (before presolve and
// decomposition): x, z, s, z_x, objective values, times, final residuals, status and iterations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorix::solver {

struct DefaultSolution {
  std::vector<double> x;    // caller's n
  std::vector<double> z;    // caller's m
  std::vector<double> s;    // caller's m
  std::vector<double> z_x;  // direct-x duals (empty until a solve fills it)
  double obj_val = std::numeric_limits<double>::quiet_NaN();       // primal objective
  double obj_val_dual = std::numeric_limits<double>::quiet_NaN();  // dual objective
  double construction_time = 0.0;  // seconds
  double setup_time = 0.0;         // seconds
  double solve_time = 0.0;         // seconds
  double r_prim = std::numeric_limits<double>::quiet_NaN();  // final primal residual
  double r_dual = std::numeric_limits<double>::quiet_NaN();  // final dual residual
  std::uint32_t status = 0;      // SolverStatus code
  std::uint32_t iterations = 0;
};

// x zeros (n), z and s zeros (m), z_x empty, objectives and residuals NaN, times 0, status 0.
inline DefaultSolution new_empty_solution(std::size_t n, std::size_t m) {
  DefaultSolution sol;
  sol.x.assign(n, 0.0);
  sol.z.assign(m, 0.0);
  sol.s.assign(m, 0.0);
  return sol;
}

}  // namespace quorix::solver
