// diff/low_rank_solve.cpp — solving a derivative system through the factor of one it differs from in
// a few rows and columns.
//
// With ΔK = K̃₂ − K̃₁ (symmetric) nonzero only in entries whose row or column lies in R, and
// V = ΔK[:, R]: ΔK = E_R·Vᵀ + V·E_Rᵀ − E_R·ΔK_RR·E_Rᵀ = U·C·Uᵀ with U = [E_R, V] and
// C = [−ΔK_RR, I; I, 0], whose inverse is [0, I; I, ΔK_RR]. Then
// K̃₂⁻¹ = K̃₁⁻¹ − W·(C⁻¹ + UᵀW)⁻¹·UᵀK̃₁⁻¹ with W = K̃₁⁻¹U.
#include "diff/low_rank_solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "diff/kept_solvers.hpp"

namespace quorix::diff {

namespace {

// Factors below this many entries are factorised again for every system: the copies and checks a
// low-rank solve needs cost as much as their factorisation.
constexpr std::uint64_t kMinFactorEntries = std::uint64_t{1} << 20;

// The solved columns a base keeps for the readings after the one that asked for them, per row or
// column of its limit: a reading uses at most twice its limit.
constexpr std::size_t kKeptColumnsPerLimit = 4;

// The largest ratio of the capacitance matrix's pivots (partial pivoting) taken: beyond it the
// correction would lose more than the factorisation of K̃₂ itself, and K̃₂ is factorised instead.
constexpr double kMaxPivotRatio = 1e10;

// A low-rank solve stands where its solutions of K̃₂·x = e_i for the covered indices i (no solve
// more: K̃₁⁻¹e_i is a column of W) have backward errors within this many times those of the base
// factor's K̃₁⁻¹e_i, or within kCheckErrorFloor. A fresh factorisation's stay near rounding; a
// correction through a nearly singular capacitance matrix does not.
constexpr double kCheckErrorFactor = 100.0;
constexpr double kCheckErrorFloor = 1e-14;

// The normwise backward error of x as a solution of K·x = e_i: ‖e_i − K·x‖∞ / (‖|K|·|x|‖∞ + 1), K
// symmetric by its upper triangle.
double unit_backward_error(const linalg::CscMatrix& K, std::size_t i, std::span<const double> x) {
  std::vector<double> res(K.n, 0.0), size(K.n, 0.0);
  res[i] = 1.0;
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t r = K.rowval[k];
      const double a = K.nzval[k];
      res[r] -= a * x[j];
      size[r] += std::fabs(a * x[j]);
      if (r != j) {
        res[j] -= a * x[r];
        size[j] += std::fabs(a * x[r]);
      }
    }
  }
  double r_norm = 0.0, s_norm = 0.0;
  for (std::size_t k = 0; k < K.n; ++k) {
    r_norm = std::isfinite(res[k]) ? std::fmax(r_norm, std::fabs(res[k])) : std::numeric_limits<double>::infinity();
    s_norm = std::fmax(s_norm, size[k]);
  }
  return r_norm / (s_norm + 1.0);
}

bool same_pattern(const linalg::CscMatrix& a, const linalg::CscMatrix& b) {
  const std::uint64_t nnz = a.colptr.back();
  return a.n == b.n && a.colptr.size() == b.colptr.size() && nnz == b.colptr.back() &&
         std::memcmp(a.colptr.data(), b.colptr.data(), a.colptr.size() * sizeof(std::uint64_t)) == 0 &&
         (nnz == 0 || std::memcmp(a.rowval.data(), b.rowval.data(), nnz * sizeof(std::uint64_t)) == 0);
}

// An entry of ΔK in the upper triangle: row i ≤ column j.
struct Change {
  std::size_t i, j;
  double delta;
};

// The entries K differs from the base in; nothing where a value is not finite.
std::optional<std::vector<Change>> changes(const linalg::CscMatrix& base, const linalg::CscMatrix& K) {
  std::vector<Change> out;
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const double a = base.nzval[k], b = K.nzval[k];
      if (a == b) continue;
      if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
      out.push_back({static_cast<std::size_t>(K.rowval[k]), static_cast<std::size_t>(j), b - a});
    }
  }
  return out;
}

// Indices covering every change (its row or its column among them), greedily by the most changes
// left uncovered (ties to the lower index); nothing where more than `limit` are needed.
std::optional<std::vector<std::size_t>> cover_of(const std::vector<Change>& ch, std::size_t order, std::size_t limit) {
  std::vector<std::vector<std::size_t>> at(order);  // the changes at each index
  std::vector<std::size_t> touched;
  for (std::size_t e = 0; e < ch.size(); ++e) {
    for (std::size_t v : {ch[e].i, ch[e].j}) {
      if (at[v].empty()) touched.push_back(v);
      if (at[v].empty() || at[v].back() != e) at[v].push_back(e);
    }
  }
  std::sort(touched.begin(), touched.end());
  std::vector<std::size_t> left(order, 0);
  for (std::size_t v : touched) left[v] = at[v].size();
  std::vector<bool> covered(ch.size(), false);
  std::size_t uncovered = ch.size();
  std::vector<std::size_t> cover;
  while (uncovered > 0) {
    if (cover.size() == limit) return std::nullopt;
    std::size_t best = touched.front();
    for (std::size_t v : touched) best = left[v] > left[best] ? v : best;
    cover.push_back(best);
    for (std::size_t e : at[best]) {
      if (covered[e]) continue;
      covered[e] = true;
      --uncovered;
      --left[ch[e].i];
      if (ch[e].j != ch[e].i) --left[ch[e].j];
    }
  }
  return cover;
}

}  // namespace

std::size_t low_rank_limit(std::uint64_t factor_entries, std::size_t order) {
  if (order == 0 || factor_entries < kMinFactorEntries) return 0;
  const double solves_per_factorisation = static_cast<double>(factor_entries) / (8.0 * static_cast<double>(order));
  return static_cast<std::size_t>(solves_per_factorisation / 2.0);
}

FactoredBase::~FactoredBase() {
  try {
    keep_solver(K_, method_, std::move(ldl_));
  } catch (...) {  // a solver not kept is only built again
  }
}

void FactoredBase::hold(const linalg::CscMatrix& K, std::string_view method, std::unique_ptr<linalg::LdlSolver> ldl,
                        std::size_t limit) {
  K_ = K;
  method_ = std::string(method);
  ldl_ = std::move(ldl);
  limit_ = limit;
  solved_.clear();
}

std::vector<const std::vector<double>*> FactoredBase::solved_columns(std::span<const SparseColumn> columns) {
  std::vector<const std::vector<double>*> out(columns.size(), nullptr);
  std::vector<std::size_t> missing;
  for (std::size_t a = 0; a < columns.size(); ++a) {
    const SparseColumn& u = columns[a];
    for (const std::unique_ptr<SolvedColumn>& c : solved_) {
      if (std::equal(u.rows.begin(), u.rows.end(), c->rows.begin(), c->rows.end()) &&
          std::equal(u.values.begin(), u.values.end(), c->values.begin(), c->values.end())) {
        out[a] = &c->solution;
        break;
      }
    }
    if (out[a] == nullptr) missing.push_back(a);
  }
  if (missing.empty()) return out;
  // The solutions kept stay within kKeptColumnsPerLimit times the limit (each as long as K): beyond,
  // those of earlier readings are dropped and this one's solved afresh.
  if (solved_.size() + missing.size() > kKeptColumnsPerLimit * limit_) {
    solved_.clear();
    missing.resize(columns.size());
    std::iota(missing.begin(), missing.end(), std::size_t{0});
  }
  // The columns not solved before, in one call: a backend may solve them in one sweep of its factor.
  const std::size_t n = K_.n;
  std::vector<double> b(n * missing.size(), 0.0), x(n * missing.size(), 0.0);
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const SparseColumn& u = columns[missing[k]];
    for (std::size_t e = 0; e < u.rows.size(); ++e) b[k * n + u.rows[e]] = u.values[e];
  }
  ldl_->solve_many(x, b, missing.size());
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const SparseColumn& u = columns[missing[k]];
    auto c = std::make_unique<SolvedColumn>();
    c->rows.assign(u.rows.begin(), u.rows.end());
    c->values.assign(u.values.begin(), u.values.end());
    c->solution.assign(x.begin() + static_cast<std::ptrdiff_t>(k * n), x.begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
    solved_.push_back(std::move(c));
    out[missing[k]] = &solved_.back()->solution;
  }
  return out;
}

std::optional<LowRankSolve> LowRankSolve::of(FactoredBase& base, const linalg::CscMatrix& K) {
  if (!base.held() || base.limit() == 0 || !same_pattern(base.matrix(), K)) return std::nullopt;
  const std::optional<std::vector<Change>> ch = changes(base.matrix(), K);
  if (!ch) return std::nullopt;
  std::optional<std::vector<std::size_t>> cover = cover_of(*ch, K.n, base.limit());
  if (!cover) return std::nullopt;
  if (cover->empty()) return LowRankSolve(base, {});
  LowRankSolve out(base, std::move(*cover));
  const std::size_t r = out.cover_.size(), N2 = K.n;
  // V = ΔK[:, R], the whole symmetric column.
  std::vector<std::size_t> slot(N2, r);
  for (std::size_t a = 0; a < r; ++a) slot[out.cover_[a]] = a;
  std::vector<std::vector<std::pair<std::size_t, double>>> cols(r);
  for (const Change& c : *ch) {
    if (slot[c.j] < r) cols[slot[c.j]].emplace_back(c.i, c.delta);
    if (c.i != c.j && slot[c.i] < r) cols[slot[c.i]].emplace_back(c.j, c.delta);
  }
  out.v_start_.assign(1, 0);
  for (const auto& col : cols) {
    for (const auto& [row, val] : col) {
      out.v_row_.push_back(row);
      out.v_val_.push_back(val);
    }
    out.v_start_.push_back(out.v_row_.size());
  }
  // W = K̃₁⁻¹·[E_R, V].
  std::vector<FactoredBase::SparseColumn> U(2 * r);
  for (std::size_t a = 0; a < r; ++a) {
    U[a].rows = {out.cover_[a]};
    U[a].values = {1.0};
    const auto from = static_cast<std::ptrdiff_t>(out.v_start_[a]), to = static_cast<std::ptrdiff_t>(out.v_start_[a + 1]);
    U[r + a].rows.assign(out.v_row_.begin() + from, out.v_row_.begin() + to);
    U[r + a].values.assign(out.v_val_.begin() + from, out.v_val_.begin() + to);
  }
  out.W_ = base.solved_columns(U);
  if (!out.factor_capacitance()) return std::nullopt;
  if (!out.corrects_cover(base, K)) return std::nullopt;
  return out;
}

void LowRankSolve::apply_ut(std::span<const double> y, std::span<double> out) const {
  const std::size_t r = cover_.size();
  for (std::size_t a = 0; a < r; ++a) {
    out[a] = y[cover_[a]];
    double s = 0.0;
    for (std::size_t k = v_start_[a]; k < v_start_[a + 1]; ++k) s += v_val_[k] * y[v_row_[k]];
    out[r + a] = s;
  }
}

// S = C⁻¹ + UᵀW, C⁻¹ = [0, I; I, ΔK_RR], factorised with partial pivoting; false where a pivot
// vanishes or the pivots spread beyond kMaxPivotRatio.
bool LowRankSolve::factor_capacitance() {
  const std::size_t r = cover_.size(), p = 2 * r;
  S_.assign(p * p, 0.0);
  std::vector<double> col(p);
  for (std::size_t q = 0; q < p; ++q) {
    apply_ut(*W_[q], col);
    for (std::size_t a = 0; a < p; ++a) S_[a + q * p] = col[a];
  }
  for (std::size_t a = 0; a < r; ++a) {
    S_[a + (r + a) * p] += 1.0;
    S_[(r + a) + a * p] += 1.0;
    for (std::size_t k = v_start_[a]; k < v_start_[a + 1]; ++k) {
      const std::size_t b = std::find(cover_.begin(), cover_.end(), v_row_[k]) - cover_.begin();
      if (b < r) S_[(r + b) + (r + a) * p] += v_val_[k];  // ΔK(R_b, R_a)
    }
  }
  pivot_.assign(p, 0);
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < p; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < p; ++i) piv = std::fabs(S_[i + k * p]) > std::fabs(S_[piv + k * p]) ? i : piv;
    pivot_[k] = piv;
    if (piv != k) {
      for (std::size_t j = 0; j < p; ++j) std::swap(S_[k + j * p], S_[piv + j * p]);
    }
    const double d = S_[k + k * p];
    if (!(d != 0.0) || !std::isfinite(d)) return false;
    largest = std::fmax(largest, std::fabs(d));
    smallest = std::fmin(smallest, std::fabs(d));
    for (std::size_t i = k + 1; i < p; ++i) {
      const double l = S_[i + k * p] / d;
      S_[i + k * p] = l;
      if (l == 0.0) continue;
      for (std::size_t j = k + 1; j < p; ++j) S_[i + j * p] -= l * S_[k + j * p];
    }
  }
  return largest <= kMaxPivotRatio * smallest;
}

void LowRankSolve::correct(std::span<double> x) const {
  const std::size_t r = cover_.size(), p = 2 * r, N2 = base_->matrix().n;
  std::vector<double> c(p);
  apply_ut(x, c);
  for (std::size_t k = 0; k < p; ++k) std::swap(c[k], c[pivot_[k]]);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = k + 1; i < p; ++i) c[i] -= S_[i + k * p] * c[k];
  }
  for (std::size_t k = p; k-- > 0;) {
    for (std::size_t j = k + 1; j < p; ++j) c[k] -= S_[k + j * p] * c[j];
    c[k] /= S_[k + k * p];
  }
  for (std::size_t q = 0; q < p; ++q) {
    const double* w = W_[q]->data();
    for (std::size_t i = 0; i < N2; ++i) x[i] -= w[i] * c[q];
  }
}

void LowRankSolve::solve(std::span<double> x, std::span<const double> b) {
  std::fill(x.begin(), x.end(), 0.0);
  base_->solver().solve(x, b);
  correct(x);
}

bool LowRankSolve::corrects_cover(const FactoredBase& base, const linalg::CscMatrix& K) const {
  double own = 0.0, low = 0.0;
  std::vector<double> x;
  for (std::size_t a = 0; a < cover_.size(); ++a) {
    own = std::fmax(own, unit_backward_error(base.matrix(), cover_[a], *W_[a]));
    x = *W_[a];
    correct(x);
    low = std::fmax(low, unit_backward_error(K, cover_[a], x));
  }
  return low <= std::fmax(kCheckErrorFactor * own, kCheckErrorFloor);
}

}  // namespace quorix::diff
