// python/classes_cones.cpp — the thirteen cone classes: constructors with their checks, reprs and
// read-only attributes. The objects only describe cones; extract_cones/extract_dir_cones read them.
#include <cmath>
#include <string>

#include "core/format.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/fields.hpp"

namespace quorix::python {

namespace {

// Used as the constructor keyword, as the argument name in conversion errors and as the attribute
// name, so the keyword and the attribute read back are spelled the same.
constexpr const char* kAlpha = "\xce\xb1";  // the Greek letter alpha, the attribute name of two classes

using cones::ConeKind;
// Class names come from the cone-kind table, which the conversion of cone lists reads as well.
const char* class_name(ConeKind k) { return cones::cone_kind_info(k).py_class.data(); }
// One ConeKind names two classes through one table entry: its slack-vector class through py_class
// and its direct-x class through py_x_class.
const char* x_class_name(ConeKind k) { return cones::cone_kind_info(k).py_x_class.data(); }

// On a failed conversion, the argument name is added to the error the converter already set, so
// the raised exception says which argument was bad; the three wrappers below differ only in the
// converter they call.
bool arg_u64(PyObject* obj, const char* name, std::uint64_t& out) {
  if (to_u64(obj, out)) return true;
  add_argument_name(name);
  return false;
}
bool arg_f64(PyObject* obj, const char* name, double& out) {
  if (to_f64(obj, out)) return true;
  add_argument_name(name);
  return false;
}
bool arg_u64_list(PyObject* obj, const char* name, std::vector<std::uint64_t>& out) {
  if (to_u64_list(obj, out)) return true;
  add_argument_name(name);
  return false;
}
bool arg_f64_list(PyObject* obj, const char* name, std::vector<double>& out) {
  if (to_f64_list(obj, out)) return true;
  add_argument_name(name);
  return false;
}

// Builds an object of the type handed to the constructor, which may be a subclass, and moves the
// native value into it.
template <class T>
PyObject* finish(PyTypeObject* type, T value) {
  return new_object_of_type<T>(type, std::move(value));
}

// Every constructor check below raises TypeError through this, and the constructor returns its
// result directly.
PyObject* type_error(const std::string& msg) { return raise(PyExc_TypeError, msg); }

// ---- Cones of the slack vector with one dimension ----
template <class T>
PyObject* dim_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    // The one parameter is required (count 1) and may be given by position or as the keyword dim;
    // binding errors carry the class name from class_def<T>().
    if (!bind_arguments(class_def<T>().name, args, kwargs, {"dim"}, 1, a)) return nullptr;
    T value;
    // to_u64 decides what counts as a valid dim, and no range check follows, so whatever it
    // accepts is stored.
    if (!arg_u64(a[0], "dim", value.dim)) return nullptr;
    return finish(type, std::move(value));
  });
}
template <class T>
PyObject* dim_cone_repr(PyObject* self) {
  return repr_with<T>(self, [](const T& c) {
    // The PSD triangle cone shows the name of its settings-style record, not its class name.
    const std::string name = std::is_same_v<T, PyPSDTriangleConeT> ? "PyPSDTriangleConeT" : class_def<T>().name;
    // Example: a cone with dim 3 prints its name followed by (3).
    return name + "(" + std::to_string(c.dim) + ")";
  });
}
template <class T>
ClassDef dim_cone_def(const char* name) {
  // There is one table per instantiated T, kept static because the type keeps the pointer;
  // kGetSetEnd closes it, and dim is its only attribute.
  static PyGetSetDef getset[] = {attr<T, &T::dim>("dim"), kGetSetEnd};
  // The fields are the class name, the argument text (dim), an empty doc, the constructor, the
  // attribute table, no methods, and the slot list holding the repr.
  return ClassDef{name, "(dim)", "", &dim_cone_new<T>, getset, nullptr,
                  {{Py_tp_repr, reinterpret_cast<void*>(&dim_cone_repr<T>)}}};
}

// ---- ExponentialConeT ----
PyObject* exp_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The class has no parameters, so any positional or keyword argument is refused.
    if (!bind_no_arguments("ExponentialConeT", args, kwargs)) return nullptr;
    return finish(type, PyExponentialConeT{});
  });
}
PyObject* exp_cone_repr(PyObject* self) {
  return repr_with<PyExponentialConeT>(self, [](const PyExponentialConeT&) { return std::string("ExponentialConeT()"); });
}

// ---- PowerConeT ----
PyObject* power_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    // The keyword is kAlpha rather than the plain word alpha, and unlike PowerXConeT the value
    // gets no range check.
    if (!bind_arguments("PowerConeT", args, kwargs, {kAlpha}, 1, a)) return nullptr;
    PyPowerConeT v;
    if (!arg_f64(a[0], kAlpha, v.alpha)) return nullptr;
    return finish(type, v);
  });
}
PyObject* power_cone_repr(PyObject* self) {
  return repr_with<PyPowerConeT>(self, [](const PyPowerConeT& c) { return "PowerConeT(" + fmt_display(c.alpha) + ")"; });
}

// ---- GenPowerConeT ----
PyObject* genpow_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments("GenPowerConeT", args, kwargs, {kAlpha, "dim2"}, 2, a)) return nullptr;
    PyGenPowerConeT v;
    // Short-circuit order: alpha is converted first, and if that fails dim2 is never read, so the
    // error names only alpha; neither value is range-checked here.
    if (!arg_f64_list(a[0], kAlpha, v.alpha) || !arg_u64(a[1], "dim2", v.dim2)) return nullptr;
    return finish(type, std::move(v));
  });
}
PyObject* genpow_cone_repr(PyObject* self) {
  return repr_with<PyGenPowerConeT>(self, [](const PyGenPowerConeT& c) {
    // The text spans four lines: the class name with an opening bracket, the alpha list, dim2, and
    // the closing bracket.
    return "GenPowerConeT[\n    \xce\xb1 = " + fmt_debug_list(c.alpha) + ",\n dim2 = " + std::to_string(c.dim2) + "\n]";
  });
}

// ---- Direct-x cones ----
template <class T>
PyObject* indices_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const char* name = class_def<T>().name;
    PyObject* a[1];
    if (!bind_arguments(name, args, kwargs, {"indices"}, 1, a)) return nullptr;
    T v;
    // The list is stored as converted; duplicates and order are not checked here.
    if (!arg_u64_list(a[0], "indices", v.indices)) return nullptr;
    // Only ExponentialXConeT checks the length; NonnegativeXConeT and SecondOrderXConeT accept any
    // list, including an empty one.
    if constexpr (std::is_same_v<T, PyExponentialXConeT>) {
      if (v.indices.size() != 3) {
        // Example: indices [4, 7] give "ExponentialXConeT requires exactly 3 indices, got 2".
        return type_error("ExponentialXConeT requires exactly 3 indices, got " + std::to_string(v.indices.size()));
      }
    }
    return finish(type, std::move(v));
  });
}
template <class T>
PyObject* indices_cone_repr(PyObject* self) {
  return repr_with<T>(self, [](const T& c) {
    return std::string(class_def<T>().name) + "(" + fmt_debug_list(c.indices) + ")";
  });
}
template <class T>
ClassDef indices_cone_def(const char* name) {
  // Static per T, like the table in dim_cone_def, with indices as the one attribute.
  static PyGetSetDef getset[] = {attr<T, &T::indices>("indices"), kGetSetEnd};
  return ClassDef{name, "(indices)", "", &indices_cone_new<T>, getset, nullptr,
                  {{Py_tp_repr, reinterpret_cast<void*>(&indices_cone_repr<T>)}}};
}

PyObject* powx_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    // Here the keyword is the plain word alpha, unlike in PowerConeT.
    if (!bind_arguments("PowerXConeT", args, kwargs, {"indices", "alpha"}, 2, a)) return nullptr;
    PyPowerXConeT v;
    if (!arg_u64_list(a[0], "indices", v.indices) || !arg_f64(a[1], "alpha", v.alpha)) return nullptr;
    // Length is checked before alpha, so indices [0, 1] with alpha 2.0 report the length.
    if (v.indices.size() != 3) {
      return type_error("PowerXConeT requires exactly 3 indices, got " + std::to_string(v.indices.size()));
    }
    // Written as a negated conjunction so that NaN fails too, since both comparisons are false for
    // NaN; the endpoints 0 and 1 are refused.
    if (!(v.alpha > 0.0 && v.alpha < 1.0)) {
      return type_error("PowerXConeT alpha must be in (0, 1), got " + fmt_display(v.alpha));
    }
    return finish(type, std::move(v));
  });
}
PyObject* powx_cone_repr(PyObject* self) {
  return repr_with<PyPowerXConeT>(self, [](const PyPowerXConeT& c) {
    return "PowerXConeT(" + fmt_debug_list(c.indices) + ", alpha=" + fmt_display(c.alpha) + ")";
  });
}

PyObject* genpowx_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_arguments("GenPowerXConeT", args, kwargs, {"indices", "alphas", "dim2"}, 3, a)) return nullptr;
    PyGenPowerXConeT v;
    if (!arg_u64_list(a[0], "indices", v.indices) || !arg_f64_list(a[1], "alphas", v.alphas) ||
        !arg_u64(a[2], "dim2", v.dim2)) {
      return nullptr;
    }
    // The checks run in a fixed order: empty alphas, then dim2, then the length sum, then the sign
    // of each alpha, then their total.
    if (v.alphas.empty()) return type_error("GenPowerXConeT requires alphas of length >= 1");
    if (v.dim2 < 1) return type_error("GenPowerXConeT requires dim2 >= 1, got " + std::to_string(v.dim2));
    // The sum is taken in 128 bits so it cannot wrap: one alpha with dim2 = 2^64 - 1 gives 2^64,
    // which in 64 bits would wrap to 0 and match an empty indices list.
    const unsigned __int128 total = static_cast<unsigned __int128>(v.alphas.size()) + v.dim2;
    if (total != v.indices.size()) {
      std::string sum;
      // std::to_string has no 128-bit overload, so the digits are built by repeated division by
      // ten; total is at least 2 here, so the string is never empty, and 2^64 prints as
      // 18446744073709551616.
      for (unsigned __int128 t = total; t > 0; t /= 10) sum.insert(sum.begin(), static_cast<char>('0' + int(t % 10)));
      return type_error("GenPowerXConeT indices.len() = " + std::to_string(v.indices.size()) +
                        " but alphas.len() + dim2 = " + std::to_string(v.alphas.size()) + " + " +
                        std::to_string(v.dim2) + " = " + sum);
    }
    for (std::size_t i = 0; i < v.alphas.size(); ++i) {
      // The negated test refuses NaN as well as zero and negative values; the error names the
      // first bad position, for example alphas[1].
      if (!(v.alphas[i] > 0.0)) {
        return type_error("GenPowerXConeT alphas[" + std::to_string(i) + "] must be > 0, got " +
                          fmt_display(v.alphas[i]));
      }
    }
    // Negative zero is the identity of floating-point addition, so the result is exactly the plain
    // total of the alphas.
    double sum = -0.0;
    for (double x : v.alphas) sum += x;
    // The tolerance grows with the count: three alphas allow |sum - 1| up to 3e-8, so [0.3, 0.3,
    // 0.4] passes despite rounding; an infinite sum fails the negated test.
    if (!(std::fabs(sum - 1.0) <= static_cast<double>(v.alphas.size()) * 1e-8)) {
      return type_error("GenPowerXConeT alphas must sum to 1, got " + fmt_display(sum));
    }
    return finish(type, std::move(v));
  });
}
PyObject* genpowx_cone_repr(PyObject* self) {
  return repr_with<PyGenPowerXConeT>(self, [](const PyGenPowerXConeT& c) {
    return "GenPowerXConeT(" + fmt_debug_list(c.indices) + ", alphas=" + fmt_debug_list(c.alphas) +
           ", dim2=" + std::to_string(c.dim2) + ")";
  });
}

PyObject* psdx_cone_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments("PSDTriangleXConeT", args, kwargs, {"indices", "psd_k"}, 2, a)) return nullptr;
    PyPSDTriangleXConeT v;
    if (!arg_u64_list(a[0], "indices", v.indices) || !arg_u64(a[1], "psd_k", v.psd_k)) return nullptr;
    // psd_k comes from the caller: compute the triangle size without wrapping.
    const unsigned __int128 k = v.psd_k;
    // k is below 2^64, so k * (k + 1) stays below 2^128, and the division is exact because one of
    // two consecutive numbers is even; psd_k = 3 requires 6 indices.
    const unsigned __int128 required = k * (k + 1) / 2;
    if (required != v.indices.size()) {
      std::string req;
      for (unsigned __int128 t = required; t > 0; t /= 10) req.insert(req.begin(), static_cast<char>('0' + int(t % 10)));
      // The digit loop writes nothing for 0, so psd_k = 0 with two indices reports "requires 0".
      if (req.empty()) req = "0";
      return type_error("PSDTriangleXConeT: indices.len() = " + std::to_string(v.indices.size()) +
                        " but psd_k = " + std::to_string(v.psd_k) + " requires " + req);
    }
    return finish(type, std::move(v));
  });
}
PyObject* psdx_cone_repr(PyObject* self) {
  return repr_with<PyPSDTriangleXConeT>(self, [](const PyPSDTriangleXConeT& c) {
    return "PSDTriangleXConeT(" + fmt_debug_list(c.indices) + ", psd_k=" + std::to_string(c.psd_k) + ")";
  });
}

}  // namespace

// Each specialization builds its ClassDef once, on the first call, in a function-local static, and
// returns it by reference; the constructors and reprs above read the class name back through this
// same call.
template <>
const ClassDef& class_def<PyZeroConeT>() {
  static const ClassDef def = dim_cone_def<PyZeroConeT>(class_name(ConeKind::Zero));
  return def;
}
template <>
const ClassDef& class_def<PyNonnegativeConeT>() {
  static const ClassDef def = dim_cone_def<PyNonnegativeConeT>(class_name(ConeKind::Nonnegative));
  return def;
}
template <>
const ClassDef& class_def<PySecondOrderConeT>() {
  static const ClassDef def = dim_cone_def<PySecondOrderConeT>(class_name(ConeKind::SecondOrder));
  return def;
}
template <>
const ClassDef& class_def<PyPSDTriangleConeT>() {
  static const ClassDef def = dim_cone_def<PyPSDTriangleConeT>(class_name(ConeKind::PSDTriangle));
  return def;
}
template <>
const ClassDef& class_def<PyExponentialConeT>() {
  // The attribute table is null because ExponentialConeT has no attributes.
  static const ClassDef def{class_name(ConeKind::Exponential), "()", "", &exp_cone_new, nullptr, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&exp_cone_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyPowerConeT>() {
  // The attribute uses the same kAlpha name as the constructor keyword.
  static PyGetSetDef getset[] = {attr<PyPowerConeT, &PyPowerConeT::alpha>(kAlpha), kGetSetEnd};
  static const ClassDef def{class_name(ConeKind::Power), "(\xce\xb1)", "", &power_cone_new, getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&power_cone_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyGenPowerConeT>() {
  static PyGetSetDef getset[] = {attr<PyGenPowerConeT, &PyGenPowerConeT::alpha>(kAlpha),
                                 attr<PyGenPowerConeT, &PyGenPowerConeT::dim2>("dim2"), kGetSetEnd};
  static const ClassDef def{class_name(ConeKind::GenPower), "(\xce\xb1, dim2)", "", &genpow_cone_new, getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&genpow_cone_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyNonnegativeXConeT>() {
  // The direct-x classes take the py_x_class name of the same cone kind and share the constructor
  // and repr from indices_cone_def.
  static const ClassDef def = indices_cone_def<PyNonnegativeXConeT>(x_class_name(ConeKind::Nonnegative));
  return def;
}
template <>
const ClassDef& class_def<PySecondOrderXConeT>() {
  static const ClassDef def = indices_cone_def<PySecondOrderXConeT>(x_class_name(ConeKind::SecondOrder));
  return def;
}
template <>
const ClassDef& class_def<PyExponentialXConeT>() {
  static const ClassDef def = indices_cone_def<PyExponentialXConeT>(x_class_name(ConeKind::Exponential));
  return def;
}
template <>
const ClassDef& class_def<PyPowerXConeT>() {
  static PyGetSetDef getset[] = {attr<PyPowerXConeT, &PyPowerXConeT::indices>("indices"),
                                 attr<PyPowerXConeT, &PyPowerXConeT::alpha>("alpha"), kGetSetEnd};
  static const ClassDef def{x_class_name(ConeKind::Power), "(indices, alpha)", "", &powx_cone_new, getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&powx_cone_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyGenPowerXConeT>() {
  static PyGetSetDef getset[] = {attr<PyGenPowerXConeT, &PyGenPowerXConeT::indices>("indices"),
                                 attr<PyGenPowerXConeT, &PyGenPowerXConeT::alphas>("alphas"),
                                 attr<PyGenPowerXConeT, &PyGenPowerXConeT::dim2>("dim2"), kGetSetEnd};
  static const ClassDef def{x_class_name(ConeKind::GenPower), "(indices, alphas, dim2)", "", &genpowx_cone_new, getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&genpowx_cone_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyPSDTriangleXConeT>() {
  static PyGetSetDef getset[] = {attr<PyPSDTriangleXConeT, &PyPSDTriangleXConeT::indices>("indices"),
                                 attr<PyPSDTriangleXConeT, &PyPSDTriangleXConeT::psd_k>("psd_k"), kGetSetEnd};
  static const ClassDef def{x_class_name(ConeKind::PSDTriangle), "(indices, psd_k)", "", &psdx_cone_new, getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&psdx_cone_repr)}}};
  return def;
}

}  // namespace quorix::python
