// diff/gradient_assembly.cpp — homogeneous column, right-hand side and gradient read-back.
#include "diff/gradient_assembly.hpp"

#include "core/panic.hpp"

namespace quorix::diff {

// Computes P̂x̂ once and reuses it for both the column entries and the quadratic term x̂ᵀP̂x̂. For
// example, P̂x̂ = [2] and q = [1] give col_x = [−5].
EmbeddingColumn build_embedding_column(const linalg::CscMatrix& P, std::span<const double> q,
                                       std::span<const double> b, std::span<const double> x) {
  const std::size_t n = P.n;
  check_eq(q.size(), n, "embedding column: len(q)");
  check_eq(x.size(), n, "embedding column: len(x)");
  EmbeddingColumn e;
  std::vector<double> Px(n, 0.0);
  linalg::csc_sym_mul_vec(P, Px, x, 1.0, 0.0);
  e.col_x.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    e.col_x[i] = -2.0 * Px[i] - q[i];
    e.xPx += x[i] * Px[i];
  }
  e.col_z.resize(b.size());
  // col_z takes its length from b, which is not checked against any other input.
  for (std::size_t i = 0; i < b.size(); ++i) e.col_z[i] = -b[i];
  return e;
}

std::vector<double> assemble_backward_rhs(std::span<const double> dx, std::span<const double> dz,
                                          std::span<const double> ds, std::span<const double> dzx,
                                          std::span<const double> x, std::span<const double> s,
                                          std::span<const double> z, std::span<const double> zx,
                                          std::span<const std::size_t> flat_indices) {
  const std::size_t n = x.size(), m = z.size(), L = flat_indices.size();
  check_eq(dx.size(), n, "backward rhs: len(dx)");
  check(dz.size() == m && ds.size() == m && s.size() == m, "backward rhs: row vector lengths");
  check(dzx.size() == L && zx.size() == L, "backward rhs: direct-x lengths");
  // The layout of g is dx, then dz + ds, then −ds, then dz_x, then a last entry at index T. For
  // example, n = 3, m = 2 and L = 1 give T = 8, so g has 9 entries.
  const std::size_t T = n + 2 * m + L;
  std::vector<double> g(T + 1, 0.0);
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = dx[i];
    dot += dx[i] * x[i];
  }
  for (std::size_t i = 0; i < m; ++i) {
    g[n + i] = dz[i] + ds[i];
    g[n + m + i] = -ds[i];
    dot += dz[i] * z[i] + ds[i] * s[i];
  }
  for (std::size_t k = 0; k < L; ++k) {
    // An index at or beyond n stops the call here, before g is written out of range.
    check(flat_indices[k] < n, "backward rhs: direct-x index beyond n");
    g[n + 2 * m + k] = dzx[k];
    // A direct-x gradient is added to the x row it constrains, so two cones on the same x index
    // both add to that row.
    g[flat_indices[k]] += dzx[k];
    dot += dzx[k] * zx[k];
  }
  // The last entry is minus the sum of each upstream gradient times its point value.
  g[T] = -dot;
  return g;
}

ProblemGradients assemble_gradients(std::span<const double> w, const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                    std::span<const double> x, std::span<const double> z, std::size_t L) {
  const std::size_t n = A.n, m = A.m;
  check(x.size() == n && z.size() == m, "gradient assembly: point lengths");
  const std::size_t T = n + 2 * m + L;
  // w[T] must exist; entries of w after T are ignored.
  check(w.size() > T, "gradient assembly: solution shorter than the system");
  const std::span<const double> rx = w.subspan(0, n);
  const std::span<const double> rz = w.subspan(n, m);
  const double rtau = w[T];

  ProblemGradients out;
  out.dq.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.dq[i] = rtau * x[i] - rx[i];
  out.db.resize(m);
  for (std::size_t i = 0; i < m; ++i) out.db[i] = rz[i] + rtau * z[i];

  // Copying P keeps its pattern, and only nzval is overwritten below.
  out.dP = P;
  for (std::uint64_t j = 0; j < P.n; ++j) {
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      const std::uint64_t i = P.rowval[k];
      const double sym = rtau * x[i] * x[j] - 0.5 * (rx[i] * x[j] + rx[j] * x[i]);
      // An off-diagonal entry stands for two symmetric entries, so it gets twice sym.
      out.dP.nzval[k] = i == j ? sym : 2.0 * sym;
    }
  }
  out.dA = A;
  for (std::uint64_t j = 0; j < A.n; ++j) {
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      const std::uint64_t i = A.rowval[k];
      // dA(i, j) = −(r_x[j]·z[i] + r_z[i]·x[j]).
      out.dA.nzval[k] = -(rx[j] * z[i] + rz[i] * x[j]);
    }
  }
  return out;
}

}  // namespace quorix::diff
