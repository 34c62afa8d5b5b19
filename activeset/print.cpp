// activeset/print.cpp — the active-set solver's text: banner, iteration log and summary, written to
// the process's standard output.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>

#include "activeset/active_set_solver.hpp"
#include "activeset/fan_out.hpp"
#include "activeset/status.hpp"
#include "core/format.hpp"

namespace quorix::activeset {

namespace {

// Writes the bytes as they are, with no format string, so a '%' in the text is never read as a
// conversion.
void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Exponent notation as C's "%.{precision}e" writes it: signed exponent of at least two digits.
std::string exp_c(double v, int precision) {
  std::string t = fmt_exp(v, precision);
  const std::size_t e = t.find('e');
  if (e == std::string::npos) return t;  // inf, NaN
  std::string digits = t.substr(e + 1);
  char sign = '+';
  if (!digits.empty() && digits[0] == '-') {
    sign = '-';
    digits.erase(0, 1);
  }
  // A one-digit exponent is padded to two digits after its sign, so "1.0e5" becomes "1.0e+05" and
  // "1.0e-7" becomes "1.0e-07".
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return t.substr(0, e + 1) + sign + digits;
}

}  // namespace

void ActiveSetSolver::print_banner() const {
  std::string t;
  t += "┌───────────────────────────────────────────────────────────┐\n";
  t += "│        Quorix  ─  Active-Set QP Solver (CPU)              │\n";
  t += "└───────────────────────────────────────────────────────────┘\n";
  // The batch line appears only when more than one problem is solved at once.
  if (batch_size > 1) t += "\nbatch size: " + std::to_string(batch_size) + "\n";
  t += "\nproblem:\n";
  t += "  variables     = " + std::to_string(n) + "\n";
  t += "  constraints   = " + std::to_string(m) + "\n";
  t += "  nnz(P)        = " + std::to_string(nnz_P) + "\n";
  t += "  nnz(A)        = " + std::to_string(nnz_A) + "\n";
  // The cone total is the zero rows plus the nonnegative rows, and each kind is then listed only
  // when it has rows.
  t += "  cones (total) = " + std::to_string(num_zero + num_nonneg) + "\n";
  if (num_zero > 0) t += "          Zero : " + std::to_string(num_zero) + "\n";
  if (num_nonneg > 0) t += "    Nonnegative : " + std::to_string(num_nonneg) + "\n";
  t += "\nsettings:\n";
  t += "  linear algebra: dense\n";
  t += "  max iter = " + std::to_string(settings.iter_limit) + ", primal_tol = " + exp_c(settings.primal_tol, 1) +
       ", dual_tol = " + exp_c(settings.dual_tol, 1) + "\n";
  // The thread count is the one fan_out_thread_count gives for this batch size.
  t += "  parallelism: " + std::to_string(fan_out_thread_count(batch_size)) + " threads (std::thread)\n";
  if (enable_grad_) {
    t += "  differentiation: ";
    // Only smoothed == 1 selects the smoothed mode, with μ in exponent form; any other value
    // prints "exact".
    t += settings.smoothed == 1 ? "smoothed (μ=" + exp_c(settings.diff_smoothing_mu, 1) + ")" : std::string("exact");
    t += "\n";
  }
  t += "\n";
  write(t);
}

void ActiveSetSolver::print_solve_start() const {
  // A single problem gets the column header that print_iteration's rows fill, and a batch gets
  // only a one-line count instead.
  if (batch_size == 1) {
    write("iter  active        fval   changes\n───────────────────────────────────────\n");
  } else {
    write("solving " + std::to_string(batch_size) + " problems...\n");
  }
}

void ActiveSetSolver::print_iteration(std::int32_t iteration, std::int32_t n_active, std::int32_t added,
                                      std::int32_t dropped, void*, double fval) {
  // The fields have widths 4, 8 and 12 under the header's columns. An fval at or below zero, or
  // NaN, fails the test and prints "---".
  std::string t = pad_left(std::to_string(iteration), 4) + pad_left(std::to_string(n_active), 8) + "  " +
                  pad_left(fval > 0.0 ? exp_c(fval, 3) : std::string("---"), 12);
  // The changes column is written only when rows were added or dropped. For example, added 2 and
  // dropped 1 gives "   +2 -1", and dropped 3 alone gives "   -3".
  if (added > 0 || dropped > 0) {
    t += "   ";
    if (added > 0) t.append("+").append(std::to_string(added));
    if (added > 0 && dropped > 0) t += " ";
    if (dropped > 0) t.append("-").append(std::to_string(dropped));
  }
  write(t + "\n");
}

void ActiveSetSolver::print_summary() const {
  std::string t = "─────────────────────────────────────────────────────────────\n";
  // solve_time is scaled by 1000 for the "ms" label. Throughput is shown only for a batch with
  // positive time: 100 problems in 0.5 gives 200 solves/s.
  t += "  solve time    = " + fmt_fixed(solve_time * 1000.0, 4) + " ms";
  if (batch_size > 1 && solve_time > 0.0) {
    t += "  (" + fmt_fixed(static_cast<double>(batch_size) / solve_time, 0) + " solves/s)";
  }
  t += "\n";
  // An empty batch has no iterations to average.
  const double total = std::accumulate(iterations.begin(), iterations.end(), 0.0);
  // The mean divides by batch_size, not by the number of entries in iterations.
  const double mean = batch_size > 0 ? total / static_cast<double>(batch_size) : 0.0;
  const std::int32_t most = iterations.empty() ? 0 : *std::max_element(iterations.begin(), iterations.end());
  t += "  iterations    = " + fmt_fixed(mean, 1) + " avg, " + std::to_string(most) + " max\n";
  const auto count = [&](std::int32_t code) { return std::count(status.begin(), status.end(), code); };
  const auto solved = count(ActiveSetStatus::Solved), infeasible = count(ActiveSetStatus::PrimalInfeasible),
             max_iter = count(ActiveSetStatus::MaxIterations);
  // Any status other than the three counted is reported as an error. For example, 10 statuses with
  // 7 solved and 1 infeasible give "7 solved, 1 infeasible, 2 error", and the solved count is
  // printed even when it is 0.
  const auto other = static_cast<std::ptrdiff_t>(status.size()) - solved - infeasible - max_iter;
  t += "  status        = " + std::to_string(solved) + " solved";
  if (infeasible > 0) t += ", " + std::to_string(infeasible) + " infeasible";
  if (max_iter > 0) t += ", " + std::to_string(max_iter) + " max_iter";
  if (other > 0) t += ", " + std::to_string(other) + " error";
  t += "\n";
  write(t);
  std::fflush(stdout);
}

}  // namespace quorix::activeset
