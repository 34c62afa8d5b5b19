/*
 * Vets what callers hand to the active-set solver (sizes, CSR patterns, settings values, cone
 * counts and backward working sets) before any memory is sized or indexed from them. Each check
 * returns the message for the first failing field, or nullopt when everything passes. It also
 * estimates how many bytes the process may still allocate and builds the text of AllocationRefused
 * from that figure. format_float writes numbers in Python's style so that the messages match the
 * Python classes. The checks share no state, and check_settings_values is reached through the
 * header's check_settings template.
 */
#include "activeset/validate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace quorix::activeset {

namespace {

using std::to_string;

// a·b·c without overflow beyond the doubles an array can hold; false when it would.
bool product_fits(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
  // The byte size of kMaxDoubles doubles still fits in ptrdiff_t. Before that limit is compared,
  // __builtin_mul_overflow catches a product that would wrap in int64.
  constexpr std::int64_t kMaxDoubles = std::numeric_limits<std::ptrdiff_t>::max() / 8;
  std::int64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return false;
  return abc <= kMaxDoubles;
}

}  // namespace

std::optional<std::string> check_sizes(std::int64_t n, std::int64_t m, std::int64_t batch_size, std::int64_t nnz_P,
                                       std::int64_t nnz_A) {
  for (auto [name, v] : {std::pair{"n", n}, std::pair{"m", m}}) {
    if (v < 0 || v > kMaxDimension) {
      return std::string(name) + " must lie in [0, " + to_string(kMaxDimension) + "], got " + to_string(v);
    }
  }
  for (auto [name, v] : {std::pair{"batch_size", batch_size}, std::pair{"nnz_P", nnz_P}, std::pair{"nnz_A", nnz_A}}) {
    if (v < 0) return std::string(name) + " must be non-negative, got " + to_string(v);
  }
  // A batch_size of 0 is checked as 1, so a single problem's arrays are still bounded.
  const std::int64_t batch = std::max<std::int64_t>(batch_size, 1);
  // Since m ≤ kMaxDimension, m + 1 cannot overflow. Example: n = 2^31 − 2 with batch 1 gives n² ≈
  // 4.6e18, which exceeds about 1.15e18 doubles and is refused.
  if (!product_fits(batch, n, n) || !product_fits(batch, m, n) || !product_fits(m + 1, m + 1) ||
      !product_fits(batch, nnz_P) || !product_fits(batch, nnz_A) || !product_fits(batch, m) ||
      !product_fits(batch, n)) {
    return "problem sizes too large: n = " + to_string(n) + ", m = " + to_string(m) +
           ", batch_size = " + to_string(batch_size) + ", nnz_P = " + to_string(nnz_P) +
           ", nnz_A = " + to_string(nnz_A);
  }
  return std::nullopt;
}

std::optional<std::string> check_pattern(const char* name, std::int64_t rows, std::int64_t cols,
                                         const std::int64_t* offsets, const std::int64_t* col_indices,
                                         std::int64_t nnz) {
  const std::string p(name);
  if (offsets == nullptr) return p + "_row_offsets is NULL";
  if (col_indices == nullptr && nnz > 0) return p + "_col_indices is NULL";
  // This assumes offsets holds rows + 1 entries; only null is checked here.
  if (offsets[0] != 0) return p + "_row_offsets must start at 0, got " + to_string(offsets[0]);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Offsets must be monotone and end at nnz, which keeps every row slice read below inside
    // col_indices. That is why these checks come before the column scan.
    if (offsets[r + 1] < offsets[r]) {
      return p + "_row_offsets must be non-decreasing: entry " + to_string(r + 1) + " is " +
             to_string(offsets[r + 1]) + " after " + to_string(offsets[r]);
    }
  }
  if (offsets[rows] != nnz) {
    return p + "_row_offsets must end at nnz_" + p + " = " + to_string(nnz) + ", got " + to_string(offsets[rows]);
  }
  for (std::int64_t k = 0; k < nnz; ++k) {
    if (col_indices[k] < 0 || col_indices[k] >= cols) {
      return p + "_col_indices[" + to_string(k) + "] = " + to_string(col_indices[k]) + " is outside [0, " +
             to_string(cols) + ")";
    }
  }
  // A (row, column) pair given twice would be read as one entry, the later value overwriting the
  // earlier: refused, as the other solvers refuse it.
  std::vector<std::int64_t> row;
  // Each row's columns are copied and sorted so that a repeated column sits next to its twin.
  // Example: {3, 1, 3} sorts to {1, 3, 3}, which reports a duplicate at column 3.
  for (std::int64_t r = 0; r < rows; ++r) {
    row.assign(col_indices + offsets[r], col_indices + offsets[r + 1]);
    std::sort(row.begin(), row.end());
    const auto twice = std::adjacent_find(row.begin(), row.end());
    if (twice != row.end()) {
      return p + " sparsity pattern: duplicate entry at row " + to_string(r) + ", column " + to_string(*twice);
    }
  }
  return std::nullopt;
}

std::uint64_t allocatable_bytes() {
  std::uint64_t bytes = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    // The loop stops at the first MemAvailable line and converts its kB figure to bytes. If the
    // file is unreadable or lacks that key, bytes stays 0.
    while (meminfo >> key >> kib >> unit) {
      if (key == "MemAvailable:") {
        bytes = kib * 1024;
        break;
      }
    }
  }
  // The fallback is physical memory. If sysconf cannot tell, the figure is unbounded, so only the
  // rlimits below cap it.
  if (bytes == 0) {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    bytes = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                  : std::numeric_limits<std::uint64_t>::max();
  }
  // Either limit lowers the figure. A limit set to RLIM_INFINITY is skipped.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit lim{};
    if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      bytes = std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(lim.rlim_cur));
    }
  }
  return bytes;
}

AllocationRefused::AllocationRefused(const std::string& what_for, double bytes, std::uint64_t available) {
  std::ostringstream text;
  // Figures are printed with three significant digits. Example: 2.5e9 bytes against 1.2e9
  // available reads "needs 2.5 GB, more than the 1.2 GB".
  text.precision(3);
  text << what_for << " needs " << bytes / 1e9 << " GB, more than the " << static_cast<double>(available) / 1e9
       << " GB this process can allocate";
  // The text is held behind a shared_ptr, so copies of the exception share one string and copying
  // allocates nothing.
  text_ = std::make_shared<const std::string>(text.str());
}

std::string format_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in Python's choice of form: an exponent (signed, at least two
  // digits, as to_chars writes it) below 1e-4 and from 1e16 on, else decimal with ".0" on a whole
  // number.
  const double a = std::fabs(v);
  // Zero always takes the fixed form: 0.0 gives "0.0". Other examples: 1e-6 gives "1e-06", 1e16
  // gives "1e+16", 1e-3 gives "0.001" and 123.0 gives "123.0".
  const bool exponent = a != 0.0 && (a < 1e-4 || a >= 1e16);
  char buf[64];  // either form takes at most 17 digits, a sign, a point and 5 more characters
  const auto end =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  std::string out(buf, end);
  if (!exponent && out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace detail {

std::optional<std::string> check_settings_values(double primal_tol, double dual_tol, double zero_tol, double pivot_tol,
                                                 double progress_tol, double fval_bound, std::int64_t iter_limit,
                                                 double time_limit, std::int64_t cycle_tol) {
  // [lo, hi] with hi = inf meaning "finite and at least lo"; an open upper end where noted.
  struct Range {
    const char* key;
    double value, lo, hi;
    bool hi_open;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Range ranges[] = {
      {"primal_tol", primal_tol, 1e-9, 1e-3, false},  {"dual_tol", dual_tol, 0.0, 1e-3, false},
      {"zero_tol", zero_tol, 0.0, 1e-6, true},        {"pivot_tol", pivot_tol, 0.0, kInf, false},
      {"progress_tol", progress_tol, 0.0, kInf, false}, {"fval_bound", fval_bound, 1e20, kInf, false},
  };
  for (const Range& r : ranges) {
    // isfinite rejects NaN and infinities before any bound is compared. zero_tol alone uses the
    // open upper end, [0, 1e-6).
    const bool ok = std::isfinite(r.value) && r.value >= r.lo && (r.hi_open ? r.value < r.hi : r.value <= r.hi);
    if (ok) continue;
    std::string what;
    // The wording depends on the range. Example: primal_tol = 1e-10 yields "primal_tol must lie in
    // [1e-09, 0.001], got 1e-10", and fval_bound = 1e19 yields "fval_bound must be finite and at
    // least 1e+20, got 1e+19".
    if (r.hi == kInf) {
      what = r.lo == 0.0 ? "finite and non-negative" : "finite and at least " + format_float(r.lo);
    } else {
      what = "lie in [" + format_float(r.lo) + ", " + format_float(r.hi) + (r.hi_open ? ")" : "]");
    }
    return std::string(r.key) + " must " + (r.hi == kInf ? "be " : "") + what + ", got " + format_float(r.value);
  }
  if (iter_limit < 0) return "iter_limit must be non-negative, got " + to_string(iter_limit);
  // Positive infinity passes this check and means no time limit.
  if (std::isnan(time_limit) || time_limit < 0.0) {
    return "time_limit must be non-negative, got " + format_float(time_limit);
  }
  if (cycle_tol < 0) return "cycle_tol must be non-negative, got " + to_string(cycle_tol);
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> check_cone_counts(std::int64_t num_zero, std::int64_t num_nonneg) {
  if (num_zero < 0) return "num_zero_cones must be non-negative, got " + to_string(num_zero);
  if (num_nonneg < 0) return "num_nonneg_cones must be non-negative, got " + to_string(num_nonneg);
  return std::nullopt;
}

std::optional<std::string> check_backward_state(std::int64_t index, std::int64_t n, std::int64_t m,
                                                std::int32_t n_active, const std::int32_t* ws) {
  const std::string where = "backward state " + to_string(index) + ": ";
  // The bound min(m, n) is computed in int64; with m = 0 the only accepted n_active is 0.
  if (n_active < 0 || n_active > std::min(m, n)) {
    return where + "n_active = " + to_string(n_active) + " is outside [0, min(m, n) = " +
           to_string(std::min(m, n)) + "]";
  }
  // This assumes ws points at m entries. Only each entry's range is checked.
  for (std::int64_t k = 0; k < m; ++k) {
    if (ws[k] < 0 || ws[k] >= m) {
      return where + "ws[" + to_string(k) + "] = " + to_string(ws[k]) + " is outside [0, m = " + to_string(m) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace quorix::activeset
