// solver/step_rhs.cpp — right-hand sides of the predictor and corrector steps.
#include <cstddef>

#include "core/panic.hpp"
#include "solver/default_solver.hpp"

namespace quorix::solver {

void affine_step_rhs(Variables& rhs, const DefaultResiduals& r, const Variables& v, const cones::ConeSet& cones,
                     const KktSystem& kkt) {
  check_eq(rhs.x.size(), r.rx.size(), "affine_step_rhs: x length");
  check_eq(rhs.z.size(), r.rz.size(), "affine_step_rhs: z length");
  for (std::size_t i = 0; i < r.rx.size(); ++i) rhs.x[i] = r.rx[i];
  for (std::size_t i = 0; i < r.rz.size(); ++i) rhs.z[i] = r.rz[i];
  cones::affine_ds(cones, rhs.s, v.s);
  cones::affine_ds_x(kkt.direct_x_cones, rhs.z_x, v.x, v.z_x);
  rhs.tau = r.rtau;
  rhs.kappa = v.tau * v.kappa;
}

void combined_step_rhs(Variables& rhs, const DefaultResiduals& r, const cones::ConeSet& cones, const KktSystem& kkt,
                       Variables& lhs, double tau, double kappa, double sigma, double mu, double m) {
  check_eq(rhs.x.size(), r.rx.size(), "combined_step_rhs: x length");
  check_eq(rhs.z.size(), r.rz.size(), "combined_step_rhs: z length");
  check_eq(rhs.s.size(), rhs.z.size(), "combined_step_rhs: s length");
  const double one_minus_sigma = 1.0 - sigma;
  for (std::size_t i = 0; i < r.rx.size(); ++i) rhs.x[i] = one_minus_sigma * r.rx[i];
  rhs.tau = one_minus_sigma * r.rtau;
  rhs.kappa = tau * kappa + m * lhs.tau * lhs.kappa - sigma * mu;

  // The second-order (Mehrotra) term is weighted by m.
  if (m != 1.0) {
    for (double& e : lhs.z) e *= m;
    for (double& e : lhs.z_x) e *= m;
  }
  // rhs.z serves as scratch for the cones' shift before it receives its own value.
  cones::combined_ds_shift(cones, rhs.z, lhs.z, lhs.s, sigma * mu);
  for (std::size_t i = 0; i < rhs.s.size(); ++i) rhs.s[i] += rhs.z[i];
  for (std::size_t i = 0; i < r.rz.size(); ++i) rhs.z[i] = one_minus_sigma * r.rz[i];
  // The direct-x rows keep their affine term and gain each cone's shift.
  cones::add_combined_ds_shift_x(kkt.direct_x_cones, rhs.z_x, lhs.x, lhs.z_x, sigma * mu, kkt.x_work);
}

}  // namespace quorix::solver
