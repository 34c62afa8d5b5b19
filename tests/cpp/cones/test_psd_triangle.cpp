// The PSD triangle cone's kernels on random interior points, orders 1–6 (closed-form and LAPACK
// decompositions): the Nesterov–Todd identities W z = λ = W⁻ᵀ s and H z = s, the packed H block
// against the H·x kernel, barrier derivatives by central differences, step lengths against a
// bisection on positive definiteness, and the pinned edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cones/cone.hpp"
#include "cones/psd_triangle.hpp"
#include "linalg/dense_matrix.hpp"
#include "support/param_name.hpp"
#include "support/system_blas_lapack.hpp"

namespace {

namespace qc = quorix::cones;
using quorix::linalg::DenseMatrix;
using quorix::linalg::mat_to_svec;
using quorix::linalg::svec_to_mat;
using quorix::linalg::triangle_numel;

class PsdCone : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { quorix::testing::publish_system_blas_lapack(); }
  std::size_t n() const { return GetParam(); }
  std::size_t m() const { return triangle_numel(n()); }
};

std::vector<double> svec(const DenseMatrix& A) {
  std::vector<double> v(triangle_numel(A.nrows()));
  mat_to_svec(v, A);
  return v;
}
DenseMatrix mat(const std::vector<double>& v, std::size_t n) {
  DenseMatrix M = DenseMatrix::zeros(n, n);
  svec_to_mat(M, v);
  return M;
}
DenseMatrix mul(const DenseMatrix& A, const DenseMatrix& B) {
  DenseMatrix C = DenseMatrix::zeros(A.nrows(), B.ncols());
  quorix::linalg::matmul_nn(C, A, B);
  return C;
}
DenseMatrix transpose(const DenseMatrix& A) {
  DenseMatrix T = DenseMatrix::zeros(A.ncols(), A.nrows());
  for (std::uint64_t i = 0; i < A.nrows(); ++i)
    for (std::uint64_t j = 0; j < A.ncols(); ++j) T(j, i) = A(i, j);
  return T;
}

// svec of B·Bᵀ + shift·I with B random: positive definite, condition varying with the seed.
std::vector<double> random_interior(std::size_t n, std::mt19937_64& rng, double shift = 0.1) {
  std::normal_distribution<double> d;
  DenseMatrix B = DenseMatrix::zeros(n, n);
  for (double& v : B.data()) v = d(rng);
  DenseMatrix S = mul(B, transpose(B));
  for (std::size_t i = 0; i < n; ++i) S(i, i) += shift;
  return svec(S);
}
std::vector<double> random_vector(std::size_t len, std::mt19937_64& rng) {
  std::normal_distribution<double> d;
  std::vector<double> v(len);
  for (double& x : v) x = d(rng);
  return v;
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double out = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) out = std::fmax(out, std::fabs(a[i] - b[i]));
  return out;
}
double norm_inf(const std::vector<double>& a) { return max_abs_diff(a, std::vector<double>(a.size(), 0.0)); }

// y = H·x for the symmetric matrix whose upper triangle is packed by columns in h.
std::vector<double> packed_mul(const std::vector<double>& h, const std::vector<double>& x) {
  const std::size_t m = x.size();
  std::vector<double> y(m, 0.0);
  std::size_t pos = 0;
  for (std::size_t q = 0; q < m; ++q)
    for (std::size_t p = 0; p <= q; ++p) {
      const double v = h[pos++];
      y[p] += v * x[q];
      if (p != q) y[q] += v * x[p];
    }
  return y;
}

qc::PsdTriangleCone scaled_cone(std::size_t n, const std::vector<double>& s, const std::vector<double>& z) {
  qc::PsdTriangleCone k = qc::new_psd_triangle_cone(n);
  EXPECT_TRUE(qc::update_scaling(k, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  return k;
}

TEST_P(PsdCone, NesterovToddIdentities) {
  std::mt19937_64 rng(100 + n());
  for (int rep = 0; rep < 5; ++rep) {
    const auto s = random_interior(n(), rng), z = random_interior(n(), rng);
    qc::PsdTriangleCone k = scaled_cone(n(), s, z);
    const qc::PsdConeData& d = *k.data;
    const double scale = std::fmax(norm_inf(s), norm_inf(z));
    // Rᵀ·Z·R = R⁻¹·S·R⁻ᵀ = Λ, R·R⁻¹ = I.
    const DenseMatrix wz = mul(transpose(d.R), mul(mat(z, n()), d.R));
    const DenseMatrix ws = mul(d.Rinv, mul(mat(s, n()), transpose(d.Rinv)));
    DenseMatrix L = DenseMatrix::zeros(n(), n());
    for (std::size_t i = 0; i < n(); ++i) L(i, i) = d.lambda[i];
    EXPECT_LT(max_abs_diff(svec(wz), svec(L)), 1e-10 * scale);
    EXPECT_LT(max_abs_diff(svec(ws), svec(L)), 1e-10 * scale);
    EXPECT_LT(max_abs_diff(svec(mul(d.R, d.Rinv)), svec(DenseMatrix::identity(n()))), 1e-10);
    // H·z = s, through the kernel and through the packed block written for the KKT matrix.
    std::vector<double> hz(m()), work(m());
    qc::mul_H(k, hz, z, work);
    EXPECT_LT(max_abs_diff(hz, s), 1e-9 * scale);
    std::vector<double> block(qc::block_size(k));
    qc::fill_H_block(k, block);
    EXPECT_LT(max_abs_diff(packed_mul(block, z), s), 1e-9 * scale);
    const auto x = random_vector(m(), rng);
    std::vector<double> hx(m());
    qc::mul_H(k, hx, x, work);
    EXPECT_LT(max_abs_diff(packed_mul(block, x), hx), 1e-9 * std::fmax(1.0, norm_inf(hx)));
    // The affine term is svec(Λ²) = λ∘λ.
    std::vector<double> aff(m());
    qc::affine_ds(k, aff, s);
    EXPECT_LT(max_abs_diff(aff, svec(mul(L, L))), 1e-12 * scale * scale);
  }
}

TEST_P(PsdCone, StepOffsetAndCorrectionSolveTheirDefiningEquations) {
  std::mt19937_64 rng(200 + n());
  const auto s = random_interior(n(), rng), z = random_interior(n(), rng);
  qc::PsdTriangleCone k = scaled_cone(n(), s, z);
  const qc::PsdConeData& d = *k.data;
  DenseMatrix L = DenseMatrix::zeros(n(), n());
  for (std::size_t i = 0; i < n(); ++i) L(i, i) = d.lambda[i];
  // offset = svec(R·X·Rᵀ) with λ∘X = ds: so λ∘(R⁻¹·mat(offset)·R⁻ᵀ) = ds.
  const auto ds = random_vector(m(), rng);
  std::vector<double> off(m()), work(m());
  qc::step_s_offset(k, off, ds, work, z);
  const DenseMatrix X = mul(d.Rinv, mul(mat(off, n()), transpose(d.Rinv)));
  DenseMatrix jordan = mul(L, X);
  const DenseMatrix xl = mul(X, L);
  for (std::size_t i = 0; i < jordan.data().size(); ++i) jordan.data()[i] = 0.5 * (jordan.data()[i] + xl.data()[i]);
  EXPECT_LT(max_abs_diff(svec(jordan), ds), 1e-9 * std::fmax(1.0, norm_inf(ds)));
  // Mehrotra term: ½(B·A + A·B) − σμ·I with A = Rᵀ·dZ·R, B = R⁻¹·dS·R⁻ᵀ.
  auto a = random_vector(m(), rng), b = random_vector(m(), rng);
  const DenseMatrix A = mul(transpose(d.R), mul(mat(a, n()), d.R));
  const DenseMatrix B = mul(d.Rinv, mul(mat(b, n()), transpose(d.Rinv)));
  DenseMatrix C = mul(B, A);
  const DenseMatrix ab = mul(A, B);
  for (std::size_t i = 0; i < C.data().size(); ++i) C.data()[i] = 0.5 * (C.data()[i] + ab.data()[i]);
  for (std::size_t i = 0; i < n(); ++i) C(i, i) -= 0.25;
  std::vector<double> out(m());
  qc::combined_ds_shift(k, out, a, b, 0.25);
  const double scale = std::fmax(1.0, norm_inf(svec(C)));
  EXPECT_LT(max_abs_diff(out, svec(C)), 1e-9 * scale);
  EXPECT_LT(max_abs_diff(a, svec(A)), 1e-9 * scale);
  EXPECT_LT(max_abs_diff(b, svec(B)), 1e-9 * scale);
}

TEST_P(PsdCone, BarrierDerivativesByCentralDifferences) {
  std::mt19937_64 rng(300 + n());
  const auto s = random_interior(n(), rng, 1.0), z = random_interior(n(), rng, 1.0);
  qc::PsdTriangleCone k = scaled_cone(n(), s, z);
  const qc::PsdConeData& d = *k.data;
  const double h = 1e-4;
  auto logdet = [&](const std::vector<double>& p, const std::vector<double>& q, double t) {
    return qc::psd_logdet_along_step(d, p, q, t);
  };
  // log det is logarithmically homogeneous of degree n: along p itself the first derivative is
  // n and the second −n.
  const double d1 = (logdet(s, s, h) - logdet(s, s, -h)) / (2 * h);
  const double d2 = (logdet(s, s, h) - 2 * logdet(s, s, 0) + logdet(s, s, -h)) / (h * h);
  EXPECT_NEAR(d1, static_cast<double>(n()), 1e-6 * static_cast<double>(n()));
  EXPECT_NEAR(d2, -static_cast<double>(n()), 1e-4 * static_cast<double>(n()));
  // At the scaling point w = svec(R·Rᵀ), the barrier's Hessian maps s to z: its second
  // derivative along s is ⟨s, z⟩ (the packed block is that Hessian's inverse).
  const auto w = svec(d.Hs);
  double sz = 0.0;
  for (std::size_t i = 0; i < m(); ++i) sz += s[i] * z[i];
  const double step = 1e-4 / std::fmax(1.0, norm_inf(s));
  const double f2 = -(logdet(w, s, step) - 2 * logdet(w, s, 0) + logdet(w, s, -step)) / (step * step);
  EXPECT_NEAR(f2, sz, 1e-4 * sz);
  // The solver's barrier along a step is −log det for both sides.
  const auto dz = random_vector(m(), rng), dsv = random_vector(m(), rng);
  EXPECT_DOUBLE_EQ(qc::barrier_along_step(k, z, s, dz, dsv, 0.01), -logdet(s, dsv, 0.01) - logdet(z, dz, 0.01));
}

TEST_P(PsdCone, StepLengthMatchesBisection) {
  std::mt19937_64 rng(400 + n());
  for (int rep = 0; rep < 5; ++rep) {
    const auto s = random_interior(n(), rng), z = random_interior(n(), rng);
    qc::PsdTriangleCone k = scaled_cone(n(), s, z);
    const auto dz = random_vector(m(), rng), dsv = random_vector(m(), rng);
    const double cap = 1e6;
    const qc::StepPair p = qc::step_length(k, dz, dsv, z, s, cap, {});
    // Bisection on "the point still factors": the oracle shares only the Cholesky with the kernel.
    auto boundary = [&](const std::vector<double>& x, const std::vector<double>& dx) {
      double lo = 0.0, hi = cap;
      if (std::isfinite(qc::psd_logdet_along_step(*k.data, x, dx, hi))) return cap;
      for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        (std::isfinite(qc::psd_logdet_along_step(*k.data, x, dx, mid)) ? lo : hi) = mid;
      }
      return lo;
    };
    EXPECT_NEAR(p.alpha_z, boundary(z, dz), 1e-7 * p.alpha_z);
    EXPECT_NEAR(p.alpha_s, boundary(s, dsv), 1e-7 * p.alpha_s);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, PsdCone, ::testing::Values(1, 2, 3, 4, 6), quorix::testing::PrintedName{});

class PsdEdge : public ::testing::Test {
 protected:
  void SetUp() override { quorix::testing::publish_system_blas_lapack(); }
};

TEST_F(PsdEdge, IdentityScalingAndUnitPoint) {
  for (std::size_t n : {2u, 4u}) {
    qc::Cone c = qc::make_cone(qc::PSDTriangleConeT{n});
    const std::size_t m = triangle_numel(n);
    EXPECT_EQ(qc::numel(c), m);
    EXPECT_EQ(qc::degree(c), n);
    EXPECT_EQ(qc::block_size(c), m * (m + 1) / 2);
    EXPECT_EQ(qc::h_block_shape(c), qc::HBlockShape::PackedTriangle);
    qc::set_identity_scaling(c);
    std::vector<double> block(qc::block_size(c));
    qc::fill_H_block(c, block);
    std::size_t pos = 0;
    for (std::size_t q = 0; q < m; ++q)
      for (std::size_t p = 0; p <= q; ++p) EXPECT_EQ(block[pos++], p == q ? 1.0 : 0.0);
    std::mt19937_64 rng(5);
    const auto x = random_vector(m, rng);
    std::vector<double> y(m), work(m);
    qc::mul_H(c, y, x, work);
    EXPECT_LT(max_abs_diff(y, x), 1e-14);
    // s = z = svec(I): λ = 1 and H = I whatever signs the SVD chose.
    std::vector<double> s(m), z(m);
    qc::unit_initial_point(c, s, z);
    EXPECT_EQ(s, svec(DenseMatrix::identity(n)));
    ASSERT_TRUE(qc::update_scaling(c, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
    qc::fill_H_block(c, block);
    pos = 0;
    for (std::size_t q = 0; q < m; ++q)
      for (std::size_t p = 0; p <= q; ++p) EXPECT_NEAR(block[pos++], p == q ? 1.0 : 0.0, 1e-15);
  }
}

TEST_F(PsdEdge, PinnedValues) {
  qc::PsdTriangleCone k = qc::new_psd_triangle_cone(2);
  // Margins of svec(diag(2, −1)).
  const qc::Margins mg = qc::cone_margins(k, std::vector<double>{2, 0, -1});
  EXPECT_DOUBLE_EQ(mg.margin, -1.0);
  EXPECT_DOUBLE_EQ(mg.positive_sum, 2.0);
  // With Λ = I, a direction whose smallest eigenvalue is −2 allows half a unit step.
  std::vector<double> one{1, 0, 1};
  ASSERT_TRUE(qc::update_scaling(k, one, one, 1.0, qc::ScalingStrategy::PrimalDual));
  EXPECT_DOUBLE_EQ(qc::psd_min_eigenvalue(*k.data, std::vector<double>{-2, 0, 3}, 1.0), 0.5);
  EXPECT_EQ(qc::psd_min_eigenvalue(*k.data, std::vector<double>{1, 0, 3}, 1.0), 1.0);
  // log det outside the cone is −∞; order 0 gives 0.
  EXPECT_EQ(qc::psd_logdet_along_step(*k.data, std::vector<double>{1, 0, -1}, std::vector<double>{0, 0, 0}, 1.0),
            -std::numeric_limits<double>::infinity());
  qc::PsdTriangleCone empty = qc::new_psd_triangle_cone(0);
  EXPECT_EQ(qc::psd_logdet_along_step(*empty.data, {}, {}, 1.0), 0.0);
  EXPECT_TRUE(qc::update_scaling(empty, {}, {}, 1.0, qc::ScalingStrategy::PrimalDual));
}

TEST_F(PsdEdge, UnusablePointsFailTheScalingWithoutStopping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n : {2u, 3u, 5u}) {
    qc::PsdTriangleCone k = qc::new_psd_triangle_cone(n);
    const std::vector<double> unit = svec(DenseMatrix::identity(n));
    std::vector<double> bad = unit;
    bad[1] = nan;  // an off-diagonal NaN
    EXPECT_FALSE(qc::update_scaling(k, bad, unit, 1.0, qc::ScalingStrategy::PrimalDual)) << n;
    EXPECT_FALSE(qc::update_scaling(k, unit, bad, 1.0, qc::ScalingStrategy::PrimalDual)) << n;
    std::vector<double> indefinite = unit;
    indefinite[0] = -1.0;
    EXPECT_FALSE(qc::update_scaling(k, indefinite, unit, 1.0, qc::ScalingStrategy::PrimalDual)) << n;
    // The direct-x form exchanges the roles: x stands for z.
    EXPECT_FALSE(qc::update_scaling_x(k, indefinite, unit, 1.0, qc::ScalingStrategy::PrimalDual)) << n;
    EXPECT_TRUE(qc::update_scaling_x(k, unit, unit, 1.0, qc::ScalingStrategy::PrimalDual)) << n;
  }
}

}  // namespace
