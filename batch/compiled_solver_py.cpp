// batch/compiled_solver_py.cpp — the Python class CompiledSolver: argument conversion, borrows,
// the interpreter lock released around every pool run, and results turned into Python objects.
// Set-up methods take the object exclusively; solves share it, so several Python threads may
// solve on one object at once (the engine keeps them apart slot by slot).
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/classes_py.hpp"
#include "batch/compiled_solver.hpp"
#include "batch/detail/numbers.hpp"
#include "batch/detail/text.hpp"
#include "python/args.hpp"
#include "python/blas_lapack.hpp"
#include "python/box.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/stdout_sink.hpp"

namespace quorix::python {

using batch::CompiledSolver;
using batch::PyBatchedSolutionFlat;
using batch::PyBatchProblem;
using batch::PyCompiledSolver;
using Lists = std::vector<std::vector<double>>;

namespace {

using batch::detail::decimal;
using batch::detail::checked_mul;
using batch::detail::length_fault;

// Casts through a plain function pointer type so that a three-argument keyword method fits the
// PyCFunction slot of a PyMethodDef; CPython calls it with three arguments because every entry
// that uses this cast carries METH_KEYWORDS.
PyCFunction as_cfunction(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ---- Argument conversions (false with the Python error set, named after the argument) ----

template <class T, class Convert>
bool arg(PyObject* obj, const char* name, T& out, Convert convert) {
  // Succeeds without touching the error state; on failure the converter has already set a Python
  // error, and add_argument_name attaches this argument's name to it.
  if (convert(obj, out)) return true;
  add_argument_name(name);
  return false;
}
bool arg_u64(PyObject* obj, const char* name, std::uint64_t& out) { return arg(obj, name, out, &to_u64); }
bool arg_f64_list(PyObject* obj, const char* name, std::vector<double>& out) {
  return arg(obj, name, out, &to_f64_list);
}
bool arg_f64_lists(PyObject* obj, const char* name, Lists& out) { return arg(obj, name, out, &to_f64_lists); }
// An omitted optional argument arrives as nullptr from bind_arguments, an explicit None as
// Py_None; both count as not given.
bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

// An optional list-of-lists argument: absent or None leaves `out` empty.
bool optional_lists(PyObject* obj, const char* name, std::optional<Lists>& out) {
  if (!given(obj)) return true;
  // The optional is engaged before conversion, so a given argument is never confused with an
  // absent one; on a failed conversion the caller returns at once and the partial contents are
  // never read.
  out.emplace();
  return arg_f64_lists(obj, name, *out);
}
// An optional float64 buffer argument; its errors name it.
bool optional_buffer(PyObject* obj, const char* name, std::optional<std::vector<double>>& out) {
  if (!given(obj)) return true;
  // read_float64_buffer yields an empty optional with the Python error set, so has_value() doubles
  // as the success flag.
  out = read_float64_buffer(obj, name);
  return out.has_value();
}

// The flat methods' leading arguments: a batch size (converted first, named "batch_size") and two
// float64 buffers, read in order.
struct FlatPair {
  // Stays 0 until converted; a failed conversion returns nullopt, so callers never see the
  // default.
  std::uint64_t batch_size = 0;
  std::vector<double> first, second;
};
std::optional<FlatPair> read_flat_pair(PyObject* first, const char* first_name, PyObject* second,
                                       const char* second_name, PyObject* batch_size) {
  FlatPair out;
  // The batch size is converted before either buffer, so a bad batch_size is reported even when a
  // buffer is also wrong.
  if (!arg_u64(batch_size, "batch_size", out.batch_size)) return std::nullopt;
  auto a = read_float64_buffer(first, first_name);
  if (!a) return std::nullopt;
  auto b = read_float64_buffer(second, second_name);
  if (!b) return std::nullopt;
  out.first = std::move(*a);
  out.second = std::move(*b);
  return out;
}

// A list argument (a list or a list subclass) of records of class Py, each converted by `make`;
// false with the Python error set (the argument error for a non-list or for the first item of
// another class).
template <class Py, class Out, class Make>
bool records_of_list(PyObject* obj, const char* name, std::vector<Out>& out, Make make) {
  // A tuple or other sequence is refused here, although the loop below only needs sequence access.
  if (!PyList_Check(obj)) {
    raise_conversion_error(obj, "PyList");
    add_argument_name(name);
    return false;
  }
  // The size is read once; the loop fetches each item by index with a new reference, so each
  // record is held while it is converted.
  const Py_ssize_t count = PyList_Size(obj);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    // The take fails either for an item of another class or for a borrow conflict; only the first
    // case gets the argument name added.
    auto record = Shared<Py>::take(item.get());
    if (!record) {
      add_argument_name(name);  // an item of another class (a borrow conflict stays as it is)
      return false;
    }
    // Records are appended in list order, so out[i] matches problems[i] on the Python side; on
    // failure, out keeps the records converted so far.
    out.push_back(make(*record));
  }
  return true;
}

// ---- Results ----

PyObject* solution_list(const std::vector<solver::DefaultSolution>& solutions) {
  // Starts empty and appends, so the result has exactly one DefaultSolution object per engine
  // solution, in batch order.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const solver::DefaultSolution& s : solutions) {
    PyRef obj = PyRef::steal(new_default_solution_object(s));
    // A failed object creation or append leaves the Python error set and returns nullptr; the list
    // is not released.
    if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
  }
  return list.release();
}

// Concatenates per-problem vectors in batch order; n and m only size the reservations. Example:
// two solutions with n = 3 give x of length 6, problem 1 at x[3..6).
PyBatchedSolutionFlat flatten(const std::vector<solver::DefaultSolution>& solutions, std::size_t n, std::size_t m) {
  PyBatchedSolutionFlat f;
  f.x.reserve(solutions.size() * n);
  f.s.reserve(solutions.size() * m);
  f.z.reserve(solutions.size() * m);
  for (const solver::DefaultSolution& s : solutions) {
    f.x.insert(f.x.end(), s.x.begin(), s.x.end());
    f.s.insert(f.s.end(), s.s.begin(), s.s.end());
    f.z.insert(f.z.end(), s.z.begin(), s.z.end());
    // z_x gets no reservation because its per-problem length is not n or m; each solution
    // contributes whatever its own z_x holds.
    f.z_x.insert(f.z_x.end(), s.z_x.begin(), s.z_x.end());
    f.status.push_back(static_cast<std::int32_t>(s.status));
    f.obj_val.push_back(s.obj_val);
    f.obj_val_dual.push_back(s.obj_val_dual);
    f.iterations.push_back(s.iterations);
  }
  // The timings come from the first solution, so `solutions` must not be empty; cs_solve_flat
  // checks for an empty result before calling this.
  f.construction_time = solutions.front().construction_time;
  f.setup_time = solutions.front().setup_time;
  f.solve_time = solutions.front().solve_time;
  return f;
}

// `per` consecutive values per piece; `count` pieces (empty ones when per = 0).
Lists split_flat(const std::vector<double>& flat, std::size_t per, std::size_t count) {
  // `flat` must hold at least per * count values; every caller checks the length first. Example:
  // per = 3, count = 2 gives pieces [0,3) and [3,6).
  Lists out(count);
  // With per = 0 the count empty pieces are still returned, so callers can index out[i] for every
  // problem.
  if (per == 0) return out;
  for (std::size_t i = 0; i < count; ++i) {
    // The ptrdiff_t casts are applied to the already multiplied offsets; the callers' length
    // checks bound i * per.
    out[i].assign(flat.begin() + static_cast<std::ptrdiff_t>(i * per),
                  flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * per));
  }
  return out;
}

// ---- Running engine calls without the interpreter lock ----

// Runs `body` with the interpreter lock released. An exception that sys.stdout raised meanwhile
// is reported first (it caused whatever followed; nothing is returned then); a stop is re-thrown.
template <class Body>
auto without_gil(const PyCompiledSolver& self, Body&& body) -> std::optional<decltype(body())> {
  // result stays empty if body throws, and failure carries the exception until the lock is held
  // again.
  std::optional<decltype(body())> result;
  std::exception_ptr failure;
  {
    // The lock is released only inside this block; it is taken back before the sink is inspected
    // or anything is rethrown, since both touch Python state.
    GilRelease nogil;
    try {
      result.emplace(body());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The sink is held through a base pointer, so the cast finds the Python stdout sink; a stored
  // stdout exception wins over both the body's result and its exception.
  if (auto* sink = dynamic_cast<PythonStdoutSink*>(self.sink.get()); sink != nullptr && sink->restore_first_error()) {
    return std::nullopt;
  }
  // Rethrown only after the lock is held again, so whoever catches it may call into Python.
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Set-up errors are ValueErrors; every other engine error is the solver error's exception.
PyObject* setup_error(const solver::SolverError& e) { return raise(PyExc_ValueError, solver::to_string(e)); }

template <class Body>
PyObject* run_setup(Exclusive<PyCompiledSolver>& cs, Body&& body) {
  // The exclusive borrow keeps solves and other set-ups off the object for the whole set-up. r is
  // empty when a stdout error is already set, and holds an engine error or success otherwise.
  auto r = without_gil(*cs, [&] { return body(*cs->solver); });
  if (!r) return nullptr;
  // Engine set-up errors go through setup_error, so they surface as ValueError rather than the
  // solver's own exception type.
  if (!*r) return setup_error(r->error());
  Py_RETURN_NONE;
}


// ---- Construction ----

PyObject* compiled_solver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The first seven names, through cones, are required; the rest are optional keywords, and a[i]
  // is nullptr for any that is omitted.
  return guarded([&]() -> PyObject* {
    PyObject* a[12];
    if (!bind_arguments("CompiledSolver", args, kwargs,
                        {"n", "m", "P_row_offsets", "P_col_indices", "A_row_offsets", "A_col_indices", "cones",
                         "settings", "num_threads", "enable_grad", "dir_cones", "b_sparsity_pattern"},
                        7, a)) {
      return nullptr;
    }
    batch::CompileArgs c;
    // Conversion stops at the first bad argument, so only one error is raised and it names that
    // argument.
    if (!arg_u64(a[0], "n", c.n) || !arg_u64(a[1], "m", c.m) ||
        !arg(a[2], "P_row_offsets", c.P_row_offsets, &to_u64_list) ||
        !arg(a[3], "P_col_indices", c.P_col_indices, &to_u64_list) ||
        !arg(a[4], "A_row_offsets", c.A_row_offsets, &to_u64_list) ||
        !arg(a[5], "A_col_indices", c.A_col_indices, &to_u64_list)) {
      return nullptr;
    }
    auto cone_list = extract_cones(a[6]);
    if (!cone_list) return nullptr;
    c.cones = std::move(*cone_list);
    // A settings object is held under a shared borrow only while it is converted; without one, a
    // default-constructed PyDefaultSettings supplies the values.
    if (given(a[7])) {
      auto view = Shared<PyDefaultSettings>::take(a[7]);
      if (!view) {
        add_argument_name("settings");
        return nullptr;
      }
      c.settings = solver_settings_from_py(*view);
    } else {
      c.settings = solver_settings_from_py(PyDefaultSettings{});
    }
    if (given(a[8])) {
      if (!arg_u64(a[8], "num_threads", c.num_threads)) return nullptr;
    } else {
      // With no num_threads, the count of online processors is used, or 4 when it cannot be found.
      c.num_threads = batch::online_processors().value_or(4);
    }
    // Only an omitted enable_grad keeps the default; an explicit None is passed to to_bool.
    if (a[9] != nullptr && !arg(a[9], "enable_grad", c.enable_grad, &to_bool)) return nullptr;
    if (given(a[10])) {
      auto d = extract_dir_cones(a[10]);
      if (!d) return nullptr;
      c.dir_cones = std::move(*d);
    }
    // Called whether or not the argument was given, so extract_b_sparsity_pattern handles the
    // absent case itself.
    auto pattern = extract_b_sparsity_pattern(a[11]);
    if (!pattern) return nullptr;
    c.b_sparsity_pattern = std::move(*pattern);
    // Faults in the caller's patterns are argument errors, not broken invariants.
    if (auto fault = batch::pattern_error(c)) return raise(PyExc_ValueError, *fault);
    ensure_blas_lapack_for(c.cones, c.dir_cones);  // before any kernel can run, on this thread
    // The same sink is handed to the engine and kept in the Python object, so without_gil can
    // later find stdout errors raised during engine runs.
    auto sink = std::make_shared<PythonStdoutSink>();
    auto built = CompiledSolver::compile(std::move(c), sink);
    // A compile failure uses the solver error's own exception, not the ValueError used for pattern
    // faults above.
    if (!built) return solver_error_to_pyerr(built.error());
    return new_object_of_type(type, PyCompiledSolver{std::move(built).value(), std::move(sink)});
  });
}

// ---- Read-only methods ----

template <class Read>
PyObject* read_solver(PyObject* self, Read&& read) {
  // Read-only methods take a shared borrow, so they may run while other threads solve on the same
  // object.
  return guarded([&]() -> PyObject* {
    auto cs = Shared<PyCompiledSolver>::take(self);
    if (!cs) return nullptr;
    return read(*cs->solver);
  });
}

PyObject* cs_dims(PyObject* self, PyObject*) {
  return read_solver(self, [](const CompiledSolver& s) {
    // Both sizes are widened to unsigned long long to match the "K" format code.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(s.n()), static_cast<unsigned long long>(s.m()));
  });
}
PyObject* cs_nnz_P(PyObject* self, PyObject*) {
  return read_solver(self, [](const CompiledSolver& s) { return to_py(s.nnz_P()); });
}
PyObject* cs_nnz_A(PyObject* self, PyObject*) {
  return read_solver(self, [](const CompiledSolver& s) { return to_py(s.nnz_A()); });
}
PyObject* cs_num_threads(PyObject* self, PyObject*) {
  return read_solver(self, [](const CompiledSolver& s) { return to_py(s.pool_threads()); });
}
PyObject* cs_grad_enabled(PyObject* self, PyObject*) {
  return read_solver(self, [](const CompiledSolver& s) { return to_py(s.enable_grad()); });
}
PyObject* cs_has_cache(PyObject* self, PyObject*) {
  // Reports a cache whenever the engine keeps at least one state; cache_size gives the count.
  return read_solver(self, [](const CompiledSolver& s) { return to_py(s.kept_states() > 0); });
}
PyObject* cs_cache_size(PyObject* self, PyObject*) {
  return read_solver(self, [](const CompiledSolver& s) { return to_py(s.kept_states()); });
}
PyObject* cs_repr(PyObject* self) {
  return read_solver(self, [](const CompiledSolver& s) {
    // decimal formats the counts; for example n = 3, m = 2, 4 threads give "CompiledSolver(n=3,
    // m=2, threads=4)".
    const std::string text =
        "CompiledSolver(n=" + decimal(s.n()) + ", m=" + decimal(s.m()) + ", threads=" + decimal(s.pool_threads()) + ")";
    return PyUnicode_FromString(text.c_str());
  });
}

// ---- Set-up ----

PyObject* cs_setup(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments("setup", args, kwargs, {"P_values_batch", "A_values_batch"}, 2, a)) return nullptr;
    // The exclusive borrow is taken before the arguments are converted, so a busy object is
    // refused before any list is read.
    auto cs = Exclusive<PyCompiledSolver>::take(self);
    if (!cs) return nullptr;
    Lists P, A;
    if (!arg_f64_lists(a[0], "P_values_batch", P) || !arg_f64_lists(a[1], "A_values_batch", A)) return nullptr;
    // Mismatched batch lengths are refused before flattening, because the engine receives only
    // P.size() as the batch count.
    if (P.size() != A.size()) {
      return setup_error(solver::bad_input_data("P_values_batch and A_values_batch must have the same length").error);
    }
    std::vector<double> P_flat, A_flat;
    for (const auto& v : P) P_flat.insert(P_flat.end(), v.begin(), v.end());
    for (const auto& v : A) A_flat.insert(A_flat.end(), v.begin(), v.end());
    // Right totals are not enough: each problem's own lengths must be right too, or values would
    // shift silently from one problem into the next. (Wrong totals are reported by the set-up.)
    const CompiledSolver& engine = *cs->solver;
    // The per-problem check runs only when both totals match. Example: nnz_P = 3 with problems of
    // lengths 2 and 4 total 6 = 2 * 3, so length_fault reports the first problem's length of 2.
    if (P_flat.size() == P.size() * engine.nnz_P() && A_flat.size() == A.size() * engine.nnz_A()) {
      if (auto f = length_fault(P, engine.nnz_P(), "P_values_batch", "nnz_P")) {
        return setup_error(solver::bad_input_data(std::move(*f)).error);
      }
      if (auto f = length_fault(A, engine.nnz_A(), "A_values_batch", "nnz_A")) {
        return setup_error(solver::bad_input_data(std::move(*f)).error);
      }
    }
    // P.size() is passed as the batch count, which the earlier check made equal to A.size().
    return run_setup(cs, [&](CompiledSolver& s) { return s.setup(P_flat, A_flat, P.size()); });
  });
}

PyObject* cs_setup_flat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_arguments("setup_flat", args, kwargs, {"P_values_flat", "A_values_flat", "batch_size"}, 3, a)) {
      return nullptr;
    }
    auto cs = Exclusive<PyCompiledSolver>::take(self);
    if (!cs) return nullptr;
    // No length checks happen here; the engine's set-up compares the buffer lengths with
    // batch_size.
    auto flat = read_flat_pair(a[0], "P_values_flat", a[1], "A_values_flat", a[2]);
    if (!flat) return nullptr;
    return run_setup(cs, [&](CompiledSolver& s) { return s.setup(flat->first, flat->second, flat->batch_size); });
  });
}

PyObject* cs_setup_shared(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_arguments("setup_shared", args, kwargs, {"P_values", "A_values", "batch_size"}, 3, a)) return nullptr;
    auto cs = Exclusive<PyCompiledSolver>::take(self);
    if (!cs) return nullptr;
    std::vector<double> P, A;
    std::uint64_t batch_size = 0;
    // Shared set-up takes one P and one A for the whole batch, so these are plain lists, not lists
    // of lists.
    if (!arg_f64_list(a[0], "P_values", P) || !arg_f64_list(a[1], "A_values", A) ||
        !arg_u64(a[2], "batch_size", batch_size)) {
      return nullptr;
    }
    return run_setup(cs, [&](CompiledSolver& s) { return s.setup_shared(P, A, batch_size); });
  });
}

PyObject* cs_precompute_equilibration(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_arguments("precompute_equilibration", args, kwargs, {"P_values", "q", "A_values", "b"}, 4, a)) {
      return nullptr;
    }
    auto cs = Exclusive<PyCompiledSolver>::take(self);
    if (!cs) return nullptr;
    std::vector<double> P, q, A, b;
    if (!arg_f64_list(a[0], "P_values", P) || !arg_f64_list(a[1], "q", q) || !arg_f64_list(a[2], "A_values", A) ||
        !arg_f64_list(a[3], "b", b)) {
      return nullptr;
    }
    // Runs as a set-up under the exclusive borrow, so its errors are ValueErrors like those of
    // setup().
    return run_setup(cs, [&](CompiledSolver& s) { return s.precompute_equilibration(P, q, A, b); });
  });
}

// ---- Solves ----

// A shared borrow for work that leases slots. Work started from a problem solve's own text (a
// sys.stdout that calls back into a CompiledSolver) could wait for a slot that only its caller
// frees: refused.
Shared<PyCompiledSolver> take_for_slots(PyObject* self, const char* refusal) {
  // A thread already inside an engine solve (for example, printing through a Python sys.stdout
  // that calls back here) is refused before it can wait for a slot it holds itself.
  if (CompiledSolver::solving_on_this_thread()) {
    raise(PyExc_RuntimeError, refusal);
    return {};
  }
  // Otherwise a shared borrow, so several Python threads can start solves on one object at once.
  return Shared<PyCompiledSolver>::take(self);
}
Shared<PyCompiledSolver> take_for_solve(PyObject* self) {
  return take_for_slots(self, "CompiledSolver: cannot start a solve from the output of a running batch solve");
}
Shared<PyCompiledSolver> take_for_backward(PyObject* self) {
  return take_for_slots(self,
                        "CompiledSolver: cannot start a backward pass from the output of a running batch solve");
}

using SolveResult = Expected<std::vector<solver::DefaultSolution>, solver::SolverError>;

// Runs a solve without the interpreter lock and returns its solutions as a list of DefaultSolution
// objects, or raises its error.
template <class Body>
PyObject* solve_to_list(const PyCompiledSolver& cs, Body&& body) {
  // Forwards without_gil's three outcomes: stdout error (nullptr), engine error (its exception),
  // or the list of solution objects.
  auto r = without_gil(cs, std::forward<Body>(body));
  if (!r) return nullptr;
  if (!*r) return solver_error_to_pyerr(r->error());
  return solution_list(r->value());
}

PyObject* cs_solve(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    // Only qs and bs are required; the four warm starts default to absent.
    if (!bind_arguments("solve", args, kwargs, {"qs", "bs", "warm_x", "warm_z", "warm_s", "warm_z_x"}, 2, a)) {
      return nullptr;
    }
    auto cs = take_for_solve(self);
    if (!cs) return nullptr;
    Lists qs, bs;
    std::optional<Lists> wx, wz, ws, wzx;
    if (!arg_f64_lists(a[0], "qs", qs) || !arg_f64_lists(a[1], "bs", bs) || !optional_lists(a[2], "warm_x", wx) ||
        !optional_lists(a[3], "warm_z", wz) || !optional_lists(a[4], "warm_s", ws) ||
        !optional_lists(a[5], "warm_z_x", wzx)) {
      return nullptr;
    }
    // Each warm start is a pointer to a local list, or null when absent; the locals outlive the
    // solve because solve_to_list finishes before this lambda returns.
    const batch::WarmStarts warm{wx ? &*wx : nullptr, wz ? &*wz : nullptr, ws ? &*ws : nullptr,
                                 wzx ? &*wzx : nullptr};
    return solve_to_list(*cs, [&] { return cs->solver->solve(qs, bs, warm); });
  });
}

PyObject* cs_solve_flat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[7];
    if (!bind_arguments("solve_flat", args, kwargs,
                        {"qs_flat", "bs_flat", "batch_size", "warm_x_flat", "warm_z_flat", "warm_s_flat",
                         "warm_z_x_flat"},
                        3, a)) {
      return nullptr;
    }
    auto cs = take_for_solve(self);
    if (!cs) return nullptr;
    auto flat = read_flat_pair(a[0], "qs_flat", a[1], "bs_flat", a[2]);
    if (!flat) return nullptr;
    // B is captured by the validation lambda below, which runs without the interpreter lock, so
    // lengths are checked off the lock.
    const std::uint64_t B = flat->batch_size;
    const std::vector<double>* q = &flat->first;
    const std::vector<double>* b = &flat->second;
    std::optional<std::vector<double>> wx, wz, ws, wzx;
    if (!optional_buffer(a[3], "warm_x_flat", wx) || !optional_buffer(a[4], "warm_z_flat", wz) ||
        !optional_buffer(a[5], "warm_s_flat", ws) || !optional_buffer(a[6], "warm_z_x_flat", wzx)) {
      return nullptr;
    }
    const CompiledSolver& s = *cs->solver;
    auto r = without_gil(*cs, [&]() -> SolveResult {
      // checked_mul returns empty on overflow, so fits is false for an overflowing batch_size *
      // per instead of wrapping to a small total.
      const auto total = [&](std::uint64_t per) { return checked_mul(B, per); };
      const auto fits = [&](const std::vector<double>& v, std::uint64_t per) {
        return total(per).has_value() && v.size() == *total(per);
      };
      if (!fits(*q, s.n())) return solver::bad_input_data("q_flat length must be batch_size * n");
      if (!fits(*b, s.m())) return solver::bad_input_data("b_flat length must be batch_size * m");
      // The x, z and s warm starts are compared with q and b, whose lengths were just checked, so
      // they need batch_size * n or batch_size * m values.
      if (wx && wx->size() != q->size()) return solver::bad_input_data("warm_x_flat length must be batch_size * n");
      if (wz && wz->size() != b->size()) return solver::bad_input_data("warm_z_flat length must be batch_size * m");
      if (ws && ws->size() != b->size()) return solver::bad_input_data("warm_s_flat length must be batch_size * m");
      // z_x warm starts are sized by total_xn, not n or m.
      if (wzx && !fits(*wzx, s.total_xn())) {
        return solver::bad_input_data("warm_z_x_flat length must be batch_size * xn");
      }
      // Checked after the lengths so a zero n still reports a length mismatch first; with n = 0,
      // split_flat would return only empty pieces.
      if (s.n() == 0) return solver::bad_input_data("n=0 (zero primal variables) is not supported");
      // Example: B = 2, n = 3, m = 1 turn a 6-value q into [q0..q2], [q3..q5] and a 2-value b into
      // [b0], [b1].
      const Lists qs = split_flat(*q, s.n(), B), bs = split_flat(*b, s.m(), B);
      std::optional<Lists> lx, lz, ls, lzx;
      if (wx) lx = split_flat(*wx, s.n(), B);
      if (wz) lz = split_flat(*wz, s.m(), B);
      if (ws) ls = split_flat(*ws, s.m(), B);
      if (wzx) lzx = split_flat(*wzx, s.total_xn(), B);
      // The optional piece lists live in this lambda's frame, so the pointers stay valid for the
      // whole solve.
      return s.solve(qs, bs, {lx ? &*lx : nullptr, lz ? &*lz : nullptr, ls ? &*ls : nullptr, lzx ? &*lzx : nullptr});
    });
    if (!r) return nullptr;
    if (!*r) return solver_error_to_pyerr(r->error());
    // batch_size = 0 passes every length check (all totals are 0), so the empty result is caught
    // here; flatten needs at least one solution.
    if (r->value().empty()) {
      return raise(PyExc_ValueError, "solve_flat called with batch_size=0; need at least one problem to solve");
    }
    return new_object(flatten(r->value(), s.n(), s.m()));
  });
}

PyObject* cs_solve_batch_shared(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_arguments("solve_batch_shared", args, kwargs, {"q_batch", "b_batch", "batch_size"}, 3, a)) {
      return nullptr;
    }
    auto cs = take_for_solve(self);
    if (!cs) return nullptr;
    std::vector<double> q, b;
    std::uint64_t B = 0;
    if (!arg_f64_list(a[0], "q_batch", q) || !arg_f64_list(a[1], "b_batch", b) || !arg_u64(a[2], "batch_size", B)) {
      return nullptr;
    }
    const CompiledSolver& s = *cs->solver;
    return solve_to_list(*cs, [&]() -> SolveResult {
      // Shared solves need a completed set-up whose batch size equals B; both are checked before
      // any buffer is split.
      if (!s.setup_done()) return solver::bad_input_data("Must call setup_shared() before solve_batch_shared()");
      if (B != s.batch_size()) {
        return solver::bad_input_data("Batch size must match the size provided to setup_shared()");
      }
      // Overflowing products are empty optionals and fail the size checks below.
      const auto nq = checked_mul(B, s.n()), nb = checked_mul(B, s.m());
      if (!nq || q.size() != *nq) return solver::bad_input_data("q_batch size mismatch: expected batch_size * n elements");
      if (!nb || b.size() != *nb) return solver::bad_input_data("b_batch size mismatch: expected batch_size * m elements");
      if (s.n() == 0) return solver::bad_input_data("n=0 (zero primal variables) is not supported");
      // The same length checks guard split_flat here; the engine solve is called without warm
      // starts.
      return s.solve(split_flat(q, s.n(), B), split_flat(b, s.m(), B));
    });
  });
}

PyObject* cs_solve_batch_parallel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("solve_batch_parallel", args, kwargs, {"problems"}, 1, a)) return nullptr;
    auto cs = take_for_solve(self);
    if (!cs) return nullptr;
    std::vector<batch::BatchProblem> problems;
    // Each BatchProblem is built from one record's fields while that record's borrow is held, so
    // no problem needs an earlier set-up.
    if (!records_of_list<PyBatchProblem>(a[0], "problems", problems, [](const PyBatchProblem& p) {
          return batch::BatchProblem{p.P_values, p.q, p.A_values, p.b};
        })) {
      return nullptr;
    }
    // Each problem carries its own P and A, so a shared borrow is enough even though problems may
    // differ in values.
    return solve_to_list(*cs, [&] { return cs->solver->solve_batch_parallel(problems); });
  });
}

// ---- Backward passes ----

using GradResult = Expected<std::vector<batch::BatchGradients>, solver::SolverError>;

// Runs a backward pass without the interpreter lock; its error is raised, its gradients handed to
// `build`.
template <class Body, class Build>
PyObject* run_backward(const PyCompiledSolver& cs, Body&& body, Build&& build) {
  // Same outcome handling as solve_to_list, but the gradients are handed to `build`, which chooses
  // list or flat output.
  auto r = without_gil(cs, std::forward<Body>(body));
  if (!r) return nullptr;
  if (!*r) return solver_error_to_pyerr(r->error());
  return build(std::move(r->value()));
}

// Concatenates each gradient field in problem order; unlike flatten, an empty vector yields empty
// buffers.
PyObject* gradients_flat(std::vector<batch::BatchGradients> grads) {
  batch::PyBatchedGradientsFlat f;
  for (const batch::BatchGradients& g : grads) {
    f.dP_values.insert(f.dP_values.end(), g.dP_values.begin(), g.dP_values.end());
    f.dq.insert(f.dq.end(), g.dq.begin(), g.dq.end());
    f.dA_values.insert(f.dA_values.end(), g.dA_values.begin(), g.dA_values.end());
    f.db.insert(f.db.end(), g.db.begin(), g.db.end());
  }
  return new_object(std::move(f));
}

// Per problem, its slices of the flat upstream buffers; dz_x slices of `per_zx` entries when dz_x
// holds any, else empty.
std::vector<batch::UpstreamGradients> unflatten_upstream_grads(const std::vector<double>& dx,
                                                               const std::vector<double>& ds,
                                                               const std::vector<double>& dz,
                                                               const std::vector<double>& dz_x, std::size_t n,
                                                               std::size_t m, std::size_t per_zx, std::size_t count) {
  // The lengths are checked by the callers, so each problem i gets its own n- or m-sized slice.
  const Lists xs = split_flat(dx, n, count), ss = split_flat(ds, m, count), zs = split_flat(dz, m, count);
  // An empty dz_x gives per = 0, so each problem gets an empty dz_x slice rather than reading past
  // the buffer.
  const Lists zxs = split_flat(dz_x, dz_x.empty() ? 0 : per_zx, count);
  std::vector<batch::UpstreamGradients> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = {xs[i], ss[i], zs[i], zxs[i]};
  return out;
}

// "{name} length {} != batch_size ({}) * {dim} ({})" when len(v) ≠ B·per.
std::optional<std::string> flat_length_fault(const std::vector<double>& v, const char* name, std::uint64_t B,
                                             const char* dim, std::uint64_t per) {
  // An overflowing B * per leaves want empty, so the length is reported as wrong. Example: 5
  // values with B = 2, n = 3 give "dx_flat length 5 != batch_size (2) * n (3)".
  const auto want = checked_mul(B, per);
  if (want && v.size() == *want) return std::nullopt;
  return std::string(name) + " length " + decimal(v.size()) + " != batch_size (" + decimal(B) + ") * " + dim + " (" +
         decimal(per) + ")";
}

PyObject* cs_backward(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("backward", args, kwargs, {"upstream_grads"}, 1, a)) return nullptr;
    auto cs = take_for_backward(self);
    if (!cs) return nullptr;
    std::vector<batch::UpstreamGradients> upstream;
    if (!records_of_list<batch::PyUpstreamGradients>(a[0], "upstream_grads", upstream,
                                                      [](const batch::PyUpstreamGradients& u) {
                                                        return batch::UpstreamGradients{u.dx, u.ds, u.dz, u.dz_x};
                                                      })) {
      return nullptr;
    }
    return run_backward(
        *cs, [&] { return cs->solver->backward(upstream); },
        [](std::vector<batch::BatchGradients> grads) -> PyObject* {
          // One ComputedGradients object per problem, in the order of upstream_grads; each field
          // is moved out of its BatchGradients.
          PyRef list = PyRef::steal(PyList_New(0));
          if (!list) return nullptr;
          for (batch::BatchGradients& g : grads) {
            PyRef obj = PyRef::steal(new_object(batch::PyComputedGradients{
                std::move(g.dP_values), std::move(g.dq), std::move(g.dA_values), std::move(g.db)}));
            if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
          }
          return list.release();
        });
  });
}

PyObject* cs_backward_flat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    if (!bind_arguments("backward_flat", args, kwargs, {"dx_flat", "ds_flat", "dz_flat", "batch_size", "dz_x_flat"},
                        4, a)) {
      return nullptr;
    }
    auto cs = take_for_backward(self);
    if (!cs) return nullptr;
    std::uint64_t B = 0;
    // batch_size is converted first, then the three required buffers in order, so the first
    // failing argument is the one reported.
    if (!arg_u64(a[3], "batch_size", B)) return nullptr;
    auto dx = read_float64_buffer(a[0], "dx_flat");
    if (!dx) return nullptr;
    auto ds = read_float64_buffer(a[1], "ds_flat");
    if (!ds) return nullptr;
    auto dz = read_float64_buffer(a[2], "dz_flat");
    if (!dz) return nullptr;
    std::optional<std::vector<double>> dzx;
    if (!optional_buffer(a[4], "dz_x_flat", dzx)) return nullptr;
    const CompiledSolver& s = *cs->solver;
    // These length errors are raised as ValueError here, before the lock is released, with names
    // matching the flat arguments.
    if (auto f = flat_length_fault(*dx, "dx_flat", B, "n", s.n())) return raise(PyExc_ValueError, *f);
    if (auto f = flat_length_fault(*ds, "ds_flat", B, "m", s.m())) return raise(PyExc_ValueError, *f);
    if (auto f = flat_length_fault(*dz, "dz_flat", B, "m", s.m())) return raise(PyExc_ValueError, *f);
    // An absent dz_x becomes an empty vector, which later means no dz_x for any problem.
    const std::vector<double> dz_x = dzx ? std::move(*dzx) : std::vector<double>{};
    // A non-empty dz_x must split evenly: with B = 0 it cannot, and for example 7 values with B =
    // 2 are refused.
    if (!dz_x.empty() && (B == 0 || dz_x.size() % B != 0)) {
      return raise(PyExc_ValueError,
                   "dz_x_flat length " + decimal(dz_x.size()) + " not divisible by batch_size " + decimal(B));
    }
    // Memory for B backward states is checked before the per-problem upstream vectors are built.
    if (auto ok = s.check_batch_memory(B, CompiledSolver::BatchStorage::Backward); !ok) return solver_error_to_pyerr(ok.error());
    // The per-problem dz_x length is derived from the buffer, not from total_xn. Example: 8 values
    // with B = 2 give 4 per problem.
    const std::size_t per_zx = dz_x.empty() ? 0 : dz_x.size() / B;
    const auto upstream = unflatten_upstream_grads(*dx, *ds, *dz, dz_x, s.n(), s.m(), per_zx, B);
    // The flat naming mode is passed to the engine backward, and gradients_flat packs the result.
    return run_backward(*cs, [&] { return s.backward(upstream, CompiledSolver::UpstreamNaming::Flat); },
                        &gradients_flat);
  });
}

PyObject* cs_backward_with_data_flat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[13];
    if (!bind_arguments("backward_with_data_flat", args, kwargs,
                        {"dx_flat", "ds_flat", "dz_flat", "P_values_flat", "A_values_flat", "q_flat", "b_flat",
                         "x_flat", "z_flat", "s_flat", "batch_size", "z_x_flat", "dz_x_flat"},
                        11, a)) {
      return nullptr;
    }
    auto cs = take_for_backward(self);
    if (!cs) return nullptr;
    std::uint64_t B = 0;
    // batch_size is converted before the buffers, so a bad batch_size is reported first.
    if (!arg_u64(a[10], "batch_size", B)) return nullptr;
    // dx, ds, dz, P, A, q, b, x, z, s in argument order, with the dimension each holds per problem.
    const CompiledSolver& s = *cs->solver;
    const char* names[10] = {"dx_flat", "ds_flat", "dz_flat", "P_values_flat", "A_values_flat",
                             "q_flat",  "b_flat",  "x_flat",  "z_flat",        "s_flat"};
    const char* dims[10] = {"n", "m", "m", "nnz_P", "nnz_A", "n", "m", "n", "m", "m"};
    // Each entry pairs with names[k] and dims[k]: the count of values per problem that buffer k
    // must hold.
    const std::uint64_t pers[10] = {s.n(), s.m(), s.m(), s.nnz_P(), s.nnz_A(), s.n(), s.m(), s.n(), s.m(), s.m()};
    std::vector<double> buf[10];
    // Every buffer is read before any length is checked, so a conversion error is reported ahead
    // of a length mismatch.
    for (int k = 0; k < 10; ++k) {
      auto v = read_float64_buffer(a[k], names[k]);
      if (!v) return nullptr;
      buf[k] = std::move(*v);
    }
    // Lengths are checked in argument order, so the first wrong buffer is the one named.
    for (int k = 0; k < 10; ++k) {
      if (auto f = flat_length_fault(buf[k], names[k], B, dims[k], pers[k])) return raise(PyExc_ValueError, *f);
    }
    std::optional<std::vector<double>> zx, dzx;
    if (!optional_buffer(a[11], "z_x_flat", zx) || !optional_buffer(a[12], "dz_x_flat", dzx)) return nullptr;
    const std::vector<double> z_x = zx ? std::move(*zx) : std::vector<double>{};
    const std::vector<double> dz_x = dzx ? std::move(*dzx) : std::vector<double>{};
    // An absent or empty z_x skips the check; a non-empty one must hold B * total_xn values.
    if (!z_x.empty()) {
      if (auto f = flat_length_fault(z_x, "z_x_flat", B, "total_xn", s.total_xn())) return raise(PyExc_ValueError, *f);
    }
    if (!dz_x.empty()) {
      if (auto f = flat_length_fault(dz_x, "dz_x_flat", B, "total_xn", s.total_xn())) {
        return raise(PyExc_ValueError, *f);
      }
    }
    // The memory check comes after all argument checks and before any per-problem vectors are
    // built.
    if (auto ok = s.check_batch_memory(B, CompiledSolver::BatchStorage::Backward); !ok) return solver_error_to_pyerr(ok.error());
    // Here dz_x slices use total_xn per problem, which the check above enforces whenever dz_x is
    // non-empty.
    const auto upstream = unflatten_upstream_grads(buf[0], buf[1], buf[2], dz_x, s.n(), s.m(), s.total_xn(), B);
    const batch::GivenProblems given{buf[3], buf[4], buf[5], buf[6], buf[7], buf[8], buf[9],
                                     s.total_xn() > 0 ? std::span<const double>(z_x) : std::span<const double>{}};
    // The given problem data and solution are used, not states kept by an earlier solve.
    return run_backward(*cs, [&] { return s.backward_with_data(upstream, given); }, &gradients_flat);
  });
}

// The all-null entry ends the table; CPython stops reading methods there.
PyMethodDef compiled_solver_methods[] = {
    {"dims", &cs_dims, METH_NOARGS, "dims($self)\n--\n\nGet problem dimensions (n, m)"},
    {"nnz_P", &cs_nnz_P, METH_NOARGS, "nnz_P($self)\n--\n\nGet number of non-zeros in P"},
    {"nnz_A", &cs_nnz_A, METH_NOARGS, "nnz_A($self)\n--\n\nGet number of non-zeros in A"},
    {"setup", as_cfunction(&cs_setup), METH_VARARGS | METH_KEYWORDS,
     "setup($self, P_values_batch, A_values_batch)\n--\n\nSet P and A matrix values for a batch and precompute "
     "equilibration."},
    {"setup_flat", as_cfunction(&cs_setup_flat), METH_VARARGS | METH_KEYWORDS,
     "setup_flat($self, P_values_flat, A_values_flat, batch_size)\n--\n\nSetup from flat contiguous numpy arrays via "
     "buffer protocol."},
    {"setup_shared", as_cfunction(&cs_setup_shared), METH_VARARGS | METH_KEYWORDS,
     "setup_shared($self, P_values, A_values, batch_size)\n--\n\nSetup with shared P and A matrices for all problems "
     "in a batch."},
    {"precompute_equilibration", as_cfunction(&cs_precompute_equilibration), METH_VARARGS | METH_KEYWORDS,
     "precompute_equilibration($self, P_values, q, A_values, b)\n--\n\nPrecompute equilibration for solves where "
     "only q and b change.\n\nEquivalent to setup_shared(P_values, A_values, number of slots): every problem of the "
     "following solves takes these P and A. The scaling itself depends on q, so each solve computes it."},
    {"solve", as_cfunction(&cs_solve), METH_VARARGS | METH_KEYWORDS,
     "solve($self, qs, bs, warm_x=None, warm_z=None, warm_s=None, warm_z_x=None)\n--\n\n"
     "Solve a batch of problems with optional warm starting.\n\nThis is the primary solve interface. Requires "
     "setup() to be called first.\n\nArgs:\n    qs: List of q vectors (linear cost), one per problem\n    bs: List "
     "of b vectors (constraint RHS), one per problem\n    warm_x: Optional warm start primal variables (batch × n)\n"
     "    warm_z: Optional warm start dual variables (batch × m)\n    warm_s: Optional warm start slack variables "
     "(batch × m)\n\nReturns:\n    List of DefaultSolution instances"},
    {"solve_flat", as_cfunction(&cs_solve_flat), METH_VARARGS | METH_KEYWORDS,
     "solve_flat($self, qs_flat, bs_flat, batch_size, warm_x_flat=None, warm_z_flat=None, warm_s_flat=None, "
     "warm_z_x_flat=None)\n--\n\nSolve from flat contiguous numpy arrays, return flat results."},
    {"solve_batch_shared", as_cfunction(&cs_solve_batch_shared), METH_VARARGS | METH_KEYWORDS,
     "solve_batch_shared($self, q_batch, b_batch, batch_size)\n--\n\nSolve a batch of problems with shared P and A "
     "matrices.\n\nRequires setup_shared() to be called first. All problems share the same\nP and A matrices (set "
     "via setup_shared) but have different q and b.\n\nArgs:\n    q_batch: Linear cost vectors flattened, shape "
     "(batch * n,)\n    b_batch: Constraint RHS vectors flattened, shape (batch * m,)\n    batch_size: Number of "
     "problems\n\nReturns:\n    List of DefaultSolution instances"},
    {"solve_batch_parallel", as_cfunction(&cs_solve_batch_parallel), METH_VARARGS | METH_KEYWORDS,
     "solve_batch_parallel($self, problems)\n--\n\nSolve a list of BatchProblem objects in parallel (no set-up "
     "needed)."},
    {"backward", as_cfunction(&cs_backward), METH_VARARGS | METH_KEYWORDS,
     "backward($self, upstream_grads)\n--\n\nCompute gradients using cached state from the last solve.\n\n"
     "One UpstreamGradients per problem of the last batch solve; returns one ComputedGradients per problem.\n"
     "A problem whose solve ended neither Solved nor AlmostSolved gets NaN gradients, and so does one\n"
     "whose gradients cannot be computed to accuracy (where the solution map is not differentiable).\n"
     "An off-diagonal entry of P given in both triangles receives half of its gradient in each of its\n"
     "two CSR entries, so that sum(dP_values * dP) is the directional derivative for a symmetric\n"
     "perturbation dP."},
    {"backward_flat", as_cfunction(&cs_backward_flat), METH_VARARGS | METH_KEYWORDS,
     "backward_flat($self, dx_flat, ds_flat, dz_flat, batch_size, dz_x_flat=None)\n--\n\nBackward pass from flat "
     "contiguous numpy arrays, return flat gradients.\n\nAs backward(): NaN gradients for a failed problem; "
     "each CSR entry of an off-diagonal P pair given in both triangles receives half of its gradient."},
    {"backward_with_data_flat", as_cfunction(&cs_backward_with_data_flat), METH_VARARGS | METH_KEYWORDS,
     "backward_with_data_flat($self, dx_flat, ds_flat, dz_flat, P_values_flat, A_values_flat, q_flat, b_flat, "
     "x_flat, z_flat, s_flat, batch_size, z_x_flat=None, dz_x_flat=None)\n--\n\nCompute gradients from explicitly "
     "provided problem data and solution.\n\nNo solve is needed: each problem's equilibration, mu and (with "
     "diff_method='smoothed') smoothed iterate are recomputed from the given data and solution. Each CSR entry of "
     "an off-diagonal P pair given in both triangles receives half of its gradient. A problem whose gradients "
     "cannot be computed to accuracy gets NaN gradients."},
    {"has_cache", &cs_has_cache, METH_NOARGS,
     "has_cache($self)\n--\n\nCheck if there is a valid cache from a previous solve"},
    {"cache_size", &cs_cache_size, METH_NOARGS,
     "cache_size($self)\n--\n\nGet the size of the cached batch (0 if no cache)"},
    {"num_threads", &cs_num_threads, METH_NOARGS,
     "num_threads($self)\n--\n\nGet the number of threads configured for this batch solver"},
    {"grad_enabled", &cs_grad_enabled, METH_NOARGS, "grad_enabled($self)\n--\n\nCheck if gradient computation is "
                                                    "enabled"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The definition is a function-local static, built once on first call and shared by every later
// lookup.
template <>
const ClassDef& class_def<batch::PyCompiledSolver>() {
  // The class definition passes compiled_solver_new as the constructor, the method table above,
  // and cs_repr in the Py_tp_repr slot; the second string is the constructor signature shown to
  // Python.
  static const ClassDef def{
      "CompiledSolver",
      "(n, m, P_row_offsets, P_col_indices, A_row_offsets, A_col_indices, cones, settings=None, num_threads=None, "
      "enable_grad=False, dir_cones=None, b_sparsity_pattern=None)",
      "Parallel batch solver using two-step API pattern.\n\nConstructor takes CSR structure (row_offsets, "
      "col_indices), solve() takes values.\nAll values (input and output) are in CSR order.",
      &compiled_solver_new,
      nullptr,
      compiled_solver_methods,
      {{Py_tp_repr, reinterpret_cast<void*>(&cs_repr)}}};
  return def;
}

}  // namespace quorix::python
