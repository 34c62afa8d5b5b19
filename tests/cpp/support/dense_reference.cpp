// tests/cpp/support/dense_reference.cpp — dense oracles and generators; see dense_reference.hpp.
#include "dense_reference.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>

namespace quorix::testing {

// Builds a row-major n×n array with entry (i, j) at A[i·n + j]. Each stored entry is added with
// +=, so duplicates accumulate. An off-diagonal entry is also mirrored to (j, i), while a diagonal
// entry is added once. For example, a stored (0, 1) = 3 in a 2×2 sets both A[1] and A[2] to 3. Any
// stored entry below the diagonal throws instead.
std::vector<double> dense_from_upper(const CscMatrix& K) {
  const std::uint64_t n = K.n;
  std::vector<double> A(n * n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      if (i > j) throw std::logic_error("dense_from_upper: entry below the diagonal");
      A[i * n + j] += K.nzval[k];
      if (i != j) A[j * n + i] += K.nzval[k];
    }
  }
  return A;
}

// A and b are taken by value because elimination overwrites both in place. Only an exactly zero
// pivot throws, so a nearly singular A still returns a (possibly huge) x. With n = 0 the result is
// empty.
std::vector<double> dense_lu_solve(std::vector<double> A, std::vector<double> b) {
  const std::size_t n = b.size();
  if (A.size() != n * n) throw std::logic_error("dense_lu_solve: shape");
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      // Partial pivoting picks the row from k down with the largest |A[i][k]|. That row's whole
      // line and its b entry are swapped into row k.
      if (std::fabs(A[i * n + k]) > std::fabs(A[piv * n + k])) piv = i;
    }
    if (piv != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(A[k * n + j], A[piv * n + j]);
      std::swap(b[k], b[piv]);
    }
    const double d = A[k * n + k];
    if (d == 0.0) throw std::runtime_error("dense_lu_solve: singular");
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = A[i * n + k] / d;
      // A zero multiplier leaves row i unchanged, so the update is skipped. The result is
      // identical.
      if (f == 0.0) continue;
      // Columns left of k are already zero in row k, so starting at j = k loses nothing. L is not
      // kept, since only the eliminated b is needed.
      for (std::size_t j = k; j < n; ++j) A[i * n + j] -= f * A[k * n + j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  // Back substitution runs i = n−1 down to 0. The `i-- > 0` form stops without wrapping the
  // unsigned index.
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= A[i * n + j] * x[j];
    x[i] = s / A[i * n + i];
  }
  return x;
}

// Right-looking elimination that never swaps rows or columns, so a zero d[k] yields inf or NaN
// rather than an exception. For example, [[4, 2], [2, 3]] gives d = [4, 3 − 2·2/4] = [4, 2].
std::vector<double> dense_ldl_pivots(std::vector<double> A, std::uint64_t n) {
  std::vector<double> d(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    d[k] = A[k * n + k];
    for (std::uint64_t i = k + 1; i < n; ++i) {
      const double lik = A[i * n + k] / d[k];
      for (std::uint64_t j = k + 1; j < n; ++j) A[i * n + j] -= lik * A[k * n + j];
    }
  }
  return d;
}

// Each stored off-diagonal (i, j) adds K(i,j)·x[j] to y[i] and K(i,j)·x[i] to y[j], which applies
// the full symmetric matrix. x must hold K.n values.
std::vector<double> sym_upper_mul(const CscMatrix& K, std::span<const double> x) {
  std::vector<double> y(K.n, 0.0);
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      if (i > j) throw std::logic_error("sym_upper_mul: entry below the diagonal");
      y[i] += K.nzval[k] * x[j];
      if (i != j) y[j] += K.nzval[k] * x[i];
    }
  }
  return y;
}

// Takes the largest absolute row sum of the full symmetric matrix, counting an off-diagonal entry
// in both row i and row j. For example, upper entries (0,0) = 1, (0,1) = −2, (1,1) = 3 give row
// sums [3, 5] and a norm of 5.
double sym_upper_norm_inf(const CscMatrix& K) {
  std::vector<double> rows(K.n, 0.0);
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      rows[i] += std::fabs(K.nzval[k]);
      if (i != j) rows[j] += std::fabs(K.nzval[k]);
    }
  }
  return norm_inf(rows);
}

double norm_inf(std::span<const double> v) {
  double m = 0.0;
  // std::fmax returns its other argument when one is NaN, so NaN entries do not raise the result.
  // An empty span gives 0.
  for (double a : v) m = std::fmax(m, std::fabs(a));
  return m;
}

// b must hold at least K.n values. Each residual entry subtracts the matching b[i].
double relative_residual(const CscMatrix& K, std::span<const double> x, std::span<const double> b) {
  std::vector<double> r = sym_upper_mul(K, x);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] -= b[i];
  return norm_inf(r) / (sym_upper_norm_inf(K) * norm_inf(x) + norm_inf(b));
}

namespace {

// Assembles an upper triangle from (row, col) → value with row ≤ col.
CscMatrix upper_from_map(std::uint64_t n, const std::map<std::pair<std::uint64_t, std::uint64_t>, double>& e) {
  // The map iterates keys in (row, column) order, so the triplets arrive sorted and without
  // duplicates.
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  for (const auto& [rc, v] : e) {
    rows.push_back(rc.first);
    cols.push_back(rc.second);
    vals.push_back(v);
  }
  return CscMatrix::from_triplets(n, n, std::move(rows), std::move(cols), std::move(vals));
}

KktCase finish(std::uint64_t nx, std::uint64_t nz, const std::map<std::pair<std::uint64_t, std::uint64_t>, double>& e) {
  KktCase c;
  c.nx = nx;
  c.nz = nz;
  c.K = upper_from_map(nx + nz, e);
  c.signs.assign(nx + nz, 1);
  // Rows nx onward are the constraint block, whose pivots are marked negative.
  for (std::uint64_t i = nx; i < nx + nz; ++i) c.signs[i] = -1;
  return c;
}

}  // namespace

// Every draw comes from one generator in a fixed order, so equal arguments reproduce the same
// case. Changing the sequence of draws changes the case produced for every seed.
KktCase random_kkt(std::uint64_t nx, std::uint64_t nz, double density, double delta, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> e;
  // P: random symmetric off-diagonal part made diagonally dominant, hence positive definite.
  std::vector<double> diag(nx, 0.0);
  for (std::uint64_t j = 0; j < nx; ++j) {
    for (std::uint64_t i = 0; i < j; ++i) {
      // The coin is drawn for every pair whether or not an entry is kept, so density does not
      // shift which pairs later draws land on.
      if (coin(rng) < density) {
        const double v = val(rng);
        e[{i, j}] = v;
        diag[i] += std::fabs(v);
        diag[j] += std::fabs(v);
      }
    }
  }
  // Each diagonal is its row's off-diagonal absolute sum times a factor in [1, 2), plus delta.
  // This makes P diagonally dominant. For example, a single 0.5 at (0, 1) with a coin of 0.3 gives
  // a (0, 0) entry of 0.65 + δ.
  for (std::uint64_t j = 0; j < nx; ++j) e[{j, j}] = diag[j] * (1.0 + coin(rng)) + delta;
  // A in the rows below P: column nx + r of the upper triangle holds row r of A.
  for (std::uint64_t r = 0; r < nz; ++r) {
    const std::uint64_t col = nx + r;
    bool any = false;
    for (std::uint64_t j = 0; j < nx; ++j) {
      if (coin(rng) < density) {
        e[{j, col}] = val(rng);
        any = true;
      }
    }
    // A row that drew no entries gets one at a random column, so no row of A is empty.
    if (!any && nx > 0) e[{rng() % nx, col}] = val(rng);
    e[{col, col}] = -delta;
  }
  return finish(nx, nz, e);
}

KktCase laplacian_kkt(std::uint64_t nx, double delta) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> e;
  for (std::uint64_t j = 0; j < nx; ++j) {
    e[{j, j}] = 2.0 + delta;
    if (j > 0) e[{j - 1, j}] = -1.0;
  }
  // For nx = 3 this gives two rows, stored in columns 3 and 4. Row r holds −1 at x_r and +1 at
  // x_{r+1}.
  const std::uint64_t nz = nx > 0 ? nx - 1 : 0;
  for (std::uint64_t r = 0; r < nz; ++r) {
    e[{r, nx + r}] = -1.0;
    e[{r + 1, nx + r}] = 1.0;
    e[{nx + r, nx + r}] = -delta;
  }
  return finish(nx, nz, e);
}

KktCase arrow_kkt(std::uint64_t nx, double delta) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> e;
  // The 0.01·(j mod 7) term keeps the diagonal from being constant.
  for (std::uint64_t j = 0; j < nx; ++j) e[{j, j}] = 1.0 + delta + 0.01 * static_cast<double>(j % 7);
  // Row 0 of A: dense (a budget constraint); rows 1..: x_j − x_{j+1} on a sparse chain.
  const std::uint64_t nz = nx > 1 ? 1 + nx / 2 : 1;
  // Column nx is the dense first constraint row: every x_j has coefficient 1.
  for (std::uint64_t j = 0; j < nx; ++j) e[{j, nx}] = 1.0;
  for (std::uint64_t r = 1; r < nz; ++r) {
    // Row r uses the pair (2(r−1), 2(r−1)+1). For nx = 5, nz = 3 and rows 1 and 2 link x0−x1 and
    // x2−x3.
    const std::uint64_t j = 2 * (r - 1);
    e[{j, nx + r}] = 1.0;
    if (j + 1 < nx) e[{j + 1, nx + r}] = -1.0;
  }
  for (std::uint64_t r = 0; r < nz; ++r) e[{nx + r, nx + r}] = -delta;
  return finish(nx, nz, e);
}

std::vector<double> random_vector(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& a : v) a = val(rng);
  return v;
}

// Q depends only on the seed and on k = lambda.size(). The Gaussian draws happen before lambda is
// read.
std::vector<double> svec_with_eigenvalues(std::span<const double> lambda, std::uint64_t seed) {
  const std::size_t k = lambda.size();
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> q(k, std::vector<double>(k));
  for (std::size_t a = 0; a < k; ++a) {
    for (double& e : q[a]) e = normal(rng);
    for (std::size_t b = 0; b < a; ++b) {
      double d = 0.0;
      for (std::size_t i = 0; i < k; ++i) d += q[a][i] * q[b][i];
      // Projections are taken against the partly reduced q[a] (modified Gram–Schmidt). This leaves
      // the rows q[a] orthonormal, and row a is the eigenvector paired with lambda[a].
      for (std::size_t i = 0; i < k; ++i) q[a][i] -= d * q[b][i];
    }
    double norm = 0.0;
    for (double e : q[a]) norm += e * e;
    for (double& e : q[a]) e /= std::sqrt(norm);
  }
  std::vector<double> v;
  v.reserve(k * (k + 1) / 2);
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i <= j; ++i) {
      double x = 0.0;
      for (std::size_t a = 0; a < k; ++a) x += lambda[a] * q[a][i] * q[a][j];
      // Packing runs column j, then rows i ≤ j. For k = 2 the order is (0,0), (0,1), (1,1), for
      // k(k+1)/2 = 3 values. The √2 on off-diagonal entries makes svec dot products equal the
      // trace inner product.
      v.push_back(i == j ? x : std::sqrt(2.0) * x);
    }
  }
  return v;
}

std::vector<std::vector<double>> dense_scaling_block(const cones::Cone& c) {
  const std::size_t d = cones::numel(c);
  std::vector<std::vector<double>> H(d, std::vector<double>(d));
  std::vector<double> e(d), y(d), work(d);
  // Column j is mul_H applied to the unit vector e_j. The same e, y and work buffers are reused
  // for every column.
  for (std::size_t j = 0; j < d; ++j) {
    std::fill(e.begin(), e.end(), 0.0);
    e[j] = 1.0;
    cones::mul_H(c, y, e, work);
    for (std::size_t i = 0; i < d; ++i) H[i][j] = y[i];
  }
  return H;
}

}  // namespace quorix::testing
