// batch/compile.cpp — construction of a CompiledSolver: the caller's patterns checked and turned
// into the solver's CSC order with a position map per stored entry, the chordal decomposition of the
// pattern, the pool, and the slots.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "batch/compiled_solver.hpp"
#include "batch/detail/numbers.hpp"
#include "batch/slot.hpp"
#include "core/panic.hpp"
#include "solver/kkt_solver.hpp"

namespace quorix::batch {

namespace {

using detail::decimal;

// The structure check of a CSR pattern, with the matrix named instead of "CSR matrix".
std::optional<std::string> csr_pattern_error(const char* name, std::uint64_t rows, std::uint64_t cols,
                                             const std::vector<std::uint64_t>& offsets,
                                             const std::vector<std::uint64_t>& indices) {
  auto fault = linalg::CsrMatrix::check_structure(rows, cols, offsets, indices, indices.size());
  if (!fault) return std::nullopt;
  constexpr std::string_view kGeneric = "CSR matrix: ";
  std::string text = std::move(*fault);
  if (text.starts_with(kGeneric)) text.erase(0, kGeneric.size());
  const std::string renamed = std::string(name) + "_row_offsets";
  for (std::size_t at = text.find("indptr"); at != std::string::npos; at = text.find("indptr", at)) {
    text.replace(at, 6, renamed);
  }
  return std::string(name) + " sparsity pattern: " + text;
}

// The first CSR entry below the diagonal of P (row r, column j < r) whose mirror (j, r) is not
// stored, as a message. The entries above the diagonal are sorted once, so a full symmetric pattern
// costs O(nnz log nnz).
std::optional<std::string> missing_mirror(const CompileArgs& a) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> upper;
  for (std::uint64_t r = 0; r < a.n; ++r) {
    for (std::uint64_t k = a.P_row_offsets[r]; k < a.P_row_offsets[r + 1]; ++k) {
      if (a.P_col_indices[k] > r) upper.emplace_back(r, a.P_col_indices[k]);
    }
  }
  std::sort(upper.begin(), upper.end());
  for (std::uint64_t r = 0; r < a.n; ++r) {
    for (std::uint64_t k = a.P_row_offsets[r]; k < a.P_row_offsets[r + 1]; ++k) {
      const std::uint64_t j = a.P_col_indices[k];
      if (j >= r || std::binary_search(upper.begin(), upper.end(), std::pair{j, r})) continue;
      return "P sparsity pattern inconsistency: lower-tri entry (" + decimal(r) + "," + decimal(j) +
             ") has no upper-tri counterpart (" + decimal(j) + "," + decimal(r) + ")";
    }
  }
  return std::nullopt;
}

// The upper triangle of a CSC pattern and, per CSR entry, its position there (kNoPosition below
// the diagonal), from the CSR-to-CSC map.
std::pair<linalg::CscMatrix, std::vector<std::uint64_t>> upper_triangle(linalg::CscMatrix full,
                                                                          const linalg::PositionMap& csr_to_csc) {
  bool has_lower = false;
  for (std::uint64_t c = 0; c < full.n && !has_lower; ++c) {
    for (std::uint64_t k = full.colptr[c]; k < full.colptr[c + 1]; ++k) has_lower |= full.rowval[k] > c;
  }
  if (!has_lower) return {std::move(full), csr_to_csc};
  std::vector<std::uint64_t> tri_pos(full.rowval.size(), kNoPosition);
  std::uint64_t next = 0;
  for (std::uint64_t c = 0; c < full.n; ++c) {
    for (std::uint64_t k = full.colptr[c]; k < full.colptr[c + 1]; ++k) {
      if (full.rowval[k] <= c) tri_pos[k] = next++;
    }
  }
  std::vector<std::uint64_t> map(csr_to_csc.size());
  for (std::size_t k = 0; k < map.size(); ++k) map[k] = tri_pos[csr_to_csc[k]];
  return {full.triu(), std::move(map)};
}

// P_value_map with each entry below the diagonal replaced by its mirror's position.
std::vector<std::uint64_t> mirrored_map(const CompileArgs& a, const std::vector<std::uint64_t>& value_map) {
  std::vector<std::uint64_t> out = value_map;
  for (std::uint64_t r = 0; r < a.n; ++r) {
    for (std::uint64_t k = a.P_row_offsets[r]; k < a.P_row_offsets[r + 1]; ++k) {
      const std::uint64_t j = a.P_col_indices[k];
      if (j >= r) continue;
      for (std::uint64_t t = a.P_row_offsets[j]; t < a.P_row_offsets[j + 1]; ++t) {
        if (a.P_col_indices[t] == r) out[k] = value_map[t];
      }
    }
  }
  return out;
}

// Per CSR entry of P: ½ for both entries of a pair stored in both triangles (they share one
// position), 1 for every other entry.
std::vector<double> mirror_weights(const std::vector<std::uint64_t>& value_map,
                                   const std::vector<std::uint64_t>& grad_map) {
  std::vector<std::uint64_t> mirrored;
  for (std::size_t k = 0; k < grad_map.size(); ++k) {
    if (value_map[k] == kNoPosition && grad_map[k] != kNoPosition) mirrored.push_back(grad_map[k]);
  }
  std::sort(mirrored.begin(), mirrored.end());
  std::vector<double> w(grad_map.size(), 1.0);
  for (std::size_t k = 0; k < grad_map.size(); ++k) {
    if (std::binary_search(mirrored.begin(), mirrored.end(), grad_map[k])) w[k] = 0.5;
  }
  return w;
}

// Per constraint row: 0 for a zero cone, 1 for a nonnegative cone, 2 for any other kind, read off
// the cones' own row ranges in the caller's list.
std::vector<std::uint8_t> row_kinds(std::span<const cones::SupportedConeT> cone_list, std::uint64_t m) {
  std::vector<std::uint8_t> kinds(m, 2);
  std::uint64_t row = 0;
  for (const cones::SupportedConeT& spec : cone_list) {
    const std::uint64_t dim = cones::numel(spec);
    const cones::ConeKind k = cones::kind(spec);
    const std::uint8_t tag = k == cones::ConeKind::Zero ? 0 : k == cones::ConeKind::Nonnegative ? 1 : 2;
    for (std::uint64_t t = 0; t < dim; ++t) kinds.at(row + t) = tag;
    row += dim;
  }
  return kinds;
}

std::uint64_t count_psd_cones(std::span<const cones::SupportedConeT> cone_list) {
  return static_cast<std::uint64_t>(std::count_if(cone_list.begin(), cone_list.end(), [](const auto& c) {
    return std::holds_alternative<cones::PSDTriangleConeT>(c);
  }));
}

}  // namespace

std::optional<std::string> pattern_error(const CompileArgs& a) {
  if (a.num_threads > kMaxPoolThreads) {
    return "num_threads " + decimal(a.num_threads) + " exceeds the limit of " + decimal(kMaxPoolThreads);
  }
  if (auto e = csr_pattern_error("P", a.n, a.n, a.P_row_offsets, a.P_col_indices)) return e;
  if (auto e = csr_pattern_error("A", a.m, a.n, a.A_row_offsets, a.A_col_indices)) return e;
  // P is read from its upper triangle; an entry below the diagonal without its mirror would be
  // dropped, so the pattern must be upper triangular or symmetric.
  if (auto e = missing_mirror(a)) return e;
  if (a.b_sparsity_pattern) {
    const auto& flags = *a.b_sparsity_pattern;
    for (std::size_t r = a.m; r < flags.size(); ++r) {
      if (flags[r]) return "b_sparsity_pattern has a true entry at row " + decimal(r) + " >= m (" + decimal(a.m) + ")";
    }
  }
  return std::nullopt;
}

CompiledSolver::~CompiledSolver() = default;

Expected<std::unique_ptr<CompiledSolver>, solver::SolverError> CompiledSolver::compile(
    CompileArgs args, std::shared_ptr<solver::TextSink> sink) {
  if (auto fault = pattern_error(args)) return solver::bad_input_data(std::move(*fault));
  std::unique_ptr<CompiledSolver> cs(new CompiledSolver());
  CompiledSolver& s = *cs;
  try {
    s.pool_ = std::make_unique<WorkerPool>(pool_size_for(args.num_threads));
  } catch (const std::exception&) {
    return solver::bad_input_data("Failed to configure thread pool");
  }
  s.sink_ = sink ? std::move(sink) : std::make_shared<solver::StdoutSink>();

  // Infinite bounds are handled per problem (relax_infinite_bounds), so rows are never removed.
  s.settings_ = std::move(args.settings);
  s.drop_rows_at_infinity_ = s.settings_.presolve_enable;
  s.settings_.presolve_enable = false;
  s.settings_.gradient_enabled = args.enable_grad;
  if (s.settings_.direct_solve_method == "auto") s.settings_.direct_solve_method = "sldl-1t";

  s.n_ = args.n;
  s.m_ = args.m;
  std::vector<double> zeros_P(args.P_col_indices.size(), 0.0), zeros_A(args.A_col_indices.size(), 0.0);
  auto [P_csc, P_map] = linalg::CsrMatrix::make(args.n, args.n, args.P_row_offsets, args.P_col_indices,
                                                std::move(zeros_P)).to_csc();
  std::tie(s.P_template_, s.P_value_map_) = upper_triangle(std::move(P_csc), P_map);
  if (args.enable_grad) {
    s.P_grad_value_map_ = mirrored_map(args, s.P_value_map_);
    s.P_grad_weight_ = mirror_weights(s.P_value_map_, s.P_grad_value_map_);
  }
  auto [A_csc, A_map] = linalg::CsrMatrix::make(args.m, args.n, args.A_row_offsets, args.A_col_indices,
                                                std::move(zeros_A)).to_csc();
  s.A_template_ = std::move(A_csc);
  s.A_value_map_ = std::move(A_map);
  s.P_row_offsets_ = std::move(args.P_row_offsets);
  s.P_col_indices_ = std::move(args.P_col_indices);
  s.A_row_offsets_ = std::move(args.A_row_offsets);
  s.A_col_indices_ = std::move(args.A_col_indices);
  s.cones_ = std::move(args.cones);
  s.dir_cones_ = std::move(args.dir_cones);
  s.total_xn_ = cones::direct_x_length(s.dir_cones_);
  s.enable_grad_ = args.enable_grad;
  s.batch_size_ = args.num_threads;
  s.num_threads_ = args.num_threads;
  s.internal_n_ = s.n_;
  s.internal_m_ = s.m_;

  // Only valid data and settings are decomposed (the decomposition trusts the cone rows and the merge
  // method); anything else reaches the slots undecomposed, which report it as they always do.
  const bool valid = solver::validate_problem_data(s.P_template_, s.n_, s.m_, s.n_, s.m_, s.cones_).has_value() &&
                     solver::validate_solver_settings(s.settings_).has_value();
  if (valid && s.settings_.chordal_decomposition_enable && count_psd_cones(s.cones_) > 0) {
    if (auto ok = s.decompose(args.b_sparsity_pattern); !ok) return Unexpected(ok.error());
  }

  // One slot per pool thread; the first computes the KKT ordering, the others reuse it. The first
  // build is where bad data and settings are reported.
  const std::uint64_t count = s.pool_->threads();
  for (std::uint64_t k = 0; k < count; ++k) {
    auto slot = s.try_build_slot();
    if (!slot) return Unexpected(slot.error());
    if (k == 0) s.kkt_permutation_ = slot.value().solver.kktsystem.kkt_solver->permutation();
    s.slots_.push_back(std::make_unique<Slot>(std::move(slot).value()));
    s.free_slots_.push_back(count - 1 - k);  // lowest index on top
  }
  // Validation has accepted the cone list, so its dimensions add up to m. The infinite-bound rule
  // reads the caller's rows.
  s.row_kind_ = row_kinds(s.chordal_ ? s.chordal_->chordal_info.init_cones : s.cones_, s.m_);
  return Expected<std::unique_ptr<CompiledSolver>, solver::SolverError>(std::move(cs));
}

Expected<CompiledSolver::Slot, solver::SolverError> CompiledSolver::try_build_slot() const {
  auto built = solver::new_default_solver_shared(internal_n_, internal_m_, P_template_, A_template_, cones_,
                                                 dir_cones_, settings_, kkt_permutation_);
  if (!built) return Unexpected(built.error());
  Slot slot{std::move(built).value(), std::nullopt, false};
  if (chordal_) slot.solver.decomposed_from_n = n_;
  if (enable_grad_ && num_threads_ > 0) {
    slot.ldl_cache = diff::new_backward_ldl_cache(slot.solver, settings_.direct_solve_method);
  }
  slot.solver.output.set_sink(sink_);
  return slot;
}

CompiledSolver::Slot CompiledSolver::build_slot() const {
  auto slot = try_build_slot();
  if (!slot) panic("a solver slot could not be rebuilt: " + solver::to_string(slot.error()));
  return std::move(slot).value();
}

Expected<void, solver::SolverError> CompiledSolver::decompose(const std::optional<std::vector<bool>>& b_pattern) {
  auto built = detail::decompose_pattern(P_template_, A_template_, cones_, b_pattern,
                                         settings_.chordal_decomposition_merge_method,
                                         settings_.chordal_decomposition_complete_dual);
  if (!built) return {};
  chordal::DecomposedProblem& d = built->problem;
  if (settings_.verbose) {
    const std::string text = "chordal decomposition (batch):\n  PSD cones initial             = " +
                             decimal(count_psd_cones(cones_)) + "\n  PSD cones after decomposition = " +
                             decimal(count_psd_cones(d.cones)) + "\n  m: " + decimal(m_) + " -> " + decimal(d.A.m) +
                             "\n  n: " + decimal(n_) + " -> " + decimal(d.A.n) + "\n";
    if (auto w = write_text(text); !w) return Unexpected(solver::SolverError{solver::IoError{0, w.error().message}});
  }
  // P keeps its entries first and in place; A's move with their rows.
  for (std::uint64_t& p : A_value_map_) p = built->decomposition.map.A_positions.at(p);
  P_template_ = std::move(d.P);
  A_template_ = std::move(d.A);
  cones_ = std::move(d.cones);
  internal_n_ = A_template_.n;
  internal_m_ = A_template_.m;
  chordal_ = std::move(built->decomposition);
  return {};
}

Expected<const CompiledSolver*, solver::SolverError> CompiledSolver::undecomposed_twin() const {
  check(chordal_.has_value(), "undecomposed_twin: the solver is not decomposed");
  std::scoped_lock lock(twin_mutex_);
  if (!twin_) {
    CompileArgs args{.n = n_, .m = m_, .P_row_offsets = P_row_offsets_, .P_col_indices = P_col_indices_,
                     .A_row_offsets = A_row_offsets_, .A_col_indices = A_col_indices_,
                     .cones = chordal_->chordal_info.init_cones, .dir_cones = dir_cones_, .settings = settings_,
                     .num_threads = num_threads_, .enable_grad = enable_grad_, .b_sparsity_pattern = std::nullopt};
    args.settings.chordal_decomposition_enable = false;
    auto built = compile(std::move(args), sink_);
    if (!built) return Unexpected(built.error());
    twin_ = std::move(built).value();
  }
  return twin_.get();
}

}  // namespace quorix::batch
