// diff/face_checks.cpp — the checks on a reading's face.
#include "diff/face_checks.hpp"

#include "core/format.hpp"
#include "diff/backward.hpp"
#include "diff/cone_reading.hpp"

namespace quorix::diff {

using solver::SolverError;

namespace {

Unexpected<solver::SolverError> refusal(solver::Refusal kind, const std::string& why) {
  return Unexpected(SolverError{solver::BadInputData{std::string(kInaccurateGradientsText) + " (" + why + ")", kind}});
}

}  // namespace

Unexpected<solver::SolverError> inaccurate_gradients(const std::string& why) {
  return refusal(solver::Refusal::Accuracy, why);
}

Unexpected<solver::SolverError> ambiguous_reading(const std::string& why) {
  return refusal(solver::Refusal::Ambiguity, why);
}

Unexpected<solver::SolverError> ambiguous_row(double apart) {
  return ambiguous_reading("a row's activity is ambiguous there: its two readings' gradients differ by " +
                           fmt_exp(apart, 1) + " relative");
}

Unexpected<solver::SolverError> singular_reading(double growth, const char* more) {
  return inaccurate_gradients("singular to the answer's accuracy: the refined solution is " + fmt_exp(growth, 1) +
                              " times the regularised one" + more);
}

std::vector<double> face_residual(const linalg::CscMatrix& P, const linalg::CscMatrix& A, std::span<const double> q,
                                  std::span<const double> b, std::span<const double> x, std::span<const double> s,
                                  std::span<const double> z, std::span<const cones::ConeDerivativeBlock> blocks,
                                  const std::vector<bool>& vanish, std::size_t N) {
  const std::size_t n = A.n, m = A.m;
  std::vector<double> f(N, 0.0);
  const std::span<double> fx(f.data(), n), fz(f.data() + n, m);
  std::copy(q.begin(), q.end(), fx.begin());
  linalg::csc_sym_mul_vec(P, fx, x, 1.0, 1.0);
  std::vector<double> z_kept(z.begin(), z.end());
  for (std::size_t i = 0; i < m; ++i) {
    if (vanish[i]) z_kept[i] = 0.0;
    fz[i] = s[i] - b[i];
  }
  linalg::csc_mul_and_tmul_vec(A, fz, x, fx, z_kept, 1.0);
  for (std::size_t i = 0; i < m; ++i) {
    if (vanish[i]) fz[i] = 0.0;
  }
  std::size_t o = 0;
  for (const cones::ConeDerivativeBlock& block : blocks) {
    const auto* diagonal = std::get_if<cones::DiagonalBlock>(&block);
    if (diagonal == nullptr) {  // a cone read wholly inactive: its rows vanish
      o += cones::block_order(block);
      continue;
    }
    for (std::size_t a = 0; a < diagonal->diag.size(); ++a, ++o) {
      if (!vanish[o]) f[n + m + o] = z[o] - diagonal->diag[a] * (z[o] - s[o]);
    }
  }
  return f;
}

std::vector<double> face_residual_terms(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                        std::span<const double> q, std::span<const double> b,
                                        std::span<const double> x, std::span<const double> s,
                                        std::span<const double> z, std::span<const cones::ConeDerivativeBlock> blocks,
                                        const std::vector<bool>& vanish, std::size_t N) {
  auto magnitudes = [](std::span<const double> v, double sign) {
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = sign * std::fabs(v[i]);
    return out;
  };
  linalg::CscMatrix P_abs = P, A_abs = A;
  for (double& e : P_abs.nzval) e = std::fabs(e);
  for (double& e : A_abs.nzval) e = std::fabs(e);
  return face_residual(P_abs, A_abs, magnitudes(q, 1.0), magnitudes(b, -1.0), magnitudes(x, 1.0), magnitudes(s, 1.0),
                       magnitudes(z, 1.0), blocks, vanish, N);
}

FacePointRows face_point_rows(const linalg::CscMatrix& A, std::span<const double> x, std::span<const double> t) {
  FacePointRows rows{std::vector<double>(A.m, 0.0), std::vector<double>(A.m, 0.0)};
  for (std::uint64_t j = 0; j < A.n; ++j) {
    const double xj = x[j] - t[j];
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      rows.ax[A.rowval[k]] += A.nzval[k] * xj;
      rows.terms[A.rowval[k]] += std::fabs(A.nzval[k] * xj);
    }
  }
  return rows;
}

std::vector<double> face_point_margins(const linalg::CscMatrix& A, const FacePointRows& rows, std::span<const double> b,
                                       std::span<const double> z, std::span<const double> t,
                                       std::span<const cones::SupportedConeT> specs,
                                       std::span<const cones::ConeDerivativeBlock> blocks,
                                       const std::vector<bool>& vanish) {
  const std::size_t n = A.n, m = A.m;
  const std::vector<double>& ax = rows.ax;
  const std::vector<double>& terms = rows.terms;
  double zmax = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (!vanish[i]) zmax = std::fmax(zmax, std::fabs(z[i] - t[n + i]));
  }
  std::vector<double> margins(m, std::numeric_limits<double>::infinity());
  std::size_t o = 0;
  for (std::size_t c = 0; c < blocks.size(); ++c) {
    const bool nonneg = cones::kind(specs[c]) == cones::ConeKind::Nonnegative;
    if (!nonneg) {
      o += cones::block_order(blocks[c]);
      continue;
    }
    const auto& diag = std::get<cones::DiagonalBlock>(blocks[c]).diag;
    for (std::size_t a = 0; a < diag.size(); ++a, ++o) {
      // A row whose terms (or every multiplier) vanish lies on its cone's boundary: margin 0.
      if (vanish[o]) {
        const double size = terms[o] + std::fabs(b[o]);
        margins[o] = size > 0.0 ? (b[o] - ax[o]) / size : 0.0;
      } else if (diag[a] == 1.0) {
        margins[o] = zmax > 0.0 ? (z[o] - t[n + o]) / zmax : 0.0;
      }
    }
  }
  return margins;
}

// How far inside its cone, as a share of its rows' terms, a slack read inactive must lie at a face's
// point (inactive_cones_inside): a point exact to rounding places it to a few 1e-16 of them.
constexpr double kInsideMargin = 1e-12;

bool inactive_cones_inside(const FacePointRows& rows, std::span<const double> b,
                           std::span<const cones::SupportedConeT> specs) {
  const std::vector<double>& ax = rows.ax;
  const std::vector<double>& terms = rows.terms;
  std::size_t o = 0;
  for (const cones::SupportedConeT& spec : specs) {
    const std::size_t k = cones::numel(spec);
    const cones::ConeKind kind = cones::kind(spec);
    if (kind != cones::ConeKind::Zero && kind != cones::ConeKind::Nonnegative) {
      // The slack less kInsideMargin of its largest row's terms along the cone's central point e must
      // still lie inside: a slack nearer the boundary than the rounding of b̂ − Âx is not held inside.
      std::vector<double> v(k), e(k), unused(k);
      cones::unit_initial_point(cones::make_cone(spec), e, unused);
      double size = 0.0;
      for (std::size_t a = 0; a < k; ++a) size = std::fmax(size, terms[o + a] + std::fabs(b[o + a]));
      for (std::size_t a = 0; a < k; ++a) v[a] = ax[o + a] - b[o + a] + kInsideMargin * size * e[a];
      if (!block_vanishes(cones::projection_derivative_exact(spec, v))) return false;
    }
    o += k;
  }
  return true;
}

// A reading whose gradients on a fixed upstream dx are this many times the other reading's, in some
// kind, while the other's are in none that many times its own, is taken as the nearly singular system
// of a face the answer is not on (see psd_inactive_readings).
constexpr double kSingularReadingRatio = 10.0;

namespace {

// Whether a reading's face is placed by its Newton step: the step solved to kFaceUnmet, the face's
// system met to rounding.
bool face_placed(const SystemAccuracy& a) {
  return a.face_step_solved && a.face_unmet <= kFaceUnmet && a.componentwise <= kFaceComponentwise;
}

}  // namespace

bool face_holds(const SystemAccuracy& a) {
  return face_placed(a) && (a.face_step <= kMaxFaceStep || a.face_point_optimal);
}

// A face's point that leaves every margin (face_point_margins) at or above this is the answer's: a
// margin a little below zero is not rounding there, and the face it marks another problem's (a QP solved
// to 1e-6 whose face with an active row read inactive left its slack 7e-11 of its terms below 0, at a
// system solved to 1e-16: every gradient 100 % off). The other reading of PRIMAL3's row keeps 7e-6.
constexpr double kFaceAnswerMargin = 0.0;

bool face_is_answer(const SystemAccuracy& a) {
  return face_placed(a) && a.growth <= kDeterminedGrowth && a.face_margin >= -kFaceAnswerMargin;
}

FaceReading reading_by_face_point(const SystemAccuracy& taken, const SystemAccuracy& other) {
  const bool taken_is = face_is_answer(taken), other_is = face_is_answer(other);
  if (taken_is && !other_is) return FaceReading::Taken;
  if (other_is && !taken_is) return FaceReading::Other;
  return FaceReading::Neither;
}

bool singular_against(const ProblemGradients& a, const ProblemGradients& b) {
  auto norm = [](std::span<const double> v) {
    double size = 0.0;
    for (double e : v) size = std::fmax(size, std::fabs(e));
    return size;
  };
  bool far = false;
  const std::pair<std::span<const double>, std::span<const double>> kinds[] = {
      {a.dP.nzval, b.dP.nzval}, {a.dq, b.dq}, {a.dA.nzval, b.dA.nzval}, {a.db, b.db}};
  for (const auto& [u, v] : kinds) {
    const double nu = norm(u), nv = norm(v);
    if (nv >= kSingularReadingRatio * nu && nv > 0.0) return false;
    if (nu >= kSingularReadingRatio * nv && nu > 0.0) far = true;
  }
  return far;
}

}  // namespace quorix::diff
