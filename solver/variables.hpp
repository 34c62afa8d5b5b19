// solver/variables.hpp — one iterate of the homogeneous interior-point method: (x, s, z, z_x, τ, κ).
// The same record also carries search directions (`step_lhs`) and step right-hand sides (`step_rhs`).
#pragma once

#include <cstddef>
#include <vector>

namespace quorix::solver {

struct Variables {
  std::vector<double> x;    // primal variables, length n (internal)
  std::vector<double> s;    // slacks, length m (internal)
  std::vector<double> z;    // duals of the slack cones, length m
  std::vector<double> z_x;  // duals of the direct-x cones, length xn (sum of their index counts; empty without)
  double tau = 1.0;         // homogeneous scalar τ
  double kappa = 1.0;       // homogeneous scalar κ
};

// x, s, z, z_x zero-filled with lengths n, m, m, xn; τ = κ = 1.
Variables new_variables(std::size_t n, std::size_t m, std::size_t xn);

// Copies every vector (lengths must agree; stops otherwise) and τ, κ; never reallocates.
void copy_variables(Variables& dst, const Variables& src);

// v += α·step, for every vector and both scalars (lengths must agree; stops otherwise).
void apply_step(Variables& v, const Variables& step, double alpha);

// True when τ, κ or any entry of x, s, z, z_x is NaN.
bool has_nan(const Variables& v);

}  // namespace quorix::solver
