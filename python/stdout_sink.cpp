/*
 * Forwards the solver's text to Python's sys.stdout, taking the interpreter lock around each write
 * or flush. A failing write or flush fetches the pending Python exception and keeps only the first
 * one, under the sink's own mutex, so that a caller holding the lock can later raise it with
 * restore_first_error or drop it with clear_error. write_python_stdout is the stateless path: a
 * failing write is printed as unraisable instead of being kept.
 */
#include "python/stdout_sink.hpp"

#include "python/gil.hpp"
#include "python/py.hpp"
#include "python/pyref.hpp"

namespace quorix::python {

namespace {

// Calls sys.stdout.write(text); lock held. False with the Python error pending.
bool write_locked(std::string_view text) {
  // A reference of our own: the stream's own code may replace sys.stdout while it runs.
  PyRef out = PyRef::borrow(PySys_GetObject("stdout"));
  if (!out || out.get() == Py_None) return true;  // no stdout: the text goes nowhere, like print()
  // Bytes that are not valid UTF-8 become replacement characters instead of failing the write.
  PyRef s = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!s) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(out.get(), "write", "O", s.get()));
  return static_cast<bool>(r);
}

bool flush_locked() {
  PyRef out = PyRef::borrow(PySys_GetObject("stdout"));
  if (!out || out.get() == Py_None) return true;
  PyRef r = PyRef::steal(PyObject_CallMethod(out.get(), "flush", nullptr));
  return static_cast<bool>(r);
}

}  // namespace

PythonStdoutSink::~PythonStdoutSink() {
  if (type_ == nullptr && value_ == nullptr && traceback_ == nullptr) return;
  if (!Py_IsInitialized()) return;
  GilAcquire gil;
  clear_error();
}

void PythonStdoutSink::keep_error() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  std::lock_guard lock(mutex_);
  // A later exception is dropped here, its references released under the interpreter lock the
  // caller holds.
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
  GilAcquire gil;
  const bool ok = write_locked(chunk);
  if (!ok) keep_error();
  return ok;
}

bool PythonStdoutSink::flush() {
  GilAcquire gil;
  const bool ok = flush_locked();
  if (!ok) keep_error();
  return ok;
}

bool PythonStdoutSink::restore_first_error() {
  std::lock_guard lock(mutex_);
  if (type_ == nullptr) return false;
  // PyErr_Restore takes over the three references, so the fields are only cleared, never
  // decremented.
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
  // Released after the mutex is let go, since a decrement can run arbitrary Python code.
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
}

bool write_python_stdout(std::string_view text) {
  GilAcquire gil;
  const bool ok = write_locked(text);
  if (!ok) PyErr_WriteUnraisable(nullptr);
  return ok;
}

}  // namespace quorix::python
