// cones/cone_spec.hpp — what a caller writes to describe the cones of a problem: the kind tag,
// one specification per constraint block (`SupportedConeT`) and one per direct-x cone
// (`SupportedXConeT`). Plain values, no solver state; validated by the problem-data code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorix::cones {

// The tag of a cone; the same order in specifications, `Cone`, kind counts and every dispatch.
enum class ConeKind : std::uint8_t { Zero, Nonnegative, SecondOrder, Exponential, Power, GenPower, PSDTriangle };
inline constexpr std::size_t kNumConeKinds = 7;

// "ZeroCone", "NonnegativeCone", ... as shown in summaries and messages.
constexpr std::string_view cone_kind_name(ConeKind k) {
  constexpr std::string_view names[kNumConeKinds] = {"ZeroCone",    "NonnegativeCone", "SecondOrderCone",
                                                     "ExponentialCone", "PowerCone",   "GenPowerCone",
                                                     "PSDTriangleCone"};
  const auto i = static_cast<std::size_t>(k);
  return i < kNumConeKinds ? names[i] : std::string_view("UnknownCone");
}

// Exponential, Power and GenPower: the kinds without a self-scaled barrier (codes 3..5).
constexpr bool is_nonsymmetric(ConeKind k) { return static_cast<unsigned>(k) - 3u < 3u; }
constexpr bool is_symmetric(ConeKind k) { return !is_nonsymmetric(k); }

// ---- One constraint block: the slack rows [start, start + numel) lie in this cone. ----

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

inline ConeKind kind(const SupportedConeT& spec) { return static_cast<ConeKind>(spec.index()); }

constexpr std::size_t numel(const ZeroConeT& c) { return c.dim; }
constexpr std::size_t numel(const NonnegativeConeT& c) { return c.dim; }
constexpr std::size_t numel(const SecondOrderConeT& c) { return c.dim; }
constexpr std::size_t numel(const ExponentialConeT&) { return 3; }
constexpr std::size_t numel(const PowerConeT&) { return 3; }
inline std::size_t numel(const GenPowerConeT& c) { return c.alpha.size() + c.dim2; }
constexpr std::size_t numel(const PSDTriangleConeT& c) { return c.n * (c.n + 1) / 2; }
// Number of slack rows the block covers.
inline std::size_t numel(const SupportedConeT& spec) {
  return std::visit([](const auto& c) { return numel(c); }, spec);
}

// The same as numel, or nothing when the count does not fit in 64 bits (a PSD order near 2^32
// and beyond); validation uses it before any range is built.
inline std::optional<std::size_t> checked_numel(const SupportedConeT& spec) {
  if (const auto* psd = std::get_if<PSDTriangleConeT>(&spec)) {
    const std::size_t n = psd->n;
    if (n == SIZE_MAX) return std::nullopt;
    // n(n+1) is even: halve the even factor first so that only the true result must fit.
    const std::size_t a = (n % 2 == 0) ? n / 2 : n;
    const std::size_t b = (n % 2 == 0) ? n + 1 : (n + 1) / 2;
    std::size_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
  }
  if (const auto* gp = std::get_if<GenPowerConeT>(&spec)) {
    std::size_t r = 0;
    if (__builtin_add_overflow(gp->alpha.size(), gp->dim2, &r)) return std::nullopt;
    return r;
  }
  return numel(spec);
}

// ---- One direct-x cone: x[indices] lies in the cone; its dual is a slice of z_x. ----

struct NonnegativeXConeT { std::vector<std::size_t> indices; };
struct SecondOrderXConeT { std::vector<std::size_t> indices; };
struct ExponentialXConeT { std::vector<std::size_t> indices; };
struct PowerXConeT { std::vector<std::size_t> indices; double alpha = 0.5; };
struct GenPowerXConeT { std::vector<std::size_t> indices; std::vector<double> alphas; std::size_t dim2 = 0; };
struct PSDTriangleXConeT { std::vector<std::size_t> indices; std::size_t psd_k = 0; };

using SupportedXConeT = std::variant<NonnegativeXConeT, SecondOrderXConeT, ExponentialXConeT, PowerXConeT,
                                     GenPowerXConeT, PSDTriangleXConeT>;

// The cone specification a direct-x cone builds (Nonnegative/SecondOrder take dim = len(indices)).
inline SupportedConeT cone_spec_of(const SupportedXConeT& x) {
  struct Visitor {
    SupportedConeT operator()(const NonnegativeXConeT& c) const { return NonnegativeConeT{c.indices.size()}; }
    SupportedConeT operator()(const SecondOrderXConeT& c) const { return SecondOrderConeT{c.indices.size()}; }
    SupportedConeT operator()(const ExponentialXConeT&) const { return ExponentialConeT{}; }
    SupportedConeT operator()(const PowerXConeT& c) const { return PowerConeT{c.alpha}; }
    SupportedConeT operator()(const GenPowerXConeT& c) const { return GenPowerConeT{c.alphas, c.dim2}; }
    SupportedConeT operator()(const PSDTriangleXConeT& c) const { return PSDTriangleConeT{c.psd_k}; }
  };
  return std::visit(Visitor{}, x);
}
inline ConeKind kind(const SupportedXConeT& x) { return kind(cone_spec_of(x)); }
// The x positions the cone constrains, in the caller's order.
inline const std::vector<std::size_t>& indices_of(const SupportedXConeT& x) {
  return std::visit([](const auto& c) -> const std::vector<std::size_t>& { return c.indices; }, x);
}

}  // namespace quorix::cones
