// cones/gen_power_scaling.cpp — the generalised power cone's primal-dual scaling. Both forms
// build the same H: μ∇² of the barrier, projected off span{z, δz}, plus the two secant terms
// s sᵀ/⟨s,z⟩ and δs δsᵀ/⟨δs,δz⟩. Only work vectors sized at construction are used.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "cones/detail/gen_power_scaling.hpp"
#include "core/panic.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/vector_ops.hpp"

namespace quorix::cones::detail {

using linalg::dot;

void add_correction(const GenPowerCorrection& corr, std::span<double> y, std::span<const double> x) {
  for (std::size_t k = 0; k < corr.vectors.size(); ++k) {
    if (corr.coefs[k] == 0.0) continue;
    const std::vector<double>& w = corr.vectors[k];
    const double t = dot(w, x) * corr.coefs[k] * corr.signs[k];
    const std::size_t n = std::min(w.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) y[i] += t * w[i];
  }
}

void clear_correction(GenPowerCorrection& corr) {
  for (std::size_t k = 0; k < corr.vectors.size(); ++k) {
    std::fill(corr.vectors[k].begin(), corr.vectors[k].end(), 0.0);
    corr.coefs[k] = 0.0;
    corr.signs[k] = 1;
  }
  corr.active = false;
}

void hessian_product(const GenPowerCone& k, double mu, std::span<double> y, std::span<const double> x) {
  const GenPowerConeData& d = k.data;
  genpow_low_rank_product(d.p, d.q, d.r, d.d1, d.d2, mu, k.dim1(), y, x);
}

namespace {

// v := v − ⟨v, u⟩ u.
void remove_component(std::span<double> v, std::span<const double> u) {
  const double t = dot(v, u);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] -= t * u[i];
}

// The secant checks accept ‖H x − t‖ up to kSecantTol·max(‖t‖, 1) plus the rounding of the
// computation. Near the boundary H has entries of the size of ‖δs‖²/⟨δs, δz⟩ (δs grows with the
// barrier gradient), and H x cancels down to t, so the rounding is relative to ‖|H|·|x|‖ and to the
// terms that t = δs was formed from, not to ‖t‖. Each of those n-term sums rounds to within n·ε.
constexpr double kSecantTol = 1e-7;
constexpr double kRoundingSlack = 8.0;
bool secant_holds(double residual, double target_norm, double rounding_size, std::size_t n) {
  return !(residual > kSecantTol * std::max(target_norm, 1.0) + kRoundingSlack * static_cast<double>(n) * kEps *
                                                                  rounding_size);
}

// The sizes the secant checks' rounding is relative to, entry by entry: |z|, |s| for H z = s and
// |z| + μ̃|g̃|, |s| + μ̃|g| (the terms that δz and δs were formed from) for H δz = δs; c is 0 or μ̃.
double term_size(std::span<const double> a, std::span<const double> b, double c, std::size_t i) {
  return std::fabs(a[i]) + c * std::fabs(b[i]);
}
double term_size_norm(std::span<const double> a, std::span<const double> b, double c, std::size_t n) {
  double sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) sq += term_size(a, b, c, i) * term_size(a, b, c, i);
  return std::sqrt(sq);
}

// Shared part of both forms of the primal-dual scaling: δs, δz and the orthonormal u1 ∥ z and
// u2 ∈ span{z, δz}, with h1 = H*u1, h2 = H*u2 and their projections. False on a degenerate point.
struct PdPrep {
  double sz = 0.0, shadow_dot = 0.0;
  double mu_tilde = 0.0;  // ⟨s, z⟩/(dim1 + 1), the weight of the gradients in δs and δz
  double a11 = 0.0, a22 = 0.0, a12 = 0.0;
};
bool pd_prepare(GenPowerCone& k, std::span<const double> s, std::span<const double> z, std::span<const double> g,
                std::span<const double> gt, double mu, PdPrep& out) {
  GenPowerWork& w = k.data.work;
  const std::size_t n = k.dim();
  check(s.size() >= n && z.size() >= n && g.size() >= n && gt.size() >= n,
        "generalised power cone: scaling input shorter than the cone");
  // Every test compares quantities of one scale, so that it still holds as ⟨s, z⟩ goes to zero at
  // convergence. ⟨δs, δz⟩ = ⟨s, z⟩(μ̃τ − 1), τ = ⟨g, g̃⟩/degree, measures the distance from the
  // central path (where δs = δz = 0 and the second secant term is undefined). A NaN passes on to
  // the secant checks.
  out.sz = dot(s.first(n), z.first(n));
  if (out.sz <= 0.0) return false;
  out.mu_tilde = out.sz / static_cast<double>(k.dim1() + 1);
  for (std::size_t i = 0; i < n; ++i) {
    w.shadow_s[i] = s[i] + out.mu_tilde * g[i];
    w.shadow_z[i] = z[i] + out.mu_tilde * gt[i];
  }
  out.shadow_dot = dot(w.shadow_s, w.shadow_z);
  if (out.shadow_dot <= kTheta * out.sz) return false;
  const double nz = norm2(z.first(n));
  for (std::size_t i = 0; i < n; ++i) w.u1[i] = z[i] / nz;
  std::copy(w.shadow_z.begin(), w.shadow_z.end(), w.u2.begin());
  remove_component(w.u2, w.u1);
  remove_component(w.u2, w.u1);  // twice: one pass loses orthogonality when δz is nearly ∥ z
  // δz's part off z must stand above the rounding of δz = z + μ̃g̃, which is relative to ‖z‖.
  const double n2 = norm2(w.u2);
  if (n2 <= kTheta * nz) return false;
  scale(w.u2, 1.0 / n2);
  hessian_product(k, mu, w.h1, w.u1);
  hessian_product(k, mu, w.h2, w.u2);
  out.a11 = dot(w.u1, w.h1);
  out.a22 = dot(w.u2, w.h2);
  out.a12 = dot(w.u1, w.h2);
  return true;
}

// Both secant checks of a candidate scaling W: W z = s and W δz = δs. `residual(x, target)` is
// ‖W x − target‖ and `abs_product_norm(c)` is ‖|W|·x̂‖ with x̂ the entry sizes of z (c = 0) or δz
// (c = μ̃), the rounding of W's products.
template <class Residual, class AbsProductNorm>
bool secants_hold(const PdPrep& prep, const GenPowerWork& w, std::span<const double> s, std::span<const double> z,
                  std::span<const double> g, std::size_t n, Residual residual, AbsProductNorm abs_product_norm) {
  if (!secant_holds(residual(z.first(n), s), norm2(s.first(n)), abs_product_norm(0.0) + term_size_norm(s, g, 0.0, n),
                    n)) {
    return false;
  }
  return secant_holds(residual(w.shadow_z, w.shadow_s), norm2(w.shadow_s),
                      abs_product_norm(prep.mu_tilde) + term_size_norm(s, g, prep.mu_tilde, n), n);
}

// Dense form: W = P H* P + s sᵀ/⟨s,z⟩ + δs δsᵀ/⟨δs,δz⟩ with P the projector off span{z, δz};
// accepted into dense_H when it maps z to s and δz to δs.
bool pd_dense(GenPowerCone& k, std::span<const double> s, std::span<const double> z, std::span<const double> g,
              std::span<const double> gt, double mu) {
  PdPrep prep;
  if (!pd_prepare(k, s, z, g, gt, mu, prep)) return false;
  GenPowerConeData& d = k.data;
  GenPowerWork& w = d.work;
  const std::size_t n = k.dim();
  std::vector<double>& m = d.pd_matrix;
  check_eq(m.size(), n * n, "generalised power cone: dense work matrix");
  std::fill(w.unit.begin(), w.unit.end(), 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    w.unit[j] = 1.0;
    hessian_product(k, mu, w.product, w.unit);
    w.unit[j] = 0.0;
    for (std::size_t i = 0; i < n; ++i) m[i * n + j] = w.product[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double v = m[i * n + j];
      v -= w.h1[i] * w.u1[j] + w.u1[i] * w.h1[j] + w.h2[i] * w.u2[j] + w.u2[i] * w.h2[j];
      v += prep.a11 * w.u1[i] * w.u1[j] + prep.a22 * w.u2[i] * w.u2[j] +
           prep.a12 * (w.u1[i] * w.u2[j] + w.u2[i] * w.u1[j]);
      v += s[i] * s[j] / prep.sz + w.shadow_s[i] * w.shadow_s[j] / prep.shadow_dot;
      m[i * n + j] = v;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double v = 0.5 * (m[i * n + j] + m[j * n + i]);
      m[i * n + j] = v;
      m[j * n + i] = v;
    }
  }
  // Secant checks: ‖W z − s‖ and ‖W δz − δs‖.
  auto residual = [&](std::span<const double> x, std::span<const double> target) {
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double y = 0.0;
      for (std::size_t j = 0; j < n; ++j) y += m[i * n + j] * x[j];
      sq += (y - target[i]) * (y - target[i]);
    }
    return std::sqrt(sq);
  };
  // ‖|W|·x̂‖ with x̂ the entry sizes of z (c = 0) or δz (c = μ̃).
  auto abs_product_norm = [&](double c) {
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double y = 0.0;
      for (std::size_t j = 0; j < n; ++j) y += std::fabs(m[i * n + j]) * term_size(z, gt, c, j);
      sq += y * y;
    }
    return std::sqrt(sq);
  };
  if (!secants_hold(prep, w, s, z, g, n, residual, abs_product_norm)) return false;
  d.dense_H.swap(m);
  d.correction.active = true;
  return true;
}

// Low-rank form: the same H as the dense form, written as H* plus signed rank-one terms: the
// projection's change P H* P − H* lives in span{u1, u2, u3, u4} (u3, u4 complete H*u1, H*u2), so
// a 4×4 eigenproblem gives it as four terms; the two secant terms make six.
bool pd_low_rank(GenPowerCone& k, std::span<const double> s, std::span<const double> z, std::span<const double> g,
                 std::span<const double> gt, double mu) {
  GenPowerConeData& d = k.data;
  GenPowerWork& w = d.work;
  clear_correction(d.staged);
  PdPrep prep;
  if (!pd_prepare(k, s, z, g, gt, mu, prep)) return false;
  const std::size_t n = k.dim();

  for (std::size_t i = 0; i < n; ++i) w.u3[i] = w.h1[i] - prep.a11 * w.u1[i] - prep.a12 * w.u2[i];
  remove_component(w.u3, w.u1);
  remove_component(w.u3, w.u2);
  // A remainder of H*u1 or H*u2 at the rounding level of that product adds no direction.
  const double c3 = norm2(w.u3);
  const bool use3 = c3 > kTheta * norm2(w.h1);
  if (use3) scale(w.u3, 1.0 / c3);

  for (std::size_t i = 0; i < n; ++i) w.u4[i] = w.h2[i] - prep.a12 * w.u1[i] - prep.a22 * w.u2[i];
  double e = 0.0;
  if (use3) {
    e = dot(w.u4, w.u3);
    for (std::size_t i = 0; i < n; ++i) w.u4[i] -= e * w.u3[i];
  }
  remove_component(w.u4, w.u1);
  remove_component(w.u4, w.u2);
  if (use3) remove_component(w.u4, w.u3);
  const double c4 = norm2(w.u4);
  const bool use4 = c4 > kTheta * norm2(w.h2);
  if (use4) scale(w.u4, 1.0 / c4);

  linalg::DenseMatrix& m = w.eig_a;
  linalg::DenseMatrix& v = w.eig_v;
  m.fill(0.0);
  m(0, 0) = -prep.a11;
  m(0, 1) = m(1, 0) = -prep.a12;
  m(1, 1) = -prep.a22;
  if (use3) {
    m(0, 2) = m(2, 0) = -c3;
    m(1, 2) = m(2, 1) = -e;
  }
  if (use4) m(1, 3) = m(3, 1) = -c4;
  v.set_identity();
  linalg::jacobi_eigen_sym(m, v);

  GenPowerCorrection& st = d.staged;
  for (std::size_t t = 0; t < 4; ++t) {
    const double lambda = m(t, t);
    std::vector<double>& vec = st.vectors[t];
    if (std::fabs(lambda) <= kEps) continue;  // left zero with coefficient 0
    st.coefs[t] = std::fabs(lambda);
    st.signs[t] = lambda >= 0.0 ? 1 : -1;
    const double b3 = use3 ? v(2, t) : 0.0;
    const double b4 = use4 ? v(3, t) : 0.0;
    for (std::size_t i = 0; i < n; ++i) vec[i] = v(0, t) * w.u1[i] + v(1, t) * w.u2[i] + b3 * w.u3[i] + b4 * w.u4[i];
  }
  std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), st.vectors[4].begin());
  st.coefs[4] = 1.0 / prep.sz;
  std::copy(w.shadow_s.begin(), w.shadow_s.end(), st.vectors[5].begin());
  st.coefs[5] = 1.0 / prep.shadow_dot;
  st.active = true;

  auto residual = [&](std::span<const double> x, std::span<const double> target) {
    hessian_product(k, mu, w.product, x);
    add_correction(st, w.product, x);
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) sq += (w.product[i] - target[i]) * (w.product[i] - target[i]);
    return std::sqrt(sq);
  };
  // ‖|Ĥ|·x̂‖ with x̂ the entry sizes of z (c = 0) or δz (c = μ̃), term by term:
  // μ(D x̂ + |p|(|p|ᵀx̂) + |q|(|q|ᵀx̂_u) + |r|(|r|ᵀx̂_w)) plus the staged terms.
  const std::size_t dim1 = k.dim1();
  auto abs_product_norm = [&](double c) {
    double tp = 0.0, tq = 0.0, tr = 0.0;
    std::array<double, 6> tw{};
    for (std::size_t i = 0; i < n; ++i) {
      const double x = term_size(z, gt, c, i);
      tp += std::fabs(d.p[i]) * x;
      if (i < dim1) {
        tq += std::fabs(d.q[i]) * x;
      } else {
        tr += std::fabs(d.r[i - dim1]) * x;
      }
      for (std::size_t t = 0; t < 6; ++t) tw[t] += std::fabs(st.vectors[t][i]) * x;
    }
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = term_size(z, gt, c, i);
      double y = i < dim1 ? std::fabs(d.d1[i]) * x + std::fabs(d.q[i]) * tq
                          : std::fabs(d.d2) * x + std::fabs(d.r[i - dim1]) * tr;
      y = std::fabs(mu) * (y + std::fabs(d.p[i]) * tp);
      for (std::size_t t = 0; t < 6; ++t) y += st.coefs[t] * std::fabs(st.vectors[t][i]) * tw[t];
      sq += y * y;
    }
    return std::sqrt(sq);
  };
  if (!secants_hold(prep, w, s, z, g, n, residual, abs_product_norm)) return false;

  for (std::size_t t = 0; t < 6; ++t) {
    check_eq(d.correction.vectors[t].size(), st.vectors[t].size(), "generalised power cone: correction length");
    std::copy(st.vectors[t].begin(), st.vectors[t].end(), d.correction.vectors[t].begin());
  }
  d.correction.coefs = st.coefs;
  d.correction.signs = st.signs;
  d.correction.active = true;
  return true;
}

}  // namespace

bool genpow_primal_dual_scaling(GenPowerCone& k, std::span<const double> s, std::span<const double> z,
                                std::span<const double> g, std::span<const double> gt, double mu) {
  return k.is_dense ? pd_dense(k, s, z, g, gt, mu) : pd_low_rank(k, s, z, g, gt, mu);
}

}  // namespace quorix::cones::detail
