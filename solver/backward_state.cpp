// solver/backward_state.cpp — the copy of a solved problem's backward state.
#include "solver/backward_state.hpp"

namespace quorix::solver {

// Every field is a copy, so the state stays valid after the slot takes its next problem. The
// smoothed fields are copied even when smoothed_vars_valid is false; smoothed_valid records which
// case holds.
BatchBackwardState new_batch_backward_state(const DefaultSolver& solver) {
  const ProblemData& d = solver.data;
  const EquilibrationData& eq = d.equilibration;
  const Variables& sm = solver.smoothed_vars;
  return BatchBackwardState{
      .x = solver.solution.x,
      .z = solver.solution.z,
      .s = solver.solution.s,
      .z_x = solver.variables.z_x,
      .D = eq.D,
      .Dinv = eq.Dinv,
      .E = eq.E,
      .Einv = eq.Einv,
      .P_values = d.P.nzval,
      .q = d.q,
      .A_values = d.A.nzval,
      .b = d.b,
      .smoothed_x = sm.x,
      .smoothed_z = sm.z,
      .smoothed_s = sm.s,
      .c = eq.c,
      .mu = solver.info.mu,
      .smoothed_tau = sm.tau,
      .smoothed_valid = solver.smoothed_vars_valid,
  };
}

}  // namespace quorix::solver
