// cones/cone_kinds.hpp — the cone kinds and the one table of what the rest of the program needs to
// know about each: display name, Python class names, symmetry, whether a direct-x form and built
// kernels exist, and the per-kind switches of differentiation and the KKT layout. A kind's
// parameters and dimension rule live with its specification type in cones/cone_spec.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorix::cones {

// The tag of a cone; the same order in specifications, `Cone`, kind counts and every dispatch.
enum class ConeKind : std::uint8_t { Zero, Nonnegative, SecondOrder, Exponential, Power, GenPower, PSDTriangle };
inline constexpr std::size_t kNumConeKinds = 7;

// The common equilibration factor of an exponential cone's rows: the arithmetic mean of the
// factors the passes gave them, or their geometric mean.
enum class ExpRowMean : std::uint8_t { Arithmetic, Geometric };

struct ConeKindInfo {
  ConeKind kind;
  std::string_view name;        // "ZeroCone": summaries and messages
  std::string_view py_class;    // Python class of the constraint-block form ("ZeroConeT")
  std::string_view py_x_class;  // Python class of the direct-x form; empty when the kind has none
  bool symmetric;               // self-scaled barrier (false: Exponential, Power, GenPower)
  bool built;                   // its kernels exist: ConeData has its alternative (checked in cone.hpp)
  bool smoothed_diff;           // accepted with diff_method='smoothed'
  std::uint8_t expansion_columns;  // KKT columns carrying the low-rank part of a diagonal block
  constexpr bool has_direct_x() const { return !py_x_class.empty(); }
};

// Rows in ConeKind order.
inline constexpr std::array<ConeKindInfo, kNumConeKinds> kConeKinds = {{
    // kind                  name               py_class            py_x_class            sym    built  smooth exp
    {ConeKind::Zero,        "ZeroCone",        "ZeroConeT",        "",                   true,  true,  true,  0},
    {ConeKind::Nonnegative, "NonnegativeCone", "NonnegativeConeT", "NonnegativeXConeT",  true,  true,  true,  0},
    {ConeKind::SecondOrder, "SecondOrderCone", "SecondOrderConeT", "SecondOrderXConeT",  true,  true,  true,  2},
    {ConeKind::Exponential, "ExponentialCone", "ExponentialConeT", "ExponentialXConeT",  false, true,  false, 0},
    {ConeKind::Power,       "PowerCone",       "PowerConeT",       "PowerXConeT",        false, true,  false, 0},
    {ConeKind::GenPower,    "GenPowerCone",    "GenPowerConeT",    "GenPowerXConeT",     false, true,  false, 9},
    {ConeKind::PSDTriangle, "PSDTriangleCone", "PSDTriangleConeT", "PSDTriangleXConeT",  true,  true,  false, 0},
}};

namespace detail {
constexpr bool rows_follow_cone_kind() {
  for (std::size_t i = 0; i < kNumConeKinds; ++i) {
    if (static_cast<std::size_t>(kConeKinds[i].kind) != i) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::rows_follow_cone_kind(), "kConeKinds rows must follow ConeKind order");

// The kind's row. Kinds come from variant indices, so the code is always inside the table.
constexpr const ConeKindInfo& cone_kind_info(ConeKind k) { return kConeKinds[static_cast<std::size_t>(k)]; }

// "ZeroCone", "NonnegativeCone", ... as shown in summaries and messages.
constexpr std::string_view cone_kind_name(ConeKind k) {
  const auto i = static_cast<std::size_t>(k);
  return i < kNumConeKinds ? kConeKinds[i].name : std::string_view("UnknownCone");
}

constexpr bool is_symmetric(ConeKind k) { return cone_kind_info(k).symmetric; }
// Whether cones of this kind can be built (their kernels exist).
constexpr bool is_kind_built(ConeKind k) { return cone_kind_info(k).built; }
constexpr bool is_nonsymmetric(ConeKind k) { return !is_symmetric(k); }

}  // namespace quorix::cones
