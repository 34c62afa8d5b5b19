// linalg/sldl/supernodal.hpp — internals shared by the files of the sparse LDLᵀ library: the pivot
// regularisation rule and the supernodal engine (layout in sldl.hpp's SymbolicFactor).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "linalg/sldl/sldl.hpp"

namespace quorix::linalg::sldl::detail {

// A pivot d with |d| ≤ |threshold| becomes ±|value| by the sign of d (+ for ±0) when value is
// neither 0 nor NaN. NaN compares false everywhere, so a NaN pivot or threshold leaves d as it is.
inline double regularise(double d, Regularisation reg) {
  if (std::fabs(d) <= std::fabs(reg.threshold) && reg.value != 0.0 && !std::isnan(reg.value)) {
    return d < 0.0 ? -std::fabs(reg.value) : std::fabs(reg.value);
  }
  return d;
}

// A pivot that ends the factorisation.
inline bool pivot_ok(double d) { return d != 0.0 && std::isfinite(d); }

// Fills the supernodal members of `s` (sn_ptr, sn_val, upd*, a_*, the sizes), factor_values and
// the scratch sizes, from the pattern of L and the fundamental supernodes.
void build_supernodal(SymbolicFactor& s);

// Scratch bytes of a supernodal factorisation.
std::size_t supernodal_scratch_bytes(const SymbolicFactor& s);

// With threads ≥ 2, the large dense products inside a supernode run on up to `threads` tasks of the
// current oneTBB arena; the supernodes themselves run in order. Results do not depend on `threads`.
bool factorise_supernodal(const SymbolicFactor& s, const double* ax, double* lx, double* d, Regularisation reg,
                          std::size_t threads, std::span<std::byte> scratch);
// Scratch bytes of a supernodal solve.
std::size_t supernodal_solve_scratch_bytes(const SymbolicFactor& s);
void solve_supernodal(const SymbolicFactor& s, const double* lx, const double* d, double* x,
                      std::span<std::byte> scratch);

}  // namespace quorix::linalg::sldl::detail
