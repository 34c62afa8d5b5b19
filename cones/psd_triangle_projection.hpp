// cones/psd_triangle_projection.hpp — projection onto the PSD cone in packed (svec) form and its
// Jacobian, for the exact backward pass. The cone is self-dual, so this one projection serves.
#pragma once

#include <span>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"

namespace quorix::cones {

// svec(Q·max(Λ, 0)·Qᵀ) for the k × k matrix X = smat(v), X = Q·Λ·Qᵀ.
std::vector<double> psd_projection(std::span<const double> v, std::size_t k);

// The Jacobian at v as a Dense block of order k(k+1)/2: column q is svec(Q·(Ω ∘ QᵀE_qQ)·Qᵀ) with
// E_q = smat(e_q) and Ω the divided differences of max(λ, 0) over the eigenvalues. A failed
// eigen-decomposition stops the call ("Eigval error in PSD derivative…").
ConeDerivativeBlock projection_derivative_exact(const PSDTriangleConeT& spec, std::span<const double> v);

// The same Jacobian in the eigenbasis of smat(v) = Q·Λ·Qᵀ: D = Σ ω_ab·e_ab·e_abᵀ over pairs a ≤ b, with
// e_ab = svec((q_a·q_bᵀ + q_b·q_aᵀ)/√2) (a < b) or svec(q_a·q_aᵀ); ω is 1 between two nonnegative
// eigenvalues and 0 between two negative ones, so D needs only the pairs touching a nonnegative one,
// and I − D those touching a negative one. A PsdEigen block on the shorter side, of r eigenvectors,
// when r ≤ k/4 and k ≥ 8 (a solution whose slack or dual has low rank, the usual case); otherwise the
// Dense block, as projection_derivative_exact.
ConeDerivativeBlock projection_derivative_factored(const PSDTriangleConeT& spec, std::span<const double> v);

// The Jacobian of a slack (s, z) read on each eigenvector's own side: at v = z − s with v's
// eigenvalue λ_a replaced by q_aᵀ·Z·q_a where λ_a ≥ 0 and by −q_aᵀ·S·q_a where λ_a < 0 (never nearer 0
// than λ_a, so no eigenvector changes side), wherever the part on the side read as zero is within
// the solve's leftover of the cone's size (at most 1e-5 of its largest |λ|). At a complementary pair
// (S·Z = 0) it is the Jacobian at v; at an answer that leaves a part of S and of Z along one
// eigenvector (s 2.2e-4 beside z 1.4e-4 there, where the optimum has z = 0), the part on the side
// read as zero stays out of the block. Dense, or with `factored` in the form of
// projection_derivative_factored.
ConeDerivativeBlock projection_derivative_at_pair(const PSDTriangleConeT& spec, std::span<const double> s,
                                                  std::span<const double> z, bool factored);

}  // namespace quorix::cones
