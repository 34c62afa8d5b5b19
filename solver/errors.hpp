// solver/errors.hpp — the error value of solver construction, the process-wide infinity bound
// and the (always off) trace flag. Construction failures are returned as SolverError; the binding
// layer raises them as exceptions carrying to_string(error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.hpp"

namespace quorix::solver {

// ---- settings error kinds; text of each in to_string ----
struct BadFieldValue {     // "Bad value for field \"{key}\""
  std::string key;
};
struct ImmutableSetting {  // "Attempt to modify immutable setting \"{key}\""
  std::string key;
};
struct LinearSolverProblem {  // "Problem with {solver} solver ({problem})"
  std::string solver;
  std::string problem;
};
using SettingsErrorKind = std::variant<BadFieldValue, ImmutableSetting, LinearSolverProblem>;

// ---- solver error variants ----
// What a refusal of the backward pass rests on, set where the pass builds it: the accuracy of its
// system or face, or a reading of a row or cone the answer leaves ambiguous (which no other units of
// the same system decide either). Every other error: None. The text says the same to the caller.
enum class Refusal : std::uint8_t { None, Accuracy, Ambiguity };

struct BadInputData {   // "Bad input data: {message}"
  std::string message;
  Refusal refusal = Refusal::None;
};
struct SettingsError {  // "Bad settings: {text of kind}"
  SettingsErrorKind kind;
};
struct IoError {        // "I/O error: {message}"; code is the operating system's error number
  int code = 0;
  std::string message;
};

struct SolverError {
  std::variant<BadInputData, SettingsError, IoError> value;  // declaration order is the variant order
};

// Shorthands that build the error as the Unexpected value a constructor returns.
Unexpected<SolverError> bad_input_data(std::string message);
Unexpected<SolverError> bad_field_value(std::string key);

std::string to_string(const SettingsErrorKind& kind);  // user text, e.g. Bad value for field "tol_feas"
std::string to_string(const SolverError& error);       // user text, e.g. Bad settings: Bad value for field "tol_feas"
// Debug texts: variant name and payload, e.g. SettingsError(BadFieldValue("tol_feas")),
// BadInputData("P must be square"), LinearSolverProblem { solver: "qdldl", problem: "..." }.
std::string to_debug_string(const SettingsErrorKind& kind);
std::string to_debug_string(const SolverError& error);

// ---- infinity bound: right-hand-side entries at or beyond it count as infinite ----
inline constexpr double kDefaultInfinity = 1e20;
double get_infinity();                                  // atomic read; 1e20 until changed
// Replaces the bound. Refuses NaN and values ≤ 0 (every later presolve and clip would go wrong)
// with the message "infinity bound must be a positive number, got {v}"; the bound is then unchanged.
Expected<void, std::string> set_infinity(double v);
void reset_infinity();                                  // back to 1e20

// No diagnostic trace output exists; kept as a named constant so that the intent is visible.
constexpr bool debug_trace_enabled() { return false; }

// Text of a float vector for record texts: fewer than 6 elements "[a, b, c]" (debug float form);
// otherwise the first three and " ... (N more)]" with N = length − 3.
std::string fmt_vector_abbreviated(std::span<const double> v);

}  // namespace quorix::solver
