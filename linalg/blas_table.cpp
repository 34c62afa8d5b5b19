#include "linalg/blas_table.hpp"

#include <atomic>

#include "core/panic.hpp"

namespace quorix::linalg {
namespace {

std::atomic<TableLoader> g_blas_loader{nullptr};
std::atomic<TableLoader> g_lapack_loader{nullptr};
std::atomic<const BlasTable*> g_blas{nullptr};      // never freed once published
std::atomic<const LapackTable*> g_lapack{nullptr};

template <class Table>
void publish(std::atomic<const Table*>& cell, const Table& table) {
  const Table* expected = nullptr;
  const Table* fresh = new Table(table);
  if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

template <class Table>
const Table& get(std::atomic<const Table*>& cell, std::atomic<TableLoader>& loader, const char* what) {
  if (const Table* t = cell.load(std::memory_order_acquire)) return *t;
  const TableLoader load = loader.load(std::memory_order_acquire);
  if (load == nullptr) {
    panic(std::string("Failed to load SciPy ") + what + " bindings.: no loader is installed");
  }
  const std::string error = load();
  const Table* t = cell.load(std::memory_order_acquire);
  if (!error.empty() || t == nullptr) {
    panic(std::string("Failed to load SciPy ") + what + " bindings.: " + (error.empty() ? "table not filled" : error));
  }
  return *t;
}

}  // namespace

void install_blas_loader(TableLoader loader) { g_blas_loader.store(loader, std::memory_order_release); }
void install_lapack_loader(TableLoader loader) { g_lapack_loader.store(loader, std::memory_order_release); }

const BlasTable& blas() { return get(g_blas, g_blas_loader, "BLAS"); }
const LapackTable& lapack() { return get(g_lapack, g_lapack_loader, "LAPACK"); }

void publish_blas_table(const BlasTable& table) { publish(g_blas, table); }
void publish_lapack_table(const LapackTable& table) { publish(g_lapack, table); }
bool blas_table_loaded() { return g_blas.load(std::memory_order_acquire) != nullptr; }
bool lapack_table_loaded() { return g_lapack.load(std::memory_order_acquire) != nullptr; }

}  // namespace quorix::linalg
