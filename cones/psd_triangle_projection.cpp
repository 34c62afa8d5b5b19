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

ConeDerivativeBlock projection_derivative_exact(const PSDTriangleConeT& spec, std::span<const double> v) {
  const std::size_t k = spec.n;
  const std::size_t p = linalg::triangle_numel(k);
  Eigen e = eigen_of_svec(v, k);
  const std::vector<double>& l = e.lambda;
  // Divided differences of max(·, 0): 1 between two nonnegative eigenvalues, 0 between two
  // nonpositive ones, the slope of the chord otherwise.
  DenseMatrix omega = DenseMatrix::zeros(k, k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      double w;
      if (i == j) w = l[i] >= 0.0 ? 1.0 : 0.0;
      else if (l[i] >= 0.0 && l[j] >= 0.0) w = 1.0;
      else if (l[i] <= 0.0 && l[j] <= 0.0) w = 0.0;
      else w = (std::fmax(l[i], 0.0) - std::fmax(l[j], 0.0)) / (l[i] - l[j]);
      omega(i, j) = w;
    }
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

}  // namespace quorix::cones
