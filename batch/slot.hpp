// batch/slot.hpp — a solver slot of the CompiledSolver and the lease through which a task holds
// it. Included by the batch engine's own files only.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>

#include "batch/compiled_solver.hpp"
#include "core/panic.hpp"
#include "diff/backward.hpp"

namespace quorix::batch {

struct CompiledSolver::Slot {
  solver::DefaultSolver solver;
  // The derivative system's analysed factorisation for backward passes in this slot (enable_grad
  // with num_threads > 0); used only by the task that holds the slot.
  std::optional<diff::BackwardLdlCache> ldl_cache;
  // Set when a task left the slot by a stop (a failed write of the solver's log, a Python exception
  // raised by sys.stdout, a broken invariant): its solver and factorisations may be half-rewritten,
  // so the slot is built afresh from the compiled templates before its next use.
  bool stale = false;
};

// Exclusive use of one free slot for one task, waiting until one is free; returns it to the free
// list on every exit and marks it stale when the exit is a stop. A stale slot is rebuilt here, on
// the next lease, outside any unwinding; a rebuild that fails leaves it stale and stops this task.
class CompiledSolver::SlotLease {
 public:
  explicit SlotLease(const CompiledSolver& owner)
      : owner_(owner), index_(take_free(owner)), exceptions_(std::uncaught_exceptions()) {
    Slot& s = *owner_.slots_[index_];
    if (s.stale) {
      try {
        s = owner_.build_slot();
      } catch (...) {
        give_back(owner_, index_);
        throw;
      }
    }
    ++held_on_this_thread;
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() {
    --held_on_this_thread;
    Slot& s = *owner_.slots_[index_];
    if (std::uncaught_exceptions() > exceptions_) s.stale = true;
    give_back(owner_, index_);
  }
  solver::DefaultSolver& solver() const { return owner_.slots_[index_]->solver; }
  diff::BackwardLdlCache* ldl_cache() const {
    auto& c = owner_.slots_[index_]->ldl_cache;
    return c ? &*c : nullptr;
  }

  // Leases of any CompiledSolver held by the calling thread (its problem solve and text writes).
  inline static thread_local int held_on_this_thread = 0;

 private:
  static void give_back(const CompiledSolver& owner, std::size_t index) {
    {
      std::scoped_lock lock(owner.free_mutex_);
      owner.free_slots_.push_back(index);
    }
    owner.free_cv_.notify_one();
  }
  static std::size_t take_free(const CompiledSolver& owner) {
    std::unique_lock lock(owner.free_mutex_);
    owner.free_cv_.wait(lock, [&] { return !owner.free_slots_.empty(); });
    const std::size_t index = owner.free_slots_.back();
    owner.free_slots_.pop_back();
    return index;
  }

  const CompiledSolver& owner_;
  std::size_t index_;
  int exceptions_;
};

}  // namespace quorix::batch
