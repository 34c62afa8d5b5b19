// diff/reading_choice.cpp — the reading taken: the first reading of the point in its units, then
// each doubtful PSD pair, nonnegative row and cone read on its other side, and the checks of the
// reading's face, in that order. Each step is a function of its own on the pass (ReadingPass) and
// the reading it stands on (Taken); a step that refuses returns the refusal.
#include "diff/reading_choice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cones/cone.hpp"
#include "core/format.hpp"
#include "core/panic.hpp"
#include "diff/cone_reading.hpp"
#include "diff/exact_units.hpp"
#include "diff/face_checks.hpp"
#include "diff/reading_pass.hpp"
#include "diff/second_look.hpp"

namespace quorix::diff {

using solver::SolverError;

namespace {

using Gradients = Expected<ProblemGradients, SolverError>;

// Readings of the rows a face's point leaves off their cone, taken in turn from the reading taken.
constexpr std::size_t kMaxFaceRounds = 3;

// The largest share of any column's stationarity terms the multipliers of the cones read active
// (other than zero and nonnegative ones) may carry for those cones to be read inactive too
// (idle_cones_inactive): cones inactive at the optimum left with multipliers by the solve carried 2e-9
// to 1e-6; seeded cones wholly active at it carry 0.05 and more.
constexpr double kIdleShare = 1e-5;

// The growth (DerivativeSolution) beyond which a pass with eigenbasis PSD blocks is checked with the
// dense ones, and the dense ones' taken only below it. Measured on the seeded SDP families: systems
// the answer determines grow by at most 1e2 in either form (1.7e7 once, a doubtful pair's other
// reading), those singular at the answer by 6e7 and more in both forms.
constexpr double kDenseCheckGrowth = 1e6;

// A doubtful row is settled on the reading whose face the answer lies within kOnFaceMove of
// (relative, see FaceMoves) where the other reading's face lies at least kOffFaceMove
// and kFaceMoveRatio times as far by that row's own move. Measured on the seeded QPs (entries of
// 1e±6, rows and cost x1e±12) solved to 1e-10: the answer lay at up to 5e-9 from the right faces and
// at 2e-5 and more from the wrong ones; solved to the default tolerances, at 3.6e-7 from a wrong one
// (x itself 6e-7 off) where the other face lay off by other misread rows as much as by that one.
constexpr double kOnFaceMove = 1e-6;
constexpr double kOffFaceMove = 1e-5;
constexpr double kFaceMoveRatio = 1e3;

// The reading the pass stands on: its gradients (or its error), the accuracy of its system and the
// point as it reads it.
struct Taken {
  Taken(Gradients&& g, const SystemAccuracy& a, std::vector<double>&& s_read, std::vector<double>&& z_read)
      : grads(std::move(g)), accuracy(a), s(std::move(s_read)), z(std::move(z_read)),
        finite(grads && all_finite(grads.value())) {}

  Gradients grads;
  SystemAccuracy accuracy;
  std::vector<double> s, z;
  bool finite;  // gradients, all finite

  bool answered() const { return finite; }
  // Another reading's pass (its system's accuracy in `pass`), whose gradients are finite, replaces this one.
  void take(Gradients&& other, const SystemAccuracy& other_accuracy, std::vector<double>&& s_other,
            std::vector<double>&& z_other) {
    grads = std::move(other);
    accuracy = other_accuracy;
    s = std::move(s_other);
    z = std::move(z_other);
    finite = true;
  }
};

// The doubtful PSD pairs (psd_inactive_readings) each read inactive: that reading is taken where the
// reading as it stands is, on a fixed probe, the nearly singular system of a face the answer is not
// on (singular_against, or grown kSingularReadingGrowth times the other's, which stays determined).
void read_doubtful_psd_pairs(ReadingPass& pass, const ExactUnits& units, Taken& t) {
  const solver::ProblemData& d = pass.data();
  const std::vector<cones::ConeDerivativeBlock> read_blocks = pass.take_blocks();
  std::vector<PsdInactiveReading> doubtful_pairs = psd_inactive_readings(d.cone_specs, read_blocks, t.s, t.z);
  // A cone read wholly inside its dual cone has no pair on the boundary; its rows' own units are no
  // PSD cone's either.
  std::erase_if(doubtful_pairs, [&](const PsdInactiveReading& r) {
    return std::any_of(units.identity_cones.begin(), units.identity_cones.end(),
                       [&](const ExactUnits::IdentityCone& c) { return c.offset == r.offset; });
  });
  // The readings are compared on a fixed upstream dx of ±1 (no ds, dz): the caller's upstream may
  // weigh the pair's own multiplier, which the inactive reading holds at 0, and so make that
  // reading's gradients far smaller without its system being any better.
  std::vector<double> g_probe;
  const std::vector<double> no_ds(d.m, 0.0);
  if (!doubtful_pairs.empty()) g_probe = pass.probe_rhs();
  std::optional<Gradients> probe_read;  // of the reading as it stands
  double probe_read_growth = 1.0;
  for (const PsdInactiveReading& r : doubtful_pairs) {
    std::vector<double> sf(t.s), zf(t.z);
    std::copy(r.s.begin(), r.s.end(), sf.begin() + static_cast<std::ptrdiff_t>(r.offset));
    std::copy(r.z.begin(), r.z.end(), zf.begin() + static_cast<std::ptrdiff_t>(r.offset));
    if (!probe_read) {
      probe_read = pass.run(t.s, t.z, g_probe, no_ds);
      probe_read_growth = pass.accuracy().growth;
    }
    auto probe_other = pass.run(sf, zf, g_probe, no_ds);
    if (!*probe_read || !probe_other || !all_finite(probe_read->value()) || !all_finite(probe_other.value()))
      continue;
    if (!singular_against(probe_read->value(), probe_other.value()) &&
        !(pass.accuracy().growth <= kDeterminedGrowth &&
          probe_read_growth > kSingularReadingGrowth * pass.accuracy().growth))
      continue;
    auto other = pass.run(sf, zf);
    if (!other || !all_finite(other.value())) continue;
    t.take(std::move(other), pass.accuracy(), std::move(sf), std::move(zf));
    probe_read.reset();
  }
}

// A nonnegative row read on its wrong side makes the system that of a face the answer is not
// on: read active, a row whose slack is small but not zero (an inactive row of entries 1e6
// beside a slack of 1, 5e-7 in the solve's units, with a multiplier of 4e-6 left by the solve)
// adds to the active rows a constraint their point does not meet, and the system's right-hand
// side then lies outside its range by about that slack, within the tolerance of its solve
// (residual 5e-7 there, gradients 2 times off). The right reading's system solves to rounding.
// So where the reading's residual is above rounding, the rows read on weak evidence (a balance
// within kWeakReading in the system's units, slack and multiplier both positive) are each read
// on their other side (alone, nearest balance first, then together): a reading whose system
// solves to rounding, where this one did not, is taken. Rows the units left in doubt are still
// read on both sides below: the residual tells a face the answer misses, not the accuracy of the
// gradients on the other one.
void read_consistent_rows(ReadingPass& pass, Taken& t) {
  const std::vector<std::size_t> weak = weakly_read_rows(pass.data(), t.s, t.z);
  for (const std::vector<std::size_t>& rows : reading_subsets(weak)) {
    Reading flip = flipped_rows(t.s, t.z, rows);
    auto other = pass.run(flip.s, flip.z);
    if (!other || !all_finite(other.value())) continue;
    if (!(pass.accuracy().residual <= kConsistentResidual &&
          pass.accuracy().residual <= kResidualDrop * t.accuracy.residual))
      continue;
    t.take(std::move(other), pass.accuracy(), std::move(flip.s), std::move(flip.z));
    break;
  }
}

// A cone read active (on its multiplier's side) whose side the point does not decide is read
// wholly inactive too, its multiplier 0: where the gradients then differ, the answer depends on a
// reading the point cannot make, and no number is one. Only that way, as for the doubtful PSD
// pairs: read inactive, the cone holds its slack, and its active reading adds constraints whose
// gradients differ from it whether or not it is the answer's (seeded inactive cones read inactive
// on weak evidence, right in every case, differed from their active reading by 100 % in 70 of
// 70). Where the inactive reading's system cannot be solved, the active one stands unconfirmed.
std::optional<Unexpected<SolverError>> ambiguous_cone(ReadingPass& pass, const ExactUnits& units, const Taken& t) {
  for (const auto& [o, k] : units.ambiguous_cones) {
    double slack = 0.0, mult = 0.0;
    for (std::size_t i = o; i < o + k; ++i) {
      slack = std::fmax(slack, std::fabs(t.s[i]));
      mult = std::fmax(mult, std::fabs(t.z[i]));
    }
    if (!(mult >= slack)) continue;
    std::vector<double> sf(t.s), zf(t.z);
    std::fill_n(zf.begin() + static_cast<std::ptrdiff_t>(o), k, 0.0);
    auto other = pass.run(sf, zf);
    if (!other || !all_finite(other.value())) continue;
    const double apart = relative_difference(t.grads.value(), other.value());
    if (apart <= kReadingAgreement) continue;
    return ambiguous_reading("a cone's activity is ambiguous there: its two readings' gradients differ by " +
                             fmt_exp(apart, 1) + " relative");
  }
  return std::nullopt;
}

// The pass at the reading with the nonnegative rows `rows` on their other side (flipped_point).
Gradients flipped(ReadingPass& pass, const Taken& t, std::span<const std::size_t> rows) {
  const Reading r = flipped_point(t.s, t.z, rows);
  return pass.run(r.s, r.z);
}

// Cones other than zero and nonnegative ones read active whose multipliers carry next to none of
// their columns' stationarity terms (at most kIdleShare of any column's) may be inactive at the
// optimum: at the default tolerances, beside entries of 1e6, the solve left one-cone problems whose
// cone holds its slack strictly inside with a multiplier far above that slack in its own units,
// carrying 2e-9 to 1e-6 of the terms (every gradient 100 % off). Where every other such cone is read
// wholly inactive, these are read wholly inactive too: that reading's face is linear, and where its
// point is the answer's (face_is_answer) and holds their slacks inside them, its gradients are the
// answer's. Nothing otherwise. The rows of those cones, or nothing where none is read active.
std::optional<std::vector<bool>> idle_cone_rows(const ReadingPass& pass, const InternalPoint& p_in, const Taken& t) {
  const solver::ProblemData& d = pass.data();
  const std::vector<bool> vanishes = pass.cones_vanishing(t.s, t.z);
  // Per column, the magnitudes of its stationarity terms P̂x + q̂ + Âᵀz (any units: a share is
  // invariant under the scaling of rows and cost), as multiplier_shares weighs them.
  std::vector<double> terms = stationarity_terms_but_A(d, p_in);
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
      terms[j] += std::fabs(d.A.nzval[k] * p_in.z[d.A.rowval[k]]);
  }
  std::vector<bool> idle_row(d.m, false);
  bool any = false;
  std::size_t o = 0;
  for (std::size_t c = 0; c < d.cone_specs.size(); ++c) {
    const std::size_t k = cones::numel(d.cone_specs[c]);
    const cones::ConeKind kind = cones::kind(d.cone_specs[c]);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && !vanishes[c]) {
      std::fill_n(idle_row.begin() + static_cast<std::ptrdiff_t>(o), k, true);
      any = true;
    }
    o += k;
  }
  if (!any) return std::nullopt;
  std::vector<double> carried(d.n, 0.0);
  for (std::uint64_t j = 0; j < d.A.n; ++j) {
    for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k) {
      const std::uint64_t i = d.A.rowval[k];
      if (idle_row[i]) carried[j] += d.A.nzval[k] * p_in.z[i];
    }
  }
  for (std::size_t j = 0; j < d.n; ++j) {
    if (!(std::fabs(carried[j]) <= kIdleShare * terms[j])) return std::nullopt;
  }
  return idle_row;
}

std::optional<ProblemGradients> idle_cones_inactive(ReadingPass& pass, const InternalPoint& p_in, const Taken& t) {
  if (pass.newton() || pass.smoothed() || pass.direct_x()) return std::nullopt;
  const std::optional<std::vector<bool>> idle_row = idle_cone_rows(pass, p_in, t);
  if (!idle_row) return std::nullopt;
  std::vector<double> zf(t.z);
  for (std::size_t i = 0; i < zf.size(); ++i) {
    if ((*idle_row)[i]) zf[i] = 0.0;
  }
  auto other = pass.run(t.s, zf, /*linear_reading=*/true);
  if (!other || !all_finite(other.value()) || !face_is_answer(pass.accuracy()) ||
      !pass.accuracy().inactive_cones_inside)
    return std::nullopt;
  return std::move(other).value();
}

// Gradients of a reading whose face is the answer's (face_is_answer): its system is determined (its
// growth within kDeterminedGrowth), whatever the reading first taken grew to; `taken_growth` says so.
Gradients on_the_answer_face(ProblemGradients&& g, double* taken_growth) {
  if (taken_growth != nullptr) *taken_growth = kDeterminedGrowth;
  return std::move(g);
}

// Zero and nonnegative rows alone, a reading whose face does not hold the answer: the readings with
// weakly read rows (weakly_read_rows) on their other side are tried, and one whose face is the answer's
// (face_is_answer: its point meets every optimality condition, so it is the optimum, its system
// determined) gives the gradients, where every such reading found agrees (kReadingAgreement). At the
// default tolerances a box-simplex QP's row left at slack 8.2e-5 against multiplier 8.4e-5 (at the
// optimum 2.8e-5 against 0) was read active, its face 8.2e-5 off the answer: refused, where the
// inactive reading's face point is the optimum. Nothing where no reading, or two that differ, are found.
std::optional<ProblemGradients> weak_rows_on_the_answer_face(ReadingPass& pass, const Taken& t) {
  std::optional<ProblemGradients> found;
  for (const std::vector<std::size_t>& rows : reading_subsets(weakly_read_rows(pass.data(), t.s, t.z))) {
    const Reading flip = flipped_rows(t.s, t.z, rows);
    // A face whose own point is not the answer's is not, whatever its system's accuracy.
    if (const std::optional<SystemAccuracy> face = pass.face_at(flip.s, flip.z); face && !face_is_answer(*face))
      continue;
    auto other = pass.run(flip.s, flip.z);
    if (!other || !all_finite(other.value()) || !face_is_answer(pass.accuracy())) continue;
    if (!found) {
      found = std::move(other).value();
    } else if (relative_difference(*found, other.value()) > kReadingAgreement) {
      return std::nullopt;
    }
  }
  return found;
}

// A face near the answer whose point leaves rows off their cone is not the answer's; the answer
// as computed may lie as near the face those rows' other reading describes (at the default
// tolerances, inactive rows of entries 1e6 beside a slack of 1 lie within 1e-7 of being active;
// Maros–Meszaros PRIMAL3 solved to 1e-12 lies 4e-7 from a face whose point leaves a row's slack
// 2e-5 of its terms below 0, 1e-8 from the face with that row active). So those rows are read on
// their other side, and again those that face's point leaves off, while the faces so read hold the
// answer (up to kMaxFaceRounds readings): a face that is the answer's gives its gradients; where
// none is, and one that holds the answer as well differs in its gradients, the answer does not
// tell which are its own; where none holds it with the same gradients, the reading's face is
// still not the answer's (rows of entries 1e6 beside unit ones at the default tolerances: a row
// read active whose multiplier the face's point leaves 5e-7 of the largest below 0, every
// gradient 2.6 times off, the faces of its rows' other readings 0.4 from the answer).
Gradients read_rows_off_cone(ReadingPass& pass, Taken& t, double* taken_growth) {
  std::vector<std::size_t> rows;  // on their other side, against the reading taken
  std::vector<std::size_t> off = t.accuracy.face_violations;
  double apart = 0.0;
  bool agreed = false;  // a face that holds the answer, with the same gradients
  for (std::size_t round = 0; round < kMaxFaceRounds && !off.empty(); ++round) {
    for (std::size_t i : off) {
      const auto at = std::find(rows.begin(), rows.end(), i);
      if (at == rows.end()) {
        rows.push_back(i);
      } else {
        rows.erase(at);
      }
    }
    auto other = flipped(pass, t, rows);
    if (!other || !all_finite(other.value())) break;
    if (face_is_answer(pass.accuracy())) return on_the_answer_face(std::move(other).value(), taken_growth);
    if (!face_holds(pass.accuracy())) break;
    const double other_apart = relative_difference(t.grads.value(), other.value());
    agreed = agreed || other_apart <= kReadingAgreement;
    apart = std::fmax(apart, other_apart);
    off = pass.accuracy().face_violations;
  }
  if (apart > kReadingAgreement) {
    return ambiguous_row(apart);
  }
  if (!agreed) {
    return inaccurate_gradients("its reading's face does not hold the answer: its point leaves a row " +
                                fmt_exp(-t.accuracy.face_margin, 1) + " (relative) off its cone");
  }
  return std::move(t.grads);
}

// On zero and nonnegative rows alone, a reading whose face does not hold the answer (its system
// met only above rounding, or its point far from the answer and infeasible) is not the answer's:
// its gradients are another problem's. Gradients beyond the floating-point range are reported as
// such by the caller. `taken_growth` is left at the growth of the system whose gradients are given.
Gradients on_face(ReadingPass& pass, const InternalPoint& p_in, Taken& t, double* taken_growth) {
  if (taken_growth != nullptr) *taken_growth = t.accuracy.growth;
  if (!t.answered()) return std::move(t.grads);
  if (auto inactive = idle_cones_inactive(pass, p_in, t)) return on_the_answer_face(std::move(*inactive), taken_growth);
  const SystemAccuracy& accuracy = t.accuracy;
  if (pass.newton() && accuracy.componentwise > kFaceComponentwise) {
    return inaccurate_gradients("its reading's face does not hold the answer: componentwise backward error " +
                                fmt_exp(accuracy.componentwise, 1));
  }
  if (pass.newton() && accuracy.face_step_solved && accuracy.face_unmet > kFaceUnmet &&
      accuracy.face_unmet_terms > kFaceUnmetRounding && accuracy.growth <= kDeterminedGrowth) {
    return inaccurate_gradients("its reading's face does not hold the answer: the step onto it leaves " +
                                fmt_exp(accuracy.face_unmet, 1) + " of its residual unmet, " +
                                fmt_exp(accuracy.face_unmet_terms, 1) + " of its terms");
  }
  if (accuracy.face_step > kMaxFaceStep && !accuracy.face_point_optimal) {
    if (auto face = weak_rows_on_the_answer_face(pass, t)) return on_the_answer_face(std::move(*face), taken_growth);
    return inaccurate_gradients("the answer lies " + fmt_exp(accuracy.face_step, 1) +
                                " (relative) off its reading's face");
  }
  if (pass.newton() && !accuracy.face_violations.empty()) return read_rows_off_cone(pass, t, taken_growth);
  return std::move(t.grads);
}

// How far the answer lies from the face a reading of the nonnegative rows describes, along a fixed
// probe of x (±1, as for the doubtful PSD pairs): the first-order move of probeᵀx̂ when the side each
// row's reading drops is taken out of the answer, summed in absolute value, relative to
// Σ|probe_j x̂_j|. Read inactive, the answer is the face's point for q̂ + ẑ_i·Â_iᵀ (move
// |ẑ_i·Σ_j Â_ij·∂/∂q̂_j|); read active, for b̂_i − ŝ_i (move |ŝ_i·∂/∂b̂_i|). No scaling of rows,
// columns or cost changes either. Every row counts: one row's other reading measured beside other
// rows read on their wrong side says nothing (at the default tolerances an inactive row's
// leftover multiplier moved the answer by 0.3 off a face with another active row read inactive).
class FaceMoves {
 public:
  struct Move {
    double total = 0.0;  // of every nonnegative row
    double own = 0.0;    // of row i alone
  };
  enum class Face { Taken, Other, Undecided };

  FaceMoves(ReadingPass& pass, const InternalPoint& p_in) : pass_(pass), p_in_(p_in) {
    const solver::ProblemData& d = pass.data();
    nonneg_row_.assign(d.m, false);
    std::size_t o = 0;
    for (const cones::SupportedConeT& spec : d.cone_specs) {
      const std::size_t k = cones::numel(spec);
      if (cones::kind(spec) == cones::ConeKind::Nonnegative)
        std::fill_n(nonneg_row_.begin() + static_cast<std::ptrdiff_t>(o), k, true);
      o += k;
    }
  }

  // The first-order move of the loss whose gradients g are when the side each nonnegative row's
  // reading (sr, zr) drops is taken out of the answer, over `size`: read inactive, the answer is the
  // face's point for q̂ + ẑ_k·Â_kᵀ (move |ẑ_k·Σ_j Â_kj·∂/∂q̂_j|); read active, for b̂_k − ŝ_k (move
  // |ŝ_k·∂/∂b̂_k|). Summed over the rows, and row i's alone.
  Move move(const ProblemGradients& g, std::span<const double> sr, std::span<const double> zr, double size,
            std::size_t i) const {
    const solver::ProblemData& d = pass_.data();
    // Caller-scaled gradients against the internal answer: db_k/E_k and dq_j/(c·D_j) are internal.
    const solver::EquilibrationData& eq = d.equilibration;
    std::vector<double> along(d.m, 0.0);  // Σ_j Â_kj·∂/∂q̂_j per row
    for (std::uint64_t j = 0; j < d.A.n; ++j) {
      for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
        along[d.A.rowval[k]] += d.A.nzval[k] * g.dq[j] * eq.Dinv[j] / eq.c;
    }
    Move out;
    for (std::size_t k = 0; k < d.m; ++k) {
      if (!nonneg_row_[k]) continue;
      const double moved =
          zr[k] - sr[k] >= 0.0 ? std::fabs(p_in_.s[k] * g.db[k] * eq.Einv[k]) : std::fabs(p_in_.z[k] * along[k]);
      out.total += moved / size;
      if (k == i) out.own = moved / size;
    }
    return out;
  }

  // A reading whose face the answer lies on (row_moves), against one whose face it lies far off,
  // settles a doubtful row: the first is taken, with its gradients (its system met to the
  // componentwise tolerance). An active row read inactive against its shares (solve's balance
  // 1/113, shares' 79) left the answer 9e-2 off its face and 1e-9 off the other one.
  Face settle(std::size_t i, const Taken& t) {
    const auto [taken, other] = row_moves(i, t);
    // The answer on one face, and off the other by row i's own move: the other rows' moves there a
    // thousandth of it at most.
    auto on_against = [](const Move& on, const Move& off) {
      return on.total <= kOnFaceMove && off.own >= kOffFaceMove && off.own >= kFaceMoveRatio * on.total &&
             off.total - off.own <= off.own / kFaceMoveRatio;
    };
    if (on_against(taken, other)) return Face::Taken;
    if (on_against(other, taken)) return Face::Other;
    return Face::Undecided;
  }

 private:
  // (The taken reading's, the other's with row i on its other side); NaN where a probe's system
  // cannot be solved.
  std::pair<Move, Move> row_moves(std::size_t i, const Taken& t) {
    const solver::ProblemData& d = pass_.data();
    constexpr double kUnsolved = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> no_ds(d.m, 0.0);
    const std::vector<double> g_probe = pass_.probe_rhs();
    double size = 0.0;
    for (std::size_t j = 0; j < d.n; ++j) size += std::fabs(p_in_.x[j]);
    const std::size_t one[] = {i};
    auto probe = [&](std::span<const double> sr, std::span<const double> zr) {
      auto gr = pass_.run(sr, zr, g_probe, no_ds);
      if (!gr || !all_finite(gr.value())) return Move{kUnsolved, kUnsolved};
      return move(gr.value(), sr, zr, size, i);
    };
    const Reading flip = flipped_point(t.s, t.z, one);
    return {probe(t.s, t.z), probe(flip.s, flip.z)};
  }

  ReadingPass& pass_;
  const InternalPoint& p_in_;
  std::vector<bool> nonneg_row_;
};

// Row i's other reading (flipped_point), its pass's gradients and accuracy, taken.
void take_other(Taken& t, std::size_t i, Gradients&& other, const SystemAccuracy& other_accuracy) {
  const std::size_t one[] = {i};
  Reading flip = flipped_point(t.s, t.z, one);
  t.take(std::move(other), other_accuracy, std::move(flip.s), std::move(flip.z));
}

// Rows whose side the point does not decide are read on their other side too, each alone (all
// together where there are many): where the gradients then differ and the answer's distances to the
// two faces do not settle the row, the answer depends on a reading the point cannot make, and no
// number is one. Nor where the other reading's system cannot be solved to accuracy: the reading the
// pass took is then unconfirmed (a QP with rows ×1e12 beside entries of 1e6 whose other reading's
// system was singular at the answer came out 4e5 off).
std::optional<Unexpected<SolverError>> read_ambiguous_rows(ReadingPass& pass, const ExactUnits& units,
                                                           FaceMoves& moves, Taken& t) {
  const std::span<const std::size_t> doubtful(units.ambiguous);
  const std::size_t readings = doubtful.size() <= kMaxSeparateReadings ? doubtful.size() : 1;
  for (std::size_t r = 0; r < readings; ++r) {
    auto other = readings == doubtful.size() ? flipped(pass, t, doubtful.subspan(r, 1)) : flipped(pass, t, doubtful);
    if (!other || !all_finite(other.value())) {
      return ambiguous_reading("a row's activity is ambiguous there, and its other reading's system could not be "
                               "solved");
    }
    const SystemAccuracy other_accuracy = pass.accuracy();
    const double apart = relative_difference(t.grads.value(), other.value());
    if (apart <= kReadingAgreement) continue;
    if (readings == doubtful.size() && other_accuracy.componentwise <= kComponentwiseTolerance) {
      const FaceMoves::Face face = moves.settle(doubtful[r], t);
      // Settled on the reading taken by first-order moves, while only the other's face holds the
      // answer by its step: not settled.
      const bool unplaced = pass.newton() && !face_holds(t.accuracy) && face_holds(other_accuracy);
      if (face == FaceMoves::Face::Taken && !unplaced) continue;
      if (face == FaceMoves::Face::Other) {
        take_other(t, doubtful[r], std::move(other), other_accuracy);
        continue;
      }
    }
    const FaceReading by_face = pass.newton() && readings == doubtful.size()
                                    ? reading_by_face_point(t.accuracy, other_accuracy)
                                    : FaceReading::Neither;
    if (by_face == FaceReading::Taken) continue;
    if (by_face == FaceReading::Other) {
      take_other(t, doubtful[r], std::move(other), other_accuracy);
      continue;
    }
    return ambiguous_row(apart);
  }
  return std::nullopt;
}

// Rows in weaker doubt are read on their other side each alone where the answer lies off the face of
// the reading taken by the loss's own gradients (face_move, no further pass: beside a right reading
// the answer lies within its accuracy of that face, and reading such rows wherever they are cost a
// plain QP of n = 2000 six more passes). The other reading is taken where the answer's distances to
// the two faces settle the row on it; otherwise the reading stands. Only a reading the answer may lie
// on is looked at: not one whose system cannot be solved, nor one whose system the right-hand side
// misses above rounding where the one taken meets it to rounding (both are faces the answer is not
// on: an inactive row read active beside as many active rows as variables). Left undecided these
// rows keep their reading rather than refuse: at the default tolerances inactive rows with entries
// of 1e6 beside a slack of 1 lie within the answer's accuracy of both faces, and their reading is
// right.
std::optional<Unexpected<SolverError>> read_weakly_ambiguous_rows(ReadingPass& pass, const ExactUnits& units,
                                                                  const InternalPoint& p_in, FaceMoves& moves,
                                                                  Taken& t) {
  const solver::ProblemData& d = pass.data();
  double loss_size = 0.0;
  for (std::size_t j = 0; j < d.n; ++j) loss_size += std::fabs(p_in.dx[j] * p_in.x[j]);
  for (std::size_t i = 0; i < d.m; ++i)
    loss_size += std::fabs(p_in.dz[i] * p_in.z[i]) + std::fabs(p_in.ds[i] * p_in.s[i]);
  for (std::size_t k = 0; k < p_in.zx.size(); ++k) loss_size += std::fabs(p_in.dzx[k] * p_in.zx[k]);
  const bool off_face = !units.weakly_ambiguous.empty() && loss_size > 0.0 &&
                        !(moves.move(t.grads.value(), t.s, t.z, loss_size, d.m).total <= kOnFaceMove);
  const std::size_t weak_readings = off_face ? std::min(units.weakly_ambiguous.size(), kMaxSeparateReadings) : 0;
  for (std::size_t r = 0; r < weak_readings; ++r) {
    const std::size_t i = units.weakly_ambiguous[r];
    const std::size_t one[] = {i};
    auto other = flipped(pass, t, one);
    if (!other || !all_finite(other.value())) continue;
    const SystemAccuracy other_accuracy = pass.accuracy();
    if (other_accuracy.residual > kConsistentResidual && t.accuracy.residual <= kConsistentResidual) continue;
    const double apart = relative_difference(t.grads.value(), other.value());
    if (apart <= kReadingAgreement) continue;
    if (other_accuracy.componentwise <= kComponentwiseTolerance && moves.settle(i, t) == FaceMoves::Face::Other) {
      take_other(t, i, std::move(other), other_accuracy);
      continue;
    }
    // The reading taken stands unplaced by its own face's step while the other's places the answer
    // on its face: that face is the answer's where its point leaves every row in its cone; otherwise
    // the answer does not tell which gradients are its own.
    if (pass.newton() && !face_holds(t.accuracy)) {
      if (face_is_answer(other_accuracy)) {
        take_other(t, i, std::move(other), other_accuracy);
        continue;
      }
      if (face_holds(other_accuracy)) return ambiguous_row(apart);
    }
  }
  return std::nullopt;
}

}  // namespace

Expected<ProblemGradients, SolverError> gradients_in_units(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                           bool smoothed, BackwardLdlCache* cache, bool eigen_psd,
                                                           bool active_at_entries, double* taken_growth) {
  const solver::ProblemData& d = s.data;
  // The exact system in balanced units (the smoothed point is a central point of the solve's own
  // scaling and keeps it).
  const ExactUnits units =
      smoothed ? ExactUnits{} : exact_units(d, p_in, s.settings.equilibrate_enable, active_at_entries);
  if (active_at_entries && !units.active_moved) return inaccurate_gradients("no wholly active cone to move");
  ReadingPass pass(s, p_in, units, smoothed, cache, eigen_psd);
  std::vector<double> s_read(pass.s_read().begin(), pass.s_read().end());
  std::vector<double> z_read(pass.z_read().begin(), pass.z_read().end());
  Gradients first = pass.run(s_read, z_read);
  Taken t(std::move(first), pass.accuracy(), std::move(s_read), std::move(z_read));
  // The wholly active cones' rows moved to their entries' units are a second look at a system the
  // reading's units could not solve: it stands only where its solution stays far from singular
  // (rows of entries 1e-6 beside 1, where the answer itself is only accurate to 1e-9, solved there
  // with a solution grown 1e4 to 1e7 times and gradients 3e-4 to 2e-3 off).
  if (active_at_entries && t.grads && t.accuracy.growth > kDeterminedGrowth) {
    return singular_reading(t.accuracy.growth);
  }
  // The eigenbasis form's auxiliary indices lower B's least singular values a little; where the
  // system is already nearly singular its solve may miss its accuracy. Such a pass is taken again
  // with dense blocks where they are affordable (up to the entries of one cone of order 60).
  if (!t.grads && pass.has_eigen() && dense_psd_affordable(d.cone_specs))
    return gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/false, active_at_entries, taken_growth);
  if (t.answered() && !smoothed) read_doubtful_psd_pairs(pass, units, t);
  // The eigenbasis form may also meet the accuracy only along a direction the dense blocks do not
  // have (refined solutions 1e10 times the regularised one where the dense form's stay within 2 of
  // it): a pass whose solution grew far beyond what a system the answer determines shows is taken
  // again with dense blocks where they are affordable. That dense pass (a second look at a system
  // found nearly singular) stands only where its own solution stays far from singular: grown 8e8 to
  // 1e9 times, just inside the general bound, the whole chain SDPs' dense systems gave db 4 to 40
  // times off (the slack's entries that no row of A reaches, whose dual the answer leaves free).
  if (t.grads && t.accuracy.growth > kDenseCheckGrowth) {
    if (pass.has_eigen() && dense_psd_affordable(d.cone_specs))
      return gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/false, active_at_entries, taken_growth);
    if (!eigen_psd) return singular_reading(t.accuracy.growth, ", with either form of the PSD blocks");
  }
  if (t.answered() && !smoothed && t.accuracy.residual > kConsistentResidual) read_consistent_rows(pass, t);
  // An equation of the reading's system whose terms all lie far below the largest, still unmet
  // after the componentwise refinement: the gradients it carries are not those of the system.
  if (t.answered() && !smoothed && t.accuracy.componentwise > kComponentwiseTolerance) {
    return inaccurate_gradients("componentwise backward error " + fmt_exp(t.accuracy.componentwise, 1));
  }
  if (t.grads && !units.ambiguous_cones.empty()) {
    if (auto refused = ambiguous_cone(pass, units, t)) return std::move(*refused);
  }
  // The doubtful rows' refusals below leave `taken_growth` at the reading first taken.
  if (taken_growth != nullptr) *taken_growth = t.accuracy.growth;
  if (!t.grads || (units.ambiguous.empty() && units.weakly_ambiguous.empty()))
    return on_face(pass, p_in, t, taken_growth);
  FaceMoves moves(pass, p_in);
  if (auto refused = read_ambiguous_rows(pass, units, moves, t)) return std::move(*refused);
  if (auto refused = read_weakly_ambiguous_rows(pass, units, p_in, moves, t)) return std::move(*refused);
  return on_face(pass, p_in, t, taken_growth);
}

// The pass at the point p_in, in the units exact_units reads it in; where its system cannot be solved
// to accuracy there and a cone is read wholly active, again with that cone's rows at their largest
// entries' factors (see exact_units). Neither set of units solves every such system: the reading's
// left rows ×1e12 beyond the equilibration's bounds at 1e-19 against the unit entries of their
// block, while rows of entries 1 beside 1e5 brought to 1e-5 by their largest one lost what the
// reading's kept. Each is checked alike; the first error stands where both fail. Not smoothed, the
// pass is then looked at again in other units where its system grew or was refused for accuracy
// (looked_again).
Expected<ProblemGradients, SolverError> gradients_at(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                     bool smoothed, BackwardLdlCache* cache) {
  double growth = 1.0;
  auto grads = gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/true, /*active_at_entries=*/false, &growth);
  if (!grads && !smoothed && s.settings.equilibrate_enable && is_inaccurate_gradients(grads.error())) {
    auto again = gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/true, /*active_at_entries=*/true, &growth);
    if (again) grads = std::move(again);
  }
  if (smoothed) return grads;
  return looked_again(s, p_in, std::move(grads), growth);
}

}  // namespace quorix::diff
