// tests/cpp/support/qp_fixtures.hpp — small QPs for the solver tests: the Maros–Meszaros fixtures
// under tests/data/maros_meszaros (written by make_fixtures.py there) turned into conic form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cones/cone_spec.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::testing {

// minimise ½xᵀPx + qᵀx + r subject to l ≤ Ax ≤ u, with |bound| ≥ 1e20 meaning infinite.
struct BoxQp {
  std::uint64_t n = 0;
  std::uint64_t m = 0;
  double r = 0.0;
  linalg::CscMatrix P;  // as stored in the file (full symmetric)
  std::vector<double> q;
  linalg::CscMatrix A;  // m × n
  std::vector<double> l, u;
};

// The same problem as  s = b − A'x ∈ Zero(k) × Nonnegative(2(m − k)):  equality rows first (Ax = l),
// then for every other row in order Ax ≤ u and −Ax ≤ −l. Infinite bounds are kept as entries of b
// at or above 1e20, so that presolve removes those rows.
struct ConicQp {
  linalg::CscMatrix P;
  std::vector<double> q;
  linalg::CscMatrix A;
  std::vector<double> b;
  std::vector<cones::SupportedConeT> cones;
  std::uint64_t infinite_rows = 0;  // rows of b at or above 1e20
};

// Reads tests/data/maros_meszaros/<name>.txt; stops the test program with a message when missing.
BoxQp load_maros_meszaros(const std::string& name);
ConicQp to_conic(const BoxQp& qp);

// CSC from dense column-major-free row lists: rows[i][j] is entry (i, j); zeros are not stored.
linalg::CscMatrix dense_to_csc(const std::vector<std::vector<double>>& rows);
// Upper triangle only (entries with row ≤ column).
linalg::CscMatrix dense_to_csc_upper(const std::vector<std::vector<double>>& rows);
// CSC of an m×n matrix given column by column (entry (i, j) at [j·m + i]); zeros are not stored.
linalg::CscMatrix dense_col_major_to_csc(std::uint64_t m, std::uint64_t n, const std::vector<double>& values);

}  // namespace quorix::testing
