// linalg/dense_decompositions.cpp — see dense_decompositions.hpp.
#include "linalg/dense_decompositions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/panic.hpp"

namespace quorix::linalg {

namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;  // [row][col]

constexpr double kEps52 = 2.220446049250313e-16;    // 2⁻⁵²
constexpr double kJacobiTol = 5.684341886080802e-14;  // 2⁻⁴⁴
constexpr double kOrthoTol = 5.820766091346741e-11;   // 2⁻³⁴
constexpr double kSeparation = 67108864.0;            // 2²⁶
constexpr int kJacobiSteps = 25;

DenseResult fail(DenseLinalgErrorKind kind, std::int32_t info = 0) {
  return Unexpected(DenseLinalgError{kind, info});
}

double sign_of(double v) { return v < 0.0 ? -1.0 : 1.0; }

// A positive finite radicand, else the factorisation fails (NaN included).
bool good_pivot(double v) { return v > 0.0 && std::isfinite(v); }

// The symmetric 2×2 rotation [[c, s], [−s, c]] that diagonalises [[p, off], [off, q]]: the
// diagonal becomes (p − off·t, q + off·t).
struct SymRotation {
  double t, c, s;
};
SymRotation sym2_rotation(double p, double off, double q) {
  if (off == 0.0) return {0.0, 1.0, 0.0};
  const double u = std::fmax(std::fabs(p), std::fabs(q));
  // Equal (or negligible) diagonals: the rotation is by 45 degrees.
  if (u < kEps52 || std::fabs(q - p) < u * kEps52) return {1.0, kInvSqrt2, kInvSqrt2};
  const double theta = (q - p) / (2.0 * off);
  const double theta2 = theta * theta;
  const double t = std::isinf(theta2) ? 0.5 / theta : sign_of(theta) / (std::fabs(theta) + std::sqrt(theta2 + 1.0));
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  return {t, c, t * c};
}

// SVD of [[a, c], [b, d]] (columns (a, b) and (c, d)): the matrix is U·diag(σ1, σ2)·Vᵀ with
// U = [[c1, s1], [−s1, c1]] and V = [[c2, s2], [−s2, c2]]; σ may be negative.
struct Svd2 {
  double c1, s1, c2, s2, sigma1, sigma2;
};
Svd2 svd2_rotation(double a, double b, double c, double d) {
  // A left rotation first makes the matrix symmetric; a symmetric rotation then diagonalises it.
  const double e = std::fabs(a + d), f = std::fabs(b - c);
  const double big = std::fmax(e, f), small = std::fmin(e, f);
  // The zero case (a + d = 0 and b = c) has no preferred rotation; the ratio would be 0/0.
  const double g = big == 0.0 ? 0.0 : big * std::sqrt((small / big) * (small / big) + 1.0);
  const double cs = g == 0.0 ? 1.0 : (a + d) / g;
  const double sn = g == 0.0 ? 0.0 : -(b - c) / g;
  const double off = c * cs - d * sn;
  const double p = a * cs - b * sn;
  const double q = c * sn + d * cs;
  const SymRotation r = sym2_rotation(p, off, q);
  return {cs * r.c - sn * r.s, sn * r.c + cs * r.s, r.c, r.s, p - off * r.t, q + off * r.t};
}

// The off-diagonal pair with the largest weight, preferring (1, 2), then (0, 2), then (0, 1).
std::pair<int, int> pick_pair(double w12, double w02, double w01) {
  if (w12 > w02 && w12 > w01) return {1, 2};
  if (w02 > w01) return {0, 2};
  return {0, 1};
}

double frobenius(const Mat3& a) {
  double sum = 0.0;
  for (const auto& row : a)
    for (double v : row) sum += v * v;
  return std::sqrt(sum);
}

// Two-sided Jacobi SVD of a 3×3 matrix: a = U·diag(s)·Vᵀ, s descending and nonnegative.
void svd3(const Mat3& a0, std::array<double, 3>& s, Mat3& U, Mat3& V) {
  Mat3 a = a0;
  U = Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  V = U;
  // Relative to the matrix's size: a fixed absolute bound would stop at once on the tiny
  // products that scalings meet near the end of a solve.
  const double tol = kJacobiTol * frobenius(a);
  for (int step = 0; step < kJacobiSteps; ++step) {
    const auto [i, j] = pick_pair(std::fabs(a[1][2]) + std::fabs(a[2][1]), std::fabs(a[0][2]) + std::fabs(a[2][0]),
                                  std::fabs(a[0][1]) + std::fabs(a[1][0]));
    if (std::fabs(a[i][j]) + std::fabs(a[j][i]) <= tol) break;
    const Svd2 r = svd2_rotation(a[i][i], a[j][i], a[i][j], a[j][j]);
    // a := U'ᵀ·a·V' on rows and columns i, j.
    for (int k = 0; k < 3; ++k) {
      const double ri = a[i][k], rj = a[j][k];
      a[i][k] = r.c1 * ri - r.s1 * rj;
      a[j][k] = r.s1 * ri + r.c1 * rj;
    }
    for (int k = 0; k < 3; ++k) {
      const double ci = a[k][i], cj = a[k][j];
      a[k][i] = r.c2 * ci - r.s2 * cj;
      a[k][j] = r.s2 * ci + r.c2 * cj;
      const double ui = U[k][i], uj = U[k][j];
      U[k][i] = r.c1 * ui - r.s1 * uj;
      U[k][j] = r.s1 * ui + r.c1 * uj;
      const double vi = V[k][i], vj = V[k][j];
      V[k][i] = r.c2 * vi - r.s2 * vj;
      V[k][j] = r.s2 * vi + r.c2 * vj;
    }
    a[i][j] = a[j][i] = 0.0;
    a[i][i] = r.sigma1;
    a[j][j] = r.sigma2;
  }
  for (int k = 0; k < 3; ++k) {
    s[static_cast<std::size_t>(k)] = a[k][k];
    if (a[k][k] < 0.0) {
      s[static_cast<std::size_t>(k)] = -a[k][k];
      for (auto& row : U) row[static_cast<std::size_t>(k)] = -row[static_cast<std::size_t>(k)];
    }
  }
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return s[static_cast<std::size_t>(x)] > s[static_cast<std::size_t>(y)];
  });
  const std::array<double, 3> s0 = s;
  const Mat3 U0 = U, V0 = V;
  for (std::size_t c = 0; c < 3; ++c) {
    const auto o = static_cast<std::size_t>(order[c]);
    s[c] = s0[o];
    for (std::size_t r = 0; r < 3; ++r) {
      U[r][c] = U0[r][o];
      V[r][c] = V0[r][o];
    }
  }
}

// Jacobi eigen-decomposition of a symmetric 3×3 matrix: a = V·diag(w)·Vᵀ, w ascending.
void jacobi_eig3(const Mat3& a0, std::array<double, 3>& w, Mat3& V) {
  Mat3 a = a0;
  V = Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const double tol = kJacobiTol * frobenius(a);  // relative, as for the SVD above
  for (int step = 0; step < kJacobiSteps; ++step) {
    const auto [p, q] = pick_pair(std::fabs(a[1][2]), std::fabs(a[0][2]), std::fabs(a[0][1]));
    if (std::fabs(a[p][q]) <= tol) break;
    const SymRotation r = sym2_rotation(a[p][p], a[p][q], a[q][q]);
    const double app = a[p][p] - a[p][q] * r.t, aqq = a[q][q] + a[p][q] * r.t;
    const int k = 3 - p - q;  // the third index
    const double akp = a[k][p], akq = a[k][q];
    a[k][p] = a[p][k] = r.c * akp - r.s * akq;
    a[k][q] = a[q][k] = r.s * akp + r.c * akq;
    a[p][q] = a[q][p] = 0.0;
    a[p][p] = app;
    a[q][q] = aqq;
    for (int i = 0; i < 3; ++i) {
      const double vp = V[i][p], vq = V[i][q];
      V[i][p] = r.c * vp - r.s * vq;
      V[i][q] = r.s * vp + r.c * vq;
    }
  }
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return a[x][x] < a[y][y]; });
  const Mat3 V0 = V;
  for (std::size_t c = 0; c < 3; ++c) {
    const auto o = static_cast<std::size_t>(order[c]);
    w[c] = a[o][o];
    for (std::size_t r = 0; r < 3; ++r) V[r][c] = V0[r][o];
  }
}

std::array<double, 3> cross(const std::array<double, 3>& x, const std::array<double, 3>& y) {
  return {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
}
double dot3(const std::array<double, 3>& x, const std::array<double, 3>& y) {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}

// The eigenvector of lambda as the largest cross product of two rows of a − λI, normalised;
// nothing when every cross product is too small to trust.
std::optional<std::array<double, 3>> null_vector(const Mat3& a, double lambda, double scale) {
  Mat3 b = a;
  for (int i = 0; i < 3; ++i) b[i][i] -= lambda;
  std::array<double, 3> best{};
  double best_norm = 0.0;
  for (const auto& [i, j] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
    const auto c = cross(b[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(j)]);
    const double nc = std::sqrt(dot3(c, c));
    if (nc > best_norm) {
      best_norm = nc;
      best = c;
    }
  }
  if (!(best_norm >= kJacobiTol * scale * scale) || best_norm == 0.0) return std::nullopt;
  for (double& v : best) v /= best_norm;
  return best;
}

// Closed-form eigenvalues (trigonometric solution of the characteristic cubic) with eigenvectors
// from cross products, accepted only when the eigenvalues are well separated and the vectors
// check out as orthogonal and invariant; otherwise the Jacobi iteration decides.
void eigen_sym3(const Mat3& a, std::array<double, 3>& w, Mat3& V) {
  const double a00 = a[0][0], a01 = a[0][1], a02 = a[0][2], a11 = a[1][1], a12 = a[1][2], a22 = a[2][2];
  const double m = a00 + a11 + a22;
  const double c1 = a00 * a11 + a00 * a22 + a11 * a22 - a01 * a01 - a02 * a02 - a12 * a12;
  const double c0 = a22 * a01 * a01 + a11 * a02 * a02 + a00 * a12 * a12 - a00 * a11 * a22 - 2.0 * a02 * a01 * a12;
  const double p = m * m - 3.0 * c1;
  const double q = m * (p - 1.5 * c1) - 13.5 * c0;
  const double phi = std::atan2(std::sqrt(std::fabs(27.0 * (0.25 * c1 * c1 * (p - c1) + c0 * (q + 6.75 * c0)))), q) / 3.0;
  const double c = std::sqrt(std::fabs(p)) * std::cos(phi);
  const double s = 0.5773502691896258 * std::sqrt(std::fabs(p)) * std::sin(phi);
  std::array<double, 3> lam{(m - c) / 3.0 - s, (m - c) / 3.0 + s, (m - c) / 3.0 + c};
  std::sort(lam.begin(), lam.end());

  const double scale = std::fmax(std::fabs(lam[0]), std::fabs(lam[2]));
  const double gap = std::fmin(lam[1] - lam[0], lam[2] - lam[1]);
  bool ok = std::isfinite(scale) && scale > 0.0 && gap > 0.0 && scale <= kSeparation * gap;
  std::optional<std::array<double, 3>> v0, v2;
  if (ok) {
    v0 = null_vector(a, lam[0], scale);
    v2 = null_vector(a, lam[2], scale);
    ok = v0 && v2 && std::fabs(dot3(*v0, *v2)) <= kOrthoTol;
  }
  if (ok) {
    const auto v1 = cross(*v2, *v0);
    std::array<double, 3> av1{};
    for (std::size_t i = 0; i < 3; ++i) av1[i] = dot3(a[i], v1);
    ok = std::fabs(dot3(*v0, av1)) <= kOrthoTol * scale && std::fabs(dot3(*v2, av1)) <= kOrthoTol * scale;
    if (ok) {
      w = lam;
      for (std::size_t i = 0; i < 3; ++i) {
        V[i][0] = (*v0)[i];
        V[i][1] = v1[i];
        V[i][2] = (*v2)[i];
      }
      return;
    }
  }
  jacobi_eig3(a, w, V);
}

Mat3 load3(const DenseMatrix& A, bool symmetric_upper) {
  Mat3 a{};
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j)
      a[i][j] = symmetric_upper ? A(std::min(i, j), std::max(i, j)) : A(i, j);
  return a;
}

// Grows a LAPACK buffer to the optimum a workspace query returned; never shrinks.
template <class T>
void grow_to(std::vector<T>& buf, double optimum) {
  check(optimum >= 0.0 && optimum <= static_cast<double>(std::numeric_limits<blas_int>::max()),
        "integer conversion failed: LAPACK workspace size does not fit a 32-bit integer");
  const auto want = static_cast<std::size_t>(optimum);
  if (buf.size() < want) buf.resize(want);
  if (buf.empty()) buf.resize(1);
}

DenseResult eigen_dispatch(SymEigWorkspace& ws, DenseMatrix& A, bool vectors) {
  if (!A.is_square() || A.nrows() != ws.n || ws.w.size() != ws.n) return fail(DenseLinalgErrorKind::IncompatibleDimension);
  const std::uint64_t n = ws.n;
  if (vectors && !ws.z) ws.z = DenseMatrix::zeros(n, n);
  if (n == 0) return {};
  if (n == 1) {
    ws.w[0] = A(0, 0);
    if (vectors) (*ws.z)(0, 0) = 1.0;
    return {};
  }
  if (n == 2) {
    const double a = A(0, 0), b = A(0, 1), c = A(1, 1);
    const SymRotation r = sym2_rotation(a, b, c);
    const double l1 = a - b * r.t, l2 = c + b * r.t;
    ws.w[0] = std::fmin(l1, l2);
    ws.w[1] = std::fmax(l1, l2);
    if (vectors) {
      DenseMatrix& z = *ws.z;
      const bool in_order = l1 < l2;
      const std::uint64_t c1 = in_order ? 0 : 1, c2 = in_order ? 1 : 0;
      z(0, c1) = r.c;
      z(1, c1) = -r.s;
      z(0, c2) = r.s;
      z(1, c2) = r.c;
    }
    return {};
  }
  if (n == 3) {
    std::array<double, 3> w{};
    Mat3 V{};
    eigen_sym3(load3(A, true), w, V);
    std::copy(w.begin(), w.end(), ws.w.begin());
    if (vectors) {
      for (std::uint64_t i = 0; i < 3; ++i)
        for (std::uint64_t j = 0; j < 3; ++j) (*ws.z)(i, j) = V[i][j];
    }
    return {};
  }
  return ws.compute(A, vectors ? 'V' : 'N');
}

// Writes a closed-form SVD into the workspace: u(i, c) = U(i, c), vt(c, i) = V(i, c).
template <std::size_t N, class UAt, class VAt>
void store_svd(SvdWorkspace& ws, const std::array<double, N>& s, UAt u_at, VAt v_at) {
  for (std::size_t c = 0; c < N; ++c) {
    ws.s[c] = s[c];
    for (std::size_t i = 0; i < N; ++i) {
      ws.u(i, c) = u_at(i, c);
      ws.vt(c, i) = v_at(i, c);
    }
  }
}

}  // namespace

std::string DenseLinalgError::debug_text() const {
  switch (kind) {
    case DenseLinalgErrorKind::IncompatibleDimension: return "IncompatibleDimension";
    case DenseLinalgErrorKind::Eigen: return "Eigen(" + std::to_string(info) + ")";
    case DenseLinalgErrorKind::SVD: return "SVD(" + std::to_string(info) + ")";
    case DenseLinalgErrorKind::Cholesky: return "Cholesky(" + std::to_string(info) + ")";
    case DenseLinalgErrorKind::LU: return "LU(" + std::to_string(info) + ")";
  }
  return "Unknown";
}

DenseResult cholesky(DenseMatrix& L, const DenseMatrix& A) {
  if (!A.is_square() || !L.is_square() || L.nrows() != A.nrows()) {
    return fail(DenseLinalgErrorKind::IncompatibleDimension);
  }
  const std::uint64_t n = A.nrows();
  const auto bad = [] { return fail(DenseLinalgErrorKind::Cholesky, 1); };
  if (n <= 3) {
    // Closed forms; every radicand is tested with good_pivot, so NaN input fails as well.
    if (n == 0) return {};
    if (!good_pivot(A(0, 0))) return bad();
    const double l00 = std::sqrt(A(0, 0));
    L(0, 0) = l00;
    if (n == 1) return {};
    const double l10 = A(0, 1) / l00;
    const double d1 = A(1, 1) - l10 * l10;
    if (!good_pivot(d1)) return bad();
    const double l11 = std::sqrt(d1);
    L(1, 0) = l10;
    L(1, 1) = l11;
    if (n == 2) return {};
    const double l20 = A(0, 2) / l00;
    const double l21 = (A(1, 2) - l10 * l20) / l11;
    const double d2 = A(2, 2) - l20 * l20 - l21 * l21;
    if (!good_pivot(d2)) return bad();
    L(2, 0) = l20;
    L(2, 1) = l21;
    L(2, 2) = std::sqrt(d2);
    return {};
  }
  for (std::uint64_t c = 0; c < n; ++c)
    for (std::uint64_t r = c; r < n; ++r) L(r, c) = A(c, r);
  char uplo = 'L';
  blas_int nn = to_blas_int(n), lda = nn, info = 0;
  lapack().dpotrf(&uplo, &nn, L.data().data(), &lda, &info);
  if (info != 0) return fail(DenseLinalgErrorKind::Cholesky, info);
  // A NaN anywhere in the lower triangle reaches a later pivot; not every LAPACK tests for it.
  for (std::uint64_t j = 0; j < n; ++j) {
    if (!good_pivot(L(j, j))) return fail(DenseLinalgErrorKind::Cholesky, to_blas_int(j + 1));
  }
  return {};
}

SvdWorkspace SvdWorkspace::make(std::uint64_t m, std::uint64_t n) {
  const std::uint64_t k = std::min(m, n);
  SvdWorkspace ws;
  ws.s.assign(k, 0.0);
  ws.u = DenseMatrix::zeros(m, k);
  ws.vt = DenseMatrix::zeros(k, n);
  return ws;
}

DenseResult SvdWorkspace::compute(DenseMatrix& A) {
  // LAPACK's iterations need not end on a NaN or an infinity; refused as LAPACK refuses an illegal
  // argument (A is the 4th argument of dgesdd, the 5th of dgesvd).
  for (double v : A.data()) {
    if (!std::isfinite(v)) return fail(DenseLinalgErrorKind::SVD, use_gesvd ? -5 : -4);
  }
  if (work.empty()) work.assign(1, 1.0);
  if (iwork.empty()) iwork.assign(1, 1);
  const std::uint64_t k = s.size();
  blas_int mm = to_blas_int(A.nrows()), nn = to_blas_int(A.ncols()), kk = to_blas_int(k);
  if (mm == 0 || nn == 0) return {};
  blas_int lda = mm, ldu = mm, ldvt = std::max<blas_int>(kk, 1), lwork = -1, info = 0;
  double query = 0.0;
  char job = 'S';
  auto call = [&](double* wk) {
    if (use_gesvd) {
      lapack().dgesvd(&job, &job, &mm, &nn, A.data().data(), &lda, s.data(), u.data().data(), &ldu,
                      vt.data().data(), &ldvt, wk, &lwork, &info);
    } else {
      lapack().dgesdd(&job, &mm, &nn, A.data().data(), &lda, s.data(), u.data().data(), &ldu, vt.data().data(),
                      &ldvt, wk, &lwork, iwork.data(), &info);
    }
  };
  if (!use_gesvd && iwork.size() < 8 * k) iwork.resize(8 * k);
  call(&query);
  if (info != 0) return fail(DenseLinalgErrorKind::SVD, info);
  grow_to(work, query);
  lwork = to_blas_int(work.size());
  call(work.data());
  if (info != 0) return fail(DenseLinalgErrorKind::SVD, info);
  return {};
}

DenseResult svd(SvdWorkspace& ws, DenseMatrix& A) {
  if (A.nrows() != ws.m() || A.ncols() != ws.n()) return fail(DenseLinalgErrorKind::IncompatibleDimension);
  if (!A.is_square() || A.nrows() > 3) return ws.compute(A);
  const std::uint64_t n = A.nrows();
  if (n == 0) return {};
  if (n == 1) {
    const double a = A(0, 0);
    ws.s[0] = std::fabs(a);
    ws.u(0, 0) = a < 0.0 ? -1.0 : 1.0;
    ws.vt(0, 0) = 1.0;
    return {};
  }
  if (n == 2) {
    const Svd2 r = svd2_rotation(A(0, 0), A(1, 0), A(0, 1), A(1, 1));
    const double g1 = sign_of(r.sigma1), g2 = sign_of(r.sigma2);
    // Columns of U and of V; exchanged together when the values come out ascending.
    std::array<std::array<double, 2>, 2> ucol{{{g1 * r.c1, -g1 * r.s1}, {g2 * r.s1, g2 * r.c1}}};
    std::array<std::array<double, 2>, 2> vcol{{{r.c2, -r.s2}, {r.s2, r.c2}}};
    std::array<double, 2> sv{std::fabs(r.sigma1), std::fabs(r.sigma2)};
    if (sv[0] < sv[1]) {
      std::swap(sv[0], sv[1]);
      std::swap(ucol[0], ucol[1]);
      std::swap(vcol[0], vcol[1]);
    }
    store_svd(ws, sv, [&](std::size_t i, std::size_t c) { return ucol[c][i]; },
              [&](std::size_t i, std::size_t c) { return vcol[c][i]; });
    return {};
  }
  std::array<double, 3> s{};
  Mat3 U{}, V{};
  svd3(load3(A, false), s, U, V);
  store_svd(ws, s, [&](std::size_t i, std::size_t c) { return U[i][c]; },
            [&](std::size_t i, std::size_t c) { return V[i][c]; });
  return {};
}

SymEigWorkspace SymEigWorkspace::make(std::uint64_t n) {
  SymEigWorkspace ws;
  ws.w.assign(n, 0.0);
  ws.n = n;
  return ws;
}

DenseResult SymEigWorkspace::compute(DenseMatrix& A, char jobz) {
  // dsyevr's bisection never ends on a NaN: a non-finite entry of the upper triangle it reads is
  // refused as LAPACK refuses an illegal argument (A is its 5th argument).
  for (std::uint64_t j = 0; j < A.ncols(); ++j) {
    for (std::uint64_t i = 0; i <= j && i < A.nrows(); ++i) {
      if (!std::isfinite(A(i, j))) return fail(DenseLinalgErrorKind::Eigen, -5);
    }
  }
  if (jobz == 'V' && !z) z = DenseMatrix::zeros(n, n);
  if (isuppz.empty()) isuppz.assign(2 * n, 0);
  if (work.empty()) work.assign(1, 1.0);
  if (iwork.empty()) iwork.assign(1, 1);
  blas_int nn = to_blas_int(n);
  if (nn == 0) return {};
  char range = 'A', uplo = 'U';
  blas_int lda = nn, ldz = nn, il = 0, iu = 0, found = 0, lwork = -1, liwork = -1, info = 0;
  double vl = 0.0, vu = 0.0, abstol = -1.0;
  double placeholder = 0.0;  // stands for z when no vectors are wanted
  double* zp = jobz == 'V' ? z->data().data() : &placeholder;
  auto call = [&](double* wk, blas_int* iwk) {
    lapack().dsyevr(&jobz, &range, &uplo, &nn, A.data().data(), &lda, &vl, &vu, &il, &iu, &abstol, &found, w.data(),
                    zp, &ldz, isuppz.data(), wk, &lwork, iwk, &liwork, &info);
  };
  double wquery = 0.0;
  blas_int iquery = 0;
  call(&wquery, &iquery);
  if (info != 0) return fail(DenseLinalgErrorKind::Eigen, info);
  grow_to(work, wquery);
  grow_to(iwork, static_cast<double>(iquery));
  lwork = to_blas_int(work.size());
  liwork = to_blas_int(iwork.size());
  call(work.data(), iwork.data());
  if (info != 0) return fail(DenseLinalgErrorKind::Eigen, info);
  return {};
}

DenseResult eigen_sym(SymEigWorkspace& ws, DenseMatrix& A) { return eigen_dispatch(ws, A, true); }
DenseResult eigenvalues_sym(SymEigWorkspace& ws, DenseMatrix& A) { return eigen_dispatch(ws, A, false); }

void jacobi_eigen_sym(DenseMatrix& A, DenseMatrix& V) {
  check(A.nrows() == 4 && A.ncols() == 4 && V.nrows() == 4 && V.ncols() == 4, "jacobi_eigen_sym needs 4×4 matrices");
  constexpr double kTol = 1e-15;
  for (int sweep = 0; sweep < 30; ++sweep) {
    double largest = 0.0;
    for (std::uint64_t q = 1; q < 4; ++q)
      for (std::uint64_t p = 0; p < q; ++p) largest = std::fmax(largest, std::fabs(A(p, q)));
    if (largest < kTol) return;
    for (std::uint64_t p = 0; p < 3; ++p) {
      for (std::uint64_t q = p + 1; q < 4; ++q) {
        const double apq = A(p, q);
        if (std::fabs(apq) < kTol) continue;
        const double theta = (A(q, q) - A(p, p)) / (2.0 * apq);
        const double t = sign_of(theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        A(p, p) -= t * apq;
        A(q, q) += t * apq;
        A(p, q) = A(q, p) = 0.0;
        for (std::uint64_t r = 0; r < 4; ++r) {
          if (r != p && r != q) {
            const double arp = A(r, p), arq = A(r, q);
            A(r, p) = A(p, r) = c * arp - s * arq;
            A(r, q) = A(q, r) = s * arp + c * arq;
          }
          const double vp = V(r, p), vq = V(r, q);
          V(r, p) = c * vp - s * vq;
          V(r, q) = s * vp + c * vq;
        }
      }
    }
  }
}

}  // namespace quorix::linalg
