// chordal/vertex_set.hpp — an insertion-ordered set of vertex (or clique) indices: the clique
// analysis and the merges depend on the order in which elements were added, so iteration follows
// insertion order and removal keeps the order of the others.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace quorix::chordal {

class VertexSet {
 public:
  // Appends v when absent; true when it was added.
  bool insert(std::uint64_t v) {
    if (!index_.insert(v).second) return false;
    items_.push_back(v);
    return true;
  }
  bool contains(std::uint64_t v) const { return index_.count(v) != 0; }
  // Removes v keeping the order of the remaining elements; true when it was present.
  bool remove(std::uint64_t v) {
    if (index_.erase(v) == 0) return false;
    items_.erase(std::find(items_.begin(), items_.end(), v));
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  void sort() { std::sort(items_.begin(), items_.end()); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::span<const std::uint64_t> items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::uint64_t> items_;           // insertion order
  std::unordered_set<std::uint64_t> index_;    // membership only; never iterated
};

// count empty sets.
inline std::vector<VertexSet> new_node_sets(std::size_t count) { return std::vector<VertexSet>(count); }

// Appends to sets[dst] every element of sets[src], in its order, that sets[dst] lacks; sets[src]
// is left unchanged. dst = src does nothing; an index beyond the list stops the call.
void merge_node_sets(std::vector<VertexSet>& sets, std::size_t dst, std::size_t src);

}  // namespace quorix::chordal
