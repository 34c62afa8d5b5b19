#include "chordal/reverse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "chordal/decompose.hpp"
#include "core/panic.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"

namespace quorix::chordal {
namespace {

using linalg::DenseMatrix;

DenseMatrix gather(const DenseMatrix& Y, std::span<const std::uint64_t> rows, std::span<const std::uint64_t> cols) {
  DenseMatrix out = DenseMatrix::zeros(rows.size(), cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j) {
    for (std::size_t i = 0; i < rows.size(); ++i) out(i, j) = Y(rows[i], cols[j]);
  }
  return out;
}

// X = Y_αα⁻¹ · B through the Cholesky factor L (forward, then backward substitution per column).
void cholesky_solve(const DenseMatrix& L, DenseMatrix& B) {
  const std::uint64_t a = L.nrows();
  for (std::uint64_t c = 0; c < B.ncols(); ++c) {
    for (std::uint64_t i = 0; i < a; ++i) {
      double v = B(i, c);
      for (std::uint64_t k = 0; k < i; ++k) v -= L(i, k) * B(k, c);
      B(i, c) = v / L(i, i);
    }
    for (std::uint64_t i = a; i-- > 0;) {
      double v = B(i, c);
      for (std::uint64_t k = i + 1; k < a; ++k) v -= L(k, i) * B(k, c);
      B(i, c) = v / L(i, i);
    }
  }
}

// A separator block's singular value decomposition, taken once for both the choice of inverse and,
// where that falls on the pseudo-inverse, the pseudo-inverse itself.
linalg::SvdWorkspace separator_svd(const DenseMatrix& Yaa) {
  const std::uint64_t a = Yaa.nrows();
  DenseMatrix scratch = Yaa;
  linalg::SvdWorkspace ws = linalg::SvdWorkspace::make(a, a);
  check(linalg::svd(ws, scratch).has_value(), "dual completion: SVD of a separator block failed");
  check(ws.u.nrows() == a && ws.u.ncols() == a && ws.vt.nrows() == a && ws.vt.ncols() == a,
        "dual completion: SVD factors of the wrong shape");
  check(!ws.s.empty(), "dual completion: no singular value");
  return ws;
}

// X = pinv(Y_αα) · B from Y_αα's SVD, ignoring singular values at or below max(|s₀|·ε·|α|, floor).
void pseudo_inverse_solve(const linalg::SvdWorkspace& ws, DenseMatrix& B, double floor) {
  const std::uint64_t a = ws.s.size();
  const double tol = std::fmax(std::abs(ws.s[0]) * 2.220446049250313e-16 * static_cast<double>(a), floor);
  DenseMatrix W = DenseMatrix::zeros(a, B.ncols());
  linalg::matmul_tn(W, ws.u, B);
  for (std::uint64_t i = 0; i < a; ++i) {
    const double inv = std::abs(ws.s[i]) > tol ? 1.0 / std::abs(ws.s[i]) : 0.0;
    for (std::uint64_t c = 0; c < B.ncols(); ++c) W(i, c) *= inv;
  }
  linalg::matmul_tn(B, ws.vt, W);
}

// The eigenvalues of a separator block that its entries do not determine: a block whose entries are
// known only to within `spread` (the largest disagreement of the cliques' copies of one of its
// entries) has its eigenvalues known to within |α|·spread. Below that, dividing by them multiplies the copies'
// disagreement (an interior point's, 1e-9 at the default tolerances) into the completed entries, and
// the completion leaves the cone; 0 where the copies agree.
double separator_noise_floor(std::size_t separator_size, double spread) {
  return static_cast<double>(separator_size) * spread;
}

// Whether the separator block must be inverted only on its determined eigenvalues (above `floor`),
// read from its SVD: some eigenvalue at or below the floor in size. A negative one larger than the
// floor is left to the Cholesky factorisation, which it fails.
bool below_noise_floor(const linalg::SvdWorkspace& svd, double floor) { return svd.s.back() <= floor; }

// X = Y_αα⁻¹ · X: by Cholesky where the block is determined above its noise floor and positive
// definite, otherwise by the pseudo-inverse on its determined eigenvalues.
void separator_solve(const DenseMatrix& Yaa, DenseMatrix& X, double floor) {
  std::optional<linalg::SvdWorkspace> svd;
  if (floor > 0.0) svd = separator_svd(Yaa);
  DenseMatrix L = DenseMatrix::zeros(Yaa.nrows(), Yaa.nrows());
  const bool determined = !svd || !below_noise_floor(*svd, floor);
  if (determined && linalg::cholesky(L, Yaa).has_value()) {
    cholesky_solve(L, X);
    return;
  }
  if (!svd) svd = separator_svd(Yaa);
  pseudo_inverse_solve(*svd, X, floor);
}

// Completes one cone's dual (its packed triangle in z) from its clique blocks: walking from the
// root towards the leaves, each clique's block beyond its separator is filled so that the matrix
// has the largest determinant among the PSD completions (the classical clique-tree recursion).
// `spread`: how far the cliques' copies of each entry disagree, packed like z (empty: they agree).
void complete_cone(const SuperNodeTree& tree, std::span<double> z, std::span<const double> spread) {
  const std::uint64_t N = tree.ordering.size();
  DenseMatrix Z = DenseMatrix::zeros(N, N);
  linalg::svec_to_mat(Z, z);
  DenseMatrix D = DenseMatrix::zeros(N, N);  // the spread of each matrix entry
  if (!spread.empty()) linalg::svec_to_mat(D, spread);
  std::vector<std::uint64_t> iperm(N, kNoParent);
  for (std::uint64_t i = 0; i < N; ++i) {
    check(tree.ordering[i] < N && iperm[tree.ordering[i]] == kNoParent, "dual completion: ordering is no permutation");
    iperm[tree.ordering[i]] = i;
  }
  DenseMatrix Y = DenseMatrix::zeros(N, N);
  DenseMatrix Dy = DenseMatrix::zeros(N, N);
  for (std::uint64_t v = 0; v < N; ++v) {
    for (std::uint64_t u = 0; u < N; ++u) {
      Y(u, v) = Z(tree.ordering[u], tree.ordering[v]);
      Dy(u, v) = std::fabs(D(tree.ordering[u], tree.ordering[v]));
    }
  }
  for (std::uint64_t k = tree.num_cliques - 1; k-- > 0;) {
    const std::uint64_t c = tree.supernode_post[k];
    const VertexSet& sn = tree.supernodes[c];
    const VertexSet& sep = tree.separators[c];
    check(!sn.empty(), "dual completion: empty supernode");
    const std::vector<std::uint64_t> nu(sn.begin(), sn.end());
    const std::vector<std::uint64_t> alpha(sep.begin(), sep.end());
    std::vector<std::uint64_t> eta;
    for (std::uint64_t j = nu.front() + 1; j < N; ++j) {
      if (!sep.contains(j) && !sn.contains(j)) eta.push_back(j);
    }
    if (alpha.empty() || eta.empty()) continue;
    const DenseMatrix Yaa = gather(Y, alpha, alpha);
    DenseMatrix X = gather(Y, alpha, nu);
    const DenseMatrix Yea = gather(Y, eta, alpha);
    const DenseMatrix Daa = gather(Dy, alpha, alpha);
    const double floor =
        separator_noise_floor(alpha.size(), *std::max_element(Daa.data().begin(), Daa.data().end()));
    separator_solve(Yaa, X, floor);
    DenseMatrix Yen = DenseMatrix::zeros(eta.size(), nu.size());
    linalg::matmul_nn(Yen, Yea, X);
    for (std::size_t i = 0; i < eta.size(); ++i) {
      for (std::size_t j = 0; j < nu.size(); ++j) {
        Y(eta[i], nu[j]) = Yen(i, j);
        Y(nu[j], eta[i]) = Yen(i, j);
      }
    }
  }
  for (std::uint64_t j = 0; j < N; ++j) {
    for (std::uint64_t i = 0; i < N; ++i) Z(i, j) = Y(iperm[i], iperm[j]);
  }
  linalg::mat_to_svec(z, Z);
}

}  // namespace

void complete_psd_duals(const ChordalInfo& info, std::span<double> z, std::span<const double> spread) {
  check(spread.empty() || spread.size() == z.size(), "dual completion: one spread per row of z");
  const auto ranges = cone_row_ranges(info.init_cones, 0);
  for (const SuperNodeTree& tree : info.trees) {
    check(tree.cone_index < ranges.size(), "dual completion: cone index out of bounds");
    const auto [start, end] = ranges[tree.cone_index];
    check(end <= z.size(), "dual completion: cone rows beyond z");
    const std::span<double> zc = z.subspan(start, end - start);
    if (!std::all_of(zc.begin(), zc.end(), [](double v) { return std::isfinite(v); })) continue;
    complete_cone(tree, zc, spread.empty() ? spread : spread.subspan(start, end - start));
  }
}

std::vector<std::uint8_t> rows_outside_cliques(const ChordalInfo& info) {
  std::vector<std::uint8_t> outside(info.m, 0);
  const auto ranges = cone_row_ranges(info.init_cones, 0);
  for (const SuperNodeTree& tree : info.trees) {
    check(tree.cone_index < ranges.size(), "rows_outside_cliques: cone index out of bounds");
    const auto [start, end] = ranges[tree.cone_index];
    check(end <= info.m, "rows_outside_cliques: cone rows beyond m");
    std::fill(outside.begin() + static_cast<std::ptrdiff_t>(start), outside.begin() + static_cast<std::ptrdiff_t>(end),
              std::uint8_t{1});
    for (std::uint64_t k = 0; k < tree.num_cliques; ++k) {
      const std::vector<std::uint64_t> v = clique_vertices(tree, k);
      for (std::size_t b = 0; b < v.size(); ++b) {
        for (std::size_t a = 0; a <= b; ++a) {
          const std::uint64_t row = start + v[a] + v[b] * (v[b] + 1) / 2;
          check(row < end, "rows_outside_cliques: clique entry beyond its cone");
          outside[row] = 0;
        }
      }
    }
  }
  return outside;
}

double least_relative_dual_eigenvalue(const ChordalInfo& info, std::span<const double> z) {
  const auto ranges = cone_row_ranges(info.init_cones, 0);
  double least = std::numeric_limits<double>::infinity();
  for (const SuperNodeTree& tree : info.trees) {
    check(tree.cone_index < ranges.size(), "dual eigenvalues: cone index out of bounds");
    const auto [start, end] = ranges[tree.cone_index];
    check(end <= z.size(), "dual eigenvalues: cone rows beyond z");
    const std::span<const double> zc = z.subspan(start, end - start);
    if (!std::all_of(zc.begin(), zc.end(), [](double v) { return std::isfinite(v); }))
      return std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t N = tree.ordering.size();
    DenseMatrix Z = DenseMatrix::zeros(N, N);
    linalg::svec_to_mat(Z, zc);
    linalg::SymEigWorkspace ws = linalg::SymEigWorkspace::make(N);
    if (!linalg::eigenvalues_sym(ws, Z).has_value() || ws.w.empty()) return std::numeric_limits<double>::quiet_NaN();
    const double size = std::fmax(std::fabs(ws.w.front()), std::fabs(ws.w.back()));
    least = std::fmin(least, size == 0.0 ? 0.0 : ws.w.front() / size);
  }
  return least;
}

ReversedIterate reverse_decomposition(const ChordalInfo& info, std::span<const double> x, std::span<const double> s,
                                      std::span<const double> z, std::span<const double> z_x,
                                      std::span<const cones::SupportedConeT> dec_cones, bool compact,
                                      bool complete_dual) {
  ReversedIterate out;
  check(x.size() >= info.n, "reverse_decomposition: decomposed x shorter than n");
  out.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(info.n));
  out.z_x.assign(z_x.begin(), z_x.end());
  out.s.assign(info.m, 0.0);
  out.z.assign(info.m, 0.0);
  // How far the copies of each entry's dual disagree: read only by the completion.
  std::vector<double> spread(complete_dual ? info.m : 0, 0.0);
  check(compact == info.cone_maps.has_value(), "reverse_decomposition: the compact form needs cone maps");
  check(compact != info.H.has_value(), "reverse_decomposition: the standard form needs H");

  if (!compact) {
    const linalg::CscMatrix& H = *info.H;
    check(s.size() >= info.m && z.size() >= info.m, "reverse_decomposition: decomposed slack shorter than m");
    check_eq(s.size() - info.m, H.n, "reverse_decomposition: decomposed slack = m + columns of H");
    linalg::csc_mul_vec(H, out.s, s.subspan(info.m), 0.0);
    linalg::csc_mul_vec(H, out.z, z.subspan(info.m), 0.0);
    // Every copy of an entry carries its whole dual: the mean of the copies is that dual.
    std::vector<double> count(info.m, 0.0);
    for (std::uint64_t p = 0; p < H.nnz(); ++p) count[H.rowval[p]] += H.nzval[p];
    for (std::uint64_t i = 0; i < info.m; ++i) {
      if (count[i] > 1.0) out.z[i] /= count[i];
    }
    for (std::uint64_t j = 0; complete_dual && j < H.n; ++j) {
      for (std::uint64_t p = H.colptr[j]; p < H.colptr[j + 1]; ++p) {
        const std::uint64_t r = H.rowval[p];
        spread[r] = std::fmax(spread[r], std::fabs(H.nzval[p] * z[info.m + j] - out.z[r]));
      }
    }
  } else {
    // Copies of an entry add up to its slack; the last clique in cone order that holds the entry
    // gives its dual (the copies agree at a solution).
    const std::vector<RowOrigin> origin = compact_row_origins(info, dec_cones);
    check(origin.size() <= s.size() && origin.size() <= z.size(), "reverse_decomposition: decomposed rows beyond s");
    for (std::size_t d = 0; d < origin.size(); ++d) {
      const std::uint64_t r = origin[d].row;
      check(r < info.m, "reverse_decomposition: row beyond m");
      out.s[r] += s[d];
      out.z[r] = z[d];
    }
    for (std::size_t d = 0; complete_dual && d < origin.size(); ++d) {
      const std::uint64_t r = origin[d].row;
      spread[r] = std::fmax(spread[r], std::fabs(z[d] - out.z[r]));
    }
  }
  if (complete_dual) complete_psd_duals(info, out.z, spread);
  return out;
}

}  // namespace quorix::chordal
