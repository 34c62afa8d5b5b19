// solver/newton_step.cpp — the constant KKT solve of an iteration and the Newton steps built on it.
#include "solver/newton_step.hpp"

#include <algorithm>
#include <cmath>
#include <variant>
#include <cstddef>
#include <span>

#include "cones/cone_set.hpp"
#include "cones/direct_x.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/vector_ops.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"
#include "solver/variables.hpp"

namespace quorix::solver {

namespace {

using linalg::dot;

// The share of |qᵀx1| + |bᵀz1| below which the dτ bracket summed from them is lost (see solve_kkt_step).
constexpr double kLostBracket = 1e-6;

void check_lengths(const Variables& v, std::size_t n, std::size_t m, const char* what) {
  check(v.x.size() == n && v.s.size() == m && v.z.size() == m, what);
}

}  // namespace

bool update_kkt(KktSystem& system, const ProblemData& data, const cones::ConeSet& cones,
                const SolverSettings& settings) {
  check(system.kkt_solver != nullptr, "update_kkt: KKT system without a solver");
  KktSolver& kkt = *system.kkt_solver;
  if (!kkt.update(cones, system, settings)) return false;
  check_eq(data.q.size(), system.work_x.size(), "update_kkt: len(q) == n");
  for (std::size_t i = 0; i < data.q.size(); ++i) system.work_x[i] = -data.q[i];
  kkt.setrhs(system.work_x, data.b);
  return kkt.solve(std::span<double>(system.x1), std::span<double>(system.z1), settings);
}

namespace {

bool is_low_rank_gen_power(const cones::Cone& c) {
  const auto* g = std::get_if<cones::GenPowerCone>(&c.data);
  return g != nullptr && !g->is_dense;
}

// A low-rank generalised power cone enters K through expansion columns, and a residual that
// refinement leaves in a column's own row reaches the cone's rows multiplied by √ω‖y‖ (ω‖y‖² the
// column's term), which grows without bound near the end. ds = −s_offset − H·dz with H applied
// directly then disagrees with the step K was solved for by up to that much, and the primal (for
// a direct-x cone: dual) residual stops falling or jumps. The cone's rows of the solved system
// give the same quantity without the amplification:
//   z rows:  A·dx − H·dz − dτ·b = s_offset − rhs_z, so ds = dτ·b − rhs_z − A·dx;
//   x rows:  (P + Eᵀ Hx E)·dx + Aᵀdz + dτ·q = rhs_x − Eᵀx_offset, so Eᵀdz_x = P·dx + Aᵀdz + dτ·q − rhs_x,
// which gives a direct-x cone's dz_x where no other cone shares its entries of x.
void steps_from_solved_rows(KktSystem& system, Variables& step_lhs, const Variables& step_rhs,
                            const ProblemData& data, const cones::ConeSet& cones) {
  if (std::any_of(cones.cones.begin(), cones.cones.end(), is_low_rank_gen_power)) {
    std::span<double> ax(system.work_z);
    linalg::csc_mul_vec(data.A, ax, step_lhs.x, 0.0);
    for (std::size_t k = 0; k < cones.size(); ++k) {
      if (!is_low_rank_gen_power(cones.cones[k])) continue;
      const cones::IndexRange& r = cones.cone_ranges[k];
      for (std::size_t i = r.start; i < r.end; ++i) {
        step_lhs.s[i] = step_lhs.tau * data.b[i] - step_rhs.z[i] - ax[i];
      }
    }
  }
  const auto recovered = [](const cones::DirectXCone& c) { return c.exclusive_indices && is_low_rank_gen_power(c.cone); };
  if (std::any_of(system.direct_x_cones.begin(), system.direct_x_cones.end(), recovered)) {
    std::span<double> r(system.work_x);
    linalg::csc_sym_mul_vec(data.P, r, step_lhs.x, 1.0, 0.0);
    linalg::csc_tmul_vec(data.A, r, step_lhs.z, 1.0, 1.0);
    for (std::size_t j = 0; j < r.size(); ++j) r[j] += step_lhs.tau * data.q[j] - step_rhs.x[j];
    for (const cones::DirectXCone& c : system.direct_x_cones) {
      if (!recovered(c)) continue;
      for (std::size_t k = 0; k < c.indices.size(); ++k) step_lhs.z_x[c.zx_range.start + k] = r[c.indices[k]];
    }
  }
}

}  // namespace

bool solve_kkt_step(KktSystem& system, Variables& step_lhs, const Variables& step_rhs, const ProblemData& data,
                    const Variables& iterate, const cones::ConeSet& cones, StepPhase phase,
                    const SolverSettings& settings) {
  check(system.kkt_solver != nullptr, "solve_kkt_step: KKT system without a solver");
  const std::size_t n = system.sol_x.size(), m = system.sol_z.size();
  check_lengths(step_lhs, n, m, "solve_kkt_step: step_lhs lengths differ from the KKT system");
  check_lengths(step_rhs, n, m, "solve_kkt_step: step_rhs lengths differ from the KKT system");
  check_lengths(iterate, n, m, "solve_kkt_step: iterate lengths differ from the KKT system");
  check(data.q.size() == n && data.b.size() == m, "solve_kkt_step: problem data differs from the KKT system");
  KktSolver& kkt = *system.kkt_solver;

  std::copy(step_rhs.x.begin(), step_rhs.x.end(), system.work_x.begin());
  // The affine step linearises s + ds around the iterate itself; the corrector steps carry the
  // cones' own offset of r_s (the second-order and PSD kinds use dz as scratch here).
  if (phase == StepPhase::Affine) {
    std::copy(iterate.s.begin(), iterate.s.end(), system.s_offset.begin());
  } else {
    cones::step_s_offset(cones, system.s_offset, step_rhs.s, step_lhs.z, iterate.z);
  }
  for (std::size_t i = 0; i < m; ++i) system.work_z[i] = system.s_offset[i] - step_rhs.z[i];
  // A direct-x cone's complementarity row enters the x rows: its constant term leaves them at the
  // cone's indices (a repeated index takes every term).
  check(iterate.z_x.size() == system.direct_x_dim && step_rhs.z_x.size() == system.direct_x_dim &&
            step_lhs.z_x.size() == system.direct_x_dim,
        "solve_kkt_step: z_x lengths differ from the KKT system");
  cones::step_offset_x(system.direct_x_cones, system.x_offset,
                       phase == StepPhase::Affine ? iterate.z_x : step_rhs.z_x, iterate.x,
                       phase == StepPhase::Affine, system.x_work);
  for (const cones::DirectXCone& c : system.direct_x_cones) {
    for (std::size_t k = 0; k < c.indices.size(); ++k) system.work_x[c.indices[k]] -= system.x_offset[c.zx_range.start + k];
  }

  kkt.setrhs(system.work_x, system.work_z);
  if (!kkt.solve(std::span<double>(system.sol_x), std::span<double>(system.sol_z), settings)) return false;

  if (phase == StepPhase::Smoothing) {
    // τ and κ stay fixed: the plain KKT solution is the step.
    step_lhs.tau = 0.0;
    step_lhs.kappa = 0.0;
    std::copy(system.sol_x.begin(), system.sol_x.end(), step_lhs.x.begin());
    std::copy(system.sol_z.begin(), system.sol_z.end(), step_lhs.z.begin());
  } else {
    // The τ column of the embedding's Newton system is kept out of K and eliminated here. The x and
    // z rows of the step read K·[dx; dz] = rhs + dτ·[−q; b], with rhs the right-hand side just
    // solved for; by linearity [dx; dz] = sol + dτ·[x1; z1] solves them for every dτ, because x1, z1
    // solve K·[x1; z1] = [−q; b] (once per iteration: that system does not depend on the step).
    // dτ then comes from the two scalar rows left over, with ξ = x/τ:
    //   τ row:  −dκ + dτ·ξᵀPξ − qᵀdx − bᵀdz − 2·ξᵀP·dx = r_τ
    //   κ row:  τ·dκ + κ·dτ = −r_κ,  that is  dκ = −(r_κ + κ·dτ)/τ.
    // Putting dκ and dx, dz into the τ row leaves one equation, linear in dτ:
    //   dτ·(κ/τ + ξᵀPξ − qᵀx1 − bᵀz1 − 2·ξᵀP·x1) = r_τ − r_κ/τ + qᵀsol_x + bᵀsol_z + 2·ξᵀP·sol_x.
    // The bracket is evaluated as κ/τ − qᵀx1 − bᵀz1 + (ξ − x1)ᵀP(ξ − x1) − x1ᵀP·x1, the same value
    // with the square expanded, so that ξ can be turned into ξ − x1 in place.
    const double tau = iterate.tau, kappa = iterate.kappa;
    const linalg::CscMatrix& P = data.P;
    std::span<double> xi(system.work_x);
    const double inv_tau = 1.0 / tau;  // ξ = (1/τ)·x
    for (std::size_t i = 0; i < n; ++i) xi[i] = inv_tau * iterate.x[i];
    const double num = step_rhs.tau - step_rhs.kappa / tau + dot(data.q, system.sol_x) + dot(data.b, system.sol_z) +
                       2.0 * linalg::csc_quad_form(P, xi, system.sol_x);
    for (std::size_t i = 0; i < n; ++i) xi[i] -= system.x1[i];
    const double qx1 = dot(data.q, system.x1), bz1 = dot(data.b, system.z1);
    double den = kappa / tau - qx1 - bz1 + linalg::csc_quad_form(P, xi, xi) -
                 linalg::csc_quad_form(P, system.x1, system.x1);
    // By the rows x1, z1 solve, −qᵀx1 − bᵀz1 = x1ᵀP·x1 + z1ᵀH·z1, so the bracket equals
    // κ/τ + z1ᵀH·z1 + (ξ − x1)ᵀP(ξ − x1), a sum of non-negative terms. Summed as above it is, near an
    // answer, the difference of qᵀx1 and −bᵀz1, both close to the objective, which dwarfs the
    // bracket: below kLostBracket of them the solves' residuals decide its value and sign (seen at
    // μ ≈ 1e-11: −2.4e-9 for 1.3e-7, sending dτ to −20τ and the step to 0). A bracket so lost, not
    // positive, and giving a dτ beyond τ, is taken from the non-negative terms instead, while κ < τ
    // (near an answer; a bracket summed as above keeps the τ row exact, which the iterates that run
    // towards a certificate, and other lost brackets, were seen to need). With exponential or power
    // cones on x, blocks Hx (rows (P + Hx)·x1 + Aᵀz1 = −q), the sum gains x1ᵀHx·x1, and a bracket at
    // or below κ/τ, which the sum cannot be, is lost too (a direct-x exponential cone near its
    // optimum: 2.4e-7 summed where κ/τ is 1.3e-6, dτ at −0.55τ, then 12τ, and the steps collapse).
    // With only second-order or PSD cones on x the bracket stays as summed: the sum made tight solves
    // (1e-12) of such problems end AlmostSolved a few iterations early, x 1e-6 off instead of 1e-7.
    const bool lost = !(std::fabs(den) > kLostBracket * (std::fabs(qx1) + std::fabs(bz1))) && kappa < tau;
    const bool nonsymmetric_x = cones::has_nonsymmetric(system.direct_x_cones);
    const bool replace = nonsymmetric_x ? lost && !(den > kappa / tau)
                                        : system.direct_x_cones.empty() && lost && !(den > 0.0) &&
                                              !(std::fabs(num) <= tau * std::fabs(den));
    if (replace) {
      // step_lhs.s and work_z serve as scratch: both are written below.
      cones::mul_H_blocks(cones, step_lhs.s, system.z1, system.work_z);
      const double sum = kappa / tau + dot(system.z1, step_lhs.s) + linalg::csc_quad_form(P, xi, xi) +
                         cones::direct_x_quad_form(system.direct_x_cones, system.x1, system.x_work);
      if (sum > 0.0) den = sum;
    }
    // Where the loop asks for it (KktSystem::hold_tau), a lost bracket holds τ instead: num is lost
    // to the same cancellation, so num/den is rounding divided by rounding, and any dτ other than 0
    // moves the step along [x1; z1], whose solve is least accurate exactly there (its residual grows
    // as μ falls, with the entries of size 1/μ of the cones' scaling blocks).
    system.tau_bracket_lost = lost;
    const double dtau = lost && system.hold_tau ? 0.0 : num / den;

    for (std::size_t i = 0; i < n; ++i) step_lhs.x[i] = system.sol_x[i] + dtau * system.x1[i];
    for (std::size_t i = 0; i < m; ++i) step_lhs.z[i] = system.sol_z[i] + dtau * system.z1[i];
    step_lhs.tau = dtau;
    step_lhs.kappa = -(step_rhs.kappa + kappa * dtau) / tau;
  }

  // ds from the linearised complementarity: ds = −s_offset − H·dz.
  cones::mul_H_blocks(cones, step_lhs.s, step_lhs.z, system.work_z);
  for (std::size_t i = 0; i < m; ++i) step_lhs.s[i] = -system.s_offset[i] - step_lhs.s[i];
  // dz_x likewise: dz_x = −Hx·dx[indices] − x_offset.
  cones::direct_x_dual_step(system.direct_x_cones, step_lhs.z_x, step_lhs.x, system.x_offset, system.x_work);
  steps_from_solved_rows(system, step_lhs, step_rhs, data, cones);
  return true;
}

}  // namespace quorix::solver
