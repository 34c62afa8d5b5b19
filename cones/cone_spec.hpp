// cones/cone_spec.hpp — what a caller writes to describe the cones of a problem: one specification
// per constraint block (`SupportedConeT`) and one per direct-x cone (`SupportedXConeT`), each kind's
// dimension rule and parameter check, and the parameter lists the binding layer reads by name.
// Plain values, no solver state. The facts about each kind are the table of cone_kinds.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cones/cone_kinds.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

// One named parameter of a specification: the attribute the binding layer reads, in this order.
template <class Spec, class T>
struct SpecField {
  const char* name;
  T Spec::*member;
};

// ---- One constraint block: the slack rows [start, start + numel) lie in this cone. ----
// Per kind: the struct, its parameter list (`spec_fields`), its row count (`checked_numel`,
// nothing when the count does not fit in 64 bits) and its parameter check (`spec_error`).

struct ZeroConeT { std::size_t dim = 0; };
struct NonnegativeConeT { std::size_t dim = 0; };
struct SecondOrderConeT { std::size_t dim = 0; };  // dim >= 2 when valid
struct ExponentialConeT {};                        // always 3 rows
struct PowerConeT { double alpha = 0.5; };         // alpha in (0, 1) when valid; 3 rows
struct GenPowerConeT {
  std::vector<double> alpha;  // dim1 = alpha.size(); positive, summing to 1 when valid
  std::size_t dim2 = 0;
};
struct PSDTriangleConeT { std::size_t n = 0; };  // matrix order; n(n+1)/2 rows (packed upper triangle)

using SupportedConeT = std::variant<ZeroConeT, NonnegativeConeT, SecondOrderConeT, ExponentialConeT, PowerConeT,
                                    GenPowerConeT, PSDTriangleConeT>;
static_assert(std::variant_size_v<SupportedConeT> == kNumConeKinds);
static_assert(std::is_same_v<std::variant_alternative_t<std::size_t(ConeKind::Zero), SupportedConeT>, ZeroConeT>);
static_assert(std::is_same_v<std::variant_alternative_t<std::size_t(ConeKind::PSDTriangle), SupportedConeT>,
                             PSDTriangleConeT>);
static_assert(std::is_same_v<std::variant_alternative_t<std::size_t(ConeKind::GenPower), SupportedConeT>,
                             GenPowerConeT>);

// "α" is the Greek letter alpha, the attribute name of the Python classes.
constexpr auto spec_fields(std::type_identity<ZeroConeT>) { return std::tuple{SpecField{"dim", &ZeroConeT::dim}}; }
constexpr auto spec_fields(std::type_identity<NonnegativeConeT>) {
  return std::tuple{SpecField{"dim", &NonnegativeConeT::dim}};
}
constexpr auto spec_fields(std::type_identity<SecondOrderConeT>) {
  return std::tuple{SpecField{"dim", &SecondOrderConeT::dim}};
}
constexpr auto spec_fields(std::type_identity<ExponentialConeT>) { return std::tuple{}; }
constexpr auto spec_fields(std::type_identity<PowerConeT>) {
  return std::tuple{SpecField{"\xce\xb1", &PowerConeT::alpha}};
}
constexpr auto spec_fields(std::type_identity<GenPowerConeT>) {
  return std::tuple{SpecField{"\xce\xb1", &GenPowerConeT::alpha}, SpecField{"dim2", &GenPowerConeT::dim2}};
}
constexpr auto spec_fields(std::type_identity<PSDTriangleConeT>) {
  return std::tuple{SpecField{"dim", &PSDTriangleConeT::n}};
}

constexpr std::optional<std::size_t> checked_numel(const ZeroConeT& c) { return c.dim; }
constexpr std::optional<std::size_t> checked_numel(const NonnegativeConeT& c) { return c.dim; }
constexpr std::optional<std::size_t> checked_numel(const SecondOrderConeT& c) { return c.dim; }
constexpr std::optional<std::size_t> checked_numel(const ExponentialConeT&) { return 3; }
constexpr std::optional<std::size_t> checked_numel(const PowerConeT&) { return 3; }
inline std::optional<std::size_t> checked_numel(const GenPowerConeT& c) {
  std::size_t r = 0;
  if (__builtin_add_overflow(c.alpha.size(), c.dim2, &r)) return std::nullopt;
  return r;
}
constexpr std::optional<std::size_t> checked_numel(const PSDTriangleConeT& c) {
  const std::size_t n = c.n;
  if (n == SIZE_MAX) return std::nullopt;
  // n(n+1) is even: halve the even factor first so that only the true result must fit.
  const std::size_t a = (n % 2 == 0) ? n / 2 : n;
  const std::size_t b = (n % 2 == 0) ? n + 1 : (n + 1) / 2;
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The first failing parameter check of one block, as its message ("SecondOrderCone dimension must
// be >= 2", ...), or nothing. Validation of problem data reports it as bad input data.
std::optional<const char*> spec_error(const ZeroConeT& c);
std::optional<const char*> spec_error(const NonnegativeConeT& c);
std::optional<const char*> spec_error(const SecondOrderConeT& c);
std::optional<const char*> spec_error(const ExponentialConeT& c);
std::optional<const char*> spec_error(const PowerConeT& c);
std::optional<const char*> spec_error(const GenPowerConeT& c);
std::optional<const char*> spec_error(const PSDTriangleConeT& c);

// Blocks that are the nonnegative orthant in disguise (a one-row second-order cone, a PSD cone of
// order 1); the normalised cone list merges them into nonnegative runs.
constexpr bool is_nonnegative_like(const NonnegativeConeT&) { return true; }
constexpr bool is_nonnegative_like(const SecondOrderConeT& c) { return c.dim == 1; }
constexpr bool is_nonnegative_like(const PSDTriangleConeT& c) { return c.n == 1; }
template <class Spec>
constexpr bool is_nonnegative_like(const Spec&) {
  return false;
}

// ---- Over the variant ----

inline ConeKind kind(const SupportedConeT& spec) { return static_cast<ConeKind>(spec.index()); }

// The row count, or nothing when it does not fit in 64 bits (a PSD order near 2^32 and beyond);
// validation uses it before any range is built.
inline std::optional<std::size_t> checked_numel(const SupportedConeT& spec) {
  return std::visit([](const auto& c) { return checked_numel(c); }, spec);
}
// Number of slack rows the block covers; validation has ruled out counts that overflow.
inline std::size_t numel(const SupportedConeT& spec) {
  const auto n = checked_numel(spec);
  check(n.has_value(), "cone dimensions overflow");
  return *n;
}
inline std::optional<const char*> spec_error(const SupportedConeT& spec) {
  return std::visit([](const auto& c) { return spec_error(c); }, spec);
}
inline bool is_nonnegative_like(const SupportedConeT& spec) {
  return std::visit([](const auto& c) { return is_nonnegative_like(c); }, spec);
}

// ---- One direct-x cone: x[indices] lies in the cone; its dual is a slice of z_x. ----
// Per kind: the struct, its parameter list and the constraint-block specification it builds.

struct NonnegativeXConeT {
  static constexpr ConeKind kKind = ConeKind::Nonnegative;
  std::vector<std::size_t> indices;
};
struct SecondOrderXConeT {
  static constexpr ConeKind kKind = ConeKind::SecondOrder;
  std::vector<std::size_t> indices;
};
struct ExponentialXConeT {
  static constexpr ConeKind kKind = ConeKind::Exponential;
  std::vector<std::size_t> indices;
};
struct PowerXConeT {
  static constexpr ConeKind kKind = ConeKind::Power;
  std::vector<std::size_t> indices;
  double alpha = 0.5;
};
struct GenPowerXConeT {
  static constexpr ConeKind kKind = ConeKind::GenPower;
  std::vector<std::size_t> indices;
  std::vector<double> alphas;
  std::size_t dim2 = 0;
};
struct PSDTriangleXConeT {
  static constexpr ConeKind kKind = ConeKind::PSDTriangle;
  std::vector<std::size_t> indices;
  std::size_t psd_k = 0;
};

// The kinds with a direct-x form (table column), in ConeKind order.
using SupportedXConeT = std::variant<NonnegativeXConeT, SecondOrderXConeT, ExponentialXConeT, PowerXConeT,
                                     GenPowerXConeT, PSDTriangleXConeT>;

namespace detail {
template <std::size_t... J>
constexpr bool x_variant_follows_table(std::index_sequence<J...>) {
  constexpr ConeKind kinds[] = {std::variant_alternative_t<J, SupportedXConeT>::kKind...};
  std::size_t j = 0;
  for (const ConeKindInfo& row : kConeKinds) {
    if (!row.has_direct_x()) continue;
    if (j == sizeof...(J) || kinds[j] != row.kind) return false;
    ++j;
  }
  return j == sizeof...(J);
}
}  // namespace detail
static_assert(detail::x_variant_follows_table(std::make_index_sequence<std::variant_size_v<SupportedXConeT>>{}),
              "SupportedXConeT must hold exactly the kinds with a direct-x form, in ConeKind order");

constexpr auto spec_fields(std::type_identity<NonnegativeXConeT>) {
  return std::tuple{SpecField{"indices", &NonnegativeXConeT::indices}};
}
constexpr auto spec_fields(std::type_identity<SecondOrderXConeT>) {
  return std::tuple{SpecField{"indices", &SecondOrderXConeT::indices}};
}
constexpr auto spec_fields(std::type_identity<ExponentialXConeT>) {
  return std::tuple{SpecField{"indices", &ExponentialXConeT::indices}};
}
constexpr auto spec_fields(std::type_identity<PowerXConeT>) {
  return std::tuple{SpecField{"indices", &PowerXConeT::indices}, SpecField{"alpha", &PowerXConeT::alpha}};
}
constexpr auto spec_fields(std::type_identity<GenPowerXConeT>) {
  return std::tuple{SpecField{"indices", &GenPowerXConeT::indices}, SpecField{"alphas", &GenPowerXConeT::alphas},
                    SpecField{"dim2", &GenPowerXConeT::dim2}};
}
constexpr auto spec_fields(std::type_identity<PSDTriangleXConeT>) {
  return std::tuple{SpecField{"indices", &PSDTriangleXConeT::indices}, SpecField{"psd_k", &PSDTriangleXConeT::psd_k}};
}

inline SupportedConeT cone_spec_of(const NonnegativeXConeT& c) { return NonnegativeConeT{c.indices.size()}; }
inline SupportedConeT cone_spec_of(const SecondOrderXConeT& c) { return SecondOrderConeT{c.indices.size()}; }
inline SupportedConeT cone_spec_of(const ExponentialXConeT&) { return ExponentialConeT{}; }
inline SupportedConeT cone_spec_of(const PowerXConeT& c) { return PowerConeT{c.alpha}; }
inline SupportedConeT cone_spec_of(const GenPowerXConeT& c) { return GenPowerConeT{c.alphas, c.dim2}; }
inline SupportedConeT cone_spec_of(const PSDTriangleXConeT& c) { return PSDTriangleConeT{c.psd_k}; }

// The cone specification a direct-x cone builds (Nonnegative/SecondOrder take dim = len(indices)).
inline SupportedConeT cone_spec_of(const SupportedXConeT& x) {
  return std::visit([](const auto& c) { return cone_spec_of(c); }, x);
}
inline ConeKind kind(const SupportedXConeT& x) {
  return std::visit([](const auto& c) { return c.kKind; }, x);
}
// The x positions the cone constrains, in the caller's order.
inline const std::vector<std::size_t>& indices_of(const SupportedXConeT& x) {
  return std::visit([](const auto& c) -> const std::vector<std::size_t>& { return c.indices; }, x);
}
// Σ len(indices): the length of z_x.
inline std::size_t direct_x_length(const std::vector<SupportedXConeT>& dir_cones) {
  std::size_t total = 0;
  for (const SupportedXConeT& x : dir_cones) total += indices_of(x).size();
  return total;
}

}  // namespace quorix::cones
