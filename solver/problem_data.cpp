/*
 * Builds and maintains the solver's working copy of a problem and the checks that come before it.
 * validate_problem_data reports bad caller input as errors, while new_problem_data assumes valid
 * input and stops on inconsistent lengths. new_problem_data runs its steps in a fixed order: it
 * normalises the cone list, keeps P as its upper triangle, optionally presolves infinite
 * nonnegative rows, optionally applies the chordal decomposition, clips b, drops explicit zeros
 * and resets scaling and norms. set_problem_values and map_problem_values later replace values
 * without changing the sparsity layout; the latter translates a caller's values into an extended
 * internal layout.
 */
#include "linalg/vector_ops.hpp"
#include "solver/problem_data.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "chordal/decompose.hpp"
#include "core/panic.hpp"

namespace quorix::solver {

bool counts_as_infinite_bound(double b, double bound) {
  // A few ulps below the bound, so that an entry equal to the bound after rounding still counts
  // as infinite; NaN does not count.
  return b > bound * 0.9999999999999978;
}

namespace {

using cones::SupportedConeT;
using linalg::CscMatrix;

// Caller-built matrices reach us already converted from checked CSR input, so a broken structure
// here is a bug upstream: stop before any index is used.
void check_csc_structure(const CscMatrix& M, std::string_view name) {
  // Panics with a message of the form "<name>: <what>", for example "P: colptr must start at 0".
  auto require = [&](bool ok, std::string_view what) {
    if (!ok) [[unlikely]] panic(std::string(name) + ": " + std::string(what));
  };
  // Checked first, so that colptr[0] and colptr[n] below stay in range.
  require(M.colptr.size() == M.n + 1, "colptr length must be n + 1");
  require(M.colptr[0] == 0, "colptr must start at 0");
  for (std::uint64_t j = 0; j < M.n; ++j) require(M.colptr[j] <= M.colptr[j + 1], "colptr must be non-decreasing");
  // Together with the monotonicity check above, this keeps every column range inside rowval and
  // nzval.
  require(M.colptr[M.n] == M.rowval.size() && M.rowval.size() == M.nzval.size(),
          "colptr end, rowval and nzval lengths disagree");
  // Every stored row must be below m; this uses check with its own message, not require.
  for (std::uint64_t r : M.rowval) {
    check(r < M.m, "assertion failed: row < self.nrows() && col < self.ncols()");
  }
}

// Returns true only for a stored row index greater than its column. An upper-triangular or empty P
// returns false.
bool has_entry_below_diagonal(const CscMatrix& P) {
  for (std::uint64_t j = 0; j < P.n; ++j) {
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      if (P.rowval[k] > j) return true;
    }
  }
  return false;
}

// A full symmetric P: every stored (i, j, v) has a stored mirror (j, i) with the same value.
bool is_stored_symmetric(const CscMatrix& P) {
  // For each stored (i, j), it binary-searches column i for row j. This needs rows sorted within
  // each column, and a square P so that column i exists. Diagonal entries find themselves.
  // Example: a stored (2,0) = 3 needs a stored (0,2) = 3.
  for (std::uint64_t j = 0; j < P.n; ++j) {
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      const std::uint64_t i = P.rowval[k];
      const auto first = P.rowval.begin() + static_cast<std::ptrdiff_t>(P.colptr[i]);
      const auto last = P.rowval.begin() + static_cast<std::ptrdiff_t>(P.colptr[i + 1]);
      const auto it = std::lower_bound(first, last, j);
      if (it == last || *it != j) return false;
      const auto pos = static_cast<std::size_t>(it - P.rowval.begin());
      // Plain == also treats +0 and −0 as equal.
      if (!(P.nzval[pos] == P.nzval[k])) return false;  // NaN never equals
    }
  }
  return true;
}

// Removes nonnegative rows whose bound counts as infinite. Returns the record, or nothing when
// every row stays (then data is unchanged).
std::optional<PresolveRecord> presolve_rows(ProblemData& data, double bound) {
  const std::uint64_t m = data.A.m;
  check_eq(data.b.size(), m, "presolve: len(b) = rows of A");
  std::vector<bool> keep(m, true);
  std::uint64_t offset = 0;
  std::uint64_t removed = 0;
  for (const SupportedConeT& spec : data.cone_specs) {
    const std::uint64_t len = cones::numel(spec);
    // Only NonnegativeConeT is scanned. The list was normalised first, so nonnegative-like cones
    // are already merged into this type.
    if (std::holds_alternative<cones::NonnegativeConeT>(spec)) {
      for (std::uint64_t i = offset; i < offset + len; ++i) {
        if (counts_as_infinite_bound(data.b[i], bound)) {
          keep[i] = false;
          ++removed;
        }
      }
    }
    offset += len;
  }
  check_eq(offset, m, "presolve: cone rows = rows of A");
  // Returning early leaves data untouched and records no presolve.
  if (removed == 0) return std::nullopt;

  // New index of each kept row = number of kept rows before it.
  std::vector<std::uint64_t> new_row(m, 0);
  // Example: keep = [T, F, T, T] gives new_row = [0, –, 1, 2] and kept = 3.
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < m; ++i) {
    if (keep[i]) new_row[i] = kept++;
  }

  const CscMatrix& A = data.A;
  CscMatrix reduced;
  reduced.m = kept;
  reduced.n = A.n;
  reduced.colptr.assign(A.n + 1, 0);
  reduced.rowval.reserve(A.nnz());
  reduced.nzval.reserve(A.nnz());
  std::vector<std::uint64_t> kept_positions;
  kept_positions.reserve(A.nnz());
  // Column order is kept, and new_row is increasing, so rows stay sorted in each column.
  // kept_positions holds each kept entry's index in the old A, for mapping gradients back.
  for (std::uint64_t j = 0; j < A.n; ++j) {
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      if (keep[A.rowval[k]]) {
        reduced.rowval.push_back(new_row[A.rowval[k]]);
        reduced.nzval.push_back(A.nzval[k]);
        kept_positions.push_back(k);
      }
    }
    // colptr[0] stays 0 from the assign above.
    reduced.colptr[j + 1] = reduced.rowval.size();
  }

  std::vector<double> b;
  b.reserve(kept);
  for (std::uint64_t i = 0; i < m; ++i) {
    if (keep[i]) b.push_back(data.b[i]);
  }

  std::vector<SupportedConeT> specs;
  specs.reserve(data.cone_specs.size());
  offset = 0;
  for (const SupportedConeT& spec : data.cone_specs) {
    const std::uint64_t len = cones::numel(spec);
    if (std::holds_alternative<cones::NonnegativeConeT>(spec)) {
      // Example: a 5-row cone with 2 infinite rows becomes NonnegativeConeT{3}. A cone with every
      // row removed is dropped from the list.
      const auto n_kept = static_cast<std::uint64_t>(
          std::count(keep.begin() + static_cast<std::ptrdiff_t>(offset),
                     keep.begin() + static_cast<std::ptrdiff_t>(offset + len), true));
      if (n_kept > 0) specs.emplace_back(cones::NonnegativeConeT{n_kept});
    } else {
      specs.push_back(spec);
    }
    offset += len;
  }

  // A refers to data.A, so its pattern must be copied here, before data.A is replaced below.
  PresolveRecord record{.cones_before_presolve = std::move(data.cone_specs),
                        .keep_rows = std::move(keep),
                        .m_full = m,
                        .m_reduced = kept,
                        .infbound = bound,
                        .A_pattern_full = linalg::CscPattern{A.m, A.n, A.colptr, A.rowval},
                        .A_kept_positions = std::move(kept_positions)};

  data.A = std::move(reduced);
  data.b = std::move(b);
  data.cone_specs = std::move(specs);
  return record;
}

}  // namespace

void apply_chordal_decomposition(ProblemData& data, const SolverSettings& settings) {
  // Only PSD triangle cones of order 4 or more lead to an attempted decomposition.
  const bool has_large_psd = std::any_of(data.cone_specs.begin(), data.cone_specs.end(), [](const SupportedConeT& c) {
    const auto* psd = std::get_if<cones::PSDTriangleConeT>(&c);
    return psd != nullptr && psd->n >= 4;
  });
  if (!has_large_psd) return;
  chordal::ChordalInfo info =
      chordal::ChordalInfo::make(data.A, data.b, data.cone_specs, settings.chordal_decomposition_merge_method);
  // Empty trees mean nothing was split, and data stays as it is.
  if (info.trees.empty()) return;
  chordal::DecomposedProblem d = settings.chordal_decomposition_compact
                                     ? chordal::decompose_problem(info, data.P, data.q, data.A, data.b)
                                     : chordal::decompose_problem_standard(info, data.P, data.q, data.A, data.b);
  // The whole problem is replaced. n and m are read from the new A, scaling returns to identity,
  // and both norms are recomputed because q and b changed.
  data.P = std::move(d.P);
  data.q = std::move(d.q);
  data.A = std::move(d.A);
  data.b = std::move(d.b);
  data.cone_specs = std::move(d.cones);
  data.chordal = std::move(info);
  data.n = data.A.n;
  data.m = data.A.m;
  data.equilibration.set_identity(data.n, data.m);
  data.normq = linalg::norm_inf_nan(data.q);
  data.normb = linalg::norm_inf_nan(data.b);
}

Expected<void, SolverError> validate_problem_data(const CscMatrix& P, std::size_t q_len, std::uint64_t a_rows,
                                                  std::uint64_t a_cols, std::size_t b_len,
                                                  std::span<const SupportedConeT> cones) {
  // The order of checks fixes which message is reported. The dimension checks run before the
  // structure check, which panics rather than returning an error.
  if (P.m != P.n) return bad_input_data("P must be square");
  if (q_len != P.m) return bad_input_data("P dimensions incompatible with q (expected n x n)");
  check_csc_structure(P, "P");
  // The searching symmetry test runs only when an entry lies below the diagonal, so an
  // upper-triangular P skips it.
  if (has_entry_below_diagonal(P) && !is_stored_symmetric(P)) {
    return bad_input_data("P must be symmetric (or upper triangular)");
  }
  if (a_rows != b_len) return bad_input_data("A row dimension incompatible with b");
  if (q_len != a_cols) return bad_input_data("A column dimension incompatible with q");

  // Dimensions arrive as unsigned 64-bit numbers from the caller: a wrapped sum could match m.
  std::uint64_t total = 0;
  for (const SupportedConeT& spec : cones) {
    const auto len = cones::checked_numel(spec);
    std::uint64_t next = 0;
    // An empty checked_numel result or a wrapping sum is reported as overflow. Example: a length
    // of 2^63 added twice would wrap to 0.
    if (!len || __builtin_add_overflow(total, static_cast<std::uint64_t>(*len), &next)) {
      return bad_input_data("Cone dimensions are too large (their total overflows 64 bits)");
    }
    total = next;
  }
  if (total != a_rows) return bad_input_data("Cone dimensions must sum to number of constraints (m)");

  // Per-cone checks run only after the total matches, so a size error is reported ahead of a
  // cone's own error.
  for (const SupportedConeT& spec : cones) {
    if (auto msg = cones::spec_error(spec)) return bad_input_data(*msg);
  }
  return {};
}

Expected<void, SolverError> validate_cone_kinds_built(std::span<const SupportedConeT> specs) {
  // Normalised first: an order-1 PSD cone is a nonnegative row and needs no PSD kernels.
  for (const SupportedConeT& spec : normalize_cones(specs)) {
    const cones::ConeKind k = cones::kind(spec);
    if (!cones::is_kind_built(k)) return bad_input_data(std::string(cones::cone_kind_name(k)) + " is not supported yet");
  }
  return {};
}

// Example: [Nonneg 2, Zero 0, Nonneg 3, SOC 4, Nonneg 1] becomes [Nonneg 5, SOC 4, Nonneg 1],
// because the Zero 0 cone is dropped without ending the run.
std::vector<SupportedConeT> normalize_cones(std::span<const SupportedConeT> specs) {
  std::vector<SupportedConeT> out;
  out.reserve(specs.size());
  std::uint64_t run = 0;
  bool in_run = false;
  for (const SupportedConeT& spec : specs) {
    const std::uint64_t len = cones::numel(spec);
    if (len == 0) continue;  // an empty cone neither appears nor breaks a run
    if (cones::is_nonnegative_like(spec)) {
      run += len;
      in_run = true;
      continue;
    }
    if (in_run) {
      out.emplace_back(cones::NonnegativeConeT{run});
      run = 0;
      in_run = false;
    }
    out.push_back(spec);
  }
  // Flushes a run that reaches the end of the list.
  if (in_run) out.emplace_back(cones::NonnegativeConeT{run});
  return out;
}

void clip_to_infinity_bound(std::span<double> b, std::span<const SupportedConeT> cone_specs, double bound) {
  std::size_t row = 0;
  for (const SupportedConeT& spec : cone_specs) {
    const std::size_t len = cones::numel(spec);
    // Cone rows must fit inside b, otherwise the call stops.
    check(row + len <= b.size(), "clip_to_infinity_bound: cone rows beyond b");
    if (cones::is_nonnegative_like(spec)) {
      for (std::size_t i = row; i < row + len; ++i) {
        if (b[i] > bound) b[i] = bound;  // an ordered test: NaN stays NaN
      }
    }
    row += len;
  }
}

Expected<void, SolverError> validate_b_within_bound(std::span<const double> b,
                                                    std::span<const SupportedConeT> cone_specs, double bound) {
  std::size_t row = 0;
  for (const SupportedConeT& spec : cone_specs) {
    const std::size_t len = cones::numel(spec);
    check(row + len <= b.size(), "validate_b_within_bound: cone rows beyond b");
    if (!cones::is_nonnegative_like(spec)) {
      for (std::size_t i = row; i < row + len; ++i) {
        // The ordered test lets a NaN entry pass this check.
        if (std::fabs(b[i]) > bound) {
          const std::string_view name = cones::cone_kind_name(cones::kind(spec));
          // "an" is used for names whose first letter is an uppercase vowel, and "a" otherwise.
          const char* article = std::string_view("AEIOU").find(name.front()) != std::string_view::npos ? "an " : "a ";
          return bad_input_data("b[" + std::to_string(i) + "] lies beyond the infinity bound in a row of " + article +
                                std::string(name) +
                                "; only rows of a nonnegative cone may be infinite");
        }
      }
    }
    row += len;
  }
  return {};
}

ProblemData new_problem_data(const CscMatrix& P, std::span<const double> q, const CscMatrix& A,
                             std::span<const double> b, std::span<const SupportedConeT> cone_list,
                             std::span<const cones::SupportedXConeT> dir_cones, const SolverSettings& settings) {
  // Inconsistent input stops the call here, instead of returning an error as validate_problem_data
  // does.
  check_csc_structure(P, "P");
  check_csc_structure(A, "A");
  check_eq(P.m, P.n, "rows of P = columns of P");
  check_eq(P.n, q.size(), "len(q) = columns of P");
  check_eq(A.n, q.size(), "len(q) = columns of A");
  check_eq(A.m, b.size(), "len(b) = rows of A");

  ProblemData data;
  // Normalising before presolve means every nonnegative-like row is seen as part of a
  // NonnegativeConeT.
  data.cone_specs = normalize_cones(cone_list);
  // Input is validated as symmetric or upper-triangular, so keeping the upper triangle loses
  // nothing.
  data.P = has_entry_below_diagonal(P) ? P.triu() : P;
  data.q.assign(q.begin(), q.end());
  data.A = A;
  data.b.assign(b.begin(), b.end());

  const double bound = get_infinity();  // read once: a concurrent set_infinity cannot split this build
  // Presolve runs before the decomposition, which then works on the reduced A and b.
  if (settings.presolve_enable) data.presolve = presolve_rows(data, bound);

  if (settings.chordal_decomposition_enable) apply_chordal_decomposition(data, settings);

  // Clipping follows both rewrites so it acts on the final cone list. Without presolve, infinite
  // nonnegative rows end up equal to the bound.
  clip_to_infinity_bound(data.b, data.cone_specs, bound);
  // Copies are taken before dropping zeros and are kept only when the count of stored entries
  // changed.
  if (settings.input_sparse_dropzeros) {
    linalg::CscMatrix P_stored = data.P, A_stored = data.A;
    data.P.dropzeros();
    data.A.dropzeros();
    if (data.P.nnz() != P_stored.nnz()) data.P_with_zeros = std::move(P_stored);
    if (data.A.nnz() != A_stored.nnz()) data.A_with_zeros = std::move(A_stored);
  }
  // n and m come from the final A, after presolve or decomposition.
  data.n = data.A.n;
  data.m = data.A.m;
  data.equilibration.set_identity(data.n, data.m);
  data.dir_cones.assign(dir_cones.begin(), dir_cones.end());
  data.normq = linalg::norm_inf_nan(data.q);
  data.normb = linalg::norm_inf_nan(data.b);
  return data;
}

void set_problem_values(ProblemData& data, std::span<const double> P_values, std::span<const double> q,
                        std::span<const double> A_values, std::span<const double> b) {
  // Lengths are the stored counts after any presolve, decomposition or zero dropping, not the
  // caller's original counts.
  check_eq(P_values.size(), data.P.nzval.size(), "len(P_values) = stored values of P");
  check_eq(q.size(), data.q.size(), "len(q) = n");
  check_eq(A_values.size(), data.A.nzval.size(), "len(A_values) = stored values of A");
  check_eq(b.size(), data.b.size(), "len(b) = m");
  std::copy(P_values.begin(), P_values.end(), data.P.nzval.begin());
  std::copy(q.begin(), q.end(), data.q.begin());
  std::copy(A_values.begin(), A_values.end(), data.A.nzval.begin());
  std::copy(b.begin(), b.end(), data.b.begin());
  // The infinity bound is read again here, so a changed bound applies to the new b.
  clip_to_infinity_bound(data.b, data.cone_specs, get_infinity());
  data.equilibration.set_identity(data.n, data.m);
  // The cached norms are left absent rather than recomputed.
  data.normq.reset();
  data.normb.reset();
}

namespace {

// The template, with its leading entries replaced by the caller's values when there are any.
std::vector<double> overlay_values(const std::vector<double>& tmpl, std::span<const double> values,
                                   std::uint64_t caller_count, const char* what) {
  std::vector<double> out(tmpl);
  // With no caller values, the result is the unchanged template.
  if (values.empty()) return out;
  check_eq(values.size(), caller_count, what);
  check(values.size() <= out.size(), "caller values exceed the internal template");
  // Example: a template of 7 values and 5 caller values gives the 5 caller values followed by
  // template entries 5 and 6.
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

}  // namespace

MappedProblemValues map_problem_values(const ProblemValueMaps& maps, std::span<const double> P_values,
                                       std::span<const double> q, std::span<const double> A_values,
                                       std::span<const double> b) {
  MappedProblemValues out;
  out.P_values = overlay_values(maps.P_template, P_values, maps.n_caller_P_values, "len(P_values) = caller P values");
  out.A_values = overlay_values(maps.A_template, A_values, maps.n_caller_A_values, "len(A_values) = caller A values");

  // Entries of q beyond the caller's n stay 0.
  out.q.assign(maps.n_internal, 0.0);
  if (!q.empty()) {
    check_eq(q.size(), maps.n_caller, "len(q) = caller n");
    check(q.size() <= out.q.size(), "caller n exceeds the internal n");
    std::copy(q.begin(), q.end(), out.q.begin());
  }

  out.b.assign(maps.m_internal, 0.0);
  if (!b.empty()) {
    // Example: map [0, kNoRow, 1] with b = [4, 5] gives [4, 0, 5].
    for (std::size_t i = 0; i < maps.b_row_map.size(); ++i) {
      const std::uint64_t row = maps.b_row_map[i];
      if (row == ProblemValueMaps::kNoRow) continue;
      // Only mapped rows reach this check; an index past the internal m stops the call.
      check(i < out.b.size(), "b row map longer than the internal m");
      check(row < b.size(), "b row map entry beyond len(b)");
      out.b[i] = b[row];
    }
  }
  return out;
}

}  // namespace quorix::solver
