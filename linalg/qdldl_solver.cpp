// linalg/qdldl_solver.cpp — QDLDL factorisation: elimination tree, up-looking numeric factor with
// one sparse triangular solve per row, dynamic regularisation, and the triangular solves.
#include "linalg/qdldl_solver.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/panic.hpp"
#include "linalg/amd_order.hpp"
#include "linalg/detail/mapped_values.hpp"
#include "linalg/permute.hpp"

namespace quorix::linalg {

// Gives "Unknown" only for a value outside the five enumerators, since every listed one returns
// inside the switch.
const char* qdldl_error_name(QdldlError e) {
  switch (e) {
    case QdldlError::IncompatibleDimension: return "IncompatibleDimension";
    case QdldlError::EmptyColumn: return "EmptyColumn";
    case QdldlError::NotUpperTriangular: return "NotUpperTriangular";
    case QdldlError::ZeroPivot: return "ZeroPivot";
    case QdldlError::InvalidPermutation: return "InvalidPermutation";
  }
  return "Unknown";
}

// Faults in the caller's matrix come back as errors in a fixed order: not square, then not upper
// triangular, then an empty column. So a matrix with both an entry below the diagonal and an empty
// column reports NotUpperTriangular. A colptr that is out of order or points past rowval or nzval
// stops the call instead.
Expected<QdldlSolver, QdldlError> QdldlSolver::make(const CscMatrix& K, const QdldlSettings& settings) {
  using Err = Unexpected<QdldlError>;
  if (K.m != K.n) return Err(QdldlError::IncompatibleDimension);
  const std::uint64_t n = K.n;
  check_eq(K.colptr.size(), n + 1, "len(colptr) == n + 1");
  for (std::uint64_t j = 0; j < n; ++j) {
    check(K.colptr[j] <= K.colptr[j + 1] && K.colptr[j + 1] <= K.rowval.size(), "malformed colptr");
  }
  check(K.colptr[n] <= K.nzval.size(), "malformed colptr");
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      if (K.rowval[k] > j) return Err(QdldlError::NotUpperTriangular);
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    if (K.colptr[j] >= K.colptr[j + 1]) return Err(QdldlError::EmptyColumn);
  }

  QdldlSolver s;
  s.n_ = n;
  if (settings.perm) {
    // The inverse is tried before the length test. A vector that is not a permutation of 0..len−1
    // returns InvalidPermutation, while a valid permutation of the wrong length stops with a
    // message.
    auto iperm = try_invert_permutation(*settings.perm);
    if (!iperm) return Err(QdldlError::InvalidPermutation);
    if (settings.perm->size() != n) {
      panic("QDLDL: permutation length " + std::to_string(settings.perm->size()) +
            " differs from matrix dimension " + std::to_string(n));
    }
    s.perm_ = *settings.perm;
    s.iperm_ = std::move(iperm).value();
  } else {
    AmdOrdering ord = amd_order(K, settings.dense_row_scale);
    s.perm_ = std::move(ord.perm);
    s.iperm_ = std::move(ord.iperm);
  }

  // iperm_ maps caller row to factor row. map_ records where each caller entry landed, so
  // update_values, scale_values and offset_values can write into PKPt_.nzval later.
  auto [PKPt, map] = permute_symmetric(K, s.iperm_);
  s.PKPt_ = std::move(PKPt);
  s.map_ = std::move(map);

  s.signs_.assign(n, 1);
  // Gathers signs_[i] = signs[perm_[i]], putting expected signs in factor order; permute stops
  // when the given signs are shorter than n.
  if (settings.signs) permute(std::span<std::int8_t>(s.signs_), *settings.signs, s.perm_);
  s.reg_threshold_ = settings.reg_threshold;
  s.reg_value_ = settings.reg_value;
  s.reg_enable_ = settings.reg_enable;

  // Elimination tree and column counts of L.
  s.etree_.assign(n, -1);
  s.Lnz_.assign(n, 0);
  // iwork_ is shared: its first n slots serve as the visited marks here, and factor later reuses
  // all 3n slots.
  s.iwork_.assign(3 * n, 0);
  s.bwork_.assign(n, 0);
  s.fwork_.assign(n, 0.0);
  {
    // For column j, each stored row i climbs the tree, gaining one entry of L per node it passes,
    // until it meets a node already marked j. Example with n = 3, col 1 = {0}, col 2 = {0, 2}: j =
    // 1 sets etree[0] = 1 and Lnz[0] = 1; j = 2 raises Lnz[0] to 2, then sets etree[1] = 2 and
    // Lnz[1] = 1. The diagonal row i = j is already marked and adds nothing.
    std::span<std::uint64_t> visited(s.iwork_.data(), n);
    const auto& Ap = s.PKPt_.colptr;
    const auto& Ai = s.PKPt_.rowval;
    for (std::uint64_t j = 0; j < n; ++j) {
      visited[j] = j;
      for (std::uint64_t p = Ap[j]; p < Ap[j + 1]; ++p) {
        std::uint64_t i = Ai[p];
        // Walk up the tree from i until a node already visited for column j.
        while (visited[i] != j) {
          if (s.etree_[i] == -1) s.etree_[i] = static_cast<std::int64_t>(j);
          ++s.Lnz_[i];
          visited[i] = j;
          i = static_cast<std::uint64_t>(s.etree_[i]);
        }
      }
    }
  }
  s.Lp_.assign(n + 1, 0);
  // Prefix sum of the column counts; with the example, Lnz = {2,1,0} gives Lp = {0,2,3,3}.
  for (std::uint64_t i = 0; i < n; ++i) s.Lp_[i + 1] = s.Lp_[i] + s.Lnz_[i];
  s.Li_.assign(s.Lp_[n], 0);
  s.Lx_.assign(s.Lp_[n], 0.0);
  s.D_.assign(n, 0.0);
  s.Dinv_.assign(n, 0.0);
  s.work_.assign(n, 0.0);

  s.is_symbolic_ = settings.symbolic_only;
  if (s.factor(settings.symbolic_only) == FactorResult::ZeroPivot) return Err(QdldlError::ZeroPivot);
  return s;
}

// In symbolic mode only the pattern Li_ is written, and L, D and D⁻¹ are all 1.0. Because rows are
// finished in ascending k, each column's row indices in Li_ end up ascending.
QdldlSolver::FactorResult QdldlSolver::factor(bool symbolic) {
  const std::uint64_t n = n_;
  const auto& Ap = PKPt_.colptr;
  const auto& Ai = PKPt_.rowval;
  const auto& Ax = PKPt_.nzval;
  std::uint64_t* y_idx = iwork_.data();           // pattern of the current row of L
  std::uint64_t* elim_buffer = iwork_.data() + n;  // path up the elimination tree
  std::uint64_t* next_free = iwork_.data() + 2 * n;
  std::uint8_t* marked = bwork_.data();
  double* y_vals = fwork_.data();

  if (symbolic) {
    std::fill(Lx_.begin(), Lx_.end(), 1.0);
    std::fill(D_.begin(), D_.end(), 1.0);
    std::fill(Dinv_.begin(), Dinv_.end(), 1.0);
  }
  num_pos_d_ = 0;
  num_reg_d_ = 0;
  bool all_finite = true;
  // Resetting here lets refactor run again without allocating; the row loop clears these arrays
  // itself after each row.
  for (std::uint64_t i = 0; i < n; ++i) {
    marked[i] = 0;
    y_vals[i] = 0.0;
    next_free[i] = Lp_[i];
  }

  for (std::uint64_t k = 0; k < n; ++k) {
    // Row k of L solves L(0:k, 0:k)·y = K(0:k, k); its pattern is the union of the tree paths
    // from each stored row index up to k, collected in topological order.
    std::uint64_t nnz_y = 0;
    double dk = 0.0;
    for (std::uint64_t p = Ap[k]; p < Ap[k + 1]; ++p) {
      const std::uint64_t b = Ai[p];
      // Duplicate stored entries are summed, both on the diagonal and in y_vals, and marked keeps
      // a duplicate row out of the pattern.
      if (b == k) {
        dk += Ax[p];
        continue;
      }
      y_vals[b] += Ax[p];
      if (marked[b]) continue;
      marked[b] = 1;
      elim_buffer[0] = b;
      std::uint64_t nnz_e = 1;
      std::int64_t next = etree_[b];
      // The climb stops at a node already marked, because its path further up was collected
      // earlier, or at a root, or at k.
      while (next != -1 && static_cast<std::uint64_t>(next) < k) {
        const auto nx = static_cast<std::uint64_t>(next);
        if (marked[nx]) break;
        marked[nx] = 1;
        elim_buffer[nnz_e++] = nx;
        next = etree_[nx];
      }
      while (nnz_e) y_idx[nnz_y++] = elim_buffer[--nnz_e];
    }
    // Reading y_idx backwards eliminates every column c before its ancestors in the tree. Slots
    // Lp_[c]..slot hold column c's rows below k, which receive c's update.
    for (std::uint64_t t = nnz_y; t-- > 0;) {
      const std::uint64_t c = y_idx[t];
      const std::uint64_t slot = next_free[c];
      if (!symbolic) {
        const double yc = y_vals[c];
        for (std::uint64_t q = Lp_[c]; q < slot; ++q) y_vals[Li_[q]] -= Lx_[q] * yc;
        // L(k,c) = y_c·D⁻¹_c, so the pivot loses y_c·L(k,c) = y_c²/D_c.
        Lx_[slot] = yc * Dinv_[c];
        dk -= yc * Lx_[slot];
      }
      Li_[slot] = k;
      ++next_free[c];
      // Clearing here leaves y_vals and marked all zero for the next row.
      y_vals[c] = 0.0;
      marked[c] = 0;
    }
    if (symbolic) continue;

    // Dynamic regularisation: a pivot too small in magnitude takes its expected sign.
    // A NaN pivot fails the comparison and is left as it is.
    if (reg_enable_ && std::fabs(dk) < reg_threshold_) {
      dk = reg_value_ * static_cast<double>(signs_[k]);
      ++num_reg_d_;
    }
    D_[k] = dk;
    // Returning here leaves D_, Dinv_ and the counts for rows after k as they were.
    if (dk == 0.0) return FactorResult::ZeroPivot;
    if (!std::isfinite(dk)) all_finite = false;
    Dinv_[k] = 1.0 / dk;
    if (!std::isfinite(Dinv_[k])) all_finite = false;
    if (dk > 0.0) ++num_pos_d_;
  }
  // A non-finite pivot does not stop the loop; only the final result reports it.
  return all_finite ? FactorResult::Ok : FactorResult::NonFinite;
}

bool QdldlSolver::refactor() {
  // Cleared even when factor fails, so solve_in_place no longer stops on the symbolic state
  // afterwards.
  is_symbolic_ = false;
  // A zero or non-finite pivot is numerical trouble for the caller to handle, not a stop.
  return factor(false) == FactorResult::Ok;
}

void QdldlSolver::keep_factor() {
  check(!is_symbolic_, "keep_factor: no numeric factor to keep");
  // The first call allocates the copies; later calls reuse the same sizes, because the pattern
  // never changes.
  kept_Lx_.assign(Lx_.begin(), Lx_.end());
  kept_D_.assign(D_.begin(), D_.end());
  kept_Dinv_.assign(Dinv_.begin(), Dinv_.end());
  kept_pos_d_ = num_pos_d_;
  kept_reg_d_ = num_reg_d_;
}

void QdldlSolver::restore_factor() {
  check(kept_D_.size() == D_.size() && kept_Lx_.size() == Lx_.size(), "restore_factor: no factor kept");
  std::copy(kept_Lx_.begin(), kept_Lx_.end(), Lx_.begin());
  std::copy(kept_D_.begin(), kept_D_.end(), D_.begin());
  std::copy(kept_Dinv_.begin(), kept_Dinv_.end(), Dinv_.begin());
  num_pos_d_ = kept_pos_d_;
  num_reg_d_ = kept_reg_d_;
  is_symbolic_ = false;
}

std::uint64_t QdldlSolver::wrong_sign_pivots() const {
  // A symbolic factor has D all 1.0, so no count is made for it.
  return is_symbolic_ ? 0 : detail::count_wrong_signs(D_, signs_);
}

void QdldlSolver::solve_in_place(std::span<double> x) {
  check(!is_symbolic_, "assertion failed: !self.is_symbolic");
  check_eq(x.size(), n_, "len(x) == n");
  const std::uint64_t n = n_;
  // work_[i] = x[perm_[i]] puts the right-hand side in factor order.
  permute(std::span<double>(work_), std::span<const double>(x), perm_);
  if (Lp_.size() <= n) {
    panic("QDLDL solve: Lp array length " + std::to_string(Lp_.size()) + " too short for matrix dimension " +
          std::to_string(n));
  }
  if (Dinv_.size() < n) {
    panic("QDLDL solve: Dinv array length " + std::to_string(Dinv_.size()) + " too short for dimension " +
          std::to_string(n));
  }
  const std::uint64_t nnz = Lp_[n];
  if (Li_.size() < nnz) {
    panic("QDLDL solve: Li array length " + std::to_string(Li_.size()) + " too short for " + std::to_string(nnz) +
          " nonzeros");
  }
  if (Lx_.size() < nnz) {
    panic("QDLDL solve: Lx array length " + std::to_string(Lx_.size()) + " too short for " + std::to_string(nnz) +
          " nonzeros");
  }
  double* w = work_.data();
  // Forward solve with unit lower L, column by column: each finished w[i] is subtracted from the
  // rows below it.
  for (std::uint64_t i = 0; i < n; ++i) {
    const double wi = w[i];
    for (std::uint64_t k = Lp_[i]; k < Lp_[i + 1]; ++k) w[Li_[k]] -= Lx_[k] * wi;
  }
  // D⁻¹ and Lᵀ are applied in one backward pass, because every w[i] with i > j is already final
  // when column j is read.
  for (std::uint64_t j = n; j-- > 0;) {
    double acc = 0.0;
    for (std::uint64_t k = Lp_[j]; k < Lp_[j + 1]; ++k) acc += Lx_[k] * w[Li_[k]];
    w[j] = Dinv_[j] * w[j] - acc;
  }
  // x[perm_[i]] = work_[i] returns the result to caller order.
  ipermute(x, std::span<const double>(work_), perm_);
}

void QdldlSolver::solve(std::span<double> x, std::span<const double> b) {
  check_eq(x.size(), b.size(), "solve: len(x) == len(b)");
  // Copies b into x; solve_in_place then checks that the length is n.
  std::copy(b.begin(), b.end(), x.begin());
  solve_in_place(x);
}

LinearSolverInfo QdldlSolver::linear_solver_info() const {
  LinearSolverInfo info;
  info.name = "qdldl";
  info.threads = 1;
  info.direct = true;
  // Counts the stored upper-triangle entries of P·K·Pᵀ, not those of the full symmetric matrix.
  info.nnzA = PKPt_.colptr[n_];
  info.nnzL = Lp_[n_];
  return info;
}

void QdldlSolver::update_values(std::span<const std::uint64_t> index, std::span<const double> values) {
  // Only the stored values change; the factor keeps its old numbers until refactor.
  detail::update_mapped_values(PKPt_.nzval, map_, index, values);
}

void QdldlSolver::scale_values(std::span<const std::uint64_t> index, double c) {
  detail::scale_mapped_values(PKPt_.nzval, map_, index, c);
}

// By the sign's direction only: +c, −c, or nothing for a sign of 0 (a non-finite c stays out).
void QdldlSolver::offset_values(std::span<const std::uint64_t> index, double c, std::span<const std::int8_t> signs) {
  check_eq(index.size(), signs.size(), "offset_values: len(index) == len(signs)");
  detail::for_each_mapped(PKPt_.nzval, map_, index, [&](double& v, std::size_t k) {
    if (signs[k] > 0) {
      v += c;
    } else if (signs[k] < 0) {
      v -= c;
    }
  });
}

void QdldlSolver::update_signs(std::span<const std::int8_t> signs) {
  // Signs arrive in caller order and are stored in factor order through perm_, as make stores
  // them.
  detail::update_stored_signs(signs_, signs, perm_);
}

}  // namespace quorix::linalg
