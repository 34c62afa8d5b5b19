// python/classes_settings.cpp — IPMSettings and DefaultSettings: plain mutable records whose
// setters store values unchecked (validation happens when a solver is built), their record texts,
// and the conversions to and from the solver's SolverSettings. Keys, their order and their
// defaults all come from solver/settings.hpp.
#include <string>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/fields.hpp"

namespace quorix::python {

// ---- Conversions ----

PySettings settings_to_py(const solver::SolverSettings& s) {
  // The native settings are copied whole, and diff_method is added as text.
  return PySettings{s, std::string(solver::diff_method_text(s.diff_method))};
}

solver::SolverSettings solver_settings_from_py(const PySettings& py) {
  // Copies the native part of the record; diff_method is then taken from the text field rather
  // than from the copied native value.
  solver::SolverSettings s = py;
  s.diff_method = solver::diff_method_from_text(py.diff_method);
  // Always off here; build_solver turns it on afterwards when the method is Smoothed.
  s.gradient_enabled = false;
  return s;
}

namespace {

// ---- Record texts ----

PyObject* ipm_repr(PyObject* self) {
  return record_repr<PyIPMSettings>(self, "PyIPMSettings", [](RecordText& t, const PyIPMSettings& p) {
    t.fields(p, py_ipm_settings_fields);
  });
}

PyObject* default_settings_repr(PyObject* self) {
  return record_repr<PyDefaultSettings>(self, "PyDefaultSettings", [](RecordText& t, const PyDefaultSettings& p) {
    // The solver key is always the fixed text IPM; the interior-point keys are read from the same
    // record p and shown nested under ipm.
    t.field("solver", "IPM")
        .fields(p, solver::top_level_settings_fields)
        .open("ipm", "PyIPMSettings")
        .fields(p, py_ipm_settings_fields)
        .close_nested();
  });
}

// ---- Constructors and static defaults ----

PyObject* ipm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // No arguments are accepted, so every field starts at the record's defaults.
    if (!bind_no_arguments("IPMSettings", args, kwargs)) return nullptr;
    return new_object_of_type(type, PyIPMSettings{});
  });
}
PyObject* ipm_default(PyObject*, PyObject*) {
  // default() returns the same record as calling the class with no arguments, always as the base
  // class.
  return guarded([&]() -> PyObject* { return new_object(PyIPMSettings{}); });
}

PyObject* default_settings_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_no_arguments("DefaultSettings", args, kwargs)) return nullptr;
    return new_object_of_type(type, PyDefaultSettings{});
  });
}
PyObject* default_settings_default(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return new_object(PyDefaultSettings{}); });
}

// ---- The two record-valued attributes of DefaultSettings ----

PyObject* get_solver(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    // The borrow only checks that self is a live DefaultSettings; nothing is read, and each call
    // returns a new solver-type object.
    auto view = Shared<PyDefaultSettings>::acquire(self);
    if (!view) return nullptr;
    return new_solver_type_object();
  });
}
int set_solver(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (refuse_deletion(value)) return -1;
    {
      // The value must be a solver-type object, and its borrow ends with this block, before self
      // is taken exclusively.
      auto v = Shared<PySolverType>::take(value);
      if (!v) {
        add_argument_name("solver");
        return -1;
      }
    }
    auto slot = Exclusive<PyDefaultSettings>::take(self);
    return slot ? 0 : -1;  // the only solver kind: nothing to store
  });
}

// `ipm` hands out a copy of the whole record (an IPMSettings shows only the interior-point keys),
// and takes back only the interior-point keys.
PyObject* get_ipm(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSettings>::acquire(self);
    if (!view) return nullptr;
    // This is a copy: setting an attribute on the returned object leaves this record unchanged
    // until the object is assigned back to ipm.
    return new_object(PyIPMSettings{*view});
  });
}
int set_ipm(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (refuse_deletion(value)) return -1;
    PyIPMSettings copy;
    {
      auto v = Shared<PyIPMSettings>::take(value);
      if (!v) {
        add_argument_name("ipm");
        return -1;
      }
      // The copy is taken inside the block so that the borrow of value ends before self is taken
      // exclusively.
      copy = *v;
    }
    auto slot = Exclusive<PyDefaultSettings>::take(self);
    if (!slot) return -1;
    // Only the interior-point keys are copied into self; the top-level keys stay as they were.
    copy_fields(py_ipm_settings_fields, *slot, copy);
    return 0;
  });
}

// The table is null-terminated, and METH_STATIC lets default() be called on the class itself.
PyMethodDef ipm_methods[] = {
    {"default", &ipm_default, METH_NOARGS | METH_STATIC, "default()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef default_settings_methods[] = {
    {"default", &default_settings_default, METH_NOARGS | METH_STATIC, "default()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

template <>
const ClassDef& class_def<PyIPMSettings>() {
  // Read-write attributes built from the interior-point field list; the static vector keeps the
  // table alive for the type.
  static std::vector<PyGetSetDef> getset = attribute_table<PyIPMSettings, Access::ReadWrite>(py_ipm_settings_fields);
  static const ClassDef def{"IPMSettings", "()", "", &ipm_new, getset.data(), ipm_methods,
                            {{Py_tp_repr, reinterpret_cast<void*>(&ipm_repr)}}};
  return def;
}

template <>
const ClassDef& class_def<PyDefaultSettings>() {
  // The top-level keys come first, then the solver and ipm entries with their own getters and
  // setters.
  static std::vector<PyGetSetDef> getset = attribute_table<PyDefaultSettings, Access::ReadWrite>(
      solver::top_level_settings_fields, {PyGetSetDef{"solver", &get_solver, &set_solver, nullptr, nullptr}},
      {PyGetSetDef{"ipm", &get_ipm, &set_ipm, nullptr, nullptr}});
  static const ClassDef def{"DefaultSettings", "()", "", &default_settings_new, getset.data(),
                            default_settings_methods,
                            {{Py_tp_repr, reinterpret_cast<void*>(&default_settings_repr)}}};
  return def;
}

}  // namespace quorix::python
