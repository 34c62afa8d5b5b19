// cones/derivative_block.cpp — sizes and the dense form of a projection-derivative block.
#include "cones/derivative_block.hpp"

#include <type_traits>

namespace quorix::cones {

std::size_t block_order(const ConeDerivativeBlock& block) {
  return std::visit(
      [](const auto& b) -> std::size_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DiagonalBlock>) return b.diag.size();
        else if constexpr (std::is_same_v<B, DenseBlock>) return b.order;
        else return b.dim;
      },
      block);
}

std::size_t block_expansion_count(const ConeDerivativeBlock& block) {
  if (std::holds_alternative<SocSparseBlock>(block)) return 2;
  if (std::holds_alternative<GenPowerSparseBlock>(block)) return 3;
  if (const auto* b = std::get_if<LowRankBlock>(&block)) return b->coeff.size();
  return 0;
}

DenseBlock to_dense(const ConeDerivativeBlock& block) {
  const std::size_t n = block_order(block);
  DenseBlock out{std::vector<double>(n * n, 0.0), n};
  auto at = [&](std::size_t i, std::size_t j) -> double& { return out.values[i * n + j]; };
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DiagonalBlock>) {
          for (std::size_t i = 0; i < n; ++i) at(i, i) = b.diag[i];
        } else if constexpr (std::is_same_v<B, DenseBlock>) {
          out.values = b.values;
        } else if constexpr (std::is_same_v<B, SocSparseBlock>) {
          for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) at(i, j) = b.c1 * b.u[i] * b.u[j] + b.c2 * b.v[i] * b.v[j];
            at(i, i) += b.diag[i];
          }
        } else if constexpr (std::is_same_v<B, GenPowerSparseBlock>) {
          for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j)
              at(i, j) = b.left1[i] * b.right1[j] + b.left2[i] * b.right2[j] + b.sigma * b.w[i] * b.w[j];
            at(i, i) += b.diag[i];
          }
        } else if constexpr (std::is_same_v<B, LowRankBlock>) {
          for (std::size_t t = 0; t < b.coeff.size(); ++t) {
            const double* u = b.vectors.data() + t * n;
            for (std::size_t i = 0; i < n; ++i) {
              for (std::size_t j = 0; j < n; ++j) at(i, j) += b.coeff[t] * u[i] * u[j];
            }
          }
          for (std::size_t i = 0; i < n; ++i) at(i, i) += b.diag[i];
        }
      },
      block);
  return out;
}

}  // namespace quorix::cones
