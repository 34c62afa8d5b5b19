/*
 * Turns a ClassDef into a heap type object, supplies the fallback constructor and the error for
 * uninitialised objects, and installs a type in a module. build_class_type assembles the slot list
 * and type spec; the type keeps raw pointers to its name and doc, so those strings go into a
 * process-wide store that is never freed. add_to_module then sets the module attribute and appends
 * the name to the module's __all__, creating that list if it does not exist yet.
 */
#include "python/box.hpp"

#include <deque>
#include <string>

namespace quorix::python::detail {

namespace {
// Type names and docs must outlive their types; types live for the process, so these do too.
std::deque<std::string>& kept_texts() {
  // A deque never moves its elements when it grows at the end, so the pointers returned by keep
  // stay valid as more texts are added.
  static std::deque<std::string> texts;
  return texts;
}
const char* keep(std::string s) { return kept_texts().emplace_back(std::move(s)).c_str(); }
}  // namespace

PyObject* build_class_type(const ClassDef& def, int basicsize, destructor dealloc) {
  std::string doc;
  if (def.text_signature != nullptr) {
    // With a signature, the doc becomes, for example, "BatchProblem(P_values, q, A_values,
    // b)\n--\n\n" followed by the doc, the form from which CPython splits out __text_signature__.
    doc = std::string(def.name) + def.text_signature + "\n--\n\n" + def.doc;
  } else {
    doc = def.doc;
  }
  // tp_doc is read as a C string, so an embedded nul would silently cut the doc short; it is
  // rejected instead.
  if (doc.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
    return nullptr;
  }
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  // A class without its own constructor still gets tp_new, so calling it raises a TypeError.
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.constructor != nullptr ? def.constructor : &no_constructor)});
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(keep(doc))});
  if (def.getset != nullptr) slots.push_back({Py_tp_getset, def.getset});
  if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
  for (const PyType_Slot& s : def.slots) slots.push_back(s);
  // The zero slot ends the list that PyType_FromSpec reads.
  slots.push_back({0, nullptr});

  PyType_Spec spec{};
  spec.name = keep(std::string("builtins.") + def.name);
  spec.basicsize = basicsize;
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT;  // no BASETYPE: the classes cannot be subclassed; no GC
  spec.slots = slots.data();
  return PyType_FromSpec(&spec);
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string msg = "No constructor defined for " + type_name_of(type);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return nullptr;
}

void type_object_failed(const char* class_name) {
  // The pending Python error is printed first, because panic reports only the class name.
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  panic(std::string("failed to create type object for ") + class_name);
}

}  // namespace quorix::python::detail

namespace quorix::python {

bool refuse_unconstructed(PyObject* obj) {
  const std::string name = type_name_of(Py_TYPE(obj));
  raise(PyExc_TypeError, "'" + name + "' object was not initialised by " + name + ".__new__");
  return false;
}

int add_to_module(PyObject* module, const char* name, PyObject* value_stolen) {
  PyRef value = PyRef::steal(value_stolen);
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute counts as "no __all__ yet"; any other lookup error is returned as
    // it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    raise_conversion_error(all.get(), "PyList");
    return -1;
  }
  PyRef py_name = PyRef::steal(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all.get(), py_name.get()) < 0) {
    // The append error is cleared and replaced by a panic error with a fixed message.
    PyErr_Clear();
    raise_panic("could not append __name__ to __all__");
    return -1;
  }
  return PyObject_SetAttrString(module, name, value.get());
}

}  // namespace quorix::python
