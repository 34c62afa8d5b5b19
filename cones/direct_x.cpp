// cones/direct_x.cpp — construction and checks of the direct-x cones, and the loops that apply the
// cone kernels to gathered entries of x and to the z_x slices.
#include "cones/direct_x.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/panic.hpp"
#include "linalg/vector_ops.hpp"

namespace quorix::cones {

namespace {

// The index count (and parameter) rule of each kind, as a message without the cone's name.
std::optional<std::string> at_least_one(std::size_t count) {
  if (count == 0) return std::string("needs at least 1 index, got 0");
  return std::nullopt;
}
std::optional<std::string> exactly(std::size_t count, std::size_t want) {
  if (count != want) return "needs " + std::to_string(want) + " indices, got " + std::to_string(count);
  return std::nullopt;
}

std::optional<std::string> count_error(const NonnegativeXConeT& c) { return at_least_one(c.indices.size()); }
std::optional<std::string> count_error(const SecondOrderXConeT& c) { return at_least_one(c.indices.size()); }
std::optional<std::string> count_error(const ExponentialXConeT& c) { return exactly(c.indices.size(), 3); }
std::optional<std::string> count_error(const PowerXConeT& c) {
  if (auto e = spec_error(PowerConeT{c.alpha})) return std::string(*e);
  return exactly(c.indices.size(), 3);
}
std::optional<std::string> count_error(const GenPowerXConeT& c) {
  const GenPowerConeT spec{c.alphas, c.dim2};
  if (auto e = spec_error(spec)) return std::string(*e);
  return exactly(c.indices.size(), *checked_numel(spec));
}
std::optional<std::string> count_error(const PSDTriangleXConeT& c) {
  const PSDTriangleConeT spec{c.psd_k};
  if (auto e = spec_error(spec)) return std::string(*e);
  const auto need = checked_numel(spec);
  if (!need) return std::string("psd_k is too large");
  return exactly(c.indices.size(), *need);
}

template <class T>
std::span<T> slice(std::span<T> v, const IndexRange& r) {
  check(r.start <= r.end && r.end <= v.size(), "direct-x range outside vector");
  return v.subspan(r.start, r.size());
}

// The first `len` entries of a work vector.
std::span<double> head(std::vector<double>& v, std::size_t len) {
  check(len <= v.size(), "direct-x work vector too short");
  return std::span<double>(v).first(len);
}

// The cone's x and dx entries gathered into the first two work vectors.
struct GatheredStep {
  std::span<double> x, dx;
};
GatheredStep gather_step(const DirectXCone& c, std::span<const double> x, std::span<const double> dx,
                         DirectXWork& work) {
  const GatheredStep g{head(work.a, c.indices.size()), head(work.b, c.indices.size())};
  gather(g.x, x, c.indices);
  gather(g.dx, dx, c.indices);
  return g;
}

// The generalised power cone of a direct-x cone whose scaling is the inverse dual one, or null.
const GenPowerCone* inverse_dual_cone(const DirectXCone& c) {
  const auto* k = std::get_if<GenPowerCone>(&c.cone.data);
  return k != nullptr && k->data.inverse_dual ? k : nullptr;
}

}  // namespace

std::optional<std::string> direct_x_error(std::span<const SupportedXConeT> dir_cones, std::size_t n) {
  for (std::size_t k = 0; k < dir_cones.size(); ++k) {
    const SupportedXConeT& spec = dir_cones[k];
    const std::string who =
        std::string(cone_kind_info(kind(spec)).py_x_class) + " at dir_cones[" + std::to_string(k) + "]";
    if (auto e = std::visit([](const auto& c) { return count_error(c); }, spec)) return who + ": " + *e;
    const std::vector<std::size_t>& indices = indices_of(spec);
    for (std::size_t p = 0; p < indices.size(); ++p) {
      if (indices[p] >= n) {
        return who + ": index " + std::to_string(indices[p]) + " (position " + std::to_string(p) +
               ") is out of range for " + std::to_string(n) + " variables";
      }
    }
  }
  return std::nullopt;
}

std::vector<DirectXCone> build_direct_x_cones(std::span<const SupportedXConeT> dir_cones) {
  std::vector<DirectXCone> out;
  out.reserve(dir_cones.size());
  std::size_t zx = 0, h = 0;
  for (const SupportedXConeT& spec : dir_cones) {
    DirectXCone x{new_direct_x_cone(spec), indices_of(spec), {}, {}, {}, {}, false};
    const std::size_t d = numel(x.cone);
    if (x.indices.size() != d) {
      panic("SupportedXConeT indices length (" + std::to_string(x.indices.size()) +
            ") must match cone dimension (" + std::to_string(d) + ")");
    }
    x.sorted_positions.resize(d);
    std::iota(x.sorted_positions.begin(), x.sorted_positions.end(), std::size_t{0});
    std::stable_sort(x.sorted_positions.begin(), x.sorted_positions.end(),
                     [&](std::size_t a, std::size_t b) { return x.indices[a] < x.indices[b]; });
    x.sorted_indices.resize(d);
    for (std::size_t k = 0; k < d; ++k) x.sorted_indices[k] = x.indices[x.sorted_positions[k]];
    x.zx_range = {zx, zx + d};
    x.h_range = {h, h + block_size(x.cone)};
    zx = x.zx_range.end;
    h = x.h_range.end;
    out.push_back(std::move(x));
  }
  // An index listed twice anywhere (within one cone or across cones) makes its cones share rows.
  std::vector<std::size_t> all;
  for (const DirectXCone& x : out) all.insert(all.end(), x.indices.begin(), x.indices.end());
  std::sort(all.begin(), all.end());
  for (DirectXCone& x : out) {
    x.exclusive_indices = std::all_of(x.indices.begin(), x.indices.end(), [&](std::size_t i) {
      const auto [lo, hi] = std::equal_range(all.begin(), all.end(), i);
      return hi - lo == 1;
    });
  }
  return out;
}

void gather(std::span<double> out, std::span<const double> v, std::span<const std::size_t> indices) {
  check_eq(out.size(), indices.size(), "direct-x gather length");
  for (std::size_t i = 0; i < indices.size(); ++i) {
    check(indices[i] < v.size(), "direct-x index outside x");
    out[i] = v[indices[i]];
  }
}

void scatter(std::span<double> v, std::span<const double> in, std::span<const std::size_t> indices) {
  check_eq(in.size(), indices.size(), "direct-x scatter length");
  for (std::size_t i = 0; i < indices.size(); ++i) {
    check(indices[i] < v.size(), "direct-x index outside x");
    v[indices[i]] = in[i];
  }
}

double direct_x_dot(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> z_x) {
  double sum = 0.0;
  for (const DirectXCone& c : cones) {
    const auto zx = slice(z_x, c.zx_range);
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      check(c.indices[i] < x.size(), "direct-x index outside x");
      sum += x[c.indices[i]] * zx[i];
    }
  }
  return sum;
}

double direct_x_dot_along(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> z_x,
                          std::span<const double> dx, std::span<const double> dz_x, double alpha) {
  double sum = 0.0;
  for (const DirectXCone& c : cones) {
    const auto zx = slice(z_x, c.zx_range);
    const auto dzx = slice(dz_x, c.zx_range);
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      const std::size_t j = c.indices[i];
      check(j < x.size() && j < dx.size(), "direct-x index outside x");
      sum += (x[j] + alpha * dx[j]) * (zx[i] + alpha * dzx[i]);
    }
  }
  return sum;
}

DirectXWork new_direct_x_work(std::span<const DirectXCone> cones) {
  std::size_t len = 0;
  for (const DirectXCone& c : cones) len = std::max(len, c.indices.size());
  return DirectXWork{std::vector<double>(len, 0.0), std::vector<double>(len, 0.0), std::vector<double>(len, 0.0),
                     std::vector<double>(len, 0.0)};
}

namespace {

// Whether a generalised power cone of many weights is nearer its apex on the x side: its share of
// ‖x‖² below kApexShare times its z_x slice's share of ‖(z, z_x)‖². Shares, not sizes, so that
// scaling the problem's x or its duals decides nothing. As x tends to the apex its share falls
// like μ², while an optimum elsewhere on the boundary keeps shares of order 1 (a share of 0.05
// against 1 occurs there; the dual scaling below then fails for lack of the primal-dual one), hence
// the margin. Near the apex the primal Hessian grows like 1/x² and varies fast along a step, so
// μ∇²f(x) linearises badly and leaves μ and the residuals stalled near 1e-8, while the dual
// barrier at z_x, which stays interior, has neither fault.
bool x_nearer_apex(std::span<const double> xg, double x_norm_sq, std::span<const double> zx, double dual_norm_sq) {
  constexpr double kApexShare = 0.01;
  return linalg::dot(xg, xg) * dual_norm_sq < kApexShare * linalg::dot(zx, zx) * x_norm_sq;
}

}  // namespace

bool update_scalings_x(std::span<DirectXCone> cones, std::span<const double> x, std::span<const double> z,
                       std::span<const double> z_x, double mu, ScalingStrategy strategy, DirectXWork& work) {
  const double x_norm_sq = linalg::dot(x, x);
  const double dual_norm_sq = linalg::dot(z, z) + linalg::dot(z_x, z_x);
  for (DirectXCone& c : cones) {
    const auto xg = head(work.a, c.indices.size());
    gather(xg, x, c.indices);
    const auto zx = slice(z_x, c.zx_range);
    auto* k = std::get_if<GenPowerCone>(&c.cone.data);
    if (k != nullptr && has_many_weights(*k) && x_nearer_apex(xg, x_norm_sq, zx, dual_norm_sq) &&
        update_scaling_x_inverse_dual(*k, xg, zx, mu)) {
      continue;
    }
    if (!update_scaling_x(c.cone, xg, zx, mu, strategy)) return false;
  }
  return true;
}

void shift_into_interior_x(std::span<const DirectXCone> cones, std::span<double> x, std::span<double> z_x,
                           DirectXWork& work, bool dual_from_x) {
  for (const DirectXCone& c : cones) {
    const auto xg = head(work.a, c.indices.size());
    gather(xg, x, c.indices);
    // With dual_from_x the dual slice starts from −x[indices], as the slack cones' s starts from
    // −z after the one start solve of a QP: shifted, it takes the size of x there. From zero it
    // takes unit size while the slack cones' pairs start at the size of the start solve's answer,
    // and with a quadratic term the first steps, all asked to reach one common μ, stayed a
    // thousand times too short. LPs keep the zero start (z comes from a solve of its own there).
    const auto zx = slice(z_x, c.zx_range);
    check_eq(zx.size(), xg.size(), "direct-x start: z_x slice length");
    for (std::size_t i = 0; i < xg.size(); ++i) zx[i] = dual_from_x ? -xg[i] : 0.0;
    shift_cone_into_interior(xg, c.cone, ConeSide::Primal);
    scatter(x, xg, c.indices);
    shift_cone_into_interior(zx, c.cone, ConeSide::Dual);
  }
  // Cones that share entries of x can push each other out again (a nonnegative cone raising an
  // entry of a second-order cone's tail). A few more passes over the cones left outside settle
  // it whenever the cones have a common interior; otherwise the first scaling update fails.
  constexpr int kExtraPasses = 8;
  for (int pass = 0; pass < kExtraPasses; ++pass) {
    bool moved = false;
    for (const DirectXCone& c : cones) {
      const auto xg = head(work.a, c.indices.size());
      gather(xg, x, c.indices);
      if (cone_margins(c.cone, xg).margin > 0.0) continue;
      shift_cone_into_interior(xg, c.cone, ConeSide::Primal);
      scatter(x, xg, c.indices);
      moved = true;
    }
    if (!moved) break;
  }
}

void unit_initial_point_x(std::span<const DirectXCone> cones, std::span<double> x, std::span<double> z_x,
                          DirectXWork& work) {
  for (const DirectXCone& c : cones) {
    const auto xg = head(work.a, c.indices.size());
    unit_initial_point(c.cone, xg, slice(z_x, c.zx_range));
    scatter(x, xg, c.indices);
  }
}

void affine_ds_x(std::span<const DirectXCone> cones, std::span<double> out, std::span<const double> x,
                 std::span<const double> z_x) {
  for (const DirectXCone& c : cones) {
    // A cone linearised as x + μ∇f*(z_x) = 0 takes x as its affine term.
    if (inverse_dual_cone(c) != nullptr) {
      gather(slice(out, c.zx_range), x, c.indices);
      continue;
    }
    affine_ds(c.cone, slice(out, c.zx_range), slice(z_x, c.zx_range));
  }
}

void add_combined_ds_shift_x(std::span<const DirectXCone> cones, std::span<double> out, std::span<const double> dx,
                             std::span<double> dz_x, double sigma_mu, DirectXWork& work) {
  for (const DirectXCone& c : cones) {
    const std::size_t d = c.indices.size();
    const auto a = head(work.a, d);
    const auto shift = head(work.b, d);
    gather(a, dx, c.indices);
    combined_ds_shift_x(c.cone, shift, a, slice(dz_x, c.zx_range), sigma_mu);
    const auto o = slice(out, c.zx_range);
    for (std::size_t i = 0; i < d; ++i) o[i] += shift[i];
  }
}

void step_offset_x(std::span<const DirectXCone> cones, std::span<double> offset, std::span<const double> rhs_zx,
                   std::span<const double> x, bool affine, DirectXWork& work) {
  for (const DirectXCone& c : cones) {
    const auto o = slice(offset, c.zx_range);
    if (inverse_dual_cone(c) != nullptr) {
      // dx + H*·dz_x = −r with H* = μ∇²f*(z_x) and the scaling H = H*⁻¹: dz_x = −H·dx − H·r, r the
      // x-side term (x itself for the affine step).
      const std::size_t d = c.indices.size();
      const auto r = head(work.a, d);
      if (affine) {
        gather(r, x, c.indices);
      } else {
        copy_cone_block(r, slice(rhs_zx, c.zx_range));
      }
      mul_H(c.cone, o, r, head(work.b, d));
      continue;
    }
    if (affine) {
      copy_cone_block(o, slice(rhs_zx, c.zx_range));
      continue;
    }
    const std::size_t d = c.indices.size();
    const auto xg = head(work.a, d);
    gather(xg, x, c.indices);
    step_s_offset(c.cone, o, slice(rhs_zx, c.zx_range), head(work.b, d), xg);
  }
}

bool has_nonsymmetric(std::span<const DirectXCone> cones) {
  return std::any_of(cones.begin(), cones.end(), [](const DirectXCone& c) { return !is_symmetric(c.cone); });
}

namespace {
// v[indices] of cone c gathered into work.a and H·(that) into work.b; returns the two.
std::pair<std::span<double>, std::span<double>> gathered_H_product(const DirectXCone& c, std::span<const double> v,
                                                                   DirectXWork& work) {
  const std::size_t d = c.indices.size();
  const auto g = head(work.a, d);
  const auto h = head(work.b, d);
  gather(g, v, c.indices);
  mul_H(c.cone, h, g, head(work.c, d));
  return {g, h};
}
}  // namespace

double direct_x_quad_form(std::span<const DirectXCone> cones, std::span<const double> v, DirectXWork& work) {
  double sum = 0.0;
  for (const DirectXCone& c : cones) {
    const auto [g, h] = gathered_H_product(c, v, work);
    sum += linalg::dot(g, h);
  }
  return sum;
}

void direct_x_dual_step(std::span<const DirectXCone> cones, std::span<double> dz_x, std::span<const double> dx,
                        std::span<const double> offset, DirectXWork& work) {
  for (const DirectXCone& c : cones) {
    const std::size_t d = c.indices.size();
    const auto h = gathered_H_product(c, dx, work).second;
    const auto out = slice(dz_x, c.zx_range);
    const auto off = slice(offset, c.zx_range);
    for (std::size_t i = 0; i < d; ++i) out[i] = -h[i] - off[i];
  }
}

double step_length_x(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> dx,
                     std::span<const double> z_x, std::span<const double> dz_x, double alpha,
                     const StepSearchSettings& settings, DirectXWork& work) {
  for (const DirectXCone& c : cones) {
    const GatheredStep g = gather_step(c, x, dx, work);
    const auto zx = slice(z_x, c.zx_range);
    const auto dzx = slice(dz_x, c.zx_range);
    // Symmetric kinds: x in z's role. Nonsymmetric kinds keep x in the primal cone, so x is tested
    // on the primal (s) side and z_x on the dual side.
    const StepPair p = is_symmetric(c.cone) ? step_length(c.cone, g.dx, dzx, g.x, zx, alpha, settings)
                                            : step_length(c.cone, dzx, g.dx, zx, g.x, alpha, settings);
    alpha = std::fmin(alpha, std::fmin(p.alpha_z, p.alpha_s));
  }
  return alpha;
}

double barrier_along_step_x(std::span<const DirectXCone> cones, std::span<const double> x, std::span<const double> dx,
                            std::span<const double> z_x, std::span<const double> dz_x, double alpha,
                            DirectXWork& work) {
  double sum = 0.0;
  for (const DirectXCone& c : cones) {
    const GatheredStep g = gather_step(c, x, dx, work);
    sum += barrier_along_step(c.cone, slice(z_x, c.zx_range), g.x, slice(dz_x, c.zx_range), g.dx, alpha);
  }
  return sum;
}

double gen_power_proximity_x(std::span<const DirectXCone> cones, std::span<const double> x,
                             std::span<const double> dx, std::span<const double> z_x, std::span<const double> dz_x,
                             double alpha, DirectXWork& work) {
  double worst = 0.0;
  for (const DirectXCone& c : cones) {
    const auto* k = std::get_if<GenPowerCone>(&c.cone.data);
    if (k == nullptr || !has_many_weights(*k)) continue;
    const GatheredStep g = gather_step(c, x, dx, work);
    // The inverse dual scaling is the slack cone's, so it takes the slack cone's measure.
    const double p = k->data.inverse_dual
                         ? proximity(*k, slice(z_x, c.zx_range), g.x, slice(dz_x, c.zx_range), g.dx, alpha)
                         : proximity_x(*k, g.x, g.dx, slice(z_x, c.zx_range), slice(dz_x, c.zx_range), alpha);
    if (!(p <= worst)) worst = p;
  }
  return worst;
}

}  // namespace quorix::cones
