// python/fields.hpp — one attribute table per record: getters and setters generated from member
// pointers, so every attribute reads and writes the same way, plus the multi-line record text
// that the settings and result reprs share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "python/box.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"

namespace quorix::python {

// Field conversions for setters: false with a Python error (not yet prefixed).
inline bool from_py(PyObject* o, double& out) { return to_f64(o, out); }
inline bool from_py(PyObject* o, std::uint32_t& out) { return to_u32(o, out); }
inline bool from_py(PyObject* o, bool& out) { return to_bool(o, out); }
inline bool from_py(PyObject* o, std::string& out) { return to_text(o, out); }
inline bool from_py(PyObject* o, std::vector<double>& out) { return to_f64_list(o, out); }

template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
  using record = C;
  using field = F;
};

// Getter: shared borrow (the descriptor has checked the type), copy the field out.
template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<T>::acquire(self);
    if (!view) return nullptr;
    return to_py((*view).*Member);
  });
}

// Setter: refuse deletion, convert before borrowing, then store under the exclusive borrow.
// The closure is the attribute name, used for the argument prefix of conversion TypeErrors.
template <class T, auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) {
  return guarded([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    typename member_traits<decltype(Member)>::field v{};
    if (!from_py(value, v)) {
      add_argument_name(static_cast<const char*>(closure));
      return -1;
    }
    auto slot = Exclusive<T>::take(self);
    if (!slot) return -1;
    (*slot).*Member = std::move(v);
    return 0;
  });
}

template <class T, auto Member>
PyGetSetDef attr(const char* name, const char* doc = nullptr) {
  return PyGetSetDef{name, &get_field<T, Member>, nullptr, doc, nullptr};
}
template <class T, auto Member>
PyGetSetDef attr_rw(const char* name, const char* doc = nullptr) {
  return PyGetSetDef{name, &get_field<T, Member>, &set_field<T, Member>, doc, const_cast<char*>(name)};
}
inline constexpr PyGetSetDef kGetSetEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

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
  RecordText& field(std::string_view name, const std::string& value) { return field(name, std::string_view(value)); }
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

}  // namespace quorix::python
