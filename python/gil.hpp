// python/gil.hpp — the two scoped guards of the interpreter lock. The lock is released once at the
// boundary (`GilRelease` around a solve) and taken back only briefly (`GilAcquire`, to write text
// or to drop a Python reference), so nothing between touches a PyObject without it.
#pragma once

#include "python/py.hpp"

namespace quorix::python {

// Releases the lock held by this thread for one scope and takes it back on every exit, exceptions
// included. Nothing inside may touch a PyObject or wait for a thread that needs the lock.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

// Holds the lock for one scope from any thread (re-entrant: a no-op claim when this thread holds
// it already), releasing it on every exit, exceptions included.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace quorix::python
