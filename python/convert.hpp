// python/convert.hpp — Python values to native values and back: the binding layer's standard
// conversions, the cone-list, CSR-matrix and flag-list arguments, float64 buffers and the raw
// function pointers SciPy exports. Everything runs with the interpreter lock held and produces
// owned copies; nothing refers back to the Python objects afterwards.
//
// Conversions return false with a Python error set; argument-level operations (extract_*) have
// already given TypeErrors their "argument '{}': " prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cones/cone_spec.hpp"
#include "linalg/csc_matrix.hpp"
#include "python/py.hpp"

namespace quorix::python {

// ---- Single values (no argument prefix; callers add theirs with add_argument_name) ----
bool to_f64(PyObject* obj, double& out);              // Python's float conversion
bool to_u64(PyObject* obj, std::uint64_t& out);       // index conversion; OverflowError outside 0..2^64-1
bool to_u32(PyObject* obj, std::uint32_t& out);       // OverflowError "out of range integral type conversion attempted"
bool to_i64(PyObject* obj, std::int64_t& out);        // index conversion; OverflowError outside i64
bool to_i32(PyObject* obj, std::int32_t& out);        // OverflowError "out of range integral type conversion attempted"
bool to_bool(PyObject* obj, bool& out);               // bool or NumPy bool only
bool to_text(PyObject* obj, std::string& out);        // str only
bool to_f64_list(PyObject* obj, std::vector<double>& out);         // any non-str sequence
bool to_u64_list(PyObject* obj, std::vector<std::uint64_t>& out);  // any non-str sequence
bool to_i64_list(PyObject* obj, std::vector<std::int64_t>& out);    // any non-str sequence of ints
bool to_i32_list(PyObject* obj, std::vector<std::int32_t>& out);    // any non-str sequence of ints
bool to_f64_lists(PyObject* obj, std::vector<std::vector<double>>& out);  // a sequence of float sequences

// ---- Native to Python: new references, null with a Python error ----
PyObject* to_py(double v);
PyObject* to_py(std::uint64_t v);
PyObject* to_py(std::uint32_t v);
PyObject* to_py(std::int32_t v);
PyObject* to_py(bool v);
PyObject* to_py(const std::string& v);
PyObject* to_py(const std::vector<double>& v);
PyObject* to_py(const std::vector<std::uint64_t>& v);
PyObject* to_py(const std::vector<std::uint32_t>& v);
PyObject* to_py(const std::vector<std::int32_t>& v);

// ---- Arguments ----
// `cones`: a sequence of cone objects, read by their type's __name__ and attributes.
std::optional<std::vector<cones::SupportedConeT>> extract_cones(PyObject* obj);
// `dir_cones`: a sequence of direct-x cone objects.
std::optional<std::vector<cones::SupportedXConeT>> extract_dir_cones(PyObject* obj);
// A SciPy CSR matrix, checked for a consistent structure; errors carry `arg_name`.
std::optional<linalg::CsrMatrix> extract_csr_matrix(PyObject* obj, const char* arg_name);
// Absent (nullptr) or None: an empty optional inside the result; else one flag per item.
std::optional<std::optional<std::vector<bool>>> extract_b_sparsity_pattern(PyObject* obj);
// A float sequence argument (q, b, dx, ...): to_f64_list with the argument prefix.
std::optional<std::vector<double>> extract_f64_list(PyObject* obj, const char* arg_name);

// A C-contiguous buffer of format exactly "d", copied. Anything else (a list, another dtype, a
// strided view) is TypeError "argument '{arg_name}': Expected float64 buffer", followed for a buffer
// the exporter refused by its reason (": ndarray is not C-contiguous").
std::optional<std::vector<double>> read_float64_buffer(PyObject* obj, const char* arg_name);
// The same check, leaving the buffer open in `view` (the caller releases it) on success.
bool open_float64_buffer(PyObject* obj, Py_buffer& view, const char* arg_name);

// "{name}[{i}] is NaN" (or "inf", "-inf") for the first entry that is NaN, or infinite unless
// `allow_infinity`; nothing when every entry passes. One pass, for the data checks where values
// are given.
std::optional<std::string> non_finite_entry(std::span<const double> values, const std::string& name,
                                            bool allow_infinity = false);

// The "__pyx_capi__" object of module `module_name` (new reference), or null.
PyObject* import_capi_table(const char* module_name);
// The pointer stored in table[name]; null pointer (no error) when the capsule yields none;
// false with an error when the lookup fails or the entry is not a capsule.
bool capsule_pointer(PyObject* table, const char* name, void*& out);

}  // namespace quorix::python
