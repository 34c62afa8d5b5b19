// A whole solve's text on an in-memory sink, what a failing sink does to a solve (the solve stops,
// and the same solver solves normally afterwards with sound timers), and the timer tree a solver builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "solver/default_solver.hpp"
#include "solver/print.hpp"
#include "support/qp_fixtures.hpp"
#include "support/param_name.hpp"

namespace quorix::solver {
namespace {

// minimise x0 + x1 subject to x ≥ 1 (s = b − Ax = x − 1 ≥ 0); optimum 2 at x = (1, 1).
DefaultSolver small_lp(bool verbose) {
  const auto P = quorix::testing::dense_to_csc_upper({{0.0, 0.0}, {0.0, 0.0}});
  const auto A = quorix::testing::dense_to_csc({{-1.0, 0.0}, {0.0, -1.0}});
  const std::vector<double> q = {1.0, 1.0};
  const std::vector<double> b = {-1.0, -1.0};
  const std::vector<cones::SupportedConeT> specs = {cones::NonnegativeConeT{2}};
  SolverSettings settings;
  settings.verbose = verbose;
  auto made = new_default_solver(P, q, A, b, specs, {}, settings);
  if (!made) throw std::runtime_error("small LP did not build");
  return std::move(made).value();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

TEST(SolveOutput, VerboseSolvePrintsBannerSummaryLogAndReport) {
  DefaultSolver solver = small_lp(true);
  auto sink = std::make_shared<StringSink>();
  solver.output.set_sink(sink);
  solve_ipm(solver);
  ASSERT_EQ(solver.info.status, static_cast<std::uint32_t>(SolverStatus::Solved));

  const std::string text = sink->text();
  const auto lines = lines_of(text);
  ASSERT_GT(lines.size(), 20u) << text;
  EXPECT_EQ(lines[1], "\u2502             Quorix v0.4.1  \u2500  Conic Solver                  \u2502");
  EXPECT_NE(text.find("\nproblem:\n  \u251c variables     = 2\n  \u251c constraints   = 2\n"), std::string::npos);
  EXPECT_NE(text.find("    : Nonnegative = 1,  numel = 2\n\nsettings:\n"), std::string::npos);
  EXPECT_GE(sink->flush_count(), 1u);  // after the log header

  // Every log line has the fixed column layout; the first shows no step.
  const std::regex log_line(
      R"(^ *\d+  [+-]\d\.\d{4}e[+-]\d{2,3}  [+-]\d\.\d{4}e[+-]\d{2,3}  (\d\.\d{2}e[+-]\d{2,3}  ){5})"
      R"(( ------   |\d\.\d{2}e[+-]\d{2,3}  )$)");
  std::size_t header = 0;
  while (header < lines.size() && lines[header].rfind("iter    pcost", 0) != 0) ++header;
  ASSERT_LT(header + 2, lines.size());
  std::size_t k = header + 2;
  EXPECT_EQ(lines[k].substr(0, 5), "  0  ");
  EXPECT_EQ(lines[k].substr(lines[k].size() - 10), " ------   ");
  std::size_t log_lines = 0;
  for (; k < lines.size() && lines[k] != log_rule(); ++k, ++log_lines) {
    EXPECT_TRUE(std::regex_match(lines[k], log_line)) << lines[k];
  }
  EXPECT_EQ(log_lines, solver.info.iterations + 1u);
  ASSERT_EQ(k + 3, lines.size()) << text;
  EXPECT_EQ(lines[k + 1], "\u2713 Terminated with status = Solved");
  EXPECT_EQ(lines[k + 2].rfind("solve time = ", 0), 0u);
}

TEST(SolveOutput, QuietSolveWritesNothing) {
  DefaultSolver solver = small_lp(false);
  auto sink = std::make_shared<StringSink>();
  solver.output.set_sink(sink);
  solve_ipm(solver);
  EXPECT_EQ(solver.info.status, static_cast<std::uint32_t>(SolverStatus::Solved));
  EXPECT_EQ(sink->write_count(), 0u);
  EXPECT_EQ(sink->text(), "");
}

// A sink that fails at any of its writes (or at the flush after the log header) aborts the solve;
// the next solve of the same solver runs normally and its timers describe that solve alone.
void expect_sound_resolve(DefaultSolver& solver, StringSink& sink, const DefaultSolver& reference) {
  sink.stop_failing();
  sink.clear();
  solve_ipm(solver);
  EXPECT_EQ(solver.info.status, static_cast<std::uint32_t>(SolverStatus::Solved));
  EXPECT_EQ(solver.info.iterations, reference.info.iterations);
  EXPECT_DOUBLE_EQ(solver.solution.obj_val, reference.solution.obj_val);
  ASSERT_TRUE(solver.timers.has_value());
  EXPECT_EQ(solver.timers->running_depth(), 0u);
  EXPECT_FALSE(solver.timers->paused());
  const std::string tree = timer_tree_text(*solver.timers);
  EXPECT_EQ(tree.rfind("setup : ", 0), 0u) << tree;
  EXPECT_NE(tree.find("\nsolve : "), std::string::npos) << tree;
  EXPECT_NE(tree.find("\n    IP iteration : "), std::string::npos) << tree;
  EXPECT_EQ(tree.find("        solve : "), std::string::npos) << tree;  // not nested under a stale timer
  // The second solve printed its whole text: banner first, report last.
  EXPECT_EQ(sink.text().rfind("\u250c", 0), 0u);
  EXPECT_NE(sink.text().find("Terminated with status = Solved\nsolve time = "), std::string::npos);
}

class FailingSinkSolve : public ::testing::TestWithParam<StringSink::FailMode> {};

TEST_P(FailingSinkSolve, EveryFailurePointAbortsAndTheNextSolveIsSound) {
  DefaultSolver reference = small_lp(true);
  auto counting = std::make_shared<StringSink>();
  reference.output.set_sink(counting);
  solve_ipm(reference);
  const std::size_t writes = counting->write_count();
  ASSERT_GT(writes, 10u);

  for (std::size_t k = 0; k <= writes; ++k) {  // k = writes: only the header's flush fails
    SCOPED_TRACE("failing after " + std::to_string(k) + " writes");
    DefaultSolver solver = small_lp(true);
    auto sink = std::make_shared<StringSink>();
    solver.output.set_sink(sink);
    sink->fail_after(k, GetParam());
    if (k < writes) {
      EXPECT_THROW(solve_ipm(solver), Panic);
    } else {
      // Every write succeeds; the flush is tried right after the header, and fails only if no
      // write is left at that point, which is not the case here: the solve completes.
      solve_ipm(solver);
    }
    expect_sound_resolve(solver, *sink, reference);
  }
}

TEST_P(FailingSinkSolve, FailedHeaderFlushAbortsTheSolve) {
  DefaultSolver reference = small_lp(true);
  auto full = std::make_shared<StringSink>();
  reference.output.set_sink(full);
  solve_ipm(reference);
  const std::string rule_line = log_rule() + "\n";
  const std::size_t header_end = full->text().find(rule_line);
  ASSERT_NE(header_end, std::string::npos);
  const std::string preamble = full->text().substr(0, header_end + rule_line.size());

  // Let every chunk of the banner, summary and header through; the flush after them fails.
  DefaultSolver solver = small_lp(true);
  auto sink = std::make_shared<StringSink>();
  solver.output.set_sink(sink);
  auto dry = std::make_shared<StringSink>();
  OutputSink dry_out(dry);
  ASSERT_TRUE(print_banner(dry_out));
  ASSERT_TRUE(print_setup_summary(dry_out, solver.info, solver.settings, problem_summary(solver.data, solver.settings), solver.cones));
  ASSERT_TRUE(print_log_header(dry_out));
  EXPECT_EQ(dry->text(), preamble);
  sink->fail_after(dry->write_count(), GetParam());

  EXPECT_THROW(solve_ipm(solver), Panic);
  EXPECT_EQ(sink->text(), preamble);
  EXPECT_EQ(sink->flush_count(), 0u);
  expect_sound_resolve(solver, *sink, reference);
}

// The timer tree as "parent/child" paths, sorted (siblings have no defined order). Every line must
// read "{4·depth spaces}{name} : {duration}" with a depth at most one deeper than the line before.
std::vector<std::string> timer_paths(const std::string& tree) {
  std::vector<std::string> paths;
  std::vector<std::string> stack;
  for (const std::string& line : lines_of(tree)) {
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    EXPECT_EQ(indent % 4, 0u) << line;
    const std::size_t depth = indent / 4;
    EXPECT_LE(depth, stack.size()) << line;
    const std::size_t sep = line.find(" : ");
    EXPECT_NE(sep, std::string::npos) << line;
    if (sep == std::string::npos || depth > stack.size()) continue;
    EXPECT_TRUE(std::regex_match(line.substr(sep + 3), std::regex(R"(\d+(\.\d+)?(s|ms|\xC2\xB5s|ns))"))) << line;
    stack.resize(depth);
    stack.push_back(line.substr(indent, sep - indent));
    std::string path;
    for (const std::string& name : stack) path += (path.empty() ? "" : "/") + name;
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(SolverTimerTree, ConstructionRunsSetupWithItsThreeChildren) {
  const DefaultSolver solver = small_lp(false);
  ASSERT_TRUE(solver.timers.has_value());
  EXPECT_EQ(solver.timers->running_depth(), 0u);
  EXPECT_EQ(timer_paths(timer_tree_text(*solver.timers)),
            (std::vector<std::string>{"setup", "setup/equilibration", "setup/kktinit", "setup/presolve"}));
  EXPECT_FALSE(solver.timers->timer_elapsed("presolve").has_value());  // not a root timer
}

TEST(SolverTimerTree, SharedPatternConstructionHasNoEquilibration) {
  const auto P = quorix::testing::dense_to_csc_upper({{0.0, 0.0}, {0.0, 0.0}});
  const auto A = quorix::testing::dense_to_csc({{-1.0, 0.0}, {0.0, -1.0}});
  const std::vector<cones::SupportedConeT> specs = {cones::NonnegativeConeT{2}};
  SolverSettings settings;
  settings.verbose = false;
  auto made = new_default_solver_shared(2, 2, P, A, specs, {}, settings, std::nullopt);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->timers.has_value());
  EXPECT_EQ(timer_paths(timer_tree_text(*made->timers)),
            (std::vector<std::string>{"setup", "setup/kktinit", "setup/presolve"}));
}

TEST(SolverTimerTree, SolveAddsSolveSubtreeAndPostProcess) {
  DefaultSolver solver = small_lp(false);
  solve_ipm(solver);
  ASSERT_EQ(solver.info.status, static_cast<std::uint32_t>(SolverStatus::Solved));
  const std::vector<std::string> after_solve = {
      "post-process",          "setup",
      "setup/equilibration",   "setup/kktinit",
      "setup/presolve",        "solve",
      "solve/IP iteration",    "solve/IP iteration/kkt solve",
      "solve/IP iteration/kkt update", "solve/IP iteration/scale cones",
      "solve/default start"};
  EXPECT_EQ(timer_paths(timer_tree_text(*solver.timers)), after_solve);
  EXPECT_EQ(solver.timers->running_depth(), 0u);
  ASSERT_TRUE(solver.timers->timer_elapsed("solve").has_value());
  EXPECT_FALSE(solver.timers->timer_elapsed("IP iteration").has_value());

  // A warm start from the optimum stops at iteration 0: the reset dropped the last solve's
  // default start and step timers, and none ran this time.
  solver.warm_start_ready = true;
  solve_ipm(solver);
  EXPECT_EQ(solver.info.iterations, 0u);
  EXPECT_EQ(timer_paths(timer_tree_text(*solver.timers)),
            (std::vector<std::string>{"post-process", "setup", "setup/equilibration", "setup/kktinit",
                                      "setup/presolve", "solve", "solve/IP iteration"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, FailingSinkSolve,
                         ::testing::Values(StringSink::FailMode::ReturnFalse, StringSink::FailMode::Throw),
                         [](const auto& p) {
                           return p.param == StringSink::FailMode::Throw ? "throw" : "return_false";
                         });

}  // namespace
}  // namespace quorix::solver
