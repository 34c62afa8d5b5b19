// solver/print.hpp — every text the interior-point solver prints when verbose: the banner, the
// configuration and problem summary, the settings block, the per-kind cone summary, the iteration
// log (header and lines) and the closing report. All of it goes through an OutputSink; each
// function returns the first write error and stops printing there. Numbers come from core/format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cones/cone_set.hpp"
#include "cones/cone_spec.hpp"
#include "linalg/ldl_solver.hpp"
#include "solver/info.hpp"
#include "solver/output_sink.hpp"
#include "solver/settings.hpp"
#include "solver/version.hpp"

namespace quorix::solver {

// What the summary reports of a chordal decomposition (counts taken from the decomposition record).
struct ChordalSummary {
  bool compact = true;                  // chordal_decomposition_compact
  bool complete_dual = true;            // chordal_decomposition_complete_dual
  std::string merge_method;             // chordal_decomposition_merge_method
  std::size_t psd_initial = 0;          // PSD triangle cones before decomposition (k)
  std::size_t psd_decomposed = 0;       // cones that were decomposed (d)
  std::size_t cliques_before_merge = 0; // Σ over decomposed cones of their clique counts before merging
  std::size_t cliques_after_merge = 0;  // the same after merging
};

// What the summary reports of the solver's problem data.
struct ProblemSummary {
  std::size_t n = 0;      // variables of the internal problem
  std::size_t m = 0;      // constraint rows of the internal problem
  std::size_t nnz_P = 0;  // stored entries of P (its column pointer at n)
  std::size_t nnz_A = 0;  // stored entries of A
  std::optional<std::size_t> presolve_removed;  // rows dropped by presolve; absent without presolve record
  std::optional<ChordalSummary> chordal;        // absent when nothing was decomposed
};

struct ProblemData;  // solver/problem_data.hpp

// The summary's view of the solver's problem data; the chordal block reads the chordal_* keys.
ProblemSummary problem_summary(const ProblemData& data, const SolverSettings& settings);

// The four-line box with the version.
WriteResult print_banner(OutputSink& out);

// Nothing unless settings.verbose; otherwise the presolve and chordal notes, the problem block,
// the cone summary of every kind present, a blank line and the settings block.
WriteResult print_setup_summary(OutputSink& out, const DefaultInfo& info, const SolverSettings& settings,
                                const ProblemSummary& problem, const cones::ConeSet& cones);
WriteResult print_setup_summary(OutputSink& out, const DefaultInfo& info, const SolverSettings& settings,
                                const ProblemData& data, const cones::ConeSet& cones);

// "settings:" with the linear algebra, limits and tolerances, then a blank line.
WriteResult print_settings_block(OutputSink& out, const DefaultInfo& info, const SolverSettings& settings);
WriteResult print_settings_block(OutputSink& out, const linalg::LinearSolverInfo& linsolver,
                                 const SolverSettings& settings);

// One line for cones of `kind`: "    : {name:>11} = {count},  numel = {sizes}"; nothing when
// no cone of that kind is present. Sizes are the cones' row counts in cone order; from six cones
// on only the first four, "..." and the last are shown.
WriteResult print_cone_summary(OutputSink& out, const cones::ConeSet& cones, cones::ConeKind kind);

// The column titles and the rule, then a flush of the sink (which flushes its destination too).
WriteResult print_log_header(OutputSink& out);

// One log line from `info`; nothing unless `verbose`.
WriteResult print_iteration_line(OutputSink& out, const DefaultInfo& info, bool verbose);

// The rule, "{symbol} Terminated with status = {name}" and "solve time = {duration}".
WriteResult print_closing_report(OutputSink& out, const DefaultInfo& info);

// ---- Pieces, exposed for the tests and for other printers ----

// The log's number form: rewrites the exponent of one formatted number to a sign and at least
// two digits ("1.00e-8" → "1.00e-08", "1.00e0" → "1.00e+00", "1.2346e15" → "1.2346e+15").
// Stops the call when `text` has no "e".
std::string format_log_number(std::string_view text);
// A log column: exponent notation with `precision` decimals (sign forced when `force_sign`),
// left-padded to `width`; finite values then pass through format_log_number.
std::string log_number(double v, int precision, bool force_sign, std::size_t width);
// "✓", "∅", "≈", "⏱", "✗" or "•" for a status code.
std::string_view status_symbol(std::uint32_t status);
// The rule under the log header and above the closing report: 93 × "─".
std::string log_rule();

}  // namespace quorix::solver
