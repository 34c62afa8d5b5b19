// cones/detail/three_dim.hpp — what the exponential and power cones share: their scaling state,
// packed 3×3 symmetric algebra, the primal-dual scaling built from the two barriers, the
// higher-order (third-derivative) corrections and the backtracking step search. Each kind supplies
// only its own barrier mathematics through a small kernel class (see the templates at the end).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "cones/kernel_types.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

using Vec3 = std::array<double, 3>;
// A symmetric 3×3 matrix packed as its upper triangle by columns: (0,0), (0,1), (1,1), (0,2), (1,2), (2,2).
using Sym3 = std::array<double, 6>;

// Scaling state of a 3-dimensional nonsymmetric cone; all zero when the cone is built.
struct ThreeDimState {
  Sym3 H_dual{};       // dual-barrier Hessian at z_saved
  Sym3 H_primal{};     // primal-barrier Hessian at x_saved (direct-x updates only)
  Sym3 Hs{};           // the scaling block copied into the KKT matrix
  Vec3 grad_dual{};    // dual-barrier gradient at z_saved
  Vec3 grad_primal{};  // primal-barrier gradient at x_saved (direct-x only)
  Vec3 z_saved{};      // z (or z_x) of the last scaling update
  Vec3 x_saved{};      // x of the last direct-x update
  double mu_saved = 0.0;  // μ of the last direct-x update
  Vec3 grad_conj{};       // direct-x primal-dual scaling: g̃ at x_saved (∇f*(−g̃) = −x)
  bool x_primal_dual = false;  // the last direct-x update built Hs⁻¹ of the primal-dual scaling
  bool bounded_weight = false;  // slack cones: the rank-one weight is the bound μ̃·‖M‖_F (a second solve)
};

namespace nonsym3 {

inline constexpr double kEps = 2.220446049250313e-16;      // 2⁻⁵²
inline constexpr double kSqrtEps = 1.4901161193847656e-8;  // 2⁻²⁶
inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// log t for t > 0; −∞ for t ≤ 0; NaN stays NaN.
inline double log_or_neg_inf(double t) { return t > 0.0 || std::isnan(t) ? std::log(t) : kNegInf; }
// The barrier-search forms: log⁻(t) = log t for t > 0, else −∞ (NaN included); −log⁺(t) = −log t
// for t > 0, else +∞.
inline double log_minus(double t) { return t > 0.0 ? std::log(t) : kNegInf; }
inline double neg_log_plus(double t) { return t > 0.0 ? -std::log(t) : -kNegInf; }

// Packed index of (i, j) in a Sym3.
constexpr std::size_t packed_index(std::size_t i, std::size_t j) {
  return i <= j ? i + j * (j + 1) / 2 : j + i * (i + 1) / 2;
}
inline double at(const Sym3& h, std::size_t i, std::size_t j) { return h[packed_index(i, j)]; }

// y = H x for a packed H; each y[r] sums its three products in index order.
Vec3 sym3_mul(const Sym3& h, const Vec3& x);
void sym3_mul_vec(const Sym3& h, std::span<double> y, std::span<const double> x);  // lengths ≥ 3
double dot3(const Vec3& a, const Vec3& b);
// The first three entries of a slice; stops the call when it has fewer (or, exact, other than 3).
Vec3 first3(std::span<const double> v);
Vec3 exactly3(std::span<const double> v, const char* what);

// The six packed entries of Hs (out must hold exactly 6).
void fill_H_block(const ThreeDimState& st, std::span<double> out);
// out = in: the step offset (ds) and the affine term (s) of these kinds; the lengths must agree.
void copy_block(std::span<double> out, std::span<const double> in);

// Solves H u = b by the explicit 3×3 Cholesky factorisation; false when a pivot argument is ≤ 0
// (or NaN), which means H is not usable as a metric.
bool cholesky_solve3(const Sym3& h, const Vec3& b, Vec3& u);

// uᵀ∇²f*(z)⁻¹u computed from z without forming the Hessian (NaN where it cannot be).
using InverseQuadratic = double (*)(const Vec3& z, const Vec3& u);

// The primal-dual scaling of a cone of degree 3 from s, z, the dual-barrier terms at z (st.H_dual,
// st.grad_dual) and the primal gradient g̃ at s. Writes st.Hs such that Hs z = s and
// Hs (z + μ̃ g̃) = s + μ̃ g; an ill-conditioned construction falls back to μ̃·H_dual with the cone's
// own μ̃ = ⟨s, z⟩/3. The weight of its rank-one term is the geometric mean of the weights that keep
// μ̃·H* and (μ̃·∇²f(s))⁻¹ across the secant plane, from uᵀH*⁻¹u and vᵀ∇²f⁻¹v (either alone where the
// other is nullptr or fails), or the bound μ̃·‖M‖_F where both are. Never fails.
void primal_dual_scaling(ThreeDimState& st, const Vec3& s, const Vec3& z, const Vec3& g_primal,
                         InverseQuadratic dual_quadratic, InverseQuadratic primal_quadratic);
// The inverse of such a scaling, Hs⁻¹ (Hs⁻¹ s = z, Hs⁻¹ δs = δz), in closed form into st.Hs: the block
// of a direct-x cone, whose x takes s's place and z_x z's. The rank-one term's weight is
// μ̃/(uᵀH*⁻¹u) from inverse_quadratic. False where the construction is ill-conditioned (st.Hs is
// then unchanged).
bool inverse_primal_dual_scaling(ThreeDimState& st, const Vec3& s, const Vec3& z, const Vec3& g_primal,
                                 InverseQuadratic inverse_quadratic);

// Third derivative of −log ψ contracted with (u, v), from ψ, its gradient gψ, Hessian hψ (full
// 3×3, row-major) and the contraction tψ = ∇³ψ[u, v].
Vec3 neg_log_third(double psi, const Vec3& gpsi, const std::array<double, 9>& hpsi, const Vec3& tpsi,
                   const Vec3& u, const Vec3& v);
// out[i] += the third derivative of −c·log(t) at t = x[i], contracted with (u[i], v[i]).
inline void add_neg_log_third(Vec3& out, std::size_t i, double c, double t, const Vec3& u, const Vec3& v) {
  out[i] += -2.0 * c * u[i] * v[i] / (t * t * t);
}

// Terms of a barrier −log(φ − y₂²) with log φ = 2a₀·log y₀ + 2a₁·log y₁ + const, that is
// ∇ log φ = (2a₀/y₀, 2a₁/y₁, 0), evaluated from φ: ψ = φ − y₂², its gradient, Hessian and ∇³ψ[u, v].
struct PowerPsi {
  double psi;
  Vec3 grad;
  std::array<double, 9> hess;  // row-major
};
PowerPsi power_psi(double phi, const Vec3& y, double a0, double a1);
Vec3 power_psi_third(double phi, const Vec3& y, double a0, double a1, const Vec3& u, const Vec3& v);

// Cap of the direct-x correction: η is scaled down so that max |η_i| ≤ 0.5·max |d_i|.
void cap_direct_x_correction(Vec3& eta, const Vec3& d);

[[noreturn]] void unreachable();

// ---- Templates over a kind's kernels ----
// A kernel class K provides, as static functions on the kind's state `C`:
//   dual_terms(C&, z)              writes H_dual and grad_dual at z
//   primal_gradient(const C&, s)   g̃ at s (−g̃ in the dual cone, ∇f*(−g̃) = −s)
//   primal_terms(C&, x)            writes H_primal and grad_primal at x
//   is_primal_interior(const C&, y), is_dual_interior(const C&, y)
//   dual_third(const C&, z, u, v)  ∇³f*(z)[u, v], or zeros where the kind's guards fail
//   primal_third(const C&, x, d)   ∇³f(x)[d, d], or zeros where the guards fail
//   dual_inverse_quadratic         an InverseQuadratic, or nullptr (the weight μ̃·‖M‖_F)
//   primal_inverse_quadratic       uᵀ∇²f(s)⁻¹u likewise, or nullptr

template <class K, class C>
bool update_scaling(C& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy) {
  const Vec3 z3 = exactly3(z, "nonsymmetric cone: z length");
  K::dual_terms(k, z);
  if (strategy == ScalingStrategy::Dual) {
    for (std::size_t i = 0; i < 6; ++i) k.Hs[i] = mu * k.H_dual[i];
  } else {
    const Vec3 s3 = exactly3(s, "nonsymmetric cone: s length");
    const bool matched = !k.bounded_weight;
    primal_dual_scaling(k, s3, z3, K::primal_gradient(k, s), matched ? K::dual_inverse_quadratic : nullptr,
                        matched ? K::primal_inverse_quadratic : nullptr);
  }
  k.z_saved = z3;
  return true;
}

// Direct-x: x in the primal cone, z_x in the dual one. With the PrimalDual strategy, a kind whose
// kernel gives uᵀH*⁻¹u takes the slack cones' primal-dual scaling with x in s's place and z_x in
// z's, inverted (it maps dx to dz_x); otherwise, and where that construction fails, H is μ times
// the primal-barrier Hessian. The primal Hessian alone linearises x's side only: its steps are cut
// short by z_x from the first iteration on, and near an optimum on the boundary of both cones the
// solve stalls where the slack form of the same problem goes on.
template <class K, class C>
bool update_scaling_x(C& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy) {
  const Vec3 x3 = first3(x), zx3 = first3(z_x);
  if (!K::is_primal_interior(k, x3) || !K::is_dual_interior(k, zx3)) return false;
  K::primal_terms(k, x);
  K::dual_terms(k, z_x);
  k.x_saved = exactly3(x, "nonsymmetric cone: x length");
  k.z_saved = exactly3(z_x, "nonsymmetric cone: z_x length");
  k.mu_saved = mu;
  k.x_primal_dual = false;
  if (strategy == ScalingStrategy::PrimalDual && K::dual_inverse_quadratic != nullptr) {
    k.grad_conj = K::primal_gradient(k, x);
    k.x_primal_dual = inverse_primal_dual_scaling(k, x3, zx3, k.grad_conj, K::dual_inverse_quadratic);
    if (k.x_primal_dual) return true;
  }
  for (std::size_t i = 0; i < 6; ++i) k.Hs[i] = mu * k.H_primal[i];
  return true;
}

// Combined-step shift σμ·g − η with η = ½∇³f*(z)[H⁻¹ ds, dz] at the saved z: the second-order
// term of the central path, which the first-order scaling misses for nonsymmetric barriers.
template <class K, class C>
void combined_ds_shift(const C& k, std::span<double> out, std::span<const double> dz, std::span<const double> ds,
                       double sigma_mu) {
  check(out.size() >= 3 && dz.size() >= 3 && ds.size() >= 3, "nonsymmetric cone: correction slices too short");
  Vec3 eta{};
  Vec3 u{};
  if (cholesky_solve3(k.H_dual, first3(ds), u)) {
    const Vec3 t = K::dual_third(k, k.z_saved, u, first3(dz));
    for (std::size_t i = 0; i < 3; ++i) eta[i] = 0.5 * t[i];
  }
  for (std::size_t i = 0; i < 3; ++i) out[i] = sigma_mu * k.grad_dual[i] - eta[i];
}

// Direct-x shift σμ·∇f(x) − η with η = μ⁴·½∇³f(x)[dx, dx] at the saved x, capped by the step size.
// With the inverted primal-dual scaling W = Hs⁻¹ the slack rows' shift σμ·g − η* (η* from the dual
// barrier at z_x, dx in ds's place) enters as W·(σμ·g − η*) = σμ·g̃ − W·η*, since W·g = g̃
// (from Hs δz = δs); dz_x holds the weighted dual step here.
template <class K, class C>
void combined_x_shift(const C& k, std::span<double> out, std::span<const double> dx, std::span<const double> dz_x,
                      double sigma_mu) {
  check(out.size() >= 3 && dx.size() >= 3, "nonsymmetric cone: correction slices too short");
  if (k.x_primal_dual) {
    check(dz_x.size() >= 3, "nonsymmetric cone: correction slices too short");
    Vec3 eta{};
    Vec3 u{};
    if (cholesky_solve3(k.H_dual, first3(dx), u)) {
      const Vec3 t = K::dual_third(k, k.z_saved, u, first3(dz_x));
      for (std::size_t i = 0; i < 3; ++i) eta[i] = 0.5 * t[i];
    }
    const Vec3 w_eta = sym3_mul(k.Hs, eta);
    for (std::size_t i = 0; i < 3; ++i) out[i] = sigma_mu * k.grad_conj[i] - w_eta[i];
    return;
  }
  const Vec3 d = first3(dx);
  const Vec3 t = K::primal_third(k, k.x_saved, d);
  const double mu4 = k.mu_saved * k.mu_saved * k.mu_saved * k.mu_saved;
  Vec3 eta{};
  for (std::size_t i = 0; i < 3; ++i) eta[i] = mu4 * 0.5 * t[i];
  cap_direct_x_correction(eta, d);
  for (std::size_t i = 0; i < 3; ++i) out[i] = sigma_mu * k.grad_primal[i] - eta[i];
}

// Backtracks a from alpha_max by the settings' factor until y + a·dy passes the interior test;
// below the floor the step is 0.
template <class Test>
double backtrack(std::span<const double> y, std::span<const double> dy, double alpha_max,
                 const StepSearchSettings& settings, Test&& interior) {
  check_eq(y.size(), 3u, "nonsymmetric step length: slice length");
  check_eq(dy.size(), 3u, "nonsymmetric step length: step length");
  double a = alpha_max;
  for (;;) {
    const Vec3 t{y[0] + a * dy[0], y[1] + a * dy[1], y[2] + a * dy[2]};
    if (interior(t)) return a;
    a *= settings.backtrack_step;
    if (a < settings.min_terminate_step) return 0.0;
  }
}

template <class K, class C>
StepPair step_length(const C& k, std::span<const double> dz, std::span<const double> ds, std::span<const double> z,
                     std::span<const double> s, double alpha_max, const StepSearchSettings& settings) {
  const double az = backtrack(z, dz, alpha_max, settings, [&](const Vec3& y) { return K::is_dual_interior(k, y); });
  const double as = backtrack(s, ds, alpha_max, settings, [&](const Vec3& y) { return K::is_primal_interior(k, y); });
  return {az, as};
}

}  // namespace nonsym3
}  // namespace quorix::cones
