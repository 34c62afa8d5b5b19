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
  std::vector<double> lambda;  // ascending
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

// svec((q_a·q_bᵀ + q_b·q_aᵀ)/√2) for a ≠ b, svec(q_a·q_aᵀ) for a = b: unit vectors, orthogonal over pairs.
void eigen_pair_vector(const DenseMatrix& Q, std::size_t k, std::size_t a, std::size_t b, double* out) {
  constexpr double kSqrt2 = 1.4142135623730951;
  std::size_t pos = 0;
  if (a == b) {
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < j; ++i) out[pos++] = kSqrt2 * Q(i, a) * Q(j, a);
      out[pos++] = Q(j, a) * Q(j, a);
    }
    return;
  }
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < j; ++i) out[pos++] = Q(i, a) * Q(j, b) + Q(i, b) * Q(j, a);
    out[pos++] = kSqrt2 * Q(j, a) * Q(j, b);
  }
}

}  // namespace

ConeDerivativeBlock projection_derivative_exact(const PSDTriangleConeT& spec, std::span<const double> v) {
  return dense_jacobian(eigen_of_svec(v, spec.n), spec.n);
}

ConeDerivativeBlock projection_derivative_factored(const PSDTriangleConeT& spec, std::span<const double> v) {
  const std::size_t k = spec.n;
  const std::size_t p = linalg::triangle_numel(k);
  Eigen e = eigen_of_svec(v, k);
  const std::vector<double>& l = e.lambda;
  std::size_t nonneg = 0;
  for (double x : l) nonneg += x >= 0.0 ? 1 : 0;
  const std::size_t neg = k - nonneg;
  // Pairs touching the side that is kept: D's terms (nonnegative side) or I − D's (negative side).
  const std::size_t terms_nonneg = linalg::triangle_numel(nonneg) + nonneg * neg;
  const std::size_t terms_neg = linalg::triangle_numel(neg) + nonneg * neg;
  const bool complement = terms_neg < terms_nonneg;
  const std::size_t terms = complement ? terms_neg : terms_nonneg;
  if (4 * terms > p) return dense_jacobian(e, k);
  LowRankBlock out;
  out.dim = p;
  out.diag.assign(p, complement ? 1.0 : 0.0);
  out.coeff.reserve(terms);
  out.vectors.reserve(terms * p);
  for (std::size_t b = 0; b < k; ++b) {
    for (std::size_t a = 0; a <= b; ++a) {
      const bool touches = complement ? (l[a] < 0.0 || l[b] < 0.0) : (l[a] >= 0.0 || l[b] >= 0.0);
      if (!touches) continue;
      const double w = divided_difference(l, a, b);
      const double c = complement ? -(1.0 - w) : w;
      if (c == 0.0) continue;
      out.coeff.push_back(c);
      out.vectors.resize(out.vectors.size() + p);
      eigen_pair_vector(e.Q, k, a, b, out.vectors.data() + out.vectors.size() - p);
    }
  }
  return out;
}

}  // namespace quorix::cones
