// activeset/backward.cpp — the active-set backward pass: from a problem's final working set (exact)
// or from every row with its complementarity smoothed to z·s = μ (smoothed), the gradients of a
// loss with respect to P, q, A and b, through a small dense Schur complement.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "activeset/active_set_solver.hpp"
#include "activeset/fan_out.hpp"
#include "activeset/null_space_solve.hpp"
#include "activeset/saddle_solve.hpp"
#include "activeset/status.hpp"
#include "activeset/validate.hpp"

namespace quorix::activeset {

namespace {

using std::size_t;

constexpr double kExactShift = 1e-12;      // keeps the working-set Schur complement definite
constexpr double kComplementarity = 1e-12;  // s or z above this counts as strictly positive
constexpr double kCancellation = 1e4;       // see cancels()

size_t packed_row(size_t n, size_t k) { return k * (2 * n - k + 1) / 2; }

// The factor of P held by a state: P = RᵀR with packed R⁻¹, or diagonal.
struct Factor {
  const ActiveSetBackwardState& st;
  size_t n;
  // out := P⁻¹·in (tmp n entries of scratch).
  void solve(const double* in, double* out, double* tmp) const {
    if (st.use_rinv_diag != 0) {
      for (size_t k = 0; k < n; ++k) out[k] = st.rinv_diag[k] * st.rinv_diag[k] * in[k];
      return;
    }
    std::fill_n(tmp, n, 0.0);
    for (size_t j = 0; j < n; ++j) {  // tmp = R⁻ᵀ·in
      const double* rj = st.rinv.data() + packed_row(n, j);
      for (size_t l = j; l < n; ++l) tmp[l] += rj[l - j] * in[j];
    }
    for (size_t k = 0; k < n; ++k) {  // out = R⁻¹·tmp
      const double* rk = st.rinv.data() + packed_row(n, k);
      double sum = 0.0;
      for (size_t l = k; l < n; ++l) sum += rk[l - k] * tmp[l];
      out[k] = sum;
    }
  }
  // out (n entries) := row·R⁻¹, so that (row·R⁻¹)(row'·R⁻¹)ᵀ = row·P⁻¹·row'ᵀ.
  void right_apply(const double* row, double* out) const {
    if (st.use_rinv_diag != 0) {
      for (size_t k = 0; k < n; ++k) out[k] = row[k] * st.rinv_diag[k];
      return;
    }
    std::fill_n(out, n, 0.0);
    for (size_t j = 0; j < n; ++j) {
      const double a = row[j];
      if (a == 0.0) continue;
      const double* rj = st.rinv.data() + packed_row(n, j);
      for (size_t l = j; l < n; ++l) out[l] += a * rj[l - j];
    }
  }
};

double dot(const double* a, const double* b, size_t n) { return dense_dot(a, b, static_cast<std::int64_t>(n)); }

// S := B·Bᵀ for the first k rows of B (n columns).
void gram(const double* B, size_t k, size_t n, double* S) {
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j <= i; ++j) S[i * k + j] = S[j * k + i] = dot(B + i * n, B + j * n, n);
  }
}

// v −= P⁻¹·(Σ_k y_k·A_{row k}) over `count` rows: rows[k] of A, or row k itself when rows is null.
void subtract_dual_part(const Factor& P, ActiveSetBackwardScratch& sc, const double* A, const std::int32_t* rows,
                        size_t count, size_t n, double* v) {
  std::fill_n(sc.Aty.begin(), n, 0.0);
  for (size_t k = 0; k < count; ++k) {
    const double* row = A + (rows != nullptr ? static_cast<size_t>(rows[k]) : k) * n;
    for (size_t c = 0; c < n; ++c) sc.Aty[c] += row[c] * sc.y[k];
  }
  P.solve(sc.Aty.data(), sc.PinvAty.data(), sc.tmp.data());
  for (size_t c = 0; c < n; ++c) v[c] -= sc.PinvAty[c];
}

// dq = −v and dP = −v·xᵀ (dense n × n).
void write_cost_gradients(const double* v, const double* x, size_t n, double* dq, double* dP_dense) {
  for (size_t r = 0; r < n; ++r) {
    dq[r] = -v[r];
    for (size_t c = 0; c < n; ++c) dP_dense[r * n + c] = -v[r] * x[c];
  }
}

// Whether the state holds a factor of P: a Cholesky factor never has a zero on its diagonal, and a
// solve whose P had none leaves zeros there.
bool has_factor(const ActiveSetBackwardState& st, size_t n) {
  if (st.use_rinv_diag != 0) {
    for (size_t k = 0; k < n; ++k) {
      if (st.rinv_diag[k] == 0.0) return false;
    }
    return true;
  }
  for (size_t k = 0; k < n; ++k) {
    if (st.rinv[packed_row(n, k)] == 0.0) return false;
  }
  return true;
}

// A solution that is not unique has no gradient, nor one whose gradients the data do not determine: NaN
// says so.
void fill_not_unique(size_t n, size_t m, double* dP_dense, double* dq, double* dA_dense, double* db) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::fill_n(dP_dense, n * n, nan);
  std::fill_n(dq, n, nan);
  std::fill_n(dA_dense, m * n, nan);
  std::fill_n(db, m, nan);
}

// The smoothed pairs (s̃, z̃) with s̃·z̃ = μ: zero rows keep the sign of z with |z̃| ≥ √μ; other rows
// keep whichever of s and z is clearly positive.
void smoothed_pairs(const double* z, const double* s, size_t m, std::int64_t num_zero, double mu, double* s_tilde,
                    double* z_tilde) {
  const double root_mu = std::sqrt(mu);
  for (size_t j = 0; j < m; ++j) {
    double& st_ = s_tilde[j];
    double& zt = z_tilde[j];
    if (static_cast<std::int64_t>(j) < num_zero) {
      const double a = std::max(std::fabs(z[j]), root_mu);
      zt = z[j] >= 0.0 ? a : -a;
      st_ = mu / a;
    } else if (std::max(s[j], 0.0) > kComplementarity) {
      st_ = s[j];
      zt = mu / s[j];
    } else if (std::max(z[j], 0.0) > kComplementarity) {
      zt = z[j];
      st_ = mu / z[j];
    } else {
      st_ = zt = root_mu;
    }
  }
}

// The sign of working-set position k's multiplier in z: only inequality rows carry the convention of
// a lower bound; equality rows have z = λ.
double bound_sign(const ActiveSetBackwardState& st, size_t k) {
  const std::int32_t flags = st.sense[static_cast<size_t>(st.ws[k])];
  return (flags & (ConstraintFlag::AtLower | ConstraintFlag::Immutable)) == ConstraintFlag::AtLower ? -1.0 : 1.0;
}

// How far, relative to its own size, one rounding of every entry of P and A may move dq or db (first
// order) before the working set's gradients count as not determined by the data as given. Where P is
// singular y is read from f − P·v, whose terms can lie far above its own size: a cost 1e14 times the
// rows' units with v along P's null space leaves P·v at the rounding of P's entries times 1e14, and
// one unit in the last place of P moved db by up to 150 % (singular-P QPs against a 60-digit
// adjoint). A solve in double carries about one and a half such roundings (those QPs came out at most
// 1.5 times this bound off), so gradients of a bound of 5e-4 are right to 1e-3 where they are given.
constexpr double kRoundingReach = 5e-4;

double norm2(const double* v, size_t n) {
  double sum = 0.0;
  for (size_t k = 0; k < n; ++k) sum += v[k] * v[k];
  return std::sqrt(sum);
}

// Whether dq = −v and db = ds + σ·y_W, from the solution u = (v, y) of the system K, are determined by
// the data to kRoundingReach: each judged along itself (K.rounding_reach of its own direction), and a
// gradient of size 0 not judged.
bool determined_by_data(const SaddleSystem& K, const double* u, const ActiveSetBackwardState& st, const double* ds,
                        size_t n, size_t m) {
  const auto na = static_cast<size_t>(st.n_active);
  std::vector<double> db(ds, ds + m), e(n + na, 0.0);
  for (size_t k = 0; k < na; ++k) db[static_cast<size_t>(st.ws[k])] += bound_sign(st, k) * u[n + k];
  const double v_size = norm2(u, n), db_size = norm2(db.data(), m);
  if (v_size > 0.0) {
    for (size_t c = 0; c < n; ++c) e[c] = u[c] / v_size;
    if (!(K.rounding_reach(u, e.data()) <= kRoundingReach * v_size)) return false;
  }
  if (db_size > 0.0) {
    std::fill_n(e.begin(), n, 0.0);
    for (size_t k = 0; k < na; ++k) e[n + k] = bound_sign(st, k) * db[static_cast<size_t>(st.ws[k])] / db_size;
    if (!(K.rounding_reach(u, e.data()) <= kRoundingReach * db_size)) return false;
  }
  return true;
}

// [P A_Wᵀ; A_W 0]·[v; y] = [w₀; σ·dz_W] of the state's working set W, into rhs (v, then y), through
// W's null space or by elimination (SaddleSystem); false where that finds no unique answer, or, by
// elimination, one the data do not determine (determined_by_data).
bool working_set_system(const ActiveSetBackwardState& st, const double* w0, const double* P, const double* A,
                        const double* dz, const double* ds, size_t n, size_t m, std::vector<double>& rhs,
                        bool null_space) {
  const auto na = static_cast<size_t>(st.n_active);
  std::copy_n(w0, n, rhs.begin());
  for (size_t k = 0; k < na; ++k) rhs[n + k] = bound_sign(st, k) * dz[static_cast<size_t>(st.ws[k])];
  if (null_space) return solve_null_space(P, n, A, st.ws.data(), na, rhs.data()) == NullSpaceSolve::Solved;
  SaddleSystem K;
  return K.factor(P, n, A, st.ws.data(), na, nullptr) && K.solve(rhs.data()) &&
         determined_by_data(K, rhs.data(), st, ds, n, m);
}

// The range-space solve of the working set's system through the factor of P: v := P⁻¹(w₀ − A_Wᵀy),
// S·y = A_W·P⁻¹·w₀ − σ·dz_W with S = A_W·P⁻¹·A_Wᵀ; sc.PinvAty keeps P⁻¹·A_Wᵀy. Solved as T·S·T with
// T = diag(1/√S_kk): rows of A in different units (1e-6 next to 1e6) would otherwise meet the
// definiteness shift at different relative sizes, and a row of size 1e-6 would lose most of its
// digits to it. True when it ran (an empty working set leaves v = P⁻¹w₀ and PinvAty 0).
bool range_space_system(const Factor& P, ActiveSetBackwardScratch& sc, const double* A,
                        const ActiveSetBackwardState& st, const double* dz, size_t n, double* v) {
  const auto na = static_cast<size_t>(st.n_active);
  P.solve(sc.w0.data(), v, sc.tmp.data());
  std::fill_n(sc.PinvAty.begin(), n, 0.0);
  if (na == 0) return true;
  for (size_t k = 0; k < na; ++k) {
    const double* row = A + static_cast<size_t>(st.ws[k]) * n;
    P.right_apply(row, sc.B.data() + k * n);
    sc.rhs[k] = dot(row, v, n) - bound_sign(st, k) * dz[static_cast<size_t>(st.ws[k])];
  }
  gram(sc.B.data(), na, n, sc.S.data());
  for (size_t k = 0; k < na; ++k) {
    const double d = sc.S[k * na + k];
    sc.tmp_rows[k] = d > 0.0 && std::isfinite(d) ? 1.0 / std::sqrt(d) : 1.0;
  }
  for (size_t k = 0; k < na; ++k) {
    for (size_t l = 0; l < na; ++l) sc.S[k * na + l] *= sc.tmp_rows[k] * sc.tmp_rows[l];
    sc.S[k * na + k] += kExactShift;
    sc.rhs[k] *= sc.tmp_rows[k];
  }
  if (!cholesky_solve(sc.S.data(), na, sc.rhs.data(), sc.y.data(), 0.0)) {
    throw std::runtime_error("Cholesky factorization failed in exact backward pass (n_active=" + std::to_string(na) +
                             "). The Schur complement is not positive definite. Try diff_method='smoothed' "
                             "which is more numerically robust.");
  }
  for (size_t k = 0; k < na; ++k) sc.y[k] *= sc.tmp_rows[k];
  subtract_dual_part(P, sc, A, st.ws.data(), na, n, v);
  return true;
}

// Whether v = P⁻¹w₀ − P⁻¹A_Wᵀy came out of terms more than kCancellation times its own size: the
// Schur complement's shift and rounding (about 1e-12 of them) then reach v at more than 1e-8.
bool cancels(const double* PinvAty, const double* v, size_t n) {
  double big = 0.0, out = 0.0;
  for (size_t c = 0; c < n; ++c) {
    big = std::max(big, std::fabs(PinvAty[c]));
    out = std::max(out, std::fabs(v[c]));
  }
  return !(big <= kCancellation * out);
}

}  // namespace

void ActiveSetBackwardScratch::resize(size_t n, size_t m) {
  rhs.resize(m);
  w.resize(n);
  y.resize(m);
  w0.resize(n);
  A_rows.resize(m * n);
  B.resize(m * n);
  S.resize(m * m);
  Aty.resize(n);
  PinvAty.resize(n);
  tmp.resize(n);
  s_tilde.resize(m);
  z_tilde.resize(m);
  tmp_rows.resize(m);
}

void ActiveSetBackwardState::clear() {
  rinv.clear();
  rinv_diag.clear();
  ws.clear();
  sense.clear();
  lam_star.clear();
  n_active = 0;
  use_rinv_diag = 0;
}

void extract_backward_state(const ActiveSetWorkspace& w, size_t n, size_t m, ActiveSetBackwardState& st) {
  st.use_rinv_diag = w.rinv_diag != nullptr ? 1 : 0;
  st.rinv.assign(n * (n + 1) / 2, 0.0);
  st.rinv_diag.assign(n, 0.0);
  if (st.use_rinv_diag != 0) {
    std::copy_n(w.rinv_diag, n, st.rinv_diag.begin());
  } else {
    std::copy_n(w.rinv, n * (n + 1) / 2, st.rinv.begin());
  }
  st.n_active = w.n_active;
  st.ws.assign(m, 0);
  st.sense.assign(m, 0);
  st.lam_star.assign(m, 0.0);
  std::copy_n(w.sense, m, st.sense.begin());
  const auto na = static_cast<size_t>(std::clamp<std::int32_t>(w.n_active, 0, static_cast<std::int32_t>(m)));
  std::copy_n(w.ws, na, st.ws.begin());
  std::copy_n(w.lam_star, na, st.lam_star.begin());
}

void backward_problem(const ActiveSetBackwardState& st, ActiveSetBackwardScratch& sc, const double* P_dense,
                      const double* A, const double* dx, const double* dz, const double* ds, const double* x,
                      const double* z, const double* s, size_t n, size_t m, std::int64_t num_zero, bool smoothed,
                      double mu, double* dP_dense, double* dq, double* dA_dense, double* db) {
  std::fill_n(dP_dense, n * n, 0.0);
  std::fill_n(dq, n, 0.0);
  std::fill_n(dA_dense, m * n, 0.0);
  std::fill_n(db, m, 0.0);
  const Factor P{st, n};
  const bool factored = has_factor(st, n);
  double* v = sc.w.data();  // w, then v in place
  if (smoothed) {
    smoothed_pairs(z, s, m, num_zero, mu, sc.s_tilde.data(), sc.z_tilde.data());
    if (!factored) {
      // [P Aᵀ; A −diag(s̃/|z̃|)]·[v; y] = [dx; dz − (s̃/|z̃|)·ds], with P itself.
      std::vector<double> rhs(n + m), dg(m);
      std::copy_n(dx, n, rhs.begin());
      for (size_t j = 0; j < m; ++j) {
        dg[j] = sc.s_tilde[j] / std::fabs(sc.z_tilde[j]);
        rhs[n + j] = dz[j] - dg[j] * ds[j];
      }
      if (P_dense == nullptr || !solve_saddle(P_dense, n, A, nullptr, m, dg.data(), rhs.data())) {
        fill_not_unique(n, m, dP_dense, dq, dA_dense, db);
        return;
      }
      std::copy_n(rhs.begin(), n, v);
      std::copy_n(rhs.begin() + static_cast<std::ptrdiff_t>(n), m, sc.y.begin());
    } else {
      P.solve(dx, v, sc.tmp.data());
      for (size_t j = 0; j < m; ++j) P.right_apply(A + j * n, sc.B.data() + j * n);
      gram(sc.B.data(), m, n, sc.S.data());
      for (size_t j = 0; j < m; ++j) {
        const double ratio = sc.s_tilde[j] / std::fabs(sc.z_tilde[j]);
        sc.S[j * m + j] += ratio;
        sc.rhs[j] = dot(A + j * n, v, n) - dz[j] + ratio * ds[j];
      }
      if (!cholesky_solve(sc.S.data(), m, sc.rhs.data(), sc.y.data(), 0.0)) {
        throw std::runtime_error("Cholesky factorization failed in smoothed backward pass (m=" + std::to_string(m) +
                                 "). The Schur complement is not positive definite. Try increasing "
                                 "diff_smoothing_mu or using diff_method='exact'.");
      }
      subtract_dual_part(P, sc, A, nullptr, m, n, v);
    }
    write_cost_gradients(v, x, n, dq, dP_dense);
    for (size_t j = 0; j < m; ++j) {
      for (size_t c = 0; c < n; ++c) dA_dense[j * n + c] = -sc.y[j] * x[c] - sc.z_tilde[j] * v[c];
      db[j] = sc.y[j];
    }
    return;
  }
  const auto na = static_cast<size_t>(st.n_active);
  const auto sigma = [&](size_t k) { return bound_sign(st, k); };
  for (size_t c = 0; c < n; ++c) sc.w0[c] = dx[c];
  for (size_t j = 0; j < m; ++j) {
    for (size_t c = 0; c < n; ++c) sc.w0[c] -= A[j * n + c] * ds[j];
  }
  // [P A_Wᵀ; A_W 0]·[v; y] = [w₀; σ·dz_W]. With a factor of P, through P⁻¹ (range space) unless that
  // subtracted terms far larger than v (a cost far below the rows' units, where it loses the digits
  // of v): then through the working set's null space, with the cost and each row at unit size.
  // Without a factor, by elimination with P itself in the cost's units. Either is unique exactly when
  // the solution is (rows independent, ZᵀPZ definite); where it is not, no derivative. Without a
  // factor (P singular) the data may also leave the gradients undetermined: none then either.
  const bool by_factor = factored && range_space_system(P, sc, A, st, dz, n, v) &&
                         !(cancels(sc.PinvAty.data(), v, n) && P_dense != nullptr);
  if (!by_factor) {
    std::vector<double> rhs(n + na);
    if (P_dense == nullptr || !working_set_system(st, sc.w0.data(), P_dense, A, dz, ds, n, m, rhs, factored)) {
      fill_not_unique(n, m, dP_dense, dq, dA_dense, db);
      return;
    }
    std::copy_n(rhs.begin(), n, v);
    std::copy_n(rhs.begin() + static_cast<std::ptrdiff_t>(n), na, sc.y.begin());
  }
  write_cost_gradients(v, x, n, dq, dP_dense);
  for (size_t k = 0; k < na; ++k) {
    const auto row = static_cast<size_t>(st.ws[k]);
    for (size_t c = 0; c < n; ++c) dA_dense[row * n + c] = -sc.y[k] * x[c] - st.lam_star[k] * v[c];
    db[row] = sigma(k) * sc.y[k];
  }
  for (size_t j = 0; j < m; ++j) {
    db[j] += ds[j];
    for (size_t c = 0; c < n; ++c) dA_dense[j * n + c] -= ds[j] * x[c];
  }
}

std::vector<double> build_symmetric_weights(size_t n, const std::int64_t* row_offsets,
                                            const std::int64_t* col_indices) {
  std::vector<std::pair<std::int64_t, std::int64_t>> entries;
  for (size_t r = 0; r < n; ++r) {
    for (std::int64_t k = row_offsets[r]; k < row_offsets[r + 1]; ++k) {
      entries.emplace_back(static_cast<std::int64_t>(r), col_indices[k]);
    }
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> weights(entries.size(), 1.0);
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto [r, c] = entries[k];
    if (r != c && std::binary_search(sorted.begin(), sorted.end(), std::pair{c, r})) weights[k] = 0.5;
  }
  return weights;
}

void dense_to_csr(const double* dense, size_t rows, size_t cols, const std::int64_t* row_offsets,
                  const std::int64_t* col_indices, double* out, const double* weights) {
  for (size_t r = 0; r < rows; ++r) {
    for (auto k = static_cast<size_t>(row_offsets[r]); k < static_cast<size_t>(row_offsets[r + 1]); ++k) {
      const auto c = static_cast<size_t>(col_indices[k]);
      if (weights == nullptr) {
        out[k] = dense[r * cols + c];
      } else if (r == c) {
        out[k] = dense[r * cols + r];
      } else {
        out[k] = (dense[r * cols + c] + dense[c * cols + r]) * weights[k];
      }
    }
  }
}

void ActiveSetSolver::grow_backward_buffers(size_t threads) {
  dP_values.assign(batch_size * nnz_P, 0.0);
  dq.assign(batch_size * n, 0.0);
  dA_values.assign(batch_size * nnz_A, 0.0);
  db.assign(batch_size * m, 0.0);
  if (backward_scratch_.size() >= threads) return;
  backward_scratch_.resize(threads);
  thread_dP_.resize(threads);
  thread_dA_.resize(threads);
  for (size_t t = 0; t < threads; ++t) {
    backward_scratch_[t].resize(n, m);
    thread_dP_[t].resize(n * n);
    thread_dA_[t].resize(m * n);
  }
}

void ActiveSetSolver::fold_gradients(size_t t, size_t i) {
  dense_to_csr(thread_dP_[t].data(), n, n, P_row_offsets_.data(), P_col_indices_.data(), dP_values.data() + i * nnz_P,
               P_weights_.data());
  dense_to_csr(thread_dA_[t].data(), m, n, A_row_offsets_.data(), A_col_indices_.data(), dA_values.data() + i * nnz_A,
               nullptr);
}

void ActiveSetSolver::backward(const double* dx_, const double* dz_, const double* ds_) {
  if (!enable_grad_) throw std::runtime_error("ActiveSetSolver::backward() requires enable_grad=True at construction.");
  if (!solved_) throw std::runtime_error("ActiveSetSolver::backward() called before solve().");
  const size_t threads = fan_out_thread_count(batch_size);
  grow_backward_buffers(threads);
  fan_out(batch_size, threads, [&](size_t t, size_t i) {
    if (status[i] != ActiveSetStatus::Solved) {
      // No solution to differentiate: NaN marks the problem (callers mask by status).
      constexpr double nan = std::numeric_limits<double>::quiet_NaN();
      std::fill_n(dP_values.data() + i * nnz_P, nnz_P, nan);
      std::fill_n(dq.data() + i * n, n, nan);
      std::fill_n(dA_values.data() + i * nnz_A, nnz_A, nan);
      std::fill_n(db.data() + i * m, m, nan);
      return;
    }
    backward_problem(backward_states_[i], backward_scratch_[t], dense_P_of(i), dense_A_of(i), dx_ + i * n, dz_ + i * m,
                     ds_ + i * m, x.data() + i * n, z.data() + i * m, s.data() + i * m, n, m, num_zero,
                     settings.smoothed == 1, settings.diff_smoothing_mu, thread_dP_[t].data(), dq.data() + i * n,
                     thread_dA_[t].data(), db.data() + i * m);
    fold_gradients(t, i);
  });
}

void ActiveSetSolver::backward_with_data(const double* dx_, const double* dz_, const double* ds_,
                                         const double* P_values, const double* A_values, bool shared, const double*, const double*,
                                         const double* x_, const double* z_, const double* s_, const double* rinv,
                                         const double* rinv_diag, const std::int32_t* use_rinv_diag,
                                         const std::int32_t* n_active, const std::int32_t* ws,
                                         const std::int32_t* sense, const double* lam_star) {
  if (!enable_grad_) {
    throw std::runtime_error("ActiveSetSolver::backward_with_data() requires enable_grad=True at construction.");
  }
  for (size_t i = 0; i < batch_size; ++i) {
    const auto failure = check_backward_state(static_cast<std::int64_t>(i), static_cast<std::int64_t>(n),
                                              static_cast<std::int64_t>(m), n_active[i], ws + i * m);
    if (failure) throw std::invalid_argument(*failure);
  }
  const size_t threads = fan_out_thread_count(batch_size);
  grow_backward_buffers(threads);
  std::vector<double> shared_A;
  if (shared) {
    shared_A.resize(m * n);
    csr_to_dense(shared_A.data(), m, n, A_row_offsets_.data(), A_col_indices_.data(), A_values, false);
  }
  const size_t packed = n * (n + 1) / 2;
  fan_out(batch_size, threads, [&](size_t t, size_t i) {
    std::vector<double> own_A;
    if (!shared) {
      own_A.resize(m * n);
      csr_to_dense(own_A.data(), m, n, A_row_offsets_.data(), A_col_indices_.data(), A_values + i * nnz_A, false);
    }
    ActiveSetBackwardState st;
    st.use_rinv_diag = use_rinv_diag[i] != 0 ? 1 : 0;
    st.n_active = n_active[i];
    st.ws.assign(ws + i * m, ws + (i + 1) * m);
    st.sense.assign(sense + i * m, sense + (i + 1) * m);
    st.lam_star.assign(lam_star + i * m, lam_star + (i + 1) * m);
    if (st.use_rinv_diag != 0) {
      st.rinv_diag.assign(rinv_diag + i * n, rinv_diag + (i + 1) * n);
    } else {
      st.rinv.assign(rinv + i * packed, rinv + (i + 1) * packed);
    }
    std::vector<double> own_P(n * n);
    csr_to_dense(own_P.data(), n, n, P_row_offsets_.data(), P_col_indices_.data(), P_values + (shared ? 0 : i * nnz_P),
                 true);
    backward_problem(st, backward_scratch_[t], own_P.data(),
                     shared ? shared_A.data() : own_A.data(), dx_ + i * n, dz_ + i * m,
                     ds_ + i * m, x_ + i * n, z_ + i * m, s_ + i * m, n, m, num_zero, settings.smoothed == 1,
                     settings.diff_smoothing_mu, thread_dP_[t].data(), dq.data() + i * n, thread_dA_[t].data(),
                     db.data() + i * m);
    fold_gradients(t, i);
  });
}

}  // namespace quorix::activeset
