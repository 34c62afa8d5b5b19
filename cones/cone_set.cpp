// cones/cone_set.cpp — construction of the cone set and the whole-vector loops over its cones.
#include "cones/cone_set.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/panic.hpp"

namespace quorix::cones {

namespace {

template <class T>
std::span<T> slice(std::span<T> v, const IndexRange& r) {
  check(r.start <= r.end && r.end <= v.size(), "cone range outside vector");
  return v.subspan(r.start, r.end - r.start);
}

std::size_t add_checked(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  check(!__builtin_add_overflow(a, b, &r), "cone dimensions overflow");
  return r;
}

}  // namespace

ConeSet build_cone_set(std::span<const SupportedConeT> specs) {
  ConeSet set;
  set.cones.reserve(specs.size());
  set.cone_ranges.reserve(specs.size());
  set.block_ranges.reserve(specs.size());
  for (const SupportedConeT& spec : specs) {
    // Row counts are summed before any state is allocated: a wrapped size must never reach a range.
    const auto rows = checked_numel(spec);
    check(rows.has_value(), "cone dimensions overflow");
    const IndexRange row_range{set.numel, add_checked(set.numel, *rows)};
    Cone cone = make_cone(spec);
    set.cone_ranges.push_back(row_range);
    set.block_ranges.push_back({set.block_values, add_checked(set.block_values, block_size(cone))});
    set.numel = set.cone_ranges.back().end;
    set.block_values = set.block_ranges.back().end;
    set.degree = add_checked(set.degree, degree(cone));
    set.kind_counts[static_cast<std::size_t>(cone.kind())] += 1;
    set.all_symmetric = set.all_symmetric && is_symmetric(cone);
    set.cones.push_back(std::move(cone));
  }
  return set;
}

bool update_scalings(ConeSet& cones, std::span<const double> s, std::span<const double> z, double mu,
                     ScalingStrategy strategy) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    if (!update_scaling(cones.cones[k], slice(s, r), slice(z, r), mu, strategy)) return false;
  }
  return true;
}

void set_identity_scaling(ConeSet& cones) {
  for (Cone& c : cones.cones) set_identity_scaling(c);
}

void use_bounded_exp_weight(ConeSet& cones, bool bounded) {
  for (Cone& c : cones.cones) {
    if (auto* e = std::get_if<ExponentialCone>(&c.data)) e->bounded_weight = bounded;
  }
}

void unit_initial_point(const ConeSet& cones, std::span<double> s, std::span<double> z) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    unit_initial_point(cones.cones[k], slice(s, r), slice(z, r));
  }
}

void shift_into_interior(std::span<double> x, const ConeSet& cones, ConeSide side) {
  const std::size_t n = std::min(cones.cones.size(), cones.cone_ranges.size());
  double margin = kMaxFinite;
  double positive_sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Margins mk = cone_margins(cones.cones[k], slice(std::span<const double>(x), cones.cone_ranges[k]));
    margin = std::fmin(margin, mk.margin);
    positive_sum += mk.positive_sum;
  }
  // A 0/0 (no degree, nothing positive) is NaN and fmax turns it into the floor 1.
  const double beta = std::fmax(0.1 * positive_sum / static_cast<double>(cones.degree), 1.0);
  auto add_all = [&](double alpha) {
    for (std::size_t k = 0; k < n; ++k) add_scaled_unit(cones.cones[k], slice(x, cones.cone_ranges[k]), alpha, side);
  };
  if (margin <= 0.0) {
    add_all(-margin);
    add_all(beta);
  } else if (beta > margin) {
    add_all(beta - margin);
  } else {
    add_all(0.0);  // still clears the Zero cones' primal slices
  }
}

bool equalize_cone_scaling(const ConeSet& cones, std::span<double> out, std::span<const double> e,
                           ExpRowMean exp_mean) {
  std::fill(out.begin(), out.end(), 1.0);
  bool changed = false;
  const std::size_t n = std::min(cones.cones.size(), cones.cone_ranges.size());
  for (std::size_t k = 0; k < n; ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    auto ok = slice(out, r);
    auto ek = slice(e, r);
    if (!equalizes_by_mean(cones.cones[k])) continue;
    changed = true;
    if (ek.empty()) continue;
    // A power cone {(x, y, z): x^α·y^(1−α) ≥ |z|} is kept by every row scaling (a, b, a^α·b^(1−α)),
    // its dual cone by the inverse: its rows x and y keep the factors the passes gave them, and
    // only z takes theirs, weighted by α. Its rows play unrelated parts (in a p-norm cone
    // (w_i, t, r_i) a bound, the shared epigraph variable and a residual) that the passes can leave
    // 10³ apart; one common factor would move some row that far from its balance, either way.
    if (cones.cones[k].kind() == ConeKind::Power && ek.size() == 3) {
      const double alpha = std::get<PowerCone>(cones.cones[k].data).alpha;
      const double third = std::exp(alpha * std::log(ek[0]) + (1.0 - alpha) * std::log(ek[1]));
      // A factor that is not positive and finite has no logarithm; the common mean stays then.
      if (third > 0.0 && std::isfinite(third)) {
        ok[2] = third / ek[2];
        continue;
      }
    }
    // The other kinds take one common factor (an exponential cone is kept by no other diagonal
    // scaling): the arithmetic mean, which sits near the largest, so that rows the passes scaled up
    // keep most of that. Rows of small entries carry large multipliers, and a smaller common factor
    // (the geometric mean) let answers stop with residuals small against the other rows but not
    // against their own: scaled KL projections were Solved 1e-7 off their optimum.
    double sum = 0.0;
    for (double v : ek) sum += v;
    double mean = sum / static_cast<double>(ek.size());
    if (exp_mean == ExpRowMean::Geometric && cones.cones[k].kind() == ConeKind::Exponential) {
      double log_sum = 0.0;
      for (double v : ek) log_sum += std::log(v);
      const double g = std::exp(log_sum / static_cast<double>(ek.size()));
      // A factor that is not positive and finite has no logarithm; the arithmetic mean stays then.
      if (g > 0.0 && std::isfinite(g)) mean = g;
    }
    for (std::size_t i = 0; i < ek.size(); ++i) ok[i] = mean / ek[i];
  }
  return changed;
}

void fill_H_blocks(const ConeSet& cones, std::span<double> values) {
  const std::size_t n = std::min(cones.cones.size(), cones.block_ranges.size());
  for (std::size_t k = 0; k < n; ++k) fill_H_block(cones.cones[k], slice(values, cones.block_ranges[k]));
}

void mul_H_blocks(const ConeSet& cones, std::span<double> y, std::span<const double> x, std::span<double> work) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    mul_H(cones.cones[k], slice(y, r), slice(x, r), slice(work, r));
  }
}

void step_s_offset(const ConeSet& cones, std::span<double> out, std::span<const double> ds, std::span<double> work,
                   std::span<const double> z) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    step_s_offset(cones.cones[k], slice(out, r), slice(ds, r), slice(work, r), slice(z, r));
  }
}

void affine_ds(const ConeSet& cones, std::span<double> out, std::span<const double> s) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    affine_ds(cones.cones[k], slice(out, r), slice(s, r));
  }
}

void combined_ds_shift(const ConeSet& cones, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    combined_ds_shift(cones.cones[k], slice(out, r), slice(dz, r), slice(ds, r), sigma_mu);
  }
}

double cone_step_length(const ConeSet& cones, std::span<const double> dz, std::span<const double> ds,
                        std::span<const double> z, std::span<const double> s, const StepSearchSettings& settings,
                        bool symmetric, double alpha_start) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  double alpha = alpha_start;
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const Cone& c = cones.cones[k];
    if (is_symmetric(c) != symmetric) continue;
    const IndexRange& r = cones.cone_ranges[k];
    const StepPair p = step_length(c, slice(dz, r), slice(ds, r), slice(z, r), slice(s, r), alpha, settings);
    alpha = std::fmin(alpha, std::fmin(p.alpha_z, p.alpha_s));
  }
  return alpha;
}

double barrier_along_step(const ConeSet& cones, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  double barrier = 0.0;
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const IndexRange& r = cones.cone_ranges[k];
    barrier += barrier_along_step(cones.cones[k], slice(z, r), slice(s, r), slice(dz, r), slice(ds, r), alpha);
  }
  return barrier;
}

double gen_power_proximity(const ConeSet& cones, std::span<const double> z, std::span<const double> s,
                           std::span<const double> dz, std::span<const double> ds, double alpha) {
  check_eq(cones.cones.size(), cones.cone_ranges.size(), "cone set: ranges per cone");
  double worst = 0.0;
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const auto* g = std::get_if<GenPowerCone>(&cones.cones[k].data);
    if (g == nullptr || !has_many_weights(*g)) continue;
    const IndexRange& r = cones.cone_ranges[k];
    // NaN-propagating maximum: a NaN proximity must not pass the bound.
    const double p = proximity(*g, slice(z, r), slice(s, r), slice(dz, r), slice(ds, r), alpha);
    if (!(p <= worst)) worst = p;
  }
  return worst;
}

}  // namespace quorix::cones
