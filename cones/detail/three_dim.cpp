// cones/detail/three_dim.cpp — the kind-independent 3-dimensional kernels. Nothing allocates.
#include "cones/detail/three_dim.hpp"

#include <algorithm>

namespace quorix::cones::nonsym3 {

Vec3 sym3_mul(const Sym3& h, const Vec3& x) {
  Vec3 y{};
  for (std::size_t r = 0; r < 3; ++r) y[r] = at(h, r, 0) * x[0] + at(h, r, 1) * x[1] + at(h, r, 2) * x[2];
  return y;
}

void sym3_mul_vec(const Sym3& h, std::span<double> y, std::span<const double> x) {
  check(x.size() >= 3 && y.size() >= 3, "sym3_mul_vec: vectors shorter than 3");
  const Vec3 r = sym3_mul(h, first3(x));
  std::copy(r.begin(), r.end(), y.begin());
}

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 first3(std::span<const double> v) {
  check(v.size() >= 3, "nonsymmetric cone: slice shorter than 3");
  return {v[0], v[1], v[2]};
}

Vec3 exactly3(std::span<const double> v, const char* what) {
  check_eq(v.size(), 3u, what);
  return {v[0], v[1], v[2]};
}

void fill_H_block(const ThreeDimState& st, std::span<double> out) {
  check_eq(out.size(), 6u, "nonsymmetric cone: H block length");
  std::copy(st.Hs.begin(), st.Hs.end(), out.begin());
}

void copy_block(std::span<double> out, std::span<const double> in) {
  check_eq(in.size(), out.size(), "nonsymmetric cone: block lengths");
  std::copy(in.begin(), in.end(), out.begin());
}

bool cholesky_solve3(const Sym3& h, const Vec3& b, Vec3& u) {
  // `!(x > 0)` also rejects NaN.
  const double d0 = at(h, 0, 0);
  if (!(d0 > 0.0)) return false;
  const double l00 = std::sqrt(d0);
  const double l10 = at(h, 0, 1) / l00;
  const double d1 = at(h, 1, 1) - l10 * l10;
  if (!(d1 > 0.0)) return false;
  const double l11 = std::sqrt(d1);
  const double l20 = at(h, 0, 2) / l00;
  const double l21 = (at(h, 1, 2) - l10 * l20) / l11;
  const double d2 = at(h, 2, 2) - l20 * l20 - l21 * l21;
  if (!(d2 > 0.0)) return false;
  const double l22 = std::sqrt(d2);
  // L y = b, then Lᵀ u = y.
  const double y0 = b[0] / l00;
  const double y1 = (b[1] - l10 * y0) / l11;
  const double y2 = (b[2] - l20 * y0 - l21 * y1) / l22;
  u[2] = y2 / l22;
  u[1] = (y1 - l21 * u[2]) / l11;
  u[0] = (y0 - l10 * u[1] - l20 * u[2]) / l00;
  return true;
}

namespace {

// Euclidean norm with a running scale, so that huge or tiny entries neither overflow nor vanish.
double scaled_norm(const Vec3& v) {
  double scale = 0.0, sum = 1.0;
  for (double e : v) {
    if (e == 0.0) continue;
    const double a = std::fabs(e);
    if (scale < a) {
      sum = 1.0 + sum * (scale / a) * (scale / a);
      scale = a;
    } else {
      sum += (a / scale) * (a / scale);
    }
  }
  return scale * std::sqrt(sum);
}

// The weight t of the rank-one term t·u·uᵀ. Every symmetric Hs with Hs z = s and Hs δz = δs is the
// two secant terms plus t·u·uᵀ for some t, so t alone sets the metric across the secant plane.
// The one that keeps μ̃·H* there (μ̃·H* less its part on z and δz, in its own metric) is
// μ̃/(uᵀH*⁻¹u). The bound μ̃·‖M‖_F instead follows H*'s largest eigenvalue, which grows like 1/ψ²
// as z nears its boundary: where s and z both lie next to their boundaries (an optimum on the
// boundary on both sides), u leans on the boundary's normal but not wholly, and the bound lifts Hs
// along the tangent by five orders of magnitude over μ̃·H*. The steps then move s and z far along
// their tangents, the cone's curvature stops them within a few hundredths, and the solve stalls
// near μ = 1e-7 (direct-x cones, and slack cones alike). The bound stays where the kind has no form
// of uᵀH*⁻¹u, and where that fails.
double rank_one_weight(const Vec3& z, const Vec3& u, double mu_t, double norm_m, InverseQuadratic inverse_quadratic) {
  if (inverse_quadratic != nullptr) {
    const double q = inverse_quadratic(z, u);
    const double t = mu_t / q;
    if (q > 0.0 && std::isfinite(t) && t > 0.0) return t;
  }
  return mu_t * norm_m;
}

// v ⟂ s and v ⟂ δs, of unit length (false where s and δs are parallel): the direction that Hs⁻¹'s
// rank-one term weighs, as u is Hs's.
bool secant_normal(const Vec3& s, const Vec3& ds, Vec3& v) {
  const Vec3 c{s[1] * ds[2] - s[2] * ds[1], s[2] * ds[0] - s[0] * ds[2], s[0] * ds[1] - s[1] * ds[0]};
  const double nc = scaled_norm(c);
  if (!(nc > 0.0)) return false;
  for (std::size_t i = 0; i < 3; ++i) v[i] = c[i] / nc;
  return true;
}

// The parts of the primal-dual scaling Hs = s·sᵀ/⟨s,z⟩ + δs·δsᵀ/⟨δs,δz⟩ + t·u·uᵀ, or false where the
// construction is ill-conditioned.
struct SecantTerms {
  double sz = 0.0, dsdz = 0.0, t = 0.0;
  Vec3 ds{}, dz{}, u{};
};

bool secant_terms(const ThreeDimState& st, const Vec3& s, const Vec3& z, const Vec3& gt,
                  InverseQuadratic inverse_quadratic, SecantTerms& out) {
  const Vec3& g = st.grad_dual;
  const Sym3& hd = st.H_dual;
  const double sz = dot3(s, z);
  const double mu_t = sz / 3.0;
  const double tau = dot3(gt, g) / 3.0;
  const Vec3 w = sym3_mul(hd, gt);
  const double e = dot3(gt, w) - 3.0 * tau * tau;
  // On the central path (μ̃τ = 1) the two secant conditions coincide and the construction divides
  // by a vanishing e; there the scaled dual Hessian is already the right metric.
  if (!(std::fabs(mu_t * tau - 1.0) > kSqrtEps && std::fabs(e) > kEps)) return false;
  if (!(sz > 0.0)) return false;
  Vec3 ds{}, dz{};
  for (std::size_t i = 0; i < 3; ++i) {
    ds[i] = s[i] + mu_t * g[i];
    dz[i] = z[i] + mu_t * gt[i];
  }
  const double dsdz = dot3(ds, dz);
  if (!(dsdz > 0.0)) return false;

  // M = H* − g gᵀ/3 − η ηᵀ/e is the part of the dual Hessian that the two secant terms do not
  // cover; its size bounds the weight of the rank-one term that keeps Hs positive definite.
  Vec3 eta{};
  for (std::size_t i = 0; i < 3; ++i) eta[i] = tau * g[i] - w[i];
  Sym3 m{};
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i <= j; ++i) {
      m[packed_index(i, j)] = at(hd, i, j) - g[i] * g[j] / 3.0 - eta[i] * eta[j] / e;
    }
  }
  const double norm_m =
      std::sqrt(m[0] * m[0] + m[2] * m[2] + m[5] * m[5] + 2.0 * (m[1] * m[1] + m[3] * m[3] + m[4] * m[4]));
  // u ⟂ z and u ⟂ δz (δz is a combination of z and g̃), so the rank-one term leaves both
  // secant equations intact.
  const Vec3 c{z[1] * gt[2] - z[2] * gt[1], z[2] * gt[0] - z[0] * gt[2], z[0] * gt[1] - z[1] * gt[0]};
  const double nc = scaled_norm(c);
  Vec3 u = c;
  if (nc != 0.0) {
    for (double& x : u) x /= nc;
  }
  out = {sz, dsdz, rank_one_weight(z, u, mu_t, norm_m, inverse_quadratic), ds, dz, u};
  return true;
}

// The slack cones' weight: the geometric mean of the dual side's μ̃/(uᵀH*⁻¹u) and the primal side's
// counterpart. Hs⁻¹ = z·zᵀ/⟨s,z⟩ + δz·δzᵀ/⟨δs,δz⟩ + w·v·vᵀ with w = 1/(t·(uᵀv)²), and the w that keeps
// μ̃·∇²f(s) across the secant plane (μ̃·∇²f(s) ≈ Hs⁻¹ on the central path, as μ̃·H* ≈ Hs) is
// μ̃/(vᵀ∇²f(s)⁻¹v). The dual side's weight alone lets z move along its tangent as freely as μ̃·H* allows
// while s is held: where both lie next to their boundaries (ψ 1e-12 at unit size, b and the cost
// in far units) z's tangent steps of 1e-6 then meet its boundary's curvature, and the steps stall
// that the bound carried through; the mean weighs both sides alike, as the symmetric cones' scaling
// does. Either side missing (no closed form, or it fails) leaves the other, then the bound.
double slack_rank_one_weight(const SecantTerms& p, const Vec3& s, double mu_t, InverseQuadratic primal_quadratic) {
  Vec3 v{};
  if (primal_quadratic == nullptr || !secant_normal(s, p.ds, v)) return p.t;
  const double uv = dot3(p.u, v);
  const double q = primal_quadratic(s, v);
  const double t_primal = q / (mu_t * uv * uv);
  if (!(q > 0.0 && std::isfinite(t_primal) && t_primal > 0.0)) return p.t;
  return std::sqrt(p.t) * std::sqrt(t_primal);
}

}  // namespace

void primal_dual_scaling(ThreeDimState& st, const Vec3& s, const Vec3& z, const Vec3& gt,
                         InverseQuadratic dual_quadratic, InverseQuadratic primal_quadratic) {
  SecantTerms p;
  const double mu_t = dot3(s, z) / 3.0;
  if (!secant_terms(st, s, z, gt, dual_quadratic, p)) {
    for (std::size_t i = 0; i < 6; ++i) st.Hs[i] = mu_t * st.H_dual[i];
    return;
  }
  if (dual_quadratic != nullptr) p.t = slack_rank_one_weight(p, s, mu_t, primal_quadratic);
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i <= j; ++i) {
      st.Hs[packed_index(i, j)] = s[i] * s[j] / p.sz + p.ds[i] * p.ds[j] / p.dsdz + p.t * p.u[i] * p.u[j];
    }
  }
}

bool inverse_primal_dual_scaling(ThreeDimState& st, const Vec3& s, const Vec3& z, const Vec3& gt,
                                 InverseQuadratic inverse_quadratic) {
  SecantTerms p;
  if (!secant_terms(st, s, z, gt, inverse_quadratic, p)) return false;
  // Hs⁻¹ s = z and Hs⁻¹ δs = δz, so Hs⁻¹ = z·zᵀ/⟨s,z⟩ + δz·δzᵀ/⟨δs,δz⟩ + v·vᵀ/(vᵀ Hs v) for v ⟂ s, δs,
  // and vᵀ Hs v = t·(uᵀv)² (the secant terms vanish on v).
  Vec3 v{};
  if (!secant_normal(s, p.ds, v)) return false;
  const double uv = dot3(p.u, v);
  const double w = 1.0 / (p.t * uv * uv);
  if (!(std::isfinite(w) && w > 0.0)) return false;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i <= j; ++i) {
      st.Hs[packed_index(i, j)] = z[i] * z[j] / p.sz + p.dz[i] * p.dz[j] / p.dsdz + w * v[i] * v[j];
    }
  }
  return true;
}

Vec3 neg_log_third(double psi, const Vec3& gpsi, const std::array<double, 9>& hpsi, const Vec3& tpsi, const Vec3& u,
                   const Vec3& v) {
  Vec3 hu{}, hv{};
  double uhv = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      hu[i] += hpsi[3 * i + j] * u[j];
      hv[i] += hpsi[3 * i + j] * v[j];
    }
  }
  for (std::size_t i = 0; i < 3; ++i) uhv += u[i] * hv[i];
  const double gu = dot3(gpsi, u), gv = dot3(gpsi, v);
  const double p2 = psi * psi;
  Vec3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = -tpsi[i] / psi + (uhv * gpsi[i] + hu[i] * gv + hv[i] * gu) / p2 - 2.0 * gu * gv * gpsi[i] / (p2 * psi);
  }
  return out;
}

PowerPsi power_psi(double phi, const Vec3& y, double a0, double a1) {
  const Vec3 a{2.0 * a0 / y[0], 2.0 * a1 / y[1], 0.0};
  const Vec3 d{-2.0 * a0 / (y[0] * y[0]), -2.0 * a1 / (y[1] * y[1]), 0.0};
  PowerPsi p{};
  p.psi = phi - y[2] * y[2];
  p.grad = {phi * a[0], phi * a[1], -2.0 * y[2]};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) p.hess[3 * i + j] = phi * (a[i] * a[j] + (i == j ? d[i] : 0.0));
  }
  p.hess[8] -= 2.0;
  return p;
}

Vec3 power_psi_third(double phi, const Vec3& y, double a0, double a1, const Vec3& u, const Vec3& v) {
  // φ = exp(L) with ∇L = a, ∇²L = diag(d), ∇³L = diag(t); the y₂² term has no third derivative.
  const Vec3 a{2.0 * a0 / y[0], 2.0 * a1 / y[1], 0.0};
  const Vec3 d{-2.0 * a0 / (y[0] * y[0]), -2.0 * a1 / (y[1] * y[1]), 0.0};
  const Vec3 t{4.0 * a0 / (y[0] * y[0] * y[0]), 4.0 * a1 / (y[1] * y[1] * y[1]), 0.0};
  const double au = dot3(a, u), av = dot3(a, v);
  const double udv = d[0] * u[0] * v[0] + d[1] * u[1] * v[1];
  Vec3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = phi * (au * (a[i] * av + d[i] * v[i]) + d[i] * u[i] * av + a[i] * udv + t[i] * u[i] * v[i]);
  }
  return out;
}

void cap_direct_x_correction(Vec3& eta, const Vec3& d) {
  double dmax = 0.0, emax = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    dmax = std::fmax(dmax, std::fabs(d[i]));
    emax = std::fmax(emax, std::fabs(eta[i]));
  }
  const double cap = 0.5 * dmax;
  if (cap > 0.0 && emax > cap) {
    for (double& e : eta) e *= cap / emax;
  }
}

void unreachable() { panic("internal error: entered unreachable code"); }

}  // namespace quorix::cones::nonsym3
