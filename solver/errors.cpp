/*
 * Builds and renders the solver's construction errors and holds the process-wide infinity bound.
 * Overloaded merges a set of lambdas into one visitor, so each std::visit below names a text for
 * every alternative. to_string gives the user text, and to_debug_string gives the variant name
 * with its payload; the SolverError forms hand the settings kind to the SettingsErrorKind
 * overloads. The bound lives in one atomic that get_infinity reads and that only set_infinity,
 * after checking the value, or reset_infinity replace. fmt_vector_abbreviated shortens long
 * vectors for record texts.
 */
#include "solver/errors.hpp"

#include <atomic>
#include <cmath>

#include "core/format.hpp"

namespace quorix::solver {
namespace {

// Inherits every lambda and brings each operator() into scope, so std::visit resolves to the
// lambda whose parameter matches the held alternative. An alternative with no lambda is a compile
// error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide, so that Overloaded{lambda, ...} can be written without template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Read by every solve, on any worker thread; written only from the binding layer. A plain atomic
// load/store is all the consistency needed: each solve reads the bound once per use.
constinit std::atomic<double> g_infinity{kDefaultInfinity};

}  // namespace

Unexpected<SolverError> bad_input_data(std::string message) {
  // The refusal field keeps its default, None.
  return Unexpected<SolverError>(SolverError{BadInputData{std::move(message)}});
}

Unexpected<SolverError> bad_field_value(std::string key) {
  return Unexpected<SolverError>(SolverError{SettingsError{BadFieldValue{std::move(key)}}});
}

std::string to_string(const SettingsErrorKind& kind) {
  return std::visit(
      Overloaded{
          [](const BadFieldValue& e) { return "Bad value for field \"" + e.key + "\""; },
          [](const ImmutableSetting& e) { return "Attempt to modify immutable setting \"" + e.key + "\""; },
          [](const LinearSolverProblem& e) { return "Problem with " + e.solver + " solver (" + e.problem + ")"; },
      },
      kind);
}

std::string to_string(const SolverError& error) {
  return std::visit(Overloaded{
                        [](const BadInputData& e) { return "Bad input data: " + e.message; },
                        [](const SettingsError& e) { return "Bad settings: " + to_string(e.kind); },
                        [](const IoError& e) { return "I/O error: " + e.message; },
                    },
                    error.value);
}

std::string to_debug_string(const SettingsErrorKind& kind) {
  return std::visit(Overloaded{
                        [](const BadFieldValue& e) { return "BadFieldValue(" + fmt_debug_string(e.key) + ")"; },
                        [](const ImmutableSetting& e) {
                          return "ImmutableSetting(" + fmt_debug_string(e.key) + ")";
                        },
                        [](const LinearSolverProblem& e) {
                          return "LinearSolverProblem { solver: " + fmt_debug_string(e.solver) +
                                 ", problem: " + fmt_debug_string(e.problem) + " }";
                        },
                    },
                    kind);
}

std::string to_debug_string(const SolverError& error) {
  return std::visit(Overloaded{
                        [](const BadInputData& e) { return "BadInputData(" + fmt_debug_string(e.message) + ")"; },
                        [](const SettingsError& e) { return "SettingsError(" + to_debug_string(e.kind) + ")"; },
                        [](const IoError& e) {
                          // The code and message are nested in an Os { ... } form, e.g. IoError(Os
                          // { code: 2, message: "..." }).
                          return "IoError(Os { code: " + std::to_string(e.code) +
                                 ", message: " + fmt_debug_string(e.message) + " })";
                        },
                    },
                    error.value);
}

// Relaxed ordering is enough because the bound is a single value, and no other data is published
// with it.
double get_infinity() { return g_infinity.load(std::memory_order_relaxed); }

Expected<void, std::string> set_infinity(double v) {
  // `!(v > 0)` also catches NaN.
  if (!(v > 0.0)) {
    return Unexpected<std::string>("infinity bound must be a positive number, got " + fmt_display(v));
  }
  // Reached only for a positive, non-NaN v, so a rejected call leaves the previous bound in place.
  g_infinity.store(v, std::memory_order_relaxed);
  return {};
}

void reset_infinity() { g_infinity.store(kDefaultInfinity, std::memory_order_relaxed); }

std::string fmt_vector_abbreviated(std::span<const double> v) {
  // Five or fewer entries print whole. With ten entries, the first three print, then " ... (7
  // more)]"; the count is length minus 3.
  if (v.size() < 6) return fmt_debug_list(v);
  std::string out = "[";
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != 0) out += ", ";
    out += fmt_debug(v[i]);
  }
  out += " ... (" + std::to_string(v.size() - 3) + " more)]";
  return out;
}

}  // namespace quorix::solver
