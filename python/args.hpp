// python/args.hpp — binding of positional and keyword arguments to parameter names, with
// Python-style TypeErrors for missing, surplus, repeated or unknown arguments.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "python/py.hpp"

namespace quorix::python {

// Binds `args`/`kwargs` to `names` in order; the first `required` names must be given. On
// success out[i] is a borrowed reference or nullptr (optional and not given). `func` names the
// callable in the error texts, e.g. "DefaultSolver.__new__".
bool bind_arguments(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out);

// Refuses any argument (constructors without parameters).
bool bind_no_arguments(const char* func, PyObject* args, PyObject* kwargs);

}  // namespace quorix::python
