// python/box.hpp — the Python object that wraps one native value, its type object (built once per
// process on first use, under the interpreter lock) and the borrow flag through which every
// method, getter and setter reaches the value.
//
// borrow_flag: 0 free, n > 0 shared borrows held, -1 one exclusive borrow held. A borrow never
// waits: a conflicting one fails at once with RuntimeError, so a thread that runs without the
// interpreter lock while holding a borrow can never deadlock against one that holds the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "python/errors.hpp"
#include "python/py.hpp"
#include "python/pyref.hpp"

namespace quorix::python {

template <class T>
struct Box {
  PyObject ob_base;  // first: a Box<T>* and its PyObject* are the same address
  T value;
  std::atomic<std::int64_t> borrow_flag{0};
  // Set once `value` has been constructed. Python allocates objects zero-filled, so an object that
  // came into being without this class's constructor (a class whose __new__ was replaced by one
  // that calls object.__new__) reads false here and is never handed out or destroyed as a T.
  bool constructed;
};

// Everything a class's type object is built from. One instance per wrapped value type.
struct ClassDef {
  const char* name;                 // class name; the type's full name is "builtins.<name>"
  const char* text_signature;       // "(dim)" or nullptr for none
  const char* doc;                  // doc text after the signature; "" for none
  newfunc constructor;              // nullptr: calling the class raises "No constructor defined for {}"
  PyGetSetDef* getset;              // attribute table, null-terminated, or nullptr
  PyMethodDef* methods;             // method table, null-terminated, or nullptr
  std::vector<PyType_Slot> slots;   // special slots (repr, richcompare, hash, nb_int)
  int (*after_create)(PyObject* type) = nullptr;  // class attributes; -1 with a Python error
};

// Specialised once per wrapped type, next to that class's members.
template <class T>
const ClassDef& class_def();

namespace detail {
// Builds a type object from `def`; a new reference, or null with the Python error set.
PyObject* build_class_type(const ClassDef& def, int basicsize, destructor dealloc);
// The constructor of classes without one.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);
[[noreturn]] void type_object_failed(const char* class_name);

template <class T>
void dealloc_box(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* box = reinterpret_cast<Box<T>*>(self);
  if (box->constructed) {
    box->value.~T();
    box->borrow_flag.~atomic();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_fn == nullptr) {
    PyErr_SetString(PyExc_SystemError, "PyBaseObject_Type should have tp_free");
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));  // instances of heap types own a reference to their type
}
}  // namespace detail

// The class's type object, or null with a Python error (used by registration, which reports the
// error instead of stopping). Built once, kept for the process.
template <class T>
PyTypeObject* try_type_object() {
  static PyObject* cell = nullptr;  // guarded by the interpreter lock
  if (cell == nullptr) {
    const ClassDef& def = class_def<T>();
    PyObject* type = detail::build_class_type(def, static_cast<int>(sizeof(Box<T>)), &detail::dealloc_box<T>);
    if (type == nullptr) return nullptr;
    cell = type;
    if (def.after_create != nullptr && def.after_create(type) < 0) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(cell);
}

// The class's type object for any use other than registration: a failure to build it prints the
// Python error and stops with "failed to create type object for {}".
template <class T>
PyTypeObject* type_object() {
  PyTypeObject* t = try_type_object<T>();
  if (t == nullptr) detail::type_object_failed(class_def<T>().name);
  return t;
}

// Allocates an object of `type` (a class of T or its subclass) holding `value`; null with a
// Python error when allocation fails (the value is dropped).
template <class T>
PyObject* new_object_of_type(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc != nullptr ? alloc(type, 0) : nullptr;
  if (obj == nullptr) {
    if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
    return nullptr;
  }
  auto* box = reinterpret_cast<Box<T>*>(obj);
  new (&box->value) T(std::move(value));
  new (&box->borrow_flag) std::atomic<std::int64_t>(0);
  box->constructed = true;
  return obj;
}

template <class T>
PyObject* new_object(T value) {
  return new_object_of_type<T>(type_object<T>(), std::move(value));
}

template <class T>
Box<T>* box_of(PyObject* obj) {
  return reinterpret_cast<Box<T>*>(obj);
}

// TypeError for an object whose value was never constructed (see Box::constructed); returns false.
bool refuse_unconstructed(PyObject* obj);

template <class T>
bool is_instance(PyObject* obj) {
  return PyObject_TypeCheck(obj, type_object<T>()) != 0;
}

// A held shared borrow: read-only access; released (flag decremented, reference dropped) when it dies.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(Shared&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  Shared& operator=(Shared&& o) noexcept {
    if (this != &o) {
      reset();
      box_ = std::exchange(o.box_, nullptr);
    }
    return *this;
  }
  ~Shared() { reset(); }
  explicit operator bool() const { return box_ != nullptr; }
  const T& operator*() const { return box_->value; }
  const T* operator->() const { return &box_->value; }

  // Steps of the borrow itself; the caller has established that obj holds a T.
  static Shared acquire(PyObject* obj) {
    Shared s;
    auto* box = box_of<T>(obj);
    if (!box->constructed) {
      refuse_unconstructed(obj);
      return s;
    }
    std::int64_t seen = box->borrow_flag.load();
    while (seen != -1) {
      if (box->borrow_flag.compare_exchange_weak(seen, seen + 1)) {
        Py_INCREF(obj);
        s.box_ = box;
        return s;
      }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return s;
  }
  // Type check, then the borrow; on failure the TypeError or RuntimeError is set.
  static Shared take(PyObject* obj) {
    if (!is_instance<T>(obj)) {
      raise_conversion_error(obj, class_def<T>().name);
      return Shared();
    }
    return acquire(obj);
  }
  void reset() {
    if (box_ != nullptr) {
      box_->borrow_flag.fetch_sub(1);
      Py_DECREF(reinterpret_cast<PyObject*>(std::exchange(box_, nullptr)));
    }
  }

 private:
  Box<T>* box_ = nullptr;
};

// A held exclusive borrow: writable access; released (flag back to free) when it dies.
template <class T>
class Exclusive {
 public:
  Exclusive() = default;
  Exclusive(Exclusive&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  Exclusive& operator=(Exclusive&& o) noexcept {
    if (this != &o) {
      reset();
      box_ = std::exchange(o.box_, nullptr);
    }
    return *this;
  }
  ~Exclusive() { reset(); }
  explicit operator bool() const { return box_ != nullptr; }
  T& operator*() const { return box_->value; }
  T* operator->() const { return &box_->value; }

  static Exclusive acquire(PyObject* obj) {
    Exclusive e;
    auto* box = box_of<T>(obj);
    if (!box->constructed) {
      refuse_unconstructed(obj);
      return e;
    }
    std::int64_t expected = 0;
    if (!box->borrow_flag.compare_exchange_strong(expected, -1)) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return e;
    }
    Py_INCREF(obj);
    e.box_ = box;
    return e;
  }
  static Exclusive take(PyObject* obj) {
    if (!is_instance<T>(obj)) {
      raise_conversion_error(obj, class_def<T>().name);
      return Exclusive();
    }
    return acquire(obj);
  }
  void reset() {
    if (box_ != nullptr) {
      box_->borrow_flag.store(0);
      Py_DECREF(reinterpret_cast<PyObject*>(std::exchange(box_, nullptr)));
    }
  }

 private:
  Box<T>* box_ = nullptr;
};

// Adds `type` to the module under its class name and appends the name to `__all__`.
int add_to_module(PyObject* module, const char* name, PyObject* value_stolen);

template <class T>
int register_class(PyObject* module) {
  PyTypeObject* type = try_type_object<T>();
  if (type == nullptr) return -1;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  return add_to_module(module, class_def<T>().name, reinterpret_cast<PyObject*>(type));
}

// Registers the classes in argument order, stopping at the first failure (-1 with its Python error).
template <class... T>
int register_classes(PyObject* module) {
  return ((register_class<T>(module) >= 0) && ...) ? 0 : -1;
}

}  // namespace quorix::python
