// linalg/blas_table.cpp — the two process-wide cells; see blas_table.hpp.
#include "linalg/blas_table.hpp"

#include <atomic>

#include "core/panic.hpp"

namespace quorix::linalg {
namespace {

// Null until the first publish; the table it then points to is never deleted, so references handed
// out by blas() and lapack() stay valid for the rest of the process.
std::atomic<const BlasTable*> g_blas{nullptr};      // never freed once published
std::atomic<const LapackTable*> g_lapack{nullptr};

// Copies the table to the heap and installs it only while the cell is still null; a losing caller
// deletes its own copy, so a published table is never replaced under a reader. The release half of
// the exchange pairs with the acquire load in get.
template <class Table>
void publish(std::atomic<const Table*>& cell, const Table& table) {
  const Table* expected = nullptr;
  const Table* fresh = new Table(table);
  if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

template <class Table>
const Table& get(const std::atomic<const Table*>& cell, const char* not_loaded) {
  const Table* t = cell.load(std::memory_order_acquire);
  check(t != nullptr, not_loaded);
  return *t;
}

}  // namespace

const BlasTable& blas() {
  return get(g_blas, "BLAS table not loaded: it is filled when a solver that needs it is built, before any kernel runs");
}
const LapackTable& lapack() {
  return get(g_lapack,
             "LAPACK table not loaded: it is filled when a solver that needs it is built, before any kernel runs");
}

void publish_blas_table(const BlasTable& table) { publish(g_blas, table); }
void publish_lapack_table(const LapackTable& table) { publish(g_lapack, table); }
bool blas_table_loaded() { return g_blas.load(std::memory_order_acquire) != nullptr; }
bool lapack_table_loaded() { return g_lapack.load(std::memory_order_acquire) != nullptr; }

}  // namespace quorix::linalg
