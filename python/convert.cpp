/*
 * Converts Python objects into the solver's C++ values and back. Scalars go through the number
 * protocols. Number lists first try a direct read of a one-dimensional C-contiguous buffer of a
 * recognised format, and otherwise iterate item by item. Cone specifications are chosen by the
 * __name__ of each item's type, then read attribute by attribute in the order spec_fields gives. A
 * CSR matrix is rebuilt from its format, data, indices, indptr and shape attributes and validated
 * by try_make. On failure, every reader returns false or an empty optional with a Python error
 * set. The extract_ functions then also name the argument.
 */
#include "python/convert.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/format.hpp"
#include "python/errors.hpp"
#include "python/pyref.hpp"

namespace quorix::python {

namespace {

// Iterates over a non-str sequence, calling `item(obj) -> bool` for each element.
template <class F>
bool for_each_item(PyObject* obj, F&& item) {
  // A str is itself a sequence of one-character strings. Refusing it first keeps "abc" from being
  // read as three items.
  if (PyUnicode_Check(obj)) {
    raise_str_not_sequence();
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_conversion_error(obj, "Sequence");
    return false;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) return false;
  while (PyRef x = PyRef::steal(PyIter_Next(it.get()))) {
    if (!item(x.get())) return false;
  }
  // PyIter_Next returns null both at the end and on error, so only a pending error tells the two
  // apart.
  return PyErr_Occurred() == nullptr;
}

// Room to reserve for the items of `obj`. A sequence's __len__ is the caller's code and may lie, so
// the reservation is capped; longer sequences grow as they are read.
std::size_t length_hint(PyObject* obj) {
  // The cap is 65536 items: a __len__ that reports 10**12 reserves only 65536 slots.
  constexpr Py_ssize_t kMaxReserve = Py_ssize_t{1} << 16;
  const Py_ssize_t n = PySequence_Size(obj);
  // A failing __len__ is not an error here. The error is cleared and nothing is reserved.
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(n < kMaxReserve ? n : kMaxReserve);
}

// A plain C-contiguous one-dimensional buffer of numbers, read without going through Python
// objects; gives up (returns false, no error) for anything it does not recognise.
struct NumericBuffer {
  Py_buffer view{};
  bool held = false;
  ~NumericBuffer() {
    if (held) PyBuffer_Release(&view);
  }
  bool open(PyObject* obj) {
    // Text and byte strings are never read as number arrays. They fall through to the item-by-item
    // path, where a str is refused.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PyObject_CheckBuffer(obj)) {
      return false;
    }
    // Requesting C-contiguity fails for strided views, such as a NumPy slice a[::2]. The error is
    // cleared, and the caller iterates instead.
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      return false;
    }
    // Set as soon as the buffer is acquired, so the destructor releases it even when the checks
    // below reject it.
    held = true;
    if (view.ndim != 1 || view.format == nullptr) return false;
    return true;
  }
  std::string_view format() const {
    std::string_view f = view.format;
    const bool little = std::endian::native == std::endian::little;
    // '@' and '=' mean native byte order. '<' and '>' match native order only on little- and
    // big-endian hosts respectively. Stripping them makes "<d" equal "d" on a little-endian host.
    // A foreign-order prefix stays, so no expected format matches and the fast path is skipped.
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (little && f[0] == '<') || (!little && f[0] == '>'))) {
      f.remove_prefix(1);
    }
    return f;
  }
  // len is in bytes: 24 bytes of 8-byte items gives 3.
  std::size_t count() const { return static_cast<std::size_t>(view.len / view.itemsize); }
};

template <class S>
bool copy_unsigned(const NumericBuffer& b, std::vector<std::uint64_t>& out) {
  const auto* p = static_cast<const S*>(b.view.buf);
  const std::size_t n = b.count();
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (std::is_signed_v<S>) {
      // A negative element raises the same OverflowError text that PyLong_AsUnsignedLongLong uses.
      // out is then left partly filled.
      if (p[i] < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return false;
      }
    }
    out[i] = static_cast<std::uint64_t>(p[i]);
  }
  return true;
}

// Fast path of to_u64_list for integer arrays; false without an error when not applicable.
bool try_index_buffer(PyObject* obj, std::vector<std::uint64_t>& out, bool& failed) {
  NumericBuffer b;
  failed = false;
  if (!b.open(obj)) return false;
  const std::string_view f = b.format();
  bool ok = false;
  if (f == "i" && b.view.itemsize == 4) {
    ok = copy_unsigned<std::int32_t>(b, out);
  } else if ((f == "l" || f == "q") && b.view.itemsize == 8) {
    ok = copy_unsigned<std::int64_t>(b, out);
  } else if (f == "I" && b.view.itemsize == 4) {
    ok = copy_unsigned<std::uint32_t>(b, out);
  } else if ((f == "L" || f == "Q") && b.view.itemsize == 8) {
    ok = copy_unsigned<std::uint64_t>(b, out);
  } else {
    // Other formats, such as 'h', 'B' or 'd', go to the item path. For a float array, to_u64 there
    // raises TypeError through PyNumber_Index.
    return false;
  }
  // Returning true with failed set means the buffer was recognised and an error is pending. The
  // caller must not fall back to iteration.
  failed = !ok;
  return true;
}

bool try_float_buffer(PyObject* obj, std::vector<double>& out) {
  NumericBuffer b;
  if (!b.open(obj)) return false;
  // Only 8-byte native doubles are copied directly. A float32 array is converted element by
  // element through PyFloat_AsDouble.
  if (b.format() != "d" || b.view.itemsize != 8) return false;
  out.resize(b.count());
  if (!out.empty()) std::memcpy(out.data(), b.view.buf, out.size() * sizeof(double));
  return true;
}

bool get_attr(PyObject* obj, const char* name, PyRef& out) {
  // A missing attribute leaves AttributeError set and out empty.
  out = PyRef::steal(PyObject_GetAttrString(obj, name));
  return static_cast<bool>(out);
}

bool attr_u64(PyObject* obj, const char* name, std::uint64_t& out) {
  PyRef a;
  return get_attr(obj, name, a) && to_u64(a.get(), out);
}
bool attr_f64(PyObject* obj, const char* name, double& out) {
  PyRef a;
  return get_attr(obj, name, a) && to_f64(a.get(), out);
}
bool attr_f64_list(PyObject* obj, const char* name, std::vector<double>& out) {
  PyRef a;
  return get_attr(obj, name, a) && to_f64_list(a.get(), out);
}
bool attr_u64_list(PyObject* obj, const char* name, std::vector<std::uint64_t>& out) {
  PyRef a;
  return get_attr(obj, name, a) && to_u64_list(a.get(), out);
}

bool item_type_name(PyObject* item, std::string& out) {
  PyRef name;
  // Reads the type's __name__: an instance of a class declared as Foo gives "Foo".
  return get_attr(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__name__", name) && to_text(name.get(), out);
}

// These overloads let read_spec pick the conversion from the member's C++ type.
bool read_attr(PyObject* obj, const char* name, std::uint64_t& out) { return attr_u64(obj, name, out); }
bool read_attr(PyObject* obj, const char* name, double& out) { return attr_f64(obj, name, out); }
bool read_attr(PyObject* obj, const char* name, std::vector<double>& out) { return attr_f64_list(obj, name, out); }
bool read_attr(PyObject* obj, const char* name, std::vector<std::uint64_t>& out) {
  return attr_u64_list(obj, name, out);
}

// A specification of type Spec from the caller's object: its parameters read as attributes, in
// the order of the kind's parameter list.
template <class Spec>
bool read_spec(PyObject* item, Spec& spec) {
  // The && fold stops at the first field that fails, leaving its error set; the remaining
  // attributes are not read.
  return std::apply([&](const auto&... f) { return (read_attr(item, f.name, spec.*f.member) && ...); },
                    cones::spec_fields(std::type_identity<Spec>{}));
}

// The checks of the direct-x objects that go beyond reading them; the kinds without any accept
// whatever was read.
template <class XSpec>
std::optional<std::string> xcone_error(const XSpec&) {
  return std::nullopt;
}
std::optional<std::string> xcone_error(const cones::ExponentialXConeT& c) {
  if (c.indices.size() != 3) return "ExponentialXConeT requires 3 indices, got " + std::to_string(c.indices.size());
  return std::nullopt;
}
std::optional<std::string> xcone_error(const cones::PowerXConeT& c) {
  if (c.indices.size() != 3) return "PowerXConeT requires 3 indices, got " + std::to_string(c.indices.size());
  // The negated form also rejects a NaN alpha, because every comparison with NaN is false.
  if (!(c.alpha > 0.0 && c.alpha < 1.0)) return "PowerXConeT alpha must be in (0, 1), got " + fmt_display(c.alpha);
  return std::nullopt;
}
std::optional<std::string> xcone_error(const cones::GenPowerXConeT& c) {
  // Sizes come from the caller: compare without letting the sum wrap.
  const bool wraps = c.dim2 > std::numeric_limits<std::uint64_t>::max() - c.alphas.size();
  if (!wraps && c.indices.size() == c.alphas.size() + c.dim2) return std::nullopt;
  const std::string sum = wraps ? std::to_string(c.alphas.size()) + " + " + std::to_string(c.dim2)
                                : std::to_string(c.alphas.size() + c.dim2);
  return "GenPowerXConeT indices.len() = " + std::to_string(c.indices.size()) + " but alphas.len() + dim2 = " + sum;
}

// The variant alternative I of V read from `item`; nothing with a Python error set.
template <class V, std::size_t I>
std::optional<V> read_alternative(PyObject* item) {
  // The spec is default-constructed and then filled field by field by read_spec.
  std::variant_alternative_t<I, V> spec;
  if (!read_spec(item, spec)) return std::nullopt;
  // Only direct-x specifications carry checks beyond reading. Constraint-block cones are accepted
  // as read.
  if constexpr (std::is_same_v<V, cones::SupportedXConeT>) {
    if (auto msg = xcone_error(spec)) {
      raise(PyExc_TypeError, *msg);
      return std::nullopt;
    }
  }
  return V(std::in_place_index<I>, std::move(spec));
}

// The Python class of alternative I of V: the table's constraint-block class for a cone
// specification, its direct-x class for a direct-x one.
template <class V, std::size_t I>
constexpr std::string_view class_name_of() {
  if constexpr (std::is_same_v<V, cones::SupportedConeT>) {
    return cones::kConeKinds[I].py_class;
  } else {
    return cones::cone_kind_info(std::variant_alternative_t<I, V>::kKind).py_x_class;
  }
}

template <class V, std::size_t... I>
std::optional<V> read_by_class_name(PyObject* item, std::string_view name, bool& known, std::index_sequence<I...>) {
  std::optional<V> out;
  // The || fold tries class names in variant order and stops at the first match. The comma makes
  // that term true whether or not the read succeeded. So known reports a name match even when out
  // is empty with an error pending.
  known = ((name == class_name_of<V, I>() && (out = read_alternative<V, I>(item), true)) || ...);
  return out;
}

// The specification described by a caller's object, chosen by its type's __name__ (so a user class
// of the same name and attributes serves as well); `unknown` prefixes the name of any other type.
template <class V>
std::optional<V> spec_from_item(PyObject* item, const char* unknown) {
  std::string name;
  if (!item_type_name(item, name)) return std::nullopt;
  bool known = false;
  auto spec = read_by_class_name<V>(item, name, known, std::make_index_sequence<std::variant_size_v<V>>{});
  // Known is false only when no read ran, so no error is pending yet. Example: a list item gives
  // "Unrecognized cone type : list".
  if (!known) raise(PyExc_TypeError, unknown + name);
  return spec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool to_f64(PyObject* obj, double& out) {
  // PyFloat_AsDouble accepts floats and objects with __float__. -1.0 is a legitimate value, so
  // only a pending error marks failure.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred() != nullptr) return false;
  out = v;
  return true;
}

bool to_u64(PyObject* obj, std::uint64_t& out) {
  // PyNumber_Index refuses floats with TypeError, so 2.0 is not accepted as an index. A negative
  // int raises OverflowError in the unsigned conversion below.
  PyRef idx = PyRef::steal(PyNumber_Index(obj));
  if (!idx) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool to_u32(PyObject* obj, std::uint32_t& out) {
  PyRef idx = PyRef::steal(PyNumber_Index(obj));
  if (!idx) return false;
  const long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred() != nullptr) return false;
  // Negatives and values above 4294967295 both get this one OverflowError. Ints beyond the long
  // long range fail earlier, in PyLong_AsLongLong.
  if (v < 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_i64(PyObject* obj, std::int64_t& out) {
  PyRef idx = PyRef::steal(PyNumber_Index(obj));
  if (!idx) return false;
  const long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred() != nullptr) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

bool to_i32(PyObject* obj, std::int32_t& out) {
  std::int64_t v = 0;
  if (!to_i64(obj, v)) {
    // Only overflow past 64 bits is absorbed: it becomes INT64_MAX, so the check below raises the
    // same message as any out-of-range value. Example: 2**70 and -2**70 both end here. Other
    // errors, such as TypeError, propagate unchanged.
    if (PyErr_ExceptionMatches(PyExc_OverflowError) == 0) return false;
    PyErr_Clear();
    v = std::numeric_limits<std::int64_t>::max();
  }
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool to_bool(PyObject* obj, bool& out) {
  // Ints 0 and 1 are not accepted as bools. Apart from True and False, only the NumPy scalar below
  // passes.
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  // NumPy's boolean scalar, recognised by its type without importing NumPy.
  PyTypeObject* t = Py_TYPE(obj);
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) PyErr_Clear();
  // A __module__ that is missing or is not a str just skips the NumPy test, with any error
  // cleared.
  const char* mod = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
  if (mod == nullptr) PyErr_Clear();
  if (mod != nullptr && std::strcmp(mod, "numpy") == 0) {
    const std::string name = type_name_of(t);
    // Either name is accepted for the NumPy boolean scalar's type.
    if (name == "bool_" || name == "bool") {
      const int truth = PyObject_IsTrue(obj);
      if (truth < 0) return false;
      out = truth != 0;
      return true;
    }
  }
  raise_conversion_error(obj, "PyBool");
  return false;
}

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_conversion_error(obj, "PyString");
    return false;
  }
  Py_ssize_t len = 0;
  // With an explicit length, embedded NUL characters survive. A str with lone surrogates fails
  // here with an error set.
  const char* p = PyUnicode_AsUTF8AndSize(obj, &len);
  if (p == nullptr) return false;
  out.assign(p, static_cast<std::size_t>(len));
  return true;
}

// Item by item through `convert`, for sequences that are not plain number buffers.
template <class T>
bool to_number_list(PyObject* obj, std::vector<T>& out, bool (*convert)(PyObject*, T&)) {
  out.clear();
  // Reserving only for sequences is enough: for_each_item refuses anything else anyway.
  if (PySequence_Check(obj) && !PyUnicode_Check(obj)) out.reserve(length_hint(obj));
  return for_each_item(obj, [&](PyObject* x) {
    T v{};
    if (!convert(x, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool to_f64_list(PyObject* obj, std::vector<double>& out) {
  out.clear();
  // try_float_buffer sets no error when it declines, so the item path below starts clean.
  if (try_float_buffer(obj, out)) return true;
  return to_number_list(obj, out, &to_f64);
}

bool to_u64_list(PyObject* obj, std::vector<std::uint64_t>& out) {
  out.clear();
  bool failed = false;
  // A recognised but failing buffer (for example, a negative element) returns false with its
  // error. It must not be retried item by item.
  if (try_index_buffer(obj, out, failed)) return !failed;
  return to_number_list(obj, out, &to_u64);
}

bool to_f64_lists(PyObject* obj, std::vector<std::vector<double>>& out) {
  out.clear();
  return for_each_item(obj, [&](PyObject* x) {
    // Each row separately may take the buffer fast path. Rows are not required to have equal
    // lengths.
    out.emplace_back();
    return to_f64_list(x, out.back());
  });
}

// These have no buffer fast path; every element goes through the converter.
bool to_i64_list(PyObject* obj, std::vector<std::int64_t>& out) { return to_number_list(obj, out, &to_i64); }
bool to_i32_list(PyObject* obj, std::vector<std::int32_t>& out) { return to_number_list(obj, out, &to_i32); }

// ---------------------------------------------------------------------------------------------

PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(const std::string& v) {
  // "replace" substitutes U+FFFD for invalid UTF-8 bytes instead of failing.
  return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}

namespace {
template <class V>
PyObject* list_to_py(const std::vector<V>& v) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    // On a failed conversion, the PyRef drops the partly filled list. List deallocation skips the
    // slots still null.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  // The new reference passes to the caller.
  return list.release();
}
}  // namespace

PyObject* to_py(const std::vector<double>& v) { return list_to_py(v); }
PyObject* to_py(const std::vector<std::uint64_t>& v) { return list_to_py(v); }
PyObject* to_py(const std::vector<std::uint32_t>& v) { return list_to_py(v); }
PyObject* to_py(const std::vector<std::int32_t>& v) { return list_to_py(v); }

// ---------------------------------------------------------------------------------------------

namespace {

// A list of cone specifications of one family; any failure names `arg_name`.
template <class Spec>
std::optional<std::vector<Spec>> extract_cone_list(PyObject* obj, const char* unrecognized, const char* arg_name) {
  std::vector<Spec> out;
  if (PySequence_Check(obj) && !PyUnicode_Check(obj)) out.reserve(length_hint(obj));
  const bool ok = for_each_item(obj, [&](PyObject* item) {
    auto c = spec_from_item<Spec>(item, unrecognized);
    if (!c) return false;
    out.push_back(std::move(*c));
    return true;
  });
  // The argument name, such as "cones", is attached to whatever error the failing item raised.
  if (!ok) {
    add_argument_name(arg_name);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::vector<cones::SupportedConeT>> extract_cones(PyObject* obj) {
  return extract_cone_list<cones::SupportedConeT>(obj, "Unrecognized cone type : ", "cones");
}

std::optional<std::vector<cones::SupportedXConeT>> extract_dir_cones(PyObject* obj) {
  return extract_cone_list<cones::SupportedXConeT>(obj, "Unrecognized direct-x cone type : ", "dir_cones");
}

std::optional<linalg::CsrMatrix> extract_csr_matrix(PyObject* obj, const char* arg_name) {
  auto fail = [&]() -> std::optional<linalg::CsrMatrix> {
    add_argument_name(arg_name);
    return std::nullopt;
  };
  PyRef format;
  std::string fmt;
  if (!get_attr(obj, "format", format) || !to_text(format.get(), fmt)) return fail();
  // Any other sparse format is refused with a hint. For example, a COO matrix gives "got 'coo'
  // format. Convert with: matrix.tocsr()".
  if (fmt != "csr") {
    raise(PyExc_TypeError, "Expected CSR matrix (scipy.sparse.csr_matrix), got '" + fmt +
                               "' format. Convert with: matrix.tocsr()");
    return fail();
  }
  std::vector<double> data;
  std::vector<std::uint64_t> indices, indptr, shape;
  // The reads stop at the first failure. data is read as floats, and the structural arrays as
  // unsigned integers, so a negative index raises OverflowError.
  if (!attr_f64_list(obj, "data", data) || !attr_u64_list(obj, "indices", indices) ||
      !attr_u64_list(obj, "indptr", indptr) || !attr_u64_list(obj, "shape", shape)) {
    return fail();
  }
  // Only the first two shape entries are used; any further entries are ignored.
  if (shape.size() < 2) {
    raise(PyExc_TypeError, "CSR shape must have two entries, got " + std::to_string(shape.size()));
    return fail();
  }
  const std::uint64_t m = shape[0], n = shape[1];
  // Indices from the caller must never reach memory unchecked: refuse an inconsistent structure
  // here, as an argument error, instead of letting the matrix constructor stop the call.
  auto csr = linalg::CsrMatrix::try_make(m, n, std::move(indptr), std::move(indices), std::move(data));
  if (!csr) {
    // A structure that is no matrix is a fault of the argument's values, as in the batch solvers'
    // patterns: ValueError, named here (add_argument_name prefixes TypeErrors only).
    raise(PyExc_ValueError, std::string("argument '") + arg_name + "': " + csr.error());
    return std::nullopt;
  }
  return std::move(csr).value();
}

std::optional<std::optional<std::vector<bool>>> extract_b_sparsity_pattern(PyObject* obj) {
  // An absent argument or None means no pattern: the inner optional is empty. An empty outer
  // optional signals failure.
  if (obj == nullptr || obj == Py_None) return std::optional<std::vector<bool>>();
  std::vector<bool> flags;
  const bool ok = for_each_item(obj, [&](PyObject* x) {
    bool f = false;
    // Each flag must be a real bool or a NumPy bool; the ints 0 and 1 are refused.
    if (!to_bool(x, f)) return false;
    flags.push_back(f);
    return true;
  });
  if (!ok) {
    add_argument_name("b_sparsity_pattern");
    return std::nullopt;
  }
  return std::optional<std::vector<bool>>(std::move(flags));
}

std::optional<std::vector<double>> extract_f64_list(PyObject* obj, const char* arg_name) {
  std::vector<double> out;
  if (!to_f64_list(obj, out)) {
    add_argument_name(arg_name);
    return std::nullopt;
  }
  return out;
}

// On success the caller owns the view and must call PyBuffer_Release on it. On failure nothing is
// held. Example: a list gives "argument 'x': Expected float64 buffer".
bool open_float64_buffer(PyObject* obj, Py_buffer& view, const char* arg_name) {
  const auto refuse = [&](const std::string& detail) {
    raise(PyExc_TypeError, std::string("argument '") + arg_name + "': Expected float64 buffer" + detail);
    return false;
  };
  // An object without the buffer protocol (a list, say) gets the same text as a buffer of another
  // format: what the argument must be, not how the protocol failed.
  if (!PyObject_CheckBuffer(obj)) return refuse("");
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    // A strided view, say ("ndarray is not C-contiguous"): the exporter's reason is kept.
    const std::string reason = pending_error_text();
    PyErr_Clear();
    return refuse(": " + reason);
  }
  // Only the exact format "d" passes; unlike NumericBuffer, "<d" and "=d" are refused. ndim is not
  // checked, so a C-contiguous 2-D array is accepted and read flat, row after row.
  if (view.format == nullptr || std::strcmp(view.format, "d") != 0) {
    PyBuffer_Release(&view);
    return refuse("");
  }
  return true;
}

std::optional<std::vector<double>> read_float64_buffer(PyObject* obj, const char* arg_name) {
  Py_buffer view{};
  if (!open_float64_buffer(obj, view, arg_name)) return std::nullopt;
  // len is in bytes: 80 bytes gives 10 values.
  std::vector<double> out(static_cast<std::size_t>(view.len) / sizeof(double));
  if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(double));
  PyBuffer_Release(&view);
  return out;
}

std::optional<std::string> non_finite_entry(std::span<const double> values, const std::string& name,
                                            bool allow_infinity) {
  // Reports only the first offending entry. Example: [1.0, -inf] with allow_infinity false gives
  // "name[1] is -inf".
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isnan(v) || (!allow_infinity && std::isinf(v))) {
      return name + "[" + std::to_string(i) + "] is " + (std::isnan(v) ? "NaN" : v > 0.0 ? "inf" : "-inf");
    }
  }
  return std::nullopt;
}

PyObject* import_capi_table(const char* module_name) {
  PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
  if (!module) return nullptr;
  // Returns a new reference to the module's __pyx_capi__ table, or null with an error set. The
  // module itself stays imported in sys.modules.
  return PyObject_GetAttrString(module.get(), "__pyx_capi__");
}

bool capsule_pointer(PyObject* table, const char* name, void*& out) {
  out = nullptr;
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key) return false;
  // A key absent from the table fails here with the lookup's error set.
  PyRef item = PyRef::steal(PyObject_GetItem(table, key.get()));
  if (!item) return false;
  if (!PyCapsule_CheckExact(item.get())) {
    raise_conversion_error(item.get(), "PyCapsule");
    return false;
  }
  // A capsule may have a null name. Passing that same name to PyCapsule_GetPointer still matches
  // it.
  const char* capsule_name = PyCapsule_GetName(item.get());
  if (capsule_name == nullptr) PyErr_Clear();
  out = PyCapsule_GetPointer(item.get(), capsule_name);
  // A null pointer clears the error and still returns true with out null, so the caller has to
  // test out itself.
  if (out == nullptr) PyErr_Clear();
  return true;
}

}  // namespace quorix::python
