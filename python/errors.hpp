// python/errors.hpp — how failures cross the C-API boundary: the exception barrier every slot and
// function body runs in, the module's panic exception, the argument-name prefix of TypeErrors, the
// texts of the conversion errors and the mapping of solver errors.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/panic.hpp"
#include "python/py.hpp"
#include "solver/errors.hpp"

namespace quorix::python {

// Raises the module's panic exception (derived from BaseException) with `msg`.
void raise_panic(std::string_view msg);
// The panic exception type, created on first use (a new reference is not returned: the type
// lives for the process).
PyObject* panic_exception_type();

// The value a C-API slot returns on failure: null for pointers, -1 for integers.
template <class R>
R error_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// Runs `body` so that no C++ exception leaves it: a Panic becomes the panic exception, an
// allocation failure MemoryError, anything else the panic exception with its text. A body that
// fails in the Python way returns its error value with a Python error set.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const Panic& p) {
    raise_panic(p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
  return error_value<R>();
}

// With a Python error pending: an error of type exactly TypeError becomes a new TypeError
// "argument '{name}': {text of the first error}" whose cause is the first error's cause; any other
// error stays as it is. Does nothing when no error is pending.
void add_argument_name(const char* name);

// The qualified name of `obj`'s type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);
// The `__name__` of `obj`'s type, or "<unknown>".
std::string type_name_of(PyTypeObject* type);

// TypeError "'{type of obj}' object cannot be converted to '{target}'"; returns null.
PyObject* raise_conversion_error(PyObject* obj, std::string_view target);
// TypeError refusing a str where a sequence is expected; returns null.
PyObject* raise_str_not_sequence();

// Sets `type` with `msg` and returns null (or -1 through error_value at the call site).
PyObject* raise(PyObject* type, std::string_view msg);

// The one mapping of solver errors to Python: every SolverError kind raises Exception carrying
// solver::to_string(error) (the texts live in solver/errors.cpp). Returns null.
PyObject* solver_error_to_pyerr(const solver::SolverError& error);

// The text of the pending error's value (str(value)); clears nothing.
std::string pending_error_text();

}  // namespace quorix::python
