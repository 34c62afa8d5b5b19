// diff/exact_units.cpp — the units of the exact derivative system.
#include "diff/exact_units.hpp"

#include <array>

#include "cones/cone.hpp"
#include "cones/psd_triangle_projection.hpp"
#include "core/panic.hpp"
#include "diff/cone_reading.hpp"

namespace quorix::diff {

namespace {

// Balances (multiplier over slack at a unit factor) within this factor of 1 are weak evidence of a
// nonnegative row's side; beyond kFirmBalance they are firm.
constexpr double kWeakBalance = 10.0;
constexpr double kFirmBalance = 100.0;

// A reading within this factor of balance against which the invariant shares dissent beyond
// kWeakBalance is in doubt too, more weakly (see read_weakly_ambiguous_rows).
constexpr double kWeakDissent = 1e3;

// Units within 2^4 of the solve's are left as they are: the balance the equilibration (or the
// caller) set is kept wherever it is not far off.
constexpr double kUnitSlack = 4.0;

double unit_factor(double largest) {
  if (!(largest > 0.0) || !std::isfinite(largest) || std::fabs(std::log2(largest)) <= kUnitSlack) return 1.0;
  const double f = std::exp2(std::round(-std::log2(largest)));
  return std::isfinite(f) && f > 0.0 ? f : 1.0;
}

double median_of_three(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The factor that brings the side a cone is read on at factor f (its slack at f against its
// multiplier at 1/f) up to size 1 where it lies below; f itself otherwise.
double read_side_to_unit(double slack, double mult, double f) {
  if (slack * f >= mult / f) return slack * f < 1.0 ? unit_factor(slack) : f;
  return mult / f < 1.0 ? 1.0 / unit_factor(mult) : f;
}

// A balance (multiplier over slack) this many decades from 1 is firm evidence of a cone's side.
constexpr double kFirmDecades = 3.0;

// A cone's balance read within this many decades of 1 in one of the three units of cone_factor is
// weak evidence of its side.
constexpr double kWeakConeDecades = 2.0;

// log10 of a cone's balance (multiplier over slack) with its rows at factor f: above 0 it reads
// active, below inactive.
double balance_decades(double slack, double mult, double f) {
  return std::log10(mult / slack) - 2.0 * std::log10(f);
}

// The stationarity share (multiplier_shares) from which a cone's multiplier overrules the caller's
// units in cone_factor. Measured with the equilibration off on seeded problems (entries of 1e±6, data
// at 1e±12): the wholly active cones carried 0.02 to 1, the leftover multipliers of inactive cones
// beside them 6e-4 at most.
constexpr double kOverrulingShare = 1e-2;

// The factor of a cone's rows. Without the equilibration the solve's units are the caller's, and
// the larger of the cone's slack and multiplier (the latter in the cost's units) there is brought
// to size 1, unless the invariant shares and the largest entry both read the cone firmly (by more
// than kFirmDecades) on the other side, and the caller's units read it no more firmly than they do
// by more than kFirmDecades: then it is read on their side, at the median of the three factors.
// Wholly active cones with entries of 1e6 (slack 1.7e-6 against multiplier 9.5e-7 in the cost's
// units, active by 10^12 in theirs) read inactive gave dq 10^7 times too large; with rows x1e12 too
// (slack 1.9 against 1.9e-18, inactive by 10^18 in the caller's units, active by 10^19 in theirs)
// 10^8 times; an inactive PSD cone, rows x1e-12, read active at a balance of 3 against 10^-17 in
// theirs, gave every gradient half the true one.
// With it, the cone is read in three units: the solve's, its invariant shares' (as for a
// nonnegative row, over the cone's largest row terms; 0 where there are none) and its largest entry
// of Â's: on the side of their median, unless the one that dissents from the other two reads firmly
// where they read weakly (by more than kFirmDecades), then on its side; and that side is brought up
// to size 1 if it lies below, for the blocks' absolute margins. Each unit alone misleads somewhere:
// the larger side brought to 1 where the complementarity is far from small in the solve's units (an
// inactive cone with slack 133 and multiplier 0.01, rows ×1e-12 beyond the equilibration's bounds,
// has its multiplier at 1.3 with its slack at 1); the solve's units where both are near 0 in them
// (slack 1.7e-8 against multiplier 1.6e-7, an inactive cone whose shares read it inactive by 1e3);
// the shares and the largest entry where a row's terms cancel (entries of 1e6 beside a slack of 1:
// balances of 30 to 900 the wrong way, against 1e-10 in the solve's). In the caller's units a firm
// reading misleads as often as not (inactive cones read right at 1e-10 against shares and an entry
// that read them weakly active, an active cone read wrong at 3e-12).
// A firm reading of the caller's units is also overruled beyond that margin where the shares and the
// largest entry read the cone active and its multiplier carries kOverrulingShare or more of its
// columns' stationarity terms (`carries`), which an inactive cone's leftover multiplier does not at an
// accurate answer: wholly active cones, entries of 1e6 and rows ×1e12 (entries up to 1e18), leave a
// slack of rounding (7.7e3 beside row terms of 1e18) against a multiplier of 4.8e-19 in the cost's
// units, inactive by 10^22 in the caller's units, active by 10^15 in the shares' and the largest
// entry's: read inactive, the cone's rows dropped out of the system and dq came out 10^6 times off.
double cone_factor(double slack, double mult, double invariant, double largest, bool equilibrated,
                   bool carries = false) {
  if (!equilibrated) {
    if (invariant > 0.0 && slack > 0.0 && mult > 0.0) {
      const double at_caller = balance_decades(slack, mult, 1.0);
      const double at_invariant = balance_decades(slack, mult, invariant);
      const double at_largest = balance_decades(slack, mult, largest);
      const bool against =
          (at_invariant >= 0.0) == (at_largest >= 0.0) && (at_caller >= 0.0) != (at_invariant >= 0.0);
      const double theirs = std::fmin(std::fabs(at_invariant), std::fabs(at_largest));
      const bool overruled = std::fabs(at_caller) - theirs <= kFirmDecades || (carries && at_invariant >= 0.0);
      if (against && theirs > kFirmDecades && overruled)
        return read_side_to_unit(slack, mult, median_of_three(1.0, invariant, largest));
    }
    return slack >= mult ? unit_factor(slack) : 1.0 / unit_factor(mult);
  }
  if (!(invariant > 0.0)) return read_side_to_unit(slack, mult, largest);
  const std::array<double, 3> factor{1.0, invariant, largest};
  double f = median_of_three(factor[0], factor[1], factor[2]);
  if (slack > 0.0 && mult > 0.0) {
    std::array<double, 3> decades{};  // log10 of the balance at each factor
    for (std::size_t j = 0; j < 3; ++j) decades[j] = balance_decades(slack, mult, factor[j]);
    for (std::size_t d = 0; d < 3; ++d) {
      const double a = decades[(d + 1) % 3], b = decades[(d + 2) % 3];
      const bool lone = (a >= 0.0) == (b >= 0.0) && (decades[d] >= 0.0) != (a >= 0.0);
      if (lone && std::fabs(decades[d]) - std::fmax(std::fabs(a), std::fabs(b)) > kFirmDecades) f = factor[d];
    }
  }
  return read_side_to_unit(slack, mult, f);
}

// A cone's slack and multiplier whose cosine is at least this lie both well inside their cones
// (a pair on a face is complementary: its cosine is near 0).
constexpr double kInteriorCosine = 0.1;

// Whether a cone's side may be in doubt: its slack and multiplier both well inside their cones (the
// cone is read wholly active or wholly inactive, and the solve left the other side small but not 0)
// and some unit of cone_factor (the solve's, the invariant shares', the largest entry's) reads
// their balance weakly (exact_units then keeps those whose multiplier carries next to none of its
// columns' stationarity terms, see multiplier_shares). Every unit may read such a cone on one side
// and the answer lie on the other: an inactive PSD cone, rows ×1e-12 beyond the equilibration's
// bounds, whose slack of 1.6e-8 against a multiplier of 2.2e-5 all three read active (by 10^3.1,
// 10^1.1 and 10^3.1), gave every gradient half the true one; so did one with the equilibration off,
// read active in the caller's units at a balance of 3 (slack 1.4e-12, multiplier 4.4e-12) where its
// shares and largest entry read it inactive by 10^17; an inactive exponential cone read active at
// its largest entry's balance of 3 (the solve's units reading it inactive by 10^5, just short of
// overruling) gave gradients of 0.
bool cone_in_doubt(double slack, double mult, double invariant, double largest, double cosine) {
  if (!(slack > 0.0) || !(mult > 0.0) || !(invariant > 0.0) || !(cosine >= kInteriorCosine)) return false;
  for (double f : {1.0, invariant, largest}) {
    if (std::fabs(balance_decades(slack, mult, f)) <= kWeakConeDecades) return true;
  }
  return false;
}

// The multiplier's share of the stationarity equations at or above which a cone is active beyond
// doubt: an inactive cone's leftover multiplier moves x by its share, which an answer accurate to
// the solve's tolerance keeps far below this.
constexpr double kFirmMultiplierShare = 1e-4;

}  // namespace

std::vector<double> stationarity_terms_but_A(const solver::ProblemData& d, const InternalPoint& p) {
  std::vector<double> terms(d.n, 0.0);
  for (std::size_t j = 0; j < d.n; ++j) terms[j] = std::fabs(d.q[j]);
  for (std::uint64_t j = 0; j < d.P.n; ++j) {  // the upper triangle: an off-diagonal entry in both columns
    for (std::uint64_t k = d.P.colptr[j]; k < d.P.colptr[j + 1]; ++k) {
      const std::uint64_t i = d.P.rowval[k];
      terms[j] += std::fabs(d.P.nzval[k] * p.x[i]);
      if (i != j) terms[i] += std::fabs(d.P.nzval[k] * p.x[j]);
    }
  }
  const std::vector<std::size_t> direct = flat_direct_x_indices(d.dir_cones);
  for (std::size_t k = 0; k < direct.size() && k < p.zx.size(); ++k) terms[direct[k]] += std::fabs(p.zx[k]);
  return terms;
}

namespace {

// Per cone given by (offset, length), the largest share its multiplier carries of a column's
// stationarity terms: |Σ_{i in cone} Â_ij ẑ_i| against |q̂_j| + Σ_k |P̂_jk x̂_k| + Σ_i |Â_ij ẑ_i| (with
// the direct-x multipliers on their columns). No scaling of rows, columns or cost changes it: a cone
// active at the answer carries a share of its columns, an inactive one whose multiplier the solve
// left small but not 0 carries next to none (x is off by it).
std::vector<double> multiplier_shares(const solver::ProblemData& d, const InternalPoint& p,
                                      std::span<const std::pair<std::size_t, std::size_t>> cones_at) {
  const std::vector<double> terms = stationarity_terms_but_A(d, p);
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> cone_of(d.m, kNone);
  for (std::size_t c = 0; c < cones_at.size(); ++c) {
    for (std::size_t i = cones_at[c].first; i < cones_at[c].first + cones_at[c].second; ++i) cone_of[i] = c;
  }
  std::vector<double> share(cones_at.size(), 0.0), sum(cones_at.size(), 0.0);
  std::vector<std::size_t> touched;
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    double total = terms[j];
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k) {
      const std::size_t i = d.A.rowval[k];
      total += std::fabs(d.A.nzval[k] * p.z[i]);
      if (cone_of[i] == kNone) continue;
      if (sum[cone_of[i]] == 0.0) touched.push_back(cone_of[i]);
      sum[cone_of[i]] += d.A.nzval[k] * p.z[i];
    }
    for (std::size_t c : touched) {
      if (total > 0.0) share[c] = std::fmax(share[c], std::fabs(sum[c]) / total);
      sum[c] = 0.0;
    }
    touched.clear();
  }
  return share;
}

// The reading of each row (of a nonnegative cone; over its largest row, of any other) in units that
// no scaling of rows, columns or cost changes:
// its slack as a share of its row's terms, σ = ŝ_i / t_i with t_i = |b̂_i| + Σ_j |Â_ij x̂_j| + |ŝ_i|,
// and its multiplier as the share of the objective it carries over those terms, ζ = ẑ_i·t_i / Ω
// with Ω = Σ_j |q̂_j x̂_j| + Σ_jk |x̂_j P̂_jk x̂_k| + Σ_i |b̂_i ẑ_i| (σ·ζ = ŝ_i·ẑ_i / Ω, the row's share of
// the gap). Scaling row i by d scales ŝ_i and t_i by d and ẑ_i by 1/d; a column scales x̂_j and its
// entries inversely; the cost scales ẑ and Ω alike: σ and ζ stay. The row reads active where
// ζ ≥ σ, i.e. at ŝ·f against ẑ/f with f = √Ω / t_i: the factor per row, 0 where the row or the
// objective has no terms (or the sizes leave the range).
std::vector<double> invariant_reading(const solver::ProblemData& d, const InternalPoint& p) {
  const std::size_t m = d.m;
  std::vector<double> row_terms(m, 0.0);
  double omega = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    row_terms[i] = std::fabs(d.b[i]) + std::fabs(p.s[i]);
    omega += std::fabs(d.b[i] * p.z[i]);
  }
  for (std::size_t j = 0; j < d.n; ++j) omega += std::fabs(d.q[j] * p.x[j]);
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
      row_terms[d.A.rowval[k]] += std::fabs(d.A.nzval[k] * p.x[j]);
  }
  for (std::uint64_t j = 0; j < d.P.n; ++j) {  // the upper triangle: off-diagonal entries twice
    for (std::uint64_t k = d.P.colptr[j]; k < d.P.colptr[j + 1]; ++k) {
      const std::uint64_t i = d.P.rowval[k];
      omega += (i == j ? 1.0 : 2.0) * std::fabs(p.x[i] * d.P.nzval[k] * p.x[j]);
    }
  }
  std::vector<double> f(m, 0.0);
  if (!(omega > 0.0) || !std::isfinite(omega)) return f;
  const double root = std::sqrt(omega);
  for (std::size_t i = 0; i < m; ++i) {
    const double fi = root / row_terms[i];
    if (std::isfinite(fi) && fi > 0.0) f[i] = fi;
  }
  return f;
}

// Cones of up to this many rows are tested for an identity block.
constexpr std::size_t kMaxRowwiseConeRows = 64;

// Whether the cone at rows [o, o + k) read at factor f (its slack ŝ·f against its multiplier κ·ẑ/f,
// the equilibration's uneven part undone by e_ref/E_i where E is given) has the identity for its
// block: its point lies inside the dual cone.
bool wholly_active_at(const cones::SupportedConeT& spec, const InternalPoint& p, std::size_t o, std::size_t k,
                      double f, double kappa, std::span<const double> E, double e_ref) {
  std::vector<double> v(k);
  for (std::size_t a = 0; a < k; ++a) {
    const double undo = E.empty() ? 1.0 : e_ref / E[o + a];
    v[a] = kappa * p.z[o + a] / (f * undo) - p.s[o + a] * f * undo;
    if (!std::isfinite(v[a])) return false;
  }
  cones::ConeDerivativeBlock block;
  if (const auto* psd = std::get_if<cones::PSDTriangleConeT>(&spec)) {
    block = cones::projection_derivative_factored(*psd, v);
  } else {
    block = cones::projection_derivative_exact(spec, v);
  }
  return snap_identity_block(block);
}

// Without the equilibration, a cone read wholly inside its dual cone (its multiplier interior, its
// slack 0 to the solve's accuracy) has the identity for its block, which no diagonal scaling of its
// rows changes. Two things then go: the block as computed is the identity only to the rounding of
// its formulas, which the system's conditioning multiplies; and at one factor for the whole cone, a
// row of unit entries beside one with entries of 1e6 keeps its entries at 1e-6 beside the unit ones
// of its block, which the system's own scaling cannot restore. Wholly active PSD cones with entries
// of 1e6, their blocks 3e-14 off the identity in systems conditioned 3e7 to 1e8, came out 1e-6 to
// 1.5e-5 off. So the block is taken as the identity itself (set_identity) and the cone's rows take
// units of their own, each brought to its largest entry as a zero row is (the systems' conditions
// fell to 20 to 6e6). A PSD cone with an eigenpair whose slack and multiplier are both small
// (psd_inactive_readings) keeps its one factor, so that the pair's other reading is read in the
// cone's own units. The factor of row i over the cone's f, or nothing when the block at f is not the
// identity (or the cone is too large to test).
std::optional<std::vector<double>> rowwise_factors(const cones::SupportedConeT& spec, const InternalPoint& p,
                                                   std::span<const double> row_max, std::size_t o, double f,
                                                   double kappa) {
  const std::size_t k = cones::numel(spec);
  if (k > kMaxRowwiseConeRows || !wholly_active_at(spec, p, o, k, f, kappa, {}, 0.0)) return std::nullopt;
  std::vector<double> out(k);
  for (std::size_t a = 0; a < k; ++a) out[a] = unit_factor(row_max[o + a] * f);
  if (std::holds_alternative<cones::PSDTriangleConeT>(spec)) {
    std::vector<double> s(k), z(k);
    for (std::size_t a = 0; a < k; ++a) {
      s[a] = p.s[o + a] * f;
      z[a] = kappa * p.z[o + a] / f;
    }
    if (!psd_inactive_readings(std::span(&spec, 1), {}, s, z).empty()) return std::nullopt;
  }
  return out;
}

// What every row's and cone's reading in exact_units looks at: the data, the point, the cost's factor
// (in u.cost), per row its largest entry of Â and its invariant shares' factor (invariant_reading).
struct UnitsContext {
  const solver::ProblemData& d;
  const InternalPoint& p;
  bool sign_only;
  bool active_at_entries;
  std::vector<double> row_max;
  std::vector<double> shares;
};

// Row i of a zero or nonnegative cone: its reading's factor, the row's side in doubt (u.ambiguous,
// u.weakly_ambiguous), its factor in the system (u.row) and the reading's over it (u.sign).
void read_linear_row(const UnitsContext& ctx, cones::ConeKind kind, std::size_t i, ExactUnits& u) {
  const solver::ProblemData& d = ctx.d;
  const InternalPoint& p = ctx.p;
  // The reading's factor in the solve's units (κ on the multiplier, as the system has it).
  const double largest = unit_factor(ctx.row_max[i]);
  double read = largest;
  if (kind == cones::ConeKind::Nonnegative && ctx.shares[i] > 0.0) {
    const double invariant = ctx.shares[i] * std::sqrt(u.cost);
    read = median_of_three(largest, invariant, 1.0);
    // The row's side is in doubt where it is read on weak evidence against a dissenting
    // unit: against the solve's own units at a balance within 10, or against the invariant
    // shares, firm beyond 100, at a balance within 100. The balance at factor f: κ·ẑ_i/f
    // against ŝ_i·f.
    if (p.s[i] > 0.0 && p.z[i] > 0.0) {
      auto balance = [&](double f) { return u.cost * p.z[i] / (p.s[i] * f * f); };
      const double at_solve = balance(1.0), at_read = balance(read), at_invariant = balance(invariant);
      auto within = [](double b, double r) { return b <= r && b >= 1.0 / r; };
      const bool against_solve = (at_read >= 1.0) != (at_solve >= 1.0) && within(at_read, kWeakBalance);
      const bool against_shares = (at_invariant >= 1.0) != (at_read >= 1.0) && within(at_read, kFirmBalance) &&
                                  !within(at_invariant, kFirmBalance);
      // Weaker: the shares dissent beyond kWeakBalance from a reading within kWeakDissent. An
      // active row read inactive there (balance 1/113 in the solve's units, 79 in the shares',
      // entries of 1e6 beside it and the cost x1e12) gave every gradient 1.4 off.
      const bool against_shares_weakly = (at_invariant >= 1.0) != (at_read >= 1.0) &&
                                         within(at_read, kWeakDissent) && !within(at_invariant, kWeakBalance);
      if (against_solve || against_shares) {
        u.ambiguous.push_back(i);
      } else if (against_shares_weakly) {
        u.weakly_ambiguous.push_back(i);
      }
    }
  }
  // Without the equilibration each row takes units of its own. With it, so does a row the
  // equilibration left far below unit size (its bounds reached: rows x1e-12 kept at 1e-8): the
  // system's fixed regularisation is of that row's size there, and refinement had to grow its
  // solution 1e6 to 1e9 times (active QPs 5e-4 to 6e-3 off at the default tolerances). Rows far
  // above unit size stay in the solve's units: brought down to unit size, rows x1e12 turned
  // right answers into refusals or gradients up to 1.9 off.
  if (!ctx.sign_only || largest > 1.0) {
    const bool active = kind == cones::ConeKind::Zero || u.cost * p.z[i] / read >= p.s[i] * read;
    const double pair = active ? 1.0 / unit_factor(std::fabs(p.z[i])) : unit_factor(std::fabs(p.s[i]));
    u.row[i] = median_of_three(largest, pair, 1.0);
  }
  const double f = read / u.row[i];  // the same reading in the system's units
  if (f == 1.0) return;
  if (u.sign.empty()) u.sign.assign(d.m, 1.0);
  u.sign[i] = f;
}

// A cone's rows [o, o + k) read as one: its slack and multiplier (the latter in the cost's units),
// its rows' invariant shares and their largest entry, the cosine of the pair, with the
// equilibration's uneven part undone (see read_other_cone).
struct ConePair {
  bool uneven = false;
  double e_ref = 0.0;
  double slack = 0.0, mult = 0.0, invariant = 0.0, largest = 0.0, cosine = 0.0;
};

ConePair cone_pair(const UnitsContext& ctx, std::size_t o, std::size_t k, double cost) {
  const std::vector<double>& E = ctx.d.equilibration.E;
  const InternalPoint& p = ctx.p;
  ConePair c;
  const auto first = E.begin() + static_cast<std::ptrdiff_t>(o);
  c.uneven = std::any_of(first, first + static_cast<std::ptrdiff_t>(k), [&](double e) { return e != E[o]; });
  for (std::size_t i = o; i < o + k; ++i) c.e_ref = std::fmax(c.e_ref, E[i]);
  double sz = 0.0, ss = 0.0, zz = 0.0;  // for the cosine of the pair
  for (std::size_t i = o; i < o + k; ++i) {
    const double undo = c.uneven ? c.e_ref / E[i] : 1.0;
    const double si = p.s[i] * undo, zi = p.z[i] / undo;
    sz += si * zi;
    ss += si * si;
    zz += zi * zi;
    c.slack = std::fmax(c.slack, std::fabs(p.s[i]) * undo);
    c.mult = std::fmax(c.mult, cost * std::fabs(p.z[i]) / undo);
    c.largest = std::fmax(c.largest, ctx.row_max[i] * undo);
    const double share = ctx.shares[i] * (c.uneven ? E[i] / c.e_ref : 1.0);
    if (share > 0.0) c.invariant = c.invariant > 0.0 ? std::fmin(c.invariant, share) : share;
  }
  c.cosine = sz / (std::sqrt(ss) * std::sqrt(zz));
  return c;
}

// A cone read wholly active has the identity for its block, whatever its units: the factor
// then only sets the size of its rows of Â against the unit entries its slack and multiplier
// have in the system. The reading's factor brings the multiplier to 1 and may leave those
// rows far below it (rows ×1e12 beyond the equilibration's bounds: factor 2.8e-17 against
// entries of 1e-2, which the system's scaling could not restore, so that it solved only to a
// componentwise error of 5e-2). Asked to (gradients_at's second look), the system takes each
// row at its own largest entry's factor (the identity stays the identity under any scaling of
// its rows: a cone's rows of entries 1e18 and 1e12 at one factor left the latter 1e-6 of the
// others), the cone still read at its own factor.
void move_active_cone_to_entries(const UnitsContext& ctx, std::size_t o, std::size_t k, ExactUnits& u) {
  for (std::size_t i = o; i < o + k; ++i) {
    const double at_largest = unit_factor(ctx.row_max[i]);
    if (at_largest == u.row[i]) continue;
    if (u.sign.empty()) u.sign.assign(ctx.d.m, 1.0);
    u.sign[i] = u.row[i] / at_largest;
    u.row[i] = at_largest;
    u.active_moved = true;
  }
}

// A cone other than a zero or nonnegative one, at rows [o, o + k): read by its slack and multiplier
// (the latter in the cost's units), its rows' invariant shares and their largest entry (cone_factor);
// its rows of Â need not tell the size of its slack (an entry of 1e3 beside a slack of 1).
// The equilibration may scale a power cone's rows apart (by one of its automorphisms, (a, b,
// a^α b^(1−α))), which moves its slack against its multiplier row by row (an inactive cone's
// slack entry 2.7e-4 beside a multiplier entry left at 9e-4); that part is undone first, by
// the inverse automorphism E_ref/E_i, so that the cone is read as one.
void read_other_cone(const UnitsContext& ctx, std::size_t c_index, std::size_t o, std::size_t k,
                     double carried_share, ExactUnits& u) {
  const solver::ProblemData& d = ctx.d;
  const cones::SupportedConeT& spec = d.cone_specs[c_index];
  const std::vector<double>& E = d.equilibration.E;
  const ConePair c = cone_pair(ctx, o, k, u.cost);
  const bool equilibrated = ctx.sign_only;  // the solve's units are the caller's without it
  const bool carries = carried_share >= kFirmMultiplierShare;
  const double f = cone_factor(c.slack, c.mult, c.invariant * std::sqrt(u.cost), unit_factor(c.largest),
                               equilibrated, carried_share >= kOverrulingShare);
  const bool in_doubt =
      cone_in_doubt(c.slack, c.mult, c.invariant * std::sqrt(u.cost), unit_factor(c.largest), c.cosine);
  // A cone whose multiplier carries a share of its columns' stationarity terms is active whatever
  // the units say; without the equilibration that share is known here (`carries`), with it it is
  // asked below of the cones in doubt only.
  if (in_doubt && !carries) u.ambiguous_cones.emplace_back(o, k);
  for (std::size_t i = o; i < o + k; ++i) u.row[i] = c.uneven ? f * (c.e_ref / E[i]) : f;
  if (ctx.active_at_entries && equilibrated && balance_decades(c.slack, c.mult, f) > kFirmDecades &&
      wholly_active_at(spec, ctx.p, o, k, f, u.cost,
                       c.uneven ? std::span<const double>(E) : std::span<const double>{}, c.e_ref)) {
    move_active_cone_to_entries(ctx, o, k, u);
  }
  // (A cone in doubt whose multiplier carries its columns' stationarity terms is no longer in
  // doubt, see above.)
  if (!equilibrated && (!in_doubt || carries)) {
    if (const auto apart = rowwise_factors(spec, ctx.p, ctx.row_max, o, f, u.cost)) {
      for (std::size_t i = o; i < o + k; ++i) u.row[i] = f * (*apart)[i - o];
      u.identity_cones.push_back({c_index, o, k});
    }
  }
}

// Without the equilibration, the stationarity share of each cone other than the zero and
// nonnegative ones (cone_factor's `carries`), in cone order; empty with it.
std::vector<double> carried_shares(const UnitsContext& ctx) {
  const solver::ProblemData& d = ctx.d;
  std::vector<double> carried;
  if (ctx.sign_only) return carried;
  std::vector<std::pair<std::size_t, std::size_t>> at;
  std::size_t start = 0;
  for (const cones::SupportedConeT& spec : d.cone_specs) {
    const cones::ConeKind kind = cones::kind(spec);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && start + cones::numel(spec) <= d.m)
      at.emplace_back(start, cones::numel(spec));
    start += cones::numel(spec);
  }
  if (!at.empty()) carried = multiplier_shares(d, ctx.p, at);
  return carried;
}

}  // namespace

ExactUnits exact_units(const solver::ProblemData& d, const InternalPoint& p, bool sign_only,
                       bool active_at_entries) {
  ExactUnits u;
  double cost = 0.0;
  for (double e : d.P.nzval) cost = std::fmax(cost, std::fabs(e));
  for (double e : d.q) cost = std::fmax(cost, std::fabs(e));
  u.cost = unit_factor(cost);
  UnitsContext ctx{d, p, sign_only, active_at_entries, std::vector<double>(d.m, 0.0), {}};
  for (std::uint64_t k = 0; k < d.A.nnz(); ++k)
    ctx.row_max[d.A.rowval[k]] = std::fmax(ctx.row_max[d.A.rowval[k]], std::fabs(d.A.nzval[k]));
  u.row.assign(d.m, 1.0);
  ctx.shares = invariant_reading(d, p);
  const std::vector<double> carried = carried_shares(ctx);
  std::size_t next_carried = 0;
  std::size_t o = 0;
  for (std::size_t c = 0; c < d.cone_specs.size(); ++c) {
    const std::size_t k = cones::numel(d.cone_specs[c]);
    check(o + k <= d.m, "backward: cones tile the rows");
    const cones::ConeKind kind = cones::kind(d.cone_specs[c]);
    if (kind == cones::ConeKind::Zero || kind == cones::ConeKind::Nonnegative) {
      for (std::size_t i = o; i < o + k; ++i) read_linear_row(ctx, kind, i, u);
    } else {
      const double carried_share = next_carried < carried.size() ? carried[next_carried++] : 0.0;
      read_other_cone(ctx, c, o, k, carried_share, u);
    }
    o += k;
  }
  check_eq(o, d.m, "backward: cones tile the rows");
  // With the equilibration, the cones in doubt whose multiplier carries a share of its columns'
  // stationarity terms are active too (fully active cones, rows ×1e12, have weak units as well).
  if (sign_only && !u.ambiguous_cones.empty()) {
    const std::vector<double> share = multiplier_shares(d, p, u.ambiguous_cones);
    std::size_t kept = 0;
    for (std::size_t c = 0; c < share.size(); ++c) {
      if (!(share[c] >= kFirmMultiplierShare)) u.ambiguous_cones[kept++] = u.ambiguous_cones[c];
    }
    u.ambiguous_cones.resize(kept);
  }
  if (std::all_of(u.row.begin(), u.row.end(), [](double f) { return f == 1.0; })) u.row.clear();
  return u;
}

}  // namespace quorix::diff
