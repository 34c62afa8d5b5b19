// activeset/validate.hpp — checks of the sizes, patterns and backward states that callers hand to
// the active-set solver, run before any memory is sized or indexed from them. The solver's
// constructor and backward_with_data throw std::invalid_argument with these texts; the Python
// classes run the same checks first and raise ValueError.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace quorix::activeset {

// Largest n or m: rows and positions are 32-bit in the kernel, and the working set holds m + 1.
inline constexpr std::int64_t kMaxDimension = 2147483646;

// n, m in [0, kMaxDimension], batch_size and the nnz counts non-negative, and every per-batch array
// size (batch·n², batch·m·n, m², batch·nnz) addressable as doubles.
std::optional<std::string> check_sizes(std::int64_t n, std::int64_t m, std::int64_t batch_size, std::int64_t nnz_P,
                                       std::int64_t nnz_A);

// A CSR pattern `name` ("P" or "A") of rows × cols with nnz entries: offsets (rows + 1 entries)
// start at 0, never decrease and end at nnz; column indices (nnz entries) lie in [0, cols), none
// twice in a row. Null arrays are refused unless they would be empty.
std::optional<std::string> check_pattern(const char* name, std::int64_t rows, std::int64_t cols,
                                         const std::int64_t* offsets, const std::int64_t* col_indices,
                                         std::int64_t nnz);

// The keys of a settings record (the flat interface's ActiveSetSettings or the kernel's
// ActiveSetKernelSettings, which share these field names), first failing key first: every tolerance
// finite and within the range the kernel works in (measured on random QPs: a primal_tol below 1e-9
// or a dual_tol above 1e-3 already turns well-posed problems into failures; a primal_tol above 1e-3
// lets Solved stand for a point that violates its rows by more than a thousandth of their size, a zero_tol at or above
// the 1e-6 regularisation makes every singular P "not convex", an fval_bound below 1e20 cuts off
// the dual objective of feasible QPs with a singular P), counts and time_limit non-negative
// (time_limit may be +inf: no limit). diff_smoothing_mu is checked by its own owner, whose message
// is fixed.
template <class Settings>
std::optional<std::string> check_settings(const Settings& s);

// The bytes this process can still allocate: the memory the system reports available (or, where it
// cannot tell, its physical memory), capped by the address-space and data-size limits.
std::uint64_t allocatable_bytes();

// An allocation refused before it is tried: it is larger than allocatable_bytes(). A std::bad_alloc,
// so that every caller treats it as running out of memory, with a text that says what and why.
class AllocationRefused : public std::bad_alloc {
 public:
  AllocationRefused(const std::string& what_for, double bytes, std::uint64_t available);
  const char* what() const noexcept override { return text_->c_str(); }

 private:
  std::shared_ptr<const std::string> text_;  // shared: copying the exception never throws
};

// Cone counts non-negative (their sum against m is the constructor's own check).
std::optional<std::string> check_cone_counts(std::int64_t num_zero, std::int64_t num_nonneg);

// Problem `index` of a caller-given backward state: 0 ≤ n_active ≤ min(m, n) and every one of the m
// working-set entries in [0, m).
std::optional<std::string> check_backward_state(std::int64_t index, std::int64_t n, std::int64_t m,
                                                std::int32_t n_active, const std::int32_t* ws);

namespace detail {
std::optional<std::string> check_settings_values(double primal_tol, double dual_tol, double zero_tol, double pivot_tol,
                                                 double progress_tol, double fval_bound, std::int64_t iter_limit,
                                                 double time_limit, std::int64_t cycle_tol);
}  // namespace detail

template <class Settings>
std::optional<std::string> check_settings(const Settings& s) {
  return detail::check_settings_values(s.primal_tol, s.dual_tol, s.zero_tol, s.pivot_tol, s.progress_tol,
                                       s.fval_bound, s.iter_limit, s.time_limit, s.cycle_tol);
}

// A float as Python writes it ("1e-06", "-1.0", "inf", "nan"), for messages.
std::string format_float(double v);

}  // namespace quorix::activeset
