// The one measure a status is decided by, on small points whose truth is plain: the gap read in the
// objective's own units, a row in small units beside a large x, a certificate beside remote bounds,
// and an "Almost" claim whose point passes the full test.
#include <gtest/gtest.h>

#include <vector>

#include "linalg/csc_matrix.hpp"
#include "solver/detail/status_measure.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {
namespace {

using linalg::CscMatrix;

// min qᵀx s.t. A·x + s = b, s ≥ 0, from dense rows, in the caller's units (no equilibration).
ProblemData nonnegative_problem(const std::vector<std::vector<double>>& rows, std::vector<double> b,
                                std::vector<double> q) {
  std::vector<std::uint64_t> r, c;
  std::vector<double> v;
  for (std::uint64_t i = 0; i < rows.size(); ++i)
    for (std::uint64_t j = 0; j < rows[i].size(); ++j)
      if (rows[i][j] != 0.0) r.push_back(i), c.push_back(j), v.push_back(rows[i][j]);
  const std::uint64_t n = q.size();
  const CscMatrix A = CscMatrix::from_triplets(rows.size(), n, r, c, v);
  const std::vector<cones::SupportedConeT> cone_list{cones::NonnegativeConeT{rows.size()}};
  SolverSettings settings;
  settings.presolve_enable = false;
  settings.equilibrate_enable = false;
  return new_problem_data(CscMatrix::spalloc(n, n, 0), q, A, b, cone_list, {}, settings);
}

TEST(StatusMeasure, GapIsReadInTheObjectivesUnits) {
  // min x s.t. x ≥ 1e-5: the optimum 1e-5 with z = 1. A gap of 1e-10 is 1e-5 of that objective: the
  // absolute 1e-8 alone called it Solved; it meets only the reduced tolerances. A gap of 1e-12 is
  // Solved, and so is an "Almost" claim at that point.
  const SolverSettings settings;
  ProblemData d = nonnegative_problem({{-1.0}}, {-1e-5}, {1.0});
  EXPECT_EQ(detail::status_earned(d, Variables{{1e-5 + 1e-10}, {1e-10}, {1.0}, {}, 1, 0}, SolverStatus::Solved,
                                  settings),
            SolverStatus::AlmostSolved);
  EXPECT_EQ(detail::status_earned(d, Variables{{1e-5 + 1e-12}, {1e-12}, {1.0}, {}, 1, 0}, SolverStatus::Solved,
                                  settings),
            SolverStatus::Solved);
  EXPECT_EQ(detail::status_earned(d, Variables{{1e-5 + 1e-12}, {1e-12}, {1.0}, {}, 1, 0},
                                  SolverStatus::AlmostSolved, settings),
            SolverStatus::Solved);
}

TEST(StatusMeasure, CertificateIsReadAgainstTheTermsItsObjectiveKeeps) {
  // x ≥ 1 and x ≤ 0, with bounds |x| ≤ 1e10 as two more rows: z = (1, 1 + 1e-12, 0, 0) proves
  // infeasibility (bᵀz = −1, Aᵀz = 1e-12 of its terms). Against ‖b‖·‖z‖ (1.4e10) its cosine was
  // 7e-11 and the certificate failed; its objective keeps all of Σ|bᵢzᵢ|. A z whose bᵀz is a
  // remainder of 1e-9 of its terms with a column misfit of 1e-12 proves nothing.
  const SolverSettings settings;
  ProblemData d = nonnegative_problem({{-1.0}, {1.0}, {1.0}, {-1.0}}, {-1.0, 0.0, 1e10, 1e10}, {0.0});
  EXPECT_EQ(detail::status_earned(d, Variables{{0.0}, {0.0, 0.0, 0.0, 0.0}, {1.0, 1.0 + 1e-12, 0.0, 0.0}, {}, 0, 1},
                                  SolverStatus::PrimalInfeasible, settings),
            SolverStatus::PrimalInfeasible);
  ProblemData remainder = nonnegative_problem({{-1.0}, {1.0}}, {-1.0, 1.0 - 1e-9}, {0.0});
  EXPECT_EQ(detail::status_earned(remainder, Variables{{0.0}, {0.0, 0.0}, {1.0, 1.0 + 1e-12}, {}, 0, 1},
                                  SolverStatus::PrimalInfeasible, settings),
            SolverStatus::InsufficientProgress);
}

}  // namespace
}  // namespace quorix::solver
