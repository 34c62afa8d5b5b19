// solver/variables.cpp — construction and elementwise operations of iterates.
#include "solver/variables.hpp"

#include <cmath>

#include "core/panic.hpp"

namespace quorix::solver {

namespace {

void copy_into(std::vector<double>& dst, const std::vector<double>& src, const char* what) {
  // The existing elements are overwritten in place after a length check, so dst keeps its storage.
  check_eq(dst.size(), src.size(), what);
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i];
}

void axpy(std::vector<double>& y, const std::vector<double>& x, double a, const char* what) {
  // Computes y += a·x elementwise.
  check_eq(y.size(), x.size(), what);
  for (std::size_t i = 0; i < x.size(); ++i) y[i] += a * x[i];
}

bool any_nan(const std::vector<double>& v) {
  for (double e : v)
    if (std::isnan(e)) return true;
  return false;
}

}  // namespace

Variables new_variables(std::size_t n, std::size_t m, std::size_t xn) {
  Variables v;
  v.x.assign(n, 0.0);
  v.s.assign(m, 0.0);
  v.z.assign(m, 0.0);
  v.z_x.assign(xn, 0.0);
  // τ and κ start at 1 while every vector is zero.
  v.tau = 1.0;
  v.kappa = 1.0;
  return v;
}

void copy_variables(Variables& dst, const Variables& src) {
  copy_into(dst.x, src.x, "copy_variables: x length");
  copy_into(dst.s, src.s, "copy_variables: s length");
  copy_into(dst.z, src.z, "copy_variables: z length");
  copy_into(dst.z_x, src.z_x, "copy_variables: z_x length");
  dst.tau = src.tau;
  dst.kappa = src.kappa;
}

void apply_step(Variables& v, const Variables& step, double alpha) {
  axpy(v.x, step.x, alpha, "apply_step: x length");
  axpy(v.s, step.s, alpha, "apply_step: s length");
  axpy(v.z, step.z, alpha, "apply_step: z length");
  axpy(v.z_x, step.z_x, alpha, "apply_step: z_x length");
  // Both scalars move by the same α as the vectors. For example, τ 1, step.τ −0.5 and α 0.8 give
  // 0.6.
  v.tau += alpha * step.tau;
  v.kappa += alpha * step.kappa;
}

bool has_nan(const Variables& v) {
  // Evaluation stops at the first NaN found. Infinities are not reported.
  return std::isnan(v.tau) || std::isnan(v.kappa) || any_nan(v.x) || any_nan(v.s) || any_nan(v.z) ||
         any_nan(v.z_x);
}

}  // namespace quorix::solver
