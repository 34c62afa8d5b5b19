// python/classes_status.cpp — SolverStatus and SolverType: small immutable enumeration classes
// compared by value (with each other and with integers), never by identity.
#include <string>

#include "python/classes.hpp"
#include "python/fields.hpp"
#include "solver/info.hpp"

namespace quorix::python {

namespace {

// The other operand as an integer code: a `Rec` (its code_of), or anything with an integer index.
// Returns false (no error set) when the operand is not comparable.
template <class Rec, class Code>
bool other_code(PyObject* other, long long& out, Code code_of) {
  // An instance of Rec is read through its shared view. If the view cannot be taken, the error is
  // cleared and the operand counts as not comparable, so the comparison yields NotImplemented
  // instead of raising.
  if (is_instance<Rec>(other)) {
    auto view = Shared<Rec>::acquire(other);
    if (!view) {
      PyErr_Clear();
      return false;
    }
    out = code_of(*view);
    return true;
  }
  // Anything with __index__ (an int, a bool, an integer scalar) is reduced to a Python int here. A
  // float or a str fails, and is treated as not comparable rather than unequal.
  PyObject* idx = PyNumber_Index(other);
  if (idx == nullptr) {
    PyErr_Clear();
    return false;
  }
  const long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  // -1 is a valid code, so only a pending error marks failure. An int too large for long long
  // overflows here and likewise becomes not comparable.
  if (v == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// Only equality and inequality are defined. For ordering operators this returns NotImplemented, so
// Python raises TypeError for `<` or `>`.
PyObject* compare_codes(long long left, long long right, int op) {
  if (op == Py_EQ) return PyBool_FromLong(left == right);
  if (op == Py_NE) return PyBool_FromLong(left != right);
  Py_RETURN_NOTIMPLEMENTED;
}

// == and != between a `Rec` and another `Rec` or an integer, by code_of; NotImplemented otherwise.
template <class Rec, class Code>
PyObject* richcompare_codes(PyObject* self, PyObject* other, int op, Code code_of) {
  return guarded([&]() -> PyObject* {
    // Answers NotImplemented when self is not a Rec, and so never reads another type's object as a
    // Rec.
    if (!is_instance<Rec>(self)) Py_RETURN_NOTIMPLEMENTED;
    auto view = Shared<Rec>::acquire(self);
    if (!view) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    long long right = 0;
    if (!other_code<Rec>(other, right, code_of)) Py_RETURN_NOTIMPLEMENTED;
    // Example: a status with code 3 compared to the int 3 gives True for ==. Compared to 3.0,
    // other_code fails and NotImplemented comes back. Python then falls back to identity, so the
    // result is False.
    return compare_codes(code_of(*view), right, op);
  });
}

PyObject* status_richcompare(PyObject* self, PyObject* other, int op) {
  return richcompare_codes<PySolverStatus>(self, other, op,
                                           [](const PySolverStatus& s) { return static_cast<long long>(s.code); });
}

// Gives the same code that == compares against, so int(s) == s holds for every status.
PyObject* status_int(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PySolverStatus>::take(self);
    if (!view) return nullptr;
    return PyLong_FromLong(view->code);
  });
}

// The hash is the code itself, which matches the hash of the equal int: a dict key 3 and the
// status with code 3 find the same entry. Codes are one unsigned byte, so the -1 error hash never
// arises.
Py_hash_t status_hash(PyObject* self) {
  return guarded([&]() -> Py_hash_t {
    auto view = Shared<PySolverStatus>::take(self);
    if (!view) return -1;
    return static_cast<Py_hash_t>(view->code);
  });
}

PyObject* status_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PySolverStatus>::take(self);
    if (!view) return nullptr;
    // The name returned by solver_status_name is also the class attribute name that
    // status_add_members binds, so the repr matches the attribute.
    return PyUnicode_FromString(solver::solver_status_name(view->code));
  });
}

// Binds one instance for each code from 0 to 11 as a class attribute under its solver_status_name,
// so each attribute equals its code. It stops at the first failure, with the Python error left
// pending.
int status_add_members(PyObject* type) {
  for (std::uint8_t code = 0; code < 12; ++code) {
    PyRef obj = PyRef::steal(new_object_of_type<PySolverStatus>(reinterpret_cast<PyTypeObject*>(type),
                                                                PySolverStatus{code}));
    if (!obj) return -1;
    if (PyObject_SetAttrString(type, solver::solver_status_name(code), obj.get()) < 0) return -1;
  }
  return 0;
}

// SolverType: one value, so every SolverType equals every other.
PyObject* type_richcompare(PyObject* self, PyObject* other, int op) {
  // The lambda maps every instance to code 0, so a SolverType also equals the int 0, and anything
  // whose __index__ is 0. This matches type_int.
  return richcompare_codes<PySolverType>(self, other, op, [](const PySolverType&) { return 0LL; });
}

PyObject* type_int(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PySolverType>::take(self);
    if (!view) return nullptr;
    return PyLong_FromLong(0);
  });
}

PyObject* type_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PySolverType>::take(self);
    if (!view) return nullptr;
    return PyUnicode_FromString("SolverType.IPM");
  });
}

int type_add_members(PyObject* type) {
  PyRef obj = PyRef::steal(new_object_of_type<PySolverType>(reinterpret_cast<PyTypeObject*>(type), PySolverType{}));
  if (!obj) return -1;
  // Binds the single instance as SolverType.IPM, passing on SetAttrString's 0 or -1 as the result.
  return PyObject_SetAttrString(type, "IPM", obj.get());
}

}  // namespace

PyObject* new_solver_status_object(std::uint32_t code) {
  // The code is stored in the one-byte field of PySolverStatus.
  return new_object(PySolverStatus{static_cast<std::uint8_t>(code)});
}
PyObject* new_solver_type_object() { return new_object(PySolverType{}); }

template <>
const ClassDef& class_def<PySolverStatus>() {
  // The slot list gives comparison, int(), hashing and repr. status_add_members is passed in to
  // fill the type with its named constants.
  static const ClassDef def{"SolverStatus",
                            nullptr,
                            "",
                            nullptr,
                            nullptr,
                            nullptr,
                            {{Py_tp_richcompare, reinterpret_cast<void*>(&status_richcompare)},
                             {Py_nb_int, reinterpret_cast<void*>(&status_int)},
                             {Py_tp_hash, reinterpret_cast<void*>(&status_hash)},
                             {Py_tp_repr, reinterpret_cast<void*>(&status_repr)}},
                            &status_add_members};
  return def;
}

template <>
const ClassDef& class_def<PySolverType>() {
  // Same layout as SolverStatus, but with no hash slot among the listed ones.
  static const ClassDef def{"SolverType",
                            nullptr,
                            "",
                            nullptr,
                            nullptr,
                            nullptr,
                            {{Py_tp_richcompare, reinterpret_cast<void*>(&type_richcompare)},
                             {Py_nb_int, reinterpret_cast<void*>(&type_int)},
                             {Py_tp_repr, reinterpret_cast<void*>(&type_repr)}},
                            &type_add_members};
  return def;
}

}  // namespace quorix::python
