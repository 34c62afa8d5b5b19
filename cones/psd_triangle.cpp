// cones/psd_triangle.cpp — kernels of the positive-semidefinite triangle cone. Every product of
// order n goes through the dense kernels (BLAS); the per-iteration cost is a few n×n products, two
// Cholesky factorisations and one SVD, plus writing the O(n⁴) packed KKT block.
#include "cones/psd_triangle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/panic.hpp"

namespace quorix::cones {

using linalg::mat_to_svec;
using linalg::svec_diag_index;
using linalg::svec_to_mat;

namespace {

// svec stores each off-diagonal entry times this factor, so the packed writers below use it to
// weight off-diagonal positions and leave diagonal ones unscaled.
constexpr double kSqrt2 = 1.4142135623730951;

// work3 = Mᵀ·work1·M (Rᵀ·X·R maps the dual side into the scaled space).
void inner_congruence(const PsdConeData& d, const DenseMatrix& M) {
  // work1 must already hold the matrix; work2 is clobbered and the result lands in work3, so a
  // caller that still needs work1 or work2 afterwards must copy them first.
  linalg::matmul_nn(d.work2, d.work1, M);
  linalg::matmul_tn(d.work3, M, d.work2);
}

// work3 = M·work1·Mᵀ (R·X·Rᵀ maps back; R⁻¹·X·R⁻ᵀ maps the primal side into the scaled space).
void outer_congruence(const PsdConeData& d, const DenseMatrix& M) {
  // Same scratch contract as inner_congruence: work1 in, work2 clobbered, work3 out.
  linalg::matmul_nt(d.work2, d.work1, M);
  linalg::matmul_nn(d.work3, M, d.work2);
}

// out = svec(Mᵀ·mat(x)·M) (inner) or svec(M·mat(x)·Mᵀ); out may alias x.
void congruence_svec(const PsdConeData& d, std::span<double> out, std::span<const double> x, const DenseMatrix& M,
                     bool inner) {
  // x is read completely into work1 before out is written, which is what lets out alias x
  // (psd_correction_product relies on this).
  svec_to_mat(d.work1, x);
  if (inner) {
    inner_congruence(d, M);
  } else {
    outer_congruence(d, M);
  }
  mat_to_svec(out, d.work3);
}

void write_unit(std::span<double> x, std::size_t n, std::size_t numel) {
  // Writes svec(I): every entry is zeroed first, then only the n diagonal positions are set to 1.
  check_eq(x.size(), numel, "PSD cone: slice length");
  std::fill(x.begin(), x.end(), 0.0);
  for (std::size_t j = 0; j < n; ++j) x[svec_diag_index(j)] = 1.0;
}

}  // namespace

PsdTriangleCone new_psd_triangle_cone(std::size_t n) {
  const std::size_t numel = linalg::triangle_numel(n);
  // Every scratch matrix and vector is sized here once, so the per-iteration kernels work in place
  // on these buffers.
  PsdConeData d{
      .chol_s = DenseMatrix::zeros(n, n),
      .chol_z = DenseMatrix::zeros(n, n),
      .svd = linalg::SvdWorkspace::make(n, n),
      .lambda = std::vector<double>(n, 0.0),
      .lambda_isqrt = std::vector<double>(n, 0.0),
      .R = DenseMatrix::zeros(n, n),
      .Rinv = DenseMatrix::zeros(n, n),
      .Hs = DenseMatrix::zeros(n, n),
      .eig = linalg::SymEigWorkspace::make(n),
      .work1 = DenseMatrix::zeros(n, n),
      .work2 = DenseMatrix::zeros(n, n),
      .work3 = DenseMatrix::zeros(n, n),
      .workvec = std::vector<double>(numel, 0.0),
  };
  return PsdTriangleCone{Boxed<PsdConeData>(std::move(d)), n, numel};
}

std::size_t numel(const PsdTriangleCone& k) { return k.numel; }
std::size_t degree(const PsdTriangleCone& k) { return k.n; }
// The KKT block is the packed upper triangle of a numel×numel matrix; for n = 3, numel is 6 and
// the block holds 21 values.
std::size_t block_size(const PsdTriangleCone& k) { return linalg::triangle_numel(k.numel); }
HBlockShape h_block_shape(const PsdTriangleCone&) { return HBlockShape::PackedTriangle; }
bool equalizes_by_mean(const PsdTriangleCone&) { return true; }

bool update_scaling(PsdTriangleCone& k, std::span<const double> s, std::span<const double> z, double,
                    ScalingStrategy) {
  // mu and the strategy are ignored because the Nesterov–Todd scaling depends only on s and z.
  return psd_update_scaling(*k.data, s, z);
}

bool update_scaling_x(PsdTriangleCone& k, std::span<const double> x, std::span<const double> z_x, double,
                      ScalingStrategy) {
  // The arguments are exchanged on purpose: z_x plays s and x plays z.
  return psd_update_scaling(*k.data, z_x, x);
}

void set_identity_scaling(PsdTriangleCone& k) {
  // lambda and lambda_isqrt keep their last values, so the step-length and step-offset kernels
  // still divide by them.
  k.data->R.set_identity();
  k.data->Rinv.set_identity();
  k.data->Hs.set_identity();
}

void unit_initial_point(const PsdTriangleCone& k, std::span<double> s, std::span<double> z) {
  write_unit(s, k.n, k.numel);
  write_unit(z, k.n, k.numel);
}

Margins cone_margins(const PsdTriangleCone& k, std::span<const double> x) {
  // An empty slice is the order-0 cone; it reports the largest finite margin and no positive mass.
  if (x.empty()) return {kMaxFinite, 0.0};
  const PsdConeData& d = *k.data;
  svec_to_mat(d.work1, x);
  if (!linalg::eigenvalues_sym(d.eig, d.work1)) return {std::numeric_limits<double>::quiet_NaN(), 0.0};
  double margin = std::numeric_limits<double>::infinity();
  double positive_sum = 0.0;
  for (double g : d.eig.w) {
    // margin ends as the smallest eigenvalue, and positive_sum adds up only the strictly positive
    // ones.
    margin = std::fmin(margin, g);
    if (g > 0.0) positive_sum += g;
  }
  return {margin, positive_sum};
}

void add_scaled_unit(const PsdTriangleCone& k, std::span<double> x, double alpha, ConeSide) {
  check_eq(x.size(), k.numel, "PSD cone: slice length");
  // The side is ignored because the cone is self-dual, so the same unit serves both sides.
  for (std::size_t j = 0; j < k.n; ++j) x[svec_diag_index(j)] += alpha;
}

void fill_H_block(const PsdTriangleCone& k, std::span<double> out) {
  check(out.size() == block_size(k), "assertion failed: v.len() == numel");
  const std::size_t n = k.n;
  const std::span<const double> hs = k.data->Hs.data();
  // Hs is stored by columns; this reads entry (a, b). The rows below can have i > c, so both
  // triangles are read.
  const auto h = [&](std::size_t a, std::size_t b) { return hs[a + b * n]; };
  // Column q ↔ (k, l), k <= l, of H = Hs ⊗ₛ Hs; its rows p ↔ (i, j), i <= j, up to p = q.
  std::size_t pos = 0;
  // Columns q ↔ (c, l) run with c ≤ l; inside a column, rows (i, j) with i ≤ j stop at (c, l)
  // itself. For n = 2 this writes 1 + 2 + 3 = 6 values, which matches block_size.
  for (std::size_t l = 0; l < n; ++l) {
    for (std::size_t c = 0; c <= l; ++c) {
      for (std::size_t j = 0; j <= l; ++j) {
        const std::size_t imax = j == l ? c : j;
        for (std::size_t i = 0; i <= imax; ++i) {
          double v;
          if (i == j) {
            // With both pairs on the diagonal the entry is Hs(i, c)²; with only one of them
            // diagonal, a single √2 from svec remains.
            v = c == l ? h(i, c) * h(i, c) : kSqrt2 * h(i, c) * h(i, l);
          } else {
            v = c == l ? kSqrt2 * h(i, c) * h(j, c) : h(i, c) * h(j, l) + h(i, l) * h(j, c);
          }
          out[pos++] = v;
        }
      }
    }
  }
}

void mul_H(const PsdTriangleCone& k, std::span<double> y, std::span<const double> x, std::span<double>) {
  psd_mul_H(*k.data, y, x);
}

void step_s_offset(const PsdTriangleCone& k, std::span<double> out, std::span<const double> ds, std::span<double>,
                   std::span<const double>) {
  psd_step_s_offset(*k.data, out, ds);
}

void affine_ds(const PsdTriangleCone& k, std::span<double> out, std::span<const double>) {
  // The s argument is unused. The result is Λ² on the diagonal, taken from the λ of the last
  // scaling update.
  check_eq(out.size(), k.numel, "PSD cone: affine term length");
  std::fill(out.begin(), out.end(), 0.0);
  const std::vector<double>& lambda = k.data->lambda;
  for (std::size_t j = 0; j < k.n; ++j) out[svec_diag_index(j)] = lambda[j] * lambda[j];
}

void combined_ds_shift(const PsdTriangleCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  psd_correction_product(*k.data, out, dz, ds, sigma_mu);
}

StepPair step_length(const PsdTriangleCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double>, std::span<const double>, double alpha_max, const StepSearchSettings&) {
  // z, s and the search settings are unused; the bound comes only from eigenvalues in the scaled
  // space.
  return psd_step_length(*k.data, dz, ds, alpha_max);
}

double barrier_along_step(const PsdTriangleCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  // Each log det is −∞ outside the cone, so the negated sum is +∞ there.
  return -psd_logdet_along_step(*k.data, s, ds, alpha) - psd_logdet_along_step(*k.data, z, dz, alpha);
}

bool psd_update_scaling(PsdConeData& d, std::span<const double> s, std::span<const double> z) {
  // An empty slice is the order-0 cone, and nothing needs scaling.
  if (s.empty()) return true;
  svec_to_mat(d.work1, s);
  svec_to_mat(d.work2, z);
  // A failed factorisation means mat(s) or mat(z) is not positive definite. R, Rinv and Hs are not
  // touched on this path.
  if (!linalg::cholesky(d.chol_s, d.work1) || !linalg::cholesky(d.chol_z, d.work2)) return false;

  // With chol_zᵀ·chol_s = U·Σ·Vᵀ, R = chol_s·V·Σ^-½ and R⁻¹ = Σ^-½·Uᵀ·chol_zᵀ give
  // Rᵀ·Z·R = R⁻¹·S·R⁻ᵀ = Σ: the Nesterov–Todd scaling with Λ = Σ.
  linalg::matmul_tn(d.work1, d.chol_z, d.chol_s);
  if (!linalg::svd(d.svd, d.work1)) return false;
  const std::size_t n = d.lambda.size();
  check_eq(d.svd.s.size(), n, "PSD cone: singular value count");
  for (std::size_t i = 0; i < n; ++i) {
    // Underflowed singular values would make R infinite: an unusable point, not a scaling.
    if (!(d.svd.s[i] > 0.0) || !std::isfinite(d.svd.s[i])) return false;
    d.lambda[i] = d.svd.s[i];
    d.lambda_isqrt[i] = 1.0 / std::sqrt(d.svd.s[i]);
  }
  // R = chol_s·V and R⁻¹ = Uᵀ·chol_zᵀ. The loop then scales column j of R and row j of R⁻¹ by
  // λ_j^-½.
  linalg::matmul_nt(d.R, d.chol_s, d.svd.vt);
  linalg::matmul_tt(d.Rinv, d.svd.u, d.chol_z);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      d.R(i, j) *= d.lambda_isqrt[j];
      d.Rinv(j, i) *= d.lambda_isqrt[j];
    }
  }
  // syrk fills only the upper triangle, so the loop mirrors it; fill_H_block reads Hs below the
  // diagonal as well.
  linalg::syrk_upper(d.Hs, d.R, 1.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < j; ++i) d.Hs(j, i) = d.Hs(i, j);
  return true;
}

StepPair psd_step_length(const PsdConeData& d, std::span<const double> dz, std::span<const double> ds,
                         double alpha_max) {
  // z + α·dz ⪰ 0  ⇔  Λ + α·Rᵀ·dZ·R ⪰ 0  ⇔  I + α·Λ^-½·(Rᵀ·dZ·R)·Λ^-½ ⪰ 0; s alike with R⁻¹.
  congruence_svec(d, d.workvec, dz, d.R, /*inner=*/true);
  const double alpha_z = psd_min_eigenvalue(d, d.workvec, alpha_max);
  // workvec is reused, which is safe because alpha_z has already been taken from the first
  // congruence.
  congruence_svec(d, d.workvec, ds, d.Rinv, /*inner=*/false);
  const double alpha_s = psd_min_eigenvalue(d, d.workvec, alpha_max);
  return {alpha_z, alpha_s};
}

double psd_min_eigenvalue(const PsdConeData& d, std::span<const double> dir, double alpha_max) {
  // An empty direction is the order-0 cone and imposes no bound.
  if (dir.empty()) return alpha_max;
  svec_to_mat(d.work1, dir);
  const std::size_t n = d.lambda_isqrt.size();
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t a = 0; a < n; ++a) d.work1(a, b) *= d.lambda_isqrt[a] * d.lambda_isqrt[b];
  if (!linalg::eigenvalues_sym(d.eig, d.work1)) return 0.0;
  double gamma = std::numeric_limits<double>::infinity();
  for (double g : d.eig.w) gamma = std::fmin(gamma, g);
  // For example γ = −4 allows α up to 0.25, then capped by alpha_max; γ ≥ 0 keeps the cone for
  // every step.
  return gamma < 0.0 ? std::fmin(alpha_max, -1.0 / gamma) : alpha_max;
}

double psd_logdet_along_step(const PsdConeData& d, std::span<const double> p, std::span<const double> q,
                             double alpha) {
  check_eq(p.size(), q.size(), "PSD log-det: p and q lengths");
  check_eq(p.size(), d.workvec.size(), "PSD log-det: p and work lengths");
  for (std::size_t i = 0; i < p.size(); ++i) d.workvec[i] = p[i] + alpha * q[i];
  svec_to_mat(d.work1, d.workvec);
  // log det = 2·Σ log L_jj. For diag(4, 9), L = diag(2, 3) and the result is 2(log 2 + log 3) =
  // log 36.
  if (!linalg::cholesky(d.work2, d.work1)) return -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (std::uint64_t j = 0; j < d.work2.nrows(); ++j) sum += std::log(d.work2(j, j));
  return 2.0 * sum;
}

void psd_mul_H(const PsdConeData& d, std::span<double> y, std::span<const double> x) {
  // First forms Rᵀ·X·R, then R·(…)·Rᵀ, which is Hs·X·Hs because Hs = R·Rᵀ.
  congruence_svec(d, d.workvec, x, d.R, /*inner=*/true);
  congruence_svec(d, y, d.workvec, d.R, /*inner=*/false);
}

void psd_step_s_offset(const PsdConeData& d, std::span<double> out, std::span<const double> ds) {
  svec_to_mat(d.work1, ds);
  const std::size_t n = d.lambda.size();
  check_eq(d.work1.nrows(), n, "PSD step offset: order");
  // X solves Λ·X + X·Λ = 2·mat(ds), that is λ∘X = ds in the scaled space.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) d.work1(i, j) *= 2.0 / (d.lambda[i] + d.lambda[j]);
  // Maps the scaled solution back with R, leaving R·X·Rᵀ in work3.
  outer_congruence(d, d.R);
  mat_to_svec(out, d.work3);
}

void psd_correction_product(const PsdConeData& d, std::span<double> out, std::span<double> a, std::span<double> b,
                            double sigma_mu) {
  // a and b are replaced in place, which congruence_svec allows because it reads its input fully
  // before writing.
  congruence_svec(d, a, a, d.R, /*inner=*/true);      // W·dz
  congruence_svec(d, b, b, d.Rinv, /*inner=*/false);  // W⁻ᵀ·ds
  svec_to_mat(d.work1, a);
  svec_to_mat(d.work2, b);
  // Only the upper triangle of work3 is filled, which is enough because the packing below reads i
  // ≤ j alone.
  linalg::syr2k_upper(d.work3, d.work2, d.work1, 0.5);  // ½(B·A + A·B)
  const std::size_t n = d.work3.nrows();
  check(out.size() >= linalg::triangle_numel(n), "PSD correction: output shorter than the packed triangle");
  std::size_t pos = 0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) out[pos++] = kSqrt2 * d.work3(i, j);
    // Packs column by column with √2 on off-diagonals and subtracts σμ from each diagonal, which
    // is subtracting σμ·svec(I).
    out[pos++] = d.work3(j, j) - sigma_mu;
  }
}

}  // namespace quorix::cones
