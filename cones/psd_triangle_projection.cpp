// cones/psd_triangle_projection.cpp — PSD projection and its Jacobian through one symmetric
// eigen-decomposition (the order-k matrices here are small: the Jacobian is dense anyway).
#include "cones/psd_triangle_projection.hpp"

#include <cmath>
#include <string>

#include "core/panic.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"

namespace quorix::cones {

namespace {

using linalg::DenseMatrix;

struct Eigen {
  std::vector<double> lambda;  // ascending as decomposed (projection_derivative_at_pair rereads them)
  DenseMatrix Q;               // eigenvectors as columns
};

Eigen eigen_of_svec(std::span<const double> v, std::size_t k) {
  check(v.size() >= linalg::triangle_numel(k), "PSD derivative: slice shorter than the cone");
  DenseMatrix X = DenseMatrix::zeros(k, k);
  linalg::svec_to_mat(X, v);
  linalg::SymEigWorkspace ws = linalg::SymEigWorkspace::make(k);
  const linalg::DenseResult r = linalg::eigen_sym(ws, X);
  if (!r) panic("Eigval error in PSD derivative: " + r.error().debug_text());
  if (!ws.z) panic("Eigenvectors required for PSD derivative");
  return {ws.w, std::move(*ws.z)};
}

}  // namespace

std::vector<double> psd_projection(std::span<const double> v, std::size_t k) {
  Eigen e = eigen_of_svec(v, k);
  DenseMatrix QL = e.Q;
  for (std::size_t j = 0; j < k; ++j) {
    const double l = std::fmax(e.lambda[j], 0.0);
    for (std::size_t i = 0; i < k; ++i) QL(i, j) *= l;
  }
  DenseMatrix X = DenseMatrix::zeros(k, k);
  linalg::matmul_nt(X, QL, e.Q);
  std::vector<double> out(linalg::triangle_numel(k));
  linalg::mat_to_svec(out, X);
  return out;
}

namespace {

// projection_derivative_at_pair reads an eigenvector on its side alone where the part on the side
// read as zero is at most this share of the cone's size (its largest |λ|): the solve's leftover there
// (6.6e-6 of it in a decomposed banded SDP at the default tolerances, where the optimum's multiplier
// is 0: every gradient 1 to 5 % off read as it was). A larger part leaves the side itself in doubt:
// an answer solved to 1e-6 left parts of 7.6e-5 and 9.4e-5 of the cone's size on two eigenvectors'
// other sides, with slack and multiplier within 2 of each other there; read as it is, its system is
// nearly singular and the pass refuses, read alone it gave gradients 1.7 off. There the point is
// read as it is.
constexpr double kPairLeftover = 1e-5;

// Below this order the dense Jacobian is small enough that its eigenbasis form gains nothing.
constexpr std::size_t kMinFactoredOrder = 8;

// Divided differences of max(·, 0): 1 between two nonnegative eigenvalues, 0 between two
// nonpositive ones, the slope of the chord otherwise.
double divided_difference(const std::vector<double>& l, std::size_t i, std::size_t j) {
  if (i == j) return l[i] >= 0.0 ? 1.0 : 0.0;
  if (l[i] >= 0.0 && l[j] >= 0.0) return 1.0;
  if (l[i] <= 0.0 && l[j] <= 0.0) return 0.0;
  return (std::fmax(l[i], 0.0) - std::fmax(l[j], 0.0)) / (l[i] - l[j]);
}

DenseBlock dense_jacobian(const Eigen& e, std::size_t k) {
  const std::size_t p = linalg::triangle_numel(k);
  const std::vector<double>& l = e.lambda;
  DenseMatrix omega = DenseMatrix::zeros(k, k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) omega(i, j) = divided_difference(l, i, j);
  }
  DenseBlock out{std::vector<double>(p * p, 0.0), p};
  std::vector<double> unit(p, 0.0), column(p, 0.0);
  DenseMatrix E = DenseMatrix::zeros(k, k), EQ = DenseMatrix::zeros(k, k), Y = DenseMatrix::zeros(k, k);
  DenseMatrix ZQt = DenseMatrix::zeros(k, k), W = DenseMatrix::zeros(k, k);
  for (std::size_t q = 0; q < p; ++q) {
    unit[q] = 1.0;
    linalg::svec_to_mat(E, unit);
    unit[q] = 0.0;
    linalg::matmul_nn(EQ, E, e.Q);
    linalg::matmul_tn(Y, e.Q, EQ);  // Qᵀ·E·Q
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < k; ++i) Y(i, j) *= omega(i, j);
    linalg::matmul_nt(ZQt, Y, e.Q);
    linalg::matmul_nn(W, e.Q, ZQt);  // Q·(Ω ∘ Y)·Qᵀ
    linalg::mat_to_svec(column, W);
    for (std::size_t j = 0; j < p; ++j) out.values[j * p + q] = column[j];
  }
  return out;
}

ConeDerivativeBlock factored_jacobian(const Eigen& e, std::size_t k) {
  const std::vector<double>& l = e.lambda;
  std::vector<std::size_t> nonneg, neg;
  for (std::size_t a = 0; a < k; ++a) (l[a] >= 0.0 ? nonneg : neg).push_back(a);
  // D = Σ ω_ab·e_ab·e_abᵀ keeps the pairs touching a nonnegative eigenvalue (ω = 0 between two
  // negative ones); I − D those touching a negative one. The shorter side is kept.
  const bool complement = neg.size() < nonneg.size();
  std::vector<std::size_t>& side = complement ? neg : nonneg;
  const std::size_t r = side.size();
  if (k < kMinFactoredOrder || 4 * r > k) return dense_jacobian(e, k);
  PsdEigenBlock out;
  out.order = k;
  out.dim = linalg::triangle_numel(k);
  out.diag = complement ? 1.0 : 0.0;
  out.Q.resize(k * k);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t i = 0; i < k; ++i) out.Q[i + a * k] = e.Q(i, a);
  }
  std::vector<bool> on_side(k, false);
  for (std::size_t c : side) on_side[c] = true;
  // hᵀ·D·h = Σ over pairs of coeff·(e_abᵀh)², with e_abᵀh = √2·y(a, b) for a ≠ b and y(a, a) on the
  // diagonal. A pair with one end off the side appears once among the y(a, c), with weight 2·coeff;
  // a pair of two side indices twice, y(a, c) = y(c, a), with coeff each.
  out.gamma.assign(k * r, 0.0);
  for (std::size_t c = 0; c < r; ++c) {
    for (std::size_t a = 0; a < k; ++a) {
      const double w = divided_difference(l, a, side[c]);
      const double coeff = complement ? -(1.0 - w) : w;
      out.gamma[a + c * k] = (on_side[a] || a == side[c]) ? coeff : 2.0 * coeff;
    }
  }
  out.side = std::move(side);
  return out;
}

}  // namespace

ConeDerivativeBlock projection_derivative_exact(const PSDTriangleConeT& spec, std::span<const double> v) {
  return dense_jacobian(eigen_of_svec(v, spec.n), spec.n);
}

ConeDerivativeBlock projection_derivative_factored(const PSDTriangleConeT& spec, std::span<const double> v) {
  return factored_jacobian(eigen_of_svec(v, spec.n), spec.n);
}

ConeDerivativeBlock projection_derivative_at_pair(const PSDTriangleConeT& spec, std::span<const double> s,
                                                  std::span<const double> z, bool factored) {
  const std::size_t k = spec.n;
  const std::size_t p = linalg::triangle_numel(k);
  check(s.size() >= p && z.size() >= p, "PSD derivative: slice shorter than the cone");
  std::vector<double> v(p);
  for (std::size_t i = 0; i < p; ++i) v[i] = z[i] - s[i];
  Eigen e = eigen_of_svec(v, k);
  // q_aᵀ·S·q_a for every eigenvector, through S·Q; q_aᵀ·Z·q_a = λ_a + q_aᵀ·S·q_a.
  DenseMatrix S = DenseMatrix::zeros(k, k), SQ = DenseMatrix::zeros(k, k);
  linalg::svec_to_mat(S, s.first(p));
  linalg::matmul_nn(SQ, S, e.Q);
  double size = 0.0;  // the cone's: its largest |λ|
  for (double l : e.lambda) size = std::fmax(size, std::fabs(l));
  for (std::size_t a = 0; a < k; ++a) {
    double sa = 0.0;
    for (std::size_t i = 0; i < k; ++i) sa += e.Q(i, a) * SQ(i, a);
    double& l = e.lambda[a];
    const double za = l + sa;
    const double leftover = l >= 0.0 ? sa : za;  // on the side read as zero
    if (!(std::fabs(leftover) <= kPairLeftover * size)) continue;
    l = l >= 0.0 ? std::fmax(za, l) : std::fmin(-sa, l);
  }
  return factored ? factored_jacobian(e, k) : dense_jacobian(e, k);
}

}  // namespace quorix::cones
