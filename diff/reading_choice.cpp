// diff/reading_choice.cpp — the reading taken.
#include "diff/reading_choice.hpp"

#include "cones/cone.hpp"
#include "core/format.hpp"
#include "core/panic.hpp"
#include "diff/cone_reading.hpp"
#include "diff/exact_units.hpp"
#include "diff/face_checks.hpp"
#include "diff/reading_pass.hpp"

namespace quorix::diff {

using solver::SolverError;

namespace {

// Order of the largest PSD cone from which a pass with a cached factorisation takes the eigenbasis
// form of PSD Jacobians (and factorises afresh).
constexpr std::size_t kMinFactoredOrderPastCache = 12;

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
// (relative, see row_moves in gradients_at) where the other reading's face lies at least kOffFaceMove
// and kFaceMoveRatio times as far by that row's own move. Measured on the seeded QPs (entries of
// 1e±6, rows and cost x1e±12) solved to 1e-10: the answer lay at up to 5e-9 from the right faces and
// at 2e-5 and more from the wrong ones; solved to the default tolerances, at 3.6e-7 from a wrong one
// (x itself 6e-7 off) where the other face lay off by other misread rows as much as by that one.
constexpr double kOnFaceMove = 1e-6;

constexpr double kOffFaceMove = 1e-5;

constexpr double kFaceMoveRatio = 1e3;

}  // namespace

// The pass proper at the point p (internal layout and scaling): the derivative blocks, the system,
// its solution and the gradients on the solver's own layout, brought back to the caller's scaling.
Expected<ProblemGradients, SolverError> gradients_in_units(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                           bool smoothed, BackwardLdlCache* cache, bool eigen_psd,
                                                           bool active_at_entries) {
  const solver::ProblemData& d = s.data;
  BackwardLdlCache* const given_cache = cache;
  // The exact system in balanced units (the smoothed point is a central point of the solve's own
  // scaling and keeps it).
  const ExactUnits units =
      smoothed ? ExactUnits{} : exact_units(d, p_in, s.settings.equilibrate_enable, active_at_entries);
  if (active_at_entries && !units.active_moved) return inaccurate_gradients("no wholly active cone to move");
  InternalPoint scaled_point;
  std::optional<linalg::CscMatrix> scaled_A, scaled_P;
  if (!units.none()) {
    scaled_point = p_in;
    const double kappa = units.cost;
    for (std::size_t i = 0; i < d.m; ++i) {
      const double f = units.row.empty() ? 1.0 : units.row[i];
      scaled_point.s[i] *= f;
      scaled_point.z[i] *= kappa / f;
      scaled_point.ds[i] /= f;
      scaled_point.dz[i] *= f / kappa;
    }
    for (double& e : scaled_point.zx) e *= kappa;
    for (double& e : scaled_point.dzx) e /= kappa;
    if (!units.row.empty()) {
      scaled_A = d.A;
      for (std::uint64_t k = 0; k < scaled_A->nnz(); ++k) scaled_A->nzval[k] *= units.row[scaled_A->rowval[k]];
    }
    if (kappa != 1.0) {
      scaled_P = d.P;
      for (double& e : scaled_P->nzval) e *= kappa;
    }
  }
  const InternalPoint& p = units.none() ? p_in : scaled_point;
  const linalg::CscMatrix& A = scaled_A ? *scaled_A : d.A;
  const linalg::CscMatrix& P = scaled_P ? *scaled_P : d.P;
  const std::size_t L = p.zx.size();
  double sz = 0.0;
  for (std::size_t i = 0; i < d.m; ++i) sz += p.s[i] * p.z[i];
  const double mu = s.cones.degree == 0 ? sz : sz / static_cast<double>(s.cones.degree);

  const std::span<const cones::SupportedXConeT> dir_cones =
      cache != nullptr ? std::span<const cones::SupportedXConeT>(cache->dir_cones) : std::span(d.dir_cones);
  // PSD blocks in their eigenbasis form: a large cone whose slack or dual has low rank then costs a
  // few auxiliary indices per eigenvector instead of its dense Jacobian. That form's pattern depends
  // on the point, so a pass holding one factorises afresh rather than through the cache, which for
  // cones below order 12 costs more than their dense blocks do.
  const bool factored_psd =
      eigen_psd && (cache == nullptr || std::any_of(d.cone_specs.begin(), d.cone_specs.end(),
                                                    [](const cones::SupportedConeT& c) {
                                                      const auto* psd = std::get_if<cones::PSDTriangleConeT>(&c);
                                                      return psd != nullptr && psd->n >= kMinFactoredOrderPastCache;
                                                    }));
  std::vector<double> s_read(p.s), z_read(p.z);
  if (!units.sign.empty()) {
    for (std::size_t i = 0; i < d.m; ++i) {
      s_read[i] *= units.sign[i];
      z_read[i] /= units.sign[i];
    }
  }
  const std::vector<double> s_as_read(s_read), z_as_read(z_read);
  // What does not depend on how the zero and nonnegative rows are read: the direct-x blocks, the
  // embedding column and the right-hand side.
  const auto xblocks = cones::xcone_derivative_blocks(p.x, p.zx, dir_cones, smoothed, mu);
  EmbeddingColumn column = build_embedding_column(P, d.q, d.b, p.x);
  std::vector<double> g_base =
      assemble_backward_rhs(p.dx, p.dz, p.ds, p.dzx, p.x, p.s, p.z, p.zx, flat_direct_x_indices(dir_cones));
  // τ = 1 is fixed for both methods: the system is the derivative of the optimality conditions
  // themselves (Px + Aᵀz + q = 0, Ax + s = b, s and z complementary in their cones; for the
  // smoothed method s∘z = μe on the central path). Left free, τ carries the embedding's scale
  // invariance, which makes B singular at an exact solution (the point itself spans its kernel,
  // and the gradients do not depend on that component); at the computed point, off the solution by
  // the solve's tolerance, B is then only nearly singular and the right-hand side nearly consistent,
  // and their ratio moved the gradients by up to their own size where rows come in mixed units. At
  // a central point, where the smoothed projections are not positively homogeneous, coupling τ
  // would be off by O(μ) besides. The τ row and column keep their entries (the pattern is the
  // cache's), with zero values but for τ's own diagonal.
  std::fill(column.col_x.begin(), column.col_x.end(), 0.0);
  std::fill(column.col_z.begin(), column.col_z.end(), 0.0);
  column.xPx = 1.0;
  g_base.back() = 0.0;
  const std::vector<double> tau_q(d.q.size(), 0.0), tau_b(d.b.size(), 0.0);
  // Zero and nonnegative rows alone: the point is taken one Newton step onto its reading's face
  // (face_residual) before the gradients are read at it.
  const bool newton = !smoothed && linear_faces(d.cone_specs, dir_cones);
  // Set for a pass whose reading holds every cone but the zero and nonnegative ones wholly inactive:
  // its face's conditions are linear too (idle_cones_inactive).
  bool linear_reading = false;
  std::vector<double> q_units, b_units;
  if (!smoothed && dir_cones.empty()) {
    q_units = d.q;
    b_units = d.b;
    for (double& e : q_units) e *= units.cost;
    if (!units.row.empty()) {
      for (std::size_t i = 0; i < d.m; ++i) b_units[i] *= units.row[i];
    }
  }

  // One pass with the cones read at (s_read, z_read): the gradients in the caller's scaling.
  bool has_eigen = false;
  SystemAccuracy pass_accuracy;  // of the last pass's system
  std::vector<cones::ConeDerivativeBlock> first_blocks;
  auto pass = [&](std::span<const double> sr, std::span<const double> zr, BackwardLdlCache* pass_cache,
                  const std::vector<double>& g_in,
                  std::span<const double> ds_in) -> Expected<ProblemGradients, SolverError> {
    std::vector<cones::ConeDerivativeBlock> blocks =
        cones::cone_derivative_blocks(sr, zr, d.cone_specs, smoothed, mu, factored_psd);
    // The cones read wholly inside their dual cones, at the reading that found them so, keep the
    // identity their rows' own units hide (set_identity).
    for (const ExactUnits::IdentityCone& c : units.identity_cones) {
      const auto at = static_cast<std::ptrdiff_t>(c.offset), len = static_cast<std::ptrdiff_t>(c.length);
      if (!std::equal(sr.begin() + at, sr.begin() + at + len, s_as_read.begin() + at) ||
          !std::equal(zr.begin() + at, zr.begin() + at + len, z_as_read.begin() + at))
        continue;
      set_identity(blocks[c.cone]);
    }
    has_eigen = std::any_of(blocks.begin(), blocks.end(), [](const cones::ConeDerivativeBlock& b) {
      return std::holds_alternative<cones::PsdEigenBlock>(b);
    });
    if (has_eigen) pass_cache = nullptr;
    std::vector<double> g = g_in;  // eliminating rows changes it
    std::optional<linalg::CscMatrix> kept;
    std::vector<bool> vanish, identity;
    if (!smoothed) {
      vanish = vanishing_mask(blocks, d.m);
      kept = eliminate_vanishing_rows(A, vanish, ds_in, g);
      identity = identity_rows(d.cone_specs, blocks, d.m);
      // The z row held dẑ_i + dŝ_i: it is set to dẑ_i itself (the difference would lose dẑ_i to the
      // rounding of a large dŝ_i), the s row's −dŝ_i to 0.
      const bool upstream = ds_in.data() == p.ds.data();
      for (std::size_t i = 0; i < identity.size(); ++i) {
        if (!identity[i] || ds_in[i] == 0.0) continue;
        g[d.n + i] = upstream ? p.dz[i] : g[d.n + i] - ds_in[i];
        g[d.n + d.m + i] = 0.0;
      }
    }
    DerivativeSystem sys = build_derivative_matrix(P, kept ? *kept : A, tau_q, tau_b, d.cone_specs, blocks,
                                                   dir_cones, xblocks, column, g, true);
    ForwardStep forward;
    // A reading meant to hold the other cones wholly inactive does so only where their blocks vanish.
    const bool step = newton || (linear_reading && !smoothed && others_vanish(d.cone_specs, blocks));
    if (step) {
      forward.f = face_residual(P, A, q_units, b_units, p.x, p.s, p.z, blocks, vanish, sys.K.n / 2);
      forward.terms = face_residual_terms(P, A, q_units, b_units, p.x, p.s, p.z, blocks, vanish, sys.K.n / 2);
    }
    first_blocks = std::move(blocks);  // the reading's blocks, for the doubtful PSD pairs
    auto solved =
        solve_system(sys, pass_cache, s.settings.direct_solve_method, &pass_accuracy, step ? &forward : nullptr);
    if (!solved) return Unexpected(solved.error());
    std::vector<double> w = std::move(solved).value();
    // The multiplier of an eliminated row is dŝ_i exactly; the solve gives it only to the accuracy of
    // the whole system, which for a row whose units the scaling moved far is not its own.
    for (std::size_t i = 0; i < vanish.size(); ++i) {
      if (vanish[i]) w[d.n + i] = ds_in[i];
    }
    for (std::size_t i = 0; i < identity.size(); ++i) {
      if (identity[i]) w[d.n + d.m + i] += ds_in[i];  // the part of r_s taken out above
    }

    // The solution differentiated has a vanishing row's multiplier at 0 (its cone read inactive);
    // the computed one is 0 only to the solve's accuracy, and would enter dA as ẑ_i·r_x.
    std::vector<double> z_read_at(p.z);
    for (std::size_t i = 0; i < vanish.size(); ++i) {
      if (vanish[i]) z_read_at[i] = 0.0;
    }
    std::vector<double> x_at(p.x);
    if (forward.step) {
      const std::vector<double>& t = forward.step->t;
      double xs = 1.0, tx = 0.0;  // x's size at least 1: an answer at x = 0 has no scale
      for (std::size_t j = 0; j < d.n; ++j) {
        xs = std::fmax(xs, std::fabs(p.x[j]));
        tx = std::fmax(tx, std::fabs(t[j]));
      }
      pass_accuracy.face_step = tx / xs;
      pass_accuracy.face_step_solved = true;
      pass_accuracy.face_unmet = forward.step->unmet;
      pass_accuracy.face_unmet_terms = forward.step->unmet_terms;
      const FacePointRows rows = face_point_rows(A, p.x, t);
      const std::vector<double> margins =
          face_point_margins(A, rows, b_units, p.z, t, d.cone_specs, first_blocks, vanish);
      for (std::size_t i = 0; i < margins.size(); ++i) {
        if (!(margins[i] >= -kFaceFeasibility)) pass_accuracy.face_violations.push_back(i);
        pass_accuracy.face_margin = std::isnan(margins[i]) ? -std::numeric_limits<double>::infinity()
                                                           : std::fmin(pass_accuracy.face_margin, margins[i]);
      }
      pass_accuracy.face_point_optimal = tx > kMaxFaceStep * xs && pass_accuracy.face_violations.empty();
      if (linear_reading) pass_accuracy.inactive_cones_inside = inactive_cones_inside(rows, b_units, d.cone_specs);
      if (tx <= kMaxFaceStep * xs || pass_accuracy.face_point_optimal) {
        for (std::size_t j = 0; j < d.n; ++j) x_at[j] -= t[j];
        for (std::size_t i = 0; i < d.m; ++i) {
          if (!vanish[i]) z_read_at[i] -= t[d.n + i];
        }
      }
    }
    // The gradient of an entry dropped as an explicit zero is as well defined as any other: read it
    // off the caller's pattern.
    ProblemGradients grads = assemble_gradients(w, d.P_with_zeros ? *d.P_with_zeros : d.P,
                                                d.A_with_zeros ? *d.A_with_zeros : d.A, x_at, z_read_at, L);
    if (!units.row.empty()) {
      for (std::uint64_t k = 0; k < grads.dA.nnz(); ++k) grads.dA.nzval[k] *= units.row[grads.dA.rowval[k]];
      for (std::size_t i = 0; i < d.m; ++i) grads.db[i] *= units.row[i];
    }
    if (units.cost != 1.0) {
      for (double& e : grads.dP.nzval) e *= units.cost;
      for (double& e : grads.dq) e *= units.cost;
    }
    unscale(grads, d);
    return grads;
  };
  // The right-hand side of a fixed upstream dx of ±1 (no ds, dz): readings are compared, and the
  // answer's distance to a reading's face measured, on it.
  auto probe_rhs = [&]() {
    std::vector<double> probe(d.n);
    for (std::size_t j = 0; j < d.n; ++j) probe[j] = ((j * 2654435761u) >> 7) & 1u ? 1.0 : -1.0;
    const std::vector<double> no_ds(d.m, 0.0), no_zx(p.zx.size(), 0.0);
    std::vector<double> g = assemble_backward_rhs(probe, no_ds, no_ds, no_zx, p.x, p.s, p.z, p.zx,
                                                  flat_direct_x_indices(dir_cones));
    g.back() = 0.0;
    return g;
  };
  auto grads = pass(s_read, z_read, cache, g_base, p.ds);
  SystemAccuracy accuracy = pass_accuracy;
  // The wholly active cones' rows moved to their entries' units are a second look at a system the
  // reading's units could not solve: it stands only where its solution stays far from singular
  // (rows of entries 1e-6 beside 1, where the answer itself is only accurate to 1e-9, solved there
  // with a solution grown 1e4 to 1e7 times and gradients 3e-4 to 2e-3 off).
  if (active_at_entries && grads && accuracy.growth > kDeterminedGrowth) {
    return inaccurate_gradients("singular to the answer's accuracy: the refined solution is " +
                                fmt_exp(accuracy.growth, 1) + " times the regularised one");
  }
  // The eigenbasis form's auxiliary indices lower B's least singular values a little; where the
  // system is already nearly singular its solve may miss its accuracy. Such a pass is taken again
  // with dense blocks where they are affordable (up to the entries of one cone of order 60).
  if (!grads && has_eigen && dense_psd_affordable(d.cone_specs))
    return gradients_in_units(s, p_in, smoothed, given_cache, /*eigen_psd=*/false, active_at_entries);
  if (grads && !smoothed && all_finite(grads.value())) {
    const std::vector<cones::ConeDerivativeBlock> read_blocks = std::move(first_blocks);
    std::vector<PsdInactiveReading> doubtful_pairs = psd_inactive_readings(d.cone_specs, read_blocks, s_read, z_read);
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
    if (!doubtful_pairs.empty()) g_probe = probe_rhs();
    std::optional<Expected<ProblemGradients, SolverError>> probe_read;  // of the reading as it stands
    double probe_read_growth = 1.0;
    for (const PsdInactiveReading& r : doubtful_pairs) {
      std::vector<double> sf(s_read), zf(z_read);
      std::copy(r.s.begin(), r.s.end(), sf.begin() + static_cast<std::ptrdiff_t>(r.offset));
      std::copy(r.z.begin(), r.z.end(), zf.begin() + static_cast<std::ptrdiff_t>(r.offset));
      if (!probe_read) {
        probe_read = pass(s_read, z_read, cache, g_probe, no_ds);
        probe_read_growth = pass_accuracy.growth;
      }
      auto probe_other = pass(sf, zf, cache, g_probe, no_ds);
      if (!*probe_read || !probe_other || !all_finite(probe_read->value()) || !all_finite(probe_other.value()))
        continue;
      if (!singular_against(probe_read->value(), probe_other.value()) &&
          !(pass_accuracy.growth <= kDeterminedGrowth &&
            probe_read_growth > kSingularReadingGrowth * pass_accuracy.growth))
        continue;
      auto other = pass(sf, zf, cache, g_base, p.ds);
      if (!other || !all_finite(other.value())) continue;
      grads = std::move(other);
      accuracy = pass_accuracy;
      s_read = std::move(sf);
      z_read = std::move(zf);
      probe_read.reset();
    }
  }
  // The eigenbasis form may also meet the accuracy only along a direction the dense blocks do not
  // have (refined solutions 1e10 times the regularised one where the dense form's stay within 2 of
  // it): a pass whose solution grew far beyond what a system the answer determines shows is taken
  // again with dense blocks where they are affordable. That dense pass (a second look at a system
  // found nearly singular) stands only where its own solution stays far from singular: grown 8e8 to
  // 1e9 times, just inside the general bound, the whole chain SDPs' dense systems gave db 4 to 40
  // times off (the slack's entries that no row of A reaches, whose dual the answer leaves free).
  if (grads && accuracy.growth > kDenseCheckGrowth) {
    if (has_eigen && dense_psd_affordable(d.cone_specs))
      return gradients_in_units(s, p_in, smoothed, given_cache, /*eigen_psd=*/false, active_at_entries);
    if (!eigen_psd) {
      return inaccurate_gradients("singular to the answer's accuracy: the refined solution is " +
                                  fmt_exp(accuracy.growth, 1) + " times the regularised one, with either form of " +
                                  "the PSD blocks");
    }
  }
  if (grads && !smoothed && all_finite(grads.value()) && accuracy.residual > kConsistentResidual) {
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
    const std::vector<std::size_t> weak = weakly_read_rows(d, s_read, z_read);
    for (const std::vector<std::size_t>& rows : reading_subsets(weak)) {
      Reading flip = flipped_rows(s_read, z_read, rows);
      auto other = pass(flip.s, flip.z, cache, g_base, p.ds);
      if (!other || !all_finite(other.value())) continue;
      if (!(pass_accuracy.residual <= kConsistentResidual &&
            pass_accuracy.residual <= kResidualDrop * accuracy.residual))
        continue;
      grads = std::move(other);
      accuracy = pass_accuracy;
      s_read = std::move(flip.s);
      z_read = std::move(flip.z);
      break;
    }
  }
  // An equation of the reading's system whose terms all lie far below the largest, still unmet
  // after the componentwise refinement: the gradients it carries are not those of the system.
  if (grads && !smoothed && all_finite(grads.value()) && accuracy.componentwise > kComponentwiseTolerance) {
    return inaccurate_gradients("componentwise backward error " + fmt_exp(accuracy.componentwise, 1));
  }
  if (grads && !units.ambiguous_cones.empty()) {
    // A cone read active (on its multiplier's side) whose side the point does not decide is read
    // wholly inactive too, its multiplier 0: where the gradients then differ, the answer depends on a
    // reading the point cannot make, and no number is one. Only that way, as for the doubtful PSD
    // pairs: read inactive, the cone holds its slack, and its active reading adds constraints whose
    // gradients differ from it whether or not it is the answer's (seeded inactive cones read inactive
    // on weak evidence, right in every case, differed from their active reading by 100 % in 70 of
    // 70). Where the inactive reading's system cannot be solved, the active one stands unconfirmed.
    for (const auto& [o, k] : units.ambiguous_cones) {
      double slack = 0.0, mult = 0.0;
      for (std::size_t i = o; i < o + k; ++i) {
        slack = std::fmax(slack, std::fabs(s_read[i]));
        mult = std::fmax(mult, std::fabs(z_read[i]));
      }
      if (!(mult >= slack)) continue;
      std::vector<double> sf(s_read), zf(z_read);
      std::fill_n(zf.begin() + static_cast<std::ptrdiff_t>(o), k, 0.0);
      auto other = pass(sf, zf, cache, g_base, p.ds);
      if (!other || !all_finite(other.value())) continue;
      const double apart = relative_difference(grads.value(), other.value());
      if (apart <= kReadingAgreement) continue;
      return inaccurate_gradients("a cone's activity is ambiguous there: its two readings' gradients differ by " +
                                  fmt_exp(apart, 1) + " relative");
    }
  }
  auto flipped_point = [&](std::span<const std::size_t> rows) {
    Reading r{s_read, z_read};
    for (std::size_t i : rows) {
      const bool active = z_read[i] - s_read[i] >= 0.0;
      r.s[i] = active ? 1.0 : 0.0;
      r.z[i] = active ? 0.0 : 1.0;
    }
    return r;
  };
  auto flipped = [&](std::span<const std::size_t> rows) {
    const Reading r = flipped_point(rows);
    return pass(r.s, r.z, cache, g_base, p.ds);
  };
  // Cones other than zero and nonnegative ones read active whose multipliers carry next to none of
  // their columns' stationarity terms (at most kIdleShare of any column's) may be inactive at the
  // optimum: at the default tolerances, beside entries of 1e6, the solve left one-cone problems whose
  // cone holds its slack strictly inside with a multiplier far above that slack in its own units,
  // carrying 2e-9 to 1e-6 of the terms (every gradient 100 % off). Where every other such cone is read
  // wholly inactive, these are read wholly inactive too: that reading's face is linear, and where its
  // point is the answer's (face_is_answer) and holds their slacks inside them, its gradients are the
  // answer's. Nothing otherwise.
  auto idle_cones_inactive = [&]() -> std::optional<ProblemGradients> {
    if (newton || smoothed || !dir_cones.empty()) return std::nullopt;
    const std::vector<cones::ConeDerivativeBlock> read =
        cones::cone_derivative_blocks(s_read, z_read, d.cone_specs, smoothed, mu, factored_psd);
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
      if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && !block_vanishes(read[c])) {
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
    std::vector<double> zf(z_read);
    for (std::size_t i = 0; i < d.m; ++i) {
      if (idle_row[i]) zf[i] = 0.0;
    }
    linear_reading = true;
    auto other = pass(s_read, zf, cache, g_base, p.ds);
    linear_reading = false;
    if (!other || !all_finite(other.value()) || !face_is_answer(pass_accuracy) || !pass_accuracy.inactive_cones_inside)
      return std::nullopt;
    return std::move(other).value();
  };
  // On zero and nonnegative rows alone, a reading whose face does not hold the answer (its system
  // met only above rounding, or its point far from the answer and infeasible) is not the answer's:
  // its gradients are another problem's. Gradients beyond the floating-point range are reported as
  // such by the caller.
  auto on_face = [&]() -> Expected<ProblemGradients, SolverError> {
    if (!grads || !all_finite(grads.value())) return std::move(grads);
    if (auto inactive = idle_cones_inactive()) return std::move(*inactive);
    if (newton && accuracy.componentwise > kFaceComponentwise) {
      return inaccurate_gradients("its reading's face does not hold the answer: componentwise backward error " +
                                  fmt_exp(accuracy.componentwise, 1));
    }
    if (newton && accuracy.face_step_solved && accuracy.face_unmet > kFaceUnmet &&
        accuracy.face_unmet_terms > kFaceUnmetRounding && accuracy.growth <= kDeterminedGrowth) {
      return inaccurate_gradients("its reading's face does not hold the answer: the step onto it leaves " +
                                  fmt_exp(accuracy.face_unmet, 1) + " of its residual unmet, " +
                                  fmt_exp(accuracy.face_unmet_terms, 1) + " of its terms");
    }
    if (accuracy.face_step > kMaxFaceStep && !accuracy.face_point_optimal) {
      return inaccurate_gradients("the answer lies " + fmt_exp(accuracy.face_step, 1) +
                                  " (relative) off its reading's face");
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
    if (newton && !accuracy.face_violations.empty()) {
      std::vector<std::size_t> rows;  // on their other side, against the reading taken
      std::vector<std::size_t> off = accuracy.face_violations;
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
        auto other = flipped(rows);
        if (!other || !all_finite(other.value())) break;
        if (face_is_answer(pass_accuracy)) return other;
        if (!face_holds(pass_accuracy)) break;
        const double other_apart = relative_difference(grads.value(), other.value());
        agreed = agreed || other_apart <= kReadingAgreement;
        apart = std::fmax(apart, other_apart);
        off = pass_accuracy.face_violations;
      }
      if (apart > kReadingAgreement) {
        return ambiguous_row(apart);
      }
      if (!agreed) {
        return inaccurate_gradients("its reading's face does not hold the answer: its point leaves a row " +
                                    fmt_exp(-accuracy.face_margin, 1) + " (relative) off its cone");
      }
    }
    return std::move(grads);
  };
  if (!grads || (units.ambiguous.empty() && units.weakly_ambiguous.empty())) return on_face();
  // How far the answer lies from the face a reading of the nonnegative rows describes, along a fixed
  // probe of x (±1, as for the doubtful PSD pairs): the first-order move of probeᵀx̂ when the side each
  // row's reading drops is taken out of the answer, summed in absolute value, relative to
  // Σ|probe_j x̂_j|. Read inactive, the answer is the face's point for q̂ + ẑ_i·Â_iᵀ (move
  // |ẑ_i·Σ_j Â_ij·∂/∂q̂_j|); read active, for b̂_i − ŝ_i (move |ŝ_i·∂/∂b̂_i|). No scaling of rows,
  // columns or cost changes either. Every row counts: one row's other reading measured beside other
  // rows read on their wrong side says nothing (at the default tolerances an inactive row's
  // leftover multiplier moved the answer by 0.3 off a face with another active row read inactive).
  // (The taken reading's, the other's with row i on its other side); NaN where a probe's system
  // cannot be solved.
  std::vector<bool> nonneg_row(d.m, false);
  {
    std::size_t o = 0;
    for (const cones::SupportedConeT& spec : d.cone_specs) {
      const std::size_t k = cones::numel(spec);
      if (cones::kind(spec) == cones::ConeKind::Nonnegative)
        std::fill_n(nonneg_row.begin() + static_cast<std::ptrdiff_t>(o), k, true);
      o += k;
    }
  }
  struct FaceMove {
    double total = 0.0;  // of every nonnegative row
    double own = 0.0;    // of row i alone
  };
  // The first-order move of the loss whose gradients g are when the side each nonnegative row's
  // reading (sr, zr) drops is taken out of the answer, over `size`: read inactive, the answer is the
  // face's point for q̂ + ẑ_k·Â_kᵀ (move |ẑ_k·Σ_j Â_kj·∂/∂q̂_j|); read active, for b̂_k − ŝ_k (move
  // |ŝ_k·∂/∂b̂_k|). Summed over the rows, and row i's alone.
  auto face_move = [&](const ProblemGradients& g, std::span<const double> sr, std::span<const double> zr,
                       double size, std::size_t i) {
    // Caller-scaled gradients against the internal answer: db_k/E_k and dq_j/(c·D_j) are internal.
    const solver::EquilibrationData& eq = d.equilibration;
    std::vector<double> along(d.m, 0.0);  // Σ_j Â_kj·∂/∂q̂_j per row
    for (std::uint64_t j = 0; j < d.A.n; ++j) {
      for (std::uint64_t k = d.A.colptr[j]; k < d.A.colptr[j + 1]; ++k)
        along[d.A.rowval[k]] += d.A.nzval[k] * g.dq[j] * eq.Dinv[j] / eq.c;
    }
    FaceMove out;
    for (std::size_t k = 0; k < d.m; ++k) {
      if (!nonneg_row[k]) continue;
      const double moved =
          zr[k] - sr[k] >= 0.0 ? std::fabs(p_in.s[k] * g.db[k] * eq.Einv[k]) : std::fabs(p_in.z[k] * along[k]);
      out.total += moved / size;
      if (k == i) out.own = moved / size;
    }
    return out;
  };
  auto row_moves = [&](std::size_t i) -> std::pair<FaceMove, FaceMove> {
    constexpr double kUnsolved = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> no_ds(d.m, 0.0);
    const std::vector<double> g_probe = probe_rhs();
    double size = 0.0;
    for (std::size_t j = 0; j < d.n; ++j) size += std::fabs(p_in.x[j]);
    const std::size_t one[] = {i};
    auto move = [&](std::span<const double> sr, std::span<const double> zr) {
      auto gr = pass(sr, zr, cache, g_probe, no_ds);
      if (!gr || !all_finite(gr.value())) return FaceMove{kUnsolved, kUnsolved};
      return face_move(gr.value(), sr, zr, size, i);
    };
    const Reading flip = flipped_point(one);
    return {move(s_read, z_read), move(flip.s, flip.z)};
  };
  // A reading whose face the answer lies on (row_moves), against one whose face it lies far off,
  // settles a doubtful row: the first is taken, with its gradients (its system met to the
  // componentwise tolerance). An active row read inactive against its shares (solve's balance
  // 1/113, shares' 79) left the answer 9e-2 off its face and 1e-9 off the other one.
  enum class Face { Taken, Other, Undecided };
  auto settle = [&](std::size_t i) {
    const auto [taken, other] = row_moves(i);
    // The answer on one face, and off the other by row i's own move: the other rows' moves there a
    // thousandth of it at most.
    auto on_against = [](const FaceMove& on, const FaceMove& off) {
      return on.total <= kOnFaceMove && off.own >= kOffFaceMove && off.own >= kFaceMoveRatio * on.total &&
             off.total - off.own <= off.own / kFaceMoveRatio;
    };
    if (on_against(taken, other)) return Face::Taken;
    if (on_against(other, taken)) return Face::Other;
    return Face::Undecided;
  };
  auto take_other = [&](std::size_t i, ProblemGradients&& other, const SystemAccuracy& other_accuracy) {
    const std::size_t one[] = {i};
    Reading flip = flipped_point(one);
    grads = std::move(other);
    accuracy = other_accuracy;
    s_read = std::move(flip.s);
    z_read = std::move(flip.z);
  };
  // Rows whose side the point does not decide are read on their other side too, each alone (all
  // together where there are many): where the gradients then differ and the answer's distances to the
  // two faces do not settle the row, the answer depends on a reading the point cannot make, and no
  // number is one. Nor where the other reading's system cannot be solved to accuracy: the reading the
  // pass took is then unconfirmed (a QP with rows ×1e12 beside entries of 1e6 whose other reading's
  // system was singular at the answer came out 4e5 off).
  const std::span<const std::size_t> doubtful(units.ambiguous);
  const std::size_t readings = doubtful.size() <= kMaxSeparateReadings ? doubtful.size() : 1;
  for (std::size_t r = 0; r < readings; ++r) {
    auto other = readings == doubtful.size() ? flipped(doubtful.subspan(r, 1)) : flipped(doubtful);
    if (!other || !all_finite(other.value())) {
      return inaccurate_gradients("a row's activity is ambiguous there, and its other reading's system could not be "
                                  "solved");
    }
    const SystemAccuracy other_accuracy = pass_accuracy;
    const double apart = relative_difference(grads.value(), other.value());
    if (apart <= kReadingAgreement) continue;
    if (readings == doubtful.size() && other_accuracy.componentwise <= kComponentwiseTolerance) {
      const Face face = settle(doubtful[r]);
      // Settled on the reading taken by first-order moves, while only the other's face holds the
      // answer by its step: not settled.
      const bool unplaced = newton && !face_holds(accuracy) && face_holds(other_accuracy);
      if (face == Face::Taken && !unplaced) continue;
      if (face == Face::Other) {
        take_other(doubtful[r], std::move(other).value(), other_accuracy);
        continue;
      }
    }
    return ambiguous_row(apart);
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
  double loss_size = 0.0;
  for (std::size_t j = 0; j < d.n; ++j) loss_size += std::fabs(p_in.dx[j] * p_in.x[j]);
  for (std::size_t i = 0; i < d.m; ++i)
    loss_size += std::fabs(p_in.dz[i] * p_in.z[i]) + std::fabs(p_in.ds[i] * p_in.s[i]);
  for (std::size_t k = 0; k < p_in.zx.size(); ++k) loss_size += std::fabs(p_in.dzx[k] * p_in.zx[k]);
  const bool off_face = !units.weakly_ambiguous.empty() && loss_size > 0.0 &&
                        !(face_move(grads.value(), s_read, z_read, loss_size, d.m).total <= kOnFaceMove);
  const std::size_t weak_readings = off_face ? std::min(units.weakly_ambiguous.size(), kMaxSeparateReadings) : 0;
  for (std::size_t r = 0; r < weak_readings; ++r) {
    const std::size_t i = units.weakly_ambiguous[r];
    const std::size_t one[] = {i};
    auto other = flipped(one);
    if (!other || !all_finite(other.value())) continue;
    const SystemAccuracy other_accuracy = pass_accuracy;
    if (other_accuracy.residual > kConsistentResidual && accuracy.residual <= kConsistentResidual) continue;
    const double apart = relative_difference(grads.value(), other.value());
    if (apart <= kReadingAgreement) continue;
    if (other_accuracy.componentwise <= kComponentwiseTolerance && settle(i) == Face::Other) {
      take_other(i, std::move(other).value(), other_accuracy);
      continue;
    }
    // The reading taken stands unplaced by its own face's step while the other's places the answer
    // on its face: that face is the answer's where its point leaves every row in its cone; otherwise
    // the answer does not tell which gradients are its own.
    if (newton && !face_holds(accuracy)) {
      if (face_is_answer(other_accuracy)) {
        take_other(i, std::move(other).value(), other_accuracy);
        continue;
      }
      if (face_holds(other_accuracy)) return ambiguous_row(apart);
    }
  }
  return on_face();
}

// The pass at the point p_in, in the units exact_units reads it in; where its system cannot be solved
// to accuracy there and a cone is read wholly active, again with that cone's rows at their largest
// entries' factors (see exact_units). Neither set of units solves every such system: the reading's
// left rows ×1e12 beyond the equilibration's bounds at 1e-19 against the unit entries of their
// block, while rows of entries 1 beside 1e5 brought to 1e-5 by their largest one lost what the
// reading's kept. Each is checked alike; the first error stands where both fail.
Expected<ProblemGradients, SolverError> gradients_at(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                     bool smoothed, BackwardLdlCache* cache) {
  auto grads = gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/true, /*active_at_entries=*/false);
  if (grads || smoothed || !s.settings.equilibrate_enable || !is_inaccurate_gradients(grads.error())) return grads;
  auto again = gradients_in_units(s, p_in, smoothed, cache, /*eigen_psd=*/true, /*active_at_entries=*/true);
  if (again) return again;
  return grads;
}

}  // namespace quorix::diff
