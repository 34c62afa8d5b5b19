// solver/backward_state.hpp — what a later backward pass needs of one solved problem, copied out
// of a solver so that the solver (a batch slot) can take the next problem. The batch engine keeps
// one per problem; nothing here is shared with the solver it came from.
#pragma once

#include <vector>

#include "solver/default_solver.hpp"

namespace quorix::solver {

struct BatchBackwardState {
  std::vector<double> x;  // the solution's x (caller's n)
  std::vector<double> z;  // the solution's z (caller's m)
  std::vector<double> s;  // the solution's s (caller's m)
  // Direct-x duals as post-processing leaves them (unscaled: z_x = D⁻¹·ẑ_x/c at each cone's
  // positions, the solution's z_x); the backward pass multiplies them by c·D. Empty without direct-x cones.
  std::vector<double> z_x;
  std::vector<double> D, Dinv;  // column scaling and its reciprocal (internal n)
  std::vector<double> E, Einv;  // row scaling and its reciprocal (internal m)
  std::vector<double> P_values;  // equilibrated upper-triangle values of P, the solver's CSC order
  std::vector<double> q;         // equilibrated q
  std::vector<double> A_values;  // equilibrated values of A, the solver's CSC order
  std::vector<double> b;         // equilibrated b
  std::vector<double> smoothed_x, smoothed_z, smoothed_s;  // smoothed iterate (internal, not divided by τ)
  double c = 0.0;             // cost scale
  double mu = 0.0;            // μ of the solve's last iteration
  double smoothed_tau = 0.0;  // τ of the smoothed iterate
  bool smoothed_valid = false;  // the smoothed fields belong to this solve; otherwise never read
};

// Copies the state out of a solved solver (which is not changed), after post-processing.
BatchBackwardState new_batch_backward_state(const DefaultSolver& solver);

}  // namespace quorix::solver
