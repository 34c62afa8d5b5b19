// diff/cone_reading.cpp — the rows and cones of a reading.
#include "diff/cone_reading.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

#include "core/panic.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"

namespace quorix::diff {

using solver::SolverError;

namespace {

// Whether row a of a cone's block D vanishes together with column a: the rows of a cone inactive at
// the point (s strictly inside, z = 0, D = 0), and the inactive rows of a nonnegative cone.
std::vector<bool> vanishing_rows(const cones::ConeDerivativeBlock& block) {
  // A zero block vanishes on every row and a diagonal block where its entry is 0. A dense block
  // vanishes where row a and column a are both all zero; both are checked, so no symmetric storage
  // is assumed. The sparse forms vanish where the diagonal and every low-rank term's entry at a
  // are 0. A PSD eigenbasis block has one flag for the whole cone, so all its rows get the same
  // answer.
  const std::size_t k = cones::block_order(block);
  std::vector<bool> out(k, false);
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        for (std::size_t a = 0; a < k; ++a) {
          if constexpr (std::is_same_v<B, cones::ZeroBlock>) {
            out[a] = true;
          } else if constexpr (std::is_same_v<B, cones::DiagonalBlock>) {
            out[a] = b.diag[a] == 0.0;
          } else if constexpr (std::is_same_v<B, cones::DenseBlock>) {
            bool zero = true;
            for (std::size_t j = 0; j < k && zero; ++j) {
              zero = b.values[a * k + j] == 0.0 && b.values[j * k + a] == 0.0;
            }
            out[a] = zero;
          } else if constexpr (std::is_same_v<B, cones::SocSparseBlock>) {
            out[a] = b.diag[a] == 0.0 && b.c1 * b.u[a] == 0.0 && b.c2 * b.v[a] == 0.0;
          } else if constexpr (std::is_same_v<B, cones::PsdEigenBlock>) {
            out[a] = b.diag == 0.0 && b.side.empty();  // D = 0: no eigenvalue is nonnegative
          } else {
            out[a] = b.diag[a] == 0.0 && b.left1[a] == 0.0 && b.right1[a] == 0.0 && b.left2[a] == 0.0 &&
                     b.right2[a] == 0.0 && b.sigma * b.w[a] == 0.0;
          }
        }
      },
      block);
  return out;
}

}  // namespace

// Every row of the block must vanish; a block of order 0 counts as vanishing.
bool block_vanishes(const cones::ConeDerivativeBlock& block) {
  const std::vector<bool> rows = vanishing_rows(block);
  return std::all_of(rows.begin(), rows.end(), [](bool r) { return r; });
}

// Rows are concatenated in block order. Entry i is internal row i only when the blocks tile
// exactly m rows, which is checked.
std::vector<bool> vanishing_mask(std::span<const cones::ConeDerivativeBlock> blocks, std::size_t m) {
  std::vector<bool> vanish;
  vanish.reserve(m);
  for (const cones::ConeDerivativeBlock& block : blocks) {
    const std::vector<bool> rows = vanishing_rows(block);
    vanish.insert(vanish.end(), rows.begin(), rows.end());
  }
  check_eq(vanish.size(), m, "backward: blocks tile the rows");
  return vanish;
}

// Each stored entry Â_ij of a vanishing row i moves onto g[j], the x part of the right-hand side:
// an entry 2 with dŝ_i = 3 takes 6 from g[j]. The value is zeroed but stays stored, so the pattern
// still fits any factorisation analysed on it. g must reach past its n x entries.
std::optional<linalg::CscMatrix> eliminate_vanishing_rows(const linalg::CscMatrix& A_in, const std::vector<bool>& vanish,
                                                          std::span<const double> ds, std::vector<double>& g) {
  const std::size_t n = A_in.n;
  check(n < g.size(), "backward: right-hand side shorter than the system");
  // When no row vanishes, the function returns at once without copying Â.
  if (std::find(vanish.begin(), vanish.end(), true) == vanish.end()) return std::nullopt;
  linalg::CscMatrix A = A_in;
  for (std::uint64_t j = 0; j < A.n; ++j) {
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      const std::uint64_t i = A.rowval[k];
      if (!vanish[i]) continue;
      g[j] -= A.nzval[k] * ds[i];
      A.nzval[k] = 0.0;
    }
  }
  return A;
}

// A cone's block within this of the identity (entry by entry) is the identity: the projection's
// derivative is exactly I wherever the point lies inside the dual cone (a cone wholly active, its
// slack ≡ 0 near the answer), and a block computed there differs from it by rounding alone.
constexpr double kIdentityBlockTolerance = 1e-10;

// Each kind is rewritten in its own form, with every low-rank term zeroed rather than removed. The
// PSD block becomes diag 1 with no side, which reads as D = I. A zero block has no branch and is
// left as it is.
void set_identity(cones::ConeDerivativeBlock& block) {
  std::visit(
      [](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, cones::DiagonalBlock>) {
          std::fill(b.diag.begin(), b.diag.end(), 1.0);
        } else if constexpr (std::is_same_v<B, cones::DenseBlock>) {
          std::fill(b.values.begin(), b.values.end(), 0.0);
          for (std::size_t i = 0; i < b.order; ++i) b.values[i * b.order + i] = 1.0;
        } else if constexpr (std::is_same_v<B, cones::SocSparseBlock>) {
          std::fill(b.diag.begin(), b.diag.end(), 1.0);
          std::fill(b.u.begin(), b.u.end(), 0.0);
          std::fill(b.v.begin(), b.v.end(), 0.0);
          b.c1 = b.c2 = 0.0;
        } else if constexpr (std::is_same_v<B, cones::GenPowerSparseBlock>) {
          std::fill(b.diag.begin(), b.diag.end(), 1.0);
          for (std::vector<double>* v : {&b.left1, &b.right1, &b.left2, &b.right2, &b.w})
            std::fill(v->begin(), v->end(), 0.0);
          b.sigma = 0.0;
        } else if constexpr (std::is_same_v<B, cones::PsdEigenBlock>) {
          b.diag = 1.0;
          b.side.clear();
          b.gamma.clear();
        }
      },
      block);
}

// Diagonal entries must lie within 1e-10 of 1 and off-diagonal ones within 1e-10 of 0. For the
// low-rank forms the test bounds |c|·max|u|², or the product of the factors' largest entries,
// which bounds every entry of that term. Empty and zero blocks never pass. For example, a diagonal
// {1 + 5e-11, 1} is snapped to {1, 1}.
bool snap_identity_block(cones::ConeDerivativeBlock& block) {
  auto near_one = [](std::span<const double> d) {
    return std::all_of(d.begin(), d.end(), [](double e) { return std::fabs(e - 1.0) <= kIdentityBlockTolerance; });
  };
  auto largest = [](std::span<const double> v) {
    double out = 0.0;
    for (double e : v) out = std::fmax(out, std::fabs(e));
    return out;
  };
  const bool identity = std::visit(
      [&](const auto& b) -> bool {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, cones::ZeroBlock>) {
          return false;
        } else if constexpr (std::is_same_v<B, cones::DiagonalBlock>) {
          return !b.diag.empty() && near_one(b.diag);
        } else if constexpr (std::is_same_v<B, cones::DenseBlock>) {
          const std::size_t k = b.order;
          if (k == 0) return false;
          for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
              if (!(std::fabs(b.values[i * k + j] - (i == j ? 1.0 : 0.0)) <= kIdentityBlockTolerance)) return false;
            }
          }
          return true;
        } else if constexpr (std::is_same_v<B, cones::SocSparseBlock>) {
          const double u = largest(b.u), v = largest(b.v);
          return !b.diag.empty() && near_one(b.diag) && std::fabs(b.c1) * u * u <= kIdentityBlockTolerance &&
                 std::fabs(b.c2) * v * v <= kIdentityBlockTolerance;
        } else if constexpr (std::is_same_v<B, cones::GenPowerSparseBlock>) {
          const double w = largest(b.w);
          return !b.diag.empty() && near_one(b.diag) &&
                 largest(b.left1) * largest(b.right1) <= kIdentityBlockTolerance &&
                 largest(b.left2) * largest(b.right2) <= kIdentityBlockTolerance &&
                 std::fabs(b.sigma) * w * w <= kIdentityBlockTolerance;
        } else {
          return b.diag == 1.0 && b.side.empty();  // D = I: every eigenvalue nonnegative
        }
      },
      block);
  // A PSD block passes only when it is already exact, so it is not rewritten.
  if (identity && !std::holds_alternative<cones::PsdEigenBlock>(block)) set_identity(block);
  return identity;
}

// The offset o advances by each cone's numel whether or not the cone is marked, so later cones
// keep their rows. snap_identity_block rewrites blocks in place. The loop stops at the shorter of
// specs and blocks, and marks never pass m.
std::vector<bool> identity_rows(std::span<const cones::SupportedConeT> specs,
                                std::span<cones::ConeDerivativeBlock> blocks, std::size_t m) {
  std::vector<bool> rows(m, false);
  std::size_t o = 0;
  for (std::size_t c = 0; c < specs.size() && c < blocks.size(); ++c) {
    const std::size_t k = cones::numel(specs[c]);
    const cones::ConeKind kind = cones::kind(specs[c]);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && snap_identity_block(blocks[c])) {
      for (std::size_t i = o; i < o + k && i < m; ++i) rows[i] = true;
    }
    o += k;
  }
  return rows;
}

// A row is added when its diagonal entry is exactly 1 and |dŝ_i| > 1e8·‖dx̂‖∞: with ‖dx̂‖∞ = 1,
// dŝ_i = 2e8 qualifies and 5e7 does not. When dx̂ is all zero, any nonzero dŝ_i qualifies. Rows
// are only ever set, never cleared, so marks already in `rows` stay.
void add_active_nonnegative_rows(std::span<const cones::SupportedConeT> specs,
                                 std::span<const cones::ConeDerivativeBlock> blocks, std::span<const double> ds,
                                 std::span<const double> dx, std::vector<bool>& rows) {
  double dx_size = 0.0;
  for (double e : dx) dx_size = std::fmax(dx_size, std::fabs(e));
  std::size_t o = 0;
  for (std::size_t c = 0; c < specs.size() && c < blocks.size(); ++c) {
    const auto* diagonal = std::get_if<cones::DiagonalBlock>(&blocks[c]);
    if (cones::kind(specs[c]) == cones::ConeKind::Nonnegative && diagonal != nullptr) {
      for (std::size_t i = 0; i < diagonal->diag.size() && o + i < rows.size(); ++i) {
        if (diagonal->diag[i] == 1.0 && std::fabs(ds[o + i]) > kDominantUpstream * dx_size) rows[o + i] = true;
      }
    }
    o += cones::numel(specs[c]);
  }
}

// No cones and no direct-x cones also gives true.
bool linear_faces(std::span<const cones::SupportedConeT> specs, std::span<const cones::SupportedXConeT> dir_cones) {
  return dir_cones.empty() && std::all_of(specs.begin(), specs.end(), [](const cones::SupportedConeT& c) {
           const cones::ConeKind k = cones::kind(c);
           return k == cones::ConeKind::Zero || k == cones::ConeKind::Nonnegative;
         });
}

// Only the other kinds are tested. blocks must hold an entry for every spec, since blocks[c] is
// read for each c that is tested.
bool others_vanish(std::span<const cones::SupportedConeT> specs, std::span<const cones::ConeDerivativeBlock> blocks) {
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const cones::ConeKind kind = cones::kind(specs[c]);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && !block_vanishes(blocks[c])) return false;
  }
  return true;
}

// A PSD eigenpair read active (on its multiplier's side) whose slack and multiplier are both
// positive and within this factor of each other, in the system's units, may be read on the wrong side.
constexpr double kDoubtfulPairBalance = 1e3;

// Handles each PSD cone of order at least 2; a 1×1 cone has no second eigenpair. It rebuilds S and
// Z from their svec slices and finds the eigenvectors read active. For each one it takes the slack
// q_aᵀSq_a and the multiplier q_aᵀZq_a. The active pair whose two are both positive and nearest
// balance, at most 1e3 apart, is read inactive: za·q_a·q_aᵀ leaves Z while S stays. For example,
// slack 1.8e-5 against multiplier 3.6e-3 is a balance of 200, so that pair is offered.
std::vector<PsdInactiveReading> psd_inactive_readings(std::span<const cones::SupportedConeT> specs,
                                                      std::span<const cones::ConeDerivativeBlock> blocks,
                                                      std::span<const double> s, std::span<const double> z) {
  std::vector<PsdInactiveReading> out;
  std::size_t o = 0;
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const std::size_t len = cones::numel(specs[c]);
    const auto* psd = std::get_if<cones::PSDTriangleConeT>(&specs[c]);
    if (psd == nullptr || psd->n < 2) {
      o += len;
      continue;
    }
    const std::size_t k = psd->n;
    const std::span<const double> s_cone = s.subspan(o, len), z_cone = z.subspan(o, len);
    linalg::DenseMatrix S = linalg::DenseMatrix::zeros(k, k), Z = linalg::DenseMatrix::zeros(k, k);
    linalg::svec_to_mat(S, s_cone);
    linalg::svec_to_mat(Z, z_cone);
    // The eigenvectors of v = z − s (column-major) and those read active (eigenvalue ≥ 0): the
    // eigenbasis block's own where the pass took that form, else from a decomposition here.
    std::vector<double> Q;
    std::vector<std::size_t> active;
    if (const auto* eig = c < blocks.size() ? std::get_if<cones::PsdEigenBlock>(&blocks[c]) : nullptr) {
      Q = eig->Q;
      std::vector<bool> on_side(k, false);
      for (std::size_t a : eig->side) on_side[a] = true;
      const bool side_active = eig->diag == 0.0;  // the side is the nonnegative eigenvalues
      for (std::size_t a = 0; a < k; ++a) {
        // With diag 0 the side lists the active eigenvalues; otherwise it lists the inactive ones,
        // and the complement is active.
        if (on_side[a] == side_active) active.push_back(a);
      }
    } else {
      linalg::DenseMatrix V = linalg::DenseMatrix::zeros(k, k);
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < k; ++i) V(i, j) = Z(i, j) - S(i, j);
      }
      linalg::SymEigWorkspace ws = linalg::SymEigWorkspace::make(k);
      if (!linalg::eigen_sym(ws, V) || !ws.z) {  // nothing to offer; the pass proper reports the failure
        o += len;
        continue;
      }
      Q.resize(k * k);
      for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t i = 0; i < k; ++i) Q[i + a * k] = (*ws.z)(i, a);
        if (ws.w[a] >= 0.0) active.push_back(a);
      }
    }
    // q_aᵀ·S·q_a and q_aᵀ·Z·q_a of the active eigenvectors, through two products with all of them.
    const std::size_t na = active.size();
    linalg::DenseMatrix Qa = linalg::DenseMatrix::zeros(k, na), SQ = linalg::DenseMatrix::zeros(k, na),
                        ZQ = linalg::DenseMatrix::zeros(k, na);
    for (std::size_t col = 0; col < na; ++col) {
      for (std::size_t i = 0; i < k; ++i) Qa(i, col) = Q[i + active[col] * k];
    }
    // With no active eigenvector the products are skipped, the loop below finds nothing, and the
    // cone yields no reading.
    if (na > 0) {
      linalg::matmul_nn(SQ, S, Qa);
      linalg::matmul_nn(ZQ, Z, Qa);
    }
    std::size_t best = k;
    double best_balance = kDoubtfulPairBalance, best_z = 0.0;
    for (std::size_t col = 0; col < na; ++col) {
      double sa = 0.0, za = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        sa += Qa(i, col) * SQ(i, col);
        za += Qa(i, col) * ZQ(i, col);
      }
      // Both quotients must be positive, and a NaN fails too. The balance is the larger over the
      // smaller, so 1 is perfect balance. A tie goes to the later eigenvector, since the test is
      // ≤.
      if (!(sa > 0.0) || !(za > 0.0)) continue;
      const double balance = std::fmax(sa, za) / std::fmin(sa, za);
      if (balance <= best_balance) {
        best = active[col];
        best_balance = balance;
        best_z = za;
      }
    }
    if (best < k) {
      const double* q = Q.data() + best * k;
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < k; ++i) Z(i, j) -= best_z * q[i] * q[j];
      }
      PsdInactiveReading r{o, std::vector<double>(s_cone.begin(), s_cone.end()), std::vector<double>(len),
                           best_balance};
      linalg::mat_to_svec(r.z, Z);
      out.push_back(std::move(r));
    }
    o += len;
  }
  // When more than kMaxSeparateReadings cones qualify, only those of smallest balance are kept, in
  // balance order.
  if (out.size() > kMaxSeparateReadings) {
    std::sort(out.begin(), out.end(),
              [](const PsdInactiveReading& a, const PsdInactiveReading& b) { return a.balance < b.balance; });
    out.resize(kMaxSeparateReadings);
  }
  return out;
}

// |log10(z/s)| counts the decades between multiplier and slack, so a value ≤ 3 means within a
// factor 1e3 either way. s = 1e-4 with z = 1e-2 gives 2 and is weak; z = 1e-8 gives 4 and is not.
// A row with either side ≤ 0 is firm. Rows are sorted by decades, then by row, and the first eight
// are kept.
std::vector<std::size_t> weakly_read_rows(const solver::ProblemData& d, std::span<const double> s,
                                          std::span<const double> z) {
  std::vector<std::pair<double, std::size_t>> found;
  std::size_t o = 0;
  for (const cones::SupportedConeT& spec : d.cone_specs) {
    const std::size_t k = cones::numel(spec);
    if (cones::kind(spec) == cones::ConeKind::Nonnegative) {
      for (std::size_t i = o; i < o + k; ++i) {
        if (!(s[i] > 0.0) || !(z[i] > 0.0)) continue;
        const double decades = std::fabs(std::log10(z[i] / s[i]));
        if (decades <= std::log10(kWeakReading)) found.emplace_back(decades, i);
      }
    }
    o += k;
  }
  std::sort(found.begin(), found.end());
  if (found.size() > kMaxSeparateReadings) found.resize(kMaxSeparateReadings);
  std::vector<std::size_t> rows;
  for (const auto& [decades, i] : found) rows.push_back(i);
  return rows;
}

// Swapping keeps both magnitudes; a row listed twice is swapped back.
Reading flipped_rows(std::span<const double> s, std::span<const double> z, std::span<const std::size_t> rows) {
  Reading r{std::vector<double>(s.begin(), s.end()), std::vector<double>(z.begin(), z.end())};
  for (std::size_t i : rows) std::swap(r.s[i], r.z[i]);
  return r;
}

// A tie z = s reads active, so that row becomes slack 1 and multiplier 0.
Reading flipped_point(std::span<const double> s, std::span<const double> z, std::span<const std::size_t> rows) {
  Reading r{std::vector<double>(s.begin(), s.end()), std::vector<double>(z.begin(), z.end())};
  for (std::size_t i : rows) {
    const bool active = z[i] - s[i] >= 0.0;
    r.s[i] = active ? 1.0 : 0.0;
    r.z[i] = active ? 0.0 : 1.0;
  }
  return r;
}

// Weakly read rows up to this many are read on their other side in every combination; more, each
// alone and all together.
constexpr std::size_t kMaxCombinedReadings = 4;

// With up to four rows, each nonempty subset comes from a bitmask, 2^k − 1 of them and 15 for
// four. A stable sort by size then puts singles first, in mask order: weak {7, 9} gives {7}, {9},
// {7, 9}. Above four rows there are only the k singles and the whole set, k + 1 readings. An empty
// list gives none.
std::vector<std::vector<std::size_t>> reading_subsets(const std::vector<std::size_t>& weak) {
  std::vector<std::vector<std::size_t>> out;
  const std::size_t k = weak.size();
  if (k == 0) return out;
  if (k > kMaxCombinedReadings) {
    for (std::size_t i : weak) out.push_back({i});
    out.push_back(weak);
    return out;
  }
  for (std::uint32_t mask = 1; mask < (1u << k); ++mask) {
    std::vector<std::size_t> rows;
    for (std::size_t j = 0; j < k; ++j) {
      if (mask & (1u << j)) rows.push_back(weak[j]);
    }
    out.push_back(std::move(rows));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return out;
}

}  // namespace quorix::diff
