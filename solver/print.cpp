/*
 * Builds the verbose solver's text and writes it through an OutputSink. Each print function feeds
 * its pieces to a local Printer. The Printer forwards them to OutputSink::write until one fails
 * and then returns that first failure. Functions made of several parts stop at the first part that
 * fails. problem_summary turns ProblemData into the plain ProblemSummary that the setup summary
 * prints. The number helpers shape each log column: fmt_exp text, padded, with its exponent
 * rewritten to a sign and at least two digits.
 */
#include "solver/print.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "core/format.hpp"
#include "core/panic.hpp"
#include "solver/problem_data.hpp"
#include "solver/timers.hpp"

namespace quorix::solver {

namespace {

// Writes pieces in order and keeps the first failure; once failed, later pieces are skipped.
class Printer {
 public:
  explicit Printer(OutputSink& out) : out_(out) {}

  Printer& operator<<(std::string_view text) {
    // Once result_ holds an error, later pieces are dropped without writing, which keeps the
    // returned error the first one.
    if (result_.has_value()) result_ = out_.write(text);
    return *this;
  }
  template <class T>
    requires std::is_integral_v<T>
  Printer& operator<<(T value) {
    // Integers go through std::to_string, so they print in plain decimal with no padding.
    return *this << std::string_view(std::to_string(value));
  }

  // Moves result_ out; each print function calls it once, as its last step on that Printer.
  WriteResult result() { return std::move(result_); }

 private:
  OutputSink& out_;
  WriteResult result_;
};

std::string_view on_off(bool v) { return v ? "on" : "off"; }

// Kind names as shown in the summary: the display name without its trailing "Cone".
std::string_view short_kind_name(cones::ConeKind kind) {
  std::string_view name = cones::cone_kind_name(kind);
  constexpr std::string_view kSuffix = "Cone";
  // The name must be longer than the suffix, so "XCone" becomes "X" while a name that is just
  // "Cone" is kept.
  if (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return name;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Inner width of the banner box between its corner characters; the horizontal edges and the blank
// middle line are built to it.
constexpr std::size_t kBannerInner = 61;
// Count of "─" characters in the rule; each takes three bytes in UTF-8, so the rule string is 279
// bytes.
constexpr std::size_t kRuleWidth = 93;

}  // namespace

// ---- Pieces ----

std::string format_log_number(std::string_view text) {
  const std::size_t e = text.find('e');
  check(e != std::string_view::npos, "format_log_number: number without exponent");
  std::string out(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  // Example: "1.00e-8" splits at the e into "1.00e" and "-8"; the minus is moved out, a 0 is added
  // for the single digit, giving "1.00e-08".
  if (!exponent.empty() && exponent.front() == '-') {
    exponent.remove_prefix(1);
    out += '-';
    if (exponent.size() == 1) out += '0';
  } else {
    // Example: "1.2346e15" gets only the plus, since two digits need no zero: "1.2346e+15".
    // Exponents of three digits pass unchanged.
    out += '+';
    if (exponent.size() == 1) out += '0';
  }
  out += exponent;
  return out;
}

std::string log_number(double v, int precision, bool force_sign, std::size_t width) {
  std::string text = pad_left(fmt_exp(v, precision, force_sign), width);
  // Infinite and NaN text has no 'e', so it must return here; format_log_number would stop the
  // call on it.
  if (!std::isfinite(v)) return text;
  // Padding never applies to a finite value (its text is always wide enough), so the exponent
  // can be rewritten on the padded text.
  return format_log_number(text);
}

std::string_view status_symbol(std::uint32_t status) {
  // Codes that name none of the listed statuses fall to the bullet.
  switch (static_cast<SolverStatus>(status)) {
    case SolverStatus::Solved:
      return "\u2713";  // ✓
    case SolverStatus::PrimalInfeasible:
    case SolverStatus::DualInfeasible:
    case SolverStatus::AlmostPrimalInfeasible:
    case SolverStatus::AlmostDualInfeasible:
      return "\u2205";  // ∅
    case SolverStatus::AlmostSolved:
      return "\u2248";  // ≈
    case SolverStatus::MaxIterations:
    case SolverStatus::MaxTime:
      return "\u23f1";  // ⏱
    case SolverStatus::NumericalError:
    case SolverStatus::InsufficientProgress:
      return "\u2717";  // ✗
    default:
      return "\u2022";  // •
  }
}

std::string log_rule() { return repeat("\u2500", kRuleWidth); }

// ---- Problem data ----

ProblemSummary problem_summary(const ProblemData& data, const SolverSettings& settings) {
  ProblemSummary p;
  p.n = data.n;
  p.m = data.m;
  p.nnz_P = data.P.nnz();
  p.nnz_A = data.A.nnz();
  if (data.presolve) {
    const auto& r = *data.presolve;
    // Guarded subtraction: if m_reduced exceeded m_full the count would be 0 instead of wrapping
    // around.
    p.presolve_removed = r.m_full >= r.m_reduced ? r.m_full - r.m_reduced : 0;
  }
  if (data.chordal) {
    const chordal::ChordalInfo& c = *data.chordal;
    ChordalSummary cs;
    cs.compact = settings.chordal_decomposition_compact;
    cs.complete_dual = settings.chordal_decomposition_complete_dual;
    cs.merge_method = settings.chordal_decomposition_merge_method;
    // Counts only PSD triangle cones among the cones present before decomposition.
    cs.psd_initial = static_cast<std::size_t>(std::count_if(c.init_cones.begin(), c.init_cones.end(), [](const auto& k) {
      return std::holds_alternative<cones::PSDTriangleConeT>(k);
    }));
    // Each supernode tree is counted as one decomposed cone.
    cs.psd_decomposed = c.trees.size();
    for (const chordal::SuperNodeTree& t : c.trees) {
      cs.cliques_before_merge += t.num_cliques_before_merge;
      cs.cliques_after_merge += t.num_cliques;
    }
    p.chordal = std::move(cs);
  }
  return p;
}

WriteResult print_setup_summary(OutputSink& out, const DefaultInfo& info, const SolverSettings& settings,
                                const ProblemData& data, const cones::ConeSet& cones) {
  if (!settings.verbose) return {};
  return print_setup_summary(out, info, settings, problem_summary(data, settings), cones);
}

// ---- Banner ----

WriteResult print_banner(OutputSink& out) {
  const std::string horizontal = repeat("\u2500", kBannerInner);
  // The middle line is 63 columns wide as long as the version has five characters ("0.4.1").
  Printer p(out);
  p << "\u250c" << horizontal << "\u2510\n";
  p << "\u2502             Quorix v" << kSolverVersion << "  \u2500  Conic Solver                  \u2502\n";
  p << "\u2502" << std::string(kBannerInner, ' ') << "\u2502\n";
  p << "\u2514" << horizontal << "\u2518\n";
  return p.result();
}

// ---- Configuration and problem summary ----

WriteResult print_setup_summary(OutputSink& out, const DefaultInfo& info, const SolverSettings& settings,
                                const ProblemSummary& problem, const cones::ConeSet& cones) {
  if (!settings.verbose) return {};
  Printer p(out);
  // The optional is present whenever a presolve record exists, so "removed 0 constraints" can be
  // printed.
  if (problem.presolve_removed) p << "\npresolve: removed " << *problem.presolve_removed << " constraints\n";
  if (problem.chordal) {
    const ChordalSummary& c = *problem.chordal;
    // Every decomposed cone is replaced by its cliques; the others stay as they were.
    const std::size_t kept = c.psd_initial - std::min(c.psd_decomposed, c.psd_initial);
    p << "\nchordal decomposition:\n";
    p << "  compact format = " << on_off(c.compact) << ", dual completion = " << on_off(c.complete_dual) << "\n";
    p << "  merge method = " << std::string_view(c.merge_method) << "\n";
    p << "  PSD cones initial             = " << c.psd_initial << "\n";
    p << "  PSD cones decomposable        = " << c.psd_decomposed << "\n";
    p << "  PSD cones after decomposition = " << kept + c.cliques_before_merge << "\n";
    p << "  PSD cones after merges        = " << kept + c.cliques_after_merge << "\n";
  }
  p << "\nproblem:\n";
  p << "  \u251c variables     = " << problem.n << "\n";
  p << "  \u251c constraints   = " << problem.m << "\n";
  p << "  \u251c nnz(P)        = " << problem.nnz_P << "\n";
  p << "  \u251c nnz(A)        = " << problem.nnz_A << "\n";
  p << "  \u2514 cones (total) = " << cones.size() << "\n";
  WriteResult done = p.result();
  // The Printer's pieces are checked before the per-kind lines, which write through out directly
  // and return their own errors.
  if (!done) return done;
  // Kinds are visited in enumeration order; absent kinds print nothing, so only kinds present get
  // a line.
  for (std::size_t k = 0; k < cones::kNumConeKinds; ++k) {
    done = print_cone_summary(out, cones, static_cast<cones::ConeKind>(k));
    if (!done) return done;
  }
  done = out.write("\n");
  if (!done) return done;
  return print_settings_block(out, info, settings);
}

// ---- Cone summary ----

WriteResult print_cone_summary(OutputSink& out, const cones::ConeSet& cones, cones::ConeKind kind) {
  // An index beyond kNumConeKinds counts as absent and is never passed to kind_count.
  const std::size_t count = static_cast<std::size_t>(kind) < cones::kNumConeKinds ? cones.kind_count(kind) : 0;
  if (count == 0) return {};
  check(cones.cone_ranges.size() == cones.cones.size(), "cone summary: one range per cone expected");

  // The sizes of this kind's cones, in cone order; only the first four and the last are shown.
  std::size_t shown = 0;
  std::size_t sizes[4] = {};
  std::size_t last = 0;
  // Only the first four sizes and the latest one are kept. Example: sizes 3,3,6,6,10,1 leave sizes
  // = {3,3,6,6}, last = 1, shown = 6.
  for (std::size_t i = 0; i < cones.cones.size(); ++i) {
    if (cones.cones[i].kind() != kind) continue;
    last = cones.cone_ranges[i].size();
    if (shown < 4) sizes[shown] = last;
    ++shown;
  }
  // The printed count comes from kind_count, so a mismatch with the scan stops the call rather
  // than printing sizes that disagree with it.
  check(shown == count, "cone summary: kind count disagrees with the cones");

  Printer p(out);
  p << "    : " << pad_left(short_kind_name(kind), 11) << " = " << count << ", ";
  // With the example above, count 6 takes the last branch: "(3,3,6,6,...,1)". Up to five cones,
  // the first count − 1 sizes plus last show all of them.
  if (count == 1) {
    p << " numel = " << last;
  } else if (count <= 5) {
    p << " numel = (";
    for (std::size_t j = 0; j + 1 < count; ++j) p << sizes[j] << ",";
    p << last << ")";
  } else {
    p << " numel = (";
    for (std::size_t j = 0; j < 4; ++j) p << sizes[j] << ",";
    p << "...," << last << ")";
  }
  p << "\n";
  return p.result();
}

// ---- Settings block ----

WriteResult print_settings_block(OutputSink& out, const DefaultInfo& info, const SolverSettings& settings) {
  return print_settings_block(out, info.linsolver, settings);
}

WriteResult print_settings_block(OutputSink& out, const linalg::LinearSolverInfo& linsolver,
                                 const SolverSettings& settings) {
  Printer p(out);
  p << "settings:\n";
  p << "  \u251c linear algebra: " << (linsolver.direct ? "direct / " : "indirect / ")
    << std::string_view(linsolver.name) << ", ";
  // Only a positive thread count adds a note; otherwise the line ends after the solver name and
  // its comma.
  if (linsolver.threads == 1) {
    p << "(1 thread)";
  } else if (linsolver.threads > 1) {
    p << "(" << linsolver.threads << " threads)";
  }
  p << "\n";
  // No limit at all reads the same whichever infinity expresses it.
  const std::string time_limit =
      std::isinf(settings.time_limit) ? std::string("inf") : fmt_fixed(settings.time_limit, 1);
  p << "  \u251c max iter = " << settings.max_iter << ", time limit = " << std::string_view(time_limit)
    << "s, max step = " << fmt_fixed(settings.max_step_fraction, 3) << "\n";
  p << "  \u2514 tol_feas = " << fmt_exp(settings.tol_feas, 1) << ", tol_gap_abs = " << fmt_exp(settings.tol_gap_abs, 1)
    << ", tol_gap_rel = " << fmt_exp(settings.tol_gap_rel, 1) << "\n";
  p << "\n";
  return p.result();
}

// ---- Iteration log ----

WriteResult print_log_header(OutputSink& out) {
  Printer p(out);
  p << "iter    " << "pcost        " << "dcost       " << "gap       " << "pres      " << "dres      "
    << "k/t       " << " \u03bc       " << "step      " << "\n";
  p << log_rule() << "\n";
  WriteResult done = p.result();
  if (!done) return done;
  // OutputSink::flush pushes on both the held header text and whatever the destination buffers.
  return out.flush();
}

WriteResult print_iteration_line(OutputSink& out, const DefaultInfo& info, bool verbose) {
  if (!verbose) return {};
  Printer p(out);
  p << pad_left(std::to_string(info.iterations), 3) << "  ";
  p << log_number(info.cost_primal, 4, true, 8) << "  ";
  p << log_number(info.cost_dual, 4, true, 8) << "  ";
  // The smaller gap decides convergence, so it is the one shown; a NaN in one of them is ignored.
  p << log_number(std::fmin(info.gap_abs, info.gap_rel), 2, false, 6) << "  ";
  p << log_number(info.res_primal, 2, false, 6) << "  ";
  p << log_number(info.res_dual, 2, false, 6) << "  ";
  p << log_number(info.ktratio, 2, false, 6) << "  ";
  p << log_number(info.mu, 2, false, 6) << "  ";
  // Iteration 0 has no step yet, so dashes fill the step column; width 0 means the step value gets
  // no padding.
  if (info.iterations == 0) {
    p << " ------   ";
  } else {
    p << log_number(info.step_length, 2, false, 0) << "  ";
  }
  p << "\n";
  return p.result();
}

// ---- Closing report ----

WriteResult print_closing_report(OutputSink& out, const DefaultInfo& info) {
  Printer p(out);
  p << log_rule() << "\n";
  // The symbol and the name both come from the same status code.
  p << status_symbol(info.status) << " Terminated with status = " << std::string_view(solver_status_name(info.status))
    << "\n";
  p << "solve time = " << format_duration_seconds(info.solve_time) << "\n";
  return p.result();
}

}  // namespace quorix::solver
