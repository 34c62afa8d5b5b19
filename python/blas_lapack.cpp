// python/blas_lapack.cpp — see blas_lapack.hpp.
#include "python/blas_lapack.hpp"

#include <algorithm>
#include <string>

#include "core/panic.hpp"
#include "linalg/blas_table.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/py.hpp"
#include "python/pyref.hpp"

namespace quorix::python {
namespace {

template <std::size_t N>
bool load_pointers(const char* module, const char* const (&names)[N], void* (&out)[N]) {
  PyRef table = PyRef::steal(import_capi_table(module));
  if (!table) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!capsule_pointer(table.get(), names[i], out[i])) return false;
    if (out[i] == nullptr) {
      raise(PyExc_RuntimeError, std::string("BLAS/LAPACK function '") + names[i] + "' returned null pointer");
      return false;
    }
  }
  return true;
}

template <class F>
F* as(void* p) {
  return reinterpret_cast<F*>(p);
}

// The debug text of the pending error (its repr), clearing it.
std::string take_error_debug_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string out = "unknown error";
  if (v) {
    PyRef r = PyRef::steal(PyObject_Repr(v.get()));
    const char* p = r ? PyUnicode_AsUTF8AndSize(r.get(), nullptr) : nullptr;
    if (p != nullptr) out = p;
  }
  PyErr_Clear();
  return out;
}

bool uses_tables(cones::ConeKind kind) { return kind == cones::ConeKind::PSDTriangle; }

}  // namespace

bool load_blas_table_now() {
  void* p[12];
  if (!load_pointers("scipy.linalg.cython_blas", linalg::kBlasNames, p)) return false;
  linalg::BlasTable t;
  t.ddot = as<linalg::ddot_fn>(p[0]);
  t.sdot = as<linalg::sdot_fn>(p[1]);
  t.dgemm = as<linalg::dgemm_fn>(p[2]);
  t.sgemm = as<linalg::sgemm_fn>(p[3]);
  t.dgemv = as<linalg::dgemv_fn>(p[4]);
  t.sgemv = as<linalg::sgemv_fn>(p[5]);
  t.dsymv = as<linalg::dsymv_fn>(p[6]);
  t.ssymv = as<linalg::ssymv_fn>(p[7]);
  t.dsyrk = as<linalg::dsyrk_fn>(p[8]);
  t.ssyrk = as<linalg::ssyrk_fn>(p[9]);
  t.dsyr2k = as<linalg::dsyr2k_fn>(p[10]);
  t.ssyr2k = as<linalg::ssyr2k_fn>(p[11]);
  linalg::publish_blas_table(t);
  return true;
}

bool load_lapack_table_now() {
  void* p[12];
  if (!load_pointers("scipy.linalg.cython_lapack", linalg::kLapackNames, p)) return false;
  linalg::LapackTable t;
  t.dsyevr = as<linalg::dsyevr_fn>(p[0]);
  t.ssyevr = as<linalg::ssyevr_fn>(p[1]);
  t.dpotrf = as<linalg::dpotrf_fn>(p[2]);
  t.spotrf = as<linalg::spotrf_fn>(p[3]);
  t.dpotrs = as<linalg::dpotrs_fn>(p[4]);
  t.spotrs = as<linalg::spotrs_fn>(p[5]);
  t.dgesdd = as<linalg::dgesdd_fn>(p[6]);
  t.sgesdd = as<linalg::sgesdd_fn>(p[7]);
  t.dgesvd = as<linalg::dgesvd_fn>(p[8]);
  t.sgesvd = as<linalg::sgesvd_fn>(p[9]);
  t.dgesv = as<linalg::dgesv_fn>(p[10]);
  t.sgesv = as<linalg::sgesv_fn>(p[11]);
  linalg::publish_lapack_table(t);
  return true;
}

void ensure_blas_lapack_loaded() {
  if (!linalg::blas_table_loaded() && !load_blas_table_now()) {
    panic("Failed to load SciPy BLAS bindings.: " + take_error_debug_text());
  }
  if (!linalg::lapack_table_loaded() && !load_lapack_table_now()) {
    panic("Failed to load SciPy LAPACK bindings.: " + take_error_debug_text());
  }
}

void ensure_blas_lapack_for(std::span<const cones::SupportedConeT> cones,
                            std::span<const cones::SupportedXConeT> dir_cones) {
  const auto needs = [](const auto& cone) { return uses_tables(cones::kind(cone)); };
  if (std::any_of(cones.begin(), cones.end(), needs) || std::any_of(dir_cones.begin(), dir_cones.end(), needs)) {
    ensure_blas_lapack_loaded();
  }
}

}  // namespace quorix::python
