// activeset/classes_py.cpp — the active-set solver's Python classes: ActiveSetSettings (one settings
// record), ActiveSetSolver (one handle of the flat interface: set-up, solves, backward passes,
// backward states) and ActiveSetBackwardState (independent copies of the states, flattenable).
// Every check runs before the native call, so a refused call leaves the solver unchanged.
#include "activeset/classes_py.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activeset/status.hpp"
#include "activeset/validate.hpp"
#include "python/args.hpp"
#include "python/box.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/pyref.hpp"
#include "solver/info.hpp"

namespace quorix::python {

using activeset::ActiveSetBackwardRecord;
using activeset::PyActiveSetBackwardState;
using activeset::PyActiveSetSettings;
using activeset::PyActiveSetSolver;

// The active-set solver reports its statuses in the interior-point solver's codes.
static_assert(activeset::ActiveSetStatus::Solved == static_cast<int>(solver::SolverStatus::Solved));
// Each assertion fails the build if the two code sets drift apart, which is what lets solve() copy
// each problem's sol.status into the result list without mapping it.
static_assert(activeset::ActiveSetStatus::PrimalInfeasible == static_cast<int>(solver::SolverStatus::PrimalInfeasible));
static_assert(activeset::ActiveSetStatus::MaxIterations == static_cast<int>(solver::SolverStatus::MaxIterations));
static_assert(activeset::ActiveSetStatus::MaxTime == static_cast<int>(solver::SolverStatus::MaxTime));
static_assert(activeset::ActiveSetStatus::NumericalError == static_cast<int>(solver::SolverStatus::NumericalError));

namespace {

using Vec = std::vector<double>;

// Sets a pending ValueError and hands back raise()'s result, so a caller can end with `return
// value_error(...)` as its own failure value.
PyObject* value_error(const std::string& msg) { return raise(PyExc_ValueError, msg); }

// "{name} has {actual} elements, expected {expected}" unless the lengths agree.
bool check_length(const char* name, std::size_t actual, std::int64_t expected) {
  // The size is compared as a signed 64-bit value because `expected` is often a product such as
  // batch_size * n or n + 1 computed in int64.
  if (static_cast<std::int64_t>(actual) == expected) return true;
  // For example, with P_values of length 6 where 12 were expected, this gives "P_values has 6
  // elements, expected 12".
  value_error(std::string(name) + " has " + std::to_string(actual) + " elements, expected " + std::to_string(expected));
  return false;
}

// A failed flat call as RuntimeError with the last-error text read on the calling thread.
struct FlatResult {
  // Native result code; ActiveSetResult::Ok means success.
  std::int32_t code = 0;
  // Copy of the last-error text, set only for a failed call whose text pointer was non-null.
  std::optional<std::string> error;
};
// The text is copied into a std::string right after the call, so the FlatResult owns it and no
// longer depends on the pointer the native side returned.
FlatResult flat_result(std::int32_t code) {
  FlatResult r{code, std::nullopt};
  if (code != activeset::ActiveSetResult::Ok) {
    if (const char* text = activeset::active_set_last_error(); text != nullptr) r.error = text;
  }
  return r;
}
// Ok returns true and leaves no Python error set. Any other code sets a RuntimeError carrying the
// captured text, or "Unknown error" when none was captured.
bool check_active_set_result(const FlatResult& r) {
  if (r.code == activeset::ActiveSetResult::Ok) return true;
  if (!r.error) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown error");
    return false;
  }
  // Decoding with "replace" turns invalid UTF-8 in the native message into replacement characters,
  // so it cannot raise UnicodeDecodeError instead of the RuntimeError.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(r.error->data(), static_cast<Py_ssize_t>(r.error->size()), "replace"));
  // If decoding itself fails, its own error stays pending and false is still returned, so callers
  // always see a set exception.
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return false;
}
// The flat call without the interpreter lock; the last error is read before it is taken back.
template <class F>
bool call_released(F&& call) {
  // Declared outside the block so the code and text survive past the point where the lock is taken
  // back.
  FlatResult r;
  {
    // The lock is dropped only for this scope. Everything the call reads must therefore be owned
    // C++ data, not Python objects.
    GilRelease nogil;
    // flat_result runs inside the released scope, straight after the call on the same thread, so
    // no other native call on this thread comes in between.
    r = flat_result(call());
  }
  // The Python exception is built only here, after the lock is held again, because
  // check_active_set_result uses the C API.
  return check_active_set_result(r);
}

// An integer outside its field (an iter_limit of 2**40 in 32 bits) raises OverflowError; its text
// gets the argument's name like the binding layer's TypeErrors ("argument '{}': {}"), since the
// text alone does not say which of eleven keywords was out of range.
void add_overflow_argument_name(const char* name) {
  // Only a pending OverflowError is rewritten. A TypeError, or no error at all, passes through
  // untouched.
  if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_OverflowError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the pending error, so the three references become owned here and are released
  // by the PyRefs below.
  PyErr_Fetch(&type, &value, &tb);
  // Normalisation makes `value` an exception instance, so str() below gives its message and not a
  // bare argument tuple.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef old_type = PyRef::steal(type), old_value = PyRef::steal(value), old_tb = PyRef::steal(tb);
  // An OverflowError without a value gets empty text, which gives "argument 'iter_limit': ".
  PyRef text = PyRef::steal(old_value ? PyObject_Str(old_value.get()) : PyUnicode_FromString(""));
  if (!text) return;  // str() failed: its error is pending
  // Sets the new error with the name in front, for example "argument 'cycle_tol': <original
  // text>". The old objects are dropped when the PyRefs go out of scope.
  PyErr_Format(PyExc_OverflowError, "argument '%s': %U", name, text.get());
}

// Runs one to_* converter and, on failure, tags the pending error with the keyword name. This lets
// the constructors report which argument was bad.
template <class T>
bool convert_arg(PyObject* obj, const char* name, bool (*convert)(PyObject*, T&), T& out) {
  if (convert(obj, out)) return true;
  // The binding layer's naming is applied first. The overflow rewrite after it acts only if the
  // pending error is still an OverflowError.
  add_argument_name(name);
  add_overflow_argument_name(name);
  return false;
}

// Takes ownership of value_new, including a null from a failed to_py, which makes this return
// false with that error pending. PyDict_SetItemString adds its own reference, and the PyRef drops
// the local one.
bool set_item(PyObject* dict, const char* key, PyObject* value_new) {
  PyRef v = PyRef::steal(value_new);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// ---- ActiveSetSettings ----

PyObject* settings_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // One slot per keyword, in the order of the list below; `given(k)` and the indices used later
    // depend on that order.
    PyObject* a[11];
    // Zero required arguments: every setting is optional, and leaving it out keeps the native
    // default.
    if (!bind_arguments("ActiveSetSettings", args, kwargs,
                        {"primal_tol", "dual_tol", "zero_tol", "pivot_tol", "progress_tol", "fval_bound", "iter_limit",
                         "time_limit", "cycle_tol", "diff_method", "diff_smoothing_mu"},
                        0, a)) {
      return nullptr;
    }
    // Passing None counts the same as leaving the keyword out, so `diff_method=None` keeps the
    // default method.
    auto given = [&](int k) { return a[k] != nullptr && a[k] != Py_None; };
    PyActiveSetSettings v;
    // The native defaults are written first, so each converter below overwrites only the fields
    // the caller gave.
    activeset::active_set_default_settings(&v.record);
    activeset::ActiveSetSettings& r = v.record;
    // The rows line up with keyword slots 0 to 5, so `floats[k]` pairs with `a[k]` in the loop
    // below.
    const std::pair<const char*, double*> floats[] = {{"primal_tol", &r.primal_tol}, {"dual_tol", &r.dual_tol},
                                                      {"zero_tol", &r.zero_tol},     {"pivot_tol", &r.pivot_tol},
                                                      {"progress_tol", &r.progress_tol}, {"fval_bound", &r.fval_bound}};
    for (int k = 0; k < 6; ++k) {
      if (given(k) && !convert_arg(a[k], floats[k].first, &to_f64, *floats[k].second)) return nullptr;
    }
    // iter_limit and cycle_tol are 32-bit fields. A value such as 2**40 fails here with an
    // OverflowError that names the argument.
    if (given(6) && !convert_arg(a[6], "iter_limit", &to_i32, r.iter_limit)) return nullptr;
    if (given(7) && !convert_arg(a[7], "time_limit", &to_f64, r.time_limit)) return nullptr;
    if (given(8) && !convert_arg(a[8], "cycle_tol", &to_i32, r.cycle_tol)) return nullptr;
    std::string method;
    // The method is converted into a local and validated only after every conversion, so a type
    // error in diff_smoothing_mu wins over a bad method string.
    if (given(9) && !convert_arg(a[9], "diff_method", &to_text, method)) return nullptr;
    // Starts from the default so `mu` is defined even when the keyword is absent. It is written
    // back only after the positivity check.
    double mu = r.diff_smoothing_mu;
    if (given(10) && !convert_arg(a[10], "diff_smoothing_mu", &to_f64, mu)) return nullptr;
    if (given(9)) {
      if (method != "exact" && method != "smoothed") {
        return value_error("Invalid diff_method '" + method + "'. Must be 'exact' or 'smoothed'.");
      }
      // "smoothed" is stored as 1 and "exact" as 0; no other string gets this far.
      r.diff_method = method == "smoothed" ? 1 : 0;
    }
    if (given(10)) {
      // NaN is refused too: the smoothed pass would divide by it.
      if (!(mu > 0.0)) return value_error("diff_smoothing_mu must be positive, got " + activeset::format_float(mu));
      r.diff_smoothing_mu = mu;
    }
    // This also covers a given +inf, which passes the `mu > 0.0` test above (inf > 0 is true) but
    // is refused here. It also checks the default value when the keyword is absent.
    if (!std::isfinite(r.diff_smoothing_mu)) {
      return value_error("diff_smoothing_mu must be finite, got " + activeset::format_float(r.diff_smoothing_mu));
    }
    // Native-side validation of the whole record. Its message becomes the ValueError text
    // unchanged.
    if (auto bad = activeset::check_settings(r)) return value_error(*bad);
    // Only a record that passed every check above reaches a new ActiveSetSettings object.
    return new_object_of_type(type, std::move(v));
  });
}

// ---- ActiveSetBackwardState ----

PyObject* new_backward_state_object(std::vector<ActiveSetBackwardRecord> records) {
  // Builds the Python object around the records. Each object owns its vectors, so it does not
  // depend on the solver that produced them.
  return new_object(PyActiveSetBackwardState{std::move(records)});
}

// The concatenated arrays of every entry, in the order of _make_backward_state_from_flat.
struct FlatState {
  // Packed factor entries followed by the diagonal entries, concatenated problem after problem.
  Vec rinv, rinv_diag;
  // use_rinv_diag and n_active get one entry per record. ws and sense get each record's whole
  // array.
  std::vector<std::int32_t> use_rinv_diag, n_active, ws, sense;
  Vec lam_star;
};
// A record left empty (a problem no solve reached) adds nothing to rinv, rinv_diag, ws, sense and
// lam_star, but still one entry to use_rinv_diag and n_active. The length checks of
// backward_with_data_flat then refuse such a state.
FlatState flatten(const std::vector<ActiveSetBackwardRecord>& records) {
  FlatState f;
  for (const ActiveSetBackwardRecord& e : records) {
    f.rinv.insert(f.rinv.end(), e.rinv.begin(), e.rinv.end());
    f.rinv_diag.insert(f.rinv_diag.end(), e.rinv_diag.begin(), e.rinv_diag.end());
    f.use_rinv_diag.push_back(e.use_rinv_diag ? 1 : 0);
    f.n_active.push_back(e.n_active);
    f.ws.insert(f.ws.end(), e.ws.begin(), e.ws.end());
    f.sense.insert(f.sense.end(), e.sense.begin(), e.sense.end());
    f.lam_star.insert(f.lam_star.end(), e.lam_star.begin(), e.lam_star.end());
  }
  return f;
}

// The keys are the parameters of _make_backward_state_from_flat without the "state_" prefix and
// "_flat" suffix, so the dict can be fed back to rebuild an equal state.
PyObject* backward_state_to_flat_dict(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyActiveSetBackwardState>::take(self);
    if (!view) return nullptr;
    const FlatState f = flatten(view->records);
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    // The first failing conversion or insertion stops the chain. The half-filled dict is then
    // released by its PyRef and the pending error is returned.
    if (!set_item(d.get(), "rinv", to_py(f.rinv)) || !set_item(d.get(), "rinv_diag", to_py(f.rinv_diag)) ||
        !set_item(d.get(), "use_rinv_diag", to_py(f.use_rinv_diag)) ||
        !set_item(d.get(), "n_active", to_py(f.n_active)) || !set_item(d.get(), "ws", to_py(f.ws)) ||
        !set_item(d.get(), "sense", to_py(f.sense)) || !set_item(d.get(), "lam_star", to_py(f.lam_star))) {
      return nullptr;
    }
    return d.release();
  });
}

// ---- ActiveSetSolver ----

// None or absent: no record; an ActiveSetSettings: a pointer to its record, borrowed for the call.
bool extract_active_set_settings(PyObject* obj, Shared<PyActiveSetSettings>& borrow,
                                 const activeset::ActiveSetSettings*& out) {
  // Reset first, so `out` is null on every path that gives no record, including failure.
  out = nullptr;
  // nullptr means the keyword was not passed at all.
  if (obj == nullptr || obj == Py_None) return true;
  // `borrow` is the caller's object, so the record stays reachable for as long as the caller keeps
  // `borrow`, which in solver_new covers the native create call.
  borrow = Shared<PyActiveSetSettings>::take(obj);
  // If the object cannot be taken as ActiveSetSettings, the pending error is tagged with
  // "settings".
  if (!borrow) {
    add_argument_name("settings");
    return false;
  }
  out = &borrow->record;
  return true;
}

PyObject* solver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Fourteen keyword slots; the first eleven, up to num_nonneg_cones, are required.
    PyObject* a[14];
    if (!bind_arguments("ActiveSetSolver", args, kwargs,
                        {"n", "m", "batch_size", "P_row_offsets", "P_col_indices", "nnz_P", "A_row_offsets",
                         "A_col_indices", "nnz_A", "num_zero_cones", "num_nonneg_cones", "settings", "enable_grad",
                         "verbose"},
                        11, a)) {
      return nullptr;
    }
    // The sizes are held as signed 64-bit values so negative inputs convert and reach check_sizes,
    // where they get its message.
    std::int64_t n = 0, m = 0, batch = 0, nnz_P = 0, nnz_A = 0, num_zero = 0, num_nonneg = 0;
    std::vector<std::int64_t> Pro, Pci, Aro, Aci;
    if (!convert_arg(a[0], "n", &to_i64, n) || !convert_arg(a[1], "m", &to_i64, m) ||
        !convert_arg(a[2], "batch_size", &to_i64, batch) || !convert_arg(a[3], "P_row_offsets", &to_i64_list, Pro) ||
        !convert_arg(a[4], "P_col_indices", &to_i64_list, Pci) || !convert_arg(a[5], "nnz_P", &to_i64, nnz_P) ||
        !convert_arg(a[6], "A_row_offsets", &to_i64_list, Aro) ||
        !convert_arg(a[7], "A_col_indices", &to_i64_list, Aci) || !convert_arg(a[8], "nnz_A", &to_i64, nnz_A) ||
        !convert_arg(a[9], "num_zero_cones", &to_i64, num_zero) ||
        !convert_arg(a[10], "num_nonneg_cones", &to_i64, num_nonneg)) {
      return nullptr;
    }
    Shared<PyActiveSetSettings> settings_borrow;
    const activeset::ActiveSetSettings* settings = nullptr;
    if (!extract_active_set_settings(a[11], settings_borrow, settings)) return nullptr;
    bool enable_grad = false, verbose = false;
    // An absent enable_grad or verbose keeps false.
    if (a[12] != nullptr && !convert_arg(a[12], "enable_grad", &to_bool, enable_grad)) return nullptr;
    if (a[13] != nullptr && !convert_arg(a[13], "verbose", &to_bool, verbose)) return nullptr;
    // Sizes and patterns are checked before the native side sizes or indexes anything by them.
    if (auto bad = activeset::check_sizes(n, m, batch, nnz_P, nnz_A)) return value_error(*bad);
    // The row offsets follow the CSR layout, one more than the row count. For example, n = 3 needs
    // 4 P offsets, and nnz_P must equal the number of column indices.
    if (!check_length("P_row_offsets", Pro.size(), n + 1) || !check_length("P_col_indices", Pci.size(), nnz_P) ||
        !check_length("A_row_offsets", Aro.size(), m + 1) || !check_length("A_col_indices", Aci.size(), nnz_A)) {
      return nullptr;
    }
    // P is checked as an n×n pattern and A as m×n, against the lengths already confirmed above.
    if (auto bad = activeset::check_pattern("P", n, n, Pro.data(), Pci.data(), nnz_P)) return value_error(*bad);
    if (auto bad = activeset::check_pattern("A", m, n, Aro.data(), Aci.data(), nnz_A)) return value_error(*bad);
    if (auto bad = activeset::check_cone_counts(num_zero, num_nonneg)) return value_error(*bad);
    // Lives until the lambda returns, so the pointer taken below stays valid through
    // active_set_create.
    activeset::ActiveSetSettings defaults{};
    if (settings == nullptr) settings = activeset::active_set_default_settings(&defaults);
    activeset::ActiveSetHandle native;
    // These casts to unsigned come only after the size and pattern checks.
    const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    const FlatResult r = flat_result(activeset::active_set_create(
        &native.handle, u(n), u(m), u(batch), Pro.data(), Pci.data(), u(nnz_P), Aro.data(), Aci.data(), u(nnz_A),
        u(num_zero), u(num_nonneg), settings, enable_grad ? 1 : 0, verbose ? 1 : 0));
    if (!check_active_set_result(r)) return nullptr;
    // The sizes are kept on the handle so setup, solve and the backward passes can check buffer
    // lengths without asking the native solver.
    native.n = n;
    native.m = m;
    native.batch_size = batch;
    native.nnz_P = nnz_P;
    native.nnz_A = nnz_A;
    // A failed allocation drops the value, whose handle record destroys the native solver.
    return new_object_of_type(type, PyActiveSetSolver{std::move(native), n, m, batch});
  });
}

// A float64 buffer argument; its conversion error ("Expected float64 buffer") names the argument,
// as every other conversion error of these classes.
std::optional<Vec> read_buffer(PyObject* obj, const char* name) { return read_float64_buffer(obj, name); }

// An upstream gradient with a NaN or an infinity gives no gradient: refused, as the batch engine's
// backward passes refuse it ("Bad input data: upstream gradient dx[4] is NaN; ...").
bool check_finite_upstream(const Vec& v, const char* name) {
  // `fault` describes the first offending entry, such as "dx[4] is NaN". It is empty when every
  // entry is finite.
  auto fault = non_finite_entry(v, name);
  if (!fault) return true;
  // Raised through the solver error path, so the exception type and the "Bad input data" text
  // match those of the batch engine's backward passes.
  solver_error_to_pyerr(
      solver::bad_input_data("upstream gradient " + *fault + "; upstream gradients must be finite").error);
  return false;
}

// A C-contiguous buffer of format exactly "d", read in place (no copy) while the object lives and
// the interpreter lock is held; TypeError "Expected float64 buffer" like read_buffer.
class Float64View {
 public:
  Float64View() = default;
  // Not copyable, because two copies would both release the same Py_buffer.
  Float64View(const Float64View&) = delete;
  Float64View& operator=(const Float64View&) = delete;
  ~Float64View() {
    // A buffer is released only if open() succeeded. A view never opened, or one that failed to
    // open, releases nothing.
    if (held_) PyBuffer_Release(&view_);
  }
  bool open(PyObject* obj, const char* name) {
    held_ = open_float64_buffer(obj, view_, name);
    return held_;
  }
  const double* data() const { return static_cast<const double*>(view_.buf); }
  // `len` is in bytes. A 96-byte buffer, for example, holds 96 / 8 = 12 doubles.
  std::size_t size() const { return static_cast<std::size_t>(view_.len) / sizeof(double); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

PyObject* solver_setup(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    // All three arguments are required; unlike backward_with_data_flat, `shared` has no default
    // here.
    if (!bind_arguments("setup", args, kwargs, {"P_values", "A_values", "shared"}, 3, a)) return nullptr;
    auto slot = Exclusive<PyActiveSetSolver>::take(self);
    if (!slot) return nullptr;
    bool shared = false;
    // `shared` is converted before the buffers are opened because it decides the expected lengths
    // below.
    if (!convert_arg(a[2], "shared", &to_bool, shared)) return nullptr;
    // Read in place: the call keeps the interpreter lock, so nothing changes the arrays meanwhile.
    Float64View P_view, A_view;
    if (!P_view.open(a[0], "P_values") || !A_view.open(a[1], "A_values")) return nullptr;
    const Float64View *P = &P_view, *A = &A_view;
    const activeset::ActiveSetHandle& h = slot->native;
    // With shared, one copy of the values serves every problem; otherwise each problem has its
    // own. For batch 4 and nnz_P 5, that means 5 or 20 values.
    if (!check_length("P_values", P->size(), shared ? h.nnz_P : h.batch_size * h.nnz_P) ||
        !check_length("A_values", A->size(), shared ? h.nnz_A : h.batch_size * h.nnz_A)) {
      return nullptr;
    }
    // The native setup runs with the lock held, since it reads the Python buffers in place and not
    // through copies.
    if (!check_active_set_result(flat_result(activeset::active_set_setup(h.handle, P->data(), A->data(), shared ? 1 : 0)))) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* solver_solve(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    // q and b are required; the three warm arrays are optional.
    if (!bind_arguments("solve", args, kwargs, {"q", "b", "warm_x", "warm_z", "warm_s"}, 2, a)) return nullptr;
    auto slot = Exclusive<PyActiveSetSolver>::take(self);
    if (!slot) return nullptr;
    const activeset::ActiveSetHandle& h = slot->native;
    auto q = read_buffer(a[0], "q");
    if (!q) return nullptr;
    auto b = read_buffer(a[1], "b");
    if (!b) return nullptr;
    // q holds batch_size blocks of n and b holds blocks of m, laid out problem after problem.
    if (!check_length("q", q->size(), h.batch_size * h.n) || !check_length("b", b->size(), h.batch_size * h.m)) {
      return nullptr;
    }
    auto given = [&](int k) { return a[k] != nullptr && a[k] != Py_None; };
    // Each warm array given is read and its length checked, also when the other two are missing
    // (the solve is then cold): a wrong length is a mistake whatever the solve makes of the array.
    std::optional<Vec> warm[3];
    const char* warm_names[3] = {"warm_x", "warm_z", "warm_s"};
    for (int k = 0; k < 3; ++k) {
      if (!given(k + 2)) continue;
      warm[k] = read_buffer(a[k + 2], warm_names[k]);
      if (!warm[k]) return nullptr;
      // warm_x must match q's length (batch_size * n); warm_z and warm_s must match b's length
      // (batch_size * m).
      const std::size_t want = k == 0 ? q->size() : b->size();
      if (warm[k]->size() != want) {
        return value_error(std::string("warm start arrays have wrong dimensions: ") + warm_names[k] + " has " +
                           std::to_string(warm[k]->size()) + " elements, expected " + std::to_string(want));
      }
    }
    // The warm start is used only when all three arrays are given. With one or two given, they are
    // checked above but the solve is cold.
    if (warm[0] && warm[1] && warm[2]) {
      const Vec *wx = &*warm[0], *wz = &*warm[1], *ws = &*warm[2];
      if (!call_released([&] {
            return activeset::active_set_solve_warm_start(h.handle, q->data(), b->data(), wx->data(), wz->data(),
                                                          ws->data());
          })) {
        return nullptr;
      }
    } else if (!call_released([&] { return activeset::active_set_solve(h.handle, q->data(), b->data()); })) {
      return nullptr;
    }
    double solve_time = 0.0;
    // If the solve time cannot be read, it is reported as 0.0 and no error is raised.
    if (activeset::active_set_get_solve_time(h.handle, &solve_time) != activeset::ActiveSetResult::Ok) solve_time = 0.0;
    const auto n = static_cast<std::size_t>(h.n), m = static_cast<std::size_t>(h.m);
    Vec x, z, s, obj;
    std::vector<std::int32_t> status, iterations;
    // Each problem's solution is fetched in turn. Its n entries of x and m entries each of z and s
    // are appended, so problem k's x starts at k * n.
    for (std::int64_t k = 0; k < h.batch_size; ++k) {
      activeset::ActiveSetSolution sol{};
      if (!check_active_set_result(flat_result(activeset::active_set_get_solution(h.handle, k, &sol)))) return nullptr;
      x.insert(x.end(), sol.x, sol.x + n);
      z.insert(z.end(), sol.z, sol.z + m);
      s.insert(s.end(), sol.s, sol.s + m);
      status.push_back(sol.status);
      obj.push_back(sol.obj_val);
      iterations.push_back(sol.iterations);
    }
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !set_item(d.get(), "x", to_py(x)) || !set_item(d.get(), "z", to_py(z)) ||
        !set_item(d.get(), "s", to_py(s)) || !set_item(d.get(), "status", to_py(status)) ||
        !set_item(d.get(), "obj_val", to_py(obj)) || !set_item(d.get(), "dual_obj_val", to_py(obj)) ||
        !set_item(d.get(), "iterations", to_py(iterations)) || !set_item(d.get(), "construction_time", to_py(0.0)) ||
        !set_item(d.get(), "setup_time", to_py(0.0)) || !set_item(d.get(), "solve_time", to_py(solve_time))) {
      return nullptr;
    }
    return d.release();
  });
}

// The gradients dict of the last backward call, problem after problem. The lists are built straight
// from the native arrays: a large batch has millions of entries, and a copy of them first costs more
// than the threads of the backward pass save.
PyObject* gradients_dict(const activeset::ActiveSetHandle& h) {
  // Every problem's gradients are fetched before any list is built, so a failure on any problem
  // returns before Python objects are made.
  std::vector<activeset::ActiveSetGradients> grads(static_cast<std::size_t>(h.batch_size));
  for (std::int64_t k = 0; k < h.batch_size; ++k) {
    if (!check_active_set_result(
            flat_result(activeset::active_set_get_gradients(h.handle, k, &grads[static_cast<std::size_t>(k)])))) {
      return nullptr;
    }
  }
  // One list of `per_problem` entries of every problem's array `field`, in batch order.
  const auto concatenated = [&](const double* activeset::ActiveSetGradients::*field, std::int64_t per_problem) {
    // The list is allocated at its final size B * per_problem and filled by position.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(h.batch_size * per_problem)));
    if (!list) return list;
    Py_ssize_t at = 0;
    for (const activeset::ActiveSetGradients& g : grads) {
      const double* values = g.*field;
      for (std::int64_t k = 0; k < per_problem; ++k) {
        PyObject* item = PyFloat_FromDouble(values[k]);
        // On failure the half-filled list is dropped. Slots not yet filled are still NULL, which
        // list deallocation allows.
        if (item == nullptr) return PyRef{};
        PyList_SetItem(list.get(), at++, item);  // steals item
      }
    }
    return list;
  };
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // The lengths per problem are nnz_P, nnz_A, n and m. For example, with B = 2 and n = 3, dq has 6
  // entries and problem 1 fills indices 3 to 5. dP_values has B * nnz_P entries even after a
  // shared setup.
  const std::pair<const char*, std::pair<const double* activeset::ActiveSetGradients::*, std::int64_t>> lists[] = {
      {"dP_values", {&activeset::ActiveSetGradients::dP_values, h.nnz_P}},
      {"dA_values", {&activeset::ActiveSetGradients::dA_values, h.nnz_A}},
      {"dq", {&activeset::ActiveSetGradients::dq, h.n}},
      {"db", {&activeset::ActiveSetGradients::db, h.m}}};
  for (const auto& [key, source] : lists) {
    PyRef list = concatenated(source.first, source.second);
    if (!list || PyDict_SetItemString(d.get(), key, list.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* solver_backward(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    // All three are required and bound in the order dx, dz, ds.
    if (!bind_arguments("backward", args, kwargs, {"dx", "dz", "ds"}, 3, a)) return nullptr;
    auto slot = Exclusive<PyActiveSetSolver>::take(self);
    if (!slot) return nullptr;
    const activeset::ActiveSetHandle& h = slot->native;
    auto dx = read_buffer(a[0], "dx");
    if (!dx) return nullptr;
    auto dz = read_buffer(a[1], "dz");
    if (!dz) return nullptr;
    auto ds = read_buffer(a[2], "ds");
    if (!ds) return nullptr;
    // ds is compared with dz's actual size, which the preceding check has already tied to
    // batch_size * m.
    if (!check_length("dx", dx->size(), h.batch_size * h.n) || !check_length("dz", dz->size(), h.batch_size * h.m) ||
        !check_length("ds", ds->size(), static_cast<std::int64_t>(dz->size()))) {
      return nullptr;
    }
    // Finiteness is checked only after the lengths, so a wrong length is reported first.
    if (!check_finite_upstream(*dx, "dx") || !check_finite_upstream(*dz, "dz") || !check_finite_upstream(*ds, "ds")) {
      return nullptr;
    }
    if (!call_released([&] { return activeset::active_set_backward(h.handle, dx->data(), dz->data(), ds->data()); })) {
      return nullptr;
    }
    // The gradients are read back from the solver after the pass, not returned by the call itself.
    return gradients_dict(h);
  });
}

// Mirrors the native check of caller-given states, so that Python sees ValueError.
bool check_states(const activeset::ActiveSetHandle& h, const std::vector<std::int32_t>& n_active,
                  const std::vector<std::int32_t>& ws) {
  // Precondition: n_active has at least batch_size entries and ws at least batch_size * m. Both
  // callers check these lengths first, since problem k's ws is read from offset k * m.
  for (std::int64_t k = 0; k < h.batch_size; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (auto bad = activeset::check_backward_state(k, h.n, h.m, n_active[i], ws.data() + i * static_cast<std::size_t>(h.m))) {
      value_error(*bad);
      return false;
    }
  }
  return true;
}

// Names in the Python argument order (dx, ds, dz); read_buffer uses them to tag conversion errors,
// so array k is named kFlatNames[k].
constexpr const char* kFlatNames[] = {"dx_flat", "ds_flat", "dz_flat", "P_values_flat", "A_values_flat",
                                      "q_flat",  "b_flat",  "x_flat",  "z_flat",        "s_flat"};

PyObject* solver_backward_with_data_flat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Twelve slots; everything up to backward_state is required, and `shared` defaults to true,
    // unlike setup.
    PyObject* a[12];
    if (!bind_arguments("backward_with_data_flat", args, kwargs,
                        {"dx_flat", "ds_flat", "dz_flat", "P_values_flat", "A_values_flat", "q_flat", "b_flat",
                         "x_flat", "z_flat", "s_flat", "backward_state", "shared"},
                        11, a)) {
      return nullptr;
    }
    auto slot = Exclusive<PyActiveSetSolver>::take(self);
    if (!slot) return nullptr;
    const activeset::ActiveSetHandle& h = slot->native;
    // The state is taken before any array is read, so a wrong object type is reported before any
    // buffer error.
    auto state = Shared<PyActiveSetBackwardState>::take(a[10]);
    if (!state) {
      add_argument_name("backward_state");
      return nullptr;
    }
    bool shared = true;
    if (a[11] != nullptr && !convert_arg(a[11], "shared", &to_bool, shared)) return nullptr;
    std::vector<Vec> arrays;
    // The ten arrays are read in argument order. The first conversion error stops the call, before
    // any length is checked.
    for (int k = 0; k < 10; ++k) {
      auto v = read_buffer(a[k], kFlatNames[k]);
      if (!v) return nullptr;
      arrays.push_back(std::move(*v));
    }
    // Checked before flattening, so a state from a solver with another batch size gets a count
    // message, not a length one.
    if (static_cast<std::int64_t>(state->records.size()) != h.batch_size) {
      return value_error("backward_state has " + std::to_string(state->records.size()) +
                         " batch elements, expected " + std::to_string(h.batch_size));
    }
    const FlatState f = flatten(state->records);
    const std::int64_t B = h.batch_size, n = h.n, m = h.m;
    const std::pair<const char*, std::int64_t> expected[] = {
        {"dx_flat", B * n},  {"dz_flat", B * m}, {"ds_flat", B * m},
        {"P_values_flat", shared ? h.nnz_P : B * h.nnz_P}, {"A_values_flat", shared ? h.nnz_A : B * h.nnz_A},
        {"q_flat", B * n},   {"b_flat", B * m},  {"x_flat", B * n}, {"z_flat", B * m}, {"s_flat", B * m}};
    // Argument order is dx, ds, dz: the table above names them in the order of their checks.
    const int order[] = {0, 2, 1, 3, 4, 5, 6, 7, 8, 9};
    // `order` maps table rows to argument positions. Row 1 (dz_flat) reads arrays[2] and row 2
    // (ds_flat) reads arrays[1].
    for (int k = 0; k < 10; ++k) {
      if (!check_length(expected[k].first, arrays[static_cast<std::size_t>(order[k])].size(), expected[k].second)) {
        return nullptr;
      }
    }
    // Each problem's rinv is a packed triangle of n(n+1)/2 entries. With n = 3 and B = 2 that is
    // 12. A state holding an empty entry for an unsolved problem fails here.
    if (!check_length("state_rinv_flat", f.rinv.size(), B * n * (n + 1) / 2) ||
        !check_length("state_rinv_diag_flat", f.rinv_diag.size(), B * n) ||
        !check_length("state_use_rinv_diag_flat", f.use_rinv_diag.size(), B) ||
        !check_length("state_n_active_flat", f.n_active.size(), B) ||
        !check_length("state_ws_flat", f.ws.size(), B * m) || !check_length("state_sense_flat", f.sense.size(), B * m) ||
        !check_length("state_lam_star_flat", f.lam_star.size(), B * m)) {
      return nullptr;
    }
    // The state contents are checked only after the lengths, because check_states indexes ws by
    // problem.
    if (!check_states(h, f.n_active, f.ws)) return nullptr;
    const Vec &dx = arrays[0], &ds = arrays[1], &dz = arrays[2];
    if (!check_finite_upstream(dx, "dx_flat") || !check_finite_upstream(ds, "ds_flat") ||
        !check_finite_upstream(dz, "dz_flat")) {
      return nullptr;
    }
    // The native call takes the upstream arrays as dx, dz, ds, not the Python order dx, ds, dz;
    // the references above sort that out.
    if (!call_released([&] {
          return activeset::active_set_backward_with_data(
              h.handle, dx.data(), dz.data(), ds.data(), arrays[3].data(), arrays[4].data(), shared ? 1 : 0,
              arrays[5].data(), arrays[6].data(), arrays[7].data(), arrays[8].data(), arrays[9].data(), f.rinv.data(),
              f.rinv_diag.data(), f.use_rinv_diag.data(), f.n_active.data(), f.ws.data(), f.sense.data(),
              f.lam_star.data());
        })) {
      return nullptr;
    }
    return gradients_dict(h);
  });
}

// The native arrays are copied into owned records, so later solves or setups on this solver do not
// change the returned state.
PyObject* solver_get_backward_state(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Only shared access is taken here, as in _make_backward_state_from_flat, while the other
    // methods take the solver exclusively.
    auto view = Shared<PyActiveSetSolver>::take(self);
    if (!view) return nullptr;
    const activeset::ActiveSetHandle& h = view->native;
    const auto n = static_cast<std::size_t>(h.n), m = static_cast<std::size_t>(h.m);
    std::vector<ActiveSetBackwardRecord> records;
    for (std::int64_t k = 0; k < h.batch_size; ++k) {
      activeset::ActiveSetBackwardStateView st{};
      if (!check_active_set_result(flat_result(activeset::active_set_get_backward_state(h.handle, k, &st)))) {
        return nullptr;
      }
      // A problem no solve has reached has an empty state (null pointers): its entry stays empty.
      ActiveSetBackwardRecord e;
      // The factor is stored packed: n(n+1)/2 entries, so n = 4 gives 10.
      if (st.rinv != nullptr) e.rinv.assign(st.rinv, st.rinv + n * (n + 1) / 2);
      if (st.rinv_diag != nullptr) e.rinv_diag.assign(st.rinv_diag, st.rinv_diag + n);
      if (st.ws != nullptr) e.ws.assign(st.ws, st.ws + m);
      if (st.sense != nullptr) e.sense.assign(st.sense, st.sense + m);
      if (st.lam_star != nullptr) e.lam_star.assign(st.lam_star, st.lam_star + m);
      // n_active and use_rinv_diag are copied even when the arrays are null, so an unsolved
      // problem still gets both scalars.
      e.n_active = st.n_active;
      e.use_rinv_diag = st.use_rinv_diag != 0;
      records.push_back(std::move(e));
    }
    return new_backward_state_object(std::move(records));
  });
}

PyObject* solver_make_backward_state_from_flat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[7];
    // All seven arrays are required. They use the key order that _to_flat_dict produces.
    if (!bind_arguments("_make_backward_state_from_flat", args, kwargs,
                        {"state_rinv_flat", "state_rinv_diag_flat", "state_use_rinv_diag_flat", "state_n_active_flat",
                         "state_ws_flat", "state_sense_flat", "state_lam_star_flat"},
                        7, a)) {
      return nullptr;
    }
    auto view = Shared<PyActiveSetSolver>::take(self);
    if (!view) return nullptr;
    const activeset::ActiveSetHandle& h = view->native;
    auto rinv = read_buffer(a[0], "state_rinv_flat");
    if (!rinv) return nullptr;
    auto rinv_diag = read_buffer(a[1], "state_rinv_diag_flat");
    if (!rinv_diag) return nullptr;
    std::vector<std::int32_t> use_diag, n_active, ws, sense;
    // The integer arrays go through to_i32_list, not the float64 buffer reader that rinv,
    // rinv_diag and lam_star use.
    if (!convert_arg(a[2], "state_use_rinv_diag_flat", &to_i32_list, use_diag) ||
        !convert_arg(a[3], "state_n_active_flat", &to_i32_list, n_active) ||
        !convert_arg(a[4], "state_ws_flat", &to_i32_list, ws) || !convert_arg(a[5], "state_sense_flat", &to_i32_list, sense)) {
      return nullptr;
    }
    auto lam = read_buffer(a[6], "state_lam_star_flat");
    if (!lam) return nullptr;
    const auto B = static_cast<std::size_t>(h.batch_size), n = static_cast<std::size_t>(h.n),
               m = static_cast<std::size_t>(h.m);
    const std::size_t packed = n * (n + 1) / 2;
    // One combined check with a single message that names no array. The sizes are size_t products
    // of the solver's dimensions.
    if (rinv->size() != B * packed || rinv_diag->size() != B * n || use_diag.size() != B || n_active.size() != B ||
        ws.size() != B * m || sense.size() != B * m || lam->size() != B * m) {
      return value_error("flat backward-state arrays have inconsistent dimensions");
    }
    // The same state check as backward_with_data_flat, so a state that is refused there is also
    // refused here, before it becomes an object.
    if (!check_states(h, n_active, ws)) return nullptr;
    std::vector<ActiveSetBackwardRecord> records(B);
    // Problem k owns slice [k * len, (k + 1) * len) of each array. With n = 3, problem 1's rinv is
    // entries 6 to 11.
    for (std::size_t k = 0; k < B; ++k) {
      ActiveSetBackwardRecord& e = records[k];
      e.rinv.assign(rinv->begin() + static_cast<std::ptrdiff_t>(k * packed),
                    rinv->begin() + static_cast<std::ptrdiff_t>((k + 1) * packed));
      e.rinv_diag.assign(rinv_diag->begin() + static_cast<std::ptrdiff_t>(k * n),
                         rinv_diag->begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
      e.ws.assign(ws.begin() + static_cast<std::ptrdiff_t>(k * m), ws.begin() + static_cast<std::ptrdiff_t>((k + 1) * m));
      e.sense.assign(sense.begin() + static_cast<std::ptrdiff_t>(k * m),
                     sense.begin() + static_cast<std::ptrdiff_t>((k + 1) * m));
      e.lam_star.assign(lam->begin() + static_cast<std::ptrdiff_t>(k * m),
                        lam->begin() + static_cast<std::ptrdiff_t>((k + 1) * m));
      e.n_active = n_active[k];
      e.use_rinv_diag = use_diag[k] != 0;
    }
    return new_backward_state_object(std::move(records));
  });
}

// Keyword methods have three parameters but the table stores a PyCFunction. The cast goes through
// a generic function pointer, and METH_KEYWORDS in the table tells Python to call it with three
// arguments.
PyCFunction as_cfunction(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// The table ends with a null sentinel. The METH_NOARGS entries already have the two-parameter
// PyCFunction type and need no cast.
PyMethodDef solver_methods[] = {
    {"setup", as_cfunction(&solver_setup), METH_VARARGS | METH_KEYWORDS,
     "setup($self, P_values, A_values, shared)\n--\n\nSet P and A matrix values. Pass flat contiguous f64 arrays."},
    {"solve", as_cfunction(&solver_solve), METH_VARARGS | METH_KEYWORDS,
     "solve($self, q, b, warm_x=None, warm_z=None, warm_s=None)\n--\n\nSolve the QP. Returns a dict with x, z, s, "
     "status, obj_val, etc."},
    {"backward", as_cfunction(&solver_backward), METH_VARARGS | METH_KEYWORDS,
     "backward($self, dx, dz, ds)\n--\n\nCompute backward pass from dx, dz, ds in this order: dz before ds, unlike "
     "backward_with_data_flat, DefaultSolver.backward_batch and CompiledSolver.backward_flat (dx, ds, dz). "
     "Returns a dict with dP_values, dA_values, dq, db."},
    {"backward_with_data_flat", as_cfunction(&solver_backward_with_data_flat), METH_VARARGS | METH_KEYWORDS,
     "backward_with_data_flat($self, dx_flat, ds_flat, dz_flat, P_values_flat, A_values_flat, q_flat, b_flat, "
     "x_flat, z_flat, s_flat, backward_state, shared=True)\n--\n\nGradients at the given x, z, s with the factor of P "
     "held in backward_state (get_backward_state() after a solve): P_values_flat is read only where that solve found P "
     "singular, q_flat and b_flat not at all. Returns a dict with dP_values, dA_values, dq, db."},
    {"get_backward_state", &solver_get_backward_state, METH_NOARGS, "get_backward_state($self)\n--\n\n"},
    {"_make_backward_state_from_flat", as_cfunction(&solver_make_backward_state_from_flat),
     METH_VARARGS | METH_KEYWORDS,
     "_make_backward_state_from_flat($self, state_rinv_flat, state_rinv_diag_flat, state_use_rinv_diag_flat, "
     "state_n_active_flat, state_ws_flat, state_sense_flat, state_lam_star_flat)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// _to_flat_dict is the only method of ActiveSetBackwardState listed.
PyMethodDef backward_state_methods[] = {
    {"_to_flat_dict", &backward_state_to_flat_dict, METH_NOARGS, "_to_flat_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

template <>
const ClassDef& class_def<PyActiveSetSettings>() {
  // A function-local static, built once on first use and kept for the life of the program.
  static const ClassDef def{
      "ActiveSetSettings",
      "(primal_tol=None, dual_tol=None, zero_tol=None, pivot_tol=None, progress_tol=None, fval_bound=None, "
      "iter_limit=None, time_limit=None, cycle_tol=None, diff_method=None, diff_smoothing_mu=None)",
      "Active-set solver settings exposed to Python.",
      &settings_new,
      nullptr,
      nullptr,
      {}};
  return def;
}
template <>
const ClassDef& class_def<PyActiveSetBackwardState>() {
  // No constructor is given, unlike the two other classes; the states in this file are made by
  // new_backward_state_object.
  static const ClassDef def{"ActiveSetBackwardState", nullptr, "", nullptr, nullptr, backward_state_methods, {}};
  return def;
}
template <>
const ClassDef& class_def<PyActiveSetSolver>() {
  static const ClassDef def{
      "ActiveSetSolver",
      "(n, m, batch_size, P_row_offsets, P_col_indices, nnz_P, A_row_offsets, A_col_indices, nnz_A, "
      "num_zero_cones, num_nonneg_cones, settings=None, enable_grad=False, verbose=False)",
      "Active-set QP solver exposed to Python.\n\nWraps the native dual active-set solver through its flat "
      "function interface.\n\nSupports batched solving, warm starting, and backward differentiation.\n\n"
      "Array arguments are flat, C-contiguous float64 buffers (numpy float64 arrays); a list or another\n"
      "dtype raises TypeError naming the argument. P is read from the entries its pattern holds, one\n"
      "triangle or both: each entry (r, c) also stands for (c, r), and where both are stored the later\n"
      "one in pattern order wins. A batch of more than one problem runs on min(hardware threads, batch)\n"
      "threads started per call (no num_threads; QUORIX_NUM_THREADS is not read).\n\n"
      "Statuses are SolverStatus codes. Solved is reported only for a point that passes the KKT\n"
      "conditions of the given data, each row judged in its own units, PrimalInfeasible only when a\n"
      "Farkas certificate holds in the given data (the certificate is not returned: x, z, s and\n"
      "obj_val are 0); a solve stopped by iter_limit or time_limit (read every 64 iterations) ends\n"
      "MaxIterations or MaxTime, anything else (an unbounded QP among them) NumericalError. A problem\n"
      "whose solve did not end Solved gets NaN gradients from backward(): mask by status; so does,\n"
      "with the exact method, a Solved problem with a singular P whose solution is not unique (no\n"
      "gradient exists there). A +inf entry of b on a nonnegative row is no bound.",
      &solver_new,
      nullptr,
      solver_methods,
      {}};
  return def;
}

}  // namespace quorix::python

namespace quorix::activeset {

int register_activeset_classes(PyObject* module) {
  // All three classes are registered in one call, and its result is passed straight back.
  return python::register_classes<PyActiveSetSettings, PyActiveSetBackwardState, PyActiveSetSolver>(module);
}

}  // namespace quorix::activeset
