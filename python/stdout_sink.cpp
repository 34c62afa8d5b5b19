#include "python/stdout_sink.hpp"

#include "python/py.hpp"
#include "python/pyref.hpp"

namespace quorix::python {

namespace {

// Calls sys.stdout.write(text); lock held. False with the Python error pending.
bool write_locked(std::string_view text) {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) return true;  // no stdout: the text goes nowhere, like print()
  PyRef s = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!s) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(out, "write", "O", s.get()));
  return static_cast<bool>(r);
}

bool flush_locked() {
  PyObject* out = PySys_GetObject("stdout");
  if (out == nullptr || out == Py_None) return true;
  PyRef r = PyRef::steal(PyObject_CallMethod(out, "flush", nullptr));
  return static_cast<bool>(r);
}

}  // namespace

PythonStdoutSink::~PythonStdoutSink() {
  if (type_ == nullptr && value_ == nullptr && traceback_ == nullptr) return;
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  clear_error();
  PyGILState_Release(gil);
}

void PythonStdoutSink::keep_error() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  std::lock_guard lock(mutex_);
  if (type_ == nullptr) {
    type_ = t;
    value_ = v;
    traceback_ = tb;
  } else {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
  }
}

bool PythonStdoutSink::write(std::string_view chunk) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  const bool ok = write_locked(chunk);
  if (!ok) keep_error();
  PyGILState_Release(gil);
  return ok;
}

bool PythonStdoutSink::flush() {
  const PyGILState_STATE gil = PyGILState_Ensure();
  const bool ok = flush_locked();
  if (!ok) keep_error();
  PyGILState_Release(gil);
  return ok;
}

bool PythonStdoutSink::restore_first_error() {
  std::lock_guard lock(mutex_);
  if (type_ == nullptr) return false;
  PyErr_Restore(static_cast<PyObject*>(type_), static_cast<PyObject*>(value_), static_cast<PyObject*>(traceback_));
  type_ = value_ = traceback_ = nullptr;
  return true;
}

void PythonStdoutSink::clear_error() {
  PyObject *t, *v, *tb;
  {
    std::lock_guard lock(mutex_);
    t = static_cast<PyObject*>(type_);
    v = static_cast<PyObject*>(value_);
    tb = static_cast<PyObject*>(traceback_);
    type_ = value_ = traceback_ = nullptr;
  }
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
}

bool write_python_stdout(std::string_view text) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  const bool ok = write_locked(text);
  if (!ok) PyErr_WriteUnraisable(nullptr);
  PyGILState_Release(gil);
  return ok;
}

}  // namespace quorix::python
