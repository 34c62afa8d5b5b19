// tests/cpp/support/qp_fixtures.cpp — fixture reader and conic conversion.
#include "support/qp_fixtures.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quorix::testing {

namespace {

// The path comes from __FILE__, so it points into the source tree as the compiler saw it, not into
// the build directory.
std::filesystem::path fixture_dir() {
  // This file lives in tests/cpp/support; the fixtures in tests/data/maros_meszaros.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "data" / "maros_meszaros";
}

// Reads a count followed by that many row, column, value triplets. Read failures are not checked
// here; the caller checks the stream after all reads.
linalg::CscMatrix read_triplets(std::istream& in, std::uint64_t m, std::uint64_t n) {
  std::uint64_t nnz = 0;
  in >> nnz;
  std::vector<std::uint64_t> rows(nnz), cols(nnz);
  std::vector<double> vals(nnz);
  for (std::uint64_t k = 0; k < nnz; ++k) in >> rows[k] >> cols[k] >> vals[k];
  return linalg::CscMatrix::from_triplets(m, n, std::move(rows), std::move(cols), std::move(vals));
}

std::vector<double> read_values(std::istream& in, std::uint64_t count) {
  std::vector<double> v(count);
  for (auto& e : v) in >> e;
  return v;
}

// Bounds at or beyond ±kInf are treated as infinite.
constexpr double kInf = 1e20;

}  // namespace

// The fields are read in file order: n, m, r, P, q, A, l, u. A failed read sets a sticky fail
// state, so one check at the end catches any of them.
BoxQp load_maros_meszaros(const std::string& name) {
  const auto path = fixture_dir() / (name + ".txt");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  BoxQp qp;
  in >> qp.n >> qp.m >> qp.r;
  qp.P = read_triplets(in, qp.n, qp.n);
  qp.q = read_values(in, qp.n);
  qp.A = read_triplets(in, qp.m, qp.n);
  qp.l = read_values(in, qp.m);
  qp.u = read_values(in, qp.m);
  if (!in) throw std::runtime_error("malformed fixture " + path.string());
  return qp;
}

// Builds row lists of A from its columns, then emits conic rows through add_row.
ConicQp to_conic(const BoxQp& qp) {
  // Row lists of A, so that rows can be picked in any order.
  std::vector<std::vector<std::pair<std::uint64_t, double>>> arow(qp.m);
  for (std::uint64_t j = 0; j < qp.n; ++j)
    for (std::uint64_t k = qp.A.colptr[j]; k < qp.A.colptr[j + 1]; ++k)
      arow[qp.A.rowval[k]].push_back({j, qp.A.nzval[k]});

  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals, b;
  auto add_row = [&](std::uint64_t i, double sign, double rhs) {
    // r is the index the new conic row will get, because b grows by exactly one entry per call.
    const std::uint64_t r = b.size();
    for (auto [j, v] : arow[i]) {
      rows.push_back(r);
      cols.push_back(j);
      vals.push_back(sign * v);
    }
    b.push_back(rhs);
  };
  ConicQp out;
  std::uint64_t neq = 0;
  // Equality rows are emitted first so that they form the leading zero cone.
  for (std::uint64_t i = 0; i < qp.m; ++i)
    if (qp.l[i] == qp.u[i]) {
      add_row(i, 1.0, qp.u[i]);
      ++neq;
    }
  for (std::uint64_t i = 0; i < qp.m; ++i) {
    if (qp.l[i] == qp.u[i]) continue;
    // For example, l = −1e30 and u = 2 give b entries 2 and 1e20 for the two inequality rows.
    add_row(i, 1.0, qp.u[i] >= kInf ? kInf : qp.u[i]);
    add_row(i, -1.0, qp.l[i] <= -kInf ? kInf : -qp.l[i]);
  }
  for (double v : b) out.infinite_rows += v >= kInf ? 1 : 0;
  const std::uint64_t mc = b.size();
  out.P = qp.P;
  out.q = qp.q;
  out.A = linalg::CscMatrix::from_triplets(mc, qp.n, std::move(rows), std::move(cols), std::move(vals));
  out.b = std::move(b);
  // Only nonempty cones are pushed, zero cone first, matching the order of the rows in A and b.
  if (neq > 0) out.cones.push_back(cones::ZeroConeT{neq});
  if (mc > neq) out.cones.push_back(cones::NonnegativeConeT{mc - neq});
  return out;
}

linalg::CscMatrix dense_to_csc(const std::vector<std::vector<double>>& rows) {
  const std::uint64_t m = rows.size();
  // n comes from the first row, so every row must have at least that many entries.
  const std::uint64_t n = m == 0 ? 0 : rows[0].size();
  std::vector<std::uint64_t> ri, ci;
  std::vector<double> v;
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      if (rows[i][j] != 0.0) {
        ri.push_back(i);
        ci.push_back(j);
        v.push_back(rows[i][j]);
      }
  return linalg::CscMatrix::from_triplets(m, n, std::move(ri), std::move(ci), std::move(v));
}

linalg::CscMatrix dense_to_csc_upper(const std::vector<std::vector<double>>& rows) {
  auto upper = rows;
  for (std::size_t i = 0; i < upper.size(); ++i)
    for (std::size_t j = 0; j < i && j < upper[i].size(); ++j) upper[i][j] = 0.0;
  return dense_to_csc(upper);
}

linalg::CscMatrix dense_col_major_to_csc(std::uint64_t m, std::uint64_t n, const std::vector<double>& values) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) {
      const double v = values[j * m + i];
      if (v != 0.0) {
        rows.push_back(i);
        cols.push_back(j);
        vals.push_back(v);
      }
    }
  }
  return linalg::CscMatrix::from_triplets(m, n, rows, cols, vals);
}

}  // namespace quorix::testing
