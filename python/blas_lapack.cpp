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

// Fills the members of `table`, in the order of `names`, with the module's pointers of those names.
template <class Table, class... Fn>
bool load_table(const char* module, const char* const (&names)[sizeof...(Fn)], Table& table,
                Fn* Table::*... members) {
  // The table object is owned here and released on every return; if the import fails, its Python
  // error stays pending.
  PyRef capi = PyRef::steal(import_capi_table(module));
  if (!capi) return false;
  // Every pointer is collected in this scratch array before any member is written, so a failure on
  // the fifth name leaves `table` exactly as it was.
  void* out[sizeof...(Fn)];
  for (std::size_t i = 0; i < sizeof...(Fn); ++i) {
    if (!capsule_pointer(capi.get(), names[i], out[i])) return false;
    // A name that resolves to a null pointer fails at load time, so a null entry is never stored
    // in the table.
    if (out[i] == nullptr) {
      raise(PyExc_RuntimeError, std::string("BLAS/LAPACK function '") + names[i] + "' returned null pointer");
      return false;
    }
  }
  std::size_t i = 0;
  ((table.*members = reinterpret_cast<Fn*>(out[i++])), ...);
  return true;
}

// The debug text of the pending error (its repr), clearing it.
std::string take_error_debug_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising turns the pending value into an exception instance, so its repr shows the
  // exception type and message.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string out = "unknown error";
  if (v) {
    PyRef r = PyRef::steal(PyObject_Repr(v.get()));
    // If repr itself fails or its text cannot be read as UTF-8, the text stays "unknown error".
    const char* p = r ? PyUnicode_AsUTF8AndSize(r.get(), nullptr) : nullptr;
    if (p != nullptr) out = p;
  }
  // This also clears any error that the repr call raised.
  PyErr_Clear();
  return out;
}

// Only the PSDTriangle kind makes its kernels use the BLAS and LAPACK tables.
bool uses_tables(cones::ConeKind kind) { return kind == cones::ConeKind::PSDTriangle; }

}  // namespace

bool load_blas_table_now() {
  using T = linalg::BlasTable;
  // The table is filled as a local and published only after every lookup succeeds, so a failed
  // load publishes nothing.
  T t;
  if (!load_table("scipy.linalg.cython_blas", linalg::kBlasNames, t, &T::ddot, &T::sdot, &T::dgemm, &T::sgemm,
                  &T::dgemv, &T::sgemv, &T::dsymv, &T::ssymv, &T::dsyrk, &T::ssyrk, &T::dsyr2k, &T::ssyr2k))
    return false;
  linalg::publish_blas_table(t);
  return true;
}

bool load_lapack_table_now() {
  using T = linalg::LapackTable;
  T t;
  if (!load_table("scipy.linalg.cython_lapack", linalg::kLapackNames, t, &T::dsyevr, &T::ssyevr, &T::dpotrf,
                  &T::spotrf, &T::dpotrs, &T::spotrs, &T::dgesdd, &T::sgesdd, &T::dgesvd, &T::sgesvd, &T::dgesv,
                  &T::sgesv))
    return false;
  linalg::publish_lapack_table(t);
  return true;
}

void ensure_blas_lapack_loaded() {
  if (!linalg::blas_table_loaded() && !load_blas_table_now()) {
    // take_error_debug_text has to read the load's error while it is still pending, before
    // anything else can replace or clear it.
    panic("Failed to load SciPy BLAS bindings.: " + take_error_debug_text());
  }
  if (!linalg::lapack_table_loaded() && !load_lapack_table_now()) {
    panic("Failed to load SciPy LAPACK bindings.: " + take_error_debug_text());
  }
}

void ensure_blas_lapack_for(std::span<const cones::SupportedConeT> cones,
                            std::span<const cones::SupportedXConeT> dir_cones) {
  const auto needs = [](const auto& cone) { return uses_tables(cones::kind(cone)); };
  // One PSD cone in either list is enough to trigger loading; problems without one never import
  // SciPy.
  if (std::any_of(cones.begin(), cones.end(), needs) || std::any_of(dir_cones.begin(), dir_cones.end(), needs)) {
    ensure_blas_lapack_loaded();
  }
}

}  // namespace quorix::python
