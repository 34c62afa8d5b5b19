// cones/cone.cpp — the only place that visits the cone variant.
#include "cones/cone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>

#include "core/panic.hpp"

namespace quorix::cones {

namespace {

template <std::size_t I>
Cone make_cone_of_kind(const SupportedConeT& spec) {
  using State = std::variant_alternative_t<I, ConeData>;
  if constexpr (is_unbuilt_cone<State>) {
    unbuilt_kind(State::kKind);
  } else {
    return Cone{ConeData(std::in_place_index<I>, new_cone_state(std::get<I>(spec)))};
  }
}

// One function pointer per alternative index, so make_cone dispatches with a single array lookup
// instead of a visit.
template <std::size_t... I>
constexpr auto make_cone_table(std::index_sequence<I...>) {
  return std::array{&make_cone_of_kind<I>...};
}

// The kind of a specification type: its position in SupportedConeT.
template <class Spec, std::size_t I = 0>
constexpr ConeKind spec_kind_of() {
  // A compile-time linear search through SupportedConeT's alternatives. A Spec that is not among
  // them recurses past the last index and fails to compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, SupportedConeT>, Spec>) {
    return static_cast<ConeKind>(I);
  } else {
    return spec_kind_of<Spec, I + 1>();
  }
}

// Shared by both expansion dispatches. Panic never returns, so the lambdas' declared return types
// hold.
[[noreturn]] void no_expansion_columns(ConeKind k) {
  panic(std::string(cone_kind_name(k)) + " has no expansion columns");
}

// Both overloads forward to std::visit on the variant. The const one serves read-only kernels; the
// mutable one serves kernels that change scaling state, such as update_scaling.
template <class F>
decltype(auto) visit(const Cone& c, F&& f) {
  return std::visit(std::forward<F>(f), c.data);
}
template <class F>
decltype(auto) visit(Cone& c, F&& f) {
  return std::visit(std::forward<F>(f), c.data);
}

}  // namespace

// The table holds one builder per ConeData alternative, built once at compile time, so a spec
// whose variant index is 2 calls make_cone_of_kind<2> and gets ConeData's alternative 2. This
// relies on SupportedConeT listing its kinds in the same order as ConeData.
Cone make_cone(const SupportedConeT& spec) {
  static constexpr auto table = make_cone_table(std::make_index_sequence<kNumConeKinds>{});
  return table[spec.index()](spec);
}

// The direct-x spec is first turned into its ordinary specification, so direct-x cones share the
// same states and kernels.
Cone new_direct_x_cone(const SupportedXConeT& spec) { return make_cone(cone_spec_of(spec)); }

std::size_t numel(const Cone& c) {
  return visit(c, [](const auto& k) { return numel(k); });
}
std::size_t degree(const Cone& c) {
  return visit(c, [](const auto& k) { return degree(k); });
}
std::size_t block_size(const Cone& c) {
  return visit(c, [](const auto& k) { return block_size(k); });
}
HBlockShape h_block_shape(const Cone& c) {
  return visit(c, [](const auto& k) { return h_block_shape(k); });
}
// Reads the kind alone and needs no visit, since symmetry is a property of the kind.
bool is_symmetric(const Cone& c) { return is_symmetric(c.kind()); }
bool equalizes_by_mean(const Cone& c) {
  return visit(c, [](const auto& k) { return equalizes_by_mean(k); });
}

bool update_scaling(Cone& c, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy) {
  return visit(c, [&](auto& k) { return update_scaling(k, s, z, mu, strategy); });
}
bool update_scaling_x(Cone& c, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy) {
  return visit(c, [&](auto& k) { return update_scaling_x(k, x, z_x, mu, strategy); });
}
void set_identity_scaling(Cone& c) {
  visit(c, [](auto& k) { set_identity_scaling(k); });
}
void unit_initial_point(const Cone& c, std::span<double> s, std::span<double> z) {
  visit(c, [&](const auto& k) { unit_initial_point(k, s, z); });
}
Margins cone_margins(const Cone& c, std::span<const double> x) {
  return visit(c, [&](const auto& k) { return cone_margins(k, x); });
}
void add_scaled_unit(const Cone& c, std::span<double> x, double alpha, ConeSide side) {
  visit(c, [&](const auto& k) { add_scaled_unit(k, x, alpha, side); });
}

void shift_cone_into_interior(std::span<double> x, const Cone& c, ConeSide side) {
  const Margins m = cone_margins(c, x);
  // A point far inside needs no shift; otherwise lift it so that its margin reaches beta, a
  // size-aware floor that keeps the start away from the boundary.
  const double beta = std::fmax(0.1 * m.positive_sum / static_cast<double>(degree(c)), 1.0);
  // With a margin of −0.5 and beta 2, the slice is lifted by 0.5 to bring it to the boundary, then
  // by 2 more.
  if (m.margin <= 0.0) {
    add_scaled_unit(c, x, -m.margin, side);
    add_scaled_unit(c, x, beta, side);
  } else if (m.margin < beta) {
    add_scaled_unit(c, x, beta - m.margin, side);
  } else {
    // Called even with alpha 0, because add_scaled_unit on the Zero cone's primal side clears x.
    // Skipping this call would leave a nonzero primal slice in that cone.
    add_scaled_unit(c, x, 0.0, side);
  }
}

void copy_cone_block(std::span<double> dst, std::span<const double> src) {
  // Lengths are checked first, so std::copy can never write past dst.
  check_eq(dst.size(), src.size(), "cone block copy lengths");
  std::copy(src.begin(), src.end(), dst.begin());
}

void fill_H_block(const Cone& c, std::span<double> out) {
  visit(c, [&](const auto& k) { fill_H_block(k, out); });
}
void mul_H(const Cone& c, std::span<double> y, std::span<const double> x, std::span<double> work) {
  visit(c, [&](const auto& k) { mul_H(k, y, x, work); });
}
void step_s_offset(const Cone& c, std::span<double> out, std::span<const double> ds, std::span<double> work,
                   std::span<const double> z) {
  visit(c, [&](const auto& k) { step_s_offset(k, out, ds, work, z); });
}
void affine_ds(const Cone& c, std::span<double> out, std::span<const double> s) {
  visit(c, [&](const auto& k) { affine_ds(k, out, s); });
}
void combined_ds_shift(const Cone& c, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  visit(c, [&](const auto& k) { combined_ds_shift(k, out, dz, ds, sigma_mu); });
}
void combined_ds_shift_x(const Cone& c, std::span<double> out, std::span<double> a, std::span<double> b,
                         double sigma_mu) {
  // A symmetric kind's direct-x shift is its slack-form product with dx and dz_x in the roles of
  // dz and ds; only the nonsymmetric kinds have a primal-barrier form of their own.
  visit(c, [&](const auto& k) {
    // Decided at compile time, so a symmetric kind never instantiates a combined_ds_shift_x kernel
    // and need not define one.
    if constexpr (is_symmetric(std::decay_t<decltype(k)>::kKind)) {
      combined_ds_shift(k, out, a, b, sigma_mu);
    } else {
      combined_ds_shift_x(k, out, a, b, sigma_mu);
    }
  });
}
StepPair step_length(const Cone& c, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings) {
  return visit(c, [&](const auto& k) { return step_length(k, dz, ds, z, s, alpha_max, settings); });
}
double barrier_along_step(const Cone& c, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  return visit(c, [&](const auto& k) { return barrier_along_step(k, z, s, dz, ds, alpha); });
}

// Kinds whose table row has no expansion columns have no kernels for them: the KKT layout never
// asks such a cone, so reaching one is our own bug.
std::pair<std::size_t, std::size_t> expansion_rows(const Cone& c, std::size_t column) {
  // The explicit return type lets the branch that never returns compile alongside the branch that
  // returns the pair. The if constexpr means kinds without expansion columns need no
  // expansion_rows kernel.
  return visit(c, [&](const auto& k) -> std::pair<std::size_t, std::size_t> {
    constexpr ConeKind kind = std::decay_t<decltype(k)>::kKind;
    if constexpr (cone_kind_info(kind).expansion_columns == 0) {
      no_expansion_columns(kind);
    } else {
      return expansion_rows(k, column);
    }
  });
}
void fill_expansion(const Cone& c, std::span<double> columns, std::span<double> diag, std::span<std::int8_t> signs,
                    bool direct_x) {
  visit(c, [&](const auto& k) {
    constexpr ConeKind kind = std::decay_t<decltype(k)>::kKind;
    // Same guard as expansion_rows: only kinds with expansion columns must provide fill_expansion.
    if constexpr (cone_kind_info(kind).expansion_columns == 0) {
      no_expansion_columns(kind);
    } else {
      fill_expansion(k, columns, diag, signs, direct_x);
    }
  });
}

ConeDerivativeBlock projection_derivative_exact(const SupportedConeT& spec, std::span<const double> v) {
  // The slice length is checked against the spec's row count before any kernel reads v.
  check_eq(v.size(), numel(spec), "projection derivative: slice length");
  return std::visit([&](const auto& c) { return projection_derivative_exact(c, v); }, spec);
}

ConeDerivativeBlock projection_derivative_smoothed(const SupportedConeT& spec, std::span<const double> v,
                                                   double mu) {
  check_eq(v.size(), numel(spec), "projection derivative: slice length");
  return std::visit(
      [&](const auto& c) -> ConeDerivativeBlock {
        // spec_kind_of maps the spec type to its kind at compile time. Kinds without a smoothed
        // kernel compile only the panic branch.
        if constexpr (has_smoothed_derivative(spec_kind_of<std::decay_t<decltype(c)>>())) {
          return projection_derivative_smoothed(c, v, mu);
        } else {
          panic(kSmoothedNotImplemented);
        }
      },
      spec);
}

namespace {
// One cone's block: smoothed at its dual slice, exact at v = dual − primal (v is scratch; a PSD
// cone's at the pair, in its eigenbasis form with `factored_psd`).
ConeDerivativeBlock block_at(const SupportedConeT& spec, std::span<const double> primal,
                             std::span<const double> dual, bool smoothed, double mu, std::vector<double>& v,
                             bool factored_psd) {
  // The smoothed form looks only at the dual slice; primal and v are unused.
  if (smoothed) return projection_derivative_smoothed(spec, dual, mu);
  // The PSD cone is read at the primal and dual pair, not at their difference.
  if (const auto* psd = std::get_if<PSDTriangleConeT>(&spec))
    return projection_derivative_at_pair(*psd, primal, dual, factored_psd);
  v.resize(dual.size());
  // Worked example: dual [3, 1] and primal [1, 2] give v = [2, −1]. v is resized per cone and
  // reused as scratch across calls.
  for (std::size_t i = 0; i < dual.size(); ++i) v[i] = dual[i] - primal[i];
  return projection_derivative_exact(spec, v);
}
}  // namespace

std::vector<ConeDerivativeBlock> cone_derivative_blocks(std::span<const double> s, std::span<const double> z,
                                                        std::span<const SupportedConeT> specs, bool smoothed,
                                                        double mu, bool factored_psd) {
  std::vector<ConeDerivativeBlock> blocks;
  blocks.reserve(specs.size());
  std::vector<double> v;
  // Cones take consecutive slices of s and z in spec order. offset is the sum of the lengths of
  // the earlier cones.
  std::size_t offset = 0;
  for (const SupportedConeT& spec : specs) {
    const std::size_t len = numel(spec);
    // Checked before subspan, which must not run past the end of s or z.
    check(offset + len <= z.size() && offset + len <= s.size(), "cone derivative blocks: cones beyond s or z");
    blocks.push_back(block_at(spec, s.subspan(offset, len), z.subspan(offset, len), smoothed, mu, v, factored_psd));
    offset += len;
  }
  return blocks;
}

std::vector<ConeDerivativeBlock> xcone_derivative_blocks(std::span<const double> x, std::span<const double> z_x,
                                                         std::span<const SupportedXConeT> dir_cones, bool smoothed,
                                                         double mu) {
  std::vector<ConeDerivativeBlock> blocks;
  blocks.reserve(dir_cones.size());
  std::vector<double> v, gathered;
  std::size_t offset = 0;
  for (const SupportedXConeT& dir : dir_cones) {
    // A direct-x cone's x entries may lie anywhere in x, but its z_x entries are contiguous and
    // follow the order of dir_cones.
    const std::vector<std::size_t>& idx = indices_of(dir);
    check(offset + idx.size() <= z_x.size(), "direct-x derivative blocks: cones beyond z_x");
    gathered.resize(idx.size());
    for (std::size_t i = 0; i < idx.size(); ++i) {
      check(idx[i] < x.size(), "direct-x derivative blocks: index beyond x");
      // The gathered copy puts x in the same order as the cone's indices, so gathered[i] pairs
      // with z_x[offset + i].
      gathered[i] = x[idx[i]];
    }
    // factored_psd is always false here, so any exact PSD blocks on direct-x cones come out in
    // Dense form.
    blocks.push_back(block_at(cone_spec_of(dir), gathered, z_x.subspan(offset, idx.size()), smoothed, mu, v, false));
    offset += idx.size();
  }
  return blocks;
}

}  // namespace quorix::cones
