// diff/reading_pass.cpp — one reading's pass: its blocks, its system, its solve and its gradients.
#include "diff/reading_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <variant>

#include "core/format.hpp"
#include "core/panic.hpp"
#include "diff/cone_reading.hpp"
#include "diff/derivative_solve.hpp"
#include "diff/gradient_assembly.hpp"
#include "diff/kept_solvers.hpp"
#include "diff/low_rank_solve.hpp"
#include "linalg/ldl_solver.hpp"

namespace quorix::diff {

using solver::SolverError;

std::vector<std::int8_t> augmented_signs(std::size_t N) {
  std::vector<std::int8_t> signs(2 * N, 1);
  std::fill(signs.begin() + static_cast<std::ptrdiff_t>(N), signs.end(), std::int8_t{-1});
  return signs;
}

bool dense_psd_affordable(std::span<const cones::SupportedConeT> specs) {
  double entries = 0.0;
  for (const cones::SupportedConeT& c : specs) {
    if (const auto* psd = std::get_if<cones::PSDTriangleConeT>(&c)) {
      const double dim = static_cast<double>(psd->n) * static_cast<double>(psd->n + 1) / 2.0;
      entries += dim * dim;
    }
  }
  return entries <= 1830.0 * 1830.0;
}

namespace {

// Order of the largest PSD cone from which a pass with a cached factorisation takes the eigenbasis
// form of PSD Jacobians (and factorises afresh).
constexpr std::size_t kMinFactoredOrderPastCache = 12;

// The error of a derivative system that cannot be factorised: data so large (or so badly scaled)
// at this solution that a pivot overflows or vanishes. The caller's data, not the code, is at fault.
constexpr const char* kSingularSystemText =
    "backward pass: the derivative system could not be factorised at this solution (a pivot is zero or "
    "not finite); the problem is numerically singular or its data too large to differentiate";

// The solution of the scaled system through `factor` (the factorisation of its K̃, or a low-rank
// correction of another's), refined and checked; `accuracy` and `forward` as for solve_system (a step
// `forward` holds already is kept). With `step_only`, the forward step alone (no solution: `accuracy`
// left as for a system met exactly).
Expected<std::vector<double>, SolverError> solved_with(const DerivativeSystem& sys, const DerivativeScaling& scaling,
                                                       FactorSolve& factor, SystemAccuracy* accuracy,
                                                       ForwardStep* forward, bool step_only) {
  if (step_only) {
    if (accuracy != nullptr) *accuracy = SystemAccuracy{};
    if (forward != nullptr && !forward->step)
      forward->step = solve_forward_step(sys, scaling, factor, forward->f, forward->terms);
    return std::vector<double>{};
  }
  DerivativeSolution solved = solve_scaled_derivative_system(sys, scaling, factor);
  if (accuracy != nullptr) {
    *accuracy = SystemAccuracy{};
    accuracy->residual = solved.residual;
    accuracy->componentwise = solved.componentwise;
    accuracy->growth = solved.growth;
  }
  if (!solved.accurate) {
    // Met, but along a direction singular to the answer's accuracy.
    if (solved.residual <= kDerivativeResidualTolerance) {
      return singular_reading(solved.growth);
    }
    return inaccurate_gradients("relative residual " + fmt_exp(solved.residual, 1));
  }
  if (forward != nullptr && !forward->step)
    forward->step = solve_forward_step(sys, scaling, factor, forward->f, forward->terms);
  return std::move(solved.w);
}

// Brings B to unit rows and columns, factorises the regularised system with the solver's own LDL
// backend (direct_solve_method) or refactors the cache's, and solves it refined and checked. A system
// of its own solver whose K̃ differs from the base's (`base`, where given and held) in few rows and
// columns is solved through the base's factor instead (LowRankSolve); the first large system
// factorised is held as the base where none is. `accuracy`, when given, receives that of the
// solution; `forward`, when given, its step (of a system solved to accuracy); `step_only` as for
// solved_with.
Expected<std::vector<double>, SolverError> solve_system(DerivativeSystem& sys, BackwardLdlCache* cache,
                                                        FactoredBase* base, std::string_view ldl_method,
                                                        SystemAccuracy* accuracy, ForwardStep* forward,
                                                        bool step_only) {
  const DerivativeScaling scaling = scale_derivative_system(sys);
  const bool own_solver = cache == nullptr;
  if (own_solver && base != nullptr && base->held()) {
    if (std::optional<LowRankSolve> low = LowRankSolve::of(*base, sys.K))
      return solved_with(sys, scaling, *low, accuracy, forward, step_only);
  }
  // A solver of the pass's own, kept for the next pass of this pattern once this one is done with it.
  struct Own {
    const linalg::CscMatrix& K;
    std::string_view method;
    std::unique_ptr<linalg::LdlSolver> ldl;
    ~Own() {
      try {
        keep_solver(K, method, std::move(ldl));
      } catch (...) {  // a solver not kept is only built again
      }
    }
  } own{sys.K, ldl_method, nullptr};
  linalg::LdlSolver* ldl = nullptr;
  if (own_solver) {
    linalg::LdlSettings settings;
    settings.direct_solve_method = std::string(ldl_method);
    own.ldl = analysed_solver(sys.K, ldl_method, augmented_signs(sys.K.n / 2), settings);
    ldl = own.ldl.get();
  } else {
    check_eq(sys.K.nnz(), cache->matrix.nnz(), "backward cache: derivative matrix entries");
    std::vector<std::uint64_t> all(sys.K.nnz());
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    cache->ldl->update_values(all, sys.K.nzval);
    std::copy(sys.K.nzval.begin(), sys.K.nzval.end(), cache->matrix.nzval.begin());
    ldl = cache->ldl.get();
  }
  if (!ldl->refactor()) return solver::bad_input_data(kSingularSystemText);
  LdlFactorSolve factor(*ldl);
  auto out = solved_with(sys, scaling, factor, accuracy, forward, step_only);
  if (own_solver && base != nullptr && !base->held()) {
    const std::size_t limit = low_rank_limit(ldl->linear_solver_info().nnzL, sys.K.n);
    if (limit > 0) base->hold(sys.K, ldl_method, std::move(own.ldl), limit);
  }
  return out;
}

// Per cone, whether it is neither a zero nor a nonnegative cone and its block vanishes wholly.
std::vector<bool> nonlinear_cones_vanishing(std::span<const cones::SupportedConeT> specs,
                                            std::span<const cones::ConeDerivativeBlock> blocks) {
  std::vector<bool> out(specs.size(), false);
  for (std::size_t c = 0; c < specs.size(); ++c) {
    const cones::ConeKind kind = cones::kind(specs[c]);
    out[c] = kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative && block_vanishes(blocks[c]);
  }
  return out;
}

// Whether a and b hold the same bits.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

std::vector<bool> ReadingPass::cones_vanishing(std::span<const double> sr, std::span<const double> zr) const {
  if (same_bits(sr, vanishing_s_) && same_bits(zr, vanishing_z_)) return vanishing_;
  return nonlinear_cones_vanishing(
      d_.cone_specs, cones::cone_derivative_blocks(sr, zr, d_.cone_specs, smoothed_, mu_, factored_psd_));
}

ReadingPass::ReadingPass(const solver::DefaultSolver& s, const InternalPoint& p_in, const ExactUnits& units,
                         bool smoothed, BackwardLdlCache* cache, bool eigen_psd)
    : s_(s), d_(s.data), units_(units), smoothed_(smoothed), cache_(cache) {
  const solver::ProblemData& d = d_;
  if (!units.none()) {
    scaled_point_ = p_in;
    const double kappa = units.cost;
    for (std::size_t i = 0; i < d.m; ++i) {
      const double f = units.row.empty() ? 1.0 : units.row[i];
      scaled_point_.s[i] *= f;
      scaled_point_.z[i] *= kappa / f;
      scaled_point_.ds[i] /= f;
      scaled_point_.dz[i] *= f / kappa;
    }
    for (double& e : scaled_point_.zx) e *= kappa;
    for (double& e : scaled_point_.dzx) e /= kappa;
    if (!units.row.empty()) {
      scaled_A_ = d.A;
      for (std::uint64_t k = 0; k < scaled_A_->nnz(); ++k) scaled_A_->nzval[k] *= units.row[scaled_A_->rowval[k]];
    }
    if (kappa != 1.0) {
      scaled_P_ = d.P;
      for (double& e : scaled_P_->nzval) e *= kappa;
    }
  }
  p_ = units.none() ? &p_in : &scaled_point_;
  A_ = scaled_A_ ? &*scaled_A_ : &d.A;
  P_ = scaled_P_ ? &*scaled_P_ : &d.P;
  const InternalPoint& p = *p_;
  double sz = 0.0;
  for (std::size_t i = 0; i < d.m; ++i) sz += p.s[i] * p.z[i];
  mu_ = s.cones.degree == 0 ? sz : sz / static_cast<double>(s.cones.degree);
  dir_cones_ = cache != nullptr ? std::span<const cones::SupportedXConeT>(cache->dir_cones) : std::span(d.dir_cones);
  // PSD blocks in their eigenbasis form: a large cone whose slack or dual has low rank then costs a
  // few auxiliary indices per eigenvector instead of its dense Jacobian. That form's pattern depends
  // on the point, so a pass holding one factorises afresh rather than through the cache, which for
  // cones below order 12 costs more than their dense blocks do.
  const bool large_psd =
      std::any_of(d.cone_specs.begin(), d.cone_specs.end(), [](const cones::SupportedConeT& c) {
        const auto* psd = std::get_if<cones::PSDTriangleConeT>(&c);
        return psd != nullptr && psd->n >= kMinFactoredOrderPastCache;
      });
  factored_psd_ = eigen_psd && (cache == nullptr || large_psd);
  s_as_read_ = p.s;
  z_as_read_ = p.z;
  if (!units.sign.empty()) {
    for (std::size_t i = 0; i < d.m; ++i) {
      s_as_read_[i] *= units.sign[i];
      z_as_read_[i] /= units.sign[i];
    }
  }
  // What does not depend on how the zero and nonnegative rows are read: the direct-x blocks, the
  // embedding column and the right-hand side.
  xblocks_ = cones::xcone_derivative_blocks(p.x, p.zx, dir_cones_, smoothed, mu_);
  column_ = build_embedding_column(*P_, d.q, d.b, p.x);
  g_base_ = assemble_backward_rhs(p.dx, p.dz, p.ds, p.dzx, p.x, p.s, p.z, p.zx, flat_direct_x_indices(dir_cones_));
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
  std::fill(column_.col_x.begin(), column_.col_x.end(), 0.0);
  std::fill(column_.col_z.begin(), column_.col_z.end(), 0.0);
  column_.xPx = 1.0;
  g_base_.back() = 0.0;
  tau_q_.assign(d.q.size(), 0.0);
  tau_b_.assign(d.b.size(), 0.0);
  // Zero and nonnegative rows alone: the point is taken one Newton step onto its reading's face
  // (face_residual) before the gradients are read at it.
  newton_ = !smoothed && linear_faces(d.cone_specs, dir_cones_);
  if (!smoothed && dir_cones_.empty()) {
    q_units_ = d.q;
    b_units_ = d.b;
    for (double& e : q_units_) e *= units.cost;
    if (!units.row.empty()) {
      for (std::size_t i = 0; i < d.m; ++i) b_units_[i] *= units.row[i];
    }
  }
}

void ReadingPass::set_identity_cones(std::span<const double> sr, std::span<const double> zr,
                                     std::vector<cones::ConeDerivativeBlock>& blocks) const {
  // The cones read wholly inside their dual cones, at the reading that found them so, keep the
  // identity their rows' own units hide (set_identity).
  for (const ExactUnits::IdentityCone& c : units_.identity_cones) {
    const auto at = static_cast<std::ptrdiff_t>(c.offset), len = static_cast<std::ptrdiff_t>(c.length);
    if (!std::equal(sr.begin() + at, sr.begin() + at + len, s_as_read_.begin() + at) ||
        !std::equal(zr.begin() + at, zr.begin() + at + len, z_as_read_.begin() + at))
      continue;
    set_identity(blocks[c.cone]);
  }
}

ReadingPass::ReadRows ReadingPass::read_rows(std::span<const double> ds, std::vector<double>& g) {
  const solver::ProblemData& d = d_;
  ReadRows rows;
  rows.vanish = vanishing_mask(blocks_, d.m);
  rows.kept = eliminate_vanishing_rows(*A_, rows.vanish, ds, g);
  rows.identity = identity_rows(d.cone_specs, blocks_, d.m);
  add_active_nonnegative_rows(d.cone_specs, blocks_, ds, p_->dx, rows.identity);
  // The z row held dẑ_i + dŝ_i: it is set to dẑ_i itself (the difference would lose dẑ_i to the
  // rounding of a large dŝ_i), the s row's −dŝ_i to 0.
  const bool upstream = ds.data() == p_->ds.data();
  for (std::size_t i = 0; i < rows.identity.size(); ++i) {
    if (!rows.identity[i] || ds[i] == 0.0) continue;
    g[d.n + i] = upstream ? p_->dz[i] : g[d.n + i] - ds[i];
    g[d.n + d.m + i] = 0.0;
  }
  return rows;
}

ReadingPass::Built ReadingPass::build(std::span<const double> sr, std::span<const double> zr,
                                     const std::vector<double>& g_in, std::span<const double> ds,
                                     bool linear_reading) {
  const solver::ProblemData& d = d_;
  const InternalPoint& p = *p_;
  std::vector<cones::ConeDerivativeBlock> blocks =
      cones::cone_derivative_blocks(sr, zr, d.cone_specs, smoothed_, mu_, factored_psd_);
  vanishing_s_.assign(sr.begin(), sr.end());
  vanishing_z_.assign(zr.begin(), zr.end());
  vanishing_ = nonlinear_cones_vanishing(d.cone_specs, blocks);
  set_identity_cones(sr, zr, blocks);
  has_eigen_ = std::any_of(blocks.begin(), blocks.end(), [](const cones::ConeDerivativeBlock& b) {
    return std::holds_alternative<cones::PsdEigenBlock>(b);
  });
  Built out;
  out.cache = has_eigen_ ? nullptr : cache_;
  blocks_ = std::move(blocks);  // the reading's blocks, for the doubtful PSD pairs
  std::vector<double> g = g_in;  // eliminating rows changes it
  if (!smoothed_) out.rows = read_rows(ds, g);
  out.sys = build_derivative_matrix(*P_, out.rows.kept ? *out.rows.kept : *A_, tau_q_, tau_b_, d.cone_specs, blocks_,
                                    dir_cones_, xblocks_, column_, g, true);
  // A reading meant to hold the other cones wholly inactive does so only where their blocks vanish.
  out.step = newton_ || (linear_reading && !smoothed_ && others_vanish(d.cone_specs, blocks_));
  if (out.step) {
    const std::size_t N = out.sys.K.n / 2;
    out.forward.f = face_residual(*P_, *A_, q_units_, b_units_, p.x, p.s, p.z, blocks_, out.rows.vanish, N);
    out.forward.terms = face_residual_terms(*P_, *A_, q_units_, b_units_, p.x, p.s, p.z, blocks_, out.rows.vanish, N);
  }
  return out;
}

std::optional<SystemAccuracy> ReadingPass::face_at(std::span<const double> sr, std::span<const double> zr) {
  if (!newton_ || !base_.held()) return std::nullopt;
  Built b = build(sr, zr, g_base_, p_->ds, /*linear_reading=*/false);
  auto solved = solve_system(b.sys, b.cache, &base_, s_.settings.direct_solve_method, &accuracy_, &b.forward,
                             /*step_only=*/true);
  if (!solved || !b.forward.step) return std::nullopt;
  face_s_.assign(sr.begin(), sr.end());
  face_z_.assign(zr.begin(), zr.end());
  face_step_ = b.forward.step;
  std::vector<double> x_at(p_->x), z_at(p_->z);
  read_face_step(*b.forward.step, b.rows.vanish, x_at, z_at, /*linear_reading=*/false);
  return accuracy_;
}

Expected<ProblemGradients, SolverError> ReadingPass::run(std::span<const double> sr, std::span<const double> zr,
                                                         const std::vector<double>& g_in, std::span<const double> ds,
                                                         bool linear_reading) {
  const solver::ProblemData& d = d_;
  const InternalPoint& p = *p_;
  Built b = build(sr, zr, g_in, ds, linear_reading);
  // The step onto this reading's face, where face_at took it: the same system's, solved alike.
  if (b.step && face_step_ && same_bits(sr, face_s_) && same_bits(zr, face_z_)) b.forward.step = face_step_;
  const ReadRows& rows = b.rows;
  auto solved = solve_system(b.sys, b.cache, &base_, s_.settings.direct_solve_method, &accuracy_,
                             b.step ? &b.forward : nullptr, /*step_only=*/false);
  if (!solved) return Unexpected(solved.error());
  std::vector<double> w = std::move(solved).value();
  // The multiplier of an eliminated row is dŝ_i exactly; the solve gives it only to the accuracy of
  // the whole system, which for a row whose units the scaling moved far is not its own.
  for (std::size_t i = 0; i < rows.vanish.size(); ++i) {
    if (rows.vanish[i]) w[d.n + i] = ds[i];
  }
  for (std::size_t i = 0; i < rows.identity.size(); ++i) {
    if (rows.identity[i]) w[d.n + d.m + i] += ds[i];  // the part of r_s taken out above
  }
  // The solution differentiated has a vanishing row's multiplier at 0 (its cone read inactive);
  // the computed one is 0 only to the solve's accuracy, and would enter dA as ẑ_i·r_x.
  std::vector<double> z_at(p.z);
  for (std::size_t i = 0; i < rows.vanish.size(); ++i) {
    if (rows.vanish[i]) z_at[i] = 0.0;
  }
  std::vector<double> x_at(p.x);
  if (b.forward.step) read_face_step(*b.forward.step, rows.vanish, x_at, z_at, linear_reading);
  return gradients_at(w, x_at, z_at);
}

void ReadingPass::read_face_step(const ForwardStepSolution& step, const std::vector<bool>& vanish,
                                 std::vector<double>& x_at, std::vector<double>& z_at, bool linear_reading) {
  const solver::ProblemData& d = d_;
  const InternalPoint& p = *p_;
  const std::vector<double>& t = step.t;
  double xs = 1.0, tx = 0.0;  // x's size at least 1: an answer at x = 0 has no scale
  for (std::size_t j = 0; j < d.n; ++j) {
    xs = std::fmax(xs, std::fabs(p.x[j]));
    tx = std::fmax(tx, std::fabs(t[j]));
  }
  accuracy_.face_step = tx / xs;
  accuracy_.face_step_solved = true;
  accuracy_.face_unmet = step.unmet;
  accuracy_.face_unmet_terms = step.unmet_terms;
  const FacePointRows rows = face_point_rows(*A_, p.x, t);
  const std::vector<double> margins =
      face_point_margins(*A_, rows, b_units_, p.z, t, d.cone_specs, blocks_, vanish);
  for (std::size_t i = 0; i < margins.size(); ++i) {
    if (!(margins[i] >= -kFaceFeasibility)) accuracy_.face_violations.push_back(i);
    accuracy_.face_margin = std::isnan(margins[i]) ? -std::numeric_limits<double>::infinity()
                                                   : std::fmin(accuracy_.face_margin, margins[i]);
  }
  accuracy_.face_point_optimal = tx > kMaxFaceStep * xs && accuracy_.face_violations.empty();
  if (linear_reading) accuracy_.inactive_cones_inside = inactive_cones_inside(rows, b_units_, d.cone_specs);
  if (tx <= kMaxFaceStep * xs || accuracy_.face_point_optimal) {
    for (std::size_t j = 0; j < d.n; ++j) x_at[j] -= t[j];
    for (std::size_t i = 0; i < d.m; ++i) {
      if (!vanish[i]) z_at[i] -= t[d.n + i];
    }
  }
}

ProblemGradients ReadingPass::gradients_at(std::span<const double> w, std::span<const double> x_at,
                                           std::span<const double> z_at) const {
  const solver::ProblemData& d = d_;
  // The gradient of an entry dropped as an explicit zero is as well defined as any other: read it
  // off the caller's pattern.
  ProblemGradients grads = assemble_gradients(w, d.P_with_zeros ? *d.P_with_zeros : d.P,
                                              d.A_with_zeros ? *d.A_with_zeros : d.A, x_at, z_at, p_->zx.size());
  if (!units_.row.empty()) {
    for (std::uint64_t k = 0; k < grads.dA.nnz(); ++k) grads.dA.nzval[k] *= units_.row[grads.dA.rowval[k]];
    for (std::size_t i = 0; i < d.m; ++i) grads.db[i] *= units_.row[i];
  }
  if (units_.cost != 1.0) {
    for (double& e : grads.dP.nzval) e *= units_.cost;
    for (double& e : grads.dq) e *= units_.cost;
  }
  unscale(grads, d);
  return grads;
}

std::vector<double> ReadingPass::probe_rhs() const {
  const solver::ProblemData& d = d_;
  const InternalPoint& p = *p_;
  std::vector<double> probe(d.n);
  for (std::size_t j = 0; j < d.n; ++j) probe[j] = ((j * 2654435761u) >> 7) & 1u ? 1.0 : -1.0;
  const std::vector<double> no_ds(d.m, 0.0), no_zx(p.zx.size(), 0.0);
  std::vector<double> g = assemble_backward_rhs(probe, no_ds, no_ds, no_zx, p.x, p.s, p.z, p.zx,
                                                flat_direct_x_indices(dir_cones_));
  g.back() = 0.0;
  return g;
}

}  // namespace quorix::diff
