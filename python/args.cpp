/*
 * Binds a Python call's positional tuple and keyword dict to a fixed list of parameter names,
 * filling out[i] with a borrowed reference or leaving nullptr for an unset parameter. The first
 * `required` names must be bound. Failures raise TypeError with messages in the style of Python's
 * own and return false: too many positionals, a non-string or unknown keyword, a value given
 * twice, or missing required parameters. bind_no_arguments reuses the same path with an empty
 * list, so any argument is rejected.
 */
#include "python/args.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "python/errors.hpp"

namespace quorix::python {

bool bind_arguments(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out) {
  const std::vector<const char*> params(names);
  const std::size_t count = params.size();
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;

  // A null args means no positionals. A non-tuple makes PyTuple_Size fail with an error already
  // set.
  const Py_ssize_t npos = args != nullptr ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  // For example, with 2 names and 3 positionals, the message is "f() takes 2 positional arguments
  // but 3 were given".
  if (static_cast<std::size_t>(npos) > count) {
    std::string msg = std::string(func) + "() takes " + std::to_string(count) + " positional argument" +
                      (count == 1 ? "" : "s") + " but " + std::to_string(npos) + (npos == 1 ? " was" : " were") +
                      " given";
    raise(PyExc_TypeError, msg);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
      // Covers both a non-string key and a failed UTF-8 conversion. Any pending conversion error
      // is cleared before the TypeError is raised.
      if (k == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(func) + "() keywords must be strings");
        return false;
      }
      // The value count serves as the "no such name" sentinel.
      std::size_t slot = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(params[i], k) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == count) {
        raise(PyExc_TypeError, std::string(func) + "() got an unexpected keyword argument '" + k + "'");
        return false;
      }
      // A slot already filled means either a positional and a keyword for the same name, or a
      // repeated keyword.
      if (out[slot] != nullptr) {
        raise(PyExc_TypeError, std::string(func) + "() got multiple values for argument '" + k + "'");
        return false;
      }
      out[slot] = value;
    }
  }

  std::string missing;
  std::size_t n_missing = 0;
  // Only the required prefix is checked, and every gap is listed, as in "f() missing 2 required
  // arguments: 'a', 'b'".
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      if (n_missing > 0) missing += ", ";
      missing += std::string("'") + params[i] + "'";
      ++n_missing;
    }
  }
  if (n_missing > 0) {
    raise(PyExc_TypeError, std::string(func) + "() missing " + std::to_string(n_missing) + " required argument" +
                               (n_missing == 1 ? "" : "s") + ": " + missing);
    return false;
  }
  return true;
}

bool bind_no_arguments(const char* func, PyObject* args, PyObject* kwargs) {
  // With no names, out is never written. Any positional then fails the count check, and any
  // keyword is reported as unexpected.
  return bind_arguments(func, args, kwargs, {}, 0, nullptr);
}

}  // namespace quorix::python
