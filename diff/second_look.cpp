// diff/second_look.cpp — the backward pass's system with x's columns, or all of it, in the caller's units.
#include "diff/second_look.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "cones/cone.hpp"
#include "core/panic.hpp"
#include "diff/face_checks.hpp"
#include "diff/reading_choice.hpp"

namespace quorix::diff {

namespace {

// Columns whose equilibration factors lie within this of each other are in one unit already.
constexpr double kColumnSpread = 16.0;

// Whether a refusal is about the accuracy of the system's solve or of its face (not a reading the
// answer leaves ambiguous, which other units do not decide either).
bool refused_for_accuracy(const solver::SolverError& error) {
  // std::get_if yields null for any other error kind, so only a BadInputData refusal marked
  // Accuracy counts; every other error is returned unchanged by looked_again.
  const auto* bad = std::get_if<solver::BadInputData>(&error.value);
  return bad != nullptr && bad->refusal == solver::Refusal::Accuracy;
}

}  // namespace

// G starts as Dinv per column, so each column is taken back to the caller's units. The direct-x
// cones' columns are then reset to 1.
std::optional<std::vector<double>> caller_column_factors(const solver::ProblemData& d) {
  const solver::EquilibrationData& eq = d.equilibration;
  check_eq(eq.D.size(), d.n, "column units: one factor per column");
  std::vector<double> G(d.n);
  for (std::size_t j = 0; j < d.n; ++j) G[j] = eq.Dinv[j];
  for (const cones::SupportedXConeT& x : d.dir_cones) {
    for (std::size_t idx : cones::indices_of(x)) G[idx] = 1.0;
  }
  // The spread is measured on D alone, before the direct-x columns were set to 1. With n = 0, lo
  // stays infinite and hi stays 0, so the test below returns nothing.
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  for (std::size_t j = 0; j < d.n; ++j) {
    lo = std::fmin(lo, eq.D[j]);
    hi = std::fmax(hi, eq.D[j]);
  }
  // The negated comparison also returns nothing when D holds a NaN. For example, D spanning 0.25
  // to 8 gives 8 > 16·0.25 = 4, so the factors are kept.
  if (!(hi > kColumnSpread * lo)) return std::nullopt;
  if (!std::all_of(G.begin(), G.end(), [](double g) { return std::isfinite(g) && g > 0.0; })) return std::nullopt;
  return G;
}

solver::DefaultSolver with_columns_scaled(const solver::DefaultSolver& s, std::span<const double> G) {
  solver::DefaultSolver out{};
  out.data = s.data;
  out.settings = s.settings;
  out.cones = cones::build_cone_set(out.data.cone_specs);
  solver::ProblemData& d = out.data;
  check_eq(G.size(), d.n, "column units: one factor per column");
  // Each P entry is scaled by the G of its row and of its column, so a symmetric P stays
  // symmetric.
  for (std::uint64_t j = 0; j < d.P.n; ++j) {
    for (std::uint64_t k = d.P.colptr[j]; k < d.P.colptr[j + 1]; ++k) d.P.nzval[k] *= G[d.P.rowval[k]] * G[j];
  }
  // Only A's columns are scaled; its rows and b keep the solve's units.
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k) d.A.nzval[k] *= G[j];
  }
  solver::EquilibrationData& eq = d.equilibration;
  // Scaling D by G and Dinv by 1/G keeps Dinv the reciprocal of D, so unscaling through this
  // solver still reaches the caller's units.
  for (std::size_t j = 0; j < d.n; ++j) {
    d.q[j] *= G[j];
    eq.D[j] *= G[j];
    eq.Dinv[j] /= G[j];
  }
  return out;
}

solver::DefaultSolver in_caller_units(const solver::DefaultSolver& s) {
  solver::DefaultSolver out{};
  out.data = s.data;
  out.settings = s.settings;
  // With equilibration off, this solver would not be given the whole-system look again.
  out.settings.equilibrate_enable = false;
  out.cones = cones::build_cone_set(out.data.cone_specs);
  solver::ProblemData& d = out.data;
  const solver::EquilibrationData& eq = s.data.equilibration;
  // Each entry is divided by its equilibration factors, the same way each scaled entry was formed.
  // P and q are also multiplied by 1/c to undo the cost scale c.
  for (std::uint64_t j = 0; j < d.P.n; ++j) {
    for (std::uint64_t k = d.P.colptr[j]; k < d.P.colptr[j + 1]; ++k)
      d.P.nzval[k] *= eq.Dinv[d.P.rowval[k]] * eq.Dinv[j] / eq.c;
  }
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
      d.A.nzval[k] *= eq.Einv[d.A.rowval[k]] * eq.Dinv[j];
  }
  for (std::size_t j = 0; j < d.n; ++j) d.q[j] *= eq.Dinv[j] / eq.c;
  for (std::size_t i = 0; i < d.m; ++i) d.b[i] *= eq.Einv[i];
  // The identity equilibration makes any later unscaling of this solver's gradients leave them as
  // they are.
  d.equilibration.set_identity(d.n, d.m);
  return out;
}

Expected<ProblemGradients, solver::SolverError> looked_again(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                             Expected<ProblemGradients, solver::SolverError> first,
                                                             double first_growth) {
  // Gradients beyond the floating-point range are reported as such by the caller.
  if (first && !all_finite(first.value())) return first;
  const bool answered = first.has_value();
  // A first pass within kDeterminedLookGrowth (100) stands at once, the same look settle_looks
  // would take first.
  if (answered && first_growth <= kDeterminedLookGrowth) return first;
  if (!first && !refused_for_accuracy(first.error())) return first;
  std::vector<Expected<ProblemGradients, solver::SolverError>> got;
  // looks[0] is the first pass, and look i > 0 is got[i − 1]. gradients_of and the return below
  // rely on this order.
  std::vector<Look> looks{Look{answered, first_growth}};
  auto look = [&](const solver::DefaultSolver& other, const InternalPoint& p) {
    double growth = 1.0;
    got.push_back(gradients_in_units(other, p, /*smoothed=*/false, nullptr, /*eigen_psd=*/true,
                                     /*active_at_entries=*/false, &growth));
    looks.push_back(Look{got.back() && all_finite(got.back().value()), growth});
  };
  if (const std::optional<std::vector<double>> G = caller_column_factors(s.data)) {
    // Dividing x by G while Â becomes Â·G leaves Â·x unchanged. dx is multiplied by G because it
    // is the gradient with respect to x.
    InternalPoint p = p_in;
    for (std::size_t j = 0; j < p.x.size(); ++j) {
      p.x[j] /= (*G)[j];
      p.dx[j] *= (*G)[j];
    }
    look(with_columns_scaled(s, *G), p);
  }
  if (s.settings.equilibrate_enable) look(in_caller_units(s), point_in_caller_units(p_in, s.data));
  auto gradients_of = [&](std::size_t i) -> const ProblemGradients& {
    return i == 0 ? first.value() : got[i - 1].value();
  };
  auto apart = [&](std::size_t i, std::size_t j) { return relative_difference(gradients_of(i), gradients_of(j)); };
  const std::optional<std::size_t> taken = settle_looks(std::span<const Look>(looks), apart);
  if (taken && *taken > 0) return std::move(got[*taken - 1]);
  // With no other units to look in, the pass stands as it is (right gradients grew up to 1e8).
  if (taken || !first || looks.size() == 1) return first;
  // Reached only when the first pass answered, other looks were taken, and none stood: it grew
  // beyond kSecondLookGrowth and no two answering looks agreed within kLooksAgreement.
  return singular_reading(first_growth, ", and no other units confirm it");
}

}  // namespace quorix::diff
