// python/fields.hpp — attribute tables and record texts generated from a record's field list
// (core/field.hpp): every attribute reads and writes the same way, and every record text has the
// same multi-line layout. The settings, result, batch and active-set classes all build on these.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/field.hpp"
#include "core/format.hpp"
#include "linalg/ldl_solver.hpp"
#include "python/box.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "solver/info.hpp"

namespace quorix::python {

// Field conversions for setters: false with a Python error (not yet prefixed).
inline bool from_py(PyObject* o, double& out) { return to_f64(o, out); }
inline bool from_py(PyObject* o, std::uint32_t& out) { return to_u32(o, out); }
inline bool from_py(PyObject* o, bool& out) { return to_bool(o, out); }
inline bool from_py(PyObject* o, std::string& out) { return to_text(o, out); }
inline bool from_py(PyObject* o, std::vector<double>& out) { return to_f64_list(o, out); }

// Python values of the fields that are not plain values (defined next to their classes).
PyObject* new_solver_status_object(std::uint32_t code);  // a SolverStatus
PyObject* to_py(const linalg::LinearSolverInfo& v);      // a LinearSolverInfo holding a copy

template <class F>
using field_kind_t = std::remove_cvref_t<decltype(std::declval<const F&>().kind)>;

// The Python value of one field of `rec`.
template <class F, class Rec>
PyObject* field_to_py(const F& field, const Rec& rec) {
  if constexpr (std::is_same_v<field_kind_t<F>, solver::StatusCodeField>) {
    return new_solver_status_object(rec.*field.member);
  } else {
    return to_py(rec.*field.member);
  }
}

// Every getter: shared borrow (the descriptor has checked the type), then `read` copies the value out.
template <class T, class Read>
PyObject* read_attribute(PyObject* self, Read&& read) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<T>::acquire(self);
    if (!view) return nullptr;
    return read(*view);
  });
}

// Getter of a listed field; the closure is the Field entry of the record's list.
template <class T, class F>
PyObject* get_field(PyObject* self, void* closure) {
  const F& field = *static_cast<const F*>(closure);
  return read_attribute<T>(self, [&](const T& value) { return field_to_py(field, value); });
}

// A read-only attribute of one member named by template argument, for classes without a field list.
template <class T, auto Member>
PyObject* get_member(PyObject* self, void*) {
  return read_attribute<T>(self, [](const T& value) { return to_py(value.*Member); });
}
template <class T, auto Member>
PyGetSetDef attr(const char* name, const char* doc = nullptr) {
  return PyGetSetDef{name, &get_member<T, Member>, nullptr, doc, nullptr};
}
inline constexpr PyGetSetDef kGetSetEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// Refuses attribute deletion: true (with AttributeError set) when `value` is a deletion.
bool refuse_deletion(PyObject* value);

// Setter: refuse deletion, convert before borrowing (TypeErrors get the attribute name), then store
// under the exclusive borrow.
template <class T, class F>
int set_field(PyObject* self, PyObject* value, void* closure) {
  const F& field = *static_cast<const F*>(closure);
  return guarded([&]() -> int {
    if (refuse_deletion(value)) return -1;
    std::remove_cvref_t<decltype(std::declval<T&>().*field.member)> v{};
    if (!from_py(value, v)) {
      add_argument_name(field.name);
      return -1;
    }
    auto slot = Exclusive<T>::take(self);
    if (!slot) return -1;
    (*slot).*field.member = std::move(v);
    return 0;
  });
}

enum class Access { ReadOnly, ReadWrite };

// The attribute table of class T (holding a record with the listed fields): `before`, one attribute
// per listed field in list order (text-only fields have none), `after`, then the end marker.
template <class T, Access A, class Fields>
std::vector<PyGetSetDef> attribute_table(const Fields& fields, std::initializer_list<PyGetSetDef> before = {},
                                         std::initializer_list<PyGetSetDef> after = {}) {
  std::vector<PyGetSetDef> table(before);
  for_each_field(fields, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (!std::is_same_v<field_kind_t<F>, TextOnlyField>) {
      void* closure = const_cast<F*>(&field);  // the list is static; the setter and getter only read it
      setter set = nullptr;
      if constexpr (A == Access::ReadWrite) set = &set_field<T, F>;
      table.push_back(PyGetSetDef{field.name, &get_field<T, F>, set, field.doc, closure});
    }
  });
  table.insert(table.end(), after);
  table.push_back(kGetSetEnd);
  return table;
}

// Multi-line record text: "Name {\n    field: value,\n    ...\n}" with nested records indented
// four more spaces and closed by "},".
class RecordText {
 public:
  explicit RecordText(std::string_view name) { out_.append(name).append(" {\n"); }
  RecordText& field(std::string_view name, std::string_view value) {
    indent();
    out_.append(name).append(": ").append(value).append(",\n");
    return *this;
  }
  RecordText& field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
  RecordText& field(std::string_view name, double v) { return field(name, fmt_debug(v)); }
  RecordText& field(std::string_view name, std::uint32_t v) { return field(name, std::to_string(v)); }
  RecordText& field(std::string_view name, std::uint64_t v) { return field(name, std::to_string(v)); }
  RecordText& field(std::string_view name, bool v) { return field(name, v ? std::string_view("true") : "false"); }
  RecordText& text_field(std::string_view name, std::string_view s) { return field(name, fmt_debug_string(s)); }
  RecordText& open(std::string_view name, std::string_view record) {
    indent();
    out_.append(name).append(": ").append(record).append(" {\n");
    ++depth_;
    return *this;
  }
  RecordText& close_nested() {
    --depth_;
    indent();
    out_.append("},\n");
    return *this;
  }
  // One line per listed field of `rec`, in list order: texts quoted, status codes by name, the
  // linear solver's record nested.
  template <class Rec, class Fields>
  RecordText& fields(const Rec& rec, const Fields& list) {
    for_each_field(list, [&](const auto& f) {
      const auto& v = rec.*f.member;
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<field_kind_t<decltype(f)>, solver::StatusCodeField>) {
        field(f.name, solver::solver_status_name(v));
      } else if constexpr (std::is_same_v<V, std::string>) {
        text_field(f.name, v);
      } else if constexpr (std::is_same_v<V, linalg::LinearSolverInfo>) {
        open(f.name, "LinearSolverInfo").fields(v, solver::linear_solver_info_fields).close_nested();
      } else {
        field(f.name, v);
      }
    });
    return *this;
  }
  std::string finish() {
    out_.append("}");
    return std::move(out_);
  }

 private:
  void indent() { out_.append(static_cast<std::size_t>(4 * depth_), ' '); }
  std::string out_;
  int depth_ = 1;
};

// Replaces every occurrence of `from` in `s` by `to`.
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// A new Python str from UTF-8 text.
PyObject* str_to_py(const std::string& s);

// A repr: `text` renders the native value, read under a shared borrow of self.
template <class T, class F>
PyObject* repr_with(PyObject* self, F&& text) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<T>::take(self);
    if (!view) return nullptr;
    return str_to_py(text(*view));
  });
}

// A record text as repr: rendered under the record name `record`, whose occurrences are then
// replaced by the class name (nested records keep their own names).
template <class T, class F>
PyObject* record_repr(PyObject* self, std::string_view record, F&& render) {
  return repr_with<T>(self, [&](const T& value) {
    RecordText t(record);
    render(t, value);
    return replace_all(t.finish(), record, class_def<T>().name);
  });
}

}  // namespace quorix::python
