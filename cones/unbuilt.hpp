// cones/unbuilt.hpp — the stand-in state of a cone kind whose kernels are not written yet. It keeps
// every kind at its ConeKind position in the cone variant, so kinds can be built in any order.
// Construction refuses such kinds as input first; reaching any kernel here stops the call with
// "<Kind>Cone is not supported yet".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "cones/cone_kinds.hpp"
#include "cones/kernel_types.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

// An empty state type per ConeKind K: each kind gets its own distinct type, so it can hold its
// kind's position among the cone states. It carries no data, and every kernel overload below
// accepts it and panics.
template <ConeKind K>
struct UnbuiltCone {
  // kKind is the same static member that SecondOrderCone declares, so code that reads a state's
  // kind from its type treats this one alike.
  static constexpr ConeKind kKind = K;
};

// Compile-time test that is false for every type except an UnbuiltCone: for example,
// is_unbuilt_cone<UnbuiltCone<ConeKind::SecondOrder>> is true and is_unbuilt_cone<SecondOrderCone>
// is false.
template <class T>
inline constexpr bool is_unbuilt_cone = false;
template <ConeKind K>
inline constexpr bool is_unbuilt_cone<UnbuiltCone<K>> = true;

// Because it is [[noreturn]], the kernels below can end after calling it without a return
// statement, even those returning size_t, bool, Margins or StepPair. The message is
// cone_kind_name(k) followed by the fixed suffix.
[[noreturn]] inline void unbuilt_kind(ConeKind k) {
  panic(std::string(cone_kind_name(k)) + " is not supported yet");
}

// Every kernel of the common cone interface, each stopping the call.
template <ConeKind K> std::size_t numel(const UnbuiltCone<K>&) { unbuilt_kind(K); }
template <ConeKind K> std::size_t degree(const UnbuiltCone<K>&) { unbuilt_kind(K); }
template <ConeKind K> std::size_t block_size(const UnbuiltCone<K>&) { unbuilt_kind(K); }
template <ConeKind K> HBlockShape h_block_shape(const UnbuiltCone<K>&) { unbuilt_kind(K); }
template <ConeKind K> bool equalizes_by_mean(const UnbuiltCone<K>&) { unbuilt_kind(K); }
// Takes the state by non-const reference, as SecondOrderCone's update_scaling does, so a call
// written for a mutable state resolves here too.
template <ConeKind K>
bool update_scaling(UnbuiltCone<K>&, std::span<const double>, std::span<const double>, double, ScalingStrategy) {
  unbuilt_kind(K);
}
template <ConeKind K>
bool update_scaling_x(UnbuiltCone<K>&, std::span<const double>, std::span<const double>, double, ScalingStrategy) {
  unbuilt_kind(K);
}
template <ConeKind K> void set_identity_scaling(UnbuiltCone<K>&) { unbuilt_kind(K); }
template <ConeKind K> void unit_initial_point(const UnbuiltCone<K>&, std::span<double>, std::span<double>) {
  unbuilt_kind(K);
}
template <ConeKind K> Margins cone_margins(const UnbuiltCone<K>&, std::span<const double>) { unbuilt_kind(K); }
template <ConeKind K> void add_scaled_unit(const UnbuiltCone<K>&, std::span<double>, double, ConeSide) {
  unbuilt_kind(K);
}
template <ConeKind K> void fill_H_block(const UnbuiltCone<K>&, std::span<double>) { unbuilt_kind(K); }
template <ConeKind K>
void mul_H(const UnbuiltCone<K>&, std::span<double>, std::span<const double>, std::span<double>) {
  unbuilt_kind(K);
}
template <ConeKind K>
void step_s_offset(const UnbuiltCone<K>&, std::span<double>, std::span<const double>, std::span<double>,
                   std::span<const double>) {
  unbuilt_kind(K);
}
template <ConeKind K> void affine_ds(const UnbuiltCone<K>&, std::span<double>, std::span<const double>) {
  unbuilt_kind(K);
}
template <ConeKind K>
void combined_ds_shift(const UnbuiltCone<K>&, std::span<double>, std::span<double>, std::span<double>, double) {
  unbuilt_kind(K);
}
template <ConeKind K>
void combined_ds_shift_x(const UnbuiltCone<K>&, std::span<double>, std::span<double>, std::span<double>, double) {
  unbuilt_kind(K);
}
// Same parameter list as the second-order step_length, so one call form matches either overload;
// the settings are never read.
template <ConeKind K>
StepPair step_length(const UnbuiltCone<K>&, std::span<const double>, std::span<const double>,
                     std::span<const double>, std::span<const double>, double, const StepSearchSettings&) {
  unbuilt_kind(K);
}
template <ConeKind K>
double barrier_along_step(const UnbuiltCone<K>&, std::span<const double>, std::span<const double>,
                          std::span<const double>, std::span<const double>, double) {
  unbuilt_kind(K);
}

// The expansion kernels match the sparse second-order signatures but panic before any column index
// or output span is read.
template <ConeKind K>
std::pair<std::size_t, std::size_t> expansion_rows(const UnbuiltCone<K>&, std::size_t) {
  unbuilt_kind(K);
}
template <ConeKind K>
void fill_expansion(const UnbuiltCone<K>&, std::span<double>, std::span<double>, std::span<std::int8_t>, bool) {
  unbuilt_kind(K);
}

}  // namespace quorix::cones
