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

#include "diff/kept_solvers.hpp"

namespace quorix::diff {

namespace {

// Factors below this many entries are factorised again for every system: the copies and checks a
// low-rank solve needs cost as much as their factorisation.
constexpr std::uint64_t kMinFactorEntries = std::uint64_t{1} << 20;

// The largest ratio of the capacitance matrix's pivots (partial pivoting) taken: beyond it the
// correction would lose more than the factorisation of K̃₂ itself, and K̃₂ is factorised instead.
constexpr double kMaxPivotRatio = 1e10;

// A low-rank solve stands where it reproduces a known solution of K̃₂ within this many times the
// base factor's own error on K̃₁ (or within kTrialFloor).
constexpr double kTrialErrorFactor = 10.0;
constexpr double kTrialFloor = 1e-12;

// The base's error on its own system: ‖K̃⁻¹(K̃·1) − 1‖∞ through `solve`.
template <class Solve>
double trial_error(const linalg::CscMatrix& K, Solve solve) {
  const std::vector<double> ones(K.n, 1.0);
  std::vector<double> b(K.n, 0.0), x(K.n, 0.0);
  linalg::csc_sym_mul_vec(K, b, ones, 1.0, 0.0);
  solve(std::span<double>(x), std::span<const double>(b));
  double err = 0.0;
  for (double e : x) err = std::isfinite(e) ? std::fmax(err, std::fabs(e - 1.0)) : std::numeric_limits<double>::infinity();
  return err;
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

void FactoredBase::hold(const linalg::CscMatrix& K, std::string_view method, std::unique_ptr<linalg::LdlSolver> ldl) {
  K_ = K;
  method_ = std::string(method);
  ldl_ = std::move(ldl);
  limit_ = low_rank_limit(ldl_->linear_solver_info().nnzL, K.n);
  own_error_ = trial_error(K_, [&](std::span<double> x, std::span<const double> b) { ldl_->solve(x, b); });
}

const std::vector<double>& FactoredBase::solved_column(std::span<const std::size_t> rows,
                                                      std::span<const double> values) {
  for (const std::unique_ptr<SolvedColumn>& c : solved_) {
    if (std::equal(rows.begin(), rows.end(), c->rows.begin(), c->rows.end()) &&
        std::equal(values.begin(), values.end(), c->values.begin(), c->values.end()))
      return c->solution;
  }
  auto c = std::make_unique<SolvedColumn>();
  c->rows.assign(rows.begin(), rows.end());
  c->values.assign(values.begin(), values.end());
  std::vector<double> u(K_.n, 0.0);
  for (std::size_t k = 0; k < rows.size(); ++k) u[rows[k]] = values[k];
  c->solution.assign(K_.n, 0.0);
  ldl_->solve(c->solution, u);
  solved_.push_back(std::move(c));
  return solved_.back()->solution;
}

bool FactoredBase::checked(const linalg::CscMatrix& K) const {
  return checked_.size() == K.nzval.size() &&
         (checked_.empty() || std::memcmp(checked_.data(), K.nzval.data(), checked_.size() * sizeof(double)) == 0);
}

void FactoredBase::mark_checked(const linalg::CscMatrix& K) { checked_ = K.nzval; }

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
  out.W_.resize(2 * r);
  for (std::size_t a = 0; a < r; ++a) {
    const std::size_t unit_row[] = {out.cover_[a]};
    const double unit[] = {1.0};
    out.W_[a] = &base.solved_column(unit_row, unit);
    const std::size_t from = out.v_start_[a], len = out.v_start_[a + 1] - from;
    out.W_[r + a] = &base.solved_column(std::span<const std::size_t>(out.v_row_).subspan(from, len),
                                        std::span<const double>(out.v_val_).subspan(from, len));
  }
  if (!out.factor_capacitance()) return std::nullopt;
  if (base.checked(K)) return out;
  const double err = trial_error(K, [&](std::span<double> x, std::span<const double> b) { out.solve(x, b); });
  if (!(err <= std::fmax(kTrialErrorFactor * base.own_error(), kTrialFloor))) return std::nullopt;
  base.mark_checked(K);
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

void LowRankSolve::solve(std::span<double> x, std::span<const double> b) {
  const std::size_t r = cover_.size(), p = 2 * r, N2 = base_->matrix().n;
  std::fill(x.begin(), x.end(), 0.0);
  base_->solver().solve(x, b);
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

}  // namespace quorix::diff
