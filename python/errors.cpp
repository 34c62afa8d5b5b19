/*
 * Turns C++ failures and conversion problems into pending Python exceptions, and reads them back.
 * raise decodes every message with replacement, so odd bytes never stop the error from being set;
 * the conversion and str-refusal helpers build fixed TypeError texts through it. add_argument_name
 * rewrites a pending TypeError with an argument prefix, and pending_error_text lets a caller copy
 * an error's text before clearing it.
 */
#include "python/errors.hpp"

#include <string>

#include "python/pyref.hpp"

namespace quorix::python {

PyObject* panic_exception_type() {
  // Created under the interpreter lock and kept for the process; the lock is the only guard.
  static PyObject* type = nullptr;
  // A failed creation leaves `type` null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "quorix_cpu.QuorixPanic",
        "An internal invariant of the solver broke; the call was stopped and the process goes on.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(std::string_view msg) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the creation left its own error
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size())));
  if (!text) {
    // Undecodable bytes: keep the exception, lose only the exotic characters.
    PyErr_Clear();
    text = PyRef::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
    if (!text) return;
  }
  PyErr_SetObject(type, text.get());
}

std::string pending_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching takes the error out so that PyObject_Str can run; normalizing turns a lazily stored
  // value into an instance whose str is the message.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out;
  if (value != nullptr) {
    PyRef s = PyRef::steal(PyObject_Str(value));
    if (s) {
      Py_ssize_t len = 0;
      const char* p = PyUnicode_AsUTF8AndSize(s.get(), &len);
      if (p != nullptr) out.assign(p, static_cast<std::size_t>(len));
    }
    // Clears only an error raised by str() itself; the fetched error is restored intact below.
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return out;
}

void add_argument_name(const char* name) {
  if (PyErr_Occurred() == nullptr) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Pointer comparison: TypeError subclasses keep their own type and message.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  // From here the holders own the fetched error, so an early return below drops it and leaves only
  // the newer pending error.
  PyRef old_type = PyRef::steal(type), old_value = PyRef::steal(value), old_tb = PyRef::steal(tb);
  std::string text;
  if (old_value) {
    PyRef s = PyRef::steal(PyObject_Str(old_value.get()));
    if (!s) return;  // str() failed: its error is pending
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &len);
    if (p == nullptr) return;
    text.assign(p, static_cast<std::size_t>(len));
  }
  // Example: name "q" with text "expected float" gives "argument 'q': expected float"; with no
  // value the text after the prefix is empty.
  const std::string msg = std::string("argument '") + name + "': " + text;
  PyRef fresh = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s#", msg.data(),
                                                   static_cast<Py_ssize_t>(msg.size())));
  if (!fresh) return;
  if (old_value) {
    // Only the cause moves to the new exception; the context and traceback are not copied.
    PyObject* cause = PyException_GetCause(old_value.get());  // new reference or null
    if (cause != nullptr) PyException_SetCause(fresh.get(), cause);  // steals
  }
  PyErr_SetObject(PyExc_TypeError, fresh.get());
}

namespace {

// The text of a name object just returned by the C API, or `fallback` (the error cleared) without one.
std::string name_text_or(PyRef name, const char* fallback) {
  if (name) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(name.get(), &len);
    if (p != nullptr) return std::string(p, static_cast<std::size_t>(len));
  }
  PyErr_Clear();
  return fallback;
}

}  // namespace

std::string type_name_of(PyTypeObject* type) {
  return name_text_or(PyRef::steal(PyType_GetName(type)), "<unknown>");
}

std::string type_qualname(PyObject* obj) {
  return name_text_or(PyRef::steal(PyType_GetQualName(Py_TYPE(obj))), "<failed to extract type name>");
}

PyObject* raise(PyObject* type, std::string_view msg) {
  // If even the replacing decode fails, its own error stays set; null is returned either way.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* solver_error_to_pyerr(const solver::SolverError& error) {
  return raise(PyExc_Exception, solver::to_string(error));
}

PyObject* raise_conversion_error(PyObject* obj, std::string_view target) {
  const std::string type_name = type_qualname(obj);
  std::string msg;
  // The extra room covers the two quotes and the fixed wording around the names.
  msg.reserve(type_name.size() + target.size() + 40);
  msg.append(1, '\'').append(type_name).append("' object cannot be converted to '").append(target).append(1, '\'');
  return raise(PyExc_TypeError, msg);
}

PyObject* raise_str_not_sequence() {
  return raise(PyExc_TypeError, "a str cannot be read as a sequence of values");
}

}  // namespace quorix::python
