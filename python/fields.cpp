/*
 * Small helpers behind the attribute and repr templates: substring replacement, the refusal of
 * deletion in setters, and str creation with UTF-8 replacement.
 */
#include "python/fields.hpp"

namespace quorix::python {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` matches everywhere, so it is returned unchanged.
  if (from.empty()) return s;
  // Searching resumes after the inserted text: "aa" with "a" to "aa" gives "aaaa" and stops.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

bool refuse_deletion(PyObject* value) {
  if (value != nullptr) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

PyObject* str_to_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace quorix::python
